#include "extras.hpp"

namespace tarnholm::server {

struct Extras::Impl {
  Storage& db;
  Api& api;
  const Config& cfg;
  asio::io_context& io;
};

Extras::Extras(Storage& db, Api& api, const Config& cfg, asio::io_context& io)
    : impl_(new Impl{db, api, cfg, io}) {}
Extras::~Extras() = default;

ApiResponse Extras::handle(const ApiRequest&) {
  ApiResponse r;
  r.status = 0;
  return r;
}

std::optional<Response> Extras::serve_files(const Request&) { return std::nullopt; }

bool Extras::upgrade(beast::tcp_stream&, Request&, const std::string&) { return false; }

}  // namespace tarnholm::server
