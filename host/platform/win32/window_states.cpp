#include "platform/window_states.hpp"

namespace tarnholm::host {

// A Qt::Tool window (the overlay) is already kept out of the Windows taskbar, and Windows has no
// pager: nothing to add.
void skip_taskbar(QWindow*) {}

}  // namespace tarnholm::host
