#pragma once
// Window states Qt has no API for, set the way the platform the host is built for wants them
// (platform/x11 or platform/win32; the build links one).
#include <QWindow>

namespace tarnholm::host {

// Keeps a created, not yet shown window out of the taskbar and the pager.
void skip_taskbar(QWindow* window);

}  // namespace tarnholm::host
