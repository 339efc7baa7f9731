// What a registered user (or anyone) can send to take the server down, against the real binary:
// after every case the process is still running and still answers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <boost/beast/websocket.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"

using namespace tarnholm::server::test;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// One signed-in founder with a server, a text channel, a category and a second member; shared by
// every case of the suite.
struct World {
  ServerProcess p{{"--gateway-rate", "1000"}};
  TestServer::Account owner, member;
  std::string server, text, category;

  World() {
    owner = p.signup("founder");
    member = p.signup("member");
    server = p.api("POST", "/servers", {{"name", "Keep"}}, owner.token).j()["server"]["id"];
    for (auto& c : p.api("GET", "/servers/" + server + "/channels", nullptr, owner.token).j()) {
      if (c["kind"] == "text") text = c["id"];
    }
    category = p.api("POST", "/servers/" + server + "/categories", {{"name", "cat"}}, owner.token).j()["id"];
    std::string code = p.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
    p.api("POST", "/invites/" + code, nullptr, member.token);
  }

  // The server is up and still serves a signed-in request.
  void expect_alive(const std::string& after) {
    ASSERT_TRUE(p.alive()) << "the server died after: " << after << "\n" << p.log();
    EXPECT_EQ(p.api("GET", "/auth/me", nullptr, owner.token).status, 200) << "after: " << after;
  }
};

World& world() {
  static World w;
  return w;
}

std::string multipart(const std::string& boundary, const std::string& part_head, const std::string& data) {
  return "--" + boundary + "\r\n" + part_head + "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

}  // namespace

TEST(Hostile, RestBodiesNeverCrashOrAnswer500) {
  auto& w = world();
  const std::string deep_roles = "{\"role_ids\":" + nested(200000) + "}";
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  const std::string long_quoted(2 << 20, 'q');
  const std::string bnd = "b0undary";
  struct Case {
    const char* what;
    std::string method, path, body, content_type;
    std::set<int> expect;
  };
  const std::vector<Case> cases = {
      {"nested role_ids on a channel", "PATCH", "/channels/" + w.text, deep_roles, "application/json", {400}},
      {"nested role_ids on a category", "PATCH", "/categories/" + w.category, deep_roles, "application/json", {400}},
      {"nested object as a server name", "POST", "/servers", deep_object, "application/json", {400}},
      {"nesting just inside the bound", "PATCH", "/channels/" + w.text,
       "{\"role_ids\":" + nested(63) + "}", "application/json", {400}},
      {"nested list in a reorder", "POST", "/servers/" + w.server + "/roles/reorder",
       "{\"roles\":" + nested(150000) + "}", "application/json", {400}},
      {"nested MLS deliveries", "POST", "/channels/" + w.text + "/mls",
       "{\"messages\":" + nested(500000) + "}", "application/json", {400}},
      {"nested translate body", "POST", "/translate", "{\"q\":" + nested(200000) + "}", "application/json",
       {400, 503}},
      {"unterminated JSON", "POST", "/servers", "{\"name\":\"x", "application/json", {400}},
      {"JSON that is not an object", "POST", "/servers", "[1,2,3]", "application/json", {400}},
      // Kept where the engine can store it (SQLite), refused where it cannot (PostgreSQL).
      {"NUL inside a name", "POST", "/servers/" + w.server + "/categories",
       std::string("{\"name\":\"a\\u0000b\"}"), "application/json", {201, 400}},
      {"huge integer as a position", "POST", "/servers/" + w.server + "/categories/reorder",
       "{\"categories\":[{\"id\":\"" + w.category + "\",\"position\":1e400}]}", "application/json", {400}},
      {"unsigned overflow as a permission", "POST", "/servers/" + w.server + "/roles",
       "{\"name\":\"r\",\"permissions\":18446744073709551615}", "application/json", {400}},
      {"a long multipart boundary", "POST", "/uploads", multipart(std::string(15000, 'x'), "", "data"),
       "multipart/form-data; boundary=\"" + std::string(15000, 'x') + "\"", {400}},
      {"a long part header", "POST", "/uploads",
       multipart(bnd, "Content-Disposition: form-data; name=\"file\"; filename=\"" + long_quoted + "\"", "abc"),
       "multipart/form-data; boundary=" + bnd, {400}},
      {"a long part content type", "POST", "/uploads",
       multipart(bnd, "Content-Disposition: form-data; name=\"file\"; filename=\"a\"\r\nContent-Type: " +
                          std::string(7000, 'a') + "/" + std::string(1000, 'b'),
                 "abc"),
       "multipart/form-data; boundary=" + bnd, {201}},
      {"an unclosed quote in the boundary", "POST", "/uploads", "x", "multipart/form-data; boundary=\"abc", {400}},
      {"a long event time", "POST", "/servers/" + w.server + "/events",
       "{\"title\":\"t\",\"kind\":\"raid\",\"starts_at\":\"2030-01-01T20:00:00." + std::string(30, '1') + "Z\"}",
       "application/json", {400}},
      {"a long translate language", "POST", "/translate",
       "{\"q\":\"hi\",\"target\":\"" + std::string(100000, 'a') + "\"}", "application/json", {400, 503}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h{{"authorization", "Bearer " + w.owner.token},
                                         {"content-type", c.content_type}};
    auto r = http_call(w.p.port(), c.method, "/api" + c.path, c.body, h);
    EXPECT_TRUE(c.expect.count(r.status)) << c.what << ": " << r.status << " " << r.body.substr(0, 200);
    w.expect_alive(c.what);
  }
}

TEST(Hostile, QueryTextNeverAnswers500) {
  auto& w = world();
  struct Case {
    const char* what;
    std::string query;
    int expect;
  };
  const std::vector<Case> cases = {
      {"NUL in a search", "q=a%00b", 400},
      {"a bell in a search", "q=%07", 400},
      {"only NUL", "q=%00", 400},
      {"an escape sequence", "q=%1B%5B2J", 400},
      {"broken UTF-8", "q=%C3%28", 400},
      {"a stray percent", "q=100%", 200},
      {"quotes and operators", "q=%22a%22%20OR%20NEAR(b)%20*", 200},
      {"tab and newline are blanks", "q=a%09b%0Ac", 200},
  };
  for (const auto& c : cases) {
    auto r = w.p.api("GET", "/servers/" + w.server + "/search?" + c.query, nullptr, w.owner.token);
    EXPECT_EQ(r.status, c.expect) << c.what << ": " << r.body;
    w.expect_alive(c.what);
  }
  struct Listing {
    const char* what;
    std::string path;
    std::set<int> expect;
  };
  const std::vector<Listing> listings = {
      {"NUL as a before id", "/channels/" + w.text + "/messages?before=%00", {400}},
      {"a long limit", "/channels/" + w.text + "/messages?limit=" + std::string(5000, '9'), {400}},
      {"a negative limit", "/channels/" + w.text + "/messages?limit=-1", {400}},
      {"a NUL in a path id", "/channels/1%002/messages", {404}},
      {"an id past 64 bits", "/channels/99999999999999999999999/messages", {404}},
  };
  for (const auto& c : listings) {
    auto r = w.p.api("GET", c.path, nullptr, w.owner.token);
    EXPECT_TRUE(c.expect.count(r.status)) << c.what << ": " << r.status << " " << r.body;
    w.expect_alive(c.what);
  }
}

TEST(Hostile, GatewayFramesNeverCrash) {
  auto& w = world();
  WsClient ws(w.p.port());
  ASSERT_TRUE(ws.auth(w.member.token));
  struct Case {
    const char* what;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"nested attachments", "{\"op\":\"message\",\"channel_id\":\"" + w.text + "\",\"attachments\":" + nested(100000) + "}"},
      {"nested embeds", "{\"op\":\"message\",\"channel_id\":\"" + w.text + "\",\"embeds\":" + nested(100000, '{', '}') + "}"},
      {"a nested op", "{\"op\":" + nested(120000) + "}"},
      {"nesting in a string is only text", "{\"op\":\"message\",\"channel_id\":\"" + w.text + "\",\"body\":\"" + nested(1000) + "\"}"},
      {"NUL in a message body", "{\"op\":\"message\",\"channel_id\":\"" + w.text + "\",\"body\":\"a\\u0000b\"}"},
      {"NUL in an emoji", "{\"op\":\"react\",\"message_id\":\"1\",\"emoji\":\"\\u0000\"}"},
  };
  for (const auto& c : cases) {
    ws.send_raw(c.frame);
    w.expect_alive(c.what);
  }
  // The socket itself still works.
  ws.send({{"op", "message"}, {"channel_id", w.text}, {"body", "still here"}});
  ws.send({{"op", "subscribe"}, {"channel_id", w.text}});
  ws.send({{"op", "message"}, {"channel_id", w.text}, {"body", "still here"}});
  EXPECT_TRUE(ws.next_op("message"));
  // Text stored with a NUL is searchable without harm.
  auto r = w.p.api("GET", "/servers/" + w.server + "/search?q=still", nullptr, w.owner.token);
  EXPECT_EQ(r.status, 200) << r.body;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw connection that sends what it is told and reads what comes back, no protocol of its own.
struct RawConn {
  asio::io_context io;
  tcp::socket sock{io};
  explicit RawConn(std::uint16_t port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void send(const std::string& bytes) { asio::write(sock, asio::buffer(bytes)); }
  // What arrives within the timeout, until the peer closes; `closed` tells whether it did.
  std::string read_for(std::chrono::milliseconds timeout, bool& closed) {
    std::string out;
    closed = false;
    auto end = std::chrono::steady_clock::now() + timeout;
    sock.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      auto n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (ec) {
        closed = true;
        break;
      }
      out.append(buf, n);
    }
    sock.non_blocking(false);
    return out;
  }
  // One look without waiting: has the peer closed (or reset) the connection?
  bool peer_closed() {
    sock.non_blocking(true);
    char buf[256];
    boost::system::error_code ec;
    sock.read_some(asio::buffer(buf), ec);
    sock.non_blocking(false);
    return ec && ec != asio::error::would_block;
  }
};

std::int64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return utime + stime;
}

}  // namespace

TEST(Hostile, ConnectionFloodsAreCapped) {
  ServerProcess p{{"--max-connections-per-address", "20", "--max-gateway-per-account", "3",
                   "--gateway-idle-seconds", "2"}};
  {
    // Idle sockets from one address: past the cap they are closed at once. A connection the server
    // has not yet seen end (its own readiness probe, say) may still hold a place, so a round that
    // admits fewer than 20 is tried again; admitting more is a failure at once.
    bool admitted_exactly = false;
    for (int round = 0; round < 5 && !admitted_exactly; ++round) {
      std::vector<std::unique_ptr<RawConn>> conns;
      for (int i = 0; i < 25; ++i) conns.push_back(std::make_unique<RawConn>(p.port()));
      std::vector<char> closed(conns.size(), 0);
      auto look = [&] {
        for (std::size_t i = 0; i < conns.size(); ++i)
          if (!closed[i]) closed[i] = conns[i]->peer_closed();
        return std::count(closed.begin(), closed.end(), 1);
      };
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline && look() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Connections are taken in the order they came: once a later one has been refused, every
      // earlier one has been let in or refused too.
      conns.push_back(std::make_unique<RawConn>(p.port()));
      closed.push_back(0);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline && !(closed.back() = conns.back()->peer_closed()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto open = static_cast<long>(conns.size()) - look();
      ASSERT_LE(open, 20) << "connections past the per-address cap stayed open";
      admitted_exactly = open == 20;
      conns.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(admitted_exactly) << "the server kept refusing connections under the per-address cap";
  }
  auto a = p.signup("flood");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, a.token).status, 200);

  // Gateway sockets of one account are capped too.
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(std::make_unique<WsClient>(p.port()));
    ASSERT_TRUE(sockets.back()->auth(a.token));
  }
  WsClient fourth(p.port());
  fourth.send({{"op", "auth"}, {"token", a.token}});
  ASSERT_TRUE(fourth.closed());
  EXPECT_EQ(fourth.close_code(), 1008) << fourth.close_reason();
  sockets.clear();

  // A signed-in socket that stops answering pings is closed.
  {
    asio::io_context io;
    boost::beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), p.port()});
    ws.handshake("127.0.0.1", "/gateway");
    ws.write(asio::buffer(json{{"op", "auth"}, {"token", a.token}}.dump()));
    boost::beast::flat_buffer buf;
    ws.read(buf);  // ready
    // From here the socket is read below the WebSocket layer, which would answer pings by itself:
    // the raw bytes (pings, then the close) are taken in and never answered, until the server
    // ends the connection or a deadline far past the idle time passes.
    auto& raw = ws.next_layer();
    raw.non_blocking(true);
    boost::system::error_code ec;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      raw.read_some(asio::buffer(sink), ec);
      if (ec == asio::error::would_block) {
        ec = {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (ec) break;
    }
    EXPECT_TRUE(ec) << "the silent socket was kept open";
  }
  EXPECT_TRUE(p.alive());
}

TEST(Hostile, RunningOutOfDescriptorsDoesNotSpin) {
  ServerProcess p;
  auto a = p.signup("fds");
  // Leave the server a handful of descriptors, then connect past them.
  struct rlimit lim {64, 64};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 120; ++i) held.push_back(std::make_unique<RawConn>(p.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = cpu_ticks(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto used = cpu_ticks(p.pid()) - before;  // clock ticks, normally 100 a second
  EXPECT_LT(used, 50) << "the server spun while out of descriptors";
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, a.token).status, 200);
  EXPECT_TRUE(p.alive());
}

TEST(Hostile, BodiesNeedASignInBeforeTheyAreRead) {
  auto& w = world();
  struct Case {
    const char* what;
    std::string target, auth;
    std::uint64_t length;
    int expect;
  };
  const std::vector<Case> cases = {
      {"a large upload without a token", "/api/uploads", "", 20u << 20, 401},
      {"a large upload with a forged token", "/api/uploads", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln", 20u << 20, 401},
      {"a body to a signed-in row without a token", "/api/servers", "", 900000, 401},
      {"a body past the row's limit", "/api/servers", "Bearer " + w.owner.token, 5u << 20, 413},
      {"an upload past the upload limit", "/api/uploads", "Bearer " + w.owner.token, 200u << 20, 413},
  };
  for (const auto& c : cases) {
    RawConn conn(w.p.port());
    std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       (c.auth.empty() ? "" : "Authorization: " + c.auth + "\r\n") +
                       "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    conn.send(head);  // and not a byte of the body
    bool closed = false;
    auto answer = conn.read_for(std::chrono::seconds(3), closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.expect), 0), 0u) << c.what << ": " << answer.substr(0, 80);
    w.expect_alive(c.what);
  }
}

TEST(Hostile, SignInThrottleBehindAProxy) {
  ServerProcess p{{"--trusted-proxies", "127.0.0.1/8, ::1"}};
  p.signup("owner");
  auto login = [&](const std::string& pw, const std::string& from) {
    return http_call(p.port(), "POST", "/api/auth/login", json{{"username", "owner"}, {"password", pw}}.dump(),
                     {{"content-type", "application/json"}, {"x-forwarded-for", from}})
        .status;
  };
  // 203.0.113.0/24 and 198.51.100.0/24 are documentation ranges: only names in a header here.
  int last = 0;
  for (int i = 0; i < 8; ++i) last = login("wrong-password", "198.51.100.7");
  EXPECT_EQ(last, 429) << "the guessing address is slowed";
  EXPECT_EQ(login("password123", "198.51.100.7"), 429);
  EXPECT_EQ(login("password123", "203.0.113.5"), 200) << "the owner elsewhere is not locked out";
  // A client's own X-Forwarded-For before the proxy's is not believed past the proxy's entry.
  EXPECT_EQ(login("password123", "198.51.100.7, 203.0.113.9"), 200);

  // Without trusted proxies the header counts for nothing: rotating it does not dodge the throttle.
  ServerProcess direct;
  direct.signup("owner");
  for (int i = 0; i < 8; ++i) {
    last = http_call(direct.port(), "POST", "/api/auth/login",
                     json{{"username", "owner"}, {"password", "wrong-password"}}.dump(),
                     {{"content-type", "application/json"}, {"x-forwarded-for", "198.51.100." + std::to_string(i)}})
               .status;
  }
  EXPECT_EQ(last, 429);
}

TEST(Hostile, QuotasAndCaps) {
  ServerProcess p{{"--signups-per-hour", "3", "--upload-quota-mb", "1", "--account-frame-rate", "10",
                   "--gateway-rate", "1000"}};
  auto a = p.signup("quota1");
  p.signup("quota2");
  p.signup("quota3");
  EXPECT_EQ(p.api("POST", "/auth/register", {{"username", "quota4"}, {"password", "password123"}}).status, 429);

  auto upload = [&](std::size_t bytes) {
    std::string b = "qb";
    return http_call(p.port(), "POST", "/api/uploads",
                     multipart(b, "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"",
                               std::string(bytes, 'x')),
                     {{"authorization", "Bearer " + a.token}, {"content-type", "multipart/form-data; boundary=" + b}})
        .status;
  };
  EXPECT_EQ(upload(600 * 1024), 201);
  EXPECT_EQ(upload(600 * 1024), 413) << "past the account's upload quota";

  // One account's frames share one budget across all its sockets.
  std::string server = p.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string text;
  for (auto& c : p.api("GET", "/servers/" + server + "/channels", nullptr, a.token).j()) {
    if (c["kind"] == "text") text = c["id"];
  }
  {
    std::vector<std::unique_ptr<WsClient>> socks;
    for (int i = 0; i < 10; ++i) {
      socks.push_back(std::make_unique<WsClient>(p.port()));
      ASSERT_TRUE(socks.back()->auth(a.token));
    }
    for (int round = 0; round < 20; ++round) {
      for (auto& s : socks) s->send({{"op", "message"}, {"channel_id", text}, {"body", "spam"}});
    }
    // A socket's frames are handled in order, and one that is no JSON object is answered without
    // touching the budget: once every socket has answered one, all the spam has been handled.
    for (auto& s : socks) {
      s->send_raw("[]");
      bool answered = false;
      while (auto f = s->next_op("error")) {
        if ((answered = f->value("ref", "?") == "")) break;
      }
      ASSERT_TRUE(answered) << "a socket did not answer after its spam";
    }
  }
  auto stored = p.api("GET", "/channels/" + text + "/messages?limit=100", nullptr, a.token).j();
  EXPECT_LT(stored.size(), 60u) << "200 frames from 10 sockets in well under two seconds";
  EXPECT_GT(stored.size(), 0u);
}

// What one server may hold is a setting; at the cap the answer says so, and freeing one makes room.
TEST(Hostile, ServerCapsAreSettings) {
  ServerProcess p{{"--max-categories", "2", "--max-invites", "2", "--max-events", "2", "--max-open-tickets", "3",
                   "--max-open-tickets-per-member", "2"}};
  auto owner = p.signup("capowner");
  auto other = p.signup("capother");
  std::string server = p.api("POST", "/servers", {{"name", "Caps"}}, owner.token).j()["server"]["id"];
  std::string code = p.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
  ASSERT_EQ(p.api("POST", "/invites/" + code, nullptr, other.token).status, 200);
  const std::string S = "/servers/" + server;
  auto event = json{{"title", "Raid"}, {"kind", "raid"}, {"starts_at", "2030-01-01T19:00:00Z"}};
  // Events long over never count; one that began an hour ago is still under way and does.
  const std::string S2 = "/servers/" + p.api("POST", "/servers", {{"name", "Past"}}, owner.token).j()["server"]["id"].get<std::string>();
  auto past_event = json{{"title", "Old raid"}, {"kind", "raid"}, {"starts_at", "2001-01-01T19:00:00+02:00"}};
  char hour_ago[32];
  std::time_t t = std::time(nullptr) - 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(hour_ago, sizeof hour_ago, "%Y-%m-%dT%H:%M:%SZ", &tm);
  auto running_event = json{{"title", "Raid now"}, {"kind", "raid"}, {"starts_at", hour_ago}};
  auto ticket = json{{"subject", "help"}, {"body", "stuck"}};

  struct Case {
    const char* what;
    std::string path;
    json body;
    std::string token;
    int room;          // further ones that fit before the cap
    int status;        // answer at the cap
    const char* says;  // part of the error text
    std::function<void(const std::string& made)> free_one;  // undoes one; empty when nothing can
  };
  std::vector<Case> cases = {
      {"categories", S + "/categories", {{"name", "c"}}, owner.token, 2, 400, "2 categories, its limit",
       [&](const std::string& id) { EXPECT_EQ(p.api("DELETE", "/categories/" + id, nullptr, owner.token).status, 204); }},
      // One invite is already out (the one the second member used, which never runs out).
      {"invites", S + "/invites", json::object(), owner.token, 1, 400, "2 usable invites, its limit", nullptr},
      {"events", S + "/events", event, owner.token, 2, 400, "2 events, its limit", nullptr},
      {"events long over", S2 + "/events", past_event, owner.token, 3, 201, "", nullptr},
      {"events under way", S2 + "/events", running_event, owner.token, 2, 400, "2 events, its limit", nullptr},
      {"tickets of one member", S + "/tickets", ticket, other.token, 2, 429, "2 open tickets here, the limit",
       [&](const std::string& id) {
         EXPECT_EQ(p.api("POST", "/tickets/" + id + "/close", {{"resolution", "done"}}, owner.token).status, 204);
       }},
      // The member's two open ones (one was closed and reopened above) count toward the server's three.
      {"tickets of the server", S + "/tickets", ticket, owner.token, 1, 429, "3 open tickets, its limit", nullptr},
  };
  for (const auto& c : cases) {
    std::string made;
    for (int i = 0; i < c.room; ++i) {
      auto r = p.api("POST", c.path, c.body, c.token);
      ASSERT_EQ(r.status, 201) << c.what << " #" << i << ": " << r.body;
      if (r.j().contains("id")) made = r.j()["id"];
    }
    auto over = p.api("POST", c.path, c.body, c.token);
    EXPECT_EQ(over.status, c.status) << c.what << ": " << over.body;
    EXPECT_NE(over.j().value("error", over.body).find(c.says), std::string::npos) << c.what << ": " << over.body;
    if (c.free_one) {
      c.free_one(made);
      EXPECT_EQ(p.api("POST", c.path, c.body, c.token).status, 201) << c.what << " after one was freed";
    }
  }
  ASSERT_TRUE(p.alive()) << p.log();
}

// Tickets come back newest first, a page at a time; members see only their own.
TEST(Hostile, TicketListIsPaged) {
  ServerProcess p{{"--max-open-tickets-per-member", "100"}};
  auto staff = p.signup("pagestaff");
  auto member = p.signup("pagemember");
  std::string server = p.api("POST", "/servers", {{"name", "Pages"}}, staff.token).j()["server"]["id"];
  std::string code = p.api("POST", "/servers/" + server + "/invites", json::object(), staff.token).j()["code"];
  ASSERT_EQ(p.api("POST", "/invites/" + code, nullptr, member.token).status, 200);
  const std::string T = "/servers/" + server + "/tickets";
  std::map<int, std::string> id_of;  // number -> id
  for (int i = 1; i <= 7; ++i) {
    auto& who = i % 2 ? member : staff;  // odd numbers are the member's
    auto r = p.api("POST", T, {{"subject", "t" + std::to_string(i)}, {"body", "b"}}, who.token).j();
    id_of[r["number"].get<int>()] = r["id"];
  }

  struct Case {
    const char* what;
    bool as_staff;
    std::string query;
    std::vector<int> numbers;  // expected, in order; empty with status != 200
    int status = 200;
  };
  std::vector<Case> cases = {
      {"first page", true, "?limit=3", {7, 6, 5}},
      {"next page", true, "?limit=3&before=" + id_of[5], {4, 3, 2}},
      {"last, short page", true, "?limit=3&before=" + id_of[2], {1}},
      {"past the end", true, "?limit=3&before=" + id_of[1], {}},
      {"no limit given", true, "", {7, 6, 5, 4, 3, 2, 1}},
      {"a member's own, paged", false, "?limit=2", {7, 5}},
      {"a member's next page", false, "?limit=2&before=" + id_of[5], {3, 1}},
      {"a member paging from staff's ticket", false, "?limit=9&before=" + id_of[4], {3, 1}},
      {"a limit past the largest page is clamped", true, "?limit=100000", {7, 6, 5, 4, 3, 2, 1}},
      {"limit zero", true, "?limit=0", {}, 400},
      {"limit not a number", true, "?limit=abc", {}, 400},
      {"before not an id", true, "?before=x%00y", {}, 400},
  };
  for (const auto& c : cases) {
    auto r = p.api("GET", T + c.query, nullptr, c.as_staff ? staff.token : member.token);
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) continue;
    std::vector<int> got;
    for (const auto& t : r.j()) got.push_back(t["number"].get<int>());
    EXPECT_EQ(got, c.numbers) << c.what;
  }
  ASSERT_TRUE(p.alive()) << p.log();
}

TEST(Hostile, EndedSignInsCloseTheirSockets) {
  auto& w = world();
  auto u = w.p.signup("ender");
  WsClient ws(w.p.port());
  ASSERT_TRUE(ws.auth(u.token));
  auto fresh = w.p.api("POST", "/auth/refresh", {{"refresh_token", u.refresh}});
  ASSERT_EQ(fresh.status, 200);
  // The old refresh token comes back: both holders lose the sign-in, sockets included.
  EXPECT_EQ(w.p.api("POST", "/auth/refresh", {{"refresh_token", u.refresh}}).status, 401);
  ASSERT_TRUE(ws.closed());
  EXPECT_EQ(ws.close_code(), 4001);
}

TEST(Hostile, PrivacyOfPeopleAndChannels) {
  auto& w = world();
  auto stranger = w.p.signup("stranger");
  // Accounts cannot be enumerated by id.
  EXPECT_EQ(w.p.api("GET", "/users/" + w.owner.id, nullptr, stranger.token).status, 404);
  EXPECT_EQ(w.p.api("GET", "/users/" + w.owner.id, nullptr, w.member.token).status, 200);
  EXPECT_EQ(w.p.api("GET", "/users/" + stranger.id, nullptr, stranger.token).status, 200);

  // Another server's channel answers exactly like a missing one.
  auto mine = w.p.api("POST", "/servers", {{"name", "Other"}}, stranger.token).j()["server"]["id"].get<std::string>();
  (void)mine;
  auto theirs = w.p.api("GET", "/channels/" + w.text + "/overrides", nullptr, stranger.token);
  auto missing = w.p.api("GET", "/channels/999999999/overrides", nullptr, stranger.token);
  EXPECT_EQ(theirs.status, missing.status);
  EXPECT_EQ(theirs.body, missing.body);
  auto cat_theirs = w.p.api("PATCH", "/categories/" + w.category, {{"name", "x"}}, stranger.token);
  auto cat_missing = w.p.api("PATCH", "/categories/999999999", {{"name", "x"}}, stranger.token);
  EXPECT_EQ(cat_theirs.body, cat_missing.body);
}

TEST(Hostile, EncryptedChannelsStayEncrypted) {
  auto& w = world();
  std::string vault = w.p.api("POST", "/servers/" + w.server + "/channels",
                              {{"name", "vault"}, {"kind", "text"}, {"e2ee", true}}, w.owner.token)
                          .j()["id"];
  std::string role = w.p.api("POST", "/servers/" + w.server + "/roles", {{"name", "inner"}}, w.owner.token).j()["id"];
  ASSERT_EQ(w.p.api("PATCH", "/channels/" + vault, {{"role_ids", {role}}}, w.owner.token).status, 200);
  const std::string blob = "AAEC";  // base64 of three bytes
  struct Case {
    const char* what;
    json body;
    int expect;
  };
  const std::vector<Case> cases = {
      {"a Welcome to a member who cannot see the channel",
       {{"messages", {{{"recipient_id", w.member.id}, {"kind", "welcome"}, {"data", blob}}}}}, 400},
      {"a Welcome to one who can", {{"messages", {{{"recipient_id", w.owner.id}, {"kind", "welcome"}, {"data", blob}}}}}, 204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.p.api("POST", "/channels/" + vault + "/mls", c.body, w.owner.token).status, c.expect) << c.what;
  }
  EXPECT_EQ(w.p.api("POST", "/channels/" + w.text + "/mls",
                    {{"messages", {{{"recipient_id", w.member.id}, {"kind", "commit"}, {"data", blob}}}}}, w.owner.token)
                .status,
            400)
      << "deliveries travel only within encrypted channels";

  WsClient ws(w.p.port());
  ASSERT_TRUE(ws.auth(w.owner.token));
  ws.send({{"op", "subscribe"}, {"channel_id", vault}});
  ws.send({{"op", "message"}, {"channel_id", vault}, {"body", "in the clear"}});
  auto err = ws.next_op("error");
  ASSERT_TRUE(err);
  ws.send({{"op", "message"}, {"channel_id", vault}, {"body", "in the clear"}, {"ciphertext", blob}});
  ASSERT_TRUE(ws.next_op("error"));
  ws.send({{"op", "message"}, {"channel_id", vault}, {"body", ""}, {"ciphertext", blob}});
  auto ok = ws.next_op("message");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["message"]["body"], "");
}

TEST(Hostile, MlsInboxIsBoundedAndPaged) {
  ServerProcess p{{"--mls-inbox-mb", "6"}};
  auto a = p.signup("sender");
  auto b = p.signup("receiver");
  std::string server = p.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = p.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  p.api("POST", "/invites/" + code, nullptr, b.token);
  // One sender may fill only a fifth of an inbox, so eight members take turns to fill it.
  std::vector<decltype(a)> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(p.signup("sender" + std::to_string(i)));
    p.api("POST", "/invites/" + code, nullptr, senders.back().token);
  }
  std::string vault = p.api("POST", "/servers/" + server + "/channels", {{"name", "v"}, {"e2ee", true}}, a.token).j()["id"];
  std::string big(900 * 1024, '\x01');
  // Each a commit for the next epoch of the channel's group (its clear MLS header), so only the
  // inbox bound can refuse it.
  auto commit = [&](int epoch) {
    std::string header("\x00\x01\x00\x02", 4);
    header += static_cast<char>(vault.size()) + vault;
    for (int s = 56; s >= 0; s -= 8) header += static_cast<char>(static_cast<std::uint64_t>(epoch) >> s);
    header += '\x03';
    return tarnholm::server::crypto::base64_encode(header + big);
  };
  int accepted = 0, refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = p.api("POST", "/channels/" + vault + "/mls",
                   {{"messages", {{{"recipient_id", b.id}, {"kind", "commit"}, {"data", commit(accepted)}}}}},
                   senders[i].token);
    (r.status == 204 ? accepted : refused) += 1;
    if (r.status != 204) {
      EXPECT_EQ(r.status, 429) << r.body;
    }
  }
  EXPECT_EQ(accepted, 6) << "six of 900 KiB fit in 6 MiB";
  EXPECT_EQ(refused, 2);
  auto first = p.api("GET", "/mls/inbox", nullptr, b.token);
  ASSERT_EQ(first.status, 200);
  auto page = first.j();
  EXPECT_LT(page["messages"].size(), 6u) << "one answer is bounded by bytes";
  EXPECT_LE(first.body.size(), 4u << 20) << "the answer as sent, JSON and base64 included";
  EXPECT_TRUE(page["more"].get<bool>());
  auto next = p.api("GET", "/mls/inbox", nullptr, b.token);
  EXPECT_LE(next.body.size(), 4u << 20);
  auto second = next.j();
  EXPECT_EQ(page["messages"].size() + second["messages"].size(), 6u);
  EXPECT_FALSE(second["more"].get<bool>());
}

TEST(Hostile, PagesCarrySecurityHeaders) {
  auto bundle = temp_dir("bundle");
  std::ofstream(bundle / "index.html") << "<!doctype html><title>t</title>";
  ServerProcess p{{"--bundle", bundle.string()}};
  auto r = http_call(p.port(), "GET", "/channels/1");
  ASSERT_EQ(r.status, 200);
  auto csp = r.headers["content-security-policy"];
  EXPECT_NE(csp.find("'wasm-unsafe-eval'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos) << csp;
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
  std::filesystem::remove_all(bundle);
}

// Bodies that trickle in hold their room until answered: one account cannot pin more than its
// share of memory, uploads on their way count against the quota, and nothing outside the API takes
// a body at all. Someone else is still served meanwhile, and the room comes back once they go.
TEST(Hostile, BodiesInFlightAreBounded) {
  ServerProcess p{{"--upload-quota-mb", "40", "--max-upload-mb", "25"}};
  auto slow = p.signup("trickler");
  auto other = p.signup("bystander");
  auto start = [&](const std::string& target, const std::string& token, std::uint64_t length) {
    auto conn = std::make_unique<RawConn>(p.port());
    conn->send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
               (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n{");
    return conn;
  };
  auto answer_of = [](RawConn& conn) {
    bool closed = false;
    return conn.read_for(std::chrono::milliseconds(1500), closed).substr(0, 12);
  };

  // Key packages take bodies of up to 8 MiB in memory: three of them are one account's share.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(start("/api/keys/packages", slow.token, 8u << 20));
  for (auto& c : held) EXPECT_EQ(answer_of(*c), "") << "still reading";
  auto fourth = start("/api/keys/packages", slow.token, 8u << 20);
  EXPECT_EQ(answer_of(*fourth), "HTTP/1.1 503");
  EXPECT_EQ(p.api("POST", "/servers", {{"name", "served"}}, other.token).status, 201) << "another account is served";

  // Uploads on their way count against the uploader's quota with what they have stored.
  auto up1 = start("/api/uploads", slow.token, 20u << 20);
  auto up2 = start("/api/uploads", slow.token, 15u << 20);
  EXPECT_EQ(answer_of(*up1), "");
  EXPECT_EQ(answer_of(*up2), "");
  auto up3 = start("/api/uploads", slow.token, 10u << 20);
  EXPECT_EQ(answer_of(*up3), "HTTP/1.1 413");

  // Outside the API no body is read, signed in or not.
  for (const char* target : {"/", "/index.html", "/uploads/x.png", "/no/such/page"}) {
    auto c = start(target, "", 1u << 20);
    EXPECT_EQ(answer_of(*c), "HTTP/1.1 413") << target;
  }

  // Hanging up gives the room back.
  held.clear();
  fourth.reset();
  up1.reset();
  up2.reset();
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    auto again = start("/api/keys/packages", slow.token, 8u << 20);
    freed = answer_of(*again).empty();
  }
  EXPECT_TRUE(freed);
  EXPECT_TRUE(p.alive());
}
