#pragma once
// Self-update rules: the feed, version comparison, the platform entry, and minisign verification
// of a downloaded package against the public key compiled into the build.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnholm::host {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};

// "1.2.3", "v1.2.3", "1.2.3-beta.2", "1.2.3+build" (build metadata is ignored).
std::optional<SemVer> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version precedence.
int compare_versions(const SemVer& a, const SemVer& b);

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct UpdateFeed {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
};

struct Error {
  std::string text;
};
template <typename T>
using Result = std::variant<T, Error>;

Result<UpdateFeed> parse_update_feed(std::string_view json_text);

// The key this build looks for, then the key with each installer kind appended.
struct PlatformKeys {
  std::string_view base;
  std::vector<std::string_view> installer_kinds;
};
PlatformKeys current_platform_keys();
std::optional<PlatformEntry> pick_platform_entry(const UpdateFeed& feed, const PlatformKeys& keys);

// An update is offered only when the feed's version is strictly newer than the running one.
Result<bool> feed_is_newer(const UpdateFeed& feed, std::string_view running_version);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `text` is the base64 of the two-line public-key file, or the two-line file itself.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Verifies `data` against a signature given as the base64 of the signature file (or the file
// itself): key id, the Ed25519 signature (legacy "Ed" over the data or pre-hashed "ED" over its
// BLAKE2b-512) and the global signature over the trusted comment. Returns the trusted comment.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                    std::span<const std::uint8_t> data);

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarnholm::host
