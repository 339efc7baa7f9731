// Walks every REST row and gateway frame with each kind of caller: nobody, a stranger, a member
// without the right, a member with it, and a member who holds the right but is outranked.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto.hpp"
#include "harness.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {

// 16383 has the lowest 14 bits set; taking away 4096, the administrator bit, leaves 12287.
// Administrator has to stay out because it implies the other rights: a holder would pass checks
// that a test means to see refused.
constexpr int kAllButAdmin = 16383 - 4096;

// The world most tests here start from: one server with an owner, two moderators holding the same
// bits at different ranks, a plain member, and an outsider who never joined. The constructor fills
// the ids; tests read them and make anything they intend to destroy with the helpers below.
struct Fixture {
  // The settings must be ready before the server starts, and it starts while this member is built,
  // so they come from a lambda called on the spot. The voice keys let tokens be issued, and the
  // raised frame rate keeps the budget out of tests about rights.
  TestServer s{[] {
    Config c;
    c.livekit_key = "devkey";
    c.livekit_secret = "devsecret-devsecret-devsecret-00";
    c.gateway_rate = 1000;
    return c;
  }()};
  TestServer::Account owner, mod, low, member, outsider;
  std::string server, text, voice, e2ee, mod_role, low_role, root, event;
  int counter = 0;

  // Each step needs the one before: accounts, then the server, then members, then roles to give
  // them, then channels and content. The outsider is signed up but left out of the joins, so every
  // route sees them as a stranger.
  Fixture() {
    owner = s.signup("owner");
    mod = s.signup("mod");
    low = s.signup("low");
    member = s.signup("member");
    outsider = s.signup("outsider");
    server = s.api("POST", "/servers", {{"name", "Keep"}}, owner.token).j()["server"]["id"];
    for (auto* a : {&mod, &low, &member}) join(*a);
    mod_role = role("Mod", kAllButAdmin);  // made first, so it ends up above Low
    low_role = role("Low", kAllButAdmin);
    give(mod.id, mod_role);
    give(low.id, low_role);
    auto chans = s.api("GET", "/servers/" + server + "/channels", nullptr, owner.token).j();
    // The conditional picks the string to assign to, so each channel id goes into voice or text.
    // With several channels of a kind, the last in the list is kept.
    for (auto& c : chans) (c["kind"] == "voice" ? voice : text) = c["id"];
    e2ee = s.api("POST", "/servers/" + server + "/channels",
                 {{"name", "secret"}, {"kind", "text"}, {"e2ee", true}}, owner.token)
               .j()["id"];
    // This socket lives until the constructor ends, so the owner has no connection when the test
    // begins.
    WsClient ws(s.port());
    ws.auth(owner.token);
    ws.send({{"op", "subscribe"}, {"channel_id", text}});
    ws.send({{"op", "message"}, {"channel_id", text}, {"body", "hello root"}});
    // The echo is how the new message's id is learned. It serves later as the root of a thread and
    // as a message to pin.
    root = ws.next_op("message")->at("message")["id"];
    event = s.api("POST", "/servers/" + server + "/events",
                  {{"title", "Raid"}, {"kind", "raid"}, {"starts_at", "2030-01-01T20:00:00Z"}},
                  owner.token)
                .j()["id"];
  }
  // Gives a new name on each call, such as victim1 and then r2. Rows are run once per caller, and
  // a second signup under the same name would be refused.
  std::string uniq(const std::string& p) { return p + std::to_string(++counter); }
  // Joins over a fresh invite, as a person would. The assertion sits in a helper that returns
  // nothing because a fatal assertion returns from its function and cannot be used directly in a
  // constructor; on failure only this helper ends, and its caller goes on.
  void join(const TestServer::Account& a) {
    std::string code = s.api("POST", "/servers/" + server + "/invites", json::object(), owner.token).j()["code"];
    ASSERT_EQ(s.api("POST", "/invites/" + code, nullptr, a.token).status, 200);
  }
  // Made by the owner, so no rank or missing right stands in the way. With the default of 0 the
  // role grants nothing and serves as a mere label, for example to gate a channel. A role made
  // later ranks below the earlier ones.
  std::string role(const std::string& name, int perms = 0) {
    return s.api("POST", "/servers/" + server + "/roles",
                 {{"name", name}, {"permissions", perms}, {"color", nullptr}, {"hoist", false}},
                 owner.token)
        .j()["id"];
  }
  void give(const std::string& user, const std::string& role_id) {
    ASSERT_EQ(s.api("POST", "/servers/" + server + "/members/" + user + "/roles", {{"role_id", role_id}},
                    owner.token)
                  .status,
              204);
  }
  // A new account that has joined, for actions that use up their target. If the callers shared
  // one, the first successful kick would leave nobody for the next.
  std::string victim() {
    auto v = s.signup(uniq("victim"));
    join(v);
    return v.id;
  }
  // An ungated text channel that a test may rename, restrict or delete without touching the shared
  // text channel.
  std::string channel() {
    return s.api("POST", "/servers/" + server + "/channels", {{"name", uniq("c")}, {"kind", "text"}}, owner.token)
        .j()["id"];
  }
  std::string category() {
    return s.api("POST", "/servers/" + server + "/categories", {{"name", uniq("cat")}}, owner.token).j()["id"];
  }
  // Whether the channel is in the caller's channel list.
  bool sees(const std::string& token, const std::string& channel) {
    // Looks through the caller's own list, where a hidden channel is simply absent, so a failed
    // request reads as not seeing it too.
    for (auto& c : s.api("GET", "/servers/" + server + "/channels", nullptr, token).j()) {
      if (c["id"] == channel) return true;
    }
    return false;
  }
  // Finds the built-in role by its flag and not by its name, and gives an empty string if the list
  // has none.
  std::string everyone() {
    for (auto& r : s.api("GET", "/servers/" + server + "/roles", nullptr, owner.token).j()) {
      if (r["is_everyone"]) return r["id"];
    }
    return "";
  }
  // Opened by the owner, so the plain member has no part in it and gets 404 where staff can claim
  // or close it.
  std::string ticket() {
    return s.api("POST", "/servers/" + server + "/tickets", {{"subject", "help"}, {"body", "please"}}, owner.token)
        .j()["id"];
  }
};

// One REST call without its token, so the same request can be sent as different callers. The body
// starts as JSON null for calls that carry none.
struct Req {
  std::string method, path;
  json body = nullptr;
};

// One route and what it must answer to each kind of caller. make is a function and not a fixed
// request because it can create the target first, anew for each caller. The signed-out case needs
// no field since it is always 401, and the outranked case always 403.
struct Row {
  const char* name;
  std::function<Req(Fixture&)> make;
  // HTTP statuses for the outsider, the plain member and mod, in that order.
  int outsider, member, with_right;
  std::function<Req(Fixture&)> outranked = nullptr;  // made by `low` against `mod`
};

std::string S(Fixture& f) { return "/servers/" + f.server; }

}  // namespace

// Sends each row as nobody, the outsider, the member and mod, and where rank counts also as low
// against mod. All rows share one fixture, so a row that destroys something makes its own target,
// and changes to shared things have to leave them usable for the rows after it.
TEST(Authorization, EveryRestRow) {
  Fixture f;
  const std::string pkg = crypto::base64_encode("key package bytes");
  // The usual pattern is 404 for the outsider, who must not learn that the server exists, 403 for
  // the member and success for mod. Exceptions have a reason: deleting the server is the owner's
  // alone, so mod gets 403 too; renewing recovery codes gives 400 because no caller has two-factor
  // on; translation gives 503 because no translator is set up.
  std::vector<Row> rows = {
      // account
      {"getMe", [](Fixture&) { return Req{"GET", "/auth/me"}; }, 200, 200, 200},
      {"updateMe", [](Fixture&) { return Req{"PATCH", "/auth/me", {{"display_name", "X"}}}; }, 200, 200, 200},
      {"getUser", [](Fixture& f) { return Req{"GET", "/users/" + f.owner.id}; }, 404, 200, 200},
      {"regenerateRecoveryCodes", [](Fixture&) { return Req{"POST", "/auth/recovery-codes"}; }, 400, 400, 400},
      // servers, membership, invites
      {"listServers", [](Fixture&) { return Req{"GET", "/servers"}; }, 200, 200, 200},
      {"createServer", [](Fixture&) { return Req{"POST", "/servers", {{"name", "Mine"}}}; }, 201, 201, 201},
      {"updateServer", [](Fixture& f) { return Req{"PATCH", S(f), {{"name", "Keep"}}}; }, 404, 403, 200},
      {"deleteServer", [](Fixture& f) { return Req{"DELETE", S(f)}; }, 404, 403, 403},
      {"getMyPermissions", [](Fixture& f) { return Req{"GET", S(f) + "/me"}; }, 404, 200, 200},
      {"listMembers", [](Fixture& f) { return Req{"GET", S(f) + "/members"}; }, 404, 200, 200},
      {"kickMember", [](Fixture& f) { return Req{"DELETE", S(f) + "/members/" + f.victim()}; }, 404, 403, 204,
       [](Fixture& f) { return Req{"DELETE", S(f) + "/members/" + f.mod.id}; }},
      {"banMember", [](Fixture& f) { return Req{"POST", S(f) + "/bans", {{"user_id", f.victim()}}}; }, 404, 403, 204,
       [](Fixture& f) { return Req{"POST", S(f) + "/bans", {{"user_id", f.mod.id}}}; }},
      {"createInvite", [](Fixture& f) { return Req{"POST", S(f) + "/invites", json::object()}; }, 404, 403, 201},
      {"listInvites", [](Fixture& f) { return Req{"GET", S(f) + "/invites"}; }, 404, 403, 200},
      {"revokeInvite",
       [](Fixture& f) {
         // The owner makes the invite first, so each caller tries to revoke a code that really
         // exists and a refusal is about rights, not about an unknown code.
         std::string code = f.s.api("POST", S(f) + "/invites", json::object(), f.owner.token).j()["code"];
         return Req{"DELETE", "/invites/" + code};
       },
       404, 403, 204},
      // channels and categories
      {"listChannels", [](Fixture& f) { return Req{"GET", S(f) + "/channels"}; }, 404, 200, 200},
      {"createChannel", [](Fixture& f) { return Req{"POST", S(f) + "/channels", {{"name", "n"}, {"kind", "text"}}}; },
       404, 403, 201},
      {"updateChannel", [](Fixture& f) { return Req{"PATCH", "/channels/" + f.channel(), {{"name", "r"}}}; }, 404, 403, 200},
      {"setChannelTopic", [](Fixture& f) { return Req{"PATCH", "/channels/" + f.text, {{"topic", "raid at nine"}}}; }, 404, 403, 200},
      {"deleteChannel", [](Fixture& f) { return Req{"DELETE", "/channels/" + f.channel()}; }, 404, 403, 204},
      {"reorderChannels",
       [](Fixture& f) {
         // Puts the text channel at position 0 outside any category. It can be sent again and
         // again, and the channel stays open for later rows.
         return Req{"POST", S(f) + "/channels/reorder",
                    {{"channels", {{{"id", f.text}, {"category_id", nullptr}, {"position", 0}}}}}};
       },
       404, 403, 204},
      {"listCategories", [](Fixture& f) { return Req{"GET", S(f) + "/categories"}; }, 404, 200, 200},
      {"createCategory", [](Fixture& f) { return Req{"POST", S(f) + "/categories", {{"name", "n"}}}; }, 404, 403, 201},
      {"updateCategory", [](Fixture& f) { return Req{"PATCH", "/categories/" + f.category(), {{"name", "r"}}}; }, 404, 403, 200},
      {"deleteCategory", [](Fixture& f) { return Req{"DELETE", "/categories/" + f.category()}; }, 404, 403, 204},
      {"reorderCategories",
       [](Fixture& f) { return Req{"POST", S(f) + "/categories/reorder", {{"categories", {{{"id", f.category()}, {"position", 3}}}}}}; },
       404, 403, 204},
      // roles
      {"listRoles", [](Fixture& f) { return Req{"GET", S(f) + "/roles"}; }, 404, 200, 200},
      {"createRole", [](Fixture& f) { return Req{"POST", S(f) + "/roles", {{"name", "r"}, {"permissions", 8}}}; }, 404, 403, 201},
      {"updateRole", [](Fixture& f) { return Req{"PATCH", S(f) + "/roles/" + f.role(f.uniq("r")), {{"name", "x"}, {"permissions", 8}}}; },
       404, 403, 200, [](Fixture& f) { return Req{"PATCH", S(f) + "/roles/" + f.mod_role, {{"name", "x"}, {"permissions", 8}}}; }},
      {"deleteRole", [](Fixture& f) { return Req{"DELETE", S(f) + "/roles/" + f.role(f.uniq("r"))}; }, 404, 403, 204,
       [](Fixture& f) { return Req{"DELETE", S(f) + "/roles/" + f.mod_role}; }},
      {"reorderRoles", [](Fixture& f) { return Req{"POST", S(f) + "/roles/reorder", {{"roles", {{{"id", f.role(f.uniq("r"))}, {"position", 1}}}}}}; },
       404, 403, 204, [](Fixture& f) { return Req{"POST", S(f) + "/roles/reorder", {{"roles", {{{"id", f.mod_role}, {"position", 1}}}}}}; }},
      {"addMemberRole", [](Fixture& f) { return Req{"POST", S(f) + "/members/" + f.member.id + "/roles", {{"role_id", f.role(f.uniq("r"))}}}; },
       404, 403, 204, [](Fixture& f) { return Req{"POST", S(f) + "/members/" + f.mod.id + "/roles", {{"role_id", f.role(f.uniq("r"))}}}; }},
      {"removeMemberRole",
       [](Fixture& f) {
         // The member has to hold the role before it can be taken away. Each caller gets a new
         // role, since the last one may already be gone.
         auto r = f.role(f.uniq("r"));
         f.give(f.member.id, r);
         return Req{"DELETE", S(f) + "/members/" + f.member.id + "/roles/" + r};
       },
       404, 403, 204, [](Fixture& f) { return Req{"DELETE", S(f) + "/members/" + f.mod.id + "/roles/" + f.mod_role}; }},
      // overrides and emoji
      {"listOverrides", [](Fixture& f) { return Req{"GET", "/channels/" + f.text + "/overrides"}; }, 404, 403, 200},
      {"setOverride",
       [](Fixture& f) {
         // The denied bit, 64, is Manage Messages, and the role is brand new with no holders. The
         // shared text channel therefore works for everyone as before, however many of these
         // overrides pile up.
         return Req{"POST", "/channels/" + f.text + "/overrides",
                    {{"target_type", "role"}, {"target_id", f.role(f.uniq("r"))}, {"allow", 0}, {"deny", 64}}};
       },
       404, 403, 204,
       [](Fixture& f) {
         // Aimed at the role above low. If it were accepted, it would take Send Messages from mod
         // in the shared channel, but rank refuses it.
         return Req{"POST", "/channels/" + f.text + "/overrides",
                    {{"target_type", "role"}, {"target_id", f.mod_role}, {"allow", 0}, {"deny", 8192}}};
       }},
      {"deleteOverride",
       [](Fixture& f) {
         // Sets the override as the owner first, so that there is one to delete for each caller.
         auto r = f.role(f.uniq("r"));
         f.s.api("POST", "/channels/" + f.text + "/overrides",
                 {{"target_type", "role"}, {"target_id", r}, {"allow", 0}, {"deny", 64}}, f.owner.token);
         return Req{"DELETE", "/channels/" + f.text + "/overrides/role/" + r};
       },
       404, 403, 204},
      {"listEmoji", [](Fixture& f) { return Req{"GET", S(f) + "/emoji"}; }, 404, 200, 200},
      {"addEmoji", [](Fixture& f) { return Req{"POST", S(f) + "/emoji", {{"name", f.uniq("e")}, {"url", "/uploads/e.png"}}}; },
       404, 403, 201},
      {"deleteEmoji",
       [](Fixture& f) {
         std::string id = f.s.api("POST", S(f) + "/emoji", {{"name", f.uniq("e")}, {"url", "/uploads/a.png"}}, f.owner.token).j()["id"];
         return Req{"DELETE", S(f) + "/emoji/" + id};
       },
       404, 403, 204},
      // history
      {"listMessages", [](Fixture& f) { return Req{"GET", "/channels/" + f.text + "/messages?limit=5"}; }, 404, 200, 200},
      {"listPins", [](Fixture& f) { return Req{"GET", "/channels/" + f.text + "/pins"}; }, 404, 200, 200},
      {"listThread", [](Fixture& f) { return Req{"GET", "/channels/" + f.text + "/threads/" + f.root}; }, 404, 200, 200},
      // MLS delivery
      {"uploadKeyPackages", [pkg](Fixture&) { return Req{"POST", "/keys/packages", {{"packages", {pkg}}}}; }, 200, 200, 200},
      {"countKeyPackages", [](Fixture&) { return Req{"GET", "/keys/packages/count"}; }, 200, 200, 200},
      {"claimKeyPackage", [](Fixture& f) { return Req{"POST", "/keys/packages/" + f.owner.id + "/claim"}; }, 404, 200, 200},
      {"sendMlsMessages",
       [pkg](Fixture& f) {
         // An encrypted-group message to the owner, in the channel made for that. Being able to
         // see the channel is enough, so the plain member is answered like mod.
         return Req{"POST", "/channels/" + f.e2ee + "/mls",
                    {{"messages", {{{"recipient_id", f.owner.id}, {"kind", "welcome"}, {"data", pkg}}}}}};
       },
       404, 204, 204},
      {"storeMlsBackup", [pkg](Fixture&) { return Req{"POST", "/mls/backup", {{"data", pkg}}}; }, 204, 204, 204},
      {"fetchMlsInbox", [](Fixture&) { return Req{"GET", "/mls/inbox"}; }, 200, 200, 200},
      // voice
      {"getVoiceToken", [](Fixture& f) { return Req{"POST", "/channels/" + f.voice + "/voice-token"}; }, 404, 200, 200},
      {"getPriorityToken", [](Fixture& f) { return Req{"POST", S(f) + "/priority-token"}; }, 404, 403, 200},
      // events
      {"createEvent",
       [](Fixture& f) { return Req{"POST", S(f) + "/events", {{"title", "Siege"}, {"kind", "siege"}, {"starts_at", "2031-05-01T18:00:00Z"}, {"description", "  "}}}; },
       404, 403, 201},
      {"signUpForEvent", [](Fixture& f) { return Req{"POST", "/events/" + f.event + "/signup", {{"status", "yes"}, {"role_slot", "tank"}}}; },
       404, 204, 204},
      {"listEventSignups", [](Fixture& f) { return Req{"GET", "/events/" + f.event + "/signups"}; }, 404, 200, 200},
      // conversations, tickets, search, translation
      {"listConversations", [](Fixture&) { return Req{"GET", "/dms"}; }, 200, 200, 200},
      {"openConversation", [](Fixture& f) { return Req{"POST", "/dms", {{"user_id", f.owner.id}}}; }, 403, 200, 200},
      {"createTicket", [](Fixture& f) { return Req{"POST", S(f) + "/tickets", {{"subject", "s"}, {"body", "b"}}}; }, 404, 201, 201},
      {"listTickets", [](Fixture& f) { return Req{"GET", S(f) + "/tickets"}; }, 404, 200, 200},
      {"claimTicket", [](Fixture& f) { return Req{"POST", "/tickets/" + f.ticket() + "/claim"}; }, 404, 404, 204},
      {"closeTicket", [](Fixture& f) { return Req{"POST", "/tickets/" + f.ticket() + "/close", {{"resolution", "done"}}}; }, 404, 404, 204},
      {"searchMessages", [](Fixture& f) { return Req{"GET", S(f) + "/search?q=hello"}; }, 404, 200, 200},
      {"translateText", [](Fixture&) { return Req{"POST", "/translate", {{"q", "hallo"}, {"target", "en"}, {"source", "auto"}}}; }, 503, 503, 503},
      {"listTranslationLanguages", [](Fixture&) { return Req{"GET", "/translate/languages"}; }, 200, 200, 200},
      // blocking: only people the caller meets can be blocked; the list is the caller's own
      {"blockUser", [](Fixture& f) { return Req{"PUT", "/users/" + f.victim() + "/block"}; }, 404, 204, 204},
      {"unblockUser", [](Fixture& f) { return Req{"DELETE", "/users/" + f.victim() + "/block"}; }, 204, 204, 204},
      {"listBlocks", [](Fixture&) { return Req{"GET", "/users/me/blocks"}; }, 200, 200, 200},
      {"getServerConfig", [](Fixture&) { return Req{"GET", "/config"}; }, 200, 200, 200},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Builds the request anew, sends it and checks the status and the form of the answer: a
    // refusal must be an object with an error text, and a 204 must have no body. This holds for
    // each row and caller, so clients can rely on one shape of error.
    auto check = [&](const std::string& token, int expect, const char* who) {
      Req r = row.make(f);
      auto res = f.s.api(r.method, r.path, r.body, token);
      EXPECT_EQ(res.status, expect) << row.name << " as " << who << ": " << res.body;
      if (res.status >= 400) {
        EXPECT_TRUE(res.j().is_object() && res.j()["error"].is_string()) << row.name << " as " << who;
      }
      if (res.status == 204) {
        EXPECT_TRUE(res.body.empty());
      }
    };
    // The target is built even for the signed-out call, so its 401 comes before any question of
    // whether the thing exists.
    check("", 401, "nobody");
    check(f.outsider.token, row.outsider, "stranger");
    check(f.member.token, row.member, "member");
    check(f.mod.token, row.with_right, "member with the right");
    if (row.outranked) {
      // low holds the same bits as mod and lacks only the rank. A 403 here can therefore come from
      // nothing but the order of roles.
      Req r = row.outranked(f);
      auto res = f.s.api(r.method, r.path, r.body, f.low.token);
      EXPECT_EQ(res.status, 403) << row.name << " when outranked: " << res.body;
    }
  }
}

// Health is asked with no token and must answer; the configuration is read as a plain member and
// reports false for services that are not fully set up.
TEST(Authorization, HealthAnswersAnyoneAndConfigSaysWhatIsSetUp) {
  Fixture f;
  auto h = f.s.api("GET", "/health", nullptr, "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.j()["ok"], true);
  auto c = f.s.api("GET", "/config", nullptr, f.member.token).j();
  EXPECT_EQ(c["translator"], false);
  EXPECT_EQ(c["voice"], false);  // keys, but no media server
  EXPECT_TRUE(c["single_connection"].is_null());
}

// Uses two fixtures, since the first part ends by deleting the server. It covers who may leave or
// be removed, then bans and invites, then bodies and rights when creating a role.
TEST(Authorization, MembershipRules) {
  Fixture f;
  // The owner cannot be kicked, banned or leave, even by an administrator.
  auto admin_role = f.role("Admin", 4096);
  // mod now has a second role with the administrator bit, the strongest a role can give, and still
  // gets 403 against the owner. The owner leaving is a 400: it is not a matter of rights.
  f.give(f.mod.id, admin_role);
  EXPECT_EQ(f.s.api("DELETE", S(f) + "/members/" + f.owner.id, nullptr, f.mod.token).status, 403);
  EXPECT_EQ(f.s.api("POST", S(f) + "/bans", {{"user_id", f.owner.id}}, f.mod.token).status, 403);
  EXPECT_EQ(f.s.api("POST", S(f) + "/leave", nullptr, f.owner.token).status, 400);
  // ...but the owner alone deletes it, and then it is gone for everyone.
  EXPECT_EQ(f.s.api("DELETE", S(f), nullptr, f.owner.token).status, 204);
  // The owner gets the same 404 as the member, so nothing of the server is left even for the one
  // who deleted it.
  EXPECT_EQ(f.s.api("GET", S(f) + "/channels", nullptr, f.owner.token).status, 404);
  EXPECT_EQ(f.s.api("GET", S(f) + "/channels", nullptr, f.member.token).status, 404);

  Fixture g;
  EXPECT_EQ(g.s.api("POST", S(g) + "/leave", nullptr, g.member.token).status, 204);
  EXPECT_EQ(g.s.api("GET", S(g) + "/channels", nullptr, g.member.token).status, 404);
  // A ban stops rejoining; used-up invites are refused.
  auto v = g.s.signup("vic");
  // This code is good for one join. vic uses it up, so the outsider later gets 410 for it, a code
  // that is known but spent, while a made-up code gets 404.
  std::string code = g.s.api("POST", S(g) + "/invites", {{"max_uses", 1}}, g.owner.token).j()["code"];
  EXPECT_EQ(g.s.api("POST", "/invites/" + code, nullptr, v.token).status, 200);
  EXPECT_EQ(g.s.api("POST", S(g) + "/bans", {{"user_id", v.id}}, g.mod.token).status, 204);
  std::string again = g.s.api("POST", S(g) + "/invites", json::object(), g.owner.token).j()["code"];
  // vic holds a new and valid code here, so the 403 comes from the ban and not from the invite.
  EXPECT_EQ(g.s.api("POST", "/invites/" + again, nullptr, v.token).status, 403);
  EXPECT_EQ(g.s.api("POST", "/invites/" + code, nullptr, g.outsider.token).status, 410);
  EXPECT_EQ(g.s.api("POST", "/invites/nope", nullptr, g.outsider.token).status, 404);
  // Nobody grants bits they lack; malformed bodies are 400.
  auto small = g.role("Small", 2);  // Manage Roles only
  auto helper = g.s.signup("helper");
  g.join(helper);
  g.give(helper.id, small);
  // helper's role has the value 2 and nothing more. Asking for a role with 4096 would grant a
  // right they lack, so 403; asking for 2 passes something they have, so 201.
  EXPECT_EQ(g.s.api("POST", S(g) + "/roles", {{"name", "x"}, {"permissions", 4096}}, helper.token).status, 403);
  EXPECT_EQ(g.s.api("POST", S(g) + "/roles", {{"name", "x"}, {"permissions", 2}}, helper.token).status, 201);
  // This body is valid JSON, a string, but not an object. The next call goes below the api helper,
  // because broken JSON cannot be built from a JSON value.
  EXPECT_EQ(g.s.api("POST", S(g) + "/roles", "not json", g.owner.token).status, 400);
  auto raw = http_call(g.s.port(), "POST", "/api" + S(g) + "/roles", "{oops",
                       {{"authorization", "Bearer " + g.owner.token}, {"content-type", "application/json"}});
  EXPECT_EQ(raw.status, 400);
  // The path exists but not with this method, so the answer is 405 and not 404.
  EXPECT_EQ(g.s.api("PUT", S(g) + "/roles", nullptr, g.owner.token).status, 405);
}

// Sends a run of changes as the owner and compares three views after each: the answer, the
// member's channel list and the notice on the member's socket. The rows build on each other, so
// their order is part of the test.
TEST(Authorization, ChannelTopics) {
  Fixture f;
  WsClient member(f.s.port());
  ASSERT_TRUE(member.auth(f.member.token));
  // Gives the text "missing" when the channel is not in the list, so that a hidden channel cannot
  // be mistaken for one without a topic, which is null.
  auto topic_of = [&](const std::string& token) {
    for (auto& c : f.s.api("GET", S(f) + "/channels", nullptr, token).j()) {
      if (c["id"] == f.text) return c["topic"];
    }
    return json("missing");
  };
  EXPECT_TRUE(topic_of(f.member.token).is_null()) << "no topic until one is set";
  // Both strings are exactly at the limit of 1024 characters. The wide one takes 2048 bytes, so a
  // limit counted in bytes would refuse it.
  const std::string longest(1024, 'x'), wide = [] {
    std::string w;
    for (int i = 0; i < 1024; ++i) w += "\xc3\xa9";  // 1024 characters, 2048 bytes
    return w;
  }();
  struct Case {
    const char* name;
    json body;
    int status;
    json stored;  // the topic afterwards; "same" when a refusal leaves it as it was
  };
  // The first row shows that outer spaces are trimmed and markup is stored as typed. "Renaming
  // keeps it" depends on the row before, which set the topic to "back", and the refusals depend on
  // the topic stored by the row before them.
  const std::vector<Case> cases = {
      {"set", {{"topic", "  Raid at nine, bring **potions** <b>now</b>  "}}, 200,
       "Raid at nine, bring **potions** <b>now</b>"},
      {"the longest allowed", {{"topic", longest}}, 200, longest},
      {"counted in characters, not bytes", {{"topic", wide}}, 200, wide},
      {"one character too long", {{"topic", longest + "x"}}, 400, "same"},
      {"a line break", {{"topic", "one\ntwo"}}, 400, "same"},
      {"a control character", {{"topic", std::string("bell\x07")}}, 400, "same"},
      {"not text", {{"topic", 42}}, 400, "same"},
      {"a refused topic leaves the name as it was", {{"name", "renamed"}, {"topic", longest + "x"}}, 400, "same"},
      {"blank clears", {{"topic", "   "}}, 200, nullptr},
      {"set again", {{"topic", "back"}}, 200, "back"},
      {"renaming keeps it", {{"name", "general"}}, 200, "back"},
      {"null clears", {{"topic", nullptr}}, 200, nullptr},
  };
  // Carries the stored topic from row to row, starting from none. After "one character too long"
  // it still holds the wide text, which is what the list must go on showing.
  json last = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.s.api("PATCH", "/channels/" + f.text, c.body, f.owner.token);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_TRUE(res.j()["error"].is_string());
      EXPECT_EQ(topic_of(f.member.token), last);
      // A change is taken whole or not at all: the row with a good name and a bad topic must not
      // leave the name behind. Searching the whole list catches it under any field.
      EXPECT_EQ(f.s.api("GET", S(f) + "/channels", nullptr, f.owner.token).body.find("renamed"), std::string::npos);
      continue;
    }
    EXPECT_EQ(res.j()["topic"], c.stored) << "the answer carries the channel as stored";
    EXPECT_EQ(topic_of(f.member.token), c.stored) << "members read it in the channel list";
    // Members' clients hear that the server changed and read the channels again.
    EXPECT_TRUE(member.next_op("roles_changed"));
    last = c.stored;
  }
  // Only those who may manage channels set it, and the stranger learns nothing.
  EXPECT_EQ(f.s.api("PATCH", "/channels/" + f.text, {{"topic", "mine"}}, f.member.token).status, 403);
  EXPECT_EQ(f.s.api("PATCH", "/channels/" + f.text, {{"topic", "mine"}}, f.outsider.token).status, 404);
  // Neither the member's attempt nor the stranger's changed the topic that the last row left.
  EXPECT_EQ(topic_of(f.member.token), last);
}

// Covers an invite's life: made, listed, used up, revoked and previewed. Three kinds of caller
// matter: mod, who manages the server, a maker who may only create invites, and people from
// outside it. The guessing part comes at the end because it uses up the limit that the previews
// are counted against.
TEST(Authorization, InvitesAreListedRevokedAndPreviewed) {
  Fixture f;
  // A member who may make invites but not manage the server; the mod manages it.
  auto maker = f.s.signup("maker");
  f.join(maker);
  f.give(maker.id, f.role("Inviter", 8));
  // Makes an invite with any token and returns its code; the options default to an empty object,
  // which leaves the limits to the server.
  auto invite = [&](const std::string& token, json opts = json::object()) {
    auto r = f.s.api("POST", S(f) + "/invites", opts, token);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.j()["code"].get<std::string>();
  };
  // Collects the codes the caller is shown. The list depends on who asks, so the same question is
  // put with different tokens.
  auto codes = [&](const std::string& token) {
    std::vector<std::string> out;
    for (auto& i : f.s.api("GET", S(f) + "/invites", nullptr, token).j()) out.push_back(i["code"]);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  };
  // Given a use limit and an expiry so that the list has values to show for both. The maker's
  // invite below is made with no options.
  const std::string owners = invite(f.owner.token, {{"max_uses", 5}, {"expires_in_hours", 24}});
  const std::string makers = invite(maker.token);

  // What the list says about one invite.
  for (auto& i : f.s.api("GET", S(f) + "/invites", nullptr, f.mod.token).j()) {
    // The list also holds the invites made when the fixture's members joined, so the others are
    // skipped. That the wanted code is there at all is checked after the loop.
    if (i["code"] != owners) continue;
    EXPECT_EQ(i["creator_id"], f.owner.id);
    EXPECT_EQ(i["uses"], 0);
    EXPECT_EQ(i["max_uses"], 5);
    EXPECT_TRUE(i["expires_at"].is_string());
    EXPECT_TRUE(i["created_at"].is_string());
  }
  EXPECT_TRUE(has(codes(f.mod.token), owners) && has(codes(f.mod.token), makers)) << "a manager sees them all";
  EXPECT_FALSE(has(codes(maker.token), owners)) << "others' codes are not handed out";
  EXPECT_TRUE(has(codes(maker.token), makers));

  // A used-up invite leaves the list and the preview.
  const std::string once = invite(f.owner.token, {{"max_uses", 1}});
  auto joiner = f.s.signup("joiner");
  ASSERT_EQ(f.s.api("POST", "/invites/" + once, nullptr, joiner.token).status, 200);
  // The single use is spent, so the owner no longer finds the code in the list. It is kept for the
  // preview, where it must look like an unknown one.
  EXPECT_FALSE(has(codes(f.owner.token), once));

  // Someone in another server, and someone banned from this one.
  auto other = f.s.signup("other");
  std::string elsewhere = f.s.api("POST", "/servers", {{"name", "Elsewhere"}}, other.token).j()["server"]["id"];
  const std::string theirs =
      f.s.api("POST", "/servers/" + elsewhere + "/invites", json::object(), other.token).j()["code"];
  auto banned = f.s.signup("banned");
  f.join(banned);
  // Made before the ban and with no limits, so it stays valid throughout. The banned account's
  // refusal below is therefore about the person, and the preview later uses this same code as its
  // working example.
  const std::string banned_code = invite(f.owner.token);
  ASSERT_EQ(f.s.api("POST", S(f) + "/bans", {{"user_id", banned.id}}, f.owner.token).status, 204);

  struct Case {
    const char* name;
    std::string token, method, path;
    int status;
  };
  // Someone inside the server without the right gets 403; someone outside it gets 404, even a
  // manager here who tries another server's code. The successful revocations stand near the end
  // because earlier rows need those codes to be live, and "revoked twice" must follow them.
  const std::vector<Case> cases = {
      {"a member without the right lists", f.member.token, "GET", S(f) + "/invites", 403},
      {"a member without the right revokes", f.member.token, "DELETE", "/invites/" + makers, 403},
      {"a maker revokes someone else's", maker.token, "DELETE", "/invites/" + owners, 403},
      {"a member of another server lists this one's", other.token, "GET", S(f) + "/invites", 404},
      {"a member of another server revokes this one's", other.token, "DELETE", "/invites/" + owners, 404},
      {"this server's manager revokes another server's", f.mod.token, "DELETE", "/invites/" + theirs, 404},
      {"a banned member lists", banned.token, "GET", S(f) + "/invites", 404},
      {"a banned member revokes", banned.token, "DELETE", "/invites/" + banned_code, 404},
      {"an unknown code", f.owner.token, "DELETE", "/invites/nope", 404},
      {"an overlong code", f.owner.token, "DELETE", "/invites/" + std::string(200, 'a'), 404},
      {"nobody", "", "DELETE", "/invites/" + owners, 401},
      {"a maker revokes their own", maker.token, "DELETE", "/invites/" + makers, 204},
      {"a manager revokes anyone's", f.mod.token, "DELETE", "/invites/" + owners, 204},
      {"revoked twice", f.owner.token, "DELETE", "/invites/" + owners, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.s.api(c.method, c.path, nullptr, c.token);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (res.status >= 400) {
      EXPECT_TRUE(res.j()["error"].is_string()) << c.name;
    }
  }
  // The banned account's attempt left this code in place. The other server's invite does not show
  // up in this server's list.
  EXPECT_TRUE(has(codes(f.owner.token), banned_code) && has(codes(f.owner.token), theirs) == false);
  EXPECT_FALSE(has(codes(f.owner.token), owners));

  // A revoked code no longer lets anyone in, nor shows the server to anyone.
  auto late = f.s.signup("late");
  EXPECT_EQ(f.s.api("POST", "/invites/" + owners, nullptr, late.token).status, 404);
  EXPECT_EQ(f.s.api("POST", "/invites/" + makers, nullptr, late.token).status, 404);

  // The preview: open to a signed-out visitor, the server's name and picture only, and the same
  // bare 404 for every code that would not let them in.
  auto preview = f.s.api("GET", "/invites/" + banned_code);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.j()["code"], banned_code);
  EXPECT_EQ(preview.j()["server"]["id"], f.server);
  EXPECT_EQ(preview.j()["server"]["name"], "Keep");
  EXPECT_TRUE(preview.j()["server"].contains("icon_url"));
  // The three fields are the id, the name and the icon. Anything added to the preview would be
  // readable by anyone with a link, so the count is fixed.
  EXPECT_EQ(preview.j()["server"].size(), 3u) << "nothing else about the server";
  std::string refusal;
  // An unknown, a used-up, a revoked and an overlong code. The first body is kept and the others
  // must equal it, so a visitor cannot tell a code that once worked from one that never did.
  for (const std::string& code : {std::string("nope"), once, owners, std::string(200, 'z')}) {
    auto r = f.s.api("GET", "/invites/" + code);
    EXPECT_EQ(r.status, 404) << code;
    if (refusal.empty()) refusal = r.body;
    EXPECT_EQ(r.body, refusal) << "every unusable code answers alike";
  }
  // Guessing codes runs into the per-address limit, and the server keeps serving.
  int limited = 0;
  // Adds one for each 429 among 40 guesses. The test asks only for more than none, so the exact
  // limit may change without touching it.
  for (int i = 0; i < 40; ++i) limited += f.s.api("GET", "/invites/guess" + std::to_string(i)).status == 429;
  EXPECT_GT(limited, 0);
  EXPECT_EQ(f.s.api("GET", "/invites/" + banned_code).status, 429) << "a real code is no way around it";
  // The listing route, with the owner's token, still answers although the same address has run out
  // of previews.
  EXPECT_EQ(f.s.api("GET", S(f) + "/invites", nullptr, f.owner.token).status, 200);
}

// Gates one channel by its own roles and another through its category, then looks at both as the
// member. The role in use grants no rights at all, so seeing the channel comes from being on its
// list.
TEST(Authorization, RestrictedChannelsAreFiltered) {
  Fixture f;
  std::string hidden = f.channel();
  std::string vip = f.role("VIP");
  ASSERT_EQ(f.s.api("PATCH", "/channels/" + hidden, {{"name", "vip"}, {"role_ids", {vip}}}, f.owner.token).status, 200);
  auto sees = [&](const std::string& token) {
    for (auto& c : f.s.api("GET", S(f) + "/channels", nullptr, token).j()) {
      if (c["id"] == hidden) return true;
    }
    return false;
  };
  // The owner needs no role on the list. The member gets no sign of the channel: it is not listed,
  // and its history is a 404 and not a 403.
  EXPECT_FALSE(sees(f.member.token));
  EXPECT_TRUE(sees(f.owner.token));
  EXPECT_EQ(f.s.api("GET", "/channels/" + hidden + "/messages", nullptr, f.member.token).status, 404);
  f.give(f.member.id, vip);
  // Takes effect on the next request with the same token; the member does not have to sign in
  // again.
  EXPECT_TRUE(sees(f.member.token));
  // A category's list applies to its channels too.
  std::string cat = f.category();
  // Created while the category is still open, so the channel has no list of its own. What hides it
  // afterwards is the restriction put on the category.
  std::string inner = f.s.api("POST", S(f) + "/channels", {{"name", "inner"}, {"kind", "text"}, {"category_id", cat}}, f.owner.token).j()["id"];
  f.s.api("PATCH", "/categories/" + cat, {{"name", "staff"}, {"role_ids", {f.mod_role}}}, f.owner.token);
  // The search runs over the raw text with the quotes included, so that an id of 12 is not found
  // inside 112.
  auto ids = f.s.api("GET", S(f) + "/channels", nullptr, f.member.token).body;
  EXPECT_EQ(ids.find("\"" + inner + "\""), std::string::npos);
}

// Sends each kind of frame over live sockets as owner, member, mod and outsider, then changes
// rights and membership while they are connected and checks that the change reaches them.
TEST(Authorization, EveryGatewayFrame) {
  Fixture f;
  WsClient owner(f.s.port()), member(f.s.port()), mod(f.s.port()), outsider(f.s.port());
  ASSERT_TRUE(owner.auth(f.owner.token));
  ASSERT_TRUE(member.auth(f.member.token));
  ASSERT_TRUE(mod.auth(f.mod.token));
  ASSERT_TRUE(outsider.auth(f.outsider.token));
  auto sub = [&](WsClient& c, const std::string& ch) { c.send({{"op", "subscribe"}, {"channel_id", ch}}); };
  for (auto* c : {&owner, &member, &mod}) sub(*c, f.text);
  sub(outsider, f.text);
  // An accepted subscription is silent but a refused one is answered, and the error names the
  // frame it belongs to in ref.
  EXPECT_EQ(outsider.next_op("error")->at("ref"), "subscribe");
  // A subscription is not answered, and each socket is served on its own; a frame that is
  // answered, sent after it, proves the server took it before anyone posts.
  for (auto* c : {&owner, &member, &mod}) {
    c->send({{"op", "voice_state"}});
    ASSERT_TRUE(c->next_op("voice_state"));
  }

  // Writes out the optional fields as null or empty, so the server must treat those the same as
  // fields that are left out.
  auto say = [&](WsClient& c, const std::string& body) {
    c.send({{"op", "message"}, {"channel_id", f.text}, {"body", body}, {"reply_to", nullptr},
            {"attachments", json::array()}, {"embeds", json::array()}, {"event_id", nullptr},
            {"ciphertext", nullptr}, {"thread_root", nullptr}});
  };
  say(member, "from member");
  auto echo = member.next_op("message");  // the sender gets its own echo
  ASSERT_TRUE(echo);
  // This message belongs to the member and the next one to the owner. The rows need both: one that
  // the member may edit, and one that the member may not delete.
  std::string mid = (*echo)["message"]["id"];
  // The owner and mod have the member's message waiting. It is taken off here so that the next
  // "message" the owner reads is its own, with the right id.
  ASSERT_TRUE(owner.next_op("message"));
  ASSERT_TRUE(mod.next_op("message"));
  say(owner, "from owner");
  auto own = owner.next_op("message");
  ASSERT_TRUE(own);
  std::string oid = (*own)["message"]["id"];
  say(outsider, "intruder");
  EXPECT_EQ(outsider.next_op("error")->at("ref"), "message");

  // A frame, who sends it, and the op that must come back to that same socket.
  struct FrameRow {
    const char* name;
    WsClient* who;
    json frame;
    const char* expect_op;  // "error" when refused
  };
  // The rows run in order on one message. Deleting it comes last because the edits, pins and
  // reactions need it alive, and voice_state stands between joining and leaving so that it finds
  // exactly one person in the channel.
  std::vector<FrameRow> rows = {
      {"edit by someone else", &mod, {{"op", "edit"}, {"message_id", mid}, {"body", "x"}, {"ciphertext", nullptr}}, "error"},
      {"edit by the author", &member, {{"op", "edit"}, {"message_id", mid}, {"body", "fixed"}, {"ciphertext", nullptr}}, "message_edit"},
      {"pin without Manage Messages", &member, {{"op", "pin"}, {"message_id", mid}, {"pinned", true}}, "error"},
      {"pin with Manage Messages", &mod, {{"op", "pin"}, {"message_id", mid}, {"pinned", true}}, "message_pin"},
      {"react by a stranger", &outsider, {{"op", "react"}, {"message_id", mid}, {"emoji", "🔥"}, {"remove", false}}, "error"},
      {"react", &member, {{"op", "react"}, {"message_id", mid}, {"emoji", "🔥"}, {"remove", false}}, "reaction"},
      {"voice_join of a text channel", &member, {{"op", "voice_join"}, {"channel_id", f.text}}, "error"},
      {"voice_join by a stranger", &outsider, {{"op", "voice_join"}, {"channel_id", f.voice}}, "error"},
      {"voice_join", &member, {{"op", "voice_join"}, {"channel_id", f.voice}}, "voice_presence"},
      {"voice_state", &member, {{"op", "voice_state"}}, "voice_state"},
      {"voice_leave", &member, {{"op", "voice_leave"}, {"channel_id", f.voice}}, "voice_presence"},
      {"delete by someone else without the right", &outsider, {{"op", "delete"}, {"message_id", mid}}, "error"},
      {"delete by a member without the right", &member, {{"op", "delete"}, {"message_id", oid}}, "error"},
      {"unknown op", &member, {{"op", "launch"}}, "error"},
      {"auth twice", &member, {{"op", "auth"}, {"token", f.member.token}}, "error"},
      {"delete with Manage Messages", &mod, {{"op", "delete"}, {"message_id", mid}}, "message_delete"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.who->send(r.frame);
    auto got = r.who->next_op(r.expect_op, std::chrono::seconds(3));
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ((*got)["op"], r.expect_op) << r.name << ": " << got->dump();
    if (std::string(r.expect_op) == "reaction") {
      // It is the first reaction with this emoji, since the outsider's attempt just before was
      // refused and must not be counted.
      EXPECT_EQ((*got)["count"], 1);
      EXPECT_EQ((*got)["user_id"], f.member.id);
      EXPECT_EQ((*got)["removed"], false);
    }
    if (std::string(r.expect_op) == "voice_state") {
      EXPECT_EQ((*got)["channels"][f.voice].size(), 1u);
    }
  }

  // An override that denies Send Messages to @everyone silences members, not staff.
  std::string everyone;
  for (auto& r : f.s.api("GET", S(f) + "/roles", nullptr, f.owner.token).j()) {
    if (r["is_everyone"]) everyone = r["id"];
  }
  // 8192 is Send Messages. The denial is put on the role that everybody has, so it covers the
  // member, while the owner is not bound by it.
  ASSERT_EQ(f.s.api("POST", "/channels/" + f.text + "/overrides",
                    {{"target_type", "role"}, {"target_id", everyone}, {"allow", 0}, {"deny", 8192}}, f.owner.token)
                .status,
            204);
  EXPECT_TRUE(member.next_op("roles_changed"));
  // The notice of changed roles has been read by now, so the denial is in force before this
  // message is sent.
  say(member, "muted?");
  EXPECT_EQ(member.next_op("error")->at("ref"), "message");
  say(owner, "still here");
  EXPECT_TRUE(member.next_op("message"));

  // Removal reaches the removed user and the members; the removed user's subscription ends.
  ASSERT_EQ(f.s.api("DELETE", S(f) + "/members/" + f.member.id, nullptr, f.mod.token).status, 204);
  auto gone = member.next_op("member_remove");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["user_id"], f.member.id);
  EXPECT_TRUE(owner.next_op("member_remove"));
  say(owner, "after kick");
  // Nothing must arrive, which can only be shown by waiting: half a second after the owner has
  // posted. The member's socket is still open, so it is the subscription that has ended.
  EXPECT_FALSE(member.next_op("message", std::chrono::milliseconds(500)));
}

// Feeds the gateway and one route with bad input of growing size. Before sign-in a bad frame ends
// the connection; after it, a malformed frame gets an error and the connection goes on; an
// oversized frame ends it again.
TEST(Gateway, BadInputNeverCrashes) {
  Fixture f;
  {
    WsClient ws(f.s.port());
    ws.send({{"op", "auth"}, {"token", "not-a-token"}});
    ASSERT_TRUE(ws.closed());
    // The client can tell a refused token from a lost connection by this code and the reason text.
    EXPECT_EQ(ws.close_code(), 4001);
    EXPECT_NE(ws.close_reason().find("invalid or expired token"), std::string::npos);
  }
  {
    WsClient ws(f.s.port());
    ws.send({{"op", "subscribe"}, {"channel_id", f.text}});
    ASSERT_TRUE(ws.closed());  // nothing before auth
  }
  WsClient ws(f.s.port());
  ASSERT_TRUE(ws.auth(f.owner.token));
  // From an empty frame through wrong types to a well-formed request for a message that does not
  // exist. They share one socket, so each answer also shows that the frame before it did not break
  // the connection.
  for (std::string junk : {"", "{", "[]", "null", "42", R"({"op":7})", R"({"op":"message"})",
                           R"({"op":"message","channel_id":{"x":1}})", R"({"op":"react","message_id":"99999999"})",
                           R"({"op":"message","channel_id":"1","body":"x","ciphertext":"@@@"})",
                           R"({"op":"pin","message_id":"1","pinned":"yes"})"}) {
    ws.send_raw(junk);
    // Takes whatever frame comes next, so an error has to be the first answer. The socket has no
    // subscriptions, so chat cannot get in between.
    auto got = ws.next();
    ASSERT_TRUE(got) << junk;
    EXPECT_EQ((*got)["op"], "error") << junk;
  }
  // 300 KiB is 307200 bytes, above the default frame limit of 256 KiB or 262144. Here the
  // connection is closed instead of answered with an error.
  ws.send_raw(std::string(300 * 1024, 'x'));  // over the frame limit
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200);  // still serving
  // Shifting 2 by 20 gives 2097152 bytes, 2 MiB. The HTTP side has a limit of its own and must
  // still answer with a JSON error.
  auto big = http_call(f.s.port(), "POST", "/api/servers", std::string(2 << 20, 'x'),
                       {{"authorization", "Bearer " + f.owner.token}, {"content-type", "application/json"}});
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(big.j()["error"].is_string());
}

// After reconnecting, a client subscribes to all its channels at once. That burst must pass the
// frame budget, while the same burst of chat messages must not.
TEST(Gateway, ReplayedSubscriptionsAreNotThrottled) {
  TestServer s;  // default frame budget
  auto a = s.signup("alice");
  std::string server = s.api("POST", "/servers", {{"name", "S"}}, a.token).j()["server"]["id"];
  std::vector<std::string> channels;
  for (int i = 0; i < 120; ++i) {
    channels.push_back(s.api("POST", "/servers/" + server + "/channels", {{"name", "c" + std::to_string(i)}, {"kind", "text"}}, a.token).j()["id"]);
  }
  WsClient ws(s.port());
  ASSERT_TRUE(ws.auth(a.token));
  for (auto& c : channels) ws.send({{"op", "subscribe"}, {"channel_id", c}});
  // Goes to the last of the 120 channels, so its echo also proves that the final subscription was
  // accepted.
  ws.send({{"op", "message"}, {"channel_id", channels.back()}, {"body", "last"}});
  // Accepted subscriptions are silent. If even one of the 120 had been throttled, its error would
  // arrive before this echo and be read here first.
  auto f = ws.next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["op"], "message") << f->dump();
  // Chat traffic still has its budget.
  int refused = 0;
  // The loop below reads until half a second passes with nothing new, counting the errors. At
  // least one is enough, so the size of the budget is left open.
  for (int i = 0; i < 100; ++i) ws.send({{"op", "message"}, {"channel_id", channels[0]}, {"body", "spam"}});
  while (auto g = ws.next(std::chrono::milliseconds(500))) refused += (*g)["op"] == "error";
  EXPECT_GT(refused, 0);
}

// Presence is checked in two places that must agree: the live notice to the owner and the status
// in the member list. The inner blocks control when the sockets close.
TEST(Gateway, PresenceFollowsConnectionsAndStaysAmongCoMembers) {
  Fixture f;
  // A user who is not in the list gives "missing", which would fail against both "online" and
  // "offline".
  auto status_of = [&](const std::string& user) {
    for (auto& m : f.s.api("GET", S(f) + "/members", nullptr, f.owner.token).j()) {
      if (m["user_id"] == user) return m["status"].get<std::string>();
    }
    return std::string("missing");
  };
  EXPECT_EQ(status_of(f.member.id), "offline");

  // Both watchers are connected before the member is, or the first notice would go out with nobody
  // to hear it.
  WsClient owner(f.s.port()), outsider(f.s.port());
  ASSERT_TRUE(owner.auth(f.owner.token));
  ASSERT_TRUE(outsider.auth(f.outsider.token));
  {
    // Only the first connection of a user announces it; a second one changes nothing.
    WsClient first(f.s.port());
    ASSERT_TRUE(first.auth(f.member.token));
    auto on = owner.next_op("presence");
    ASSERT_TRUE(on);
    EXPECT_EQ((*on)["user_id"], f.member.id);
    EXPECT_EQ((*on)["status"], "online");
    EXPECT_EQ(status_of(f.member.id), "online");
    {
      WsClient second(f.s.port());
      ASSERT_TRUE(second.auth(f.member.token));
    }
    // Covers both the opening and the closing of the second connection. The first one is still
    // open, so the member stays online throughout.
    EXPECT_FALSE(owner.next_op("presence", std::chrono::milliseconds(400)));
    EXPECT_EQ(status_of(f.member.id), "online");
  }
  // The first connection closed at the end of the block above, and with it the member's last one.
  auto off = owner.next_op("presence");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["user_id"], f.member.id);
  EXPECT_EQ((*off)["status"], "offline");
  EXPECT_EQ(status_of(f.member.id), "offline");
  // Someone who shares no server with the member never hears of them.
  EXPECT_FALSE(outsider.next_op("presence", std::chrono::milliseconds(300)));
}

// Every change that would let more people see a channel, made by someone who may manage channels
// but not see the channel: the restriction stays on the channel or the change is refused. The
// owner sees everything and may open what they mean to.
TEST(Authorization, WideningAChannelFailsClosed) {
  Fixture f;
  auto chanmod = f.s.signup("chanmod");  // Manage Channels, and no view of the hidden ones
  f.join(chanmod);
  // The value 4 is Manage Channels alone. With View as well, this person would see the hidden
  // channels and the refusals below would have no ground.
  f.give(chanmod.id, f.role("Channels", 4));
  // Replaces the whole list of roles on a channel or category and returns the status. The same
  // helper does the setup as the owner and the change under test.
  auto patch_roles = [&](const std::string& path, const json& roles, const std::string& token) {
    return f.s.api("PATCH", path, {{"role_ids", roles}}, token).status;
  };
  // Creates a channel inside the category with no roles of its own, so at first only the
  // category's list gates it.
  auto in_category = [&](const std::string& cat) {
    return f.s.api("POST", S(f) + "/channels", {{"name", f.uniq("in")}, {"kind", "text"}, {"category_id", cat}},
                   f.owner.token)
        .j()["id"]
        .get<std::string>();
  };
  // A null category takes the channel out. This is the move that could open it, because the
  // category's list no longer applies afterwards.
  auto move_out = [&](const std::string& ch, const std::string& token) {
    return f.s.api("POST", S(f) + "/channels/reorder",
                   {{"channels", {{{"id", ch}, {"category_id", nullptr}, {"position", 9}}}}}, token)
        .status;
  };
  // Read as the owner, who sees the channel in every case; a channel that is gone gives null,
  // which equals none of the expected lists.
  auto roles_of = [&](const std::string& ch) {
    for (auto& c : f.s.api("GET", S(f) + "/channels", nullptr, f.owner.token).j()) {
      if (c["id"] == ch) return c["role_ids"];
    }
    return json();
  };

  // Each case builds its own roles, category and channel, so cases do not depend on each other.
  // run gives back the channel so that the loop can look at it as other people.
  struct Case {
    const char* name;
    // Makes the channel and does the change; returns its status and the channel.
    std::function<std::pair<int, std::string>()> run;
    int status;
    bool member_sees;  // afterwards, for a member who holds no role
  };
  std::vector<Case> cases = {
      {"moved out of a gated category, the channel takes the category's roles",
       [&] {
         // The channel has no list of its own. If it left the category without taking over the vip
         // role, nothing would gate it any more.
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         int st = move_out(ch, chanmod.token);
         EXPECT_EQ(roles_of(ch), json({vip}));
         return std::pair{st, ch};
       },
       204, false},
      {"moved out when its own roles are all among the category's: kept",
       [&] {
         // The category lets in a and b, the channel only a. Its own list is already the narrower
         // of the two, so keeping it opens nothing.
         auto a = f.role(f.uniq("a")), b = f.role(f.uniq("b")), cat = f.category();
         patch_roles("/categories/" + cat, {a, b}, f.owner.token);
         auto ch = in_category(cat);
         patch_roles("/channels/" + ch, {a}, f.owner.token);
         int st = move_out(ch, chanmod.token);
         EXPECT_EQ(roles_of(ch), json({a}));
         return std::pair{st, ch};
       },
       204, false},
      {"moved out when its own roles reach beyond the category's: refused, still inside",
       [&] {
         // Here the category lets in a and the channel b. Outside the category, b alone would let
         // in people whom the category kept out, and neither list says what the two meant
         // together. The move is refused even for the owner.
         auto a = f.role(f.uniq("a")), b = f.role(f.uniq("b")), cat = f.category();
         patch_roles("/categories/" + cat, {a}, f.owner.token);
         auto ch = in_category(cat);
         patch_roles("/channels/" + ch, {b}, f.owner.token);
         int st = move_out(ch, f.owner.token);
         for (auto& c : f.s.api("GET", S(f) + "/channels", nullptr, f.owner.token).j()) {
           if (c["id"] == ch) EXPECT_EQ(c["category_id"], cat);
         }
         return std::pair{st, ch};
       },
       400, false},
      {"a category's roles cleared by someone who cannot see its channels: refused",
       [&] {
         // The channel is gated only through the category, so clearing that list would show it to
         // everyone. This person may manage channels but does not see this one, so the change is
         // not theirs to make.
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         return std::pair{patch_roles("/categories/" + cat, json::array(), chanmod.token), ch};
       },
       403, false},
      {"a category's roles swapped for @everyone by the same: refused",
       [&] {
         // Naming the role that everybody has comes to the same as an empty list, and must be
         // refused in the same way.
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         return std::pair{patch_roles("/categories/" + cat, {f.everyone()}, chanmod.token), ch};
       },
       403, false},
      {"a category's roles cleared by the owner, who sees it all: opened",
       [&] {
         // The same change as two cases above, made by someone who can see the channel. It goes
         // through and the member sees it.
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         return std::pair{patch_roles("/categories/" + cat, json::array(), f.owner.token), ch};
       },
       200, true},
      {"a gated category deleted: its channels keep its roles",
       [&] {
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         // Deleting the category takes its gate away from every channel inside, so the list has to
         // move onto them first.
         int st = f.s.api("DELETE", "/categories/" + cat, nullptr, chanmod.token).status;
         EXPECT_EQ(roles_of(ch), json({vip}));
         return std::pair{st, ch};
       },
       204, false},
      {"a gated category whose channel reaches beyond it, deleted: refused, still there",
       [&] {
         auto a = f.role(f.uniq("a")), b = f.role(f.uniq("b")), cat = f.category();
         patch_roles("/categories/" + cat, {a}, f.owner.token);
         auto ch = in_category(cat);
         patch_roles("/channels/" + ch, {b}, f.owner.token);
         int st = f.s.api("DELETE", "/categories/" + cat, nullptr, f.owner.token).status;
         // A category that had been deleted could not be changed, so the 200 proves that it is
         // still there after the refusal.
         EXPECT_EQ(patch_roles("/categories/" + cat, {a}, f.owner.token), 200);
         return std::pair{st, ch};
       },
       400, false},
      {"the only role that may see a channel, deleted: refused",
       [&] {
         // An empty list means open to all. Dropping the last role from it would open the channel
         // as a side effect, so the role cannot be deleted while it is the only one.
         auto vip = f.role(f.uniq("vip"));
         auto ch = f.channel();
         patch_roles("/channels/" + ch, {vip}, f.owner.token);
         return std::pair{f.s.api("DELETE", S(f) + "/roles/" + vip, nullptr, f.owner.token).status, ch};
       },
       400, false},
      {"the only role that may see a category, deleted: refused",
       [&] {
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = in_category(cat);
         return std::pair{f.s.api("DELETE", S(f) + "/roles/" + vip, nullptr, f.owner.token).status, ch};
       },
       400, false},
      {"one of two roles that may see a channel, deleted: the other still gates it",
       [&] {
         // The list starts as a and b and shrinks to b. It is not empty, so the channel stays
         // gated and the role may go.
         auto a = f.role(f.uniq("a")), b = f.role(f.uniq("b"));
         auto ch = f.channel();
         patch_roles("/channels/" + ch, {a, b}, f.owner.token);
         int st = f.s.api("DELETE", S(f) + "/roles/" + a, nullptr, f.owner.token).status;
         EXPECT_EQ(roles_of(ch), json({b}));
         return std::pair{st, ch};
       },
       204, false},
      {"a hidden channel's own roles cleared by someone who cannot see it: not found",
       [&] {
         // The same person gets 403 on a category and 404 here: a category can be seen by them, a
         // hidden channel cannot, and the answer must not reveal it.
         auto vip = f.role(f.uniq("vip"));
         auto ch = f.channel();
         patch_roles("/channels/" + ch, {vip}, f.owner.token);
         return std::pair{patch_roles("/channels/" + ch, json::array(), chanmod.token), ch};
       },
       404, false},
      {"moved into a gated category: closed at once",
       [&] {
         // The channel is open to chanmod before the move and hidden from them after it. Narrowing
         // needs no view of the result, so it is allowed.
         auto vip = f.role(f.uniq("vip")), cat = f.category();
         patch_roles("/categories/" + cat, {vip}, f.owner.token);
         auto ch = f.channel();
         int st = f.s.api("POST", S(f) + "/channels/reorder",
                          {{"channels", {{{"id", ch}, {"category_id", cat}, {"position", 1}}}}}, chanmod.token)
                      .status;
         return std::pair{st, ch};
       },
       204, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, ch] = c.run();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(f.sees(f.member.token, ch), c.member_sees) << c.name;
    // The person who made the change must see no more than the member does, or managing channels
    // would be a way to let oneself in.
    EXPECT_EQ(f.sees(chanmod.token, ch), c.member_sees) << c.name;
    EXPECT_EQ(f.s.api("GET", "/channels/" + ch + "/messages", nullptr, f.member.token).status,
              c.member_sees ? 200 : 404)
        << c.name;
    EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200) << c.name;
  }
}

// A deny-View override, on the member or on @everyone, hides the channel from every road in:
// REST, live subscriptions (which end as it lands), search, voice tokens and voice presence.
TEST(Authorization, DenyViewOverridesHideEverywhere) {
  // The same channel is tried over every route before and after the denial, so the refusals are
  // known to come from the override. The later parts cover voice, then how overrides weigh against
  // each other, then who may set them.
  Fixture f;
  WsClient owner(f.s.port()), member(f.s.port());
  ASSERT_TRUE(owner.auth(f.owner.token));
  ASSERT_TRUE(member.auth(f.member.token));
  auto override_on = [&](const std::string& ch, const std::string& type, const std::string& target, int allow,
                         int deny) {
    return f.s.api("POST", "/channels/" + ch + "/overrides",
                   {{"target_type", type}, {"target_id", target}, {"allow", allow}, {"deny", deny}}, f.owner.token)
        .status;
  };
  auto sync = [](WsClient& c) {  // an answered frame after a subscription proves it was taken
    c.send({{"op", "voice_state"}});
    return c.next_op("voice_state");
  };
  // Counts what the caller's search returns. A hidden message must not even be counted.
  auto hits = [&](const std::string& token, const std::string& word) {
    return f.s.api("GET", S(f) + "/search?q=" + word, nullptr, token).j().size();
  };

  struct Case {
    const char* name;
    std::string type;  // whose override: "member" or "role" (@everyone)
  };
  // The same steps run for both kinds of target, because both have to hide the channel equally
  // well. Each round makes its own channel, so the denial left by the first does not touch the
  // second.
  for (const Case& c : {Case{"deny View on the member", "member"}, Case{"deny View on @everyone", "role"}}) {
    SCOPED_TRACE(c.name);
    // A word that occurs in no other message, so one hit means exactly this one.
    const std::string word = f.uniq("needle");
    auto ch = f.channel();
    member.send({{"op", "subscribe"}, {"channel_id", ch}});
    owner.send({{"op", "subscribe"}, {"channel_id", ch}});
    ASSERT_TRUE(sync(member));
    ASSERT_TRUE(sync(owner));
    owner.send({{"op", "message"}, {"channel_id", ch}, {"body", word}});
    ASSERT_TRUE(member.next_op("message"));
    ASSERT_TRUE(owner.next_op("message"));
    // Found before the denial, so the zero later shows that it is hidden and not that it was never
    // indexed.
    ASSERT_EQ(hits(f.member.token, word), 1u);

    // 2048 is View. The target is the member's own id or the role that everybody has.
    ASSERT_EQ(override_on(ch, c.type, c.type == "member" ? f.member.id : f.everyone(), 0, 2048), 204);
    // Waiting for this notice matters: the owner posts next, and the member must not receive it.
    // Without the wait, a message could go out before the denial had landed.
    ASSERT_TRUE(member.next_op("roles_changed"));
    owner.send({{"op", "message"}, {"channel_id", ch}, {"body", "after"}});
    ASSERT_TRUE(owner.next_op("message"));
    EXPECT_FALSE(member.next_op("message", std::chrono::milliseconds(500))) << "the subscription ended";
    // The old subscription has ended, and neither a new one nor a blind post gets in.
    member.send({{"op", "subscribe"}, {"channel_id", ch}});
    EXPECT_EQ(member.next_op("error")->at("ref"), "subscribe");
    member.send({{"op", "message"}, {"channel_id", ch}, {"body", "sneak"}});
    EXPECT_EQ(member.next_op("error")->at("ref"), "message");
    EXPECT_FALSE(f.sees(f.member.token, ch));
    EXPECT_EQ(f.s.api("GET", "/channels/" + ch + "/messages", nullptr, f.member.token).status, 404);
    EXPECT_EQ(f.s.api("GET", "/channels/" + ch + "/pins", nullptr, f.member.token).status, 404);
    EXPECT_EQ(hits(f.member.token, word), 0u);
    // The owner, and administrators, are never hidden from; the owner still finds it.
    EXPECT_TRUE(f.sees(f.owner.token, ch));
    EXPECT_EQ(hits(f.owner.token, word), 1u);
    EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200);
  }

  // Voice: the seat is given up and those who still see the channel hear it; no new token.
  std::string voice = f.s.api("POST", S(f) + "/channels", {{"name", "war room"}, {"kind", "voice"}}, f.owner.token).j()["id"];
  member.send({{"op", "voice_join"}, {"channel_id", voice}});
  auto seated = member.next_op("voice_presence");
  ASSERT_TRUE(seated);
  EXPECT_EQ((*seated)["users"].size(), 1u);
  ASSERT_TRUE(owner.next_op("voice_presence"));
  // A token can be had while the channel is visible, so the 404 after the denial comes from the
  // override and not from the voice setup.
  EXPECT_EQ(f.s.api("POST", "/channels/" + voice + "/voice-token", nullptr, f.member.token).status, 200);
  ASSERT_EQ(override_on(voice, "member", f.member.id, 0, 2048), 204);
  auto left = owner.next_op("voice_presence");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["channel_id"], voice);
  // The member did nothing; the server itself took them out of the seat and told those who still
  // see the channel that it is empty.
  EXPECT_EQ((*left)["users"].size(), 0u);
  EXPECT_EQ(f.s.api("POST", "/channels/" + voice + "/voice-token", nullptr, f.member.token).status, 404);
  member.send({{"op", "voice_join"}, {"channel_id", voice}});
  EXPECT_EQ(member.next_op("error")->at("ref"), "voice_join");
  member.send({{"op", "voice_state"}});
  // The overview of who is where must leave the channel out altogether; even an empty entry would
  // show that it exists.
  EXPECT_FALSE(member.next_op("voice_state")->at("channels").contains(voice));

  // An allow on a role the member holds outweighs a deny on @everyone, as with every other bit...
  auto ch = f.channel();
  auto friends = f.role(f.uniq("friends"));
  f.give(f.member.id, friends);
  // From here on overrides are stacked on one channel and read from the weakest to the strongest:
  // the role of everybody, then a role one holds, then the member's own.
  ASSERT_EQ(override_on(ch, "role", f.everyone(), 0, 2048), 204);
  EXPECT_FALSE(f.sees(f.low.token, ch));  // View All Channels on a role does not outweigh it
  // Only the friends role is allowed to see it. The member holds that role and gets in; low does
  // not hold it and stays out.
  ASSERT_EQ(override_on(ch, "role", friends, 2048, 0), 204);
  EXPECT_TRUE(f.sees(f.member.token, ch));
  // ...and the member's own override is the last word.
  ASSERT_EQ(override_on(ch, "member", f.member.id, 0, 2048), 204);
  EXPECT_FALSE(f.sees(f.member.token, ch));
  // With the member's own denial removed, the allowance on the friends role counts again and
  // nothing else has to be set.
  ASSERT_EQ(f.s.api("DELETE", "/channels/" + ch + "/overrides/member/" + f.member.id, nullptr, f.owner.token).status, 204);
  EXPECT_TRUE(f.sees(f.member.token, ch));

  // Hostile: an allow-View override never opens a channel its roles keep someone out of.
  auto vip = f.role(f.uniq("vip"));
  auto gated = f.channel();
  ASSERT_EQ(f.s.api("PATCH", "/channels/" + gated, {{"role_ids", {vip}}}, f.owner.token).status, 200);
  // Both allowances are accepted and still open nothing. The list of roles on a channel is a gate
  // of its own, and overrides only count for those who pass it.
  ASSERT_EQ(override_on(gated, "member", f.member.id, 2048, 0), 204);
  ASSERT_EQ(override_on(gated, "role", f.everyone(), 2048, 0), 204);
  EXPECT_FALSE(f.sees(f.member.token, gated));
  EXPECT_EQ(f.s.api("GET", "/channels/" + gated + "/messages", nullptr, f.member.token).status, 404);
  // Hostile: a moderator cannot hide a channel from someone above them, nor grant View they lack.
  auto chanmod = f.s.signup("chanmod");
  f.join(chanmod);
  f.give(chanmod.id, f.role("Channels", 4));
  auto open = f.channel();
  // chanmod may manage channels and still gets 403, because the target is the owner, who stands
  // above every role.
  EXPECT_EQ(f.s.api("POST", "/channels/" + open + "/overrides",
                    {{"target_type", "member"}, {"target_id", f.owner.id}, {"allow", 0}, {"deny", 2048}}, chanmod.token)
                .status,
            403);
  EXPECT_EQ(f.s.api("POST", "/channels/" + ch + "/overrides",
                    {{"target_type", "member"}, {"target_id", f.member.id}, {"allow", 0}, {"deny", 0}}, chanmod.token)
                .status,
            404);  // a channel they cannot see is not there for them
  // Refused for what it would give: the role chanmod holds has the value 4 and not 2048, so they
  // cannot hand View to others.
  EXPECT_EQ(f.s.api("POST", "/channels/" + open + "/overrides",
                    {{"target_type", "role"}, {"target_id", f.everyone()}, {"allow", 2048}, {"deny", 0}}, chanmod.token)
                .status,
            403);
  EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200);
}

// A block closes the conversation between the two for both of them, live and over REST, until it
// is lifted; a ban or a leave from the only shared server stops its traffic but keeps its history.
TEST(Blocking, ClosesConversations) {
  // Follows one conversation through a block, its lifting, and a ban, with both people connected.
  // A block hides the conversation from both; losing the shared server only stops the writing.
  Fixture f;
  // Opens the conversation or returns the one there is, so it serves both for setup and as the
  // action under test.
  auto dm_with = [&](const TestServer::Account& a, const std::string& other) {
    return f.s.api("POST", "/dms", {{"user_id", other}}, a.token);
  };
  auto say = [](WsClient& c, const std::string& ch, const std::string& body) {
    c.send({{"op", "message"}, {"channel_id", ch}, {"body", body}});
  };
  auto listed = [&](const TestServer::Account& a, const std::string& ch) {
    for (auto& d : f.s.api("GET", "/dms", nullptr, a.token).j()) {
      if (d["channel_id"] == ch) return true;
    }
    return false;
  };
  std::string dm = dm_with(f.member, f.low.id).j()["channel_id"];
  WsClient member(f.s.port()), low(f.s.port());
  ASSERT_TRUE(member.auth(f.member.token));
  ASSERT_TRUE(low.auth(f.low.token));
  for (auto* c : {&member, &low}) {
    c->send({{"op", "subscribe"}, {"channel_id", dm}});
    // The answer to this frame shows that the subscription before it has been taken, so the
    // greeting below cannot be missed.
    c->send({{"op", "voice_state"}});
    ASSERT_TRUE(c->next_op("voice_state"));
  }
  say(low, dm, "hi");
  auto first = member.next_op("message");
  ASSERT_TRUE(first);
  // Kept to try reactions on later, when posting is refused: an old message must be out of reach
  // as well.
  std::string first_id = (*first)["message"]["id"];

  // member blocks low
  ASSERT_EQ(f.s.api("PUT", "/users/" + f.low.id + "/block", nullptr, f.member.token).status, 204);
  ASSERT_EQ(f.s.api("PUT", "/users/" + f.low.id + "/block", nullptr, f.member.token).status, 204);  // again: no change
  auto blocks = f.s.api("GET", "/users/me/blocks", nullptr, f.member.token).j();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["user_id"], f.low.id);
  EXPECT_EQ(blocks[0]["display_name"], "low");
  // The blocked person's own list stays empty, so it does not tell them that they have been
  // blocked.
  EXPECT_EQ(f.s.api("GET", "/users/me/blocks", nullptr, f.low.token).j().size(), 0u);
  EXPECT_TRUE(member.next_op("blocks_changed"));

  struct Case {
    const char* name;
    std::function<int()> act;
    int expect;
  };
  // Opening the conversation gives 403 to both sides, while reading it gives 404, as if it were
  // not there. An account one has never met, one that does not exist and a malformed id get the
  // same 404, so blocking cannot be used to find out who has an account.
  std::vector<Case> closed = {
      {"the blocked one opens a conversation", [&] { return dm_with(f.low, f.member.id).status; }, 403},
      {"the blocker opens one", [&] { return dm_with(f.member, f.low.id).status; }, 403},
      {"the blocked one reads it", [&] { return f.s.api("GET", "/channels/" + dm + "/messages", nullptr, f.low.token).status; }, 404},
      {"the blocker reads it", [&] { return f.s.api("GET", "/channels/" + dm + "/messages", nullptr, f.member.token).status; }, 404},
      {"blocking oneself", [&] { return f.s.api("PUT", "/users/" + f.member.id + "/block", nullptr, f.member.token).status; }, 400},
      {"blocking an account one never met", [&] { return f.s.api("PUT", "/users/" + f.outsider.id + "/block", nullptr, f.member.token).status; }, 404},
      {"blocking an account that does not exist", [&] { return f.s.api("PUT", "/users/987654321/block", nullptr, f.member.token).status; }, 404},
      {"blocking a malformed id", [&] { return f.s.api("PUT", "/users/%27%20OR%201=1/block", nullptr, f.member.token).status; }, 404},
      {"blocking without signing in", [&] { return f.s.api("PUT", "/users/" + f.low.id + "/block").status; }, 401},
      {"unblocking someone not blocked", [&] { return f.s.api("DELETE", "/users/" + f.owner.id + "/block", nullptr, f.member.token).status; }, 204},
  };
  for (auto& c : closed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.act(), c.expect) << c.name;
    EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200) << c.name;
  }
  EXPECT_FALSE(listed(f.member, dm));
  EXPECT_FALSE(listed(f.low, dm));
  // Live: the subscriptions ended and nothing more can be written or touched, either way.
  say(low, dm, "are you there?");
  // Both directions are tried: the block was set by the member but holds for the member too.
  EXPECT_EQ(low.next_op("error")->at("ref"), "message");
  say(member, dm, "bye");
  EXPECT_EQ(member.next_op("error")->at("ref"), "message");
  low.send({{"op", "react"}, {"message_id", first_id}, {"emoji", "👋"}, {"remove", false}});
  EXPECT_EQ(low.next_op("error")->at("ref"), "react");
  low.send({{"op", "subscribe"}, {"channel_id", dm}});
  EXPECT_EQ(low.next_op("error")->at("ref"), "subscribe");
  // Covers all of the refused attempts above at once: none of them reached the other side.
  EXPECT_FALSE(member.next_op("message", std::chrono::milliseconds(400)));
  // Blocking the other way too changes nothing more; lifting one block of two keeps it closed.
  ASSERT_EQ(f.s.api("PUT", "/users/" + f.member.id + "/block", nullptr, f.low.token).status, 204);
  ASSERT_EQ(f.s.api("DELETE", "/users/" + f.member.id + "/block", nullptr, f.low.token).status, 204);
  // low's block was set and lifted, but the member's own is still in place. Each block belongs to
  // the person who made it.
  EXPECT_EQ(dm_with(f.low, f.member.id).status, 403);

  // Lifted: the same conversation is back with its history.
  ASSERT_EQ(f.s.api("DELETE", "/users/" + f.low.id + "/block", nullptr, f.member.token).status, 204);
  EXPECT_EQ(f.s.api("GET", "/users/me/blocks", nullptr, f.member.token).j().size(), 0u);
  // The id is the same as before, so the conversation was kept and not made anew.
  EXPECT_EQ(dm_with(f.low, f.member.id).j()["channel_id"], dm);
  // Only the first greeting is there. The messages refused during the block were not stored
  // either.
  EXPECT_EQ(f.s.api("GET", "/channels/" + dm + "/messages", nullptr, f.member.token).j().size(), 1u);
  // The block ended the earlier subscription and lifting it does not bring that back, so the
  // client has to ask again.
  member.send({{"op", "subscribe"}, {"channel_id", dm}});
  say(low, dm, "back");
  auto back = member.next_op("message");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["message"]["body"], "back");

  // A ban from the only shared server: history stays readable, nothing more is written.
  ASSERT_EQ(f.s.api("POST", S(f) + "/bans", {{"user_id", f.low.id}}, f.owner.token).status, 204);
  EXPECT_EQ(f.s.api("GET", "/channels/" + dm + "/messages", nullptr, f.low.token).status, 200);
  EXPECT_EQ(f.s.api("GET", "/channels/" + dm + "/messages", nullptr, f.member.token).status, 200);
  say(low, dm, "banned but talking");
  auto refused = low.next_op("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ref"], "message");
  // The text tells the person that this is about a lost connection between the two, so part of its
  // wording is fixed here.
  EXPECT_NE((*refused)["error"].get<std::string>().find("no longer"), std::string::npos);
  say(member, dm, "still there?");
  EXPECT_EQ(member.next_op("error")->at("ref"), "message");
  low.send({{"op", "react"}, {"message_id", first_id}, {"emoji", "👋"}, {"remove", false}});
  EXPECT_EQ(low.next_op("error")->at("ref"), "react");
  EXPECT_EQ(dm_with(f.low, f.member.id).status, 403);
  // Blocking still works between people who only share a conversation now.
  EXPECT_EQ(f.s.api("PUT", "/users/" + f.low.id + "/block", nullptr, f.member.token).status, 204);

  // A leave does the same.
  std::string dm2 = dm_with(f.member, f.mod.id).j()["channel_id"];
  // The second conversation is with mod, because low is already out. Leaving by choice must have
  // the same effect as being banned.
  ASSERT_EQ(f.s.api("POST", S(f) + "/leave", nullptr, f.mod.token).status, 204);
  WsClient mod(f.s.port());
  ASSERT_TRUE(mod.auth(f.mod.token));
  say(mod, dm2, "left but talking");
  EXPECT_EQ(mod.next_op("error")->at("ref"), "message");
  EXPECT_EQ(f.s.api("GET", "/channels/" + dm2 + "/messages", nullptr, f.mod.token).status, 200);
  EXPECT_EQ(f.s.api("GET", "/servers", nullptr, f.owner.token).status, 200);
}

namespace {

// The first answer to a frame: its own op when taken, "error" (with that ref) when refused.
std::string answer_to(WsClient& ws, const std::string& ref, const std::string& ok_op) {
  // Skips frames that have nothing to do with the question, such as presence or errors about
  // another frame. When no more frames arrive in time, next gives nothing and the answer is
  // "timeout", which counts as not done for the callers.
  while (auto f = ws.next()) {
    const std::string op = (*f)["op"];
    if (op == ok_op) return op;
    if (op == "error" && f->value("ref", "") == ref) return op;
  }
  return "timeout";
}

// Tries to post and tells whether the message was taken. The subscription comes first because the
// sender's echo is the proof; an error about the subscription itself is passed over, since it
// carries another ref. A failed sign-in also counts as no.
bool say_in(Fixture& f, const TestServer::Account& who, const std::string& channel) {
  WsClient ws(f.s.port());
  if (!ws.auth(who.token)) return false;
  ws.send({{"op", "subscribe"}, {"channel_id", channel}});
  ws.send({{"op", "message"}, {"channel_id", channel}, {"body", "hear ye"}});
  return answer_to(ws, "message", "message") == "message";
}

std::string everyone_role(Fixture& f) {
  for (auto& r : f.s.api("GET", S(f) + "/roles", nullptr, f.owner.token).j()) {
    if (r["is_everyone"]) return r["id"];
  }
  return "";
}

// A right and the action that proves it. The function gets the role and its bits as well as the
// account, because a right that is offered per channel has to be set up as an override on that
// role.
struct BitRow {
  const char* name;  // as the client names the bit
  int bit;
  // Whether `who`, whose one role (`role`, holding `perms`) is all they have, gets the action done.
  std::function<bool(Fixture&, const TestServer::Account& who, const std::string& role, int perms)> allowed;
};

}  // namespace

// Every bit the role editor and the override editor offer, each proven on its own: a member whose
// only role holds that bit gets the action done, and one whose role holds every other bit does not.
TEST(Authorization, EveryOfferedBitIsEnforced) {
  // For each right two new members are made: one whose role has only that bit, and one whose role
  // has the others without it. The first must succeed and the second fail, so a check against the
  // wrong bit shows up on one side or the other.
  Fixture f;
  auto status = [&](const TestServer::Account& who, const std::string& m, const std::string& path, json body) {
    return f.s.api(m, path, body, who.token).status;
  };
  std::vector<BitRow> rows = {
      {"ADMINISTRATOR", 4096,
       [&](Fixture& f, auto& who, auto&, int) {
         // Creating a role with the administrator bit needs that bit, since nobody can grant what
         // they lack. Manage Roles alone is not enough.
         return status(who, "POST", S(f) + "/roles", {{"name", f.uniq("a")}, {"permissions", 4096}}) == 201;
       }},
      {"MANAGE_SERVER", 1,
       [&](Fixture& f, auto& who, auto&, int) { return status(who, "PATCH", S(f), {{"name", "Keep"}}) == 200; }},
      {"MANAGE_ROLES", 2,
       [&](Fixture& f, auto& who, auto&, int) {
         // The new role asks for no rights at all, so that the result depends on Manage Roles and
         // not on which bits the holder could pass on.
         return status(who, "POST", S(f) + "/roles", {{"name", f.uniq("r")}, {"permissions", 0}}) == 201;
       }},
      {"MANAGE_CHANNELS", 4,
       [&](Fixture& f, auto& who, auto&, int) {
         return status(who, "POST", S(f) + "/channels", {{"name", f.uniq("c")}, {"kind", "text"}}) == 201;
       }},
      {"CREATE_INVITE", 8,
       [&](Fixture& f, auto& who, auto&, int) { return status(who, "POST", S(f) + "/invites", json::object()) == 201; }},
      {"KICK_MEMBERS", 16,
       [&](Fixture& f, auto& who, auto&, int) { return status(who, "DELETE", S(f) + "/members/" + f.victim(), nullptr) == 204; }},
      {"BAN_MEMBERS", 1024,
       [&](Fixture& f, auto& who, auto&, int) {
         return status(who, "POST", S(f) + "/bans", {{"user_id", f.victim()}}) == 204;
       }},
      {"MANAGE_EVENTS", 32,
       [&](Fixture& f, auto& who, auto&, int) {
         return status(who, "POST", S(f) + "/events",
                       {{"title", "Siege"}, {"kind", "siege"}, {"starts_at", "2031-05-01T18:00:00Z"}}) == 201;
       }},
      {"MANAGE_MESSAGES", 64,
       [&](Fixture& f, auto& who, auto&, int) {
         WsClient ws(f.s.port());
         if (!ws.auth(who.token)) return false;
         ws.send({{"op", "subscribe"}, {"channel_id", f.text}});
         // The pinned message is the fixture's, written by the owner, so being its author cannot
         // be what allows it.
         ws.send({{"op", "pin"}, {"message_id", f.root}, {"pinned", true}});
         return answer_to(ws, "pin", "message_pin") == "message_pin";
       }},
      {"POST_ANNOUNCEMENTS", 256,
       [&](Fixture& f, auto& who, auto&, int) {
         // Made as an announcement channel by the owner, in which an ordinary member cannot post
         // even with Send Messages.
         std::string news = f.s.api("POST", S(f) + "/channels",
                                    {{"name", f.uniq("news")}, {"kind", "text"}, {"announcement", true}}, f.owner.token)
                                .j()["id"];
         return say_in(f, who, news);
       }},
      {"PRIORITY_SPEAKER", 128,
       [&](Fixture& f, auto& who, auto&, int) { return status(who, "POST", S(f) + "/priority-token", nullptr) == 200; }},
      {"VIEW_CHANNELS", 2048,
       [&](Fixture& f, auto& who, auto&, int) {
         // Gated to a role the new member does not hold. What lets them in is View on their role,
         // which covers channels with a list as well.
         std::string hidden = f.channel();
         f.s.api("PATCH", "/channels/" + hidden, {{"role_ids", {f.mod_role}}}, f.owner.token);
         return status(who, "GET", "/channels/" + hidden + "/messages", nullptr) == 200;
       }},
      // Offered per channel only: @everyone may not write here, the role's override lets it.
      {"SEND_MESSAGES", 8192,
       [&](Fixture& f, auto& who, auto& role, int perms) {
         // Everybody is denied writing here, so without an allowance the message must be refused.
         std::string quiet = f.channel();
         f.s.api("POST", "/channels/" + quiet + "/overrides",
                 {{"target_type", "role"}, {"target_id", everyone_role(f)}, {"allow", 0}, {"deny", 8192}}, f.owner.token);
         // The mask passes on 8192 if the tested set has it: the first member's role is allowed to
         // write, and for the second the value is 0 and the override allows nothing.
         f.s.api("POST", "/channels/" + quiet + "/overrides",
                 {{"target_type", "role"}, {"target_id", role}, {"allow", perms & 8192}, {"deny", 0}}, f.owner.token);
         return say_in(f, who, quiet);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rights but administrator, less the one under test. For Manage Roles, which is 2, that is
    // 12287 less 2, or 12285. Administrator must be left out, or the second member would succeed
    // at everything.
    int others = (kAllButAdmin | 8192) & ~row.bit;
    if (row.bit == 4096) others = kAllButAdmin;
    // Runs the positive case and then the negative one with a new account each, so no right is
    // left over from the first.
    for (auto [perms, expect] : {std::pair{row.bit, true}, std::pair{others, false}}) {
      auto who = f.s.signup(f.uniq("holder"));
      f.join(who);
      auto r = f.role(f.uniq("bits"), perms & 16383);
      f.give(who.id, r);
      EXPECT_EQ(row.allowed(f, who, r, perms), expect) << row.name << " with bits " << perms;
    }
  }
  // Letting everyone write in an announcement channel does not make them announcers.
  std::string news = f.s.api("POST", S(f) + "/channels", {{"name", "loud"}, {"kind", "text"}, {"announcement", true}},
                             f.owner.token)
                         .j()["id"];
  // The channel's own rule outweighs the allowance: writing in an announcement channel needs the
  // right to announce, which the member has from no role, while the owner can post as before.
  f.s.api("POST", "/channels/" + news + "/overrides",
          {{"target_type", "role"}, {"target_id", everyone_role(f)}, {"allow", 8192}, {"deny", 0}}, f.owner.token);
  EXPECT_FALSE(say_in(f, f.member, news));
  EXPECT_TRUE(say_in(f, f.owner, news));
}
