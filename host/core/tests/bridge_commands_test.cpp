/*
 * Runs dispatch_command against a recording fake and checks both the reply and the calls that
 * reached the fake. Each Actions override appends a line to log, so a test can compare exactly
 * which calls were made, with what values and in what order. One table covers good, malformed and
 * unknown commands; a separate test covers an action that itself reports an error.
 */
#include "core/bridge_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnholm::host {
namespace {

using nlohmann::json;

struct Actions : BridgeActions {
  std::vector<std::string> log;
  // Handed back by set_overlay as it is. Left empty it means success, which the overlay rows of
  // the table rely on.
  std::optional<std::string> overlay_error;
  void arm(KeyKind kind, std::uint32_t code) override {
    log.push_back((kind == KeyKind::PushToTalk ? "arm ptt " : "arm cmd ") + std::to_string(code));
  }
  void disarm(KeyKind kind) override {
    log.push_back(kind == KeyKind::PushToTalk ? "disarm ptt" : "disarm cmd");
  }
  std::optional<std::string> set_overlay(bool visible) override {
    log.push_back(visible ? "overlay on" : "overlay off");
    return overlay_error;
  }
  std::string key_source_status() override {
    log.push_back("key source");
    return R"({"source":"x11"})";
  }
};

TEST(BridgeCommands, DispatchTable) {
  struct Case {
    std::string command;
    // A nullptr in a row becomes JSON null, a call with no arguments at all. For enable_ptt that
    // must fail with the same message as a missing or non-string accel.
    json args;
    bool ok;
    std::string error;
    std::vector<std::string> log;
  };
  const std::string accel_error = "invalid args `accel` for command `enable_ptt`: expected a string";
  // The number in a log entry is the decimal key code: F8 is 0x77, so 119, and F9 is 120. An empty
  // log in a refused row proves that no action ran.
  const Case cases[] = {
      {"enable_ptt", {{"accel", "F8"}}, true, "", {"arm ptt 119"}},
      {"enable_command_ptt", {{"accel", "F9"}}, true, "", {"arm cmd 120"}},
      {"enable_ptt", {{"accel", "Control+F8"}}, false, "unsupported key: Control+F8", {}},
      {"enable_command_ptt", {{"accel", "f9"}}, false, "unsupported key: f9", {}},
      {"enable_ptt", {{"accel", ""}}, false, "unsupported key: ", {}},
      {"enable_ptt", json::object(), false, accel_error, {}},
      {"enable_ptt", {{"accel", 119}}, false, accel_error, {}},
      {"enable_ptt", nullptr, false, accel_error, {}},
      {"disable_ptt", nullptr, true, "", {"disarm ptt"}},
      {"disable_command_ptt", json::object(), true, "", {"disarm cmd"}},
      {"set_overlay", {{"visible", true}}, true, "", {"overlay on"}},
      {"set_overlay", {{"visible", false}}, true, "", {"overlay off"}},
      {"set_overlay", {{"visible", "true"}}, false,
       "invalid args `visible` for command `set_overlay`: expected a boolean", {}},
      {"set_overlay", json::object(), false,
       "invalid args `visible` for command `set_overlay`: expected a boolean", {}},
      {"Enable_ptt", {{"accel", "F8"}}, false, "command Enable_ptt not found", {}},
      {"restart", nullptr, false, "command restart not found", {}},
      {"key_source", nullptr, true, "", {"key source"}},
      {"key_source", {{"source", "portal"}}, true, "", {"key source"}},  // arguments are ignored
      {"Key_source", nullptr, false, "command Key_source not found", {}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row keeps earlier calls out of the log being compared.
    Actions actions;
    auto result = dispatch_command(c.command, c.args, actions);
    EXPECT_EQ(result.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(result.error, c.error) << c.command << " " << c.args;
    EXPECT_EQ(actions.log, c.log) << c.command << " " << c.args;
    // Only a successful key_source carries a payload, the status text unchanged. The other
    // replies, failures included, hold the text null.
    EXPECT_EQ(result.result, c.command == "key_source" && c.ok ? R"({"source":"x11"})" : "null") << c.command;
  }
}

TEST(BridgeCommands, OverlayCreationFailureIsTheError) {
  Actions actions;
  actions.overlay_error = "cannot create window";
  auto result = dispatch_command("set_overlay", {{"visible", true}}, actions);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "cannot create window");
}

}  // namespace
}  // namespace tarnholm::host
