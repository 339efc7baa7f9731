#include "static_files.hpp"

#include "bundle_lookup.hpp"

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

std::optional<Reply> StaticBundle::serve(const Request& req) const {
  if (!enabled()) return std::nullopt;
  auto file_for = [this](const std::string& key) { return root_ / key.substr(1); };
  auto key = bundle::bundle_lookup(req.target(), [&](const std::string& k) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file_for(k), ec);
  });
  if (!key) return std::nullopt;

  Response res{http::status::ok, req.version()};
  auto type = std::string(bundle::content_type_for(*key));
  res.set(http::field::content_type, type);
  // Content-hashed files never change under the same name; pages must always be fresh.
  res.set(http::field::cache_control, key->rfind("/static/", 0) == 0
                                          ? "public, max-age=31536000, immutable"
                                          : "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  if (type.rfind("text/html", 0) == 0) {
    // Pages run only our own scripts (and the MLS engine's WebAssembly), are never framed by
    // another site, and send no addresses along with links. Pictures and connections may go to
    // any web address: avatars, embeds and other servers are the user's choice.
    res.set("Content-Security-Policy",
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: http: https:; media-src 'self' data: blob: http: https:; "
            "font-src 'self' data:; connect-src 'self' http: https: ws: wss:; worker-src 'self' blob:; "
            "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
  }
  return Reply(std::move(res), file_for(*key));
}

}  // namespace tarnholm::server
