#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto.hpp"
#include "harness.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {
struct Pair {
  TestServer s;
  TestServer::Account a, b, c;
  std::string server, channel;
  Pair() {
    a = s.signup("alice");
    b = s.signup("bob");
    c = s.signup("carol");  // shares nothing with the others
    server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
    std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
    s.api("POST", "/invites/" + code, nullptr, b.token);
    channel = s.api("POST", "/servers/" + server + "/channels", {{"name", "vault"}, {"kind", "text"}, {"e2ee", true}}, a.token).j()["id"];
  }
};
}  // namespace

TEST(Mls, KeyPackageIsNeverHandedOutTwice) {
  Pair p;
  const int n = 60;
  json packages = json::array();
  for (int i = 0; i < n; ++i) packages.push_back(crypto::base64_encode("kp-" + std::to_string(i)));
  // 60 packages in two batches (at most 100 per call, pool limited)
  ASSERT_EQ(p.s.api("POST", "/keys/packages", {{"packages", packages}}, p.b.token).j()["stored"], n);
  EXPECT_EQ(p.s.api("GET", "/keys/packages/count", nullptr, p.b.token).j()["count"], n);

  std::mutex mu;
  std::multiset<std::string> got;
  int empties = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto& token = t % 2 ? p.a.token : p.b.token;
      for (int i = 0; i < 10; ++i) {
        auto r = p.s.api("POST", "/keys/packages/" + p.b.id + "/claim", nullptr, token);
        std::lock_guard lock(mu);
        ASSERT_EQ(r.status, 200);
        std::string d = r.j()["data"];
        if (d.empty()) {
          ++empties;
        } else {
          got.insert(d);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a package went out twice";
  EXPECT_EQ(empties, 80 - n);
  EXPECT_EQ(p.s.api("GET", "/keys/packages/count", nullptr, p.b.token).j()["count"], 0);
  // only users who share a server with the owner may claim
  EXPECT_EQ(p.s.api("POST", "/keys/packages/" + p.b.id + "/claim", nullptr, p.c.token).status, 404);
  // base64 is checked
  EXPECT_EQ(p.s.api("POST", "/keys/packages", {{"packages", {"not base64!"}}}, p.b.token).status, 400);
  EXPECT_EQ(p.s.api("POST", "/keys/packages", {{"packages", {""}}}, p.b.token).status, 400);
}

TEST(Mls, DeliveriesInboxAndBackup) {
  Pair p;
  auto w = crypto::base64_encode("welcome-bytes"), c1 = crypto::base64_encode("commit-1");
  json batch = {{"messages", {{{"recipient_id", p.b.id}, {"kind", "welcome"}, {"data", w}},
                              {{"recipient_id", p.b.id}, {"kind", "commit"}, {"data", c1}}}}};
  ASSERT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", batch, p.a.token).status, 204);
  // recipients must be members of the channel's server
  json stranger = {{"messages", {{{"recipient_id", p.c.id}, {"kind", "welcome"}, {"data", w}}}}};
  EXPECT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", stranger, p.a.token).status, 400);
  json badkind = {{"messages", {{{"recipient_id", p.b.id}, {"kind", "proposal"}, {"data", w}}}}};
  EXPECT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", badkind, p.a.token).status, 400);

  auto inbox = p.s.api("GET", "/mls/inbox", nullptr, p.b.token).j()["messages"];
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0]["kind"], "welcome");  // oldest first
  EXPECT_EQ(inbox[0]["data"], w);
  EXPECT_EQ(inbox[0]["channel_id"], p.channel);
  EXPECT_EQ(inbox[1]["kind"], "commit");
  // Not again right away (re-delivery waits a minute), and nothing for others.
  EXPECT_EQ(p.s.api("GET", "/mls/inbox", nullptr, p.b.token).j()["messages"].size(), 0u);
  EXPECT_EQ(p.s.api("GET", "/mls/inbox", nullptr, p.a.token).j()["messages"].size(), 0u);

  EXPECT_EQ(p.s.api("GET", "/mls/backup", nullptr, p.a.token).status, 404);
  std::string blob;
  for (int i = 0; i < 2 * 1024 * 1024; ++i) blob += static_cast<char>(i * 7 % 256);  // larger than a REST body
  ASSERT_EQ(p.s.api("POST", "/mls/backup", {{"data", crypto::base64_encode(blob)}}, p.a.token).status, 204);
  auto back = p.s.api("GET", "/mls/backup", nullptr, p.a.token).j()["data"].get<std::string>();
  EXPECT_EQ(crypto::base64_decode(back), blob);
}
