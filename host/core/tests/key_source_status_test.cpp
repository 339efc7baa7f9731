/*
 * Checks the JSON built from a KeySourceStatus, the test for a Wayland session, and the mapping
 * from key codes to portal trigger names. The JSON is parsed again before it is compared, so
 * member order and spacing do not matter. The trigger test starts from key names and goes through
 * parse_key_name, so the name table and the trigger table have to agree on the codes.
 */
#include "core/key_source_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/key_state.hpp"

namespace tarnholm::host {
namespace {

using nlohmann::json;

TEST(KeySourceStatus, PayloadForTheSettingsPage) {
  struct Case {
    // Rows that spell out a status give the source, the fallback, the pending flag and then the
    // two trigger texts, push-to-talk first.
    KeySourceStatus status;
    json expected;
  };
  // Empty trigger texts must come out as null, not as empty strings, and both members must be
  // present all the same.
  const json no_triggers = {{"ptt", nullptr}, {"commandPtt", nullptr}};
  // A default status reads as source none. KeyFallback::None has no word of its own and becomes
  // null.
  const Case cases[] = {
      {{}, {{"source", "none"}, {"fallback", nullptr}, {"pending", false}, {"triggers", no_triggers}}},
      {raw_input_status(KeySourceKind::X11), {{"source", "x11"}, {"fallback", nullptr}, {"pending", false}, {"triggers", no_triggers}}},
      {raw_input_status(KeySourceKind::Win32), {{"source", "win32"}, {"fallback", nullptr}, {"pending", false}, {"triggers", no_triggers}}},
      {raw_input_status(KeySourceKind::X11, KeyFallback::Unavailable),
       {{"source", "x11"}, {"fallback", "unavailable"}, {"pending", false}, {"triggers", no_triggers}}},
      {raw_input_status(KeySourceKind::X11, KeyFallback::Refused),
       {{"source", "x11"}, {"fallback", "refused"}, {"pending", false}, {"triggers", no_triggers}}},
      {raw_input_status(KeySourceKind::X11, KeyFallback::Gone),
       {{"source", "x11"}, {"fallback", "gone"}, {"pending", false}, {"triggers", no_triggers}}},
      {{KeySourceKind::Portal, KeyFallback::None, true, "", ""},
       {{"source", "portal"}, {"fallback", nullptr}, {"pending", true}, {"triggers", no_triggers}}},
      // The desktop's own wording is passed on as it came, quotes and all.
      {{KeySourceKind::Portal, KeyFallback::None, false, "Ctrl+F8", "\"F9\" \\ <b>"},
       {{"source", "portal"},
        {"fallback", nullptr},
        {"pending", false},
        {"triggers", {{"ptt", "Ctrl+F8"}, {"commandPtt", "\"F9\" \\ <b>"}}}}},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so wrong escaping of the quotes or the backslash in
    // the last row fails the test as well.
    EXPECT_EQ(json::parse(key_source_status_json(c.status)), c.expected) << c.expected.dump();
  }
}

TEST(KeySourceStatus, WaylandSession) {
  // Either argument can decide: a socket name in the first is enough, and with an empty first one
  // the second has to name wayland.
  EXPECT_TRUE(is_wayland_session("wayland-0", ""));
  EXPECT_TRUE(is_wayland_session("", "wayland"));
  EXPECT_TRUE(is_wayland_session("wayland-1", "x11"));  // a compositor socket outranks a stale login type
  EXPECT_FALSE(is_wayland_session("", "x11"));
  EXPECT_FALSE(is_wayland_session("", ""));
  // The session type must match as a whole; a prefix test that ignores case would accept this
  // value.
  EXPECT_FALSE(is_wayland_session("", "Wayland-ish"));
}

TEST(KeySourceStatus, PortalTriggerOfEveryKeyName) {
  // Triggers follow X keysym names, so letters turn lower-case and PageUp and PageDown become
  // Prior and Next. Enter and NumpadEnter share the code 0x0D, which is why both give Return.
  const std::pair<const char*, const char*> cases[] = {
      {"F1", "F1"},           {"F8", "F8"},           {"F24", "F24"},         {"KeyA", "a"},
      {"KeyQ", "q"},          {"KeyZ", "z"},          {"Digit0", "0"},        {"Digit9", "9"},
      {"Numpad0", "KP_0"},    {"Numpad9", "KP_9"},    {"Tab", "Tab"},         {"Enter", "Return"},
      {"NumpadEnter", "Return"}, {"CapsLock", "Caps_Lock"}, {"Escape", "Escape"}, {"Space", "space"},
      {"PageUp", "Prior"},    {"PageDown", "Next"},   {"End", "End"},         {"Home", "Home"},
      {"ArrowLeft", "Left"},  {"ArrowUp", "Up"},      {"ArrowRight", "Right"}, {"ArrowDown", "Down"},
      {"Insert", "Insert"},   {"Delete", "Delete"},   {"NumpadMultiply", "KP_Multiply"},
      {"NumpadAdd", "KP_Add"}, {"NumpadSubtract", "KP_Subtract"}, {"NumpadDecimal", "KP_Decimal"},
      {"NumpadDivide", "KP_Divide"}, {"ShiftLeft", "Shift_L"}, {"ShiftRight", "Shift_R"},
      {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"}, {"AltLeft", "Alt_L"},
      {"AltRight", "Alt_R"},  {"Semicolon", "semicolon"}, {"Equal", "equal"}, {"Comma", "comma"},
      {"Minus", "minus"},     {"Period", "period"},   {"Slash", "slash"},     {"Backquote", "grave"},
      {"BracketLeft", "bracketleft"}, {"Backslash", "backslash"}, {"BracketRight", "bracketright"},
      {"Quote", "apostrophe"}, {"Backspace", "BackSpace"},
  };
  for (const auto& [name, trigger] : cases) {
    auto code = parse_key_name(name);
    // Has to stop the test on failure, since the next line dereferences code.
    ASSERT_TRUE(code) << name;
    EXPECT_EQ(portal_trigger(*code), std::optional<std::string>(trigger)) << name;
  }
  // Codes without a trigger must give nullopt rather than a made-up name. 0x6C lies between the
  // numpad add and subtract codes, and 0x88 is one past F24.
  for (std::uint32_t code : {0u, 0x07u, 0x6Cu, 0x88u, 0xFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(portal_trigger(code), std::nullopt) << code;
  }
}

}  // namespace
}  // namespace tarnholm::host
