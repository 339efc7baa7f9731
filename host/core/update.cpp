/*
 * Decides whether an update feed offers a newer version, which of its packages suits the platform,
 * and whether a block of data carries a valid minisign signature. A feed goes through
 * parse_update_feed, whose result feeds both feed_is_newer and pick_platform_entry. A key from
 * parse_minisign_public_key goes into verify_minisign; both unwrap their text and split it into
 * lines with the same helpers. Failures come back as an Error or an empty optional. The only state
 * that outlives a call is the one-time start of libsodium.
 */
#include "update.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tarnholm::host {
namespace {

// Compares with the characters directly, so the locale plays no part. Empty text does not count as
// a number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Eighteen digits stay below 10^18 and fit into 64 bits, so the loop below cannot overflow.
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  // Semantic Versioning forbids leading zeros: 01 is refused, a lone 0 passes.
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Empty parts are kept: a..b gives three parts and empty text gives one. parse_version needs this
// to notice a trailing dash or a doubled dot. The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? s.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Minisign files are line-based; a base64 wrapping of the whole file is what the feed carries.
std::string unwrap_file(std::string_view text) {
  std::string_view t = trim(text);
  // A line break means the text is already the plain file, so it is returned untouched.
  if (t.find('\n') != std::string_view::npos) return std::string(text);
  auto decoded = base64_decode(t);
  // Text that is not base64 is passed on as it came; the callers' own format checks then refuse
  // it.
  if (!decoded) return std::string(text);
  return std::string(decoded->begin(), decoded->end());
}

// Blank lines are dropped, so verify_minisign can pick its lines by index. The lines are views
// into file, which is why callers keep the unwrapped string in a variable.
std::vector<std::string_view> file_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  // Only the line end is stripped: the trusted comment is signed byte for byte.
  for (auto line : split(file, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

bool ensure_sodium() {
  // A static local is initialised once, even with several threads calling. sodium_init returns 1
  // if the library was already started, so anything from 0 up is success.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (!ensure_sodium()) return std::nullopt;
  // A generous upper bound: 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes, while at most 7 can
  // come out. The surplus is cut off once the real length is known.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Blanks and line ends are skipped. Given an end pointer, the decoder stops at the first
  // character it cannot use without reporting an error, so end must also be compared with the end
  // of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<SemVer> parse_version(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata has to go before the search for a dash, as it may contain one: 1.0.0+a-b has no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  // Only the first dash separates: 1.0.0-a-b has the core 1.0.0 and the single pre-release part
  // a-b.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      v.pre.emplace_back(id);
    }
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  auto a = parse_number(nums[0]), b = parse_number(nums[1]), c = parse_number(nums[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digit strings are compared as text, so even very long ones cannot overflow: 2 is shorter
      // than 10 and ranks lower, and equal lengths are ordered digit by digit.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric part ranks below one that is not numeric, so 1 comes before alpha.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared parts are all equal here, so the longer list ranks higher: alpha.1 comes after
  // alpha.
  return cmp(a.pre.size(), b.pre.size());
}

Result<UpdateFeed> parse_update_feed(std::string_view json_text) {
  // The last argument turns exceptions off; malformed JSON yields a discarded value instead.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error{"update feed is not a JSON object"};
  UpdateFeed feed;
  // Copies a string member to out and returns whether parsing may go on. A missing or null member
  // is accepted only if it is optional, and out then stays empty; any other type is refused.
  auto text = [&doc](const char* key, std::string& out, bool required) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("version", feed.version, true)) return Error{"update feed has no version"};
  if (!text("notes", feed.notes, false) || !text("pub_date", feed.pub_date, false)) {
    return Error{"update feed has malformed notes or pub_date"};
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return Error{"update feed has no platforms"};
  }
  for (auto it = platforms->begin(); it != platforms->end(); ++it) {
    const auto& entry = it.value();
    // An unusable entry is skipped instead of failing the feed, so a mistake for one platform does
    // not block the others.
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || sig == entry.end() || !url->is_string() || !sig->is_string()) continue;
    feed.platforms.emplace_back(it.key(), PlatformEntry{url->get<std::string>(), sig->get<std::string>()});
  }
  return feed;
}

PlatformKeys current_platform_keys() {
#if defined(_WIN32)
  return {"windows-x86_64", {"nsis", "msi"}};
#else
  return {"linux-x86_64", {"appimage", "deb"}};
#endif
}

std::optional<PlatformEntry> pick_platform_entry(const UpdateFeed& feed, const PlatformKeys& keys) {
  // Keys are tried in order of preference, on Linux linux-x86_64, then the same with -appimage,
  // then with -deb. The outer loop runs over these keys, so the order of the feed's entries does
  // not matter.
  std::vector<std::string> wanted{std::string(keys.base)};
  for (auto kind : keys.installer_kinds) wanted.push_back(std::string(keys.base) + "-" + std::string(kind));
  for (const auto& key : wanted) {
    for (const auto& [name, entry] : feed.platforms) {
      if (name == key) return entry;
    }
  }
  return std::nullopt;
}

// An equal or older offer gives false. An unreadable version on either side is an Error, so
// callers can tell it from having no update.
Result<bool> feed_is_newer(const UpdateFeed& feed, std::string_view running_version) {
  auto offered = parse_version(feed.version);
  if (!offered) return Error{"update feed version is not a version: " + feed.version};
  auto running = parse_version(running_version);
  if (!running) return Error{"running version is not a version: " + std::string(running_version)};
  return compare_versions(*offered, *running) > 0;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto file = unwrap_file(text);
  auto lines = file_lines(file);
  std::string_view key_line;
  for (auto line : lines) {
    // Takes the first line that is not the comment. Without one, key_line stays empty and the size
    // check below refuses it.
    if (line.rfind("untrusted comment:", 0) == 0) continue;
    key_line = line;
    break;
  }
  auto bytes = base64_decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the copies below
  // rely on this size.
  if (!bytes || bytes->size() != 42) return Error{"public key is not a minisign key"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Error{"public key is not an Ed25519 key"};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                    std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return Error{"crypto library failed to start"};
  auto file = unwrap_file(signature_text);
  auto lines = file_lines(file);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0) {
    return Error{"signature is not a minisign signature"};
  }
  auto sig = base64_decode(lines[1]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, so the reads
  // below stay in range.
  if (!sig || sig->size() != 74) return Error{"signature is not a minisign signature"};
  bool prehashed;
  // Ed marks a signature over the data itself, ED one over its BLAKE2b hash. The case of the
  // second letter is the only difference.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    prehashed = true;
  } else {
    return Error{"unsupported signature algorithm"};
  }
  // The id only gives a clearer message for a wrong key. It proves nothing by itself; the
  // signature check below decides.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return Error{"signature was made with another key"};
  }
  const std::uint8_t* ed_sig = sig->data() + 10;
  int ok;
  if (prehashed) {
    // The hash must have the full 64 bytes and use no key, as in minisign; another length would
    // give a different hash and no signature would match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(ed_sig, digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(ed_sig, data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return Error{"signature verification failed"};

  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Error{"signature has no valid global signature"};
  }
  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this very signature, so neither an edited comment nor one taken from another
  // package passes.
  std::vector<std::uint8_t> signed_comment(ed_sig, ed_sig + 64);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Error{"trusted comment signature verification failed"};
  }
  // Reached only if both signatures hold. The comment is copied because trusted points into file,
  // which is destroyed on return.
  return std::string(trusted);
}

}  // namespace tarnholm::host
