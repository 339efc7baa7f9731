// Load figures for the real server binary over loopback: REST latency while thousands of idle
// connections and hundreds of signed-in gateway sockets are held, the server's memory while many
// slow uploads trickle in, and how many frames one account gets stored across many sockets.
// Every loop is bounded in count and time; the server is stopped at the end.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdleConnections = 2000;
constexpr int kAccounts = 50, kSocketsPerAccount = 10;  // 500 signed-in gateway sockets
constexpr int kRestSamples = 400;
constexpr int kSlowUploads = 100;
// 2 << 20 is 2,097,152 bytes, or 2 MiB; the report shifts it back by 20 to print MiB.
constexpr std::size_t kUploadBytes = 2 << 20;
constexpr int kFloodSockets = 20;
constexpr auto kFloodTime = std::chrono::seconds(3);

// The server binary with limits lifted far enough for the load below, on its own data folder.
struct Server {
  std::filesystem::path data;
  std::unique_ptr<bench::ServerProcess> process;
  std::uint16_t port = 0;

  explicit Server(const std::string& bin) {
    data = std::filesystem::temp_directory_path() / ("tarnholm-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    process = std::make_unique<bench::ServerProcess>(
        bin,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", data.string(), "--max-connections", "20000",
                                 "--max-connections-per-address", "20000", "--max-gateway-per-account", "100",
                                 "--signups-per-hour", "0", "--gateway-rate", "20", "--account-frame-rate", "40",
                                 "--gateway-idle-seconds", "600", "--threads", "2"},
        data / "server.log");
    // The server was told to listen on port 0, which lets the system choose a free one, so the
    // real number has to be asked for here.
    port = process->port();
  }
  ~Server() {
    // The server has to be gone before its folder is removed, or it could still be writing there.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    process.reset();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  double rss_mib() const { return process->rss_mib(); }
};

struct Gateway {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;
  // Blocks through connect, handshake and sign-in, and returns after the first message that
  // follows the auth frame. That message is dropped, so the buffer starts empty.
  Gateway(std::uint16_t port, const std::string& token) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/gateway");
    ws.write(asio::buffer(json{{"op", "auth"}, {"token", token}}.dump()));
    ws.read(buf);
    buf.consume(buf.size());
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is p times the count, cut to a whole number and held to the last element: 400
  // samples give index 200 for p50 and 396 for p99. An empty list gives 0.
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft descriptor limit to the hard one, since this process holds over 2,500 sockets
  // at once. It comes before the server starts because a child process inherits the limit.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  std::signal(SIGPIPE, SIG_IGN);

  Server server(TARNHOLM_SERVER_BIN);
  std::printf("server started, RSS %.1f MiB\n", server.rss_mib());
  bench::Http rest(server.port);

  // Accounts, one server they all share, and its text channel.
  std::vector<std::string> tokens;
  for (int i = 0; i < kAccounts; ++i) {
    auto r = rest.request("POST", "/api/auth/register", {{"username", "load" + std::to_string(i)}, {"password", "password123"}});
    tokens.push_back(json::parse(r.body())["access_token"]);
  }
  std::string server_id = json::parse(rest.request("POST", "/api/servers", {{"name", "Load"}}, tokens[0]).body())["server"]["id"];
  std::string code = json::parse(rest.request("POST", "/api/servers/" + server_id + "/invites", json::object(), tokens[0]).body())["code"];
  // Starts at 1 because account 0 made the server and belongs to it already.
  for (int i = 1; i < kAccounts; ++i) rest.request("POST", "/api/invites/" + code, nullptr, tokens[i]);
  std::string channel;
  for (auto& c : json::parse(rest.request("GET", "/api/servers/" + server_id + "/channels", nullptr, tokens[0]).body())) {
    if (c["kind"] == "text") channel = c["id"];
  }

  // 1. REST latency, alone and then with idle connections and signed-in sockets held.
  auto sample = [&](const char* label) {
    std::vector<double> ms;
    for (int i = 0; i < kRestSamples; ++i) {
      auto t0 = Clock::now();
      // One request at a time over one kept-alive connection, with the token changing each time:
      // 400 samples over 50 accounts make 8 each. The time covers reading the whole answer, but
      // not parsing it.
      auto r = rest.request("GET", "/api/channels/" + channel + "/messages?limit=50", nullptr, tokens[i % kAccounts]);
      if (r.result_int() != 200) throw std::runtime_error("history failed: " + r.body());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("REST history (%s): p50 %.2f ms, p99 %.2f ms over %d requests; server RSS %.1f MiB\n", label,
                percentile(ms, 0.5), percentile(ms, 0.99), kRestSamples, server.rss_mib());
  };
  sample("quiet");
  {
    // Declared before the sockets, so that it outlives them. They close at the end of the block,
    // and the upload part starts without them.
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->connect({asio::ip::make_address("127.0.0.1"), server.port});
      idle.push_back(std::move(s));
    }
    std::vector<std::unique_ptr<Gateway>> sockets;
    auto t0 = Clock::now();
    for (int a = 0; a < kAccounts; ++a) {
      for (int k = 0; k < kSocketsPerAccount; ++k) sockets.push_back(std::make_unique<Gateway>(server.port, tokens[a]));
    }
    std::printf("held %d idle connections and %zu signed-in gateway sockets (sockets opened in %.1f s)\n",
                kIdleConnections, sockets.size(), std::chrono::duration<double>(Clock::now() - t0).count());
    sample("2,000 idle + 500 gateway");
  }

  // 2. Server memory while many uploads trickle in slowly.
  {
    double before = server.rss_mib(), peak = before;
    const std::string boundary = "loadbound";
    std::string head_part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    std::string tail_part = "\r\n--" + boundary + "--\r\n";
    // Content-Length counts the multipart framing as well as the 2 MiB of file data; the server
    // needs the exact sum to know where the request ends.
    std::size_t total = head_part.size() + kUploadBytes + tail_part.size();
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> ups;
    for (int i = 0; i < kSlowUploads; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->connect({asio::ip::make_address("127.0.0.1"), server.port});
      // Each request sends its headers and the start of its file part right away, so all 100
      // uploads are open before the first file data goes out.
      std::string head = "POST /api/uploads HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokens[i % kAccounts] +
                         "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                         "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head_part;
      asio::write(*s, asio::buffer(head));
      ups.push_back(std::move(s));
    }
    const std::size_t piece = 64 * 1024;
    std::string filler(piece, 'z');
    auto t0 = Clock::now();
    // 2 MiB in pieces of 64 KiB makes 32 turns. Each turn gives every upload one piece and then
    // sleeps 50 ms, so the data takes at least 1.6 s and memory is sampled 32 times on the way.
    for (std::size_t sent = 0; sent < kUploadBytes; sent += piece) {
      std::size_t n = std::min(piece, kUploadBytes - sent);
      for (auto& s : ups) asio::write(*s, asio::buffer(filler.data(), n));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peak = std::max(peak, server.rss_mib());
    }
    int created = 0;
    for (auto& s : ups) {
      asio::write(*s, asio::buffer(tail_part));
      beast::flat_buffer b;
      http::response<http::string_body> res;
      beast::error_code ec;
      http::read(*s, b, res, ec);
      // Adds 1 for an answer read without error and with status 201, else 0, so a refused or
      // broken upload lowers the count and does not end the run.
      created += !ec && res.result_int() == 201;
      peak = std::max(peak, server.rss_mib());
    }
    std::printf("%d slow uploads of %zu MiB each over %.1f s (%d stored): server RSS %.1f MiB before, peak %.1f MiB"
                " (growth %.1f MiB for %zu MiB in flight)\n",
                kSlowUploads, kUploadBytes >> 20, std::chrono::duration<double>(Clock::now() - t0).count(), created,
                before, peak, peak - before, (kUploadBytes >> 20) * kSlowUploads);
  }

  // 3. Frames one account gets stored across many sockets.
  {
    std::string flood_channel =
        json::parse(rest.request("POST", "/api/servers/" + server_id + "/channels", {{"name", "flood"}, {"kind", "text"}}, tokens[0]).body())["id"];
    std::vector<std::thread> threads;
    std::atomic<long> sent{0};
    // One deadline for all threads, set before they connect, so the time spent signing in comes
    // out of the three seconds.
    auto end = Clock::now() + kFloodTime;
    for (int i = 0; i < kFloodSockets; ++i) {
      threads.emplace_back([&] {
        Gateway g(server.port, tokens[0]);
        std::string frame = json{{"op", "message"}, {"channel_id", flood_channel}, {"body", "flood"}}.dump();
        while (Clock::now() < end) {
          g.ws.write(asio::buffer(frame));
          ++sent;
          // The pause allows just under 1,000 frames a second per socket, far above the account's
          // 40, so the sockets together press hard on the account budget.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& t : threads) t.join();
    // Frames already written may still be waiting in the server; they get half a second to be
    // handled before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long stored = 0;
    std::string before;
    for (int page = 0; page < 1000; ++page) {
      auto r = json::parse(rest.request("GET", "/api/channels/" + flood_channel + "/messages?limit=100" +
                                                (before.empty() ? "" : "&before=" + before),
                                            nullptr, tokens[0]).body());
      if (!r.is_array() || r.empty()) break;
      stored += static_cast<long>(r.size());
      // The last id of a page is the cursor for the next, which relies on pages running from
      // newest to oldest. An empty page ends the walk, and 1,000 pages of 100 bound it at 100,000
      // messages.
      before = r.back()["id"];
    }
    double secs = std::chrono::duration<double>(kFloodTime).count();
    // The rate includes any burst. Should 80 come on top of 40 a second, three seconds allow 80 +
    // 120 = 200 stored messages, printed as 67 per second.
    std::printf("one account, %d sockets, %.0f s, account budget 40/s (burst 80): %ld frames sent, %ld stored (%.0f stored per second)\n",
                kFloodSockets, secs, sent.load(), stored, stored / secs);
  }
  std::printf("server RSS at the end %.1f MiB\n", server.rss_mib());
  return 0;
}
