/*
 * Parses a shortcut text into a modifier mask and a keysym, then holds a passive key grab on the
 * root window for the life of an X11Shortcut. X11Shortcut::grab turns the keysym into a keycode,
 * grabs it once per lock combination, and adds a GDK filter on the root window that passes
 * matching key events to the handler. The filter and the destructor share one heap-allocated Impl,
 * whose address GDK holds as the filter's data, so it must not move or die before the filter is
 * removed.
 */
#include "platform/x11_shortcut.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace morrowen {

namespace {

// Caps Lock and Num Lock (Mod2 on every common layout) must not change whether the grab matches.
constexpr unsigned kLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Splits at each '+', so the last part is the key and the parts before it must be known modifiers.
// "Ctrl+" leaves an empty key and "Ctrl++" an empty modifier; both are refused, as is a key alone.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const auto plus = text.find('+', at);
    parts.emplace_back(text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  const Error bad("invalid accelerator: " + std::string(text));
  if (parts.size() < 2) return bad;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") acc.modifiers |= ControlMask;
    else if (m == "shift") acc.modifiers |= ShiftMask;
    else if (m == "alt" || m == "option") acc.modifiers |= Mod1Mask;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command") acc.modifiers |= Mod4Mask;
    else return bad;
  }
  const std::string& key = parts.back();
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    // A single letter is looked up in lower case, so "M" and "m" give one keysym; Shift has to be
    // named as a modifier. Longer names keep their case, which X key names depend on.
    acc.keysym = XStringToKeysym(lower(key).c_str());
  } else if (!key.empty()) {
    acc.keysym = XStringToKeysym(key.c_str());
  }
  if (acc.keysym == NoSymbol || acc.modifiers == 0) return bad;
  return acc;
}

struct X11Shortcut::Impl {
  Display* dpy = nullptr;
  GdkDisplay* gdk_display = nullptr;
  GdkWindow* root = nullptr;
  Window root_xid = 0;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  std::function<void(ShortcutState)> handler;

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& k = ev->xkey;
    // The lock bits are dropped from the event's state because the stored modifiers never hold
    // them.
    if (k.keycode != self->keycode || (k.state & ~(LockMask | Mod2Mask)) != self->modifiers)
      return GDK_FILTER_CONTINUE;
    self->handler(ev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }

  void ungrab() {
    for (unsigned lock : kLocks) XUngrabKey(dpy, keycode, modifiers | lock, root_xid);
  }
};

Result<std::unique_ptr<X11Shortcut>> X11Shortcut::grab(std::string_view accelerator,
                                                       std::function<void(ShortcutState)> handler) {
  MORROWEN_TRY(acc, parse_accelerator(accelerator));
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return Error("global shortcuts need an X11 display");
  auto impl = std::make_unique<Impl>();
  impl->gdk_display = display;
  impl->dpy = GDK_DISPLAY_XDISPLAY(display);
  impl->root = gdk_get_default_root_window();
  impl->root_xid = GDK_WINDOW_XID(impl->root);
  impl->keycode = XKeysymToKeycode(impl->dpy, acc.keysym);
  impl->modifiers = acc.modifiers;
  impl->handler = std::move(handler);
  // Keycode 0 is AnyKey to XGrabKey, so going on would grab the whole keyboard.
  if (impl->keycode == 0) return Error("the key of the shortcut is not on this keyboard");

  // Detectable auto-repeat: a held key gives presses without releases in between.
  XkbSetDetectableAutoRepeat(impl->dpy, True, nullptr);
  // XGrabKey has no reply; a refusal comes later as an X error, which popping the trap waits for
  // and returns.
  gdk_x11_display_error_trap_push(display);
  for (unsigned lock : kLocks)
    XGrabKey(impl->dpy, impl->keycode, impl->modifiers | lock, impl->root_xid, True, GrabModeAsync, GrabModeAsync);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // Some of the four grabs may have succeeded, so they are all released, ignoring errors for
    // those never held.
    gdk_x11_display_error_trap_push(display);
    impl->ungrab();
    gdk_x11_display_error_trap_pop_ignored(display);
    return Error("the shortcut is taken by another application");
  }
  gdk_window_add_filter(impl->root, &Impl::filter, impl.get());
  std::unique_ptr<X11Shortcut> out(new X11Shortcut());
  // Moving the unique_ptr leaves the Impl at the address given to the filter.
  out->impl_ = std::move(impl);
  return out;
}

X11Shortcut::~X11Shortcut() {
  if (!impl_) return;
  // The filter goes first, so no event can reach the Impl once it is freed.
  gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
  gdk_x11_display_error_trap_push(impl_->gdk_display);
  impl_->ungrab();
  gdk_x11_display_error_trap_pop_ignored(impl_->gdk_display);
}

}  // namespace morrowen
