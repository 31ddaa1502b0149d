#pragma once
// A start that cannot go on says why where the user looks. Launched from a menu or at login there is
// no terminal to read standard error in, so the line also goes into a small message dialog when a
// display can be reached.

#include <string>

namespace morrowen {

// Writes `line` to standard error as one line. Then, when a display can be opened, closes the
// shell's windows (a start that failed serves no page and shows no window) and shows `line` in an
// error dialog with one OK button and the product's name as its title, and returns once the user has
// dismissed it. Without a display it returns after the line. The caller then ends the process.
// Main thread only.
void report_start_failure(const std::string& line);

}  // namespace morrowen
