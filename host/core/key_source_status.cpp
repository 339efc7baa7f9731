/*
 * Describes the state of the global key source as JSON for the page, and translates virtual-key
 * codes into the trigger names the desktop portal expects. The name helpers and text_or_null()
 * feed key_source_status_json(), while kKeysyms serves portal_trigger(). The functions keep no
 * state, so their results depend on the arguments alone.
 */
#include "key_source_status.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarnholm::host {
namespace {

// None leaves the switch by break, so a value outside the enum also ends as "none".
const char* kind_name(KeySourceKind kind) {
  switch (kind) {
    case KeySourceKind::X11: return "x11";
    case KeySourceKind::Win32: return "win32";
    case KeySourceKind::Portal: return "portal";
    case KeySourceKind::None: break;
  }
  return "none";
}

// Returns JSON rather than text because no fallback must appear as null, not as a string.
nlohmann::json fallback_value(KeyFallback fallback) {
  switch (fallback) {
    case KeyFallback::Unavailable: return "unavailable";
    case KeyFallback::Refused: return "refused";
    case KeyFallback::Gone: return "gone";
    case KeyFallback::None: break;
  }
  return nullptr;
}

nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Codes whose keysym name is not derived from the code itself (letters, digits, F-keys).
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 37> kKeysyms{{
    {0x08, "BackSpace"},   {0x09, "Tab"},          {0x0D, "Return"},       {0x14, "Caps_Lock"},
    {0x1B, "Escape"},      {0x20, "space"},        {0x21, "Prior"},        {0x22, "Next"},
    {0x23, "End"},         {0x24, "Home"},         {0x25, "Left"},         {0x26, "Up"},
    {0x27, "Right"},       {0x28, "Down"},         {0x2D, "Insert"},       {0x2E, "Delete"},
    {0x6A, "KP_Multiply"}, {0x6B, "KP_Add"},       {0x6D, "KP_Subtract"},  {0x6E, "KP_Decimal"},
    {0x6F, "KP_Divide"},   {0xA0, "Shift_L"},      {0xA1, "Shift_R"},      {0xA2, "Control_L"},
    {0xA3, "Control_R"},   {0xA4, "Alt_L"},        {0xA5, "Alt_R"},        {0xBA, "semicolon"},
    {0xBB, "equal"},       {0xBC, "comma"},        {0xBD, "minus"},        {0xBE, "period"},
    {0xBF, "slash"},       {0xC0, "grave"},        {0xDB, "bracketleft"},  {0xDC, "backslash"},
    {0xDD, "bracketright"},
}};

}  // namespace

// nlohmann::json sorts object keys, so the output is in alphabetical order, not the order written
// here.
std::string key_source_status_json(const KeySourceStatus& status) {
  nlohmann::json out = {
      {"source", kind_name(status.kind)},
      {"fallback", fallback_value(status.fallback)},
      {"pending", status.awaiting_confirmation},
      {"triggers", {{"ptt", text_or_null(status.ptt_trigger)}, {"commandPtt", text_or_null(status.command_trigger)}}},
  };
  return out.dump();
}

// Either sign is enough: a named display counts even if the session type is empty or different.
bool is_wayland_session(std::string_view wayland_display, std::string_view session_type) {
  return !wayland_display.empty() || session_type == "wayland";
}

// Ranges are computed and the rest looked up. 0x77 gives "F8" (0x77 - 0x6F = 8), and 0x61 gives
// "KP_1". Letters become lower case, as the keysym "A" means the shifted letter: 0x41 gives "a".
std::optional<std::string> portal_trigger(std::uint32_t code) {
  if (code >= 0x70 && code <= 0x87) return "F" + std::to_string(code - 0x6F);
  if (code >= 'A' && code <= 'Z') return std::string(1, static_cast<char>(code - 'A' + 'a'));
  if (code >= '0' && code <= '9') return std::string(1, static_cast<char>(code));
  if (code >= 0x60 && code <= 0x69) return "KP_" + std::to_string(code - 0x60);
  // This code is absent from kKeysyms, so without this line it would have no trigger.
  if (code == 0xDE) return "apostrophe";
  for (const auto& [vk, name] : kKeysyms) {
    if (vk == code) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace tarnholm::host
