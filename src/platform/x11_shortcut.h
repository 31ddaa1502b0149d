#pragma once
// The global shortcut: a passive key grab on the X11 root window, taken for every combination of
// Caps Lock and Num Lock so the shortcut works whatever their state. Not available under another
// display backend (Wayland): there is no shortcut then.

#include <functional>
#include <memory>
#include <string_view>

#include "core/base/error.h"

namespace morrowen {

enum class ShortcutState { Pressed, Released };

struct Accelerator {
  unsigned modifiers = 0;  // X11 modifier masks
  unsigned long keysym = 0;
};

// Parses texts such as "CmdOrCtrl+Shift+M" (modifiers, then one key: a letter, a digit or an X11
// key name). "CmdOrCtrl" is Control here.
Result<Accelerator> parse_accelerator(std::string_view text);

class X11Shortcut {
 public:
  ~X11Shortcut();
  X11Shortcut(const X11Shortcut&) = delete;
  X11Shortcut& operator=(const X11Shortcut&) = delete;

  // Grabs `accelerator` on the default display's root window; `handler` runs on the main thread for
  // each press and release (key repeat gives more presses). Errors: the text does not parse, the
  // display is not X11, or another client holds the combination.
  static Result<std::unique_ptr<X11Shortcut>> grab(std::string_view accelerator,
                                                   std::function<void(ShortcutState)> handler);

 private:
  X11Shortcut() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morrowen
