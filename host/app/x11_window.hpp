#pragma once
// X11 window states Qt has no API for.
#include <QWindow>

namespace tarnholm::host {

// Adds _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to a created, not yet mapped
// window (Qt keeps states it does not manage when it maps the window). No-op off X11.
void x11_skip_taskbar(QWindow* window);

}  // namespace tarnholm::host
