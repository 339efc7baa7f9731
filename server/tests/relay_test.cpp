// The /livekit pass-through against the real binary, with a media server stand-in here that
// misbehaves on purpose: nothing sent through it, nor anything it answers, may hold the workers
// that answer REST, and after every case both sides still answer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"

using namespace tarnholm::server::test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kKey = "relaykey";
constexpr const char* kSecret = "a-long-enough-livekit-secret-for-relay-tests";

// Answers by path: /ok, /continue (an interim 100 first), /head (a length, no body), /echo,
// /slow (never answers), /huge (a body far past any limit), /rtc/validate; and the room service
// (list, remove, update) over the rooms it is told of, keeping a log of the changes asked for.
class Upstream {
 public:
  void seat(const std::string& room, const std::string& identity, bool can_publish) {
    std::lock_guard lock(mu_);
    rooms_[room][identity] = can_publish;
  }
  // The changes asked of the room service so far, one line each.
  std::vector<std::string> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  bool wait_for_change(const std::string& line, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto c = changes();
      if (std::find(c.begin(), c.end(), line) != c.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Upstream() {
    stopping_ = true;
    // A blocking accept is not woken by closing its socket: one more connection wakes it.
    {
      asio::io_context io;
      tcp::socket wake(io);
      beast::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& t : handlers_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_; }

 private:
  void loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket s) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req, ec);
    if (ec) return;
    ++requests_;
    std::string target(req.target().substr(0, req.target().find('?')));
    auto send = [&](const std::string& raw) { asio::write(s, asio::buffer(raw), ec); };
    const std::string twirp = "/twirp/livekit.RoomService/";
    if (target.rfind(twirp, 0) == 0) {
      auto [status, body] = room_service(target.substr(twirp.size()), req);
      send("HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (target == "/rtc/validate") {
      send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess");
    } else if (target == "/ok") {
      send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: "
          "session=upstream\r\nContent-Length: 4\r\n\r\nfine");
    } else if (target == "/continue") {
      send("HTTP/1.1 100 Continue\r\n\r\n");
      send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal");
    } else if (target == "/head") {
      send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1234\r\n\r\n");
    } else if (target == "/echo") {
      send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.body().size()) + "\r\n\r\n" +
           req.body());
    } else if (target == "/huge") {
      send("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
      std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 1600 && !ec && !stopping_; ++i) send(chunk);
    } else if (target == "/slow") {
      for (int i = 0; i < 300 && !stopping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Only with a token that grants administration of the very room named.
  std::pair<int, std::string> room_service(const std::string& method,
                                           const http::request<http::string_body>& req) {
    auto auth = std::string(req[http::field::authorization]);
    auto claims_text = auth.rfind("Bearer ", 0) == 0
                           ? tarnholm::server::crypto::jwt_verify(kSecret, auth.substr(7))
                           : std::nullopt;
    json body = json::parse(req.body(), nullptr, false);
    if (!claims_text || !body.is_object() || !body.contains("room")) return {401, "{}"};
    json claims = json::parse(*claims_text);
    std::string room = body["room"];
    if (claims["video"].value("roomAdmin", false) != true ||
        claims["video"].value("room", "") != room) {
      return {403, "{}"};
    }
    std::lock_guard lock(mu_);
    auto& seats = rooms_[room];
    if (method == "ListParticipants") {
      json list = json::array();
      for (auto& [identity, publish] : seats) {
        list.push_back({{"identity", identity},
                        {"permission", {{"canPublish", publish}, {"canSubscribe", true}}}});
      }
      return {200, json{{"participants", list}}.dump()};
    }
    std::string identity = body.value("identity", "");
    if (!seats.count(identity)) return {404, "{}"};
    if (method == "RemoveParticipant") {
      seats.erase(identity);
      changes_.push_back("remove " + room + " " + identity);
      return {200, "{}"};
    }
    if (method == "UpdateParticipant") {
      bool publish =
          body["permission"].value("can_publish", body["permission"].value("canPublish", false));
      seats[identity] = publish;
      changes_.push_back("update " + room + " " + identity + " publish=" + (publish ? "1" : "0"));
      return {200, "{}"};
    }
    return {404, "{}"};
  }

  std::map<std::string, std::map<std::string, bool>> rooms_;
  std::vector<std::string> changes_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

// A raw exchange: `head` sent, then (after an interim answer, when `body_after_100`) the body;
// returns everything read until the server closes.
std::string raw_exchange(std::uint16_t port, const std::string& head,
                         const std::string& body_after_100 = "", std::string* interim = nullptr) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(std::chrono::seconds(30));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(head));
  beast::flat_buffer buf;
  if (!body_after_100.empty()) {
    http::response_parser<http::empty_body> first;
    http::read_header(s, buf, first);
    if (interim) *interim = std::to_string(first.get().result_int());
    asio::write(s, asio::buffer(body_after_100));
  }
  std::string out(static_cast<const char*>(buf.data().data()), buf.size());
  beast::error_code ec;
  char chunk[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

struct RelayWorld {
  Upstream media;
  // Two workers: four held connections would stall every REST answer if any of them held one.
  ServerProcess p{
      {"--media-url", "http://127.0.0.1:" + std::to_string(media.port()), "--workers", "2"}};
  TestServer::Account owner = p.signup("relay-owner");

  void expect_alive(const std::string& after) {
    ASSERT_TRUE(p.alive()) << "the server died after: " << after << "\n" << p.log();
    EXPECT_EQ(p.api("GET", "/auth/me", nullptr, owner.token).status, 200) << "after: " << after;
    EXPECT_EQ(http_call(p.port(), "GET", "/livekit/ok").status, 200) << "after: " << after;
  }
};

}  // namespace

TEST(Relay, PathsThatAreNotPlainAreRefusedBeforeTheMediaServer) {
  RelayWorld w;
  const char* refused[] = {
      "/livekit//x:99999",        "/livekit//",     "/livekit/a//b",     "/livekit/../uploads/x",
      "/livekit/a/../../x",       "/livekit/./x",   "/livekit/%2e%2e/x", "/livekit/a%2fb",
      "/livekit/a%5cb",           "/livekit/a%00b",      "/livekit/%zz",
      "/livekit/x?a=%0d%0a#frag",
  };
  for (const char* target : refused) {
    int before = w.media.requests();
    auto r = http_call(w.p.port(), "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << target;
    EXPECT_EQ(w.media.requests(), before) << target << " reached the media server";
    // Its WebSocket variant too.
    auto ws = http_call(w.p.port(), "GET", target, "",
                        {{"upgrade", "websocket"},
                         {"connection", "Upgrade"},
                         {"sec-websocket-version", "13"},
                         {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(ws.status, 400) << "WebSocket " << target;
    EXPECT_EQ(w.media.requests(), before) << "WebSocket " << target << " reached the media server";
    w.expect_alive(target);
  }
}

TEST(Relay, AnswersAreTheMediaServersFinalOnesWithOurHeaders) {
  RelayWorld w;
  auto ok = http_call(w.p.port(), "GET", "/livekit/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
  EXPECT_EQ(ok.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(ok.headers["x-frame-options"], "DENY");
  EXPECT_EQ(ok.headers.count("set-cookie"), 0u)
      << "the media server may not set cookies in our origin";

  // An interim 100 from upstream is never the answer.
  auto cont = http_call(w.p.port(), "POST", "/livekit/continue", "abc");
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.body, "real");
  w.expect_alive("upstream 100");

  // HEAD: answered at once with the GET's length, no body waited for.
  auto head = http_call(w.p.port(), "HEAD", "/livekit/head");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1234");
  EXPECT_EQ(http_call(w.p.port(), "HEAD", "/livekit//x:99999").status, 400);
  w.expect_alive("HEAD");

  // A client that asks to continue gets a 100 before it sends, then the final answer.
  std::string interim;
  auto raw = raw_exchange(
      w.p.port(),
      "POST /livekit/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
      "hello", &interim);
  EXPECT_EQ(interim, "100");
  EXPECT_NE(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
  EXPECT_NE(raw.find("hello"), std::string::npos) << raw;
  w.expect_alive("Expect: 100-continue");

  // Bodies past the limit, either way.
  EXPECT_EQ(http_call(w.p.port(), "POST", "/livekit/echo", std::string(2 << 20, 'x')).status, 413);
  auto chunked = raw_exchange(
      w.p.port(), "POST /livekit/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string("200000\r\n") + std::string(0x200000, 'x') + "\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("HTTP/1.1 413"), std::string::npos) << chunked.substr(0, 200);
  auto huge = http_call(w.p.port(), "GET", "/livekit/huge");
  EXPECT_EQ(huge.status, 502);
  EXPECT_EQ(huge.body.find("xxxx"), std::string::npos);
  w.expect_alive("huge bodies");
}

TEST(Relay, HeldPassThroughsNeverStallRestAnswers) {
  RelayWorld w;
  // Four at once that old code would each have held a worker for: a media server that never
  // answers, a HEAD to it, and two clients that promise bodies they never send.
  std::vector<std::future<std::string>> held;
  held.push_back(std::async(std::launch::async, [&] {
    return std::to_string(http_call(w.p.port(), "GET", "/livekit/slow").status);
  }));
  held.push_back(std::async(std::launch::async, [&] {
    return std::to_string(http_call(w.p.port(), "HEAD", "/livekit/slow").status);
  }));
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return raw_exchange(
                 w.p.port(),
                 "POST /livekit/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab")
          .substr(0, 12);
    }));
  }
  // Wait until the media server has both slow requests, so the four are in place.
  for (int i = 0; i < 200 && w.media.requests() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(w.media.requests(), 2);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w.p.api("GET", "/auth/me", nullptr, w.owner.token).status, 200);
    for (auto& h : held) {
      EXPECT_EQ(h.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "a held pass-through was already over, so it proved nothing";
    }
  }
  // Each is cut off in the end: the slow media server by time, the silent bodies by time.
  EXPECT_EQ(held[0].get(), "502");
  EXPECT_EQ(held[1].get(), "502");
  EXPECT_EQ(held[2].get().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(held[3].get().find("HTTP/1.1 200"), std::string::npos);
  w.expect_alive("held pass-throughs");
}

TEST(Relay, NoMediaServerConfigured) {
  ServerProcess p;
  EXPECT_EQ(http_call(p.port(), "GET", "/livekit/rtc/validate").status, 503);
  EXPECT_EQ(http_call(p.port(), "HEAD", "/livekit/rtc/validate").status, 503);
  // A media server that is down: 502, and the server carries on.
  ServerProcess down({"--media-url", "http://127.0.0.1:1"});
  EXPECT_EQ(http_call(down.port(), "GET", "/livekit/rtc/validate").status, 502);
  EXPECT_TRUE(down.alive());
}

namespace {

// A server with a voice channel, its owner and a member sitting in the channel's media room.
struct VoiceWorld {
  Upstream media;
  ServerProcess p{{"--media-url", "http://127.0.0.1:" + std::to_string(media.port()),
                   "--livekit-key", kKey, "--livekit-secret", kSecret}};
  TestServer::Account owner = p.signup("voice-owner"), member = p.signup("voice-member");
  std::string server, voice, token, server_role;

  VoiceWorld() {
    server = p.api("POST", "/servers", {{"name", "Voice"}}, owner.token).j()["server"]["id"];
    for (auto& c : p.api("GET", "/servers/" + server + "/channels", nullptr, owner.token).j()) {
      if (c["kind"] == "voice") voice = c["id"];
    }
    std::string code =
        p.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
    p.api("POST", "/invites/" + code, nullptr, member.token);
  }

  void sit_down() {
    auto t = p.api("POST", "/channels/" + voice + "/voice-token", nullptr, member.token);
    ASSERT_EQ(t.status, 200) << t.body;
    token = t.j()["token"];
    EXPECT_TRUE(t.j()["can_publish"].get<bool>());
    EXPECT_LE(t.j()["expires_in"].get<int>(), 15 * 60);
    EXPECT_EQ(validate(token), 200);
    media.seat(voice, member.id, true);
  }

  int validate(const std::string& t) {
    return http_call(p.port(), "GET", "/livekit/rtc/validate?access_token=" + t).status;
  }
  int ws_validate(const std::string& t) {
    return http_call(p.port(), "GET", "/livekit/rtc?access_token=" + t, "",
                     {{"upgrade", "websocket"},
                      {"connection", "Upgrade"},
                      {"sec-websocket-version", "13"},
                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}})
        .status;
  }
};

}  // namespace

// Each change of rights reaches the media server at once, and the token taken before it is
// refused at the door.
TEST(VoiceRights, ChangesReachTheMediaServer) {
  struct Case {
    const char* name;
    std::function<void(VoiceWorld&)> before;  // set-up the change needs
    std::function<void(VoiceWorld&)> change;
    bool removed;            // else: publishing taken away
    bool room_gone = false;  // everyone leaves, the owner too
  };
  const std::vector<Case> cases = {
      {"ban", nullptr,
       [](VoiceWorld& w) {
         EXPECT_EQ(w.p.api("POST", "/servers/" + w.server + "/bans", {{"user_id", w.member.id}},
                           w.owner.token)
                       .status,
                   204);
       },
       true},
      {"kick", nullptr,
       [](VoiceWorld& w) {
         EXPECT_EQ(w.p.api("DELETE", "/servers/" + w.server + "/members/" + w.member.id, nullptr,
                           w.owner.token)
                       .status,
                   204);
       },
       true},
      {"leave", nullptr,
       [](VoiceWorld& w) {
         EXPECT_EQ(
             w.p.api("POST", "/servers/" + w.server + "/leave", nullptr, w.member.token).status,
             204);
       },
       true},
      {"mute (Send denied on the channel)", nullptr,
       [](VoiceWorld& w) {
         auto r = w.p.api("POST", "/channels/" + w.voice + "/overrides",
                          {{"target_type", "member"}, {"target_id", w.member.id}, {"deny", 8192}},
                          w.owner.token);
         EXPECT_LT(r.status, 300) << r.body;
       },
       false},
      {"role loss hides the channel",
       [](VoiceWorld& w) {
         std::string role =
             w.p.api("POST", "/servers/" + w.server + "/roles", {{"name", "Voices"}}, w.owner.token)
                 .j()["id"];
         EXPECT_LT(w.p.api("POST", "/servers/" + w.server + "/members/" + w.member.id + "/roles",
                           {{"role_id", role}}, w.owner.token)
                       .status,
                   300);
         EXPECT_EQ(w.p.api("PATCH", "/channels/" + w.voice, {{"role_ids", json::array({role})}},
                           w.owner.token)
                       .status,
                   200);
         w.server_role = role;
       },
       [](VoiceWorld& w) {
         EXPECT_LT(
             w.p.api("DELETE",
                     "/servers/" + w.server + "/members/" + w.member.id + "/roles/" + w.server_role,
                     nullptr, w.owner.token)
                 .status,
             300);
       },
       true},
      {"channel deleted", nullptr,
       [](VoiceWorld& w) {
         EXPECT_EQ(w.p.api("DELETE", "/channels/" + w.voice, nullptr, w.owner.token).status, 204);
       },
       true, true},
      {"server deleted", nullptr,
       [](VoiceWorld& w) {
         EXPECT_EQ(w.p.api("DELETE", "/servers/" + w.server, nullptr, w.owner.token).status, 204);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceWorld w;
    if (c.before) c.before(w);
    w.sit_down();
    w.media.seat(w.voice, w.owner.id, true);  // someone who keeps their rights throughout
    c.change(w);
    std::string expected = c.removed ? "remove " + w.voice + " " + w.member.id
                                     : "update " + w.voice + " " + w.member.id + " publish=0";
    EXPECT_TRUE(w.media.wait_for_change(expected, std::chrono::seconds(3))) << c.name;
    EXPECT_EQ(w.validate(w.token), 401) << "the token from before still opens the room";
    EXPECT_EQ(w.ws_validate(w.token), 401)
        << "the token from before still opens the room's WebSocket";
    if (!c.removed) {
      // A new token is listen-only, and works.
      auto t = w.p.api("POST", "/channels/" + w.voice + "/voice-token", nullptr, w.member.token);
      ASSERT_EQ(t.status, 200);
      EXPECT_FALSE(t.j()["can_publish"].get<bool>());
      EXPECT_EQ(w.validate(t.j()["token"]), 200);
    }
    for (const auto& line : w.media.changes()) {
      if (c.room_gone) break;
      EXPECT_EQ(line.find(" " + w.owner.id), std::string::npos)
          << "the owner was touched: " << line;
    }
    ASSERT_TRUE(w.p.alive());
  }
}

// A media server that is down or refuses the room service never holds up the change itself.
TEST(VoiceRights, AFailingMediaServerNeverBlocksTheRequest) {
  ServerProcess p(
      {"--media-url", "http://127.0.0.1:1", "--livekit-key", kKey, "--livekit-secret", kSecret});
  auto owner = p.signup("owner"), member = p.signup("member");
  std::string server = p.api("POST", "/servers", {{"name", "S"}}, owner.token).j()["server"]["id"];
  std::string code =
      p.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
  p.api("POST", "/invites/" + code, nullptr, member.token);
  EXPECT_EQ(
      p.api("POST", "/servers/" + server + "/bans", {{"user_id", member.id}}, owner.token).status,
      204);
  for (int i = 0; i < 100 && p.log().find("room service") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(p.log().find("room service ListParticipants"), std::string::npos) << p.log();
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, owner.token).status, 200);
}
