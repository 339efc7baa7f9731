/*
 * Subscribes to raw key events on its own display connection and reports them as virtual-key
 * codes. install() opens the connection and fills a table from the keymap; dispatch_pending() then
 * drains the queue, looks each keycode up and passes the result to report_key_transition. A
 * mapping change rebuilds the table inside the same loop, so events behind it in the queue use the
 * new layout. display_ is set only once the subscription is made, and null means not installed.
 */
#include "x11_key_observer.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace tarnholm::host {
namespace {

// Letters of either case give the same code, and ranges are mapped by offset: XK_F8 is 7 above
// XK_F1, so it gives 0x77. A result of 0 means the keysym has no code here.
std::uint32_t vk_of_keysym(KeySym sym) noexcept {
  if (sym >= XK_F1 && sym <= XK_F24) return 0x70 + static_cast<std::uint32_t>(sym - XK_F1);
  if (sym >= XK_a && sym <= XK_z) return 0x41 + static_cast<std::uint32_t>(sym - XK_a);
  if (sym >= XK_A && sym <= XK_Z) return 0x41 + static_cast<std::uint32_t>(sym - XK_A);
  if (sym >= XK_0 && sym <= XK_9) return 0x30 + static_cast<std::uint32_t>(sym - XK_0);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return 0x60 + static_cast<std::uint32_t>(sym - XK_KP_0);
  switch (sym) {
    case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
    case XK_Return: case XK_KP_Enter: return 0x0D;
    case XK_Caps_Lock: return 0x14;
    case XK_Escape: return 0x1B;
    case XK_space: return 0x20;
    case XK_Prior: return 0x21;
    case XK_Next: return 0x22;
    case XK_End: return 0x23;
    case XK_Home: return 0x24;
    case XK_Left: return 0x25;
    case XK_Up: return 0x26;
    case XK_Right: return 0x27;
    case XK_Down: return 0x28;
    case XK_Insert: return 0x2D;
    case XK_Delete: return 0x2E;
    case XK_KP_Multiply: return 0x6A;
    case XK_KP_Add: return 0x6B;
    case XK_KP_Subtract: return 0x6D;
    case XK_KP_Decimal: return 0x6E;
    case XK_KP_Divide: return 0x6F;
    case XK_Shift_L: return 0xA0;
    case XK_Shift_R: return 0xA1;
    case XK_Control_L: return 0xA2;
    case XK_Control_R: return 0xA3;
    case XK_Alt_L: case XK_Meta_L: return 0xA4;
    case XK_Alt_R: case XK_ISO_Level3_Shift: return 0xA5;
    case XK_semicolon: return 0xBA;
    case XK_equal: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    case XK_BackSpace: return 0x08;
    default: return 0;
  }
}

}  // namespace

X11KeyObserver::~X11KeyObserver() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool X11KeyObserver::install() {
  if (display_ != nullptr) return true;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  int event = 0, error = 0, major = 2, minor = 0;
  // The opcode saved in xi_opcode_ later tells XInput events from the generic events of other
  // extensions. XIQueryVersion has to come before other XInput 2 requests.
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success) {
    XCloseDisplay(dpy);
    return false;
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  // Master devices only: asking for the slave devices too would deliver one key press twice.
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XFlush(dpy);
  // build_keymap() reads display_, so it must be set first.
  display_ = dpy;
  build_keymap();
  return true;
}

int X11KeyObserver::fd() const noexcept { return display_ ? ConnectionNumber(display_) : -1; }

void X11KeyObserver::build_keymap() noexcept {
  vk_of_keycode_.fill(0);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  for (int code = min_code; code <= max_code && code < 256; ++code) {
    // Level 1 first: keypad digits sit there while Num Lock is off.
    for (int level : {0, 1}) {
      KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, level);
      bool keypad_digit = sym >= XK_KP_0 && sym <= XK_KP_9;
      std::uint32_t vk = vk_of_keysym(sym);
      // The first level with a known code wins, except that a keypad digit replaces what is there.
      // A key with XK_a and XK_A keeps 0x41 from level 0; one with XK_KP_Home and XK_KP_7 gets
      // nothing at level 0 and 0x67 at level 1.
      if (vk != 0 && (vk_of_keycode_[code] == 0 || keypad_digit)) vk_of_keycode_[code] = vk;
    }
  }
}

void X11KeyObserver::dispatch_pending() noexcept {
  if (display_ == nullptr) return;
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == MappingNotify) {
      // Xlib caches the keymap, so without this refresh the rebuilt table could repeat the old
      // layout.
      XRefreshKeyboardMapping(&ev.xmapping);
      build_keymap();
      continue;
    }
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
    if (cookie->evtype != XI_RawKeyPress && cookie->evtype != XI_RawKeyRelease) continue;
    if (!XGetEventData(display_, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    // The keycode is copied out first because XFreeEventData releases the record.
    int keycode = raw->detail;
    bool pressed = cookie->evtype == XI_RawKeyPress;
    XFreeEventData(display_, cookie);
    if (keycode > 0 && keycode < 256) {
      report_key_transition(vk_of_keycode_[keycode], pressed);
    }
  }
}

}  // namespace tarnholm::host
