/*
 * Builds one GTK window around a WebKit view and turns its buttons, keys and close event into
 * calls to the owner's hooks. create() stores the hooks first and then lets build() make the
 * widgets and connect the signals, which carry the raw MainWindow pointer as their data. A close
 * travels from the button, key or desktop through request_close() to the hook, and the window
 * stays as it is unless the hook acts. Showing, hiding, focusing and unminimising go through
 * post_to_main(), while the other operations touch GTK directly and need the main thread. After
 * destroy() both window_ and view_ are null.
 */
#include "platform/main_window.h"

#include "platform/main_thread.h"
#include "platform/page_scheme.h"

namespace morrowen {

namespace {

// Round window buttons over the page's own title bar, in the space the page keeps free for them.
constexpr const char* kButtonsCss = R"CSS(
window.morrowen-overlay.solid-csd, window.morrowen-overlay.solid-csd decoration {
  margin: 0; padding: 0; border: none; box-shadow: none; border-radius: 0;
}
.morrowen-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0; border: none; border-radius: 6px;
  box-shadow: inset 0 0 0 1px rgba(0, 0, 0, 0.18); background-image: none;
}
.morrowen-window-buttons button.close { background-color: #ff5f57; }
.morrowen-window-buttons button.minimize { background-color: #febc2e; }
.morrowen-window-buttons button.zoom { background-color: #28c840; }
.morrowen-window-buttons button:backdrop { background-color: #c8c8c8; }
)CSS";

// `data` is handed to `on_click` unchanged. The button cannot take keyboard focus, so Tab does not
// stop on it, and its 12 pixel size matches the style sheet's minimum.
GtkWidget* window_button(const char* css_class, const char* tooltip, GCallback on_click, gpointer data) {
  GtkWidget* b = gtk_button_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(b), css_class);
  gtk_widget_set_tooltip_text(b, tooltip);
  gtk_widget_set_size_request(b, 12, 12);
  gtk_widget_set_can_focus(b, FALSE);
  g_signal_connect(b, "clicked", on_click, data);
  return b;
}

// A new top-level window with the configured title, size and smallest size; ours to destroy.
GtkWindow* new_window(const WindowConfig& config) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK holds its own reference to a top-level window and drops it on destruction. This extra one
  // keeps the pointer valid until destroy() releases it.
  g_object_ref_sink(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  // Only the fields named by the flag are read, so the zeroes left in the rest of `geometry` set
  // no limits.
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return window;
}

void set_window_icon(GtkWindow* window, const AppManifest& manifest) {
  // Without pixels the window keeps whatever icon the desktop gives it.
  if (manifest.window_icon_rgba.empty()) return;
  const int size = manifest.window_icon_size;
  // The bytes are borrowed, not copied, so the manifest's pixels must stay in place for as long as
  // the icon is in use.
  GBytes* bytes = g_bytes_new_static(manifest.window_icon_rgba.data(), manifest.window_icon_rgba.size());
  // Four bytes a pixel and no padding between rows: a size of 32 gives a row stride of 128 and
  // needs 4096 bytes in all.
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

// An empty title bar: the desktop draws none, and no title text appears anywhere in the window.
void hide_title_bar(GtkWindow* window) {
  GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(empty, -1, 0);
  // GTK wants a custom title bar set before the window is realized, so this has to come before the
  // window is shown. The style class added next lets the style sheet strip the frame's margin,
  // border and shadow.
  gtk_window_set_titlebar(window, empty);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "morrowen-overlay");
}

// The page's view on `context`, without developer tools or windows opened by scripts.
WebKitWebView* new_view(WebKitWebContext* context, bool automation) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The context, content manager and automation flag can only be given while the view is being
  // constructed, hence g_object_new() with properties. The view takes its own references to the
  // manager and settings, so the local ones are dropped below.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  return view;
}

// The view's "decide-policy": the page never leaves its own origin, so other addresses are not
// loaded in the window.
gboolean keep_to_page_origin(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer) {
  // FALSE leaves the decision to WebKit's default. A response belongs to a navigation already
  // judged here, and its decision object is of another type, so it must not reach the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Both conditions must hold: a link to the page's own origin loads, but the same link asking for
  // a new window is ignored, as is an address elsewhere.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

// The handlers of the window's signals, its buttons and its keys; `data` is the MainWindow.
struct MainWindow::Signals {
  // The view's "button-press-event": remembers the press, for a drag the page may start.
  static gboolean remember_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->press_button_ = ev->button;
    self->press_x_root_ = static_cast<gint>(ev->x_root);
    self->press_y_root_ = static_cast<gint>(ev->y_root);
    self->press_time_ = ev->time;
    // FALSE lets the press travel on to the view, so the page still sees the click.
    return FALSE;
  }

  static void close_clicked(GtkButton*, gpointer data) { static_cast<MainWindow*>(data)->request_close(); }
  static void minimize_clicked(GtkButton*, gpointer data) {
    gtk_window_iconify(static_cast<MainWindow*>(data)->window_);
  }
  static void zoom_clicked(GtkButton*, gpointer data) {
    GtkWindow* w = static_cast<MainWindow*>(data)->window_;
    // One button serves both ways, and the state is asked of the window each time, so it stays
    // right when the desktop maximised it.
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  }

  // The desktop's close: a close request; the hook hides or destroys, GTK never destroys on its own.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<MainWindow*>(data)->request_close();
    // TRUE stops GTK's default handler, which would destroy the window whatever the hook decided.
    return TRUE;
  }

  static gboolean ctrl_w(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    static_cast<MainWindow*>(data)->request_close();
    return TRUE;
  }
  static gboolean ctrl_q(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // The hook may be unset; the key then does nothing but still counts as handled.
    if (self->hooks_.quit_requested) self->hooks_.quit_requested();
    return TRUE;
  }
};

std::unique_ptr<MainWindow> MainWindow::create(const WindowConfig& config, const AppManifest& manifest,
                                               WebKitWebContext* context, bool automation, Hooks hooks) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<MainWindow> w(new MainWindow());
  w->label_ = config.label;
  w->hooks_ = std::move(hooks);
  w->build(config, manifest, context, automation);
  return w;
}

MainWindow::~MainWindow() {
  // destroy() clears window_, so a window already closed is not destroyed a second time here.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::build(const WindowConfig& config, const AppManifest& manifest, WebKitWebContext* context,
                       bool automation) {
  window_ = new_window(config);
  set_window_icon(window_, manifest);
  // Either setting removes the desktop's bar, but only overlay_title_bar adds buttons below; with
  // title_hidden alone the window has none of its own.
  if (config.title_hidden || config.overlay_title_bar) hide_title_bar(window_);

  view_ = new_view(context, automation);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&keep_to_page_origin), nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Signals::remember_press), this);

  // The view fills the window; the window buttons, when there are any, lie over its top left.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  if (config.overlay_title_bar) gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(config.title_bar_height));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // Showing the overlay and not the window makes the contents ready while the window itself stays
  // hidden until config.visible or show() asks for it.
  gtk_widget_show_all(overlay);

  connect_close_and_quit();
  webkit_web_view_load_uri(view_, page_url(config.page).c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

GtkWidget* MainWindow::window_buttons(int title_bar_height) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kButtonsCss, -1, nullptr);
  // The provider applies to the whole screen, not just this window, which is why the style sheet's
  // selectors all carry a class of this program. The screen keeps its own reference.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "morrowen-window-buttons");
  // Start alignment on both axes keeps the box at its natural size in the corner. The default
  // would stretch it across the overlay, above the view.
  gtk_widget_set_halign(buttons, GTK_ALIGN_START);
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_margin_start(buttons, 14);
  // Half of the height left over by a 12 pixel button goes above it: a bar of 38 gives a margin of
  // 13.
  gtk_widget_set_margin_top(buttons, (title_bar_height - 12) / 2);
  gtk_container_add(GTK_CONTAINER(buttons), window_button("close", "Close", G_CALLBACK(&Signals::close_clicked), this));
  gtk_container_add(GTK_CONTAINER(buttons),
                    window_button("minimize", "Minimise", G_CALLBACK(&Signals::minimize_clicked), this));
  gtk_container_add(GTK_CONTAINER(buttons), window_button("zoom", "Zoom", G_CALLBACK(&Signals::zoom_clicked), this));
  return buttons;
}

void MainWindow::connect_close_and_quit() {
  // The desktop's close and Ctrl+W are close requests; the hook decides.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Signals::delete_event), this);
  // Each closure carries this object as its data, and the group takes ownership of the closures.
  // The window holds its own reference to the group, so the local one can go at the end.
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_accel_group_connect(accels, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(&Signals::ctrl_w), this, nullptr));
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(&Signals::ctrl_q), this, nullptr));
  gtk_window_add_accel_group(window_, accels);
  g_object_unref(accels);
}

void MainWindow::request_close() {
  // With no hook the request is dropped and the window stays open, since delete_event has already
  // held back GTK's own handling.
  if (hooks_.close_requested) hooks_.close_requested(*this);
}

void MainWindow::unminimize() {
  post_to_main([this] { gtk_window_deiconify(window_); });
}

void MainWindow::show() {
  post_to_main([this] { gtk_widget_show(GTK_WIDGET(window_)); });
}

void MainWindow::set_focus() {
  post_to_main([this] { gtk_window_present_with_time(window_, gtk_get_current_event_time()); });
}

void MainWindow::hide() {
  // After the event being handled (a key press, the close button) has finished with the window.
  post_to_main([this] {
    // post_to_main() runs its function at once when already on the main thread, which would hide
    // the window in the middle of the event. The idle source waits for the main loop to come round
    // again, and window_ is checked then because destroy() may have run in between.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<MainWindow*>(data);
          if (self->window_) gtk_widget_hide(GTK_WIDGET(self->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

void MainWindow::destroy() {
  if (!window_) return;
  // Destroying drops GTK's reference and the next line drops the one taken in new_window(), so the
  // order matters: the pointer must still be valid for the unref. The view goes with its window,
  // so its pointer is cleared too, and a second call returns early.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  window_ = nullptr;
  view_ = nullptr;
}

void MainWindow::start_dragging() {
  // GTK numbers mouse buttons from 1, so 0 means that the page has not been pressed yet.
  if (!window_ || press_button_ == 0) return;
  // The desktop takes over the pointer from here and needs the original press's button, screen
  // position and time to do so.
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_button_), press_x_root_, press_y_root_, press_time_);
}

void MainWindow::choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), window_,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Start in the home folder, where the folders worth protecting usually are (not in "Recent").
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  // The chooser answers after this method has returned, and a signal carries only a plain pointer,
  // so the callback moves to the heap. The response handler calls it once and then frees both it
  // and the chooser.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> chosen;
                     // Escape and closing the chooser answer other codes: only an accepted choice counts.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // A choice without a local path gives null, and `done` then gets none, just
                       // as after a cancel.
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = name;
                         g_free(name);
                       }
                     }
                     (*cb)(std::move(chosen));
                     delete cb;
                     g_object_unref(dialog);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace morrowen
