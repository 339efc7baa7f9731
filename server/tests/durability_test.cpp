// Acknowledged writes survive the server being killed with SIGKILL mid-traffic.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <set>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "pg_harness.hpp"

extern char** environ;

using namespace tarnholm::server::test;

namespace {

struct Child {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// Starts the server binary on a port picked by the system and returns once its log names that
// port. Because database_args() remembers its answer in the data folder, a second call with the
// same folder reopens the same data.
Child spawn_server(const std::filesystem::path& data) {
  auto log = data / "server.log";
  std::string bin = TARNHOLM_SERVER_BIN;
  std::string d = data.string();
  std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", d, "--gateway-rate", "5000"};
  for (auto& a : database_args(data)) args.push_back(a);
  // posix_spawn takes a null-terminated array of mutable pointers. These point into the strings of
  // args, so args must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the log. O_TRUNC matters on the restart: without it the
  // loop below could pick up the port of the killed server.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child c;
  if (posix_spawn(&c.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + bin);
  }
  posix_spawn_file_actions_destroy(&fa);
  std::regex re(R"(listening on http://127\.0\.0\.1:(\d+))");
  // Polls for at most 200 rounds of 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !c.port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, re)) c.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  if (!c.port) throw std::runtime_error("server did not start");
  return c;
}

// A null json stands for no body; dumping it would send the text "null" instead.
Resp api(std::uint16_t port, const std::string& method, const std::string& path, const json& body,
         const std::string& token = "") {
  std::map<std::string, std::string> h{{"content-type", "application/json"}};
  if (!token.empty()) h["authorization"] = "Bearer " + token;
  return http_call(port, method, "/api" + path, body.is_null() ? "" : body.dump(), h);
}

}  // namespace

TEST(Durability, AcknowledgedWritesSurviveKill9) {
  auto data = temp_dir("kill9");
  auto c = spawn_server(data);
  auto reg = api(c.port, "POST", "/auth/register", {{"username", "alice"}, {"password", "password123"}}).j();
  std::string token = reg["access_token"], refresh = reg["refresh_token"];
  std::string server = api(c.port, "POST", "/servers", {{"name", "S"}}, token).j()["server"]["id"];
  std::string channel = api(c.port, "GET", "/servers/" + server + "/channels", nullptr, token).j()[0]["id"];

  // A second writer keeps the database busy while we count acknowledged messages.
  std::atomic<bool> stop{false};
  // The server dies under this thread, so a failed request ends the loop quietly; an exception
  // leaving the thread would end the whole test process.
  std::thread noise([&] {
    int i = 0;
    while (!stop) {
      try {
        api(c.port, "POST", "/servers/" + server + "/categories", {{"name", "c" + std::to_string(i++)}}, token);
      } catch (...) {
        return;
      }
    }
  });
  std::vector<std::string> acked;
  {
    WsClient ws(c.port);
    ASSERT_TRUE(ws.auth(token));
    ws.send({{"op", "subscribe"}, {"channel_id", channel}});
    for (int i = 0; i < 300; ++i) {
      ws.send({{"op", "message"}, {"channel_id", channel}, {"body", "m" + std::to_string(i)}});
    }
    // Waits for only 150 of the 300 messages sent. An id counts as acknowledged once its message
    // frame has come back, and those are the ids that must survive.
    for (int i = 0; i < 150; ++i) {
      auto f = ws.next_op("message");
      ASSERT_TRUE(f);
      acked.push_back((*f)["message"]["id"]);
    }
    ::kill(c.pid, SIGKILL);  // mid-traffic: more messages are still in flight
    // Waiting for the killed child makes sure it is gone before the next server opens the same
    // data.
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  stop = true;
  noise.join();

  auto again = spawn_server(data);
  auto login = api(again.port, "POST", "/auth/login", {{"username", "alice"}, {"password", "password123"}});
  ASSERT_EQ(login.status, 200);
  std::string t2 = login.j()["access_token"];
  std::set<std::string> stored;
  for (auto& m : api(again.port, "GET", "/channels/" + channel + "/messages?limit=100", nullptr, t2).j()) {
    stored.insert(m["id"].get<std::string>());
  }
  // Walks back through the history, passing the last id of one page as "before" for the next,
  // until a page comes back empty. Up to 300 messages may be stored and each request asks for 100,
  // so one page is not enough.
  std::optional<std::string> before;
  while (true) {
    auto page = api(again.port, "GET", "/channels/" + channel + "/messages?limit=100" + (before ? "&before=" + *before : ""), nullptr, t2).j();
    if (page.empty()) break;
    for (auto& m : page) stored.insert(m["id"].get<std::string>());
    before = page.back()["id"].get<std::string>();
  }
  // The check runs one way: a message that was stored but not acknowledged before the kill is no
  // error.
  for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "acknowledged message " << id << " was lost";
  // The refresh token issued before the crash still works once.
  EXPECT_EQ(api(again.port, "POST", "/auth/refresh", {{"refresh_token", refresh}}).status, 200);
  ::kill(again.pid, SIGTERM);
  int status = 0;
  ::waitpid(again.pid, &status, 0);
  // Reads the database address from the data folder, so it has to come before remove_all.
  drop_database_of(data);
  std::filesystem::remove_all(data);
}
