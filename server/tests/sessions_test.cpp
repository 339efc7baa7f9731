// Sign-ins against the real binary: ending them on the server, the owner's list of them, changing
// the password, and the throttles that must slow an attacker without locking out the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "harness.hpp"

using namespace tarnholm::server::test;

namespace {

// Both strings stay empty when the login was refused, so a caller tells failure by
// `token.empty()`.
struct SignIn {
  std::string token, refresh;
};

// Goes through `http_call` with the full `/api` path because it has to set the user-agent, which
// the server shows as the session's device. The default password has to match the one `p.signup`
// gives an account.
SignIn sign_in(ServerProcess& p, const std::string& user, const std::string& agent,
               const std::string& password = "password123") {
  auto r = http_call(p.port(), "POST", "/api/auth/login", json{{"username", user}, {"password", password}}.dump(),
                     {{"content-type", "application/json"}, {"user-agent", agent}});
  if (r.status != 200) return {};
  return {r.j()["access_token"], r.j()["refresh_token"]};
}

// The id of the session signed in with this device text, as its owner's list shows it.
std::string session_id(ServerProcess& p, const std::string& token, const std::string& agent) {
  const json list = p.api("GET", "/auth/sessions", nullptr, token).j();  // kept: the loop walks into it
  for (const auto& s : list["sessions"]) {
    // The first match wins, so a test has to give each sign-in of one account its own device text.
    if (s["device"] == agent) return s["id"];
  }
  // An empty id means no such session was listed. Callers must check for it before putting it into
  // a path, or the request would go to another URL.
  return "";
}

// This is not a passive check: a successful refresh rotates the token and the new one is dropped
// here, so `s.refresh` is out of date afterwards. Call it last for a sign-in.
bool refreshes(ServerProcess& p, const SignIn& s) {
  return p.api("POST", "/auth/refresh", {{"refresh_token", s.refresh}}).status == 200;
}

}  // namespace

// Each way of ending sign-ins, on an account signed in on two devices: `a` (with a live socket)
// and `b`. What ended is refused from then on (refresh and access token alike) and its sockets are
// closed with 4001; what was kept goes on.
TEST(Sessions, EndingSignInsOnTheServer) {
  ServerProcess p;
  // One row of the table: `act` sends the request and returns its status, and the flags say which
  // of the two sign-ins must be dead afterwards.
  struct Case {
    std::string name;
    // `a_id` is looked up before the call, since an action may end the very session it names. The
    // process comes in as a parameter, so the lambdas capture nothing.
    std::function<int(ServerProcess&, const SignIn& a, const SignIn& b, const std::string& a_id)> act;
    int status;
    bool a_ends, b_ends;
  };
  const std::vector<Case> cases = {
      {"signing out with the refresh token",
       [](ServerProcess& q, const SignIn& a, const SignIn&, const std::string&) {
         return q.api("POST", "/auth/logout", {{"refresh_token", a.refresh}}).status;
       },
       204, true, false},
      {"signing out with a token copied before it was rotated",
       [](ServerProcess& q, const SignIn& a, const SignIn&, const std::string&) {
         // Rotates the token and ignores the answer, so `a.refresh` is now the older copy. Logging
         // out with it still has to end the whole session, including the access token and the
         // socket.
         q.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}});
         return q.api("POST", "/auth/logout", {{"refresh_token", a.refresh}}).status;
       },
       204, true, false},
      {"ending one session from another device",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string& a_id) {
         return q.api("DELETE", "/auth/sessions/" + a_id, nullptr, b.token).status;
       },
       204, true, false},
      {"signing out everywhere",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string&) {
         // Without an id the request covers the caller too, which is why `b` ends here although it
         // sent the request.
         return q.api("DELETE", "/auth/sessions", nullptr, b.token).status;
       },
       204, true, true},
      {"changing the password ends the other sign-ins",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string&) {
         // Sent with `b`'s token, so `b` is the session that survives and `a` is the other one.
         return q.api("POST", "/auth/password",
                      {{"current_password", "password123"}, {"new_password", "another-password"}}, b.token)
             .status;
       },
       204, true, false},
      // Hostile and wrong requests end nothing.
      {"signing out with an unknown token",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string&) {
         // An unknown token gets the same 204 as a real one, so the status proves nothing here;
         // the checks on `a` and `b` after the action do.
         return q.api("POST", "/auth/logout", {{"refresh_token", "made-up"}}).status;
       },
       204, false, false},
      {"signing out without a token",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string&) {
         return q.api("POST", "/auth/logout", json::object()).status;
       },
       400, false, false},
      {"signing out with an oversized token",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string&) {
         // The short unknown token above gets 204, while 5000 characters get 400: length is judged
         // separately from whether the token exists.
         return q.api("POST", "/auth/logout", {{"refresh_token", std::string(5000, 'x')}}).status;
       },
       400, false, false},
      {"ending a session by a malformed id",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string&) {
         // A lenient number parser would stop at the `x` and read this as 1; the whole text has to
         // be a valid id.
         return q.api("DELETE", "/auth/sessions/1x", nullptr, b.token).status;
       },
       404, false, false},
      {"ending a session without signing in",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string& a_id) {
         return q.api("DELETE", "/auth/sessions/" + a_id).status;
       },
       401, false, false},
      {"someone else ending the session",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string& a_id) {
         // The id is real but belongs to another account, and the answer is the same 404 as for a
         // malformed one.
         auto other = sign_in(q, "outsider", "outsider-agent");
         return q.api("DELETE", "/auth/sessions/" + a_id, nullptr, other.token).status;
       },
       404, false, false},
      {"someone else signing out everywhere",
       [](ServerProcess& q, const SignIn&, const SignIn&, const std::string&) {
         // The 204 is for the outsider's own sessions, which do end. That is why each outsider
         // case signs in afresh.
         auto other = sign_in(q, "outsider", "outsider-agent");
         return q.api("DELETE", "/auth/sessions", nullptr, other.token).status;
       },
       204, false, false},
      {"a password change with the wrong current password",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string&) {
         return q.api("POST", "/auth/password",
                      {{"current_password", "not-the-password"}, {"new_password", "another-password"}}, b.token)
             .status;
       },
       403, false, false},
      {"a password change to a too short password",
       [](ServerProcess& q, const SignIn&, const SignIn& b, const std::string&) {
         // The current password is right, so the new one is the sole reason for refusal: 400 here,
         // against 403 for a wrong current password.
         return q.api("POST", "/auth/password", {{"current_password", "password123"}, {"new_password", "short"}},
                      b.token)
             .status;
       },
       400, false, false},
  };
  // Registered once before the loop, because `sign_in` does not create accounts and two of the
  // cases sign in as this user.
  p.signup("outsider");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case (ender1, ender2 and so on) keeps ended sessions and changed
    // passwords from leaking into the next one, as they all share one server.
    const std::string user = "ender" + std::to_string(++n);
    p.signup(user);
    auto a = sign_in(p, user, "device-a");
    auto b = sign_in(p, user, "device-b");
    ASSERT_FALSE(a.token.empty());
    const std::string a_id = session_id(p, b.token, "device-a");
    ASSERT_FALSE(a_id.empty());
    // The socket has to be open and signed in before the action, or there would be nothing for the
    // server to close.
    WsClient ws(p.port());
    ASSERT_TRUE(ws.auth(a.token));

    EXPECT_EQ(c.act(p, a, b, a_id), c.status);

    // The comparison works both ways: 401 is required if the sign-in should have ended and
    // forbidden if it should not.
    EXPECT_EQ(p.api("GET", "/auth/me", nullptr, a.token).status == 401, c.a_ends);
    EXPECT_EQ(p.api("GET", "/auth/me", nullptr, b.token).status == 401, c.b_ends);
    EXPECT_EQ(refreshes(p, b), !c.b_ends);
    if (c.a_ends) {
      EXPECT_FALSE(refreshes(p, a));
      ASSERT_TRUE(ws.closed());
      EXPECT_EQ(ws.close_code(), 4001);
    } else {
      // That nothing happens can only be observed over a span of time, so a kept socket is watched
      // for 200 ms.
      EXPECT_FALSE(ws.closed(std::chrono::milliseconds(200)));
    }
    ASSERT_TRUE(p.alive()) << p.log();
  }
}

TEST(Sessions, TheOwnerSeesTheirSessions) {
  // The tests connect over loopback, so trusting that range makes the server take the client
  // address from `x-forwarded-for`.
  ServerProcess p{{"--trusted-proxies", "127.0.0.1/8"}};
  p.signup("lister");
  auto from = [&](const std::string& agent, const std::string& address) {
    auto r = http_call(p.port(), "POST", "/api/auth/login",
                       json{{"username", "lister"}, {"password", "password123"}}.dump(),
                       {{"content-type", "application/json"}, {"user-agent", agent}, {"x-forwarded-for", address}});
    return SignIn{r.j()["access_token"], r.j()["refresh_token"]};
  };
  // 203.0.113.0/24 is a documentation range: only a name in a header here.
  auto phone = from("Phone/1.0", "203.0.113.7");
  // A tab, a byte that is not valid UTF-8 and 400 letters make 409 bytes, enough to need both
  // cleaning and cutting.
  auto laptop = from("Laptop\tX\xff" + std::string(400, 'L'), "2001:db8::5");
  auto other = p.signup("somebody-else");

  auto list = p.api("GET", "/auth/sessions", nullptr, laptop.token);
  ASSERT_EQ(list.status, 200) << list.body;
  auto sessions = list.j()["sessions"];
  ASSERT_EQ(sessions.size(), 3u) << "the sign-up and two sign-ins, nobody else's";
  int current = 0;
  std::set<std::string> devices, addresses;
  for (auto& s : sessions) {
    // Each bool adds 0 or 1, so the sum must come to exactly 1 below.
    current += s["current"].get<bool>();
    if (s["current"].get<bool>()) {
      EXPECT_EQ(s["address"], "2001:db8::5");
      // Control bytes and broken text never reach the list; the text is cut short.
      std::string device = s["device"];
      // The tab has become a space and the 0xff byte is gone with nothing in its place, so `X` is
      // followed directly by the `L`s.
      EXPECT_EQ(device.rfind("Laptop XLL", 0), 0u) << device;
      EXPECT_EQ(device.find('\xff'), std::string::npos);
      EXPECT_LE(device.size(), 256u);
    }
    EXPECT_TRUE(s["id"].is_string());
    EXPECT_GT(s["last_used_at"].get<std::int64_t>(), 0);
    devices.insert(s["device"]);
    addresses.insert(s["address"]);
  }
  EXPECT_EQ(current, 1);
  EXPECT_TRUE(devices.count("Phone/1.0"));
  EXPECT_TRUE(addresses.count("203.0.113.7"));

  // A refresh is a use: it moves to the top with the address it came from.
  auto r = http_call(p.port(), "POST", "/api/auth/refresh", json{{"refresh_token", phone.refresh}}.dump(),
                     {{"content-type", "application/json"}, {"x-forwarded-for", "203.0.113.8"}});
  ASSERT_EQ(r.status, 200);
  sessions = p.api("GET", "/auth/sessions", nullptr, laptop.token).j()["sessions"];
  EXPECT_EQ(sessions[0]["device"], "Phone/1.0");
  EXPECT_EQ(sessions[0]["address"], "203.0.113.8");

  // Ended sessions leave the list.
  ASSERT_EQ(p.api("POST", "/auth/logout", {{"refresh_token", r.j()["refresh_token"]}}).status, 204);
  // Of the three sessions the phone's is gone; the sign-up and the laptop remain.
  EXPECT_EQ(p.api("GET", "/auth/sessions", nullptr, laptop.token).j()["sessions"].size(), 2u);
  EXPECT_EQ(p.api("GET", "/auth/sessions", nullptr, other.token).j()["sessions"].size(), 1u);
  EXPECT_EQ(p.api("GET", "/auth/sessions").status, 401);
}

TEST(Sessions, PasswordChangeAsksForTheSecondFactorWhereItIsOn) {
  ServerProcess p;
  auto u = p.signup("guarded");
  auto setup = p.api("POST", "/auth/2fa/setup", nullptr, u.token).j();
  std::string secret = setup["secret"];
  // Turning the second factor on takes a current code, computed from the secret just handed out,
  // as well as the password.
  auto on = p.api("POST", "/auth/2fa/enable", {{"code", totp_now(secret)}, {"password", "password123"}}, u.token);
  ASSERT_EQ(on.status, 200) << on.body;
  std::string recovery = on.j()["recovery_codes"][0];
  // Merges `extra` over the two passwords, so an empty object sends no code at all. The current
  // password is fixed, so the refused attempts have to come before the one that succeeds.
  auto change = [&](const json& extra) {
    json body = {{"current_password", "password123"}, {"new_password", "changed-password"}};
    body.update(extra);
    return p.api("POST", "/auth/password", body, u.token).status;
  };
  EXPECT_EQ(change(json::object()), 403) << "no code";
  EXPECT_EQ(change({{"code", "000000"}}), 403) << "a wrong code";
  EXPECT_EQ(change({{"code", recovery}}), 204) << "a recovery code will do";
  EXPECT_EQ(p.api("GET", "/auth/me", nullptr, u.token).status, 200) << "the session that changed it goes on";
  EXPECT_EQ(p.api("POST", "/auth/login", {{"username", "guarded"}, {"password", "password123"}}).status, 401);
  auto fresh = p.api("POST", "/auth/login", {{"username", "guarded"}, {"password", "changed-password"}});
  EXPECT_EQ(fresh.status, 200);
  // The 200 only means that the new password was right; the second factor is still asked for after
  // the change.
  EXPECT_TRUE(fresh.j()["twofa_required"].get<bool>());
  // No token is sent, so the answer is 401 and not the 403 that a wrong current password gets from
  // a signed-in caller.
  EXPECT_EQ(p.api("POST", "/auth/password", {{"current_password", "x"}, {"new_password", "changed-password"}}).status,
            401);
}

// Many addresses guessing one account's password: each of them is slowed, while the owner keeps
// signing in from an address that has not failed.
TEST(Sessions, GuessersCannotLockTheOwnerOut) {
  // With `::1` listed too, the header is honoured whether the test connects over IPv4 or IPv6.
  ServerProcess p{{"--trusted-proxies", "127.0.0.1/8, ::1"}};
  p.signup("target");
  auto login = [&](const std::string& pw, const std::string& from) {
    return http_call(p.port(), "POST", "/api/auth/login", json{{"username", "target"}, {"password", pw}}.dump(),
                     {{"content-type", "application/json"}, {"x-forwarded-for", from}})
        .status;
  };
  // 198.51.100.0/24 and 203.0.113.0/24 are documentation ranges: only names in a header here.
  int owner_ok = 0, owner_tries = 0, guesses = 0, slowed = 0;
  // Each round sends 16 × 2 = 32 wrong guesses and then one owner sign-in. Six rounds make 192
  // guesses, 12 from each address, against 6 tries by the owner.
  for (int round = 0; round < 6; ++round) {
    for (int a = 0; a < 16; ++a) {
      for (int i = 0; i < 2; ++i) {
        int s = login("wrong-password", "198.51.100." + std::to_string(a));
        ++guesses;
        slowed += s == 429;
        // A guess may be refused as wrong or as too early, but nothing else, such as a server
        // error, may come back.
        EXPECT_TRUE(s == 401 || s == 429) << s;
      }
    }
    ++owner_tries;
    owner_ok += login("password123", "203.0.113.5") == 200;
  }
  std::printf("guesses %d (slowed %d); owner signed in %d of %d\n", guesses, slowed, owner_ok, owner_tries);
  EXPECT_EQ(owner_ok, owner_tries) << "the owner is never refused from their own address";
  // Without this the test would also pass on a server that slows nobody down.
  EXPECT_GT(slowed, 0);
  // The slow-down doubles with each failure past the free ones; eight in a row from one address
  // leave it locked for seconds, which outlasts the next request however busy the machine is.
  for (int i = 0; i < 8; ++i) login("wrong-password", "198.51.100.200");
  EXPECT_EQ(login("password123", "198.51.100.200"), 429) << "a guessing address stays slowed, right password or not";
  EXPECT_EQ(login("password123", "2001:db8::9"), 200) << "another clean address";
  ASSERT_TRUE(p.alive());
}

// Sign-ups racing from one address get exactly the quota; IPv6 addresses of one /64 share one.
TEST(Sessions, SignUpQuotaIsExactAndCoversTheNetwork) {
  ServerProcess p{{"--trusted-proxies", "127.0.0.1/8, ::1", "--signups-per-hour", "20"}};
  auto signup = [&](const std::string& name, const std::string& from) {
    return http_call(p.port(), "POST", "/api/auth/register",
                     json{{"username", name}, {"password", "password123"}}.dump(),
                     {{"content-type", "application/json"}, {"x-forwarded-for", from}})
        .status;
  };
  // Atomic because 40 threads count at once. `other` catches any unexpected status, so it cannot
  // pass for a refusal.
  std::atomic<int> made{0}, refused{0}, other{0};
  {
    std::vector<std::thread> racers;
    for (int i = 0; i < 40; ++i) {
      // `i` is copied because the loop changes it while threads run; the rest is captured by
      // reference and outlives them, as they are joined below.
      racers.emplace_back([&, i] {
        int s = signup("racer" + std::to_string(i), "198.51.100.20");
        (s == 200 ? made : s == 429 ? refused : other) += 1;
      });
    }
    for (auto& t : racers) t.join();
  }
  // Of 40 attempts exactly 20 may pass. If the server checked the quota and counted the sign-up in
  // separate steps, racing requests could slip in between and push this above 20.
  EXPECT_EQ(made.load(), 20);
  EXPECT_EQ(refused.load(), 20);
  EXPECT_EQ(other.load(), 0);

  struct Case {
    std::string name, address;
    int status;
  };
  // 2001:db8::/32 is the documentation range.
  for (int i = 0; i < 20; ++i) {
    // Uses up the quota of one /64 with 20 different addresses, `::1` to `::20`, which share the
    // first four groups 2001:db8:1:2.
    ASSERT_EQ(signup("six" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1)), 200);
  }
  // The second row names the same network in unshortened form, so the quota has to go by the
  // parsed address, not its text. The neighbour differs in the fourth group, 3 instead of 2, and
  // so has a quota of its own.
  const std::vector<Case> cases = {
      {"another address of the same /64", "2001:db8:1:2:ffff:1:2:3", 429},
      {"the same /64 written another way", "2001:0db8:0001:0002:0000:0000:0000:00ff", 429},
      {"a neighbouring /64", "2001:db8:1:3::1", 200},
      {"another IPv4 address", "198.51.100.21", 200},
      {"a taken name does not use up a place", "198.51.100.22", 409},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = c.status == 409 ? "racer0" : "case" + std::to_string(++n);
    EXPECT_EQ(signup(name, c.address), c.status) << c.name;
    ASSERT_TRUE(p.alive());
  }
  ASSERT_TRUE(p.alive());
  // An account made within the now exhausted quota still signs in: the limit is on sign-ups.
  EXPECT_EQ(p.api("POST", "/auth/login", {{"username", "six0"}, {"password", "password123"}}).status, 200);
}
