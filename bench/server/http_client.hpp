#pragma once
// One keep-alive HTTP/1.1 connection to a server on loopback, for setting up benchmark data and
// sampling REST latency. Blocking: each call waits for its answer.
#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bench {

class Http {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit Http(std::uint16_t port) : stream_(io_) {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // Any answer, errors included.
  Response request(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                   const std::string& token = "") {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
    }
    req.prepare_payload();
    http::write(stream_, req);
    Response res;
    http::read(stream_, buf_, res);
    return res;
  }

  // A call under /api whose failure ends the benchmark: the parsed answer, or null when empty.
  nlohmann::json api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                     const std::string& token = "") {
    auto res = request(method, "/api" + path, body, token);
    if (res.result_int() >= 400) throw std::runtime_error(method + " " + path + ": " + res.body());
    return res.body().empty() ? nlohmann::json() : nlohmann::json::parse(res.body());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
};

}  // namespace bench
