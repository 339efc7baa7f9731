#pragma once
// What the server offers beside the REST catalogue and the gateway: stored uploads and the update
// feed streamed from disk.
#include <optional>

#include "config.hpp"
#include "storage.hpp"
#include "http_server.hpp"

namespace tarnholm::server {

class Extras {
 public:
  Extras(Storage& db, const Config& cfg);
  ~Extras();

  // /uploads/... and /updates/... (streamed from disk).
  std::optional<Reply> serve_files(const Request& req);
  // Where uploads are kept (bodies of uploads in progress wait in Config::spool_dir).
  const std::filesystem::path& uploads_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnholm::server
