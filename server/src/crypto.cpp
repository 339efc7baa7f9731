/*
 * Turns keys, passwords and random bytes into digests, codes and tokens on top of libsodium and
 * OpenSSL. The base64 variants share one encoder and one decoder that take the alphabet and the
 * padding as parameters. One-time codes build on HMAC-SHA1, signed tokens on HMAC-SHA256 plus
 * base64url, and both are checked with the constant-time comparison. Binary results travel in
 * std::string and may hold NUL bytes. Malformed input to a decoder or check gives an empty
 * optional or false, while a library failure throws.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace tarnholm::server::crypto {

// sodium_init returns 1 when the library is already set up, so only a negative result is an error
// and a repeated call does no harm.
void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// The default 32 bytes become 43 characters, since 256 bits at 6 bits a character round up.
std::string random_token(std::size_t bytes) { return base64url_encode(random_bytes(bytes)); }

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kB64 only in the characters for 62 and 63, which keeps the text usable in URLs and
// file names.
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around on inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) |
                      std::uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters: "M" (0x4D) is 19 and 16, so "TQ" and, with padding,
  // "TQ==".
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[std::uint8_t(alphabet[k])] = k;
  std::size_t len = in.size();
  std::size_t padding = 0;
  if (pad) {
    if (len % 4 != 0) return std::nullopt;
    // At most two padding signs are stripped; a third stays in the text and fails the table
    // lookup.
    while (padding < 2 && len > 0 && in[len - 1] == '=') {
      --len;
      ++padding;
    }
  } else if (len % 4 == 1) {
    // A single character beyond a multiple of four carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < len; ++k) {
    int v = table[std::uint8_t(in[k])];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of acc, which is harmless because no more than the lowest 12 are
    // ever read. "TQ" gives 0x4D0 with 12 bits: the byte is 0x4D and four zero bits remain,
    // whereas "TR" leaves 0001 and is rejected.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kB64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kB64, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kB64Url, false); }
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, kB64Url, false);
}

std::string base32_encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The last group is filled up with zero bits on the right: 0xFF gives 31 and then 111 padded to
  // 11100, or "74".
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

namespace {
// Returns the raw digest, 20 bytes for SHA-1 and 32 for SHA-256; len is set by the call.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}
}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}
std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time, not the lengths. Callers in this file compare
  // against values of a fixed, public length.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("out of memory while hashing a password");
  }
  // The buffer is NUL-terminated text that carries salt and cost settings, so verify_password
  // needs nothing else.
  return out;
}

bool verify_password(std::string_view hash, std::string_view password) {
  // libsodium expects a terminated string, which a string_view does not promise.
  std::string h(hash);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

std::string totp_code(std::string_view key, std::uint64_t step) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    // The step goes in as eight bytes, highest first, so the loop fills the array from the end.
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  std::string mac = hmac_sha1(key, std::string_view(reinterpret_cast<char*>(msg), 8));
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at the latest, within the 20-byte digest.
  int offset = mac[19] & 0x0f;
  std::uint32_t bin = ((std::uint8_t(mac[offset]) & 0x7f) << 24) |
                      (std::uint8_t(mac[offset + 1]) << 16) |
                      (std::uint8_t(mac[offset + 2]) << 8) | std::uint8_t(mac[offset + 3]);
  std::string code = std::to_string(bin % 1000000);
  // Leading zeros are part of the code: 4321 becomes "004321".
  return std::string(6 - code.size(), '0') + code;
}

std::optional<std::uint64_t> totp_match(std::string_view key, std::string_view code,
                                        std::int64_t now_seconds) {
  // Below 30 seconds the current step is 0 and now - 1 would wrap around. At 95 seconds the step
  // is 3, and codes for 2, 3 and 4 are accepted.
  if (code.size() != 6 || now_seconds < 30) return std::nullopt;
  std::uint64_t now = static_cast<std::uint64_t>(now_seconds) / 30;
  for (std::uint64_t step : {now - 1, now, now + 1}) {
    if (equal_constant_time(totp_code(key, step), code)) return step;
  }
  return std::nullopt;
}

std::string jwt_sign(std::string_view key, std::string_view claims_json) {
  std::string input = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      base64url_encode(claims_json);
  // The signature covers the encoded header and claims with the dot between them, exactly as they
  // are sent.
  return input + "." + base64url_encode(hmac_sha256(key, input));
}

std::optional<std::string> jwt_verify(std::string_view key, std::string_view token) {
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // Only our own header is accepted, which rules out "alg":"none" and algorithm swaps.
  if (token.substr(0, d1) != base64url_encode(R"({"alg":"HS256","typ":"JWT"})")) {
    return std::nullopt;
  }
  auto sig = base64url_decode(token.substr(d2 + 1));
  // Checked over the text as received, before the claims are decoded, so nothing unsigned is
  // returned.
  if (!sig || !equal_constant_time(*sig, hmac_sha256(key, token.substr(0, d2)))) {
    return std::nullopt;
  }
  return base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
}

}  // namespace tarnholm::server::crypto
