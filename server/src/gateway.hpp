#pragma once
// The live gateway, free of any transport: connections register here, frames come in as text,
// and fan-out goes to every connection subscribed to a channel.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api.hpp"
#include "bus.hpp"
#include "storage.hpp"
#include "token_service.hpp"
#include "voice_guard.hpp"
#include "voice_roster.hpp"

namespace tarnholm::server {

using Frame = std::shared_ptr<const std::string>;

// Frames per second with a burst.
class TokenBucket {
 public:
  bool take(double per_second, double burst, double cost = 1);
  // What another process let through on the same budget: taken without asking, down to empty.
  void charge(double per_second, double burst, double cost);

 private:
  double tokens_ = -1;
  std::int64_t last_refill_ = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual void send(Frame frame) = 0;
  // Ends the connection with a WebSocket close code and a reason the client can show.
  virtual void close(int code, const std::string& reason) = 0;

  const std::uint64_t id = next_id();
  Id user = 0;     // 0 until "auth" succeeds
  Id session = 0;  // the sign-in the token belonged to; its end closes the connection

  // Per-connection token bucket: frames per second and a burst.
  bool take_token(double per_second, double burst, double cost = 1) {
    return bucket_.take(per_second, burst, cost);
  }
  int strikes = 0;

  // What this connection may do in a channel, remembered until rights change anywhere.
  struct ChannelView {
    std::uint64_t epoch = 0;
    bool reachable = false;
    std::int64_t bits = 0;  // channel-level rights (all for direct conversations)
    ChannelRec channel;
  };
  std::unordered_map<Id, ChannelView> views;  // touched only by the connection's own frames

 private:
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> n{1};
    return n++;
  }
  TokenBucket bucket_;
};

struct GatewayLimits {
  double frames_per_second = 20;
  double burst = 40;
  std::size_t max_subscriptions = 2000;
  std::size_t max_body_chars = 4000;
  std::size_t max_ciphertext_bytes = 96 * 1024;
  // One account shares one budget over all its sockets, so opening more sockets buys nothing.
  double account_frames_per_second = 40;
  double account_burst = 80;
  std::size_t max_sockets_per_account = 20;
};

class Gateway final : public Notifier {
 public:
  Gateway(Storage& db, TokenService& tokens) : db_(db), tokens_(tokens), roster_(db) {}
  ~Gateway() override;

  // Several processes behind one address: from here on every live event goes through the bus,
  // and each process applies it, its own included, when it comes back (gateway_bus.cpp).
  void use_bus(std::unique_ptr<Bus> bus);
  // Changes of rights made here reach the media server's rooms through this.
  void use_voice_guard(VoiceGuard* guard) { voice_guard_ = guard; }

  // Everything one connection sends comes through here, one frame at a time.
  void on_frame(const std::shared_ptr<Conn>& conn, const std::string& text);
  void on_close(const std::shared_ptr<Conn>& conn);

  // Notifier
  void to_users(const std::vector<Id>& users, const std::string& frame) override;
  void to_channel(Id channel, const std::string& frame) override;
  void recheck_server(Id server) override;
  void left_server(Id server, Id user, const std::vector<Id>& channels) override;
  void channel_removed(Id channel) override;
  void sessions_ended(Id user, Id session, Id keep = 0) override;
  bool online(Id user) override;

  std::size_t connection_count();
  GatewayLimits limits;

 private:
  using Json = nlohmann::json;
  using ConnPtr = std::shared_ptr<Conn>;
  // One row per op a signed-in connection may send; `cost` is what it takes from the frame budget.
  struct Op {
    void (Gateway::*handle)(const ConnPtr&, const Json&);
    double cost;
  };
  static const std::unordered_map<std::string_view, Op>& op_table();

  void authenticate(const ConnPtr& conn, const Json& f);
  bool within_budget(const ConnPtr& conn, const std::string& op, double cost);

  // Subscriptions and voice (gateway.cpp).
  void op_subscribe(const ConnPtr& conn, const Json& f);
  void op_voice_join(const ConnPtr& conn, const Json& f);
  void op_voice_leave(const ConnPtr& conn, const Json& f);
  void op_voice_state(const ConnPtr& conn, const Json& f);
  // Messages (gateway_messages.cpp).
  void op_message(const ConnPtr& conn, const Json& f);
  void op_react(const ConnPtr& conn, const Json& f);
  void op_edit(const ConnPtr& conn, const Json& f);
  void op_delete(const ConnPtr& conn, const Json& f);
  void op_pin(const ConnPtr& conn, const Json& f);
  // The message a react/edit/delete/pin frame names, in a channel the sender can reach.
  struct Target {
    MessageRec msg;
    ChannelRec channel;
    bool manage;               // Manage Messages in a server channel
    bool closed;               // a direct conversation that can no longer be written in
    std::vector<Id> extra;     // members of a direct conversation who may not be subscribed
    Json ids;                  // channel_id and message_id of the answer frame
  };
  Target target_of(Conn& conn, const Json& f);

  void send_error(const ConnPtr& conn, const std::string& op, const std::string& msg);
  void fan_out(Id channel, const std::vector<Id>& extra_users, Frame frame);
  void push_voice_presence(Id channel);
  void push_presence(Id user, bool online);

  // Live events (gateway_bus.cpp). `emit` publishes one, or applies it here at once when there
  // is no bus or its link is down; `apply` is what every process does with one, in bus order.
  // An event is a JSON header, a newline, and a payload (the frame to send, if any).
  void emit(const Json& header, std::string_view payload = {});
  void on_bus_event(std::string_view event);
  void apply(const Json& e, std::string_view payload);
  using Apply = void (Gateway::*)(const Json&, std::string_view);
  static const std::unordered_map<std::string_view, Apply>& event_table();
  void ev_fan_out(const Json& e, std::string_view payload);
  void ev_to_users(const Json& e, std::string_view payload);
  void ev_recheck(const Json& e, std::string_view payload);
  void ev_left(const Json& e, std::string_view payload);
  void ev_ended(const Json& e, std::string_view payload);
  void ev_voice_join(const Json& e, std::string_view payload);
  void ev_voice_leave(const Json& e, std::string_view payload);
  void ev_online(const Json& e, std::string_view payload);
  void ev_spend(const Json& e, std::string_view payload);
  void ev_beat(const Json& e, std::string_view payload);
  void ev_state(const Json& e, std::string_view payload);
  void ev_bye(const Json& e, std::string_view payload);
  // What this process holds (its online users and voice seats), told to the others.
  void publish_state(bool ask_back);
  void beat_loop();
  void peer_seen(std::uint64_t process, bool& unknown);
  void forget_process(std::uint64_t process);
  // The user's sockets on a process changed by `n` (or are `n` now, when not `delta`); presence
  // is pushed on the first and last socket anywhere.
  void set_online(Id user, std::uint64_t process, int n, bool delta);
  // The user's sockets on other processes, as last told.
  std::size_t sockets_elsewhere(Id user);
  // An account with sockets on other processes spends one budget: they are told what it spent here.
  void charge_elsewhere(Id user, double cost);

  void fan_out_here(Id channel, const std::vector<Id>& extra_users, const Frame& frame);
  void recheck_here(Id server);
  void left_here(Id user, const std::vector<Id>& channels);
  std::vector<ConnPtr> conns_of(const std::vector<Id>& users);
  const Conn::ChannelView& view(Conn& conn, Id channel);

  std::atomic<std::uint64_t> epoch_{1};

  Storage& db_;
  TokenService& tokens_;
  VoiceRoster roster_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns_;
  std::unordered_map<Id, std::unordered_set<std::uint64_t>> by_user_;
  std::unordered_map<Id, std::vector<ConnPtr>> subs_;       // channel -> subscribers
  std::unordered_map<std::uint64_t, std::set<Id>> subs_of_;  // conn -> channels
  std::unordered_map<Id, TokenBucket> account_budget_;      // user -> shared budget

  // Several processes. `process_` names this one on the bus (0 without a bus).
  std::unique_ptr<Bus> bus_;
  VoiceGuard* voice_guard_ = nullptr;
  std::uint64_t process_ = 0;
  std::mutex cluster_mu_;
  std::unordered_map<Id, std::map<std::uint64_t, int>> online_in_;  // user -> process -> sockets
  std::unordered_map<std::uint64_t, std::int64_t> peers_;       // process -> last heard (ms)
  std::thread beat_;
  std::condition_variable beat_cv_;
  bool stopping_ = false;
};

}  // namespace tarnholm::server
