#pragma once
// A window of the manifest: a GTK window whose whole area is the web view showing the page. With
// the overlay title bar there is no title bar of the desktop's: the page draws its own bar and the
// window buttons (close, minimise, zoom) sit over its left end. Ctrl+W asks to close the window and
// Ctrl+Q asks to quit, like the default menu bar's commands elsewhere.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_manifest.h"

namespace morrowen {

class MainWindow {
 public:
  struct Hooks {
    std::function<void(MainWindow&)> close_requested;  // close button, Ctrl+W, the desktop's close
    std::function<void()> quit_requested;              // Ctrl+Q
  };

  // Creates the window (hidden unless `config.visible`) and its web view on `context`, and starts
  // loading its page. With `automation` the view is one a WebDriver session may control.
  // Main thread only.
  static std::unique_ptr<MainWindow> create(const WindowConfig& config, const AppManifest& manifest,
                                            WebKitWebContext* context, bool automation, Hooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Requests to the main loop; callable from any thread.
  void unminimize();
  void show();
  void set_focus();
  void hide();
  // Destroys the window (a close that nobody prevented). Main thread only.
  void destroy();

  // Starts moving the window with the mouse button last pressed on the page. Main thread only.
  void start_dragging();

  // Shows the desktop's folder chooser for one folder; `done` gets the chosen absolute path, or
  // none for anything but an accepted choice. Main thread only.
  void choose_folder(const std::string& title, std::function<void(std::optional<std::string>)> done);

 private:
  struct Signals;  // the handlers of its signals, buttons and keys

  MainWindow() = default;
  void build(const WindowConfig& config, const AppManifest& manifest, WebKitWebContext* context, bool automation);
  // The close, minimise and zoom buttons, centred on a title bar of that height.
  GtkWidget* window_buttons(int title_bar_height);
  // The desktop's close and Ctrl+W ask to close the window, Ctrl+Q to quit.
  void connect_close_and_quit();
  // Passes a close request to the hook.
  void request_close();

  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Hooks hooks_;
  // The last press on the page, for dragging.
  guint press_button_ = 0;
  gint press_x_root_ = 0;
  gint press_y_root_ = 0;
  guint32 press_time_ = 0;
};

}  // namespace morrowen
