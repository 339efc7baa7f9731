#pragma once
// What the settings page is told about the global keys: which source hears them, why the host fell
// back to raw input when it did, and the keys the desktop reports when it binds them itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholm::host {

enum class KeySourceKind : std::uint8_t {
  None,    // nothing installed yet: no key has been armed
  X11,     // XInput 2 raw events
  Win32,   // the low-level keyboard hook
  Portal,  // the desktop's global shortcuts portal
};

// Why a Wayland session ended up on X11 raw input.
enum class KeyFallback : std::uint8_t {
  None,
  Unavailable,  // no portal, or one without global shortcuts
  Refused,      // the portal answered a request with an error or the user declined
  Gone,         // the portal left the bus while in use
};

struct KeySourceStatus {
  KeySourceKind kind = KeySourceKind::None;
  KeyFallback fallback = KeyFallback::None;
  // Portal only: the shortcuts were requested and the desktop has not answered yet (it is asking
  // the user to confirm them).
  bool awaiting_confirmation = false;
  // Portal only: how the desktop says each shortcut is triggered; empty until it has said so.
  std::string ptt_trigger;
  std::string command_trigger;

  bool operator==(const KeySourceStatus&) const = default;
};

inline KeySourceStatus raw_input_status(KeySourceKind kind, KeyFallback fallback = KeyFallback::None) {
  KeySourceStatus status;
  status.kind = kind;
  status.fallback = fallback;
  return status;
}

// The payload of the "key-source" event and of the key_source command:
// {"source":"portal","fallback":null,"pending":false,"triggers":{"ptt":"F8","commandPtt":null}}
std::string key_source_status_json(const KeySourceStatus& status);

// Wayland is chosen when a compositor socket is named or the login session says so.
bool is_wayland_session(std::string_view wayland_display, std::string_view session_type);

// A virtual-key code as a trigger in the desktop shortcut syntax (an XKB keysym name, "F8",
// "a", "KP_1"); nothing for codes outside the key-name table.
std::optional<std::string> portal_trigger(std::uint32_t code);

}  // namespace tarnholm::host
