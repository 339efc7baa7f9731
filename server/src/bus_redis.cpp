// Redis pub/sub: one connection publishes from a queue on its own thread, one subscribes on
// another. A lost link is retried with a growing pause and logged once each way; the gateway
// learns of it from publish() and applies its own events meanwhile.
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bus.hpp"

namespace tarnholm::server {
namespace {

using namespace std::chrono_literals;

struct Address {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string password;

  std::string where() const { return host + ":" + std::to_string(port); }
  // One channel per db number: pub/sub itself ignores the number.
  std::string channel() const { return "tarnholm:events:" + std::to_string(db); }
};

int number(std::string_view text, int max, const char* what) {
  int v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) {
    throw std::invalid_argument(std::string("--bus: ") + what + " must be a number up to " + std::to_string(max));
  }
  return v;
}

Address parse(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("--bus must be a redis://host:port[/db] address");
  std::string_view rest(url);
  rest.remove_prefix(scheme.size());
  Address a;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 < rest.size()) a.db = number(rest.substr(slash + 1), 15, "the db");
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto info = rest.substr(0, at);
    auto colon = info.find(':');
    a.password = std::string(colon == std::string_view::npos ? info : info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  auto colon = rest.rfind(':');
  a.host = std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
  if (colon != std::string_view::npos) a.port = number(rest.substr(colon + 1), 65535, "the port");
  if (a.host.empty() || a.port == 0) throw std::invalid_argument("--bus must be a redis://host:port[/db] address");
  return a;
}

// A ready connection, or null with the reason in `error`.
redisContext* connect(const Address& a, std::string& error) {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout(a.host.c_str(), a.port, tv);
  if (!c || c->err) {
    error = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return nullptr;
  }
  redisEnableKeepAlive(c);
  if (!a.password.empty()) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", a.password.c_str()));
    bool ok = r && r->type != REDIS_REPLY_ERROR;
    error = !r ? std::string(c->errstr) : ok ? "" : std::string(r->str, r->len);
    if (r) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

// 100 ms doubling up to 5 s: a Redis that is away costs a few wake-ups, not a spinning thread.
struct Backoff {
  std::chrono::milliseconds next = 100ms;
  std::chrono::milliseconds take() {
    auto d = next;
    next = std::min<std::chrono::milliseconds>(next * 2, 5000ms);
    return d;
  }
  void reset() { next = 100ms; }
};

class RedisBus final : public Bus {
 public:
  explicit RedisBus(Address a) : addr_(std::move(a)) {
    std::string error;
    redisContext* probe = connect(addr_, error);
    if (!probe) throw std::runtime_error("cannot reach Redis at " + addr_.where() + " (--bus): " + error);
    redisFree(probe);
  }
  ~RedisBus() override { stop(); }

  void start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    running_ = true;
    subscriber_ = std::thread([this] { subscribe_loop(); });
    publisher_ = std::thread([this] { publish_loop(); });
    // Until our own subscription is live, what we publish would not come back to us.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return linked_.load() || !running_; });
  }

  bool publish(std::string event) override {
    if (!linked_) return false;
    {
      std::lock_guard lock(mu_);
      // A Redis that stopped answering must not eat the server's memory.
      if (queue_.size() >= 100000) return true;
      queue_.push_back(std::move(event));
    }
    cv_.notify_all();
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
    }
    cv_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    {
      std::lock_guard lock(sub_mu_);
      if (sub_) ::shutdown(sub_->fd, SHUT_RDWR);  // ends the subscriber's blocking read
    }
    if (subscriber_.joinable()) subscriber_.join();
  }

 private:
  // Sleeps unless the bus stops meanwhile; false when it did.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return !running_; });
  }

  void publish_loop() {
    redisContext* c = nullptr;
    Backoff backoff;
    const std::string channel = addr_.channel();
    std::deque<std::string> batch;
    while (true) {
      if (batch.empty()) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || !running_; });
        if (queue_.empty()) break;  // stopping, and everything queued went out
        batch.swap(queue_);
      }
      if (!c) {
        std::string error;
        if (!running_ || !(c = connect(addr_, error))) {
          if (!running_ || !pause(backoff.take())) break;
          continue;
        }
      }
      // Pipelined: every command written, then the replies read. Events whose reply came are
      // not sent again after a lost link, so none is delivered twice.
      for (auto& e : batch) redisAppendCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), e.data(), e.size());
      std::size_t done = 0;
      for (; done < batch.size(); ++done) {
        void* reply = nullptr;
        if (redisGetReply(c, &reply) != REDIS_OK) break;
        freeReplyObject(reply);
      }
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
      if (!batch.empty()) {
        redisFree(c);
        c = nullptr;
        if (!running_ || !pause(backoff.take())) break;
      } else {
        backoff.reset();
      }
    }
    if (c) redisFree(c);
  }

  void subscribe_loop() {
    Backoff backoff;
    bool was_linked = false;
    const std::string channel = addr_.channel();
    while (running_) {
      std::string error;
      redisContext* c = connect(addr_, error);
      if (c) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
        if (!r || r->type == REDIS_REPLY_ERROR) error = r ? std::string(r->str, r->len) : std::string(c->errstr);
        if (r) {
          bool ok = r->type != REDIS_REPLY_ERROR;
          freeReplyObject(r);
          if (ok) {
            {
              std::lock_guard lock(sub_mu_);
              sub_ = c;
            }
            if (was_linked) std::cerr << "bus: linked to Redis at " << addr_.where() << " again" << std::endl;
            was_linked = true;
            backoff.reset();
            {
              std::lock_guard lock(mu_);
              linked_ = true;
            }
            cv_.notify_all();
            if (handlers_.linked) handlers_.linked();
            error = read_events(c);
            linked_ = false;
            std::lock_guard lock(sub_mu_);
            sub_ = nullptr;
          }
        }
        redisFree(c);
      }
      if (!running_) break;
      auto wait = backoff.take();
      if (wait == 100ms) {
        std::cerr << "bus: no link to Redis at " << addr_.where() << " (" << error
                  << "); live events reach only this process's users until it is back" << std::endl;
      }
      if (!pause(wait)) break;
    }
    linked_ = false;
  }

  // Delivers events until the link fails; returns why it did.
  std::string read_events(redisContext* c) {
    while (running_) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK || !reply) return c->errstr[0] ? c->errstr : "connection lost";
      auto* m = static_cast<redisReply*>(reply);
      if (m->type == REDIS_REPLY_ARRAY && m->elements == 3 && m->element[2]->type == REDIS_REPLY_STRING) {
        try {
          handlers_.event(std::string_view(m->element[2]->str, m->element[2]->len));
        } catch (const std::exception& e) {
          std::cerr << "bus: an event failed: " << e.what() << std::endl;
        }
      }
      freeReplyObject(reply);
    }
    return "stopped";
  }

  Address addr_;
  Handlers handlers_;
  std::atomic<bool> running_{false}, linked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::thread publisher_, subscriber_;
  std::mutex sub_mu_;
  redisContext* sub_ = nullptr;
};

}  // namespace

std::unique_ptr<Bus> open_redis_bus(const std::string& url) { return std::make_unique<RedisBus>(parse(url)); }

}  // namespace tarnholm::server
