#pragma once
// Desktop entries (the ".desktop" files of freedesktop.org): the name the desktop shows for an
// application, found from what its window says about it.
//
// Entries are looked up in the "applications" folders of $XDG_DATA_HOME (else ~/.local/share) and
// then of each folder of $XDG_DATA_DIRS (else /usr/local/share:/usr/share); an entry in a subfolder
// has the id "subfolder-name.desktop", and of several entries with one id the first folder's counts
// (one with Hidden=true there hides the others). Only the group "[Desktop Entry]" is read.

#include <optional>
#include <string>

namespace morrowen {

// What an application's window says about it; empty texts are unknown.
struct AppWindowIds {
  std::string gtk_application_id;  // _GTK_APPLICATION_ID
  std::string wm_instance;         // WM_CLASS, first part
  std::string wm_class;            // WM_CLASS, second part
};

// The Name of the application's entry: the entry whose id is "<GTK application id>.desktop", else
// "<class>.desktop" or "<instance>.desktop" (as written, then in lower case), else the entry whose
// StartupWMClass is the class or the instance. The name is localized for the messages locale
// (LC_ALL, LC_MESSAGES or LANG: Name[lang_COUNTRY@MODIFIER], Name[lang_COUNTRY], Name[lang@MODIFIER],
// Name[lang], then Name), its escapes undone and control characters made spaces. None when no entry
// with a name is found. Reads files only; any thread may call it.
std::optional<std::string> desktop_entry_name(const AppWindowIds& window);

}  // namespace morrowen
