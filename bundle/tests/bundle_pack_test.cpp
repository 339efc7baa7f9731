// The fixture bundle is packed at build time by the real packer; these tests read it back
// through the host's reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle_lookup.hpp"
#include "core/bundle_table.hpp"

namespace tarnholm::host {
using bundle::bundle_lookup;
using bundle::content_type_for;
namespace {

namespace fs = std::filesystem;

// Binary mode keeps newline translation from changing the bytes that are compared with the bundle.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const BundleTable& table() {
  const auto* t = embedded_bundle_table();
  EXPECT_NE(t, nullptr);
  return *t;
}

TEST(PackedBundle, EveryFileRoundTripsByteForByte) {
  int count = 0;
  for (const auto& item : fs::recursive_directory_iterator(FIXTURE_DIR)) {
    if (!item.is_regular_file()) continue;
    // Keys are relative paths with a leading slash, and generic_string gives forward slashes on
    // every platform: static/app-1a2b.js becomes "/static/app-1a2b.js".
    auto key = "/" + fs::relative(item.path(), FIXTURE_DIR).generic_string();
    const auto* entry = bundle_find(table(), key);
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = bundle_read(table(), *entry);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, slurp(item.path())) << key;
    ++count;
  }
  // Without this, an empty fixture directory would pass with nothing compared.
  EXPECT_GT(count, 0);
}

TEST(PackedBundle, MissesAndLookupRule) {
  // Near misses of real keys: a cut extension, no leading slash, a directory, a trailing slash.
  // bundle_find must match keys exactly; the more lenient rules belong to bundle_lookup.
  for (auto miss : {"/nope", "/index.htm", "index.html", "/static/", "", "/static/app-1a2b.js/"}) {
    EXPECT_EQ(bundle_find(table(), miss), nullptr) << miss;
  }
  auto exists = [](const std::string& key) { return bundle_find(table(), key) != nullptr; };
  EXPECT_EQ(bundle_lookup("/overlay", exists), "/overlay.html");
  EXPECT_EQ(bundle_lookup("/guide", exists), "/guide/index.html");
  EXPECT_EQ(bundle_lookup("/", exists), "/index.html");
  EXPECT_EQ(bundle_lookup("/channels/42", exists), "/index.html");
  // /index.html exists, yet a path that climbs above the root yields nothing rather than the
  // fallback used for /channels/42.
  EXPECT_EQ(bundle_lookup("/../index.html", exists), std::nullopt);
  EXPECT_EQ(content_type_for(*bundle_lookup("/static/tarnholm_mls-9f.wasm", exists)), "application/wasm");
}

TEST(PackedBundle, CorruptDataIsRefused) {
  const auto* entry = bundle_find(table(), "/overlay.txt");
  ASSERT_NE(entry, nullptr);
  // The entry is copied before it is altered, so the shared table stays intact for other tests.
  // One copy claims a byte too many of output, the other drops the last stored byte.
  BundleEntry wrong_size = *entry;
  wrong_size.raw_size += 1;
  EXPECT_FALSE(bundle_read(table(), wrong_size).has_value());
  BundleEntry truncated = *entry;
  truncated.size -= 1;
  EXPECT_FALSE(bundle_read(table(), truncated).has_value());
}

}  // namespace
}  // namespace tarnholm::host
