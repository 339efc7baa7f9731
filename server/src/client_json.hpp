#pragma once
// Every JSON text a client sends (REST bodies, gateway frames) is parsed here. Nesting is bounded
// before any tree is built, so no later walk over the value (a copy, a dump) can exhaust the stack.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tarnholm::server {

constexpr int kMaxJsonDepth = 64;

// True when no array or object in `text` is nested deeper than `max_depth` (a linear scan that
// skips string contents; it does not check the rest of the syntax).
bool json_depth_within(std::string_view text, int max_depth);

// The parsed value, or nothing when the text is not JSON or nests too deeply.
std::optional<nlohmann::json> parse_client_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace tarnholm::server
