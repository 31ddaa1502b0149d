/* A bare X11 system tray for tests: takes the tray selection of screen 0, docks every icon that asks
 * (XEmbed), side by side in a strip at the top left of the screen, and prints each docked icon's
 * window id on standard output. Ends when its display closes or after the given number of seconds. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sys/select.h>

/* Icons come and go (a plug may be destroyed between its request and our reparenting): ignore. */
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  const int lifetime = argc > 1 ? atoi(argv[1]) : 120;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  XSetErrorHandler(ignore_errors);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Window strip = XCreateSimpleWindow(d, root, 0, 0, 240, 32, 0, 0, WhitePixel(d, screen));
  XSelectInput(d, strip, SubstructureNotifyMask);
  XMapWindow(d, strip);

  const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom manager = XInternAtom(d, "MANAGER", False);
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  const Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  long horizontal = 0;
  XChangeProperty(d, strip, orientation, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&horizontal, 1);
  XSetSelectionOwner(d, selection, strip, CurrentTime);
  if (XGetSelectionOwner(d, selection) != strip) return 2;

  XClientMessageEvent announce = {0};
  announce.type = ClientMessage;
  announce.window = root;
  announce.message_type = manager;
  announce.format = 32;
  announce.data.l[0] = CurrentTime;
  announce.data.l[1] = (long)selection;
  announce.data.l[2] = (long)strip;
  XSendEvent(d, root, False, StructureNotifyMask, (XEvent*)&announce);
  XFlush(d);

  int docked = 0;
  const time_t end = time(NULL) + lifetime;
  const int fd = ConnectionNumber(d);
  while (time(NULL) < end) {
    if (!XPending(d)) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      struct timeval tv = {1, 0};
      select(fd + 1, &fds, NULL, NULL, &tv);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != ClientMessage || ev.xclient.message_type != opcode || ev.xclient.data.l[1] != 0) continue;
    const Window icon = (Window)ev.xclient.data.l[2];
    XReparentWindow(d, icon, strip, 4 + docked * 28, 4);
    XResizeWindow(d, icon, 24, 24);
    XMapWindow(d, icon);
    XClientMessageEvent notify = {0};
    notify.type = ClientMessage;
    notify.window = icon;
    notify.message_type = xembed;
    notify.format = 32;
    notify.data.l[0] = CurrentTime;
    notify.data.l[1] = 0; /* XEMBED_EMBEDDED_NOTIFY */
    notify.data.l[3] = (long)strip;
    XSendEvent(d, icon, False, NoEventMask, (XEvent*)&notify);
    XFlush(d);
    ++docked;
    printf("%lu\n", (unsigned long)icon);
    fflush(stdout);
  }
  return 0;
}
