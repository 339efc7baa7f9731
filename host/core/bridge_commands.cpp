/*
 * Turns a command name and its JSON arguments into a call on BridgeActions, and the outcome into a
 * CommandResult. Arguments are checked before the action runs, so a rejected command changes
 * nothing. Names match exactly, and an unknown one is an error. Commands without a result of their
 * own keep the default "null".
 */
#include "bridge_commands.hpp"

#include <nlohmann/json.hpp>

namespace tarnholm::host {
namespace {

CommandResult fail(std::string text) { return {false, std::move(text)}; }

// Argument errors name the command and the key so a caller can tell what it got wrong.
CommandResult argument_error(std::string_view command, std::string_view key,
                             std::string_view expected) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: expected " + std::string(expected));
}

// The pointer refers into args and lives no longer than it. Absent arguments arrive as JSON null,
// which is not an object and so counts as a missing key.
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

CommandResult enable(std::string_view command, KeyKind kind, const nlohmann::json& args,
                     BridgeActions& actions) {
  const auto* accel = member(args, "accel");
  if (accel == nullptr || !accel->is_string()) return argument_error(command, "accel", "a string");
  const auto& name = accel->get_ref<const std::string&>();
  // "KeyA" gives 0x41. An unknown name returns before arm(), leaving the previously armed key in
  // place.
  auto code = parse_key_name(name);
  if (!code) return fail("unsupported key: " + name);
  actions.arm(kind, *code);
  return {};
}

}  // namespace

CommandResult dispatch_command(std::string_view command, const nlohmann::json& args,
                               BridgeActions& actions) {
  if (command == "enable_ptt") return enable(command, KeyKind::PushToTalk, args, actions);
  if (command == "enable_command_ptt") return enable(command, KeyKind::CommandNet, args, actions);
  if (command == "disable_ptt") {
    actions.disarm(KeyKind::PushToTalk);
    return {};
  }
  if (command == "disable_command_ptt") {
    actions.disarm(KeyKind::CommandNet);
    return {};
  }
  if (command == "set_overlay") {
    const auto* visible = member(args, "visible");
    if (visible == nullptr || !visible->is_boolean()) {
      return argument_error(command, "visible", "a boolean");
    }
    // A filled optional means failure here; an empty one is success.
    if (auto error = actions.set_overlay(visible->get<bool>())) return fail(std::move(*error));
    return {};
  }
  // The status is already JSON text and is passed on without further quoting.
  if (command == "key_source") return {true, {}, actions.key_source_status()};
  return fail("command " + std::string(command) + " not found");
}

}  // namespace tarnholm::host
