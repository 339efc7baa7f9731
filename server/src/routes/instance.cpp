// What this server is and has set up: a liveness answer, and which optional services the
// client may offer.
#include <map>
#include <mutex>

#include "api_common.hpp"
#include "http_server.hpp"
#include "outbound.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// A media server's abilities change only with its version: asked again now and then, not per call.
constexpr std::int64_t kSignalPathFreshMs = 10 * 60 * 1000;
constexpr std::int64_t kSignalPathRetryMs = 30 * 1000;

ApiResponse health(Call&) { return ok_json({{"ok", true}}); }

// Whether the media server offers the single-connection signalling path. A server without it
// answers its check address with 404; asked here so that no browser has to see that 404.
// Null while the media server cannot be reached: the client's media library then finds out itself.
struct SignalPathAnswer {
  std::optional<bool> single;
  std::int64_t at = 0;
};
std::mutex signal_path_mu;
std::map<std::string, SignalPathAnswer> signal_paths;  // by media server address

json single_connection(const std::string& media_url) {
  auto url = parse_http_url(media_url);
  if (!url) return nullptr;
  {
    std::lock_guard lock(signal_path_mu);
    auto it = signal_paths.find(media_url);
    if (it != signal_paths.end()) {
      const auto& a = it->second;
      if (now_ms() - a.at < (a.single ? kSignalPathFreshMs : kSignalPathRetryMs)) {
        return a.single ? json(*a.single) : json(nullptr);
      }
    }
  }
  std::optional<bool> single;
  try {
    Request r{http::verb::get, url->base + "/rtc/v1/validate", 11};
    auto res = http_exchange(*url, std::move(r), 3);
    single = res.result() != http::status::not_found;
  } catch (const std::exception&) {
  }
  std::lock_guard lock(signal_path_mu);
  signal_paths[media_url] = {single, now_ms()};
  return single ? json(*single) : json(nullptr);
}

ApiResponse config(Call& c) {
  const Config& cfg = c.api.cfg;
  bool voice = parse_http_url(cfg.media_url) && !cfg.livekit_key.empty() && !cfg.livekit_secret.empty();
  return ok_json({{"translator", parse_http_url(cfg.translator_url).has_value()},
                  {"voice", voice},
                  {"single_connection", voice ? single_connection(cfg.media_url) : json(nullptr)}});
}

const RouteRow kRoutes[] = {
    {"GET", "/health", Auth::open, nullptr, health},
    {"GET", "/config", Auth::user, nullptr, config},
};

}  // namespace

RouteTable routes_instance() { return kRoutes; }

}  // namespace tarnholm::server
