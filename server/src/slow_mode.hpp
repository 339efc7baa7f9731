#pragma once
// Slow mode: one message per member per so many seconds in a channel. The last post is kept in
// memory as well as read from the stored messages, so deleting a message does not buy an early
// next one, and two frames sent at once cannot both get through.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "storage.hpp"

namespace tarnholm::server {

class SlowMode {
 public:
  // Seconds still to wait (rounded up), or 0 when the member may post now; a post allowed is
  // counted at once.
  std::int64_t take(Id channel, Id user, std::int64_t interval_ms, std::int64_t now_ms,
                    std::optional<std::int64_t> last_stored_ms) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(channel, user);
    std::int64_t last = last_stored_ms.value_or(0);
    if (auto it = last_.find(key); it != last_.end()) last = std::max(last, it->second);
    if (last > 0 && now_ms - last < interval_ms) return (interval_ms - (now_ms - last) + 999) / 1000;
    if (last_.size() >= kPruneAt) prune(now_ms);
    last_[key] = now_ms;
    return 0;
  }
  // A post counted by take() that was then refused for another reason.
  void give_back(Id channel, Id user, std::int64_t counted_at) {
    std::lock_guard lock(mu_);
    auto it = last_.find({channel, user});
    if (it != last_.end() && it->second == counted_at) last_.erase(it);
  }

 private:
  static constexpr std::size_t kPruneAt = 100000;
  static constexpr std::int64_t kLongestMs = 6 * 3600 * 1000LL;
  void prune(std::int64_t now) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= kLongestMs ? last_.erase(it) : std::next(it);
    }
  }
  std::mutex mu_;
  std::map<std::pair<Id, Id>, std::int64_t> last_;
};

}  // namespace tarnholm::server
