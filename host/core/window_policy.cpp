/*
 * Decides what a window close request, a tray click or a tray menu choice should lead to, and
 * where the overlay sits, from the arguments alone; bringing up the main window goes through the
 * operations object passed in.
 */
#include "window_policy.hpp"

#include <limits>

namespace tarnholm::host {

bool close_should_hide(const Quitting& quitting, std::string_view label) noexcept {
  return !quitting.value.load(std::memory_order_acquire) && label == kMainLabel;
}

void show_main_window(MainWindowOps* main) {
  if (main == nullptr) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

TrayAction tray_icon_action(const TrayEvent& event) noexcept {
  if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left &&
      event.state == ButtonState::Up) {
    return TrayAction::ShowMain;
  }
  return TrayAction::None;
}

TrayAction tray_menu_action(std::string_view entry_id) noexcept {
  // The ids must match those in kTrayEntries; any other id does nothing.
  if (entry_id == "open") return TrayAction::ShowMain;
  if (entry_id == "quit") return TrayAction::Quit;
  return TrayAction::None;
}

std::int32_t overlay_x(std::int64_t monitor_width, std::int64_t outer_width) noexcept {
  // Widths come from the platform and could be anything; keep the arithmetic in range.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (monitor_width > kMax) monitor_width = kMax;
  if (outer_width < -kMax) outer_width = -kMax;
  std::int64_t x = monitor_width - outer_width - kOverlayMargin;
  // 1920 - 400 - 24 gives 1496, but 300 - 400 - 24 gives -124 and returns 0.
  if (x <= 0) return 0;
  return x > kMax ? static_cast<std::int32_t>(kMax) : static_cast<std::int32_t>(x);
}

}  // namespace tarnholm::host
