/*
 * Checks key name parsing, the reading of Windows key messages, and KeyState, which turns raw key
 * reports into press and release events for two kinds of key. The KeyState tests arm a key through
 * FakePlatform, feed reports to on_key and compare what the Recorder sink received. KeyState holds
 * an armed code and a pressed flag for each kind, and an event is due only when that flag changes.
 * The write-once slot for a sink is checked on its own at the end.
 */
#include "core/key_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnholm::host {
namespace {

TEST(ParseKeyName, Table) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> code;
  };
  // The part after F is read as a number, so leading zeros and one plus sign are accepted: F08
  // gives 0x70 + 8 - 1 = 0x77. The number must lie between 1 and 24, and upper and lower case are
  // told apart.
  const Case cases[] = {
      {"F1", 0x70},          {"F8", 0x77},         {"F9", 0x78},           {"F24", 0x87},
      {"F08", 0x77},         {"F+8", 0x77},        {"F0000000000000024", 0x87},
      {"KeyA", 0x41},        {"KeyZ", 0x5A},       {"Digit0", 0x30},       {"Digit9", 0x39},
      {"Numpad0", 0x60},     {"Numpad9", 0x69},    {"Enter", 0x0D},        {"NumpadEnter", 0x0D},
      {"Space", 0x20},       {"Backquote", 0xC0},  {"AltRight", 0xA5},     {"Backspace", 0x08},
      {"NumpadDivide", 0x6F}, {"Quote", 0xDE},
      // refused
      {"", std::nullopt},    {"F0", std::nullopt}, {"F25", std::nullopt},  {"f8", std::nullopt},
      {"keya", std::nullopt}, {"Ctrl", std::nullopt}, {"F", std::nullopt},  {"F+", std::nullopt},
      {"F-8", std::nullopt}, {"F8 ", std::nullopt}, {"Fn", std::nullopt},   {"F99999999999", std::nullopt},
      {"Keya", std::nullopt}, {"KeyAB", std::nullopt}, {"DigitA", std::nullopt},
      {"Numpad10", std::nullopt}, {"Control+F8", std::nullopt}, {"A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_name(c.name), c.code) << "name: " << c.name;
  // A name with an embedded NUL is not a table name.
  EXPECT_EQ(parse_key_name(std::string_view("F8\0", 3)), std::nullopt);
}

TEST(ClassifyKeyMessage, DownUpAndSystemKeys) {
  // 0x100 and 0x104 are WM_KEYDOWN and WM_SYSKEYDOWN; 0x101 and 0x105 are the matching key-up
  // messages.
  EXPECT_EQ(classify_key_message(0x100), true);
  EXPECT_EQ(classify_key_message(0x104), true);  // Alt+F8 arrives as a system key-down
  // An empty optional is not equal to false, so this also proves that the message was recognised
  // as a key-up.
  EXPECT_EQ(classify_key_message(0x101), false);
  EXPECT_EQ(classify_key_message(0x105), false);
  EXPECT_EQ(classify_key_message(0x102), std::nullopt);  // WM_CHAR
}

// Turns each event into text such as ptt:true, so a whole sequence can be compared at once, order
// included.
struct Recorder : KeyEventSink {
  std::vector<std::string> events;
  void emit_key_event(KeyKind kind, bool pressed) noexcept override {
    events.push_back(std::string(kind == KeyKind::PushToTalk ? "ptt" : "command-ptt") +
                     (pressed ? ":true" : ":false"));
  }
};

// A key source whose installation can be made to fail and later to work, so that retries can be
// observed.
struct FakePlatform : KeySource {
  bool is_installed = false;
  // Counts attempts to install, failed ones included.
  int posts = 0;
  bool install_fails = false;
  bool installed() const noexcept override { return is_installed; }
  void install() noexcept override {
    ++posts;
    if (!install_fails) is_installed = true;
  }
  std::vector<std::pair<KeyKind, std::uint32_t>> armed;
  void key_armed(KeyKind kind, std::uint32_t code) noexcept override { armed.emplace_back(kind, code); }
  KeySourceStatus status() const override { return raw_input_status(is_installed ? KeySourceKind::X11 : KeySourceKind::None); }
};

using Script = std::vector<std::pair<std::uint32_t, bool>>;

// A non-null sink must be a Recorder, because the cast is unchecked. The result holds everything
// that recorder has collected so far, not just the events of this script.
std::vector<std::string> drive(KeyState& state, const Script& keys, KeyEventSink* sink) {
  for (auto [code, pressed] : keys) state.on_key(code, pressed, sink);
  return sink ? static_cast<Recorder*>(sink)->events : std::vector<std::string>{};
}

TEST(KeyState, HeldKeyIsEdgeTriggered) {
  KeyState state;
  FakePlatform platform;
  Recorder rec;
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  // Auto-repeat sends key-down again and again while held.
  drive(state, {{0x77, true}, {0x77, true}, {0x77, true}, {0x41, true}, {0x77, false}, {0x77, false}},
        &rec);
  // Six reports give two events: the repeated downs and the second up change nothing, and 0x41 is
  // not armed.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ptt:true", "ptt:false"}));
}

TEST(KeyState, SameKeyForBothKindsReportsPttFirst) {
  KeyState state;
  FakePlatform platform;
  Recorder rec;
  // CommandNet is armed first, so the order expected below cannot come from the order of arming.
  state.arm_key(KeyKind::CommandNet, 0x78, platform);
  state.arm_key(KeyKind::PushToTalk, 0x78, platform);
  drive(state, {{0x78, true}, {0x78, false}}, &rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ptt:true", "command-ptt:true", "ptt:false",
                                                  "command-ptt:false"}));
}

TEST(KeyState, DisarmedAndUnmatchedKeysEmitNothing) {
  KeyState state;
  Recorder rec;
  // An unarmed kind has the code 0, so a report for key 0 must not be taken for a match.
  drive(state, {{0x77, true}, {0x77, false}, {0, true}}, &rec);
  EXPECT_TRUE(rec.events.empty());
}

TEST(KeyState, DisarmWhileHeldEmitsNoRelease) {
  KeyState state;
  FakePlatform platform;
  Recorder rec;
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  state.on_key(0x77, true, &rec);
  // Disarming clears both the code and the pressed flag without an event. Whoever disarms a held
  // key cannot count on a ptt:false afterwards.
  state.disarm_key(KeyKind::PushToTalk);
  state.on_key(0x77, false, &rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ptt:true"}));
  EXPECT_FALSE(state.down(KeyKind::PushToTalk));
  EXPECT_EQ(state.armed(KeyKind::PushToTalk), 0u);
}

TEST(KeyState, RearmWhileHeldKeepsStateForTheNewKey) {
  KeyState state;
  FakePlatform platform;
  Recorder rec;
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  state.on_key(0x77, true, &rec);
  state.arm_key(KeyKind::PushToTalk, 0x78, platform);  // F9 now; state still "pressed"
  state.on_key(0x78, true, &rec);                       // no edge: already pressed
  // The release of the new key ends the press that the old key began, so the sink still gets a
  // matching pair.
  state.on_key(0x78, false, &rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"ptt:true", "ptt:false"}));
}

TEST(KeyState, WithoutAppHandleStateIsRecordedButNotEmitted) {
  KeyState state;
  FakePlatform platform;
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  // A null sink is allowed and the flag is updated regardless, so a sink that appears in mid-press
  // gets no late press event.
  state.on_key(0x77, true, nullptr);
  EXPECT_TRUE(state.down(KeyKind::PushToTalk));
  Recorder rec;
  state.on_key(0x77, true, &rec);  // still held: no new edge
  EXPECT_TRUE(rec.events.empty());
}

TEST(KeyState, HookInstalledOnceAndRetriedAfterFailure) {
  KeyState state;
  FakePlatform platform;
  platform.install_fails = true;
  // Arming calls install only while the source is not installed. Here the first attempt fails, the
  // second arming succeeds and the third finds the source ready, so posts goes to 1, then 2, and
  // stays there.
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  EXPECT_EQ(platform.posts, 1);
  EXPECT_EQ(state.armed(KeyKind::PushToTalk), 0x77u);  // armed even though the hook failed
  platform.install_fails = false;
  state.arm_key(KeyKind::PushToTalk, 0x77, platform);
  state.arm_key(KeyKind::CommandNet, 0x78, platform);
  EXPECT_EQ(platform.posts, 2);
  // Every arming names its key to the source, installed or not.
  using Armed = std::vector<std::pair<KeyKind, std::uint32_t>>;
  EXPECT_EQ(platform.armed, (Armed{{KeyKind::PushToTalk, 0x77},
                                   {KeyKind::PushToTalk, 0x77},
                                   {KeyKind::CommandNet, 0x78}}));
}

TEST(WriteOnceSlot, FirstWriteWins) {
  Recorder a, b;
  WriteOnceSlot<KeyEventSink> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(&a));
  // A refused write returns false and leaves the first pointer in place.
  EXPECT_FALSE(slot.set(&b));
  EXPECT_EQ(slot.get(), &a);
}

}  // namespace
}  // namespace tarnholm::host
