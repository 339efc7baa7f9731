/*
 * Parses key names into virtual-key codes and turns raw key transitions into press and release
 * events for two armed keys. Commands arm or disarm a slot in the shared key_state(), and key
 * sources call report_key_transition(), which passes the transition to on_key() with the current
 * sink. The slots are atomics, so arming and key reports may come from different threads without a
 * lock.
 */
#include "key_state.hpp"

#include <array>
#include <utility>

namespace tarnholm::host {
namespace {

// Standard unsigned parse: optional '+', then one or more digits. Values beyond 24 only need to
// be recognised as "too big", so the accumulator saturates instead of overflowing.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  // Because of the optional sign, "F+5" parses like "F5"; a lone "+" is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "99999" grows to 9999 and stays there. The loop still runs on, so a later non-digit is
    // rejected.
    value = value > 1000 ? value : value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Enter and NumpadEnter share one code, so arming either reacts to both keys.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 39> kFixedNames{{
    {"Tab", 0x09},          {"Enter", 0x0D},          {"NumpadEnter", 0x0D},
    {"CapsLock", 0x14},     {"Escape", 0x1B},         {"Space", 0x20},
    {"PageUp", 0x21},       {"PageDown", 0x22},       {"End", 0x23},
    {"Home", 0x24},         {"ArrowLeft", 0x25},      {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},   {"ArrowDown", 0x28},      {"Insert", 0x2D},
    {"Delete", 0x2E},       {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},
    {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E}, {"NumpadDivide", 0x6F},
    {"ShiftLeft", 0xA0},    {"ShiftRight", 0xA1},     {"ControlLeft", 0xA2},
    {"ControlRight", 0xA3}, {"AltLeft", 0xA4},        {"AltRight", 0xA5},
    {"Semicolon", 0xBA},    {"Equal", 0xBB},          {"Comma", 0xBC},
    {"Minus", 0xBD},        {"Period", 0xBE},         {"Slash", 0xBF},
    {"Backquote", 0xC0},    {"BracketLeft", 0xDB},    {"Backslash", 0xDC},
    {"BracketRight", 0xDD}, {"Quote", 0xDE},          {"Backspace", 0x08},
}};

}  // namespace

std::optional<std::uint32_t> parse_key_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.front() == 'F') {
    // "F13" gives 0x6F + 13 = 0x7C; "F0" and "F25" are refused.
    if (auto n = parse_unsigned(name.substr(1)); n && *n >= 1 && *n <= 24) return 0x6F + *n;
    return std::nullopt;  // no other name starts with "F"
  }
  if (name.size() == 4 && name.substr(0, 3) == "Key" && name[3] >= 'A' && name[3] <= 'Z') {
    return static_cast<std::uint32_t>(name[3]);
  }
  if (name.size() == 6 && name.substr(0, 5) == "Digit" && name[5] >= '0' && name[5] <= '9') {
    return static_cast<std::uint32_t>(name[5]);
  }
  if (name.size() == 7 && name.substr(0, 6) == "Numpad" && name[6] >= '0' && name[6] <= '9') {
    // '5' is 0x35, and adding 0x30 gives 0x65, the code of numpad 5.
    return static_cast<std::uint32_t>(name[6]) + 0x30;
  }
  for (const auto& [fixed, code] : kFixedNames) {
    if (fixed == name) return code;
  }
  return std::nullopt;
}

// Windows sends the SYS variants while Alt is held, so they must count as ordinary presses and
// releases.
std::optional<bool> classify_key_message(std::uint32_t message) {
  switch (message) {
    case 0x100:  // WM_KEYDOWN
    case 0x104:  // WM_SYSKEYDOWN
      return true;
    case 0x101:  // WM_KEYUP
    case 0x105:  // WM_SYSKEYUP
      return false;
    default:
      return std::nullopt;
  }
}

// The code is stored before the source is installed or told, so a transition arriving during
// installation already finds its key.
void KeyState::arm_key(KeyKind kind, std::uint32_t code, KeySource& source) noexcept {
  auto& target = kind == KeyKind::PushToTalk ? ptt_key_ : command_key_;
  target.exchange(code, std::memory_order_acq_rel);
  if (!source.installed()) source.install();
  source.key_armed(kind, code);
}

// Clearing the key first stops later transitions from matching. The down flag is reset without
// emitting a release event.
void KeyState::disarm_key(KeyKind kind) noexcept {
  if (kind == KeyKind::PushToTalk) {
    ptt_key_.store(0, std::memory_order_release);
    ptt_down_.store(false, std::memory_order_release);
  } else {
    command_key_.store(0, std::memory_order_release);
    command_down_.store(false, std::memory_order_release);
  }
}

void KeyState::on_key(std::uint32_t code, bool pressed, KeyEventSink* sink) noexcept {
  // 0 marks a disarmed slot, so a transition with code 0 would otherwise match it.
  if (code == 0) return;
  auto step = [&](std::atomic<std::uint32_t>& key, std::atomic<bool>& down, KeyKind kind) {
    if (key.load(std::memory_order_acquire) != code) return;
    // exchange() returns the former state, so auto-repeat (down, down, up) yields one press and
    // one release. The state also advances without a sink, so a press missed that way is not
    // reported later.
    bool was = down.exchange(pressed, std::memory_order_acq_rel);
    if (was != pressed && sink != nullptr) sink->emit_key_event(kind, pressed);
  };
  // Both slots are tried, so one key armed for both kinds emits two events.
  step(ptt_key_, ptt_down_, KeyKind::PushToTalk);
  step(command_key_, command_down_, KeyKind::CommandNet);
}

void report_key_transition(std::uint32_t code, bool pressed) noexcept {
  key_state().on_key(code, pressed, app_handle_slot().get());
}

// A function-local static is constructed on first use, so callers do not depend on initialisation
// order between source files.
KeyState& key_state() noexcept {
  static KeyState state;
  return state;
}

WriteOnceSlot<KeyEventSink>& app_handle_slot() noexcept {
  static WriteOnceSlot<KeyEventSink> slot;
  return slot;
}

}  // namespace tarnholm::host
