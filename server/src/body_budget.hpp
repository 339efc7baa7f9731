#pragma once
// Request bodies on their way in: how much of them may sit in memory at once (for everybody, and
// for one account or address), and how much one account may have waiting in the spool beside what
// it has stored. A slow sender holds its share until its request is answered, so many of them
// cannot pin the server's memory or fill its disk outside the upload quota.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarnholm::server {

class BodyBudget {
 public:
  struct Limits {
    std::uint64_t memory_total = 96ull << 20;
    std::uint64_t memory_per_sender = 24ull << 20;
  };
  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // A share of memory for one body of `bytes`, held until the returned handle goes; nothing when
  // the sender or the server has no room for it now.
  std::shared_ptr<void> memory(const std::string& sender, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    auto& mine = memory_by_sender_[sender];
    if (memory_total_ + bytes > limits_.memory_total || mine + bytes > limits_.memory_per_sender) {
      if (mine == 0) memory_by_sender_.erase(sender);
      return nullptr;
    }
    memory_total_ += bytes;
    mine += bytes;
    return hold([this, sender, bytes] {
      std::lock_guard l(mu_);
      memory_total_ -= bytes;
      if ((memory_by_sender_[sender] -= bytes) == 0) memory_by_sender_.erase(sender);
    });
  }

  // A place in the spool for an upload of `bytes` by an account that has `stored` bytes of uploads
  // and may have `quota`: nothing when what it stores and what it is sending would pass the quota.
  std::shared_ptr<void> spool(const std::string& sender, std::uint64_t bytes, std::uint64_t stored,
                              std::uint64_t quota) {
    std::lock_guard lock(mu_);
    auto& mine = spool_by_sender_[sender];
    if (stored + mine + bytes > quota) {
      if (mine == 0) spool_by_sender_.erase(sender);
      return nullptr;
    }
    mine += bytes;
    return hold([this, sender, bytes] {
      std::lock_guard l(mu_);
      if ((spool_by_sender_[sender] -= bytes) == 0) spool_by_sender_.erase(sender);
    });
  }

  std::uint64_t memory_in_use() {
    std::lock_guard lock(mu_);
    return memory_total_;
  }

 private:
  template <class F>
  static std::shared_ptr<void> hold(F release) {
    static char tag;  // a handle must not be empty, or it would read as a refusal
    return std::shared_ptr<void>(&tag, [release](void*) { release(); });
  }

  Limits limits_;
  std::mutex mu_;
  std::uint64_t memory_total_ = 0;
  std::map<std::string, std::uint64_t> memory_by_sender_;
  std::map<std::string, std::uint64_t> spool_by_sender_;
};

}  // namespace tarnholm::server
