/*
 * Carries /livekit traffic to the media server at cfg.media_url and brings its answers back.
 * MediaRelay turns the request target into an upstream one and has the room token judged. An HTTP
 * request then goes to an HttpRelay, which reads the body, makes one exchange and answers; an
 * upgrade goes to a WsProxy, which connects upstream before it accepts the client. Both objects
 * live through the handlers of their pending operations and hold the caller's owner or slot
 * meanwhile. HTTP answers written here end in answer_and_close, which closes the connection.
 */
#include "media_relay.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <cctype>
#include <iostream>

#include "outbound.hpp"

namespace tarnholm::server {
namespace websocket = beast::websocket;

namespace {

constexpr std::uint64_t kMaxRequestBody = 1 << 20;
constexpr std::uint64_t kMaxAnswerBody = 8 << 20;
// A longer WebSocket message fails the read in pump(), which ends both sides of the relay.
constexpr std::size_t kMaxMessage = 8 << 20;
constexpr auto kRequestBodyTime = std::chrono::seconds(15);
constexpr auto kWriteTime = std::chrono::seconds(30);
constexpr const char* kEnded = "your voice access has ended; join again";

// forward() switches off the client's own deadline before the exchange, so these limits are what
// bounds the wait for the media server.
OutboundLimits relay_limits() {
  OutboundLimits l;
  l.connect = std::chrono::seconds(5);
  l.first_byte = std::chrono::seconds(15);
  l.idle = std::chrono::seconds(15);
  l.max_body = kMaxAnswerBody;
  return l;
}

// Headers that belong to one connection, not to the message, and those an upstream may not set
// in our origin.
bool hop_by_hop(std::string_view name) {
  // The list serves both directions: a browser's Host does not go upstream, and an upstream's
  // Set-Cookie does not come back. Content-Length and Transfer-Encoding are on it because the
  // relay holds whole bodies and frames them anew.
  static const char* kNames[] = {"connection",
                                 "keep-alive",
                                 "proxy-connection",
                                 "proxy-authenticate",
                                 "proxy-authorization",
                                 "te",
                                 "trailer",
                                 "transfer-encoding",
                                 "upgrade",
                                 "content-length",
                                 "host",
                                 "expect",
                                 "set-cookie",
                                 "set-cookie2",
                                 "strict-transport-security",
                                 "alt-svc"};
  for (const char* n : kNames) {
    if (beast::iequals(name, n)) return true;
  }
  return false;
}

void security_headers(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; sandbox");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  // The headers above replace whatever the upstream sent. Caching is left to the upstream when it
  // says something, and no-store is just the default.
  if (res.find(http::field::cache_control) == res.end())
    res.set(http::field::cache_control, "no-store");
}

// Gives -1 for a character that is not a hex digit, which callers must test before they calculate
// with the result.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One owner for a stream and the connection's place under the limits.
std::shared_ptr<void> hold(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<void> slot) {
  // The pair hides both types behind one shared_ptr<void>, the form answer_and_close takes as its
  // slot, so the last handler to let go frees the stream and the place together.
  return std::make_shared<std::pair<std::shared_ptr<beast::tcp_stream>, std::shared_ptr<void>>>(
      std::move(stream), std::move(slot));
}

// Reads and drops what a client still sends after its answer, until it closes or the time runs
// out. Only the pending read holds the drain, so a read dropped at shutdown frees it too.
struct Drain : std::enable_shared_from_this<Drain> {
  Drain(beast::tcp_stream* s, std::shared_ptr<void> sl) : stream(s), slot(std::move(sl)) {}
  void read() {
    // The deadline is not renewed between reads: the three seconds set before the drain started
    // cover all of it, however steadily the client sends.
    stream->async_read_some(asio::buffer(buf), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->stream->close();
      self->read();
    });
  }
  beast::tcp_stream* stream;
  std::shared_ptr<void> slot;  // keeps the stream alive
  std::array<char, 4096> buf{};
};

// Answers a connection the relay holds and lets it go: our answers here always end the
// connection, so nothing after them is read as another request.
void answer_and_close(beast::tcp_stream* stream, std::shared_ptr<Response> res,
                      std::shared_ptr<void> slot) {
  res->keep_alive(false);
  stream->expires_after(kWriteTime);
  // async_write takes the response by reference, so the handler has to hold res. It holds slot as
  // well, because stream is a bare pointer into something slot owns.
  http::async_write(*stream, *res, [stream, res, slot](beast::error_code ec, std::size_t) {
    beast::error_code ignored;
    // Closing just the sending half shows the client where the answer ends, while its late bytes
    // can still be read.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (ec) return stream->close();
    // Whatever the client still sends is read and dropped for a moment, so closing does not
    // reset the connection before it has read the answer.
    stream->expires_after(std::chrono::seconds(3));
    std::make_shared<Drain>(stream, slot)->read();
  });
}

// Sees one HTTP request through from header to answer. start() checks it, read_body() runs if the
// parser is not finished, forward() sends it upstream, and on_answer() or fail() leads to send(),
// the one way out for an answer. If reading from the client itself fails, the stream is closed
// without one.
class HttpRelay : public std::enable_shared_from_this<HttpRelay> {
 public:
  HttpRelay(beast::tcp_stream& client, http::request_parser<http::string_body>& parser,
            beast::flat_buffer& buffer, std::shared_ptr<void> owner, MediaRelay::Decorate decorate)
      : client_(&client),
        parser_(parser),
        buffer_(buffer),
        slot_(std::move(owner)),
        decorate_(std::move(decorate)) {}

  void start(std::optional<HttpUrl> url, std::optional<std::string> target, bool admitted) {
    const auto& req = parser_.get();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    // A small copy of the request for decorate_, which runs when the answer is ready; by then
    // forward() has released the parser's message. This, version_ and head_ must be set before the
    // first fail(), which uses them.
    origin_ = Request{req.method(), req.target(), req.version()};
    if (auto o = req.find(http::field::origin); o != req.end())
      origin_.set(http::field::origin, o->value());
    if (!url) return fail(http::status::service_unavailable, "voice is not set up on this server");
    if (!target) return fail(http::status::bad_request, "bad path");
    if (!admitted) return fail(http::status::unauthorized, kEnded);
    if (req.method() == http::verb::unknown) return fail(http::status::method_not_allowed, "method not allowed");
    url_ = *url;
    target_ = *target;
    // A request without a body is complete with its header and skips the reading steps.
    if (parser_.is_done()) return forward();
    // A declared length over 1 << 20 = 1048576 bytes is refused before the client is told to go
    // on. A chunked body declares no length, so the parser's body_limit stops it while it is being
    // read.
    auto length = parser_.content_length();
    if (length && *length > kMaxRequestBody)
      return fail(http::status::payload_too_large, "request body too large");
    parser_.body_limit(kMaxRequestBody);
    client_->expires_after(kRequestBodyTime);
    // Such a client may hold its body back until it sees the 100, so that has to be written before
    // the read starts. The handler keeps cont alive for the write.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(*client_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                          if (ec) return self->client_->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

 private:
  void read_body() {
    http::async_read(
        *client_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec == http::error::body_limit)
            return self->fail(http::status::payload_too_large, "request body too large");
          if (ec) return self->client_->close();
          self->forward();
        });
  }

  void forward() {
    // The 15 seconds were for the request body; left running, they could expire while the media
    // server is still working.
    client_->expires_never();
    Request in = parser_.release();
    // Upstream gets a fresh HTTP/1.1 request (11), whatever version the client spoke. version_
    // keeps the client's for the answer.
    Request out{in.method(), target_, 11};
    for (const auto& f : in) {
      if (!hop_by_hop(f.name_string())) out.set(f.name_string(), f.value());
    }
    out.body() = std::move(in.body());
    auto self = shared_from_this();
    async_exchange(
        client_->get_executor(), url_, std::move(out), relay_limits(), [self](OutboundResult r) {
          auto ex = self->client_->get_executor();
          // Posting to the client's executor means on_answer() touches client_ there, wherever the
          // exchange happened to finish.
          asio::post(ex, [self, r = std::move(r)]() mutable { self->on_answer(std::move(r)); });
        });
  }

  void on_answer(OutboundResult r) {
    if (r.ec) {
      std::cerr << "media pass-through: " << r.why << "\n";
      return fail(http::status::bad_gateway, r.untrusted
                                                 ? "the media server's certificate is not trusted"
                                                 : "the media server cannot be reached");
    }
    auto back = std::make_shared<Response>(r.res.result(), version_);
    for (const auto& f : r.res) {
      if (!hop_by_hop(f.name_string())) back->set(f.name_string(), f.value());
    }
    if (head_) {
      // The length of the GET's body, which a HEAD answer never carries.
      auto length = r.res[http::field::content_length];
      // hop_by_hop() left this header out of the copy above, and without a body there is nothing
      // to compute it from.
      if (!length.empty()) back->set(http::field::content_length, length);
    } else {
      back->body() = std::move(r.res.body());
      back->prepare_payload();
    }
    send(back);
  }

  void fail(http::status status, const std::string& message) {
    auto res = std::make_shared<Response>(error_response(status, message, version_));
    // The order matters for HEAD: the length is set from the full message first and the body is
    // cleared afterwards, so the answer states the length a GET would have.
    res->prepare_payload();
    if (head_) res->body().clear();
    send(res);
  }

  void send(const std::shared_ptr<Response>& res) {
    // decorate_ comes second, so the headers it adds are not replaced by the fixed ones.
    security_headers(*res);
    if (decorate_) decorate_(origin_, *res);
    // The relay passes itself as the slot. It owns slot_, which in turn keeps the stream alive
    // until the answer and the drain are through.
    answer_and_close(client_, res, shared_from_this());
  }

  beast::tcp_stream* client_;  // these three live as long as slot_
  http::request_parser<http::string_body>& parser_;
  beast::flat_buffer& buffer_;
  std::shared_ptr<void> slot_;
  MediaRelay::Decorate decorate_;
  HttpUrl url_;
  std::string target_;
  Request origin_;
  unsigned version_ = 11;
  bool head_ = false;
};

// Relays one WebSocket between a browser and the media server, message by message.
template <class Upstream>
class WsProxy : public std::enable_shared_from_this<WsProxy<Upstream>> {
  // Chosen at compile time, because the TLS steps use members a plain tcp_stream does not have; if
  // constexpr drops them from that instance.
  static constexpr bool kTls = std::is_same_v<Upstream, TlsStream>;

 public:
  WsProxy(beast::tcp_stream client, HttpUrl upstream, std::string target,
          std::shared_ptr<void> slot)
      : slot_(std::move(slot)),
        client_(std::move(client)),
        upstream_(make_upstream(client_.get_executor())),
        resolver_(client_.get_executor()),
        url_(std::move(upstream)),
        target_(std::move(target)) {}

  void start(Request req) {
    client_.read_message_max(kMaxMessage);
    upstream_.read_message_max(kMaxMessage);
    req_ = std::move(req);
    // One deadline, set once: connecting, the TLS handshake and the WebSocket handshake share
    // these ten seconds, and the time spent resolving counts too.
    lowest().expires_after(std::chrono::seconds(10));
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return self->reject(ec, "cannot resolve");
          self->lowest().async_connect(r, [self](beast::error_code ec2, tcp::endpoint) {
            if (ec2) return self->reject(ec2, "cannot connect");
            self->secure();
          });
        });
  }

 private:
  static websocket::stream<Upstream> make_upstream(const asio::any_io_executor& ex) {
    if constexpr (kTls) {
      return websocket::stream<Upstream>(beast::tcp_stream(ex), outbound_tls());
    } else {
      return websocket::stream<Upstream>(ex);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(upstream_); }

  void secure() {
    if constexpr (kTls) {
      beast::error_code ec;
      prepare_tls(upstream_.next_layer(), url_.host, ec);
      if (ec) return reject(ec, "TLS set-up failed");
      upstream_.next_layer().async_handshake(
          asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec2) {
            if (ec2) {
              auto& tls = self->upstream_.next_layer();
              // The last argument keeps ec.message() out of the log line, since tls_failure has
              // already been given the error to describe.
              return self->reject(ec2, tls_failure(tls, ec2), tls_refused(tls), true);
            }
            self->handshake();
          });
    } else {
      handshake();
    }
  }

  void handshake() {
    // An IPv6 literal needs brackets in the Host header, or its colons would run into the port:
    // ::1 with port 80 becomes [::1]:80.
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    // upstream_res_ receives the media server's answer even when it declines the upgrade; reject()
    // reads the status from there.
    upstream_.async_handshake(
        upstream_res_, host + ":" + url_.port, target_, [self = this->shared_from_this()](beast::error_code ec) {
          if (ec) return self->reject(ec, "WebSocket handshake failed");
          // The connection may now last as long as it is used, so the ten-second deadline has to
          // go. The WebSocket layer's own timeouts replace it; Beast does not mean the two kinds
          // to run together.
          self->lowest().expires_never();
          self->upstream_.set_option(
              websocket::stream_base::timeout::suggested(beast::role_type::client));
          // The client is accepted last. Until then its connection still speaks plain HTTP, so
          // reject() can send an ordinary status.
          self->accept_client();
        });
  }

  void reject(const beast::error_code& ec, const std::string& what, bool untrusted = false, bool tls = false) {
    std::cerr << "media pass-through: " << (kTls ? "https://" : "http://") << url_.host << ":"
              << url_.port << ": " << what << (tls ? "" : " (" + ec.message() + ")") << "\n";
    // A media server that answered, refusing (a token it does not take), is passed on as such.
    auto refused = upstream_res_.result_int();
    auto res = std::make_shared<Response>(
        refused >= 400 && refused < 500
            ? error_response(upstream_res_.result(), "the media server refused the connection")
            : error_response(http::status::bad_gateway, untrusted ? "the media server's certificate is not trusted"
                                                                  : "the media server cannot be reached"));
    res->prepare_payload();
    security_headers(*res);
    // The raw stream is moved out of client_ because the proxy goes away with this handler, while
    // the answer is still being written. From here client_ must not be used.
    auto held = std::make_shared<beast::tcp_stream>(std::move(beast::get_lowest_layer(client_)));
    answer_and_close(held.get(), res, hold(held, slot_));
  }

  void accept_client() {
    client_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    client_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->shut();
      // One pump per direction. Each stream then has at most one read and one write under way,
      // which is as much as Beast permits.
      self->pump(self->client_, self->upstream_, self->from_client_);
      self->pump(self->upstream_, self->client_, self->from_upstream_);
    });
  }

  template <class From, class To>
  void pump(From& from, To& to, beast::flat_buffer& buf) {
    // from, to and buf are members of this proxy, so capturing self keeps the references valid.
    from.async_read(buf, [self = this->shared_from_this(), &from, &to, &buf](beast::error_code ec,
                                                                             std::size_t) {
      if (ec) return self->shut();
      // The type is set for each message, so text arrives as text and binary as binary.
      to.binary(!from.got_text());
      to.async_write(buf.data(), [self, &from, &to, &buf](beast::error_code ec2, std::size_t) {
        if (ec2) return self->shut();
        // The buffer is emptied only after the write has finished with it, and the next read waits
        // for that too. A slow receiver thus holds back its sender, and a direction keeps no more
        // than one message in memory.
        buf.consume(buf.size());
        self->pump(from, to, buf);
      });
    });
  }

  void shut() {
    // Closing the sockets makes the other pump's pending operations fail, and their handlers call
    // this again; done_ turns those calls into nothing. Once the handlers are gone, the proxy and
    // its slot are released.
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(client_).socket().close(ec);
    lowest().socket().close(ec);
  }

  std::shared_ptr<void> slot_;
  // Must stay declared before upstream_ and resolver_: members are built in this order, and both
  // take their executor from client_.
  websocket::stream<beast::tcp_stream> client_;
  websocket::stream<Upstream> upstream_;
  tcp::resolver resolver_;
  HttpUrl url_;
  std::string target_;
  Request req_;
  websocket::response_type upstream_res_;
  beast::flat_buffer from_client_, from_upstream_;
  bool done_ = false;
};

}  // namespace

// The configuration is kept by reference, so it has to outlive the relay.
MediaRelay::MediaRelay(const Config& cfg, Decorate decorate, Admit admit)
    : cfg_(cfg), decorate_(std::move(decorate)), admit_(std::move(admit)) {}

std::string MediaRelay::room_token_of(const Request& req) {
  std::string_view target = req.target();
  auto q = target.find('?');
  // q stands on the separator before an item, first the '?' and then each '&'. For
  // /livekit/rtc?a=1&access_token=xyz the first round sees a=1, the second returns xyz. The value
  // is returned as it stands in the target, without percent-decoding.
  while (q != std::string_view::npos) {
    auto start = q + 1;
    auto end = target.find('&', start);
    auto item =
        target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    constexpr std::string_view kName = "access_token=";
    if (item.substr(0, kName.size()) == kName) return std::string(item.substr(kName.size()));
    q = end;
  }
  auto auth = req[http::field::authorization];
  if (auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
  return {};
}

bool MediaRelay::mine(std::string_view target) {
  // rfind from position 0 is a prefix test, and 8 is the length of /livekit. What follows must end
  // the segment: /livekit/rtc and /livekit?x=1 match, /livekits does not.
  return target.rfind("/livekit", 0) == 0 &&
         (target.size() == 8 || target[8] == '/' || target[8] == '?');
}

std::optional<std::string> MediaRelay::upstream_target(std::string_view target,
                                                       const std::string& base) {
  // Call this only for a target that mine() accepts: substr(8) throws on a shorter one, and the
  // rest is known to be empty or to start with '/' or '?'. With base /lk, /livekit/a?x=1 becomes
  // /lk/a?x=1.
  std::string_view rest = target.substr(8);
  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q);
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      // Encoded separators and dots are refused because a server that decodes them would see other
      // segments than the check below does: %2F is 2 * 16 + 15 = 47, a slash. Other escapes are
      // passed on still encoded.
      int v = hex(path[i + 1]) * 16 + hex(path[i + 2]);
      if (v == '/' || v == '\\' || v == '.' || v < 0x20 || v == 0x7f) return std::nullopt;
      i += 2;
      continue;
    }
    return std::nullopt;
  }
  // Segment by segment: none empty (no "//"), none "." or "..".
  std::size_t start = path.empty() ? 0 : 1;
  // A trailing slash is allowed: for /a/ the loop ends once start reaches the size. In /a//b the
  // second round finds an empty segment with a slash after it and refuses.
  while (start < path.size()) {
    auto end = path.find('/', start);
    auto seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "." || seg == ".." || (seg.empty() && end != std::string_view::npos))
      return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    // A space or a line break would end the target early in the request line sent upstream, and
    // '#' has no place in a request target.
    if (u <= 0x20 || u >= 0x7f || c == '#') return std::nullopt;
  }
  std::string out = base + std::string(path);
  // A request line needs a path, so a bare /livekit with an empty base asks for "/", and the
  // query, if there is one, follows it.
  if (out.empty()) out = "/";
  return out + std::string(query);
}

void MediaRelay::take(beast::tcp_stream& stream, http::request_parser<http::string_body>& parser,
                      beast::flat_buffer& buffer, std::shared_ptr<void> owner) {
  auto url = parse_http_url(cfg_.media_url);
  std::optional<std::string> target;
  if (url) target = upstream_target(parser.get().target(), url->base);
  bool admitted = true;
  if (url && target && admit_) {
    auto token = room_token_of(parser.get());
    // A request without a token is passed on, as there is nothing for admit_ to judge. With no URL
    // or no valid target admit_ is not asked, and start() reports those cases first.
    admitted = token.empty() || admit_(token);
  }
  std::make_shared<HttpRelay>(stream, parser, buffer, std::move(owner), decorate_)
      ->start(url, target, admitted);
}

void MediaRelay::upgrade(beast::tcp_stream stream, Request req, std::shared_ptr<void> slot) {
  auto url = parse_http_url(cfg_.media_url);
  std::optional<std::string> target;
  if (url) target = upstream_target(req.target(), url->base);
  bool admitted = true;
  if (url && target && admit_) {
    auto token = room_token_of(req);
    admitted = token.empty() || admit_(token);
  }
  // No WebSocket has been accepted yet, so the refusal is an ordinary HTTP answer. The stream is a
  // local object and moves to the heap to outlast this call.
  if (!url || !target || !admitted) {
    auto res = std::make_shared<Response>(
        !url      ? error_response(http::status::service_unavailable,
                                   "voice is not set up on this server", req.version())
        : !target ? error_response(http::status::bad_request, "bad path", req.version())
                  : error_response(http::status::unauthorized, kEnded, req.version()));
    res->prepare_payload();
    security_headers(*res);
    if (decorate_) decorate_(req, *res);
    auto held = std::make_shared<beast::tcp_stream>(std::move(stream));
    answer_and_close(held.get(), res, hold(held, std::move(slot)));
    return;
  }
  if (url->tls) {
    std::make_shared<WsProxy<TlsStream>>(std::move(stream), *url, *target, std::move(slot))
        ->start(std::move(req));
  } else {
    std::make_shared<WsProxy<beast::tcp_stream>>(std::move(stream), *url, *target, std::move(slot))
        ->start(std::move(req));
  }
}

}  // namespace tarnholm::server
