#pragma once
// The whole server in one object: storage, REST, gateway and static files on one listener.
// main() runs it; tests start it in-process on port 0.
#include <memory>
#include <thread>
#include <vector>

#include "config.hpp"

namespace tarnholm::server {

class App {
 public:
  explicit App(Config cfg);
  ~App();

  std::uint16_t port() const;
  void start();  // runs the I/O threads in the background
  void wait();   // until stop()
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnholm::server
