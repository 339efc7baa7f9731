// Figures for the reference server: gateway fan-out, history latency under concurrency, and
// MLS delivery round trips. The server runs in-process on loopback with two I/O threads. Each figure
// is the median of several rounds (min and max beside it).
//   tarnholm_server_bench [io threads = 2] [rounds = 5]
#include <sys/resource.h>

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "crypto.hpp"
#include "http_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace tarnholm::server;

namespace {

// User plus system time of the whole process, so it covers the in-process server's threads as well
// as the benchmark's clients. Callers subtract two readings. For example, 1 s + 2 s with 500000 us
// + 250000 us gives 3.75.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Conn = bench::Http;

struct Account {
  std::string id, token;
};

// Callers pass a different name each time. A reply without the id or token ends in a JSON type
// error, because null does not convert to a string.
Account signup(Conn& c, const std::string& name) {
  auto j = c.api("POST", "/auth/register", {{"username", name}, {"password", "password123"}});
  return {j["user"]["id"], j["access_token"]};
}

/** "median X (min..max over N rounds)" of one figure measured per round. */
std::string summary(std::vector<double> v, const char* fmt) {
  // Sorting the by-value copy puts the minimum in front and the maximum at the back. With 5 rounds
  // the median is index 2; with 4 it is also index 2, the upper of the two middle values. The
  // vector must not be empty.
  std::sort(v.begin(), v.end());
  auto f = [&](double x) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, x);
    return std::string(b);
  };
  return "median " + f(v[v.size() / 2]) + " (" + f(v.front()) + ".." + f(v.back()) + " over " +
         std::to_string(v.size()) + " rounds)";
}

// Raises the soft limit to the hard one, which needs no privilege. Both ends of each loopback
// socket live in this process, so 1000 subscribers take about 2000 descriptors.
void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Kept behind a unique_ptr because pending reads hold a raw pointer to it and write into buf: its
// address must stay put while the vector of subscribers grows.
struct Subscriber {
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  explicit Subscriber(asio::io_context& io) : ws(io) {}
};

struct FanOut {
  double per_second, per_cpu_second;
};

// Connects and subscribes every subscriber with blocking calls, then starts the clock, sends the
// messages from one more connection and waits until subscribers x messages frames have come in.
// 100 subscribers and 2000 messages end the run at 200000 deliveries.
FanOut fan_out(std::uint16_t port, const Account& a, const std::string& channel, int subscribers,
               int messages) {
  asio::io_context io;
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::atomic<long> received{0};
  std::atomic<int> ready{0};
  for (int i = 0; i < subscribers; ++i) {
    auto s = std::make_unique<Subscriber>(io);
    beast::get_lowest_layer(s->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s->ws.handshake("127.0.0.1", "/gateway");
    s->ws.write(asio::buffer(json{{"op", "auth"}, {"token", a.token}}.dump()));
    s->ws.read(s->buf);  // ready
    // A read appends to the buffer, so each frame is dropped before the next one is read.
    s->buf.consume(s->buf.size());
    s->ws.write(asio::buffer(json{{"op", "subscribe"}, {"channel_id", channel}}.dump()));
    subs.push_back(std::move(s));
  }
  // Subscriptions are processed in order per connection; a voice_state round trip proves each
  // one has been handled before we start the clock.
  for (auto& s : subs) {
    s->ws.write(asio::buffer(std::string(R"({"op":"voice_state"})")));
    s->ws.read(s->buf);
    s->buf.consume(s->buf.size());
  }
  // Each completed read starts the next, so a stream has one read outstanding at a time. It is a
  // std::function so that the handler can call it again by name; the handler holds it by
  // reference, so it must outlive the client thread.
  std::function<void(Subscriber*)> read = [&](Subscriber* s) {
    s->ws.async_read(s->buf, [&, s](beast::error_code ec, std::size_t) {
      if (ec) return;
      s->buf.consume(s->buf.size());
      // fetch_add returns the old value, hence the + 1. The last expected delivery stops the
      // context, which lets run() return although other reads are still pending.
      if (received.fetch_add(1) + 1 >= static_cast<long>(subscribers) * messages) {
        io.stop();
        return;
      }
      read(s);
    });
  };
  // The reads are queued before io.run() starts; without pending work run() would return at once.
  for (auto& s : subs) read(s.get());

  websocket::stream<beast::tcp_stream> sender(io);
  // This context is never run: the sending connection uses blocking calls only, so its writes do
  // not compete with the subscribers' handlers for a thread.
  asio::io_context sio;
  websocket::stream<beast::tcp_stream> snd(sio);
  beast::get_lowest_layer(snd).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  snd.handshake("127.0.0.1", "/gateway");
  snd.write(asio::buffer(json{{"op", "auth"}, {"token", a.token}}.dump()));
  beast::flat_buffer sb;
  snd.read(sb);
  // Serialized once, before the clock starts, so building JSON is not part of the figure.
  std::string frame = json{{"op", "message"}, {"channel_id", channel},
                           {"body", "a message of ordinary length for a guild chat, about eighty chars"}}
                          .dump();
  auto start = Clock::now();
  double cpu0 = cpu_seconds();
  std::thread client([&] { io.run(); });
  for (int i = 0; i < messages; ++i) snd.write(asio::buffer(frame));
  // The join returns after the last delivery, not after the last write, so the time below covers
  // the full path from sender to subscribers.
  client.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds() - cpu0;
  long total = received.load();
  beast::error_code ec;
  beast::get_lowest_layer(snd).socket().close(ec);
  for (auto& s : subs) beast::get_lowest_layer(s->ws).socket().close(ec);
  return {total / secs, total / cpu};
}

void fan_out_rounds(std::uint16_t port, const Account& a, const std::string& channel, int subscribers,
                    int messages, int rounds) {
  std::vector<double> rate, per_cpu;
  for (int r = 0; r < rounds; ++r) {
    auto f = fan_out(port, a, channel, subscribers, messages);
    rate.push_back(f.per_second);
    per_cpu.push_back(f.per_cpu_second);
  }
  // CPU seconds include the benchmark's own clients in this process, so the per-CPU-second
  // figure is a floor for what the server alone manages.
  std::printf("gateway fan-out, %d subscribers x %d messages: deliveries/s %s; deliveries per CPU-second "
              "(server and clients) %s\n",
              subscribers, messages, summary(rate, "%.0f").c_str(), summary(per_cpu, "%.0f").c_str());
}

// p50 and p99 are in milliseconds.
struct History {
  double per_second, p50, p99, per_cpu_second;
};

// Closed-loop load: each client thread sends its next request only when the previous answer is in,
// so at most `clients` requests are in flight at once.
History history_latency(std::uint16_t port, const Account& a, const std::string& channel, int clients,
                        double seconds) {
  // Sized up front with one vector per thread. Each thread appends only to its own, so no lock is
  // needed, and they are merged after the joins.
  std::vector<std::vector<double>> lat(clients);
  std::vector<std::thread> threads;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  double cpu0 = cpu_seconds();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Conn c(port);
      // The deadline is checked between requests; one already under way at that moment is finished
      // and its latency kept.
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        c.api("GET", "/channels/" + channel + "/messages?limit=50", nullptr, a.token);
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by rank from the sorted list, without interpolation: with 10000 samples p99 is
  // index 9900. The min keeps the index inside the list.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  return {all.size() / seconds, pct(0.50), pct(0.99), all.size() / (cpu_seconds() - cpu0)};
}

void history_rounds(std::uint16_t port, const Account& a, const std::string& channel, int clients,
                    double seconds, int rounds) {
  std::vector<double> rate, p50, p99, per_cpu;
  for (int r = 0; r < rounds; ++r) {
    auto h = history_latency(port, a, channel, clients, seconds);
    rate.push_back(h.per_second);
    p50.push_back(h.p50);
    p99.push_back(h.p99);
    per_cpu.push_back(h.per_cpu_second);
  }
  std::printf("listMessages (limit 50), %d concurrent clients for %.0f s: requests/s %s; p50 %s ms; "
              "p99 %s ms; requests per CPU-second %s\n",
              clients, seconds, summary(rate, "%.0f").c_str(), summary(p50, "%.2f").c_str(),
              summary(p99, "%.2f").c_str(), summary(per_cpu, "%.0f").c_str());
}

// Prepares the recipients first, outside the clock. Then each worker repeats claim, send and inbox
// read in sequence, and the result is completed round trips per second over all workers. The
// payloads are filler bytes, so no MLS cryptography is measured.
double mls_round_trips(std::uint16_t port, Conn& setup, const Account& founder, const std::string& server,
                       const std::string& channel, int workers, int per_worker, int round) {
  std::string code = setup.api("POST", "/servers/" + server + "/invites", json::object(), founder.token)["code"];
  struct Recipient {
    Account a;
  };
  std::vector<std::vector<Account>> recipients(workers);
  int per_recipient = 200;
  // Rounds up: 400 round trips at 200 per recipient need (400 + 199) / 200 = 2 recipients for each
  // worker.
  int needed = (per_worker + per_recipient - 1) / per_recipient;
  std::string pkg = crypto::base64_encode(std::string(400, 'k'));  // about a real key package's size
  for (int w = 0; w < workers; ++w) {
    for (int r = 0; r < needed; ++r) {
      // The round is part of the name because accounts from earlier rounds still exist on the same
      // server. Round 0, worker 3, recipient 1 is "mls0_3_1".
      auto acc = signup(setup, "mls" + std::to_string(round) + "_" + std::to_string(w) + "_" + std::to_string(r));
      setup.api("POST", "/invites/" + code, nullptr, acc.token);
      // Uploads in batches of 100, so 200 packages take two requests. per_recipient has to stay a
      // multiple of 100 for the count to match.
      for (int k = 0; k < per_recipient; k += 100) {
        json batch = json::array();
        for (int j = 0; j < 100; ++j) batch.push_back(pkg);
        setup.api("POST", "/keys/packages", {{"packages", batch}}, acc.token);
      }
      recipients[w].push_back(acc);
    }
  }
  // 1200 bytes become 1600 base64 characters.
  std::string welcome = crypto::base64_encode(std::string(1200, 'w'));
  std::atomic<long> done{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      Conn c(port);
      for (int i = 0; i < per_worker; ++i) {
        // Trips 0 to 199 go to the worker's first recipient, 200 to 399 to its second, which
        // matches the 200 packages each one uploaded. No two workers share a recipient, so no
        // other worker reads the same inbox.
        const auto& r = recipients[w][i / per_recipient];
        auto kp = c.api("POST", "/keys/packages/" + r.id + "/claim", nullptr, founder.token);
        if (kp["data"].get<std::string>().empty()) throw std::runtime_error("ran out of key packages");
        c.api("POST", "/channels/" + channel + "/mls",
               {{"messages", {{{"recipient_id", r.id}, {"kind", "welcome"}, {"data", welcome}}}}},
               founder.token);
        auto inbox = c.api("GET", "/mls/inbox", nullptr, r.token);
        if (inbox["messages"].empty()) throw std::runtime_error("the welcome did not arrive");
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return done.load() / secs;
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  // At least one round, since summary() indexes into its values.
  int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  // The process id keeps the data folders of simultaneous runs apart.
  auto data = std::filesystem::temp_directory_path() / ("tarnholm-bench-" + std::to_string(::getpid()));
  Config cfg;
  // Port 0 lets the system choose a free one; the real number is read from app.port() after the
  // start.
  cfg.listen_port = 0;
  cfg.data_dir = data;
  cfg.threads = threads;
  // The per-connection frame limit would measure the limiter, not the fan-out: it is lifted here.
  const double default_rate = cfg.gateway_rate;
  cfg.gateway_rate = 1e6;
  // A thousand subscribers come from one account and one address; the defaults would turn them away.
  cfg.max_gateway_per_account = 2000;
  cfg.max_connections_per_address = 20000;
  App app(cfg);
  app.start();
  auto port = app.port();
  std::printf("server: %d I/O threads, %d REST workers, %u hardware threads, %d rounds per figure\n",
              cfg.threads, cfg.workers, std::thread::hardware_concurrency(), rounds);
  std::printf("overridden: gateway rate %.0f frames/s per connection (the server's default is %.0f); "
              "%d gateway sockets per account, %d connections per address\n",
              cfg.gateway_rate, default_rate, cfg.max_gateway_per_account, cfg.max_connections_per_address);
  try {
    Conn c(port);
    auto a = signup(c, "bencher");
    std::string server = c.api("POST", "/servers", {{"name", "Bench"}}, a.token)["server"]["id"];
    std::string channel = c.api("GET", "/servers/" + server + "/channels", nullptr, a.token)[0]["id"];
    std::printf("machine load average: %s", [] {
      std::FILE* f = std::fopen("/proc/loadavg", "r");
      // Static because the pointer is used after the lambda returns. The text brings its own
      // newline, and "?" is printed where the file cannot be opened.
      static char buf[128] = "?\n";
      if (f) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
      }
      return buf;
    }());
    fan_out_rounds(port, a, channel, 1, 20000, rounds);
    fan_out_rounds(port, a, channel, 100, 2000, rounds);
    fan_out_rounds(port, a, channel, 1000, 300, rounds);
    history_rounds(port, a, channel, 50, 5.0, rounds);
    // The MLS rounds get a channel of their own, created with e2ee set, apart from the one used
    // for fan-out and history.
    std::string vault = c.api("POST", "/servers/" + server + "/channels",
                               {{"name", "vault"}, {"kind", "text"}, {"e2ee", true}}, a.token)["id"];
    std::vector<double> mls;
    // 8 workers x 400 make 3200 round trips per round; r goes in to keep the account names
    // distinct.
    for (int r = 0; r < rounds; ++r) mls.push_back(mls_round_trips(port, c, a, server, vault, 8, 400, r));
    std::printf("MLS claim + send + inbox, 8 workers x 400 round trips: round trips/s %s\n",
                summary(mls, "%.0f").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    // By now the client c is gone with the try block. The server is stopped and waited for before
    // its data folder is deleted, here and on the normal way out.
    app.stop();
    app.wait();
    std::filesystem::remove_all(data);
    return 1;
  }
  app.stop();
  app.wait();
  std::filesystem::remove_all(data);
  return 0;
}
