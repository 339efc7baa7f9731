#include "static_files.hpp"

#include "core/bundle_lookup.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tarnholm::server {

StaticBundle::StaticBundle(std::filesystem::path root) {
  if (root.empty()) return;
  std::error_code ec;
  root_ = std::filesystem::canonical(root, ec);
  if (ec) root_.clear();
}

std::optional<Response> StaticBundle::serve(const Request& req) const {
  if (!enabled()) return std::nullopt;
  auto file_for = [this](const std::string& key) { return root_ / key.substr(1); };
  auto key = host::bundle_lookup(req.target(), [&](const std::string& k) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file_for(k), ec);
  });
  if (!key) return std::nullopt;

  std::ifstream in(file_for(*key), std::ios::binary);
  if (!in) return std::nullopt;
  Response res{http::status::ok, req.version()};
  res.body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  res.set(http::field::content_type, std::string(host::content_type_for(*key)));
  // Content-hashed files never change under the same name; pages must always be fresh.
  res.set(http::field::cache_control, key->rfind("/static/", 0) == 0
                                          ? "public, max-age=31536000, immutable"
                                          : "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace tarnholm::server
