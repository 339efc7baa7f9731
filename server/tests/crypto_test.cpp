/*
 * Pins down what the crypto helpers must produce and, just as much, what they must refuse. Fixed
 * vectors compare output with known values, while sign-and-verify round trips show that a small
 * change to the input is rejected. The tests share no data, and the password test calls init()
 * itself before it hashes.
 */
#include <gtest/gtest.h>

#include "crypto.hpp"

namespace c = tarnholm::server::crypto;

// RFC 6238 appendix B, SHA-1 rows; the 8-digit values end in our 6-digit codes.
TEST(Totp, MatchesTheRfcVectors) {
  const std::string key = "12345678901234567890";
  struct Row {
    std::int64_t t;
    const char* code;
  } rows[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
              {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (auto r : rows) {
    EXPECT_EQ(c::totp_code(key, static_cast<std::uint64_t>(r.t) / 30), r.code) << r.t;
    // A match yields the step that matched, not just true: second 59 lies in step 59 / 30 = 1.
    EXPECT_EQ(c::totp_match(key, r.code, r.t), static_cast<std::uint64_t>(r.t) / 30);
  }
}

TEST(Totp, AcceptsOneStepOfDriftOnly) {
  const std::string key = "12345678901234567890";
  const std::int64_t now = 1234567890;
  const std::uint64_t step = now / 30;
  EXPECT_TRUE(c::totp_match(key, c::totp_code(key, step - 1), now));
  EXPECT_TRUE(c::totp_match(key, c::totp_code(key, step + 1), now));
  EXPECT_FALSE(c::totp_match(key, c::totp_code(key, step - 2), now));
  EXPECT_FALSE(c::totp_match(key, c::totp_code(key, step + 2), now));
  EXPECT_FALSE(c::totp_match(key, "12345", now));
}

TEST(Base64, IsStrict) {
  EXPECT_EQ(c::base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(c::base64_decode("aGVsbG8="), "hello");
  // In order: missing padding, leftover bits that are not zero (9 is 61, or 111101, where 8 is 60,
  // or 111100), a character outside the alphabet, and two inputs with too little data before the
  // padding.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGV$bG8=", "====", "a==="}) {
    EXPECT_FALSE(c::base64_decode(bad)) << bad;
  }
  EXPECT_EQ(c::base32_encode("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Jwt, RejectsTamperingAndOtherAlgorithms) {
  auto t = c::jwt_sign("key", R"({"sub":"1"})");
  EXPECT_EQ(c::jwt_verify("key", t), R"({"sub":"1"})");
  EXPECT_FALSE(c::jwt_verify("other", t));
  auto tampered = t;
  // Turns the second payload character from y into x, which is still in the alphabet, so the text
  // decodes but no longer fits its signature.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(c::jwt_verify("key", tampered));
  auto none = c::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
              c::base64url_encode(R"({"sub":"1"})") + ".";
  EXPECT_FALSE(c::jwt_verify("key", none));
}

TEST(Passwords, HashWithArgon2id) {
  c::init();
  auto h = c::hash_password("correct horse");
  EXPECT_EQ(h.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(c::verify_password(h, "correct horse"));
  EXPECT_FALSE(c::verify_password(h, "wrong horse"));
}
