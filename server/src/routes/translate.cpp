// The translator adapter: the language list and translations, passed on to the configured
// translation service.
#include <iostream>

#include "api_common.hpp"
#include "client_json.hpp"
#include "outbound.hpp"
#include "routes/routes.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// The list changes rarely and every client asks for it at start-up.
constexpr std::int64_t kLanguagesFreshMs = 10 * 60 * 1000;

// The list is optional for clients: with no translator set, or one that fails, the answer is an
// empty list and not an error.
ApiResponse list_languages(Call& c) {
  auto url = parse_http_url(c.api.cfg.translator_url);
  if (!url) return ok_json(json::array());
  auto& cache = c.api.translator_languages;
  // Held through the fetch, so clients that ask at the same moment wait for one request; once it
  // has succeeded, the others are served from the cache.
  std::lock_guard lock(cache.mu);
  // A list stored at 1,000,000 ms is served up to 1,599,999 and fetched anew from 1,600,000.
  if (cache.body && now_ms() - cache.at < kLanguagesFreshMs) {
    ApiResponse r;
    r.body = *cache.body;
    return r;
  }
  try {
    Request r{http::verb::get, url->base + "/languages", 11};
    auto res = http_exchange(*url, std::move(r), 10);
    // With exceptions turned off, a malformed body gives a discarded value, which fails the
    // is_array test below.
    json in = json::parse(res.body(), nullptr, false);
    json out = json::array();
    if (res.result() == http::status::ok && in.is_array()) {
      for (const auto& l : in) {
        // Entries without a text code are skipped; one without a name shows its code instead.
        if (l.is_object() && l.contains("code") && l["code"].is_string()) {
          out.push_back({{"code", l["code"]}, {"name", l.value("name", l["code"].get<std::string>())}});
        }
      }
      auto answer = ok_json(out);
      // Only a good answer reaches the cache. After a failure the next caller tries the service
      // again instead of getting an empty list for ten minutes.
      cache.body = answer.body;
      cache.at = now_ms();
      return answer;
    }
    return ok_json(out);
  } catch (const std::exception&) {
    return ok_json(json::array());
  }
}

ApiResponse translate(Call& c) {
  const Config& cfg = c.api.cfg;
  auto url = parse_http_url(cfg.translator_url);
  if (!url) return api_error(503, "translation is not set up on this server");
  json body = parse_client_json(c.req.body).value_or(json());
  if (!body.is_object()) return api_error(400, "the request body must be a JSON object");
  // A missing field and one that is not a string both read as empty. So a numeric q is refused as
  // missing, and a numeric source falls back to "auto".
  auto text = [&](const char* k) -> std::string {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string q = text("q"), target = text("target"), source = text("source");
  if (source.empty()) source = "auto";
  if (q.empty() || target.empty()) return api_error(400, "q and target are required");
  // Counts bytes, not characters: 8000 ASCII letters pass, while 4001 two-byte letters make 8002
  // and are refused.
  if (q.size() > 8000) return api_error(413, "the text is too long to translate");
  if (!is_language_code(target) || (source != "auto" && !is_language_code(source))) {
    return api_error(400, "target and source must be language codes");
  }
  json out = {{"q", q}, {"source", source}, {"target", target}, {"format", "text"}};
  // The key is added here, on the server, and is left out entirely when none is configured.
  if (!cfg.translator_key.empty()) out["api_key"] = cfg.translator_key;
  try {
    Request r{http::verb::post, url->base + "/translate", 11};
    r.set(http::field::content_type, "application/json");
    r.body() = out.dump();
    auto res = http_exchange(*url, std::move(r), 20);
    json in = json::parse(res.body(), nullptr, false);
    // A bad status, a body that is not a JSON object and a missing translation all end here. The
    // service's own error text is passed on if it gave one.
    if (res.result() != http::status::ok || !in.is_object() || !in.contains("translatedText")) {
      std::string why = in.is_object() && in.contains("error") && in["error"].is_string()
                            ? in["error"].get<std::string>()
                            : "the translator failed";
      return api_error(502, "translation failed: " + why);
    }
    // Falls back to the source that was asked for, so it stays "auto" when the service reports no
    // detected language.
    std::string detected = source;
    if (in.contains("detectedLanguage") && in["detectedLanguage"].is_object()) {
      detected = in["detectedLanguage"].value("language", source);
    }
    return ok_json({{"translated_text", in["translatedText"]}, {"detected_language", detected}});
  } catch (const OutboundError& e) {
    // Handlers are tried in order, so this one must stand before the general one to keep the
    // certificate message distinct.
    if (!e.untrusted) std::cerr << "translator: " << e.what() << "\n";
    return api_error(502, e.untrusted ? "the translator's certificate is not trusted" : "the translator cannot be reached");
  } catch (const std::exception&) {
    return api_error(502, "the translator cannot be reached");
  }
}

const RouteRow kRoutes[] = {
    {"POST", "/translate", Auth::user, nullptr, translate},
    {"GET", "/translate/languages", Auth::user, nullptr, list_languages},
};

}  // namespace

RouteTable routes_translate() { return kRoutes; }

}  // namespace tarnholm::server
