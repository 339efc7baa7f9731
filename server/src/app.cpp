/*
 * Builds the whole server from its configuration and directs each request to the part that answers
 * it. The constructor opens the storage, then creates the services that refer to it, and the HTTP
 * server last, since its callbacks reach into all of them. A request with a body first passes
 * preflight, which may refuse it or reserve room for it; handle then answers it, while connections
 * that ask for an upgrade go to the gateway or the media relay. I/O threads run the shared
 * io_context and a separate pool is given to the HTTP server. Shutting down takes stop first, then
 * wait.
 */
#include "app.hpp"

#include <charconv>
#include "body_budget.hpp"

#include <boost/asio/thread_pool.hpp>

#include <iostream>
#include <set>

#include "api.hpp"
#include "bus.hpp"
#include "crypto.hpp"
#include "data_folder.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "http_server.hpp"
#include "media_relay.hpp"
#include "proxies.hpp"
#include "static_files.hpp"
#include "storage.hpp"
#include "token_service.hpp"
#include "voice_guard.hpp"
#include "voice_rights.hpp"
#include "ws_session.hpp"

namespace tarnholm::server {
namespace {

// Returns 0 to 15, or -1 for anything else; url_decode uses the -1 to recognise a broken escape.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%20b+c" becomes "a b c". A broken or cut-off escape such as "%zz" or
// a final "%4" is not an error and stays in the output as written.
std::string url_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      out += static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    } else if (in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

// Splits on & and = before decoding, so an encoded %26 or %3D stays part of its value. Only the
// first = separates: "k=a=b" gives k the value "a=b". A key without = gets an empty value, and for
// a repeated key the last one wins.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[url_decode(part)] = "";
    } else {
      out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

// Matches whole path segments: for "/api" it accepts "/api", "/api/x" and "/api?x", but not
// "/apix".
bool under(std::string_view target, std::string_view prefix) {
  return target == prefix || (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                              (target[prefix.size()] == '/' || target[prefix.size()] == '?'));
}

}  // namespace

// Members are destroyed in reverse order, so the API, gateway and token service go before the
// storage they refer to, and the HTTP server goes before the io_context it runs on. Keep that in
// mind when adding or moving a field.
struct App::Impl {
  Config cfg;
  TrustedProxies proxies;
  asio::io_context io;
  asio::thread_pool pool;
  std::unique_ptr<Storage> db;
  std::unique_ptr<TokenService> tokens;
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<Api> api;
  std::unique_ptr<Extras> extras;
  std::unique_ptr<MediaRelay> media;
  std::unique_ptr<VoiceGuard> voice_guard;
  StaticBundle bundle;
  BodyBudget bodies{BodyBudget::Limits{}};
  std::set<std::string> origins;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // The initialisers read cfg and not c, which has been moved from by then; that works because cfg
  // is declared first.
  explicit Impl(Config c)
      : cfg(std::move(c)),
        proxies(cfg.trusted_proxies),
        pool(static_cast<std::size_t>(cfg.workers)),
        bundle(cfg.bundle_dir) {
    crypto::init();
    std::filesystem::create_directories(cfg.data_dir);
    std::filesystem::permissions(cfg.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // An empty bundle_dir means no bundle is wanted; a folder that is named but missing stops the
    // start.
    if (!cfg.bundle_dir.empty() && !bundle.enabled()) {
      throw std::runtime_error("bundle folder " + cfg.bundle_dir.string() + " not found");
    }
    if (cfg.database_url.empty()) {
      db = open_sqlite_storage(sqlite_file(cfg));
    } else {
      // Every thread may hold one connection at a time; fewer only makes them wait for each other.
      const int connections =
          cfg.database_connections > 0 ? cfg.database_connections : cfg.threads + cfg.workers;
      db = open_postgres_storage(cfg.database_url, connections);
    }
    // Tokens first: the gateway checks them and the API issues them; the API then pushes its
    // frames through the gateway.
    tokens = std::make_unique<TokenService>(*db, load_or_create_key(cfg.token_key_file()),
                                            cfg.access_token_seconds);
    gateway = std::make_unique<Gateway>(*db, *tokens);
    // Unless the account rate is configured, it follows from the gateway rate. A gateway_rate of
    // 10 gives a burst of 20, an account rate of 20 and an account burst of 40.
    gateway->limits.frames_per_second = cfg.gateway_rate;
    gateway->limits.burst = cfg.gateway_rate * 2;
    gateway->limits.account_frames_per_second =
        cfg.account_frame_rate > 0 ? cfg.account_frame_rate : cfg.gateway_rate * 2;
    gateway->limits.account_burst = gateway->limits.account_frames_per_second * 2;
    gateway->limits.max_sockets_per_account = static_cast<std::size_t>(cfg.max_gateway_per_account);
    if (!cfg.bus_url.empty()) gateway->use_bus(open_redis_bus(cfg.bus_url));
    voice_guard = std::make_unique<VoiceGuard>(*db, cfg, io.get_executor());
    gateway->use_voice_guard(voice_guard.get());
    api = std::make_unique<Api>(*db, cfg, *tokens, *gateway);
    api->signups.set_limit(cfg.signups_per_hour);
    extras = std::make_unique<Extras>(*db, cfg);
    std::filesystem::create_directories(extras->uploads_dir());
    std::filesystem::create_directories(spool_dir());
    clear_spool();
    // These callbacks keep a pointer to this object, which stays put because App holds it through
    // a unique_ptr.
    media = std::make_unique<MediaRelay>(
        cfg, [this](const Request& req, Response& res) { add_cors(req, res); },
        [this](std::string_view token) { return room_token_still_good(cfg, *db, token); });

    origins.insert("tarnholm://tarnholm.localhost");
    for (const auto& o : cfg.allowed_origins) origins.insert(o);
    if (!cfg.public_origin.empty()) origins.insert(cfg.public_origin);

    HttpLimits limits;
    limits.max_connections = static_cast<std::size_t>(cfg.max_connections);
    limits.max_connections_per_address = static_cast<std::size_t>(cfg.max_connections_per_address);
    // A trusted proxy brings the connections of many clients from one address, so the limit per
    // address must not apply to it.
    limits.unlimited_address = [this](const std::string& a) { return proxies.trusted(a); };
    limits.preflight = [this](const Request& header, const std::string& peer) { return preflight(header, peer); };
    limits.taken_over = [](const Request& header) { return MediaRelay::mine(header.target()); };
    limits.take_over = [this](beast::tcp_stream& stream, http::request_parser<http::string_body>& parser,
                              beast::flat_buffer& buffer, std::shared_ptr<void> owner) {
      media->take(stream, parser, buffer, std::move(owner));
    };
    auto host = asio::ip::make_address(cfg.listen_host);
    // Created after everything its callbacks use. The threads that run io are started later, in
    // App::start.
    server = std::make_unique<HttpServer>(
        io, tcp::endpoint{host, cfg.listen_port},
        [this](const Request& req, const std::string& remote, const std::filesystem::path& body_file) {
          return handle(req, remote, body_file);
        },
        [this](beast::tcp_stream stream, Request req, const std::string& remote, std::shared_ptr<void> slot) {
          upgrade(std::move(stream), std::move(req), remote, std::move(slot));
        },
        limits, &pool);
  }

  // Bodies of uploads cut off by a crash are left behind in the spool; nothing else names them.
  // Processes sharing a data folder share the spool too, so only bodies nobody has written to for
  // an hour are cleared: one still arriving at another process is left alone.
  std::filesystem::path spool_dir() const { return cfg.spool_dir(); }
  // Works with error codes throughout, so an unreadable folder or a file that vanishes meanwhile
  // does not stop the start. Only names that begin with "spool-" are considered, and a file whose
  // age cannot be read is kept.
  void clear_spool() {
    std::error_code ec;
    const auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = std::filesystem::directory_iterator(spool_dir(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind("spool-", 0) != 0) continue;
      std::error_code t;
      if (auto written = std::filesystem::last_write_time(it->path(), t); !t && written < stale) {
        std::filesystem::remove(it->path(), t);
      }
    }
  }

  // Decided from the route table once the header is in: how large the body may be, and for rows
  // that need a sign-in, a refusal before a byte of the body is read when the token is not one
  // of ours (the database check follows when the request is answered).
  Preflight preflight(const Request& header, const std::string& peer) {
    Preflight out;
    std::string_view target = header.target();
    // The parser has checked the announced length already; an unreadable one counts as none.
    std::optional<std::uint64_t> length;
    if (auto text = header[http::field::content_length]; !text.empty()) {
      std::uint64_t n = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) length = n;
    }
    const bool has_body = (length && *length > 0) || header.chunked();
    // Stores the refusal in out and returns a copy of it. The CORS headers are added so that a web
    // client on another origin can read the reason.
    auto refuse = [&](http::status status, const std::string& why) {
      Response res = error_response(status, why, header.version());
      add_cors(header, res);
      out.refuse = std::move(res);
      return out;
    };
    // Nothing outside the API reads a body, so none is taken in there.
    if (!under(target, "/api")) {
      if (has_body) return refuse(http::status::payload_too_large, "this address takes no request body");
      return out;
    }
    auto q = target.find('?');
    // Cuts off "/api" and the query: in "/api/servers?x=1" the ? is at 12, so 8 characters from
    // position 4 give "/servers". Without a query, npos takes the rest.
    std::string path(target.substr(4, q == std::string_view::npos ? q : q - 4));
    auto info = api->route_info(std::string(header.method_string()), path);
    // An unknown route is not refused here; api->handle gives the answer.
    if (!info.found) return out;
    out.body_limit = info.body_limit;
    if (path == "/uploads") out.spool_dir = spool_dir();
    std::optional<Identity> who;
    // The token is looked at only when a body is coming; a request without one has nothing to hold
    // back and is judged when it is answered.
    if (!info.open && has_body) {
      auto auth = header[http::field::authorization];
      std::string token = auth.substr(0, 7) == "Bearer " ? std::string(auth.substr(7)) : std::string();
      who = tokens->decode(token);
      if (!who) return refuse(http::status::unauthorized, token.empty() ? "sign-in required" : "session expired; sign in again");
    }
    if (!has_body) return out;
    // The body's room is taken before a byte of it is read: what the header announces, or the
    // route's whole limit for a body of unknown length.
    const std::uint64_t bytes = std::min<std::uint64_t>(length.value_or(UINT64_MAX), info.body_limit ? info.body_limit : HttpLimits{}.max_body_bytes);
    // Room is counted per account when the sender is known, otherwise per client address as worked
    // out behind the trusted proxies. The prefixes keep the two kinds of key apart.
    const std::string sender = who ? "u:" + std::to_string(who->user)
                                   : "ip:" + proxies.client_address(peer, std::string(header["X-Forwarded-For"]));
    if (!out.spool_dir.empty()) {
      // Uploads go to disk, so they are measured against the quota together with what the account
      // has stored already. The shift by 20 in the message turns bytes into MiB: 104857600 becomes
      // 100.
      const auto stored = static_cast<std::uint64_t>(db->misc().uploaded_bytes(who ? who->user : 0));
      out.hold = bodies.spool(sender, bytes, stored, cfg.upload_quota_bytes);
      if (!out.hold) {
        return refuse(http::status::payload_too_large, "this upload would take you past your upload quota (" +
                                                           std::to_string(cfg.upload_quota_bytes >> 20) + " MiB)");
      }
      return out;
    }
    out.hold = bodies.memory(sender, bytes);
    if (!out.hold) return refuse(http::status::service_unavailable, "the server is busy taking in other requests; try again in a moment");
    return out;
  }

  // An unlisted origin gets no headers at all, and the browser then withholds the answer from that
  // page. The listed origin is echoed back, so Vary tells caches that the answer depends on it.
  // Browsers may remember a preflight result for 600 seconds.
  void add_cors(const Request& req, Response& res) {
    auto origin = req[http::field::origin];
    if (origin.empty() || !origins.count(std::string(origin))) return;
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
    res.set(http::field::access_control_max_age, "600");
  }

  Reply handle(const Request& req, const std::string& peer, const std::filesystem::path& body_file) {
    std::string_view target = req.target();
    if (under(target, "/api")) {
      Response res;
      // A browser's preflight carries no sign-in, so it is answered here without going through the
      // API; add_cors below completes it.
      if (req.method() == http::verb::options) {
        res = Response{http::status::no_content, req.version()};
        res.set(http::field::access_control_allow_methods, "GET, POST, PATCH, DELETE, OPTIONS");
        res.set(http::field::access_control_allow_headers, "authorization, content-type");
      } else {
        ApiRequest ar;
        ar.method = std::string(req.method_string());
        auto q = target.find('?');
        ar.path = std::string(target.substr(4, q == std::string_view::npos ? q : q - 4));
        if (q != std::string_view::npos) ar.query = parse_query(target.substr(q + 1));
        ar.body = req.body();
        ar.body_file = body_file;
        ar.authorization = std::string(req[http::field::authorization]);
        ar.content_type = std::string(req[http::field::content_type]);
        ar.remote = proxies.client_address(peer, req["X-Forwarded-For"]);
        ar.user_agent = std::string(req[http::field::user_agent]);
        ApiResponse out = api->handle(ar);
        res = Response{static_cast<http::status>(out.status), req.version()};
        if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
        // Set before the route's own headers, so a route that sends its own Cache-Control replaces
        // this one.
        res.set(http::field::cache_control, "no-store");
        for (auto& [k, v] : out.headers) res.set(k, v);
        res.body() = std::move(out.body);
        // A file answer leaves early: the CORS headers must be in place before the head is moved
        // into the reply, and keep holds on to the file while it is being sent.
        if (out.file) {
          add_cors(req, res);
          Reply streamed(std::move(res), *out.file);
          streamed.keep = out.file;
          return streamed;
        }
      }
      add_cors(req, res);
      return res;
    }
    // Stored files are tried before the bundle, so they win when both could answer a path.
    if (auto served = extras->serve_files(req)) {
      add_cors(req, served->head);
      return std::move(*served);
    }
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      if (auto r = bundle.serve(req)) return std::move(*r);
    }
    return error_response(http::status::not_found, "not found", req.version());
  }

  // slot is passed on to whichever part takes over the connection, so it is held as long as that
  // part keeps it. An unknown address gets a 404 as an ordinary response and is then closed.
  void upgrade(beast::tcp_stream stream, Request req, const std::string&, std::shared_ptr<void> slot) {
    std::string_view target = req.target();
    if (under(target, "/gateway")) {
      WsLimits limits;
      limits.idle_seconds = cfg.gateway_idle_seconds;
      start_gateway_session(*gateway, std::move(stream), std::move(req), limits, std::move(slot));
      return;
    }
    if (MediaRelay::mine(target)) return media->upgrade(std::move(stream), std::move(req), std::move(slot));
    Response res = error_response(http::status::not_found, "not found", req.version());
    res.prepare_payload();
    auto owned = std::make_shared<Response>(std::move(res));
    auto s = std::make_shared<beast::tcp_stream>(std::move(stream));
    // The write finishes after this function has returned, so the handler's captures keep the
    // stream, the response and the slot alive until then.
    http::async_write(*s, *owned, [s, owned, slot](beast::error_code, std::size_t) {
      beast::error_code ec;
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
};

App::App(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

// The threads must be joined before Impl goes away, since destroying a joinable std::thread ends
// the process. After an explicit stop and wait, both run again here and find nothing left to do.
App::~App() {
  stop();
  wait();
}

std::uint16_t App::port() const { return impl_->server->port(); }

// Returns at once and leaves the work to the new threads; a configured count below 1 still gives
// one.
void App::start() {
  int n = std::max(1, impl_->cfg.threads);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Blocks until the I/O threads have returned from run. The list is cleared so that a second call
// has nothing to join.
void App::wait() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  // Requests still being answered finish before the storage they use goes away.
  impl_->pool.join();
}

// Does not wait for running work, so wait has to follow before the object is torn down.
void App::stop() {
  asio::post(impl_->io, [this] { impl_->server->stop(); });
  impl_->io.stop();
  impl_->pool.stop();
}

}  // namespace tarnholm::server
