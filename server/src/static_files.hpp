#pragma once
#include "http_server.hpp"

#include <filesystem>
#include <optional>

namespace tarnholm::server {

// Serves the built page bundle from a folder by the bundle lookup rule: unknown paths get the
// root page, and no request path can name a file outside the folder.
class StaticBundle {
 public:
  explicit StaticBundle(std::filesystem::path root);

  bool enabled() const { return !root_.empty(); }
  // Answers GET and HEAD; nothing when the bundle holds no answer (not even index.html).
  std::optional<Reply> serve(const Request& req) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tarnholm::server
