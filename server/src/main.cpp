#include "http_server.hpp"

#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http_server.hpp"
#include "static_files.hpp"

using namespace tarnholm::server;

int main(int argc, char** argv) {
  Config cfg;
  try {
    cfg = parse_config(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarnholm-server: " << e.what() << "\n" << usage();
    return 2;
  }
  try {
    std::filesystem::create_directories(cfg.data_dir);
    asio::io_context io;
    StaticBundle bundle(cfg.bundle_dir);
    if (!cfg.bundle_dir.empty() && !bundle.enabled()) {
      std::cerr << "tarnholm-server: bundle folder " << cfg.bundle_dir << " not found\n";
      return 2;
    }

    auto handler = [&bundle](const Request& req, const std::string&) -> Response {
      std::string_view target = req.target();
      bool api = target == "/api" || target.rfind("/api/", 0) == 0;
      if (!api && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        if (auto res = bundle.serve(req)) return std::move(*res);
      }
      return error_response(http::status::not_found, "not found", req.version());
    };

    HttpServer server(io, {asio::ip::make_address(cfg.listen_host), cfg.listen_port}, handler);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.stop();
      io.stop();
    });
    std::cout << "Tarnholm server listening on http://" << cfg.listen_host << ":" << server.port()
              << "/" << std::endl;

    std::vector<std::thread> workers;
    for (int i = 1; i < cfg.threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnholm-server: " << e.what() << "\n";
    return 1;
  }
}
