#pragma once
// Window and tray rules of the host, kept free of any toolkit so every platform build shares them.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tarnholm::host {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kOverlayLabel = "overlay";

// Set once by the tray's "quit" entry, just before the application exits.
struct Quitting {
  std::atomic<bool> value{false};
};

// Close request on a window: true = hide it and cancel the close.
bool close_should_hide(const Quitting& quitting, std::string_view label) noexcept;

// The native operations on the main window; each reports success, and failures are ignored.
class MainWindowOps {
 public:
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;

 protected:
  ~MainWindowOps() = default;
};

// Show, un-minimise, focus, in that order; a failed step never stops the next one. Does nothing
// when there is no main window.
void show_main_window(MainWindowOps* main);

enum class TrayAction : std::uint8_t { None, ShowMain, Quit };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Down, Up };
enum class TrayEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// Only the release of a left click shows the window; the menu owns the right button.
TrayAction tray_icon_action(const TrayEvent& event) noexcept;
TrayAction tray_menu_action(std::string_view entry_id) noexcept;

// The tray menu, in order.
struct TrayEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr TrayEntry kTrayEntries[] = {{"open", "Open Tarnholm"}, {"quit", "Quit"}};

// Overlay's left edge: primary width - outer width - 24, never below 0, saturated to int32.
std::int32_t overlay_x(std::int64_t monitor_width, std::int64_t outer_width) noexcept;
inline constexpr std::int32_t kOverlayMargin = 24;

}  // namespace tarnholm::host
