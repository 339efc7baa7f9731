/*
 * Bounds nesting with a scan that keeps one counter and two flags, then hands the text to
 * nlohmann's parser with exceptions off, so a syntax error comes back as an empty result.
 */
#include "client_json.hpp"

namespace tarnholm::server {

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer leaves the count at 0, so "]][" still reaches 1.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_client_json(std::string_view text, int max_depth) {
  if (!json_depth_within(text, max_depth)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tarnholm::server
