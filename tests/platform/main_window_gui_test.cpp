// The manifest's window on a real display (CTest runs it under Xvfb): what its buttons, keys and
// the desktop's close ask of the shell, and where its view may go.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/app_manifest.h"
#include "platform/main_window.h"
#include "platform/page_assets.h"
#include "platform/page_scheme.h"
#include "main_loop.h"

namespace morrowen {
namespace {

// The button below `top` that carries the style class `css_class`; null when there is none.
GtkWidget* find_button(GtkWidget* top, const char* css_class) {
  if (GTK_IS_BUTTON(top) && gtk_style_context_has_class(gtk_widget_get_style_context(top), css_class)) return top;
  if (!GTK_IS_CONTAINER(top)) return nullptr;
  struct Search {
    const char* css_class;
    GtkWidget* found = nullptr;
  } search{css_class};
  gtk_container_forall(
      GTK_CONTAINER(top),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = find_button(child, s->css_class);
      },
      &search);
  return search.found;
}

// The manifest's window, hidden, with hooks that count what it asks for.
class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    manifest_ = std::make_unique<AppManifest>(generate_app_context(page_assets()));
    ASSERT_FALSE(manifest_->windows.empty());
    context_ = webkit_web_context_new_ephemeral();
    register_page_scheme(context_, *manifest_);
    MainWindow::Hooks hooks;
    hooks.close_requested = [this](MainWindow&) { ++closes_; };
    hooks.quit_requested = [this] { ++quits_; };
    WindowConfig config = manifest_->windows.front();
    config.visible = false;
    window_ = MainWindow::create(config, *manifest_, context_, false, std::move(hooks));
    g_signal_connect(window_->gtk(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       ++static_cast<MainWindowTest*>(self)->destroyed_;
                     }),
                     this);
    g_signal_connect(window_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<MainWindowTest*>(self)->loaded_ = true;
                     }),
                     this);
  }

  void TearDown() override {
    if (window_ && window_->gtk()) {
      g_signal_handlers_disconnect_by_data(window_->gtk(), this);
      g_signal_handlers_disconnect_by_data(window_->view(), this);
    }
    window_.reset();
    if (context_) g_object_unref(context_);
  }

  bool press(guint key) {
    return gtk_accel_groups_activate(G_OBJECT(window_->gtk()), key, GDK_CONTROL_MASK) != FALSE;
  }

  std::unique_ptr<AppManifest> manifest_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  int closes_ = 0;
  int quits_ = 0;
  int destroyed_ = 0;
  bool loaded_ = false;
};

// Every way to close asks the hook, and the window stays for the hook to hide or destroy; Ctrl+Q
// asks to quit instead.
TEST_F(MainWindowTest, CloseButtonCtrlWAndTheDesktopsCloseAskTheHookAndCtrlQAsksToQuit) {
  GtkWidget* close = find_button(GTK_WIDGET(window_->gtk()), "close");
  ASSERT_NE(close, nullptr);
  gtk_button_clicked(GTK_BUTTON(close));
  EXPECT_EQ(closes_, 1);

  EXPECT_TRUE(press(GDK_KEY_w));
  EXPECT_EQ(closes_, 2);
  EXPECT_EQ(quits_, 0);

  EXPECT_TRUE(press(GDK_KEY_q));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(closes_, 2);

  // The desktop's close arrives as a delete event.
  gtk_widget_realize(GTK_WIDGET(window_->gtk()));
  gtk_window_close(window_->gtk());
  EXPECT_TRUE(spin_until([&] { return closes_ == 3; }));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_NE(window_->gtk(), nullptr);
}

// The view shows the page and goes nowhere else: a load of another address is refused.
TEST_F(MainWindowTest, TheViewStaysOnThePagesOrigin) {
  WebKitWebView* view = window_->view();
  ASSERT_TRUE(spin_until([&] { return loaded_; }));
  const std::string page = webkit_web_view_get_uri(view);
  EXPECT_TRUE(is_page_origin(page.c_str())) << page;

  // A refused load starts and ends without a commit, and the view keeps the page's address.
  bool committed = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer c) {
                     if (ev == WEBKIT_LOAD_COMMITTED) *static_cast<bool*>(c) = true;
                   }),
                   &committed);
  webkit_web_view_load_uri(view, "data:text/html,<p>elsewhere</p>");
  EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_FALSE(committed);
  EXPECT_EQ(webkit_web_view_get_uri(view), page);
  g_signal_handlers_disconnect_by_data(view, &committed);
}

}  // namespace
}  // namespace morrowen
