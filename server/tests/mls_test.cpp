/*
 * Checks, against a running server, how it hands out MLS key packages, queues handshake messages
 * in members' inboxes, orders commits by epoch and stores backups. Every test but the restart one
 * starts from a Pair, which holds the server, its accounts and one encrypted channel. Helpers
 * build the readable header of a message by hand, and commit_to and welcome_to wrap it in the JSON
 * batch posted to a channel. Each accepted commit moves that channel's epoch, so the order of
 * posts within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <optional>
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

namespace {
// The clear part of MLS handshake messages as clients send them: what the delivery service reads.
std::string varint_len(std::size_t n) {
  // Lengths under 64 take one byte; from 64 up they take two, with 0x40 set in the first as the
  // marker. 300 is 0x012c and becomes 0x41 0x2c. Fourteen bits are left for the length, so n must
  // stay below 16384 or it spills into the marker.
  if (n < 0x40) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(0x40 | (n >> 8)), static_cast<char>(n & 0xff)};
}
std::string u64(std::uint64_t v) {
  std::string out;
  // Most significant byte first, and eight bytes whatever the value: 5 becomes seven zero bytes
  // and then 0x05.
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  return out;
}
std::string opaque(const std::string& b) { return varint_len(b.size()) + b; }
// A PrivateMessage: group id, epoch and content type in the clear, then sealed bytes.
std::string private_message(const std::string& group, std::uint64_t epoch, int content_type = 3,
                            const std::string& sealed = "sealed content") {
  // The literal needs its explicit length of 4, because it begins with a zero byte and would
  // otherwise be read as an empty string. Content type 3 is a commit; the cases below use 1 for
  // application data and 2 for a proposal.
  return std::string("\x00\x01\x00\x02", 4) + opaque(group) + u64(epoch) + static_cast<char>(content_type) +
         opaque("") + opaque(sealed) + opaque("sender data");
}
// A PublicMessage from a sender of the given type (1 member, 2 external, 3 new member proposal,
// 4 new member commit).
std::string public_message(const std::string& group, std::uint64_t epoch, int sender_type, int content_type = 3) {
  // Types 1 and 2 carry four more bytes after the type and the others carry none, so the content
  // type behind the sender sits at an offset that depends on the sender type.
  std::string sender(1, static_cast<char>(sender_type));
  if (sender_type <= 2) sender += std::string("\x00\x00\x00\x01", 4);
  return std::string("\x00\x01\x00\x01", 4) + opaque(group) + u64(epoch) + sender + opaque("") +
         static_cast<char>(content_type) + "rest of the content";
}
const std::string kWelcome = std::string("\x00\x01\x00\x03", 4) + "encrypted group secrets";

json commit_to(const std::vector<std::string>& recipients, const std::string& data) {
  json list = json::array();
  for (const auto& r : recipients)
    list.push_back({{"recipient_id", r}, {"kind", "commit"}, {"data", crypto::base64_encode(data)}});
  return {{"messages", list}};
}
json welcome_to(const std::string& recipient, const std::string& data) {
  return {{"messages", {{{"recipient_id", recipient}, {"kind", "welcome"}, {"data", crypto::base64_encode(data)}}}}};
}
}  // namespace

// Eight threads make ten claims each against a pool of 60, so 60 calls must return distinct
// packages and the other 20 must find the pool empty.
TEST(Mls, KeyPackageIsNeverHandedOutTwice) {
  Pair p;
  const int n = 60;
  json packages = json::array();
  for (int i = 0; i < n; ++i) packages.push_back(crypto::base64_encode("kp-" + std::to_string(i)));
  // 60 packages in two batches (at most 100 per call, pool limited)
  ASSERT_EQ(p.s.api("POST", "/keys/packages", {{"packages", packages}}, p.b.token).j()["stored"], n);
  EXPECT_EQ(p.s.api("GET", "/keys/packages/count", nullptr, p.b.token).j()["count"], n);
  // Enough encrypted channels that alice may take 40 of bob's packages.
  for (int i = 0; i < 39; ++i) {
    // Together with the channel from Pair this makes 40 encrypted channels, which keeps alice's 40
    // claims inside her allowance. Without them some of her claims would get 429 and fail the
    // status check in the threads.
    p.s.api("POST", "/servers/" + p.server + "/channels", {{"name", "vault"}, {"e2ee", true}}, p.a.token);
  }

  std::mutex mu;
  // A multiset keeps duplicates, so a package handed out twice makes it larger than the set built
  // from it afterwards.
  std::multiset<std::string> got;
  int empties = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto& token = t % 2 ? p.a.token : p.b.token;
      for (int i = 0; i < 10; ++i) {
        auto r = p.s.api("POST", "/keys/packages/" + p.b.id + "/claim", nullptr, token);
        // Taken after the request has returned: holding it during the call would make the claims
        // run one at a time and the race would vanish. It guards got and empties.
        std::lock_guard lock(mu);
        // Inside a lambda a failed ASSERT only returns from that lambda, so it ends this thread's
        // claims and not the test.
        ASSERT_EQ(r.status, 200);
        std::string d = r.j()["data"];
        // An empty pool is answered with 200 and empty data, not with an error status.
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

// One member takes only as many of another's key packages as their shared encrypted channels can
// use, so nobody can empty someone's pool for whoever needs a package next.
TEST(Mls, OneMemberCannotDrainAnothersKeyPackages) {
  Pair p;  // one encrypted channel: alice may take two of bob's packages a day
  auto dave = p.s.signup("dave");
  std::string code = p.s.api("POST", "/servers/" + p.server + "/invites", json::object(), p.a.token).j()["code"];
  p.s.api("POST", "/invites/" + code, nullptr, dave.token);
  json packages = json::array();
  for (int i = 0; i < 20; ++i) packages.push_back(crypto::base64_encode("kp-" + std::to_string(i)));
  ASSERT_EQ(p.s.api("POST", "/keys/packages", {{"packages", packages}}, p.b.token).j()["stored"], 20);
  auto claim = [&](const TestServer::Account& who) {
    auto r = p.s.api("POST", "/keys/packages/" + p.b.id + "/claim", nullptr, who.token);
    return r.status == 200 && r.j()["data"] != "" ? 200 : r.status;
  };
  EXPECT_EQ(claim(p.a), 200);
  EXPECT_EQ(claim(p.a), 200);
  EXPECT_EQ(claim(p.a), 429) << "a third is more than one channel needs";
  EXPECT_EQ(claim(dave), 200) << "someone else still gets one";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(claim(p.b), 200) << "the owner's own are not limited";
  // One encrypted and one plain channel are added together. Alice then gets exactly one more
  // claim; two would mean that the plain channel had raised her allowance as well.
  p.s.api("POST", "/servers/" + p.server + "/channels", {{"name", "vault2"}, {"e2ee", true}}, p.a.token);
  p.s.api("POST", "/servers/" + p.server + "/channels", {{"name", "plain"}}, p.a.token);
  EXPECT_EQ(claim(p.a), 200) << "a new encrypted channel needs one more";
  EXPECT_EQ(claim(p.a), 429) << "a plain channel needs none";
  // Eight were given out: three to alice, one to dave and four to bob. The 429 answers took
  // nothing from the pool.
  EXPECT_EQ(p.s.api("GET", "/keys/packages/count", nullptr, p.b.token).j()["count"], 20 - 8);
}

TEST(Mls, DeliveriesInboxAndBackup) {
  Pair p;
  auto w = crypto::base64_encode("welcome-bytes"), c1 = crypto::base64_encode(private_message(p.channel, 0));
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
  // Seven shares no factor with 256, so the pattern runs through every byte value, zero included.
  // Two MiB grow to about 2.8 million characters in base64.
  for (int i = 0; i < 2 * 1024 * 1024; ++i) blob += static_cast<char>(i * 7 % 256);  // larger than a REST body
  ASSERT_EQ(p.s.api("POST", "/mls/backup", {{"data", crypto::base64_encode(blob)}}, p.a.token).status, 204);
  auto back = p.s.api("GET", "/mls/backup", nullptr, p.a.token).j()["data"].get<std::string>();
  EXPECT_EQ(crypto::base64_decode(back), blob);
}

TEST(Mls, CommitsMustBeThisChannelsMlsCommits) {
  Pair p;
  const std::string g = p.channel;
  struct Case {
    const char* what;
    json body;
  };
  // Nine bytes hold the four-byte prefix, the length and the first few characters of the group id,
  // so the header ends before the epoch.
  std::string truncated = private_message(g, 0).substr(0, 9);
  // Writes the group id's length in two bytes although one would do: 32 becomes 0x40 0x20 in place
  // of 0x20. The case depends on channel ids being shorter than 64 characters, since from 64 up
  // two bytes are the shortest form.
  std::string long_form =
      std::string("\x00\x01\x00\x02\x40", 5) + static_cast<char>(g.size()) + g + u64(0) + "\x03";
  // The two near-miss group ids, one character longer and one shorter, catch a comparison by
  // prefix. The largest epoch has no successor, because adding one wraps to zero. In the last
  // batch either commit could open the sequence alone; it is their differing that is refused.
  const std::vector<Case> cases = {
      {"bytes that are no MLS message", commit_to({p.b.id}, "commit-1")},
      {"another protocol version", commit_to({p.b.id}, std::string("\x00\x02", 2) + private_message(g, 0).substr(2))},
      {"a Welcome sent as a commit", commit_to({p.b.id}, kWelcome)},
      {"application data", commit_to({p.b.id}, private_message(g, 0, 1))},
      {"a proposal", commit_to({p.b.id}, private_message(g, 0, 2))},
      {"a content type outside the protocol", commit_to({p.b.id}, private_message(g, 0, 9))},
      {"another channel's group", commit_to({p.b.id}, private_message(g + "0", 0))},
      {"a group id that only starts like this channel's", commit_to({p.b.id}, private_message(g.substr(0, g.size() - 1), 0))},
      {"a commit from an external sender", commit_to({p.b.id}, public_message(g, 0, 2))},
      {"a commit from a new member's proposal", commit_to({p.b.id}, public_message(g, 0, 3))},
      {"a sender type outside the protocol", commit_to({p.b.id}, public_message(g, 0, 7))},
      {"a truncated header", commit_to({p.b.id}, truncated)},
      {"a length not in its shortest form", commit_to({p.b.id}, long_form)},
      {"an epoch past any real group's", commit_to({p.b.id}, private_message(g, ~std::uint64_t{0}))},
      {"two different commits in one batch",
       {{"messages",
         {{{"recipient_id", p.b.id}, {"kind", "commit"}, {"data", crypto::base64_encode(private_message(g, 0))}},
          {{"recipient_id", p.a.id}, {"kind", "commit"}, {"data", crypto::base64_encode(private_message(g, 1))}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", c.body, p.a.token).status, 400) << c.what;
  }
  EXPECT_EQ(p.s.api("GET", "/mls/inbox", nullptr, p.b.token).j()["messages"].size(), 0u) << "nothing was queued";
  // Both framings are read: a member's PublicMessage and a joiner's external commit are commits too.
  EXPECT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", commit_to({p.b.id}, public_message(g, 0, 1)), p.a.token).status, 204);
  EXPECT_EQ(p.s.api("POST", "/channels/" + p.channel + "/mls", commit_to({p.b.id}, public_message(g, 1, 4)), p.a.token).status, 204);
}

TEST(Mls, OneCommitPerEpochInOrder) {
  Pair p;
  const std::string g = p.channel, path = "/channels/" + p.channel + "/mls";
  auto post = [&](const json& body) { return p.s.api("POST", path, body, p.a.token); };
  // The first commit seen sets the sequence, wherever the group is.
  ASSERT_EQ(post(commit_to({p.b.id}, private_message(g, 5))).status, 204);
  struct Case {
    const char* what;
    std::uint64_t epoch;
    int expect;
    std::uint64_t current_after;
  };
  // Order matters. The commit for epoch 5 above leaves the channel at 6, three refusals keep it
  // there, the commit for 6 moves it to 7 and its repeat is then stale. A gap is refused like an
  // old epoch: 9 does not jump the channel ahead.
  const std::vector<Case> cases = {
      {"the same epoch again (a racing member's commit)", 5, 409, 6},
      {"an older epoch", 0, 409, 6},
      {"a later epoch than the current", 9, 409, 6},
      {"the current epoch", 6, 204, 7},
      {"the epoch just taken", 6, 409, 7},
  };
  for (const auto& c : cases) {
    // Naming the case in the sealed part gives each commit its own bytes, so a repeated epoch is a
    // rival commit and not the same message sent again.
    auto r = post(commit_to({p.b.id}, private_message(g, c.epoch, 3, "commit of " + std::string(c.what))));
    EXPECT_EQ(r.status, c.expect) << c.what;
    if (c.expect == 409) {
      EXPECT_EQ(r.j()["epoch"], c.current_after) << c.what << ": " << r.body;
      EXPECT_NE(r.j()["error"].get<std::string>().find(std::to_string(c.current_after)), std::string::npos) << r.body;
    }
  }
  // One commit to several recipients is one commit: the epoch moves by one.
  ASSERT_EQ(post(commit_to({p.b.id, p.a.id}, private_message(g, 7))).status, 204);
  // Epoch 8 is accepted only if the two deliveries for 7 moved the channel one step and not two.
  EXPECT_EQ(post(commit_to({p.b.id}, private_message(g, 8))).status, 204);
  // A refused commit queued nothing; the accepted ones reached every recipient.
  auto inbox = p.s.api("GET", "/mls/inbox", nullptr, p.b.token).j()["messages"];
  // Bob was named in the commits for 5, 6, 7 and 8; alice only in the one for 7.
  EXPECT_EQ(inbox.size(), 4u);
  EXPECT_EQ(p.s.api("GET", "/mls/inbox", nullptr, p.a.token).j()["messages"].size(), 1u);
  // Welcomes on their own are a group founded again: its first commit (for epoch 1) is taken.
  ASSERT_EQ(post(welcome_to(p.b.id, kWelcome)).status, 204);
  // The channel stood at 9. Epoch 1 is taken because the Welcome cleared the sequence, and it
  // leaves the channel at 2.
  EXPECT_EQ(post(commit_to({p.b.id}, private_message(g, 1))).status, 204);
  EXPECT_EQ(post(commit_to({p.b.id}, private_message(g, 1))).status, 409);
  // ... but bytes that are no Welcome restart nothing
  ASSERT_EQ(post(welcome_to(p.b.id, "welcome-bytes")).status, 204);
  // Had those bytes counted as a Welcome, the sequence would have been cleared and epoch 1
  // accepted again.
  EXPECT_EQ(post(commit_to({p.b.id}, private_message(g, 1))).status, 409);
  // A Welcome travelling with a commit is an add to the running group, not a new founding.
  json add = commit_to({p.b.id}, private_message(g, 2));
  add["messages"].push_back(welcome_to(p.a.id, kWelcome)["messages"][0]);
  EXPECT_EQ(post(add).status, 204);
  EXPECT_EQ(post(commit_to({p.b.id}, private_message(g, 1))).status, 409);
  // Channels are sequenced apart.
  std::string other = p.s.api("POST", "/servers/" + p.server + "/channels", {{"name", "other"}, {"kind", "text"}, {"e2ee", true}}, p.a.token).j()["id"];
  EXPECT_EQ(p.s.api("POST", "/channels/" + other + "/mls", commit_to({p.b.id}, private_message(other, 0)), p.a.token).status, 204);
}

TEST(Mls, RacingCommitsForOneEpochAdmitExactlyOne) {
  Pair p;
  const std::string g = p.channel, path = "/channels/" + p.channel + "/mls";
  // Brings the channel to epoch 1 first. On an untouched channel the race would be over who sets
  // the starting epoch, not over who takes the current one.
  ASSERT_EQ(p.s.api("POST", path, commit_to({p.b.id}, private_message(g, 0)), p.a.token).status, 204);
  for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) {
    constexpr int kRacers = 6;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> status(kRacers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        // Even racers are alice writing to bob and odd ones bob writing to alice, each with
        // different bytes, so rival members compete for the epoch.
        auto body = commit_to({i % 2 ? p.a.id : p.b.id}, private_message(g, epoch, 3, "racer " + std::to_string(i)));
        status[i] = p.s.api("POST", path, body, i % 2 ? p.b.token : p.a.token).status;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(status.begin(), status.end(), 204), 1) << "epoch " << epoch;
    EXPECT_EQ(std::count(status.begin(), status.end(), 409), kRacers - 1) << "epoch " << epoch;
  }
}

TEST(Mls, TheEpochSurvivesARestart) {
  std::optional<ServerProcess> first;
  first.emplace();
  auto a = first->signup("alice");
  auto b = first->signup("bob");
  std::string server = first->api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::string code = first->api("POST", "/servers/" + server + "/invites", json::object(), a.token).j()["code"];
  first->api("POST", "/invites/" + code, nullptr, b.token);
  std::string channel = first->api("POST", "/servers/" + server + "/channels", {{"name", "v"}, {"kind", "text"}, {"e2ee", true}}, a.token).j()["id"];
  const std::string path = "/channels/" + channel + "/mls";
  ASSERT_EQ(first->api("POST", path, commit_to({b.id}, private_message(channel, 3)), a.token).status, 204);
  first->kill(SIGTERM);
  ServerProcess second({}, first->data());
  // A server that had forgotten the epoch would take this as the first commit it sees and answer
  // 204. The 409, followed by 204 for epoch 4, shows that the stored epoch was 4.
  EXPECT_EQ(second.api("POST", path, commit_to({b.id}, private_message(channel, 3)), a.token).status, 409);
  EXPECT_EQ(second.api("POST", path, commit_to({b.id}, private_message(channel, 4)), a.token).status, 204);
}

// One member filling another's inbox with junk, or a batch naming someone who has left: the
// jammer runs out of their own share and nobody else's deliveries are refused with theirs; each
// delivery of a batch is taken or refused on its own, and the refused ones are named.
TEST(Mls, OneSenderCannotJamAnInboxAndBatchesAreJudgedPerDelivery) {
  Pair p;
  auto dave = p.s.signup("dave");
  std::string code = p.s.api("POST", "/servers/" + p.server + "/invites", json::object(), p.a.token).j()["code"];
  p.s.api("POST", "/invites/" + code, nullptr, dave.token);
  const std::string path = "/channels/" + p.channel + "/mls";
  const std::string junk = crypto::base64_encode("x");
  auto junk_to = [&](const std::string& who, int n) {
    json batch = json::array();
    for (int i = 0; i < n; ++i) batch.push_back({{"recipient_id", who}, {"kind", "welcome"}, {"data", junk}});
    return json{{"messages", batch}};
  };
  // bob jams alice (who is away): ten batches of 500 one-byte Welcomes, as the attack was made.
  int taken = 0, refused = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = p.s.api("POST", path, junk_to(p.a.id, 500), p.b.token);
    // 204 means that all were taken, 200 that some were refused and 429 that all were. A 204 has
    // no list of refusals to read, so it is counted as zero below.
    ASSERT_TRUE(r.status == 204 || r.status == 200 || r.status == 429) << r.status << r.body;
    int out = r.status == 204 ? 0 : static_cast<int>(r.j()["refused"].size());
    refused += out;
    taken += 500 - out;
  }
  // The first two batches use up bob's share, and the other eight are refused in full.
  EXPECT_EQ(taken, 1000) << "a fifth of one inbox is one sender's share";
  EXPECT_EQ(refused, 4000);

  struct Case {
    const char* what;
    // A callable, so that a request goes out when its case is reached and not while the table is
    // built. The cases rely on bob's share being full already.
    std::function<Resp()> send;
    int status;
    std::vector<int> refused_at;  // positions in the batch named as refused
  };
  auto batch_of = [&](std::vector<std::pair<std::string, std::string>> to) {
    json out = json::array();
    for (auto& [who, kind] : to) {
      out.push_back({{"recipient_id", who}, {"kind", kind},
                     {"data", crypto::base64_encode(kind == "commit" ? private_message(p.channel, 0) : kWelcome)}});
    }
    return json{{"messages", out}};
  };
  // The status sums up the batch: 204 when every delivery is taken, 200 when some are, 400 when no
  // recipient is eligible and 429 when the sender has no room left in any inbox named. Positions
  // count from zero.
  const std::vector<Case> cases = {
      {"dave's commit reaches alice though bob filled his share",
       [&] { return p.s.api("POST", path, batch_of({{p.a.id, "commit"}, {p.b.id, "commit"}}), dave.token); },
       204, {}},
      {"a batch naming one who shares no server: only that delivery is refused",
       [&] {
         return p.s.api("POST", path, batch_of({{p.c.id, "welcome"}, {p.b.id, "welcome"}}), dave.token);
       },
       200, {0}},
      {"bob, past his share, still reaches dave",
       [&] { return p.s.api("POST", path, batch_of({{p.a.id, "welcome"}, {dave.id, "welcome"}}), p.b.token); },
       200, {0}},
      {"a batch no one may have: refused whole",
       [&] { return p.s.api("POST", path, batch_of({{p.c.id, "welcome"}}), dave.token); },
       400, {0}},
      {"a batch whose every inbox is full: refused whole",
       [&] { return p.s.api("POST", path, junk_to(p.a.id, 3), p.b.token); },
       429, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    std::vector<int> at;
    if (r.status != 204) {
      // Kept in a named variable because the loop needs the parsed document to outlive the
      // expression that picks out its refused list.
      const json answer = r.j();
      for (auto& x : answer["refused"]) at.push_back(x["index"].get<int>());
    }
    EXPECT_EQ(at, c.refused_at);
    EXPECT_EQ(p.s.api("GET", "/servers", nullptr, p.a.token).status, 200);
  }
  // alice's inbox: bob's thousand, dave's commit; her next page starts with bob's junk, and the
  // commit is still there behind it.
  std::size_t total = 0;
  bool saw_commit = false;
  // The bound of ten pages keeps a server that went on reporting more from hanging the test.
  for (int page = 0; page < 10; ++page) {
    auto inbox = p.s.api("GET", "/mls/inbox", nullptr, p.a.token).j();
    for (auto& m : inbox["messages"]) {
      ++total;
      saw_commit |= m["kind"] == "commit" && m["sender_id"] == dave.id;
    }
    if (!inbox["more"].get<bool>()) break;
  }
  // 1000 Welcomes from bob and one commit from dave; nothing that was refused along the way turns
  // up.
  EXPECT_EQ(total, 1001u);
  EXPECT_TRUE(saw_commit);
}
