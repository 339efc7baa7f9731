// X11 helper for the desktop tests; it plays the parts of "another program" and of the desktop:
//   input-shape <window>      prints the number of rectangles of the window's input shape
//   sink <seconds>            maps a full-screen window below everything, focuses it and prints
//                             "ready", then "click X Y" / "key NAME" for each event it gets
//   close <window>            asks a window to close, as a window manager's close button does
//   tray                      a minimal XEmbed system tray at the bottom-right corner; prints
//                             "icon X Y" (the icon's centre) once an icon docks
//   iconify-wm                the minimising part of a window manager: a window that asks to be
//                             iconified (XIconifyWindow) is marked Iconic and unmapped (prints
//                             "iconified WIN"); when it maps itself again it is marked Normal
//   keys COUNT KEYSYM HOLD GAP   presses and releases a key COUNT times through XTest, holding
//                             it HOLD ms and waiting GAP ms; prints "press T" (T: Unix time in ms,
//                             fractional) just before each press reaches the server
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

Display* open_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "no display\n");
    std::exit(2);
  }
  return dpy;
}

// Base 0 takes both decimal and 0x-prefixed ids, the form sink and iconify-wm print.
Window parse_window(const char* text) { return static_cast<Window>(std::strtoul(text, nullptr, 0)); }

// Waits for the next event until the deadline and returns false once it has passed. Xlib's queue
// is checked before poll() because events already read from the socket would not wake it; XPending
// also flushes pending requests. The remaining time is worked out anew on each round, since poll()
// can return without a complete event.
bool wait_event(Display* dpy, XEvent& ev, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

int input_shape(const char* id) {
  Display* dpy = open_display();
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(dpy, &event_base, &error_base)) return 2;
  int count = 0, ordering = 0;
  // A window whose input shape was never set reports one rectangle, its whole area; 0 means the
  // shape is empty and clicks go through to what lies below.
  XRectangle* rects = XShapeGetRectangles(dpy, parse_window(id), ShapeInput, &count, &ordering);
  std::printf("%d\n", count);
  if (rects) XFree(rects);
  return 0;
}

int sink(int seconds) {
  Display* dpy = open_display();
  int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  // Keeps a window manager from placing, decorating or restacking the window, so the size and the
  // lowering below take effect as asked.
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | KeyPressMask;
  attrs.background_pixel = BlackPixel(dpy, screen);
  Window w = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                           DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
  XMapWindow(dpy, w);
  XLowerWindow(dpy, w);
  // The server refuses focus for a window that is not viewable, so the mapping has to be processed
  // first.
  XSync(dpy, False);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::printf("ready 0x%lx\n", w);
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  XEvent ev;
  while (wait_event(dpy, ev, deadline)) {
    if (ev.type == ButtonPress) {
      // Root coordinates, so they compare directly with screen positions.
      std::printf("click %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
    } else if (ev.type == KeyPress) {
      // Index 0 is the unshifted keysym: Shift+A prints "a".
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      const char* name = XKeysymToString(sym);
      std::printf("key %s\n", name ? name : "?");
    }
    std::fflush(stdout);
  }
  return 0;
}

// Sends the WM_DELETE_WINDOW message, which leaves the closing to the program that owns the
// window.
int close_window(const char* id) {
  Display* dpy = open_display();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = parse_window(id);
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, whatever events
  // it selected.
  XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
  // Without a sync the request could still sit in Xlib's buffer when the process exits.
  XSync(dpy, False);
  return 0;
}

int tray() {
  Display* dpy = open_display();
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  const int size = 32;
  // The square sits 8 pixels from both edges: on a 1920x1080 screen it starts at 1880,1040, and
  // the centre printed for an icon is 1896,1056.
  const int x = DisplayWidth(dpy, screen) - size - 8;
  const int y = DisplayHeight(dpy, screen) - size - 8;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(dpy, screen);
  attrs.event_mask = SubstructureNotifyMask;
  Window tray = XCreateWindow(dpy, root, x, y, size, size, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, tray);
  // The selection is per screen: screen 0 uses _NET_SYSTEM_TRAY_S0. Its owner is the tray that
  // icons dock into.
  std::string sel_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(dpy, sel_name.c_str(), False);
  Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom visual = XInternAtom(dpy, "_NET_SYSTEM_TRAY_VISUAL", False);
  VisualID vid = XVisualIDFromVisual(DefaultVisual(dpy, screen));
  // Tells icons which visual to create their windows with. Xlib takes format 32 data as an array
  // of longs, which is the size of VisualID.
  XChangeProperty(dpy, tray, visual, XA_VISUALID, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&vid), 1);
  // Ownership comes before the MANAGER announcement, because clients react to the message by
  // looking up the owner.
  XSetSelectionOwner(dpy, selection, tray, CurrentTime);
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(tray);
  XSendEvent(dpy, root, False, StructureNotifyMask, &manager);
  XSync(dpy, False);
  std::printf("tray ready\n");
  std::fflush(stdout);
  XEvent ev;
  while (true) {
    XNextEvent(dpy, &ev);
    // In a tray opcode message data.l[1] is the request, where 0 asks to dock, and data.l[2] is
    // the icon's window.
    if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == 0) {
      auto icon = static_cast<Window>(ev.xclient.data.l[2]);
      // The icon becomes a child of the tray at its origin and fills it, so the printed centre
      // holds for the icon as well.
      XReparentWindow(dpy, icon, tray, 0, 0);
      XResizeWindow(dpy, icon, size, size);
      XMapRaised(dpy, icon);
      // The icon is in place on the server before its position is printed, so a test may click
      // there at once.
      XSync(dpy, False);
      std::printf("icon %d %d\n", x + size / 2, y + size / 2);
      std::fflush(stdout);
    }
  }
}

}  // namespace

// Watches the root window for two things: a map, which resets the window's state to normal, and a
// WM_CHANGE_STATE message, which iconifies it. It loops until the process is ended from outside.
int iconify_wm() {
  Display* dpy = open_display();
  Window root = DefaultRootWindow(dpy);
  Atom change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom net_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
  // Notify and not redirect: windows still map themselves and this only hears of it afterwards.
  // XIconifyWindow's message is sent to the root with a mask that includes this one.
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  std::printf("wm ready\n");
  std::fflush(stdout);
  XEvent ev;
  while (true) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) {
      // The client mapped itself again (restored): back to the normal state.
      Window w = ev.xmap.window;
      // Format 32 properties are passed as longs, even where a long has 64 bits.
      long state[2] = {NormalState, None};
      XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, w, net_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
              Success && data != nullptr) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        unsigned long kept = 0;
        for (unsigned long i = 0; i < count; ++i) {
          // Compacts the list in place, dropping only the hidden mark: {above, hidden,
          // skip-taskbar} becomes {above, skip-taskbar} with kept at 2. The other states must
          // survive, as they belong to the client.
          if (atoms[i] != hidden) atoms[kept++] = atoms[i];
        }
        XChangeProperty(dpy, w, net_state, XA_ATOM, 32, PropModeReplace, data, static_cast<int>(kept));
        XFree(data);
      }
      XSync(dpy, False);
      continue;
    }
    if (ev.type != ClientMessage || ev.xclient.message_type != change_state || ev.xclient.data.l[0] != IconicState) continue;
    Window w = ev.xclient.window;
    long state[2] = {IconicState, None};
    // Both properties are written before the unmap, so a client that reacts to UnmapNotify already
    // finds the iconic state.
    XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    // Appended, so states already on the window stay.
    XChangeProperty(dpy, w, net_state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&hidden), 1);
    XUnmapWindow(dpy, w);
    XSync(dpy, False);
    std::printf("iconified 0x%lx\n", w);
    std::fflush(stdout);
  }
}

int keys(int count, const char* name, int hold_ms, int gap_ms) {
  Display* dpy = open_display();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) return 2;
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(name));
  // Code 0 means no key in the current keymap carries the keysym. No modifiers are pressed, so a
  // keysym that needs Shift produces its key's unshifted symbol.
  if (code == 0) return 2;
  for (int i = 0; i < count; ++i) {
    // The time is taken before the press is sent and printed after it, so writing the line does
    // not delay the press.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    // Requests wait in Xlib's buffer; without a flush here and after the release, the sleeps would
    // not shape the hold and the gap.
    XFlush(dpy);
    // Seconds and nanoseconds are joined into milliseconds: 12 s and 345600000 ns print as
    // 12345.600.
    std::printf("press %.3f\n", now.tv_sec * 1e3 + now.tv_nsec / 1e6);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    // The gap also follows the last release, so 3 presses with HOLD 50 and GAP 100 take at least
    // 450 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  XSync(dpy, False);
  return 0;
}

// Modes that take values need the exact argument count; anything else prints the usage and returns
// 2, the same code the modes use when the display or an extension is not there.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "input-shape" && argc == 3) return input_shape(argv[2]);
  if (mode == "sink" && argc == 3) return sink(std::atoi(argv[2]));
  if (mode == "close" && argc == 3) return close_window(argv[2]);
  if (mode == "tray") return tray();
  if (mode == "iconify-wm") return iconify_wm();
  if (mode == "keys" && argc == 6) return keys(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: x11-probe input-shape WIN | sink SECONDS | close WIN | tray | iconify-wm |"
               " keys COUNT KEYSYM HOLD_MS GAP_MS\n");
  return 2;
}
