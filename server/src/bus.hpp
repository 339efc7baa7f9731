#pragma once
// Carries live events between the server processes that share one database. Every process
// publishes what it would fan out and applies what comes back, its own events included, so all
// processes apply them in one order.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnholm::server {

class Bus {
 public:
  struct Handlers {
    // Each event, in publication order, on the bus's own thread.
    std::function<void(std::string_view)> event;
    // The subscription is live (at start and again after a lost link): what was published
    // meanwhile never came, so the process tells the others its state again.
    std::function<void()> linked;
  };
  virtual ~Bus() = default;
  // Starts delivering; returns once the first subscription is live.
  virtual void start(Handlers handlers) = 0;
  // Queues an event for every process, this one included, without waiting on the network.
  // False when the link is down: the caller applies the event itself, the others miss it.
  virtual bool publish(std::string event) = 0;
  // What was queued before goes out first, if the link is up.
  virtual void stop() = 0;
};

// Redis pub/sub at redis://host:port[/db] (the db number keeps deployments sharing one Redis
// apart). Throws when the address is not one or Redis cannot be reached.
std::unique_ptr<Bus> open_redis_bus(const std::string& url);

}  // namespace tarnholm::server
