/*
 * Accepts a picture address only if it is a plain file name directly under the uploads path, and
 * hides stored addresses that fail.
 */
#include "image_address.hpp"

#include <cctype>

namespace tarnholm::server {

bool own_upload_address(std::string_view address) {
  constexpr std::string_view kPrefix = "/uploads/";
  if (address.substr(0, kPrefix.size()) != kPrefix) return false;
  auto name = address.substr(kPrefix.size());
  // With the count below, this allows one inner dot: "a.png" passes, while ".png", "a." and
  // "a.b.png" fail.
  if (name.empty() || name.size() > 128 || name[0] == '.' || name.back() == '.') return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return false;
    }
  }
  return dots <= 1;
}

std::optional<std::string> shown_image(const std::optional<std::string>& stored) {
  if (!stored || !own_upload_address(*stored)) return std::nullopt;
  return stored;
}

}  // namespace tarnholm::server
