#pragma once
// Reading client frames for the gateway's op handlers: a bad field refuses the frame with a
// message for the sender, and never touches the connection.
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "storage.hpp"

namespace tarnholm::server::frames {

using json = nlohmann::json;

struct FrameError : std::runtime_error {
  using std::runtime_error::runtime_error;
  json extra = json::object();  // fields the error frame carries besides its text
};
[[noreturn]] inline void refuse(const std::string& msg) { throw FrameError(msg); }
[[noreturn]] inline void refuse(const std::string& msg, json extra) {
  FrameError e(msg);
  e.extra = std::move(extra);
  throw e;
}

inline std::shared_ptr<const std::string> make(const json& j) {
  return std::make_shared<const std::string>(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

Id id(const json& f, const char* key);  // required
std::string text(const json& f, const char* key, std::size_t max_chars, bool required);
Opt ciphertext(const json& f, std::size_t max_bytes);

}  // namespace tarnholm::server::frames
