/*
 * Checks the update logic from version order through feed parsing and platform choice to signature
 * verification. The first two tests work on literal text. The Minisign fixture runs the minisign
 * command in a temporary directory to make two key pairs, and its tests sign a payload there and
 * pass the results to the parser and verifier. Keys and signatures are mostly handed over wrapped
 * in base64, which the code under test has to undo first.
 */
#include "core/update.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnholm::host {
namespace {

namespace fs = std::filesystem;

TEST(Versions, Precedence) {
  struct Case {
    std::string_view a, b;
    // The result is compared for equality, so compare_versions must return exactly -1, 0 or 1.
    int expected;
  };
  // A leading v and whatever follows a plus sign are ignored. Numeric pre-release parts compare as
  // numbers, so rc.2 comes before rc.10; a number ranks below a word, and a longer list wins if it
  // starts with the shorter one.
  const Case cases[] = {
      {"0.3.40", "0.3.40", 0},  {"0.3.41", "0.3.40", 1},        {"0.3.9", "0.3.40", -1},
      {"1.0.0", "0.99.99", 1},  {"v0.3.40", "0.3.40", 0},       {"0.3.40+build.7", "0.3.40", 0},
      {"0.3.40-rc.1", "0.3.40", -1}, {"0.3.40-rc.2", "0.3.40-rc.10", -1},
      {"0.3.40-alpha", "0.3.40-alpha.1", -1}, {"0.3.40-1", "0.3.40-alpha", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
  }
  // Refused are a wrong count of numbers, a leading zero, a letter where a number belongs, and
  // empty pre-release parts.
  for (auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Feed, NewerAndPlatformEntry) {
  auto feed = parse_update_feed(R"({"version":"0.3.41","notes":"n","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"windows-x86_64-nsis":{"url":"https://x/w.exe","signature":"s1"},
                 "linux-x86_64-deb":{"url":"https://x/l.deb","signature":"s2"},
                 "linux-x86_64":{"url":"https://x/l.run","signature":"s3"},
                 "broken":{"url":5}}})");
  // Must hold although the entry named broken has a numeric url and no signature: such an entry is
  // dropped and the rest of the feed stays usable.
  ASSERT_TRUE(std::holds_alternative<UpdateFeed>(feed));
  auto& f = std::get<UpdateFeed>(feed);
  EXPECT_EQ(std::get<bool>(feed_is_newer(f, "0.3.40")), true);
  EXPECT_EQ(std::get<bool>(feed_is_newer(f, "0.3.41")), false);
  EXPECT_EQ(std::get<bool>(feed_is_newer(f, "0.4.0")), false);
  // The plain key wins over the installer-kind alternatives.
  EXPECT_EQ(pick_platform_entry(f, {"linux-x86_64", {"appimage", "deb"}})->url, "https://x/l.run");
  // The feed has no plain windows-x86_64 key, so the choice falls to the base name with -nsis
  // added.
  EXPECT_EQ(pick_platform_entry(f, {"windows-x86_64", {"nsis", "msi"}})->url, "https://x/w.exe");
  EXPECT_FALSE(pick_platform_entry(f, {"darwin-aarch64", {}}));
  // The expected value is the one for builds other than Windows; the choice is made at compile
  // time.
  EXPECT_EQ(current_platform_keys().base, "linux-x86_64");

  for (auto bad : {"", "[]", "{\"platforms\":{}}", "{\"version\":\"1.0.0\"}", "{\"version\":1,\"platforms\":{}}"}) {
    EXPECT_TRUE(std::holds_alternative<Error>(parse_update_feed(bad))) << bad;
  }
  // Parsing only asks for version to be a string, so latest passes here and is refused once
  // feed_is_newer reads it as a version.
  auto junk = parse_update_feed(R"({"version":"latest","platforms":{}})");
  EXPECT_TRUE(std::holds_alternative<Error>(feed_is_newer(std::get<UpdateFeed>(junk), "0.3.40")));
}

// Keys and signatures come from the minisign tool itself, made fresh for each run.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool is a prerequisite of this suite (scripts/test installs it): without it, fail.
    ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0) << "minisign is not installed";
    // The process id and the test name keep the directories of parallel runs and of different
    // tests apart.
    dir_ = fs::temp_directory_path() / ("tarnholm-minisign-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    keygen("a");
    keygen("b");
    std::ofstream(dir_ / "pkg.bin", std::ios::binary) << std::string(100000, 'x') << "payload";
  }
  void TearDown() override {
    // With an error_code, a failed clean-up is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed ASSERT leaves only this function: the test is marked as failed, but the caller
  // carries on.
  void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  void keygen(const std::string& name) {
    // -W makes a secret key without a password, so the tool does not stop to ask for one.
    run("minisign -G -W -p " + (dir_ / (name + ".pub")).string() + " -s " + (dir_ / (name + ".key")).string());
  }
  // Legacy signatures cover the file itself, the others its hash. Both kinds go to the same path,
  // so the text is returned rather than the file name. The comment stands in single quotes for the
  // shell and must not contain one.
  std::string sign(const std::string& key, bool legacy, const std::string& comment = "tarnholm 0.3.41") {
    auto sig = dir_ / "pkg.bin.minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / (key + ".key")).string() +
        " -t '" + comment + "' -x " + sig.string() + " -m " + (dir_ / "pkg.bin").string());
    return slurp(sig);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string b64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL that sodium writes; it is dropped so that only
    // base64 text remains.
    out.pop_back();
    return out;
  }
  MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key(b64(slurp(dir_ / (name + ".pub"))));
    EXPECT_TRUE(std::holds_alternative<MinisignPublicKey>(parsed));
    return std::get<MinisignPublicKey>(parsed);
  }
  std::vector<std::uint8_t> data() {
    auto s = slurp(dir_ / "pkg.bin");
    return {s.begin(), s.end()};
  }
  fs::path dir_;
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  // Pins the size of the wrapped key file: 152 characters are 38 groups of four, which stand for
  // 112 to 114 bytes.
  ASSERT_EQ(b64(slurp(dir_ / "a.pub")).size(), 152u);
  for (bool legacy : {false, true}) {
    auto sig = sign("a", legacy);
    auto result = verify_minisign(key("a"), b64(sig), data());
    ASSERT_TRUE(std::holds_alternative<std::string>(result) &&
                std::get<std::string>(result) == "tarnholm 0.3.41")
        << (legacy ? "legacy" : "prehashed");
    // The raw (unwrapped) signature file is accepted too.
    EXPECT_EQ(verify_minisign(key("a"), sig, data()).index(), 0u);
  }
}

TEST_F(Minisign, WrongKeyTamperedDataAndForgedCommentsAreRefused) {
  for (bool legacy : {false, true}) {
    auto sig = sign("a", legacy);
    auto expect_refused = [&](const MinisignPublicKey& k, const std::string& s,
                              std::vector<std::uint8_t> bytes, const char* what) {
      auto result = verify_minisign(k, s, bytes);
      EXPECT_TRUE(std::holds_alternative<Error>(result)) << what << (legacy ? " (legacy)" : " (prehashed)");
    };
    expect_refused(key("b"), b64(sig), data(), "other key");
    // Same key id but a different key: patch b's key id to a's.
    auto b = key("b");
    // With equal ids the early id comparison passes, so the refusal has to come from the Ed25519
    // check.
    b.key_id = key("a").key_id;
    expect_refused(b, b64(sig), data(), "other key with the same id");
    auto tampered = data();
    tampered[5] ^= 1;
    expect_refused(key("a"), b64(sig), tampered, "tampered data");
    auto forged = sig;
    // Both texts are 15 characters long, so the line keeps its shape. The payload signature still
    // holds, and only the global signature, which covers the comment, can expose the change.
    forged.replace(forged.find("tarnholm 0.3.41"), 15, "tarnholm 9.9.99");
    expect_refused(key("a"), b64(forged), data(), "forged trusted comment");
    expect_refused(key("a"), b64("untrusted comment: x\n"), data(), "truncated signature");
    expect_refused(key("a"), "%%%", data(), "garbage");
  }
}

}  // namespace
}  // namespace tarnholm::host
