// Live events between server processes: what each kind does when it arrives, the beat that tells
// the processes which of them are alive, and the state a process tells the others after it
// (re)joins. Without a bus the same events are applied at once, so one process behaves the same.
#include <algorithm>
#include <iostream>
#include <random>

#include "api_common.hpp"
#include "gateway.hpp"
#include "gateway_frames.hpp"

namespace tarnholm::server {
namespace {

using namespace std::chrono_literals;

// A process silent this long has died or lost its link; what it held is given up.
constexpr std::int64_t kPeerTimeoutMs = 4000;
constexpr auto kBeatEvery = 1000ms;

}  // namespace

Gateway::~Gateway() {
  if (!bus_) return;
  // The others give up this process's users and seats now rather than once it falls silent.
  bus_->publish(Json{{"k", "bye"}, {"p", process_}}.dump() + "\n");
  {
    std::lock_guard lock(cluster_mu_);
    stopping_ = true;
  }
  beat_cv_.notify_all();
  if (beat_.joinable()) beat_.join();
  bus_->stop();
}

void Gateway::use_bus(std::unique_ptr<Bus> bus) {
  std::random_device rd;
  process_ = (static_cast<std::uint64_t>(rd()) << 21 ^ rd()) & ((1ull << 53) - 1);
  if (!process_) process_ = 1;
  bus_ = std::move(bus);
  bus_->start({[this](std::string_view e) { on_bus_event(e); },
               [this] {
                 {
                   // Whoever was heard before the link went is given a fresh chance to answer.
                   std::lock_guard lock(cluster_mu_);
                   for (auto& [p, seen] : peers_) seen = now_ms();
                 }
                 publish_state(true);
               }});
  beat_ = std::thread([this] { beat_loop(); });
}

void Gateway::emit(const Json& header, std::string_view payload) {
  if (!bus_) return apply(header, payload);
  Json h = header;
  h["p"] = process_;
  std::string event = h.dump();
  event += '\n';
  event.append(payload);
  if (!bus_->publish(std::move(event))) apply(h, payload);
}

void Gateway::on_bus_event(std::string_view event) {
  auto nl = event.find('\n');
  auto header = Json::parse(event.substr(0, nl), nullptr, false);
  if (!header.is_object()) return;
  std::string_view payload = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
  auto p = header.value("p", std::uint64_t{0});
  if (p && p != process_) {
    bool unknown = false;
    peer_seen(p, unknown);
    // A process we never heard state from (it came while our link was down): ask everyone again.
    auto k = header.value("k", "");
    if (unknown && k != "state" && k != "bye") publish_state(true);
  }
  apply(header, payload);
}

const std::unordered_map<std::string_view, Gateway::Apply>& Gateway::event_table() {
  static const std::unordered_map<std::string_view, Apply> table = {
      {"fan", &Gateway::ev_fan_out},        {"users", &Gateway::ev_to_users},
      {"recheck", &Gateway::ev_recheck},    {"left", &Gateway::ev_left},
      {"ended", &Gateway::ev_ended},        {"vjoin", &Gateway::ev_voice_join},
      {"vleave", &Gateway::ev_voice_leave}, {"online", &Gateway::ev_online},
      {"spend", &Gateway::ev_spend},        {"beat", &Gateway::ev_beat},
      {"state", &Gateway::ev_state},        {"bye", &Gateway::ev_bye},
  };
  return table;
}

void Gateway::apply(const Json& e, std::string_view payload) {
  auto k = e.find("k");
  if (k == e.end() || !k->is_string()) return;
  auto row = event_table().find(k->get_ref<const std::string&>());
  if (row == event_table().end()) return;  // a newer process's kind: not ours to act on
  try {
    (this->*row->second)(e, payload);
  } catch (const Json::exception& ex) {
    std::cerr << "bus: a malformed " << k->get<std::string>() << " event: " << ex.what() << std::endl;
  }
}

void Gateway::ev_fan_out(const Json& e, std::string_view payload) {
  fan_out_here(e.at("c").get<Id>(), e.at("u").get<std::vector<Id>>(),
               std::make_shared<const std::string>(payload));
}

void Gateway::ev_to_users(const Json& e, std::string_view payload) {
  ++epoch_;  // every such notice follows a change of membership, roles or channels
  auto f = std::make_shared<const std::string>(payload);
  for (auto& c : conns_of(e.at("u").get<std::vector<Id>>())) c->send(f);
}

void Gateway::ev_recheck(const Json& e, std::string_view) { recheck_here(e.at("s").get<Id>()); }

void Gateway::ev_left(const Json& e, std::string_view) {
  left_here(e.at("u").get<Id>(), e.at("c").get<std::vector<Id>>());
}

void Gateway::ev_ended(const Json& e, std::string_view) {
  const Id user = e.at("u").get<Id>(), session = e.at("s").get<Id>(), keep = e.value("x", Id{0});
  std::vector<ConnPtr> ended;
  {
    std::lock_guard lock(mu_);
    auto it = by_user_.find(user);
    if (it == by_user_.end()) return;
    for (auto cid : it->second) {
      auto c = conns_[cid].lock();
      if (c && (session == 0 ? c->session != keep || keep == 0 : c->session == session)) {
        ended.push_back(std::move(c));
      }
    }
  }
  for (auto& c : ended) c->close(4001, "this sign-in has ended; sign in again");
}

void Gateway::ev_voice_join(const Json& e, std::string_view) {
  const auto p = e.value("p", std::uint64_t{0});
  const auto conn = e.at("conn").get<std::uint64_t>();
  const Id channel = e.at("c").get<Id>();
  const auto& a = e.at("a");
  VoiceRoster::Joined joined;
  {
    // The connection may have closed while its join travelled: its seat would never be given up.
    // Held across the join, so a close either comes first (and the join is dropped) or sees the seat.
    std::unique_lock lock(mu_, std::defer_lock);
    if (p == process_) {
      lock.lock();
      if (!conns_.count(conn)) return;
    }
    joined = roster_.join(e.at("u").get<Id>(), channel, e.at("n").get<std::string>(),
                          a.is_string() ? Opt(a.get<std::string>()) : std::nullopt, conn, p);
  }
  if (joined.left) push_voice_presence(joined.left);
  if (joined.changed) push_voice_presence(channel);
}

void Gateway::ev_voice_leave(const Json& e, std::string_view) {
  const Id user = e.at("u").get<Id>();
  Id left = e.contains("conn") ? roster_.leave(user, e["conn"].get<std::uint64_t>(), 0, e.value("p", std::uint64_t{0}))
                               : roster_.leave(user, 0, e.at("c").get<Id>());
  if (left) push_voice_presence(left);
}

void Gateway::ev_online(const Json& e, std::string_view) {
  set_online(e.at("u").get<Id>(), e.value("p", std::uint64_t{0}), e.at("d").get<int>(), true);
}

void Gateway::set_online(Id user, std::uint64_t process, int n, bool delta) {
  bool was = false, now = false;
  {
    std::lock_guard lock(cluster_mu_);
    auto& where = online_in_[user];
    was = !where.empty();
    int& count = where[process];
    count = std::max(0, delta ? count + n : n);
    if (!count) where.erase(process);
    now = !where.empty();
    if (!now) online_in_.erase(user);
  }
  // Only the first socket anywhere and the last one change what others see.
  if (was != now) push_presence(user, now);
}

std::size_t Gateway::sockets_elsewhere(Id user) {
  std::lock_guard lock(cluster_mu_);
  auto it = online_in_.find(user);
  if (it == online_in_.end()) return 0;
  std::size_t n = 0;
  for (const auto& [p, count] : it->second) {
    if (p != process_) n += static_cast<std::size_t>(count);
  }
  return n;
}

void Gateway::ev_spend(const Json& e, std::string_view) {
  if (e.value("p", std::uint64_t{0}) == process_) return;  // counted when it was let through
  std::lock_guard lock(mu_);
  for (const auto& [user, cost] : e.at("s").get<std::vector<std::pair<Id, double>>>()) {
    account_budget_[user].charge(limits.account_frames_per_second, limits.account_burst, cost);
  }
}

void Gateway::charge_elsewhere(Id user, double cost) {
  if (!sockets_elsewhere(user)) return;
  // Published in line with the frames it paid for, so it reaches the other processes before
  // anything this process publishes later.
  bus_->publish(Json{{"k", "spend"}, {"p", process_}, {"s", Json::array({Json::array({user, cost})})}}.dump() + "\n");
}

void Gateway::peer_seen(std::uint64_t process, bool& unknown) {
  std::lock_guard lock(cluster_mu_);
  auto [it, added] = peers_.try_emplace(process, now_ms());
  unknown = added;
  it->second = now_ms();
}

void Gateway::ev_beat(const Json& e, std::string_view) {
  // Our own beat coming back is the clock for judging the others: it only ticks while the link
  // is up, so a process is never given up because our own link was down.
  if (e.value("p", std::uint64_t{0}) != process_) return;
  std::vector<std::uint64_t> silent;
  {
    std::lock_guard lock(cluster_mu_);
    auto now = now_ms();
    for (auto& [p, seen] : peers_) {
      if (now - seen > kPeerTimeoutMs) silent.push_back(p);
    }
  }
  for (auto p : silent) {
    std::cerr << "bus: process " << p << " went silent; its users' presence and voice seats are given up"
              << std::endl;
    forget_process(p);
  }
}

void Gateway::ev_bye(const Json& e, std::string_view) {
  auto p = e.value("p", std::uint64_t{0});
  if (p != process_) forget_process(p);
}

void Gateway::forget_process(std::uint64_t process) {
  std::vector<Id> users;
  {
    std::lock_guard lock(cluster_mu_);
    peers_.erase(process);
    for (const auto& [user, where] : online_in_) {
      if (where.count(process)) users.push_back(user);
    }
  }
  for (Id u : users) set_online(u, process, 0, false);
  for (Id ch : roster_.replace_held(process, {})) push_voice_presence(ch);
}

void Gateway::publish_state(bool ask_back) {
  Json online = Json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& [user, conns] : by_user_) online.push_back({user, conns.size()});
  }
  Json seats = Json::array();
  for (const auto& [channel, s] : roster_.held_by(process_)) {
    seats.push_back({channel, s.user, s.name, s.avatar ? Json(*s.avatar) : Json(nullptr), s.conn});
  }
  Json h = {{"k", "state"}, {"p", process_}, {"ask", ask_back}, {"on", online}, {"seats", seats}};
  bus_->publish(h.dump() + "\n");
}

void Gateway::ev_state(const Json& e, std::string_view) {
  const auto p = e.at("p").get<std::uint64_t>();
  std::map<Id, int> now_on;
  for (const auto& u : e.at("on")) now_on[u.at(0).get<Id>()] = u.at(1).get<int>();
  std::vector<Id> went;
  {
    std::lock_guard lock(cluster_mu_);
    for (const auto& [user, where] : online_in_) {
      if (where.count(p) && !now_on.count(user)) went.push_back(user);
    }
  }
  for (Id u : went) set_online(u, p, 0, false);
  for (auto [u, n] : now_on) set_online(u, p, n, false);
  // A process's own seats are exact here already; a state it sent could only be older.
  if (p != process_) {
    std::vector<std::pair<Id, VoiceRoster::Seat>> seats;
    for (const auto& s : e.at("seats")) {
      seats.push_back({s.at(0).get<Id>(),
                       {s.at(1).get<Id>(), s.at(2).get<std::string>(),
                        s.at(3).is_string() ? Opt(s.at(3).get<std::string>()) : std::nullopt,
                        s.at(4).get<std::uint64_t>(), p}});
    }
    for (Id ch : roster_.replace_held(p, seats)) push_voice_presence(ch);
    if (e.value("ask", false)) publish_state(false);
  }
}

void Gateway::beat_loop() {
  std::unique_lock lock(cluster_mu_);
  while (!beat_cv_.wait_for(lock, kBeatEvery, [&] { return stopping_; })) {
    lock.unlock();
    bus_->publish(Json{{"k", "beat"}, {"p", process_}}.dump() + "\n");
    lock.lock();
  }
}

}  // namespace tarnholm::server
