#pragma once
// Every connection the server opens to a service it was configured to use (media server,
// translator): plain HTTP, or HTTPS with the peer's certificate checked against the system's
// trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its name.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "http_server.hpp"

namespace tarnholm::server {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The one client-side TLS setup, loaded on first use.
asio::ssl::context& outbound_tls();
// SNI and the host-name (or address) check for one connection to `host`.
void prepare_tls(TlsStream& stream, const std::string& host, beast::error_code& ec);
// After a failed handshake: whether it failed because the peer's certificate was refused, and
// what failed in words.
bool tls_refused(TlsStream& stream);
std::string tls_failure(TlsStream& stream, const beast::error_code& ec);

struct OutboundLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};  // resolve, connect, TLS handshake
  std::chrono::milliseconds first_byte{
      std::chrono::seconds(30)};                             // request sent to answer's header
  std::chrono::milliseconds idle{std::chrono::seconds(30)};  // between pieces of the answer
  std::uint64_t max_body = 32 * 1024 * 1024;
};

struct OutboundResult {
  beast::error_code ec;    // set when no whole answer came
  bool untrusted = false;  // the TLS handshake failed: the peer was not who it should be
  std::string why;         // for the log: what failed, naming the host
  Response res;
};

// One request, sent whole, and its final answer (interim 1xx answers are passed over), on `ex`.
void async_exchange(const asio::any_io_executor& ex, const HttpUrl& url, Request req,
                    OutboundLimits limits, std::function<void(OutboundResult)> done);

struct OutboundError : std::runtime_error {
  OutboundError(const std::string& what, bool untrusted_)
      : std::runtime_error(what), untrusted(untrusted_) {}
  bool untrusted;
};

// The same, blocking the calling thread; throws OutboundError when there is no answer.
Response http_exchange(const HttpUrl& url, Request req, int timeout_seconds);

}  // namespace tarnholm::server
