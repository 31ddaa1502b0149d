// The dialog of a start that cannot go on, read back from the widgets GTK shows (needs a display:
// CTest runs it under Xvfb). The program itself, its exit codes and the case without a display are in
// start_failure_gui_test.sh.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/start_failure.h"

namespace morrowen {
namespace {

// What a shown message dialog says, as the user sees it.
struct Shown {
  std::string title;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> texts;    // the visible labels of the message area, in order
  std::vector<std::string> buttons;  // the labels of its buttons, in order
  bool modal = false;
};

void collect(GtkWidget* widget, Shown& shown) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    shown.buttons.emplace_back(label ? label : "");
    return;
  }
  if (GTK_IS_LABEL(widget)) {
    shown.texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), shown);
    g_list_free(children);
  }
}

// The mapped message dialogs among the toplevel windows.
std::vector<GtkWidget*> message_dialogs(bool mapped_only) {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    auto* w = GTK_WIDGET(t->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && (!mapped_only || gtk_widget_get_mapped(w))) out.push_back(w);
  }
  g_list_free(tops);
  return out;
}

enum class Dismiss { PressOk, CloseWindow };

// Waits in the dialog's own loop for the dialog to be on screen, reads it, then dismisses it the way
// the user would.
struct Watcher {
  Dismiss how = Dismiss::PressOk;
  bool seen = false;
  Shown shown;

  static gboolean poll(gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const auto dialogs = message_dialogs(true);
    if (dialogs.empty()) return G_SOURCE_CONTINUE;
    GtkWidget* dialog = dialogs.front();
    self->seen = true;
    self->shown.title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
    g_object_get(dialog, "message-type", &self->shown.type, nullptr);
    self->shown.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    collect(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)), self->shown);
    Shown everything;
    collect(dialog, everything);
    self->shown.buttons = everything.buttons;
    if (self->how == Dismiss::PressOk) {
      GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      if (ok) gtk_button_clicked(GTK_BUTTON(ok));
      else gtk_window_close(GTK_WINDOW(dialog));  // no OK button: the test fails on the buttons
    } else {
      gtk_window_close(GTK_WINDOW(dialog));
    }
    return G_SOURCE_REMOVE;
  }
};

class StartFailureDialogTest : public ::testing::TestWithParam<std::pair<std::string, Dismiss>> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_P(StartFailureDialogTest, ShowsTheLineAsTextUnderTheProductsNameAndReturnsOnceDismissed) {
  const auto& [line, how] = GetParam();
  Watcher watcher;
  watcher.how = how;
  const guint source = g_timeout_add(20, &Watcher::poll, &watcher);

  testing::internal::CaptureStderr();
  report_start_failure(line);
  const std::string err = testing::internal::GetCapturedStderr();
  if (!watcher.seen) g_source_remove(source);

  // It returned only after the watcher had seen and dismissed the dialog.
  ASSERT_TRUE(watcher.seen);
  EXPECT_EQ(err, line + "\n");
  EXPECT_EQ(watcher.shown.title, "Morrowen");
  EXPECT_EQ(watcher.shown.type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(watcher.shown.texts, std::vector<std::string>{line});
  EXPECT_EQ(watcher.shown.buttons, std::vector<std::string>{"_OK"});
  EXPECT_TRUE(watcher.shown.modal);
  // Nothing is left on screen.
  EXPECT_TRUE(message_dialogs(false).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StartFailureDialogTest,
    ::testing::Values(
        std::make_pair(std::string("another Morrowen is using /home/ana/.morrowen (pid 4242)"), Dismiss::PressOk),
        std::make_pair(std::string("another Morrowen is using /home/ana/.morrowen (pid 4242)"), Dismiss::CloseWindow),
        // A path may hold anything a folder name can: shown as it is, never read as markup or a format.
        std::make_pair(std::string("Failed to setup app: error encountered during setup hook: /home/<b>a</b> & 100%s %n"),
                       Dismiss::PressOk),
        std::make_pair(std::string("error while building Morrowen: single-instance: the running instance of Morrowen "
                                   "did not answer \u2014 \u201cdata\u201d " +
                                   std::string(300, 'x')),
                       Dismiss::PressOk)));

}  // namespace
}  // namespace morrowen
