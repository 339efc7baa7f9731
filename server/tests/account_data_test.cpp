// A person's own data: handing a server over, the export of everything they have here, and
// deleting the account for good while what they wrote stays.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "harness.hpp"

using namespace tarnholm::server::test;
using tarnholm::server::Config;

namespace {

// Both are ids as the API returns them, in text. The general channel is whichever one the server
// lists first, so it depends on the order of that list and not on a channel's name.
struct Place {
  std::string server, general;
};

// Builds a server over the REST routes: the owner creates it, then makes a separate invite for
// each member, redeemed with that member's token. Members get no role. If creating the server
// fails, the answer has no id to turn into a string and the JSON library throws, so the test stops
// at setup.
Place server_with(TestServer& s, const TestServer::Account& owner, const std::vector<TestServer::Account>& members) {
  Place p;
  p.server = s.api("POST", "/servers", {{"name", "Keep"}}, owner.token).j()["server"]["id"];
  for (const auto& m : members) {
    std::string code = s.api("POST", "/servers/" + p.server + "/invites", json::object(), owner.token).j()["code"];
    s.api("POST", "/invites/" + code, nullptr, m.token);
  }
  p.general = s.api("GET", "/servers/" + p.server + "/channels", nullptr, owner.token).j()[0]["id"];
  return p;
}

// Sends and returns without waiting for an answer. With no cipher the frame carries a JSON null
// beside the body; an encrypted message goes the other way round, with an empty body. A caller
// that needs the message stored has to wait for a later frame that proves it.
void say(WsClient& ws, const std::string& channel, const std::string& body, const json& cipher = nullptr) {
  ws.send({{"op", "message"}, {"channel_id", channel}, {"body", body}, {"ciphertext", cipher}});
}

}  // namespace

// Runs the refusals while the founder still owns the server, then does one transfer and looks at
// its effects from both sides. The order matters: after the transfer the founder's token gets 403,
// also where rows expect 400.
TEST(AccountData, HandingAServerOver) {
  TestServer s;
  auto owner = s.signup("founder");
  auto heir = s.signup("heir");
  auto stranger = s.signup("stranger");
  auto place = server_with(s, owner, {heir});
  const std::string route = "/servers/" + place.server + "/transfer";
  // The account is held by pointer, so the accounts have to be declared before the table and
  // outlive it.
  struct Case {
    std::string name;
    const TestServer::Account* by;
    json body;
    int status;
  };
  // Rows change one thing around a valid call, so the status tells which check refused it: 403 for
  // a member who is not the owner or for a bad password, 404 for a stranger, 400 for a target who
  // cannot take over. The 5000-character password gets 400 where a merely wrong one gets 403.
  const std::vector<Case> cases = {
      {"a member who is not the owner", &heir, {{"user_id", heir.id}, {"password", "password123"}}, 403},
      {"a stranger", &stranger, {{"user_id", stranger.id}, {"password", "password123"}}, 404},
      {"without the password", &owner, {{"user_id", heir.id}}, 403},
      {"with a wrong password", &owner, {{"user_id", heir.id}, {"password", "wrong-password"}}, 403},
      {"to someone who is not a member", &owner, {{"user_id", stranger.id}, {"password", "password123"}}, 400},
      {"to nobody", &owner, {{"password", "password123"}}, 400},
      {"to an id that is no account", &owner, {{"user_id", "999999"}, {"password", "password123"}}, 400},
      {"to the owner", &owner, {{"user_id", owner.id}, {"password", "password123"}}, 400},
      {"with an oversized password", &owner, {{"user_id", heir.id}, {"password", std::string(5000, 'x')}}, 400},
      {"with a user id that is no id", &owner, {{"user_id", "12ab"}, {"password", "password123"}}, 400},
      {"with a body that is not an object", &owner, json::array({1, 2}), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.api("POST", route, c.body, c.by->token).status, c.status) << c.name;
    EXPECT_EQ(s.api("GET", "/health").status, 200) << "still answers after: " << c.name;
  }
  // Another server's id: the owner of one server cannot hand over a server they are not in.
  std::string elsewhere = s.api("POST", "/servers", {{"name", "Other"}}, stranger.token).j()["server"]["id"];
  EXPECT_EQ(s.api("POST", "/servers/" + elsewhere + "/transfer", {{"user_id", heir.id}, {"password", "password123"}},
                  owner.token).status,
            404);
  EXPECT_EQ(s.api("POST", route, {{"user_id", heir.id}, {"password", "password123"}}).status, 401);
  // Deleting is the owner's right, so a 403 for the heir shows that none of the refused calls
  // above changed the owner.
  EXPECT_EQ(s.api("DELETE", "/servers/" + place.server, nullptr, heir.token).status, 403) << "nothing moved yet";

  auto done = s.api("POST", route, {{"user_id", heir.id}, {"password", "password123"}}, owner.token);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.j()["owner_id"], heir.id);
  EXPECT_EQ(s.api("GET", "/servers/" + place.server + "/me", nullptr, owner.token).j()["owner"], false);
  EXPECT_EQ(s.api("POST", route, {{"user_id", owner.id}, {"password", "password123"}}, owner.token).status, 403)
      << "the old owner cannot take it back";
  // An owner may not leave their own server, so this 204 also proves that the founder is now an
  // ordinary member.
  EXPECT_EQ(s.api("POST", "/servers/" + place.server + "/leave", nullptr, owner.token).status, 204);
  EXPECT_EQ(s.api("DELETE", "/servers/" + place.server, nullptr, heir.token).status, 204);
}

TEST(AccountData, TheExportHoldsEverythingOfTheirsAndNothingElse) {
  Config cfg;
  // Over 1200 messages go out in one burst below; under the default frame budget some of them
  // would be refused and the counts would not add up.
  cfg.gateway_rate = 100000;
  TestServer s(cfg);
  auto me = s.signup("writer");
  auto other = s.signup("neighbour");
  auto place = server_with(s, me, {other});
  std::string vault =
      s.api("POST", "/servers/" + place.server + "/channels", {{"name", "vault"}, {"e2ee", true}}, me.token).j()["id"];
  WsClient ws(s.port()), wo(s.port());
  ASSERT_TRUE(ws.auth(me.token));
  ASSERT_TRUE(wo.auth(other.token));
  ws.send({{"op", "subscribe"}, {"channel_id", place.general}});
  // More than one page of messages, so the pages are seen to join up with none lost or doubled.
  const int kPlain = 1203;
  for (int i = 0; i < kPlain; ++i) say(ws, place.general, "line " + std::to_string(i));
  say(ws, vault, "", "Q0lQSEVS");
  say(wo, place.general, "not mine");
  std::string last;
  // Draining the echoes makes sure the messages are stored before the export is asked for. The
  // neighbour posts on another socket, so "not mine" can land anywhere among them; the author
  // check keeps its id out of last.
  for (int seen = 0; seen < kPlain; ++seen) {
    auto m = ws.next_op("message", std::chrono::seconds(10));
    ASSERT_TRUE(m) << "after " << seen;
    if ((*m)["message"]["author_id"] == me.id) last = (*m)["message"]["id"];
  }
  ws.send({{"op", "react"}, {"message_id", last}, {"emoji", "👍"}});
  ws.send({{"op", "react"}, {"message_id", last}, {"emoji", "🔥"}});
  // One wait per reaction, so both are recorded before the export runs.
  ASSERT_TRUE(ws.next_op("reaction"));
  ASSERT_TRUE(ws.next_op("reaction"));
  s.api("POST", "/servers/" + place.server + "/events",
        {{"title", "Raid"}, {"kind", "raid"}, {"starts_at", "2027-01-02T20:00:00Z"}}, me.token);

  auto r = s.api("GET", "/auth/me/export", nullptr, me.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsing with exceptions off turns broken JSON into a value that is not an object, so the
  // assertion can print the start of the body.
  json doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body.substr(0, 300);
  EXPECT_EQ(doc["account"]["username"], "writer");
  EXPECT_FALSE(doc["account"].contains("password_hash"));
  // 1203 plain lines and one encrypted make 1204. A message lost between pages gives fewer, the
  // neighbour's line would give 1205, and the set of ids below catches one lost and another
  // doubled.
  ASSERT_EQ(doc["messages"].size(), static_cast<std::size_t>(kPlain + 1));
  std::set<std::string> ids;
  for (const auto& m : doc["messages"]) ids.insert(m["id"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPlain + 1)) << "no message twice";
  EXPECT_EQ(doc["messages"][0]["body"], "line 0");
  EXPECT_EQ(doc["messages"][kPlain]["ciphertext"], "Q0lQSEVS");
  EXPECT_FALSE(doc["messages"][kPlain].contains("body")) << "an encrypted message leaves only as ciphertext";
  EXPECT_EQ(doc["reactions"].size(), 2u);
  ASSERT_EQ(doc["servers"].size(), 1u);
  EXPECT_EQ(doc["servers"][0]["owner"], true);
  ASSERT_EQ(doc["events_created"].size(), 1u);
  EXPECT_EQ(doc["events_created"][0]["title"], "Raid");
  // Searches the raw text and not one section, so the neighbour's line would be found wherever it
  // had slipped in.
  EXPECT_EQ(r.body.find("not mine"), std::string::npos);

  EXPECT_EQ(s.api("GET", "/auth/me/export", nullptr, me.token).status, 429) << "one export a minute";
  EXPECT_EQ(s.api("GET", "/auth/me/export").status, 401);
  EXPECT_EQ(s.api("GET", "/auth/me/export", nullptr, other.token).status, 200) << "the limit is per account";
  // The file it was sent from goes once the answer is out (a moment after the client has it).
  auto left = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.data())) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix; the comparison adds 1 or 0 to the count.
      n += e.path().filename().string().rfind("export-", 0) == 0;
    }
    return n;
  };
  // Polls for up to 100 times 20 ms, about two seconds, and stops as soon as the file is gone.
  for (int i = 0; i < 100 && left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(left(), 0u);
}

// Sets up a message, a conversation and two live sockets, tries the refusals, deletes the account
// once, then checks sign-in, live connections, history and the freed name.
TEST(AccountData, DeletingTheAccount) {
  TestServer s;
  auto owner = s.signup("owner");
  auto leaver = s.signup("leaver");
  auto place = server_with(s, owner, {leaver});
  WsClient wl(s.port()), wo(s.port());
  ASSERT_TRUE(wl.auth(leaver.token));
  ASSERT_TRUE(wo.auth(owner.token));
  wl.send({{"op", "subscribe"}, {"channel_id", place.general}});
  say(wl, place.general, "remember me");
  // The echo proves that the message is stored before its author is deleted.
  ASSERT_TRUE(wl.next_op("message"));
  std::string dm = s.api("POST", "/dms", {{"user_id", owner.id}}, leaver.token).j()["channel_id"];

  struct Case {
    std::string name;
    const TestServer::Account* by;
    json body;
    int status;
  };
  // The owner's row has the right password and still gets 409: a server must be handed over or
  // deleted first. A password given as a number is a malformed body, 400, and not a wrong
  // password, 403.
  const std::vector<Case> refused = {
      {"without the password", &leaver, json::object(), 403},
      {"with a wrong password", &leaver, {{"password", "not-it-at-all"}}, 403},
      {"while owning a server", &owner, {{"password", "password123"}}, 409},
      {"with an oversized password", &leaver, {{"password", std::string(5000, 'x')}}, 400},
      {"with a password that is not text", &leaver, {{"password", 12345}}, 400},
      {"with a body that is not an object", &leaver, json::array({"password123"}), 400},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(s.api("DELETE", "/auth/me", c.body, c.by->token).status, c.status) << c.name;
    EXPECT_EQ(s.api("GET", "/health").status, 200) << "still answers after: " << c.name;
  }
  EXPECT_EQ(s.api("DELETE", "/auth/me", {{"password", "password123"}}).status, 401);
  ASSERT_EQ(s.api("GET", "/auth/me", nullptr, leaver.token).status, 200) << "a refusal deletes nothing";

  ASSERT_EQ(s.api("DELETE", "/auth/me", {{"password", "password123"}}, leaver.token).status, 204);
  // The live connection is cut as well, with the same close code a socket gets for an invalid
  // token.
  EXPECT_TRUE(wl.closed());
  EXPECT_EQ(wl.close_code(), 4001);
  auto gone = wo.next_op("member_remove");
  ASSERT_TRUE(gone) << "the other members are told";
  EXPECT_EQ((*gone)["user_id"], leaver.id);

  // The ways back in are tried in turn: the access token, the refresh token, the password, and a
  // second deletion. They all get 401, as for someone who was never signed in.
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, leaver.token).status, 401);
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", leaver.refresh}}).status, 401);
  EXPECT_EQ(s.api("POST", "/auth/login", {{"username", "leaver"}, {"password", "password123"}}).status, 401);
  EXPECT_EQ(s.api("DELETE", "/auth/me", {{"password", "password123"}}, leaver.token).status, 401);

  // What they wrote stays, under "Deleted user"; nobody can reach them any more.
  auto history = s.api("GET", "/channels/" + place.general + "/messages", nullptr, owner.token).j();
  // Stays false both when the message is gone and when it still carries the old name, so one check
  // covers both.
  bool kept = false;
  for (const auto& m : history) {
    if (m["body"] == "remember me") kept = m["author_name"] == "Deleted user";
  }
  EXPECT_TRUE(kept) << history.dump();
  for (const auto& m : s.api("GET", "/servers/" + place.server + "/members", nullptr, owner.token).j()) {
    EXPECT_NE(m["user_id"], leaver.id);
  }
  EXPECT_EQ(s.api("POST", "/dms", {{"user_id", leaver.id}}, owner.token).status, 404);
  // The owner's password is right here, so the 400 is about the target: a deleted account is
  // treated like an id that is no account.
  EXPECT_EQ(s.api("POST", "/servers/" + place.server + "/transfer", {{"user_id", leaver.id}, {"password", "password123"}},
                  owner.token)
                .status,
            400);
  EXPECT_FALSE(dm.empty());

  // The name is free for anyone.
  auto again = s.signup("leaver");
  EXPECT_FALSE(again.token.empty());
  // Only the name is reused. The new id keeps the newcomer apart from what the deleted account
  // wrote.
  EXPECT_NE(again.id, leaver.id);
}
