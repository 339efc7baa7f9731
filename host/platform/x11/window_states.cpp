#include "platform/window_states.hpp"

#include <QGuiApplication>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarnholm::host {

// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER, set before the window is mapped: Qt
// keeps states it does not manage when it maps the window. Nothing happens off X11 (Wayland).
void skip_taskbar(QWindow* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || window == nullptr) return;
  Display* dpy = x11->display();
  if (dpy == nullptr) return;
  Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom add[] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
  XChangeProperty(dpy, static_cast<Window>(window->winId()), state, XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<const unsigned char*>(add), 2);
  XFlush(dpy);
}

}  // namespace tarnholm::host
