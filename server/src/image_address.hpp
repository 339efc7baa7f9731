#pragma once
// Addresses of pictures that other people's browsers load (avatars, icons, banners, emoji,
// attachments, embed images): only files uploaded to this server, named as the upload named them.
// Anything else would let a member make every viewer fetch an address of the member's choosing.
#include <optional>
#include <string>
#include <string_view>

namespace tarnholm::server {

// "/uploads/<stored name>", the name plain (letters, digits, '-', '_', one '.' for the extension):
// no other path, no other host, no query, no escapes.
bool own_upload_address(std::string_view address);

// A stored address as it is shown: one saved before this rule held and failing it shows as none.
std::optional<std::string> shown_image(const std::optional<std::string>& stored);

}  // namespace tarnholm::server
