#include "platform/start_failure.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/app_manifest.h"
#include "platform/shell.h"

namespace morrowen {

void report_start_failure(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // Opens the display when the shell has not got that far; answers at once when it has.
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The dialog runs a main loop of its own. The windows' pages would call commands that have no
  // state to answer from, and a second launch would show a window that cannot work.
  if (Shell* shell = Shell::current()) shell->close_windows();
  // The line goes in as text, never as markup or a format: it may hold a path.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", line.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kProductName);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace morrowen
