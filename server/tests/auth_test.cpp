/*
 * Drives accounts and sign-in over HTTP: registration and profile edits, slowing of failed logins,
 * refresh rotation, two-factor setup, recovery and confirmation. Each test starts its own
 * TestServer and signs up its own account, and later calls feed on earlier answers: the secret
 * yields a code, and a login yields the challenge that the code is sent with. The order of calls
 * matters, because codes, recovery codes and refresh tokens are spent by use and wrong guesses are
 * counted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto.hpp"
#include "harness.hpp"
#include "storage.hpp"

using namespace tarnholm::server;
using namespace tarnholm::server::test;

namespace {
// The offset counts time steps from now: 0 is the current code, 1 the next one. Tests need the
// next one because a code that was already accepted is refused the second time.
std::string code_now(const std::string& base32_secret, int offset_steps = 0) {
  return totp_now(base32_secret, offset_steps);
}
}  // namespace

// Goes from registration through login to the profile. "ALICE" is refused with 409 after "alice",
// so names are compared without regard to case, while a short password or a slash in the name is a
// 400.
TEST(Auth, RegisterLoginAndProfile) {
  TestServer s;
  auto a = s.signup("alice");
  EXPECT_EQ(s.api("POST", "/auth/register", {{"username", "ALICE"}, {"password", "password123"}}).status, 409);
  EXPECT_EQ(s.api("POST", "/auth/register", {{"username", "bob"}, {"password", "short"}}).status, 400);
  EXPECT_EQ(s.api("POST", "/auth/register", {{"username", "b/ob"}, {"password", "password123"}}).status, 400);
  auto login = s.api("POST", "/auth/login", {{"username", "alice"}, {"password", "password123"}});
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(login.j()["access_token"].is_string());
  EXPECT_EQ(s.api("POST", "/auth/login", {{"username", "alice"}, {"password", "nope"}}).status, 401);
  EXPECT_EQ(s.api("GET", "/auth/me").status, 401);
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, "garbage").status, 401);

  // null leaves a field alone, "" clears it
  auto me = s.api("PATCH", "/auth/me",
                  {{"display_name", "Alice"}, {"avatar_url", "/uploads/a.png"},
                   {"card_banner_url", nullptr}, {"preferred_language", "de"}},
                  a.token);
  ASSERT_EQ(me.status, 200) << me.body;
  me = s.api("PATCH", "/auth/me",
             {{"display_name", nullptr}, {"avatar_url", ""}, {"card_banner_url", nullptr},
              {"preferred_language", nullptr}},
             a.token);
  // Only the avatar was sent as an empty string, and it reads back as null; the name and the
  // language were sent as null and keep their values from the first change.
  EXPECT_EQ(me.j()["display_name"], "Alice");
  EXPECT_TRUE(me.j()["avatar_url"].is_null());
  EXPECT_EQ(me.j()["preferred_language"], "de");
  EXPECT_EQ(s.api("PATCH", "/auth/me", {{"avatar_url", "javascript:alert(1)"}}, a.token).status, 400);

  // The signing key is the owner's alone, a file on either engine: never a database row that a
  // dump or a reader of the database could mint sessions with.
  struct stat st {};
  ASSERT_EQ(::stat((s.data() / "jwt.key").c_str(), &st), 0);
  // The mask drops the file type from the mode and leaves the permission bits, which must allow
  // reading and writing by the owner and nothing to others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Only the last of eight wrong guesses is checked, so the test does not depend on where exactly
// the limit starts. The right password is then refused too, so the limit holds whatever is sent.
TEST(Auth, FailedSignInsAreSlowed) {
  TestServer s;
  s.signup("carol");
  int last = 0;
  for (int i = 0; i < 8; ++i) {
    last = s.api("POST", "/auth/login", {{"username", "carol"}, {"password", "wrong-one"}}).status;
  }
  EXPECT_EQ(last, 429);
  auto r = s.api("POST", "/auth/login", {{"username", "carol"}, {"password", "password123"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.j()["error"].is_string());
}

TEST(Auth, RefreshRotatesAndReuseEndsTheSession) {
  TestServer s;
  auto a = s.signup("dave");
  auto r1 = s.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}});
  ASSERT_EQ(r1.status, 200);
  std::string second = r1.j()["refresh_token"];
  std::string access2 = r1.j()["access_token"];
  EXPECT_NE(second, a.refresh);
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, access2).status, 200);
  // The rotated token comes back: the whole session ends, newer tokens included.
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", a.refresh}}).status, 401);
  // This token was never used before, so its 401 comes from the reuse of the older one. The access
  // token, which worked a moment ago, falls with it.
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", second}}).status, 401);
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, access2).status, 401);
  EXPECT_EQ(s.api("POST", "/auth/refresh", {{"refresh_token", "made-up"}}).status, 401);
}

// Follows one account through enabling, signing in with a code, recovering the password and
// turning two-factor off. The recovery codes are used by index: 0 resets the password, 1 signs in,
// 2 stays unspent for the refusals.
TEST(Auth, TwoFactorAndRecovery) {
  TestServer s;
  auto a = s.signup("erin");
  auto setup = s.api("POST", "/auth/2fa/setup", nullptr, a.token);
  ASSERT_EQ(setup.status, 200);
  std::string secret = setup.j()["secret"];
  std::string url = setup.j()["otpauth_url"];
  EXPECT_EQ(url.rfind("otpauth://totp/Tarnholm:erin?secret=" + secret, 0), 0u) << url;
  // A right code with a wrong password is refused and the code is not spent, which is why the next
  // call can use it.
  EXPECT_EQ(s.api("POST", "/auth/2fa/enable", {{"code", code_now(secret)}, {"password", "bad-password"}}, a.token).status, 403);
  auto en = s.api("POST", "/auth/2fa/enable", {{"code", code_now(secret)}, {"password", "password123"}}, a.token);
  ASSERT_EQ(en.status, 200) << en.body;
  auto codes = en.j()["recovery_codes"];
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_TRUE(s.api("GET", "/auth/me", nullptr, a.token).j()["totp_enabled"].get<bool>());

  auto login = s.api("POST", "/auth/login", {{"username", "erin"}, {"password", "password123"}});
  ASSERT_EQ(login.status, 200);
  ASSERT_TRUE(login.j()["twofa_required"].get<bool>());
  std::string challenge = login.j()["challenge"];
  EXPECT_FALSE(login.j().contains("access_token"));
  // The code used to enable is spent; the next step's code is accepted once.
  auto next = code_now(secret, 1);
  auto ok = s.api("POST", "/auth/login/2fa", {{"challenge", challenge}, {"code", next}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.j()["access_token"].is_string());
  EXPECT_EQ(s.api("POST", "/auth/login/2fa", {{"challenge", challenge}, {"code", next}}).status, 401);
  // A new challenge with the old code is refused as well, so it is the code that is spent and not
  // just the challenge.
  auto again = s.api("POST", "/auth/login", {{"username", "erin"}, {"password", "password123"}});
  EXPECT_EQ(s.api("POST", "/auth/login/2fa", {{"challenge", again.j()["challenge"]}, {"code", next}}).status, 401);

  // Recovery resets the password with a single-use code.
  std::string code = codes[0];
  // A new password that is too short does not use up the recovery code: the same code works on the
  // next line, and gives 400 once it has been spent.
  EXPECT_EQ(s.api("POST", "/auth/recover", {{"username", "erin"}, {"code", code}, {"new_password", "short"}}).status, 400);
  EXPECT_EQ(s.api("POST", "/auth/recover", {{"username", "erin"}, {"code", code}, {"new_password", "brand-new-pass"}}).status, 204);
  EXPECT_EQ(s.api("POST", "/auth/recover", {{"username", "erin"}, {"code", code}, {"new_password", "another-pass"}}).status, 400);
  EXPECT_EQ(s.api("GET", "/auth/me", nullptr, a.token).status, 401);  // sessions ended
  EXPECT_EQ(s.api("POST", "/auth/login", {{"username", "erin"}, {"password", "brand-new-pass"}}).status, 200);

  auto relog = s.api("POST", "/auth/login", {{"username", "erin"}, {"password", "brand-new-pass"}});
  auto via_code = s.api("POST", "/auth/login/2fa", {{"challenge", relog.j()["challenge"]}, {"code", codes[1]}});
  ASSERT_EQ(via_code.status, 200);
  std::string tok = via_code.j()["access_token"];
  // Renewing codes or turning two-factor off needs the person, not only a token.
  struct Confirm {
    const char* what;
    json body;
    int expect;
  };
  const std::vector<Confirm> refused = {
      {"nothing", nullptr, 403},
      {"an empty password", {{"password", ""}}, 403},
      {"a wrong password", {{"password", "not-my-pass"}}, 403},
      {"a wrong code", {{"code", "000000"}}, 403},
      {"a recovery code is not a current code", {{"code", codes[2]}}, 403},
  };
  // Both routes must refuse the same things. The recovery code in the table is still unspent, so
  // it is turned down for its kind and not for being used.
  for (const auto& c : refused) {
    EXPECT_EQ(s.api("POST", "/auth/recovery-codes", c.body, tok).status, c.expect) << c.what;
    EXPECT_EQ(s.api("POST", "/auth/2fa/disable", c.body, tok).status, c.expect) << c.what;
  }
  auto regen = s.api("POST", "/auth/recovery-codes", {{"password", "brand-new-pass"}}, tok);
  EXPECT_EQ(regen.j()["recovery_codes"].size(), 10u);
  EXPECT_EQ(s.api("POST", "/auth/2fa/disable", {{"password", "brand-new-pass"}}, tok).status, 204);
  EXPECT_FALSE(s.api("GET", "/auth/me", nullptr, tok).j()["totp_enabled"].get<bool>());
}

// Shows that a current code can stand in for the password, and that it is spent across routes:
// used to renew the recovery codes, it no longer disables two-factor, while the password still
// does.
TEST(Auth, ACurrentCodeConfirmsThePerson) {
  TestServer s;
  auto a = s.signup("fred");
  std::string secret = s.api("POST", "/auth/2fa/setup", nullptr, a.token).j()["secret"];
  ASSERT_EQ(s.api("POST", "/auth/2fa/enable", {{"code", code_now(secret)}, {"password", "password123"}}, a.token).status, 200);
  auto code = code_now(secret, 1);  // the step after the one spent on enabling
  auto regen = s.api("POST", "/auth/recovery-codes", {{"code", code}}, a.token);
  EXPECT_EQ(regen.status, 200) << regen.body;
  // A code confirms once: the same one cannot turn two-factor off afterwards.
  EXPECT_EQ(s.api("POST", "/auth/2fa/disable", {{"code", code}}, a.token).status, 403);
  EXPECT_EQ(s.api("POST", "/auth/2fa/disable", {{"password", "password123"}}, a.token).status, 204);
}

TEST(Auth, AKnownPasswordBuysNoFreshCodeGuesses) {
  TestServer s;
  auto a = s.signup("gina");
  std::string secret = s.api("POST", "/auth/2fa/setup", nullptr, a.token).j()["secret"];
  ASSERT_EQ(s.api("POST", "/auth/2fa/enable", {{"code", code_now(secret)}, {"password", "password123"}}, a.token).status, 200);
  // Each call is a full login with the right password and returns a new challenge, so guesses can
  // be spread over many sign-ins.
  auto challenge = [&] {
    return s.api("POST", "/auth/login", {{"username", "gina"}, {"password", "password123"}}).j()["challenge"].get<std::string>();
  };
  // Two sign-ins kept for the end; no password check stands between the last two guesses.
  auto kept_a = challenge(), kept_b = challenge();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.api("POST", "/auth/login/2fa", {{"challenge", challenge()}, {"code", "000000"}}).status, 401);
  }
  challenge();  // the right password once more: it must not reset the count of wrong codes
  // Five wrong codes in the loop and this one make six, still answered 401; the seventh gets 429.
  // The right passwords in between did not set the count back.
  EXPECT_EQ(s.api("POST", "/auth/login/2fa", {{"challenge", kept_a}, {"code", "000000"}}).status, 401);
  EXPECT_EQ(s.api("POST", "/auth/login/2fa", {{"challenge", kept_b}, {"code", "000000"}}).status, 429);
}
