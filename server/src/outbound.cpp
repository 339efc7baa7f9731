/*
 * Sends one HTTP request to a configured service, over plain TCP or TLS, and hands back either the
 * answer or a description of what failed. async_exchange() picks the stream type and starts an
 * Exchange, which runs as a chain of callbacks: resolve, connect, handshake, send, read header,
 * read body. Each pending step holds a shared_ptr to the Exchange, so the object lives until the
 * chain ends in finish() or fail(), which close the connection and call the callback.
 * http_exchange() runs the same chain on an io_context of its own and turns a failure into an
 * exception.
 */
#include "outbound.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <iostream>
#include <optional>

namespace tarnholm::server {

// The context is built once, under the language's thread-safe static initialisation, and never
// destroyed, so streams still open at process exit do not lose it. If loading the trust store
// throws, the static stays unset and the next call tries again.
asio::ssl::context& outbound_tls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    // With these versions off, TLS 1.2 is the oldest that can be negotiated.
    c->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

void prepare_tls(TlsStream& stream, const std::string& host, beast::error_code& ec) {
  SSL* ssl = stream.native_handle();
  std::string name = host;
  // A URL may write an IPv6 host in brackets, but make_address takes it bare: "[::1]" becomes
  // "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  beast::error_code parse_ec;
  auto address = asio::ip::make_address(name, parse_ec);
  // These parameters belong to this one connection, so the name set here does not reach other
  // streams sharing the context. The pointer is borrowed and must not be freed.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok = 0;
  if (!parse_ec) {
    // Addresses are checked against the certificate's IP entries; SNI carries names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str());
  } else {
    // A wildcard must fill a whole label: "*.example.com" can match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) &&
         SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  if (!ok)
    ec = beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
}

// The verify result stays X509_V_OK when the handshake broke before any certificate was judged, so
// a timeout or a reset does not count as a refusal.
bool tls_refused(TlsStream& stream) {
  return SSL_get_verify_result(stream.native_handle()) != X509_V_OK;
}

std::string tls_failure(TlsStream& stream, const beast::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  // The verify result is asked first because it names the reason, such as an expired certificate,
  // where ec gives only a general handshake error.
  if (verify != X509_V_OK) {
    return std::string("certificate not trusted (") + X509_verify_cert_error_string(verify) + ")";
  }
  return "TLS handshake failed (" + ec.message() + ")";
}

namespace {

template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Exchange(const asio::any_io_executor& ex, HttpUrl url, Request req, OutboundLimits limits,
           std::function<void(OutboundResult)> done)
      : stream_(make_stream(ex)),
        resolver_(ex),
        url_(std::move(url)),
        req_(std::move(req)),
        limits_(limits),
        done_(std::move(done)),
        head_(req_.method() == http::verb::head) {}

  // Must be called on an object already owned by a shared_ptr, since shared_from_this() throws
  // otherwise.
  void start() {
    req_.set(http::field::host, host_header());
    req_.prepare_payload();
    // A host that never answers its name lookup is cut off like one that never accepts.
    timer_ = std::make_shared<asio::steady_timer>(resolver_.get_executor());
    timer_->expires_after(limits_.connect);
    // The timer holds only a weak pointer, so it does not prolong the Exchange's life. Cancelling
    // the resolver makes async_resolve complete with an error, which goes through fail() like any
    // other.
    timer_->async_wait(
        [weak = std::weak_ptr<Exchange>(this->shared_from_this())](beast::error_code ec) {
          if (auto self = weak.lock(); self && !ec) self->resolver_.cancel();
        });
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          self->timer_->cancel();
          if (ec) return self->fail(ec, "cannot resolve");
          // The connect limit starts afresh after the lookup, and handshake() sets no new one.
          // With 10 seconds, the lookup may take 10 and connecting plus the handshake another 10.
          self->lowest().expires_after(self->limits_.connect);
          self->lowest().async_connect(r, [self](beast::error_code ec2, tcp::endpoint) {
            if (ec2) return self->fail(ec2, "cannot connect");
            self->handshake();
          });
        });
  }

 private:
  static Stream make_stream(const asio::any_io_executor& ex) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(ex), outbound_tls());
    } else {
      return Stream(ex);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Host "::1" with port "8080" gives "[::1]:8080"; host "media" over TLS with port "443" gives
  // just "media".
  std::string host_header() const {
    bool default_port = (url_.tls && url_.port == "443") || (!url_.tls && url_.port == "80");
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    return default_port ? host : host + ":" + url_.port;
  }

  void handshake() {
    if constexpr (kTls) {
      beast::error_code ec;
      // Must come before the handshake, which sends the SNI name and checks the certificate
      // against the expected one.
      prepare_tls(stream_, url_.host, ec);
      if (ec) return fail(ec, "TLS set-up failed");
      stream_.async_handshake(asio::ssl::stream_base::client,
                              [self = this->shared_from_this()](beast::error_code ec2) {
                                if (ec2) {
                                  // Both flags must be set before fail(), which copies the first
                                  // into the result and uses the second to avoid adding the error
                                  // text twice.
                                  self->untrusted_ = tls_refused(self->stream_);
                                  self->tls_failed_ = true;
                                  return self->fail(ec2, tls_failure(self->stream_, ec2));
                                }
                                self->send();
                              });
    } else {
      send();
    }
  }

  void send() {
    lowest().expires_after(limits_.first_byte);
    http::async_write(stream_, req_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->fail(ec, "cannot send");
                        self->read_header();
                      });
  }

  void read_header() {
    // A parser handles one message, so each interim answer needs a fresh one. buffer_ is kept, as
    // it may already hold the start of the next answer.
    parser_.emplace();
    parser_->body_limit(limits_.max_body);
    if (head_) parser_->skip(true);  // an answer to HEAD has a length but never a body
    lowest().expires_after(limits_.first_byte);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->fail(ec, "no answer");
                              auto status = self->parser_->get().result_int();
                              // "100 Continue" and other interim answers come before the real one.
                              if (status >= 100 && status < 200 && status != 101)
                                return self->read_header();
                              self->read_body();
                            });
  }

  // Reading piece by piece restarts the idle limit each time, so a long answer may take any time
  // while data keeps coming; max_body bounds its size.
  void read_body() {
    if (parser_->is_done()) return finish();
    lowest().expires_after(limits_.idle);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->fail(ec, "answer cut off");
                            self->read_body();
                          });
  }

  void finish() {
    OutboundResult r;
    r.res = parser_->release();
    close();
    done_(std::move(r));
  }

  void fail(const beast::error_code& ec, const std::string& what) {
    OutboundResult r;
    // http_exchange() tells failure from success by ec, so a result from here must carry a
    // non-zero one.
    r.ec = ec ? ec : beast::error_code(asio::error::operation_aborted);
    r.untrusted = untrusted_;
    std::string why = ec == beast::error::timeout ? "timed out" : ec.message();
    r.why = std::string(kTls ? "https://" : "http://") + url_.host + ":" + url_.port + ": " + what +
            (tls_failed_ ? "" : " (" + why + ")");
    close();
    done_(std::move(r));
  }

  // Errors are ignored because the peer may have closed first. The connection serves one exchange
  // and is not reused.
  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  Stream stream_;
  tcp::resolver resolver_;
  std::shared_ptr<asio::steady_timer> timer_;
  HttpUrl url_;
  Request req_;
  OutboundLimits limits_;
  std::function<void(OutboundResult)> done_;
  // Must stay declared after req_: members are initialised in declaration order, and this one
  // reads the method from the request already moved there.
  bool head_;
  bool untrusted_ = false;
  bool tls_failed_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

}  // namespace

void async_exchange(const asio::any_io_executor& ex, const HttpUrl& url, Request req,
                    OutboundLimits limits, std::function<void(OutboundResult)> done) {
  // The strand keeps the timer, resolver and stream callbacks from running at the same time when
  // several threads serve ex.
  auto strand = asio::make_strand(ex);
  if (url.tls) {
    std::make_shared<Exchange<TlsStream>>(strand, url, std::move(req), limits, std::move(done))
        ->start();
  } else {
    std::make_shared<Exchange<beast::tcp_stream>>(strand, url, std::move(req), limits,
                                                  std::move(done))
        ->start();
  }
}

Response http_exchange(const HttpUrl& url, Request req, int timeout_seconds) {
  asio::io_context io;
  OutboundLimits limits;
  // The limit applies per stage, not to the whole call. With 5 seconds, lookup, connect with
  // handshake, sending and waiting for the header may each take 5, and so may each gap in the
  // body.
  limits.connect = limits.first_byte = limits.idle = std::chrono::seconds(timeout_seconds);
  std::optional<OutboundResult> out;
  async_exchange(io.get_executor(), url, std::move(req), limits,
                 [&](OutboundResult r) { out = std::move(r); });
  // Returns once no work is left, by which time the callback has filled the local it captured by
  // reference.
  io.run();
  if (!out || out->ec) {
    std::string why = out ? out->why : url.host + ": no answer";
    if (out && out->untrusted) std::cerr << "outbound TLS refused: " << why << "\n";
    throw OutboundError(why, out && out->untrusted);
  }
  return std::move(out->res);
}

}  // namespace tarnholm::server
