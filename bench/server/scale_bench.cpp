// Storage and fan-out of the real server binary, side by side for the ways it can be deployed:
//   (a) SQLite, one process (the default)
//   (b) PostgreSQL + Redis bus, one process
//   (c) PostgreSQL + Redis bus, two processes sharing the database, the bus and the data folder
// Each row holds 1,000 gateway clients subscribed to one channel (spread over the processes) and
// measures two loads in turn:
//   storing: senders write into channels of their own as fast as their echo comes back
//   fan-out: a few senders write into the channel all 1,000 watch, each keeping a bounded number
//            of messages in flight (a message counts as done once every subscriber has it)
// while REST history requests sample latency at a steady pace. Figures are medians of several
// windows; the benchmark's own CPU share is printed beside them, since it shares the machine.
//
//   bench/server/scale.sh [--rows a,b,c] [--seconds 3] [--rounds 3] [--threads N] [--subscribers 1000]
//                         [--fan-window 16] [--server path/to/tarnholm-server]
// (scale.sh starts throw-away PostgreSQL and Redis and passes them in TARNHOLM_TEST_POSTGRES /
// TARNHOLM_TEST_REDIS; without them the rows that need them say so and do not run.)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_swarm.hpp"
#include "http_client.hpp"
#include "server_process.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<char> rows = {'a', 'b', 'c'};
  bool rows_named = false;  // rows asked for by name must run, or the run fails
  double seconds = 3;       // one measuring window
  int rounds = 3;           // windows per load
  int threads = 0;          // server I/O threads; 0 = the server's default
  int subscribers = 1000;
  // A window is how many messages one sender may have in flight, so storing keeps up to 16 x 8 =
  // 128 messages under way and fan-out 4 x 16 = 64.
  int store_senders = 16, store_window = 8;
  int fan_senders = 4, fan_window = 16;
  std::string postgres, redis;
  std::string server = TARNHOLM_SERVER_BIN;
  std::vector<int> engine_pids;  // PostgreSQL's first process, then Redis's, to tell their CPU apart
};

struct RowSpec {
  char key;
  const char* label;
  int processes;
  bool engines;  // PostgreSQL + Redis
};

// The keys must stay in step with the letters parse_options() accepts, because main() uses the row
// it looks up without a further check. RowResult and Row refer into this table, so it has to
// outlive them.
const RowSpec kRows[] = {
    {'a', "SQLite, 1 process", 1, false},
    {'b', "PostgreSQL + Redis, 1 process", 1, true},
    {'c', "PostgreSQL + Redis, 2 processes", 2, true},
};

// 1,000 subscribers over 20 accounts make 50 sockets each, within the 100 per account that
// start_servers() allows. More than 2,000 subscribers would pass that limit.
constexpr int kSubscriberAccounts = 20;  // signing up is slow on purpose (password hashing)
constexpr int kRestSamplers = 2;
// 50 requests a second from each sampler, 100 from both together.
constexpr auto kRestPace = std::chrono::milliseconds(20);
// Fan-out clients read what has come every so often, as clients behind a network would: one read
// then takes several frames, which keeps the benchmark's own share of the CPU small.
constexpr auto kFanReadPace = std::chrono::milliseconds(50);

// ---- the machine -------------------------------------------------------------------------

std::string run_capture(std::vector<std::string> argv, int* status = nullptr) {
  // The command is found through PATH and has stdout and stderr on one pipe, so an error message
  // from psql comes back in the same text as its output.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  // argv was taken by value, so these pointers lead to writable, terminated strings that live
  // until the child has been started.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise the read loop below would never see the end
  // of the output. Reading comes before waitpid because a child that fills the pipe would block
  // and never exit.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal has no exit code and is reported as 1; 127 stands for a command
    // that could not be started, as in a shell.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  } else if (status) {
    *status = 127;
  }
  ::close(fds[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string uptime() { return run_capture({"uptime"}); }

double own_cpu_seconds() {
  // RUSAGE_SELF takes in all threads of this process, the REST samplers included, but not its
  // child processes, so the servers are not counted here.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the whole machine spent busy (all cores), from /proc/stat.
double machine_busy_seconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  // idle and iowait are read only to reach the columns after them. The counters are in clock
  // ticks, so dividing by the ticks per second gives seconds summed over the cores: 4 fully busy
  // cores add 4 each second.
  return (user + nice + system + irq + softirq + steal) / ::sysconf(_SC_CLK_TCK);
}

// CPU seconds so far of the given processes and their children (PostgreSQL's backends are
// children of its first process), by process id.
std::map<int, double> family_cpu(const std::vector<int>& roots) {
  std::map<int, double> out;
  if (roots.empty()) return out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // Only the numeric names under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // fields are counted from the last ')'. A process that ended since the listing gives an empty
    // text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    std::string skip;
    for (int k = 0; k < 9; ++k) rest >> skip;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    int pid = std::atoi(name.c_str());
    // Only the roots and their direct children count; a grandchild does not.
    bool ours = std::find(roots.begin(), roots.end(), pid) != roots.end() ||
                std::find(roots.begin(), roots.end(), static_cast<int>(ppid)) != roots.end();
    if (ours) out[pid] = (utime + stime) / tick;
  }
  return out;
}

double cpu_since(const std::map<int, double>& before, const std::map<int, double>& after) {
  double sum = 0;
  for (const auto& [pid, cpu] : after) {
    auto it = before.find(pid);
    // A process born after the first reading counts in full, and one that ended before the second
    // drops out. With {10: 2.0} before and {10: 2.5, 11: 0.3} after, the sum is 0.5 + 0.3 = 0.8.
    sum += cpu - (it == before.end() ? 0 : it->second);
  }
  return sum;
}

// ---- figures -----------------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is rounded down, and min() holds p = 1 to the last element: 900 samples put p99 at
  // index 891.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::string grouped(double x) {
  auto n = static_cast<long long>(x + 0.5);
  std::string s = std::to_string(n);
  // Commas go in from the right, so that the positions still to come stay valid: 1234567 becomes
  // 1234,567 and then 1,234,567. Both this and the rounding above assume that x is not negative.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

// "median (min..max)" of a figure measured once per window.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  // Windows of 900, 1200 and 1000 print as "1,000 (900..1,200)". With an even count the upper of
  // the two middle values is taken.
  return grouped(v[v.size() / 2]) + " (" + grouped(v.front()) + ".." + grouped(v.back()) + ")";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rates hold one value per window, while the CPU shares and the per-CPU figures are taken once
// over all windows together. The last three counters record deliveries that did not go as
// expected; print_table() shows them only when something is not 0.
struct LoadFigures {
  std::vector<double> stored, delivered;  // per second, one per window
  std::vector<double> rest_ms;
  long rest_errors = 0;
  double own_cpu = 0, servers_cpu = 0, postgres_cpu = 0, redis_cpu = 0, other_cpu = 0;  // share of the machine, 0..1
  double stored_per_cpu = 0, delivered_per_cpu = 0;    // per CPU-second of the servers: a figure
                                                       // that a busy machine disturbs less
  long missing = 0, extra = 0, out_of_order = 0;
};

struct RowResult {
  const RowSpec* spec;
  // Becomes true only after both loads have finished, so a row that broke off halfway shows its
  // reason and no figures.
  bool ran = false;
  std::string why;  // why it did not run, or what went wrong
  LoadFigures store, fan;
  std::string load_before, load_after;
  double setup_seconds = 0;
};

// ---- one row -----------------------------------------------------------------------------

struct Account {
  std::string id, token;
};

// The database URL with its database name replaced.
std::string with_database(const std::string& base, const std::string& name) {
  auto scheme = base.find("://");
  auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return (slash == std::string::npos ? base : base.substr(0, slash)) + "/" + name;
}

// A sender keeps at most `window` messages that not every subscriber has seen yet.
struct Sender {
  int client;
  int window;
  long sent = 0;
  long done = 0;  // every message below this has reached every subscriber
  // Copies seen of each message in flight, as a ring indexed by sequence number modulo window.
  // With a window of 16, messages 32 to 47 use slots 0 to 15. Two messages never share a slot
  // because sent stays at or below done + window, and a slot is zeroed before done moves past it.
  std::vector<int> got;
  std::string prefix;  // the channel part of the frame, closed by the body
};

// One deployment from start to clean-up, made for a single run(). The calling thread alone drives
// the swarm; the sampler threads have HTTP connections of their own, are steered through sampling_
// and phase_, and hand over their figures under rest_mu_.
class Row {
 public:
  // spec and opt are kept as references and must outlive the row; bin is copied.
  Row(const RowSpec& spec, const Options& opt, const std::string& bin) : spec_(spec), opt_(opt), bin_(bin) {}

  // Does not pass on failures of its steps: whatever they throw as a std::exception ends up in
  // out.why with out.ran still false, so main() can go on to the next row.
  void run(RowResult& out) {
    auto t0 = Clock::now();
    data_ = std::filesystem::temp_directory_path() / ("tarnholm-scale-" + std::to_string(::getpid()) + "-" + spec_.key);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    try {
      auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
      start_servers();
      double started = since(t0);
      populate();
      double populated = since(t0);
      connect_clients();
      out.setup_seconds = since(t0);
      std::printf("  setup: %d process(es) up in %.1f s, %d accounts and %zu channels in %.1f s, %zu gateway clients "
                  "signed in and subscribed in %.1f s; server RSS %s\n",
                  spec_.processes, started, kSubscriberAccounts + 2, store_channels_.size() + 1, populated - started,
                  swarm_.size(), out.setup_seconds - populated, rss().c_str());
      std::fflush(stdout);
      // From here on the sockets are non-blocking. The set-up calls of the swarm expect blocking
      // reads and writes, so connect_clients() has to be finished before this.
      swarm_.start_loop();
      settle();
      start_samplers();
      // In the storing load only the sender itself watches its channel, so a single copy, its own
      // echo, completes a message.
      out.store = measure(1, store_senders_, 1, Clock::duration::zero());
      // The fan-out senders subscribe to the watched channel too, so by default a message is
      // complete after 1,000 + 4 = 1,004 copies.
      out.fan = measure(2, fan_senders_, opt_.subscribers + static_cast<int>(fan_senders_.size()), kFanReadPace);
      stop_samplers();
      out.ran = true;
      std::printf("  done; server RSS %s\n", rss().c_str());
    } catch (const std::exception& e) {
      // The sampler threads must be joined before the Row is destroyed, since destroying a running
      // std::thread ends the program. With no samplers started this does nothing but clear the
      // flag.
      stop_samplers();
      out.why = e.what();
      if (out.why.find("unknown setting --") != std::string::npos) {
        out.why = "this server build lacks a setting the row needs (" + out.why + ")";
      }
    }
    // The servers go first, because they keep their logs and data in the folder removed next.
    servers_.clear();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

 private:
  void start_servers() {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0",
                                     "--max-connections", "20000", "--max-connections-per-address", "20000",
                                     "--max-gateway-per-account", "100", "--signups-per-hour", "0",
                                     "--gateway-rate", "1000000", "--account-frame-rate", "1000000",
                                     "--gateway-idle-seconds", "600"};
    if (opt_.threads > 0) {
      args.push_back("--threads");
      args.push_back(std::to_string(opt_.threads));
    }
    if (spec_.engines) {
      std::string db = std::string("tarnholm_bench_") + spec_.key;
      int status = 0;
      // Dropping and creating gives the row an empty database whatever an earlier run left. The
      // statements are separate -c options because psql sends one -c string as a single
      // transaction, and CREATE DATABASE cannot run inside one. ON_ERROR_STOP turns a failed
      // statement into a non-zero exit.
      auto said = run_capture({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", opt_.postgres, "-c",
                               "DROP DATABASE IF EXISTS " + db, "-c", "CREATE DATABASE " + db},
                              &status);
      if (status != 0) throw std::runtime_error("could not make a database with psql: " + said);
      args.insert(args.end(), {"--database", with_database(opt_.postgres, db), "--bus", opt_.redis});
    }
    // As in the README's example, the processes share one data folder (signing key and uploads).
    args.insert(args.end(), {"--data", data_.string()});
    // One after the other, so that the figures do not include two processes racing to make the tables.
    for (int p = 0; p < spec_.processes; ++p) {
      servers_.push_back(std::make_unique<bench::ServerProcess>(bin_, args, data_ / ("server-" + std::to_string(p) + ".log")));
    }
  }

  // Callers pass a running number and the modulo spreads it: with two processes even numbers go to
  // the first and odd ones to the second, with one process all go to it.
  std::uint16_t port(int i) const { return servers_[static_cast<std::size_t>(i) % servers_.size()]->port(); }

  std::string rss() const {
    std::string s;
    for (auto& p : servers_) s += (s.empty() ? "" : " + ") + std::to_string(static_cast<int>(p->rss_mib())) + " MiB";
    return s;
  }

  // Accounts (signed up in parallel: password hashing is slow on purpose), one server they all
  // share, the channel everyone watches and one quiet channel per storing sender.
  void populate() {
    // Accounts 0 to 19 are the subscribers, 20 founds the server and sends in the storing load,
    // and 21 sends in the fan-out load.
    const int total = kSubscriberAccounts + 2;
    accounts_.resize(total);
    // Hands each index to exactly one worker. The vector already has its full size, so the workers
    // write to different elements and need no lock for them.
    std::atomic<int> next{0};
    std::mutex mu;
    std::string failed;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        // An exception that left the thread would end the program, so it is kept as text and
        // thrown again after the join. If several workers fail, the last one to take the lock is
        // reported.
        try {
          bench::Http c(port(w));
          for (int i; (i = next++) < total;) {
            auto j = c.api("POST", "/auth/register",
                           {{"username", std::string("scale") + spec_.key + std::to_string(i)}, {"password", "password123"}});
            accounts_[static_cast<std::size_t>(i)] = {j["user"]["id"], j["access_token"]};
          }
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failed = e.what();
        }
      });
    }
    for (auto& t : workers) t.join();
    if (!failed.empty()) throw std::runtime_error("signing up: " + failed);
    bench::Http c(port(0));
    const auto& founder = accounts_[kSubscriberAccounts];
    std::string server = c.api("POST", "/servers", {{"name", "Scale"}}, founder.token)["server"]["id"];
    std::string code = c.api("POST", "/servers/" + server + "/invites", json::object(), founder.token)["code"];
    for (int i = 0; i < total; ++i) {
      // The founder is a member already and does not use the invite.
      if (i != kSubscriberAccounts) c.api("POST", "/invites/" + code, nullptr, accounts_[static_cast<std::size_t>(i)].token);
    }
    for (auto& ch : c.api("GET", "/servers/" + server + "/channels", nullptr, founder.token)) {
      // The first text channel listed becomes the watched one. The store channels are created
      // after this, so they cannot be picked.
      if (ch["kind"] == "text" && fan_channel_.empty()) fan_channel_ = ch["id"];
    }
    for (int s = 0; s < opt_.store_senders; ++s) {
      store_channels_.push_back(c.api("POST", "/servers/" + server + "/channels",
                                      {{"name", "store-" + std::to_string(s)}, {"kind", "text"}}, founder.token)["id"]);
    }
  }

  // Subscribers and senders alternate over the processes. Each signs in, subscribes and asks for
  // its voice state in one write: a connection's frames are handled in order, so the voice_state
  // answer proves the subscription is in place. Clients are opened in batches, one round trip each.
  void connect_clients() {
    // A client still to be opened. senders is null for a plain subscriber; otherwise it is the
    // list that gets a Sender once the client is subscribed.
    struct Want {
      int process;
      const Account* account;
      std::string channel;
      std::vector<Sender>* senders;
      int window;
    };
    std::vector<Want> wants;
    for (int i = 0; i < opt_.subscribers; ++i) {
      wants.push_back({i, &accounts_[static_cast<std::size_t>(i % kSubscriberAccounts)], fan_channel_, nullptr, 0});
    }
    for (int s = 0; s < opt_.store_senders; ++s) {
      wants.push_back({s, &accounts_[kSubscriberAccounts], store_channels_[static_cast<std::size_t>(s)], &store_senders_,
                       opt_.store_window});
    }
    for (int s = 0; s < opt_.fan_senders; ++s) {
      wants.push_back({s, &accounts_[kSubscriberAccounts + 1], fan_channel_, &fan_senders_, opt_.fan_window});
    }
    // Each batch goes through three loops: open all, finish all upgrades and send the sign-in
    // frames, then wait for all answers. The waiting overlaps within a batch, so 1,020 clients
    // take 11 batches rather than 1,020 turns of waiting one by one.
    constexpr std::size_t kBatch = 100;
    for (std::size_t from = 0; from < wants.size(); from += kBatch) {
      std::size_t to = std::min(wants.size(), from + kBatch);
      std::vector<int> ids;
      for (std::size_t k = from; k < to; ++k) ids.push_back(swarm_.open(port(wants[k].process)));
      for (std::size_t k = from; k < to; ++k) {
        int id = ids[k - from];
        const auto& w = wants[k];
        swarm_.finish_upgrade(id);
        swarm_.send_now(id, R"({"op":"auth","token":")" + w.account->token + R"("})");
        swarm_.send_now(id, R"({"op":"subscribe","channel_id":")" + w.channel + R"("})");
        swarm_.send_now(id, R"({"op":"voice_state"})");
      }
      for (std::size_t k = from; k < to; ++k) {
        int id = ids[k - from];
        const auto& w = wants[k];
        // Anything that arrives before this answer is dropped, which does no harm because no
        // measured message has been sent yet.
        swarm_.await(id, R"("op":"voice_state")");
        if (!w.senders) continue;
        Sender s;
        s.client = id;
        s.window = w.window;
        s.got.assign(static_cast<std::size_t>(w.window), 0);
        // Left open inside the body string on purpose: measure() appends the marker and a tail
        // that closes the string and the object.
        s.prefix = R"({"op":"message","channel_id":")" + w.channel + R"(","body":")";
        w.senders->push_back(std::move(s));
      }
    }
  }

  // Presence notices of everyone signing in are still on their way; let them drain.
  void settle() {
    auto quiet_since = Clock::now();
    auto give_up = Clock::now() + std::chrono::seconds(20);
    // Ends after 500 ms without a message, or after 20 s in any case, so steady traffic cannot
    // hold the run up for ever.
    while (Clock::now() - quiet_since < std::chrono::milliseconds(500) && Clock::now() < give_up) {
      bool any = false;
      swarm_.poll(50, [&](int, std::string_view) { any = true; });
      if (any) quiet_since = Clock::now();
      if (!swarm_.failure().empty()) throw std::runtime_error(swarm_.failure());
    }
  }

  // REST history of the watched channel at a steady pace, one sampler per process in turn.
  void start_samplers() {
    // Set before the threads start, since they leave their loop as soon as they see it false.
    sampling_ = true;
    for (int k = 0; k < kRestSamplers; ++k) {
      samplers_.emplace_back([this, k] {
        try {
          bench::Http c(port(k));
          const auto& token = accounts_[static_cast<std::size_t>(k)].token;
          std::string target = "/api/channels/" + fan_channel_ + "/messages?limit=50";
          auto next = Clock::now();
          while (sampling_) {
            // The schedule is absolute, so a slow answer does not shift the later requests. After
            // one that took 50 ms, the requests that fell due meanwhile follow at once without
            // sleeping.
            next += kRestPace;
            std::this_thread::sleep_until(next);
            auto t = Clock::now();
            auto r = c.request("GET", target, nullptr, token);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
            // Read after the answer is in, so a request is filed under the phase in which it
            // ended. Phase 0 means warm-up, draining or no load at all, and its samples are thrown
            // away.
            int phase = phase_.load();
            if (phase == 0) continue;
            std::lock_guard lock(rest_mu_);
            if (r.result_int() == 200) {
              rest_ms_[phase].push_back(ms);
            } else {
              ++rest_errors_[phase];
            }
          }
        } catch (const std::exception& e) {
          // An exception ends this sampler for the rest of the row and counts as one error.
          std::lock_guard lock(rest_mu_);
          ++rest_errors_[phase_.load()];
        }
      });
    }
  }

  void stop_samplers() {
    // The flag comes before the joins, or they would wait for ever. Each thread still finishes the
    // sleep and the request it is in.
    sampling_ = false;
    for (auto& t : samplers_) t.join();
    samplers_.clear();
  }

  std::vector<int> engine(std::size_t k) const {
    // Position 0 is PostgreSQL and 1 is Redis. Without a given id the list is empty, family_cpu()
    // then returns nothing, and that engine's time lands in the "other" share.
    return k < opt_.engine_pids.size() ? std::vector<int>{opt_.engine_pids[k]} : std::vector<int>{};
  }

  double servers_cpu() const {
    double s = 0;
    for (auto& p : servers_) s += p->cpu_seconds();
    return s;
  }

  // One load: a short warm-up, then `rounds` windows, then the senders stop and every message in
  // flight must arrive before the next load starts. With a `pace`, the clients read their sockets
  // that often rather than at once.
  LoadFigures measure(int phase, std::vector<Sender>& senders, int expected, Clock::duration pace) {
    LoadFigures f;
    // Closes the JSON that the sender's prefix opened.
    const std::string body_tail = " a message of ordinary length for a guild chat, about eighty chars\"}";
    long stored = 0, delivered = 0;
    // Which message of which sender each client saw last, to notice deliveries out of order.
    std::vector<std::vector<long>> last(swarm_.size(), std::vector<long>(senders.size(), -1));

    auto on_message = [&](int client, std::string_view m) {
      // Marked bodies read "~b~<phase>~<sender>~<seq>~"; everything else (presence, ...) is ignored.
      auto at = m.find("~b~");
      if (at == std::string_view::npos) return;
      const char* p = m.data() + at + 3;
      char* end = nullptr;
      // Reads the three numbers one after another, each from just behind the '~' that ended the
      // one before: "~b~2~3~41~" gives phase 2, sender 3, sequence 41. The text has no terminating
      // null, so it is the '~' after each number that stops strtol.
      long ph = std::strtol(p, &end, 10);
      long s = std::strtol(end + 1, &end, 10);
      long seq = std::strtol(end + 1, &end, 10);
      // Drops stragglers of the other load and sender numbers outside the list, which the lookups
      // below could not take.
      if (ph != phase || s < 0 || s >= static_cast<long>(senders.size())) return;
      auto& snd = senders[static_cast<std::size_t>(s)];
      auto& prev = last[static_cast<std::size_t>(client)][static_cast<std::size_t>(s)];
      // A repeat counts here as well as a step back: after 41, both 41 and 40 do. A jump from 41
      // to 43 does not, but a 42 arriving later would.
      if (seq <= prev) ++f.out_of_order;
      prev = std::max(prev, seq);
      // A number below done is already complete, and its slot may belong to a newer message, so
      // the copy must not touch the ring.
      if (seq < snd.done || seq >= snd.sent) {
        ++f.extra;
        return;
      }
      int& n = snd.got[static_cast<std::size_t>(seq % snd.window)];
      // The first copy any client sees counts the message as stored, however many subscribers are
      // still to get it.
      if (n == 0) ++stored;
      if (++n > expected) ++f.extra;
      ++delivered;
      // Only the oldest open message can retire. If 5 is complete while 4 still lacks a copy, both
      // wait; the last copy of 4 then retires the two in one go and frees two places in the
      // window.
      while (snd.done < snd.sent && snd.got[static_cast<std::size_t>(snd.done % snd.window)] >= expected) {
        snd.got[static_cast<std::size_t>(snd.done % snd.window)] = 0;
        ++snd.done;
      }
    };

    bool sending = true;
    auto top_up = [&] {
      if (!sending) return;
      for (std::size_t s = 0; s < senders.size(); ++s) {
        auto& snd = senders[s];
        // With done at 10 and a window of 16, numbers up to 25 may go out. This is what ties the
        // sending rate to the speed of delivery.
        while (snd.sent < snd.done + snd.window) {
          swarm_.send(snd.client, snd.prefix + "~b~" + std::to_string(phase) + "~" + std::to_string(s) + "~" +
                                      std::to_string(snd.sent) + "~" + body_tail);
          ++snd.sent;
        }
      }
    };

    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.seconds));
    auto start = Clock::now();
    auto next_mark = start + std::chrono::seconds(1);  // warm-up
    int marks = 0;
    long stored0 = 0, delivered0 = 0;
    Clock::time_point mark_time;
    double own0 = 0, srv0 = 0, busy0 = 0;
    std::map<int, double> postgres0, redis0;
    long stored_first = 0, delivered_first = 0;
    auto round = Clock::now();
    // The first mark ends the warm-up and each later one closes a window, so 3 rounds take 4
    // marks: with 3 s windows at about 1, 4, 7 and 10 s.
    while (marks <= opt_.rounds) {
      top_up();
      if (pace > Clock::duration::zero()) {
        round += pace;
        std::this_thread::sleep_until(round);
        // A return of 1,024 means the event array was full and more sockets may be waiting, so it
        // polls again without sleeping.
        while (swarm_.poll(0, on_message) >= 1024) {
        }
      } else {
        swarm_.poll(2, on_message);
      }
      if (!swarm_.failure().empty()) throw std::runtime_error(swarm_.failure());
      auto now = Clock::now();
      if (now < next_mark) continue;
      // End of the warm-up: all baselines are taken together, and setting phase_ makes the
      // samplers keep their results from now on.
      if (marks == 0) {
        stored_first = stored;
        delivered_first = delivered;
        own0 = own_cpu_seconds();
        srv0 = servers_cpu();
        busy0 = machine_busy_seconds();
        postgres0 = family_cpu(engine(0));
        redis0 = family_cpu(engine(1));
        phase_ = phase;
      } else {
        // Divides by the time that really passed, since a mark is noticed only after a poll or a
        // paced sleep and can come late.
        double secs = std::chrono::duration<double>(now - mark_time).count();
        f.stored.push_back((stored - stored0) / secs);
        f.delivered.push_back((delivered - delivered0) / secs);
      }
      stored0 = stored;
      delivered0 = delivered;
      mark_time = now;
      next_mark = now + window;
      ++marks;
    }
    phase_ = 0;
    // Takes the one second of warm-up off, because the CPU baselines were read at its end.
    double wall = std::chrono::duration<double>(Clock::now() - start - std::chrono::seconds(1)).count();
    double cores = std::thread::hardware_concurrency();
    double own = own_cpu_seconds() - own0, srv = servers_cpu() - srv0, busy = machine_busy_seconds() - busy0;
    // CPU seconds over the CPU seconds the machine could have given: 7.2 s used in 9 s on 8 cores
    // is 7.2 / 72 = 0.1, printed as 10%.
    f.own_cpu = own / (wall * cores);
    f.servers_cpu = srv / (wall * cores);
    double pg = spec_.engines ? cpu_since(postgres0, family_cpu(engine(0))) : 0;
    double rd = spec_.engines ? cpu_since(redis0, family_cpu(engine(1))) : 0;
    double eng = pg + rd;
    f.postgres_cpu = pg / (wall * cores);
    f.redis_cpu = rd / (wall * cores);
    // The parts are read from different counters at slightly different moments, so the remainder
    // can come out a little below zero; it is held at 0.
    f.other_cpu = std::max(0.0, busy - own - srv - eng) / (wall * cores);
    // Both ends are taken at marks, which leaves the warm-up out. The lower bound of 1 ms keeps a
    // server time of zero from dividing by zero.
    f.stored_per_cpu = (stored0 - stored_first) / std::max(srv, 1e-3);
    f.delivered_per_cpu = (delivered0 - delivered_first) / std::max(srv, 1e-3);

    sending = false;
    // Sending has stopped, so the windows can only empty. After 20 s whatever is still open is
    // counted as missing.
    auto give_up = Clock::now() + std::chrono::seconds(20);
    auto all_done = [&] {
      return std::all_of(senders.begin(), senders.end(), [](const Sender& s) { return s.done == s.sent; });
    };
    while (!all_done() && Clock::now() < give_up) {
      swarm_.poll(10, on_message);
      if (!swarm_.failure().empty()) throw std::runtime_error(swarm_.failure());
    }
    for (auto& s : senders) {
      // Adds the copies each open message still lacks: one seen by 1,000 of 1,004 adds 4, and a
      // complete one held up behind an older message adds 0.
      for (long q = s.done; q < s.sent; ++q) f.missing += expected - s.got[static_cast<std::size_t>(q % s.window)];
    }
    // The samplers are still running between the loads, so the figures may be taken only under
    // their lock.
    std::lock_guard lock(rest_mu_);
    f.rest_ms = std::move(rest_ms_[phase]);
    f.rest_errors = rest_errors_[phase];
    return f;
  }

  const RowSpec& spec_;
  const Options& opt_;
  std::string bin_;
  std::filesystem::path data_;
  std::vector<std::unique_ptr<bench::ServerProcess>> servers_;
  std::vector<Account> accounts_;
  std::string fan_channel_;
  std::vector<std::string> store_channels_;
  bench::GatewaySwarm swarm_;
  std::vector<Sender> store_senders_, fan_senders_;
  std::atomic<bool> sampling_{false};
  // 0 while nothing is measured, 1 for storing, 2 for fan-out. The same number marks the message
  // bodies and is the key of the two maps below.
  std::atomic<int> phase_{0};
  std::vector<std::thread> samplers_;
  // Guards rest_ms_ and rest_errors_, which the samplers and measure() both change.
  std::mutex rest_mu_;
  std::map<int, std::vector<double>> rest_ms_;
  std::map<int, long> rest_errors_;
};

// ---- the run -----------------------------------------------------------------------------

Options parse_options(int argc, char** argv) {
  Options o;
  if (const char* v = std::getenv("TARNHOLM_TEST_POSTGRES")) o.postgres = v;
  if (const char* v = std::getenv("TARNHOLM_TEST_REDIS")) o.redis = v;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    if (a == "--rows") {
      o.rows.clear();
      // Commas are optional and the order is kept: "c,a" and "ca" both run c first.
      for (char ch : value()) {
        if (ch == ',') continue;
        if (ch < 'a' || ch > 'c') throw std::invalid_argument("--rows takes letters a, b and c");
        o.rows.push_back(ch);
      }
      o.rows_named = true;
    } else if (a == "--seconds") {
      // Text that is not a number reads as 0 and is then raised to the minimum, here 0.5 s; the
      // other numeric options do the same with a minimum of 1.
      o.seconds = std::max(0.5, std::atof(value().c_str()));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--engine-pids") {
      // The process ids come as one argument separated by spaces, PostgreSQL's first.
      std::istringstream in(value());
      for (int pid; in >> pid;) o.engine_pids.push_back(pid);
    } else if (a == "--server") {
      o.server = value();
    } else if (a == "--fan-window") {
      o.fan_window = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--subscribers") {
      o.subscribers = std::max(1, std::atoi(value().c_str()));
    } else {
      throw std::invalid_argument("unknown option " + a +
                                  " (--rows a,b,c --seconds S --rounds N --threads N --subscribers N --fan-window N --server PATH)");
    }
  }
  return o;
}

std::string ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", v);
  return b;
}

std::string pct(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f%%", v * 100);
  return b;
}

void print_table(const std::vector<RowResult>& results, bool fan) {
  if (fan) {
    std::printf("%-35s %-26s %-18s %-14s %9s %9s   %s\n", "", "deliveries/s", "stored/s", "per server CPU-s",
                "REST p50", "REST p99", "CPU: bench / servers / PostgreSQL / Redis / other");
  } else {
    std::printf("%-35s %-26s %-14s %9s %9s   %s\n", "", "stored/s", "per server CPU-s", "REST p50", "REST p99",
                "CPU: bench / servers / PostgreSQL / Redis / other");
  }
  for (const auto& r : results) {
    std::printf("(%c) %-31s ", r.spec->key, r.spec->label);
    // A row without figures still gets its line, with the reason in place of the columns.
    if (!r.ran) {
      std::printf("did not run: %s\n", r.why.c_str());
      continue;
    }
    const auto& f = fan ? r.fan : r.store;
    if (fan) {
      std::printf("%-26s %-18s %-16s ", spread(f.delivered).c_str(), spread(f.stored).c_str(),
                  grouped(f.delivered_per_cpu).c_str());
    } else {
      std::printf("%-26s %-16s ", spread(f.stored).c_str(), grouped(f.stored_per_cpu).c_str());
    }
    std::printf("%9s %9s   %s / %s / %s / %s / %s", ms(percentile(f.rest_ms, 0.5)).c_str(), ms(percentile(f.rest_ms, 0.99)).c_str(),
                pct(f.own_cpu).c_str(), pct(f.servers_cpu).c_str(), pct(f.postgres_cpu).c_str(), pct(f.redis_cpu).c_str(),
                pct(f.other_cpu).c_str());
    if (f.missing || f.extra || f.out_of_order || f.rest_errors) {
      std::printf("   !! %ld missing, %ld extra, %ld out of order deliveries, %ld REST errors", f.missing, f.extra,
                  f.out_of_order, f.rest_errors);
    }
    std::printf("\n");
  }
}

// Returns the first finished row with this key, or null if it was not asked for or did not finish.
// The pointer leads into results, which must not change while it is used.
const RowResult* find_row(const std::vector<RowResult>& results, char key) {
  for (const auto& r : results) {
    if (r.spec->key == key && r.ran) return &r;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raised before any server starts, because child processes inherit the limit and both ends of a
  // thousand connections need descriptors.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Without this, writing to a socket the server has closed would kill the program; now the write
  // fails with an error that the swarm can report.
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("Server scale: %d gateway clients subscribed to one channel, per deployment\n", opt.subscribers);
  std::printf("  storing: %d senders, each into a channel of its own, %d messages in flight each\n",
              opt.store_senders, opt.store_window);
  std::printf("  fan-out: %d senders into the channel all %d watch, %d messages in flight each (done = seen by all)\n",
              opt.fan_senders, opt.subscribers, opt.fan_window);
  std::printf("  fan-out clients read their sockets every %lld ms (several frames per read keep this benchmark cheap)\n",
              static_cast<long long>(kFanReadPace.count()));
  std::printf("  REST: %d samplers, each GET /api/channels/<watched>/messages?limit=50 every %lld ms\n", kRestSamplers,
              static_cast<long long>(kRestPace.count()));
  std::printf("  figures: median (min..max) of %d window%s of %.1f s after 1 s of warm-up; CPU as a share of all %u cores\n",
              opt.rounds, opt.rounds == 1 ? "" : "s", opt.seconds, std::thread::hardware_concurrency());
  std::printf("  CPU columns: bench = this program (all its clients and samplers), servers = the server processes, "
              "PostgreSQL and Redis with their children%s, other = the rest of the machine\n",
              opt.engine_pids.empty() ? " (not told apart: no --engine-pids, counted in other)" : "");
  std::printf("  server settings: I/O threads %s; overridden: --gateway-rate and --account-frame-rate 1000000 "
              "(defaults 20 and 40 would measure the limiter), connection limits 20000, 100 sockets per account\n",
              opt.threads ? std::to_string(opt.threads).c_str() : "default (1)");
  std::printf("  durability: (a) SQLite WAL, synchronous=NORMAL");
  if (!opt.postgres.empty()) {
    auto sc = run_capture({"psql", "-X", "-At", "-d", opt.postgres, "-c", "SHOW synchronous_commit"});
    auto fs = run_capture({"psql", "-X", "-At", "-d", opt.postgres, "-c", "SHOW fsync"});
    std::printf("; (b), (c) PostgreSQL synchronous_commit=%s, fsync=%s", sc.c_str(), fs.c_str());
  }
  std::printf(" (a killed server loses no stored message either way; a power cut may take back the last ones)\n");
  std::printf("machine: %s\n\n", uptime().c_str());
  std::fflush(stdout);

  std::vector<RowResult> results;
  for (char key : opt.rows) {
    const RowSpec* spec = nullptr;
    for (const auto& r : kRows) {
      if (r.key == key) spec = &r;
    }
    RowResult r;
    r.spec = spec;
    std::printf("(%c) %s\n", spec->key, spec->label);
    r.load_before = uptime();
    std::printf("  machine before: %s\n", r.load_before.c_str());
    std::fflush(stdout);
    // Only the rows on PostgreSQL and Redis depend on what scale.sh passes in; row (a) runs
    // without either.
    if (spec->engines && (opt.postgres.empty() || opt.redis.empty())) {
      r.why = "no PostgreSQL and Redis given (run it through bench/server/scale.sh, which starts them)";
    } else {
      // Lives only in this block, so its client sockets are closed before the load is read again
      // and the next row begins.
      Row row(*spec, opt, opt.server);
      row.run(r);
    }
    r.load_after = uptime();
    if (!r.ran) std::printf("  did not run: %s\n", r.why.c_str());
    std::printf("  machine after:  %s\n", r.load_after.c_str());
    std::fflush(stdout);
    results.push_back(std::move(r));
  }

  std::printf("\nStoring\n");
  print_table(results, false);
  std::printf("\nFan-out\n");
  print_table(results, true);

  std::printf("\nGoals (figures, not checks):\n");
  std::printf("  the PostgreSQL path stores at least 5,000 messages/s:");
  for (char key : {'b', 'c'}) {
    if (auto r = find_row(results, key)) {
      double v = median(r->store.stored);
      std::printf(" (%c) %s/s %s;", key, grouped(v).c_str(), v >= 5000 ? "met" : "not met");
    } else {
      std::printf(" (%c) not measured;", key);
    }
  }
  std::printf("\n  two processes deliver at least 1.6x one process's fan-out: ");
  auto b = find_row(results, 'b'), c = find_row(results, 'c'), a = find_row(results, 'a');
  if (b && c) {
    // The lower bound of 1 keeps a row that delivered nothing from dividing by zero.
    double ratio = median(c->fan.delivered) / std::max(1.0, median(b->fan.delivered));
    std::printf("(c)/(b) = %.2fx %s", ratio, ratio >= 1.6 ? "met" : "not met");
    if (a) std::printf("; (c)/(a) = %.2fx", median(c->fan.delivered) / std::max(1.0, median(a->fan.delivered)));
    std::printf("\n");
  } else {
    std::printf("not measured (rows b and c are both needed)\n");
  }
  std::printf("machine: %s\n", uptime().c_str());

  int rc = 0;
  for (const auto& r : results) {
    // Row (a) needs nothing from outside, so it must finish whenever it is in the list; (b) and
    // (c) only when asked for by name. A plain run without PostgreSQL thus returns 0, while --rows
    // b returns 1.
    if (!r.ran && (opt.rows_named || !r.spec->engines)) rc = 1;
  }
  return rc;
}
