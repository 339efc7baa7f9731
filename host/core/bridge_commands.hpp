#pragma once
// The host commands the page may invoke: name matching, argument checks and error texts.
// What a command does is delegated to BridgeActions, implemented by each platform's host.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "key_state.hpp"

namespace tarnholm::host {

class BridgeActions {
 public:
  virtual void arm(KeyKind kind, std::uint32_t code) = 0;
  virtual void disarm(KeyKind kind) = 0;
  // Shows (creating on first use) or hides the overlay; returns an error description on failure.
  virtual std::optional<std::string> set_overlay(bool visible) = 0;
  // The key source's status as the page reads it (key_source_status_json).
  virtual std::string key_source_status() = 0;

 protected:
  ~BridgeActions() = default;
};

struct CommandResult {
  bool ok = true;
  std::string error;            // when not ok: the error string handed to the page
  std::string result = "null";  // when ok: the result, as JSON
};

inline constexpr std::string_view kCommandNames[] = {
    "enable_ptt", "disable_ptt", "enable_command_ptt", "disable_command_ptt", "set_overlay",
    "key_source"};

// `args` is the JSON argument object as the page sent it (null when absent).
CommandResult dispatch_command(std::string_view command, const nlohmann::json& args,
                               BridgeActions& actions);

}  // namespace tarnholm::host
