/*
 * Builds the labelled hashing, key derivation, signing and HPKE operations of the cipher suite on
 * the primitives behind p_, and defines the wipe, compare, hex and length-header helpers that
 * tls.h declares. The MLS functions serialise label and context with a Writer before calling a
 * primitive, which keeps uses of one key apart. For HPKE, hpke_seal and hpke_open each run X25519,
 * then dhkem_extract_and_expand, then key_schedule, and must feed them identical inputs to reach
 * the same AES-GCM key and nonce. Intermediate secrets are mostly held in Secret, so they are
 * wiped on return or throw.
 */
#include "tarnholm/mls/crypto.h"

#ifndef __EMSCRIPTEN__
#include <openssl/crypto.h>
#endif

namespace tarnholm::mls {

namespace {
// The trailing space is part of the prefix. Any change here alters every derived key and signature
// that uses a label, and other members could no longer follow.
constexpr std::string_view kMlsPrefix = "MLS 1.0 ";
// The first id belongs to the KEM steps (key pair derivation and shared secret), the second to
// key_schedule. Swapping them would still run but yield keys no peer can match.
const Bytes kKemSuiteId = {'K', 'E', 'M', 0x00, 0x20};
const Bytes kHpkeSuiteId = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes label_bytes(std::string_view label) {
  Bytes out = to_bytes(kMlsPrefix);
  out.insert(out.end(), label.begin(), label.end());
  return out;
}
}  // namespace

// The WebAssembly build has no OpenSSL; there a volatile access keeps the stores and the reads.
void secure_wipe(void* p, size_t n) {
  if (!p || n == 0) return;
#ifdef __EMSCRIPTEN__
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
#else
  OPENSSL_cleanse(p, n);
#endif
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null data pointer, so the comparison below is not reached with one.
  if (a.empty()) return true;
#ifdef __EMSCRIPTEN__
  const volatile uint8_t* x = a.data();
  const volatile uint8_t* y = b.data();
  uint8_t diff = 0;
  // Differences are collected with OR and there is no early exit, so the time taken does not show
  // where the first mismatch is.
  for (size_t i = 0; i < a.size(); ++i) diff = uint8_t(diff | (x[i] ^ y[i]));
  return diff == 0;
#else
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
#endif
}

Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2) fail("hex: odd length");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail("hex: bad digit");
  };
  Bytes out(hex.size() / 2);
  // The first digit of each pair is the high half: "4f" gives 4 << 4 | 15 = 79. Both letter cases
  // are accepted, while to_hex writes lower case only.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

std::string to_hex(BytesView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

void Writer::varint(uint64_t len) {
  // The top two bits of the first byte tell the size: 00 for one byte, 01 for two, 10 for four. A
  // length of 100 (0x64) no longer fits in six bits and is written as 0x40 0x64.
  if (len < 0x40) {
    u8(uint8_t(len));
  } else if (len < 0x4000) {
    u16(uint16_t(0x4000 | len));
  } else if (len < 0x40000000) {
    u32(uint32_t(0x80000000u | len));
  } else {
    fail("encode: vector too long");
  }
}

uint64_t Reader::varint() {
  uint8_t first = u8();
  uint8_t prefix = first >> 6;
  uint64_t v = first & 0x3f;
  if (prefix == 3) fail_malformed("decode: invalid variable-length integer prefix");
  // Number of bytes after the first. For 0x40 0x64 the prefix is 1, so one more byte is read and v
  // becomes 100.
  int extra = prefix == 0 ? 0 : prefix == 1 ? 1 : 3;
  for (int i = 0; i < extra; ++i) v = v << 8 | u8();
  // Rejects a longer form than needed, such as 0x40 0x05 for 5, so each length has exactly one
  // encoding and re-encoding gives back the same bytes.
  if ((prefix == 1 && v < 0x40) || (prefix == 2 && v < 0x4000))
    fail_malformed("decode: variable-length integer not minimally encoded");
  return v;
}

Bytes CipherSuite::expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                     size_t length) const {
  Writer w;
  // The output length is part of the derivation input, so a 16-byte result is not a prefix of the
  // 32-byte result for the same secret and label.
  w.u16(uint16_t(length));
  w.opaque(label_bytes(label));
  w.opaque(context);
  return p_->hkdf_expand(secret, w.bytes(), length);
}

Bytes CipherSuite::derive_tree_secret(BytesView secret, std::string_view label, uint32_t generation,
                                      size_t length) const {
  Writer w;
  // The generation becomes the context as four big-endian bytes, so each generation gives an
  // unrelated key from the same secret.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Bytes CipherSuite::ref_hash(std::string_view label, BytesView value) const {
  Writer w;
  // Unlike the other labelled functions, this one does not add the MLS prefix, so callers must
  // pass the full label.
  w.opaque(to_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

// Used for both signing and verifying, so the two cannot drift apart in what they cover.
static Bytes sign_content(std::string_view label, BytesView content) {
  Writer w;
  w.opaque(label_bytes(label));
  w.opaque(content);
  return w.take();
}

Bytes CipherSuite::sign_with_label(BytesView seed, std::string_view label,
                                   BytesView content) const {
  return p_->ed25519_sign(seed, sign_content(label, content));
}

bool CipherSuite::verify_with_label(BytesView pub, std::string_view label, BytesView content,
                                    BytesView signature) const {
  // A bad signature is reported as false, not thrown, so the caller must check the result.
  return p_->ed25519_verify(pub, sign_content(label, content), signature);
}

KeyPair CipherSuite::signature_keypair() const {
  KeyPair kp;
  kp.priv = p_->random(32);
  kp.pub = p_->ed25519_public(kp.priv);
  return kp;
}

// The parts are joined without length headers, as HPKE defines it. Using Writer::opaque here would
// change every derived key.
Bytes CipherSuite::labeled_extract(BytesView suite_id, BytesView salt, std::string_view label,
                                   BytesView ikm) const {
  Bytes labeled = to_bytes("HPKE-v1");
  labeled.insert(labeled.end(), suite_id.begin(), suite_id.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), ikm.begin(), ikm.end());
  return p_->hkdf_extract(salt, labeled);
}

Bytes CipherSuite::labeled_expand(BytesView suite_id, BytesView prk, std::string_view label,
                                  BytesView info, size_t length) const {
  Writer w;
  w.u16(uint16_t(length));
  w.raw(to_bytes("HPKE-v1"));
  w.raw(suite_id);
  w.raw(to_bytes(label));
  w.raw(info);
  return p_->hkdf_expand(prk, w.bytes(), length);
}

// Deterministic: the same input keying material always gives the same key pair, unlike
// signature_keypair, which draws fresh random bytes.
KeyPair CipherSuite::derive_hpke_keypair(BytesView ikm) const {
  Secret prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.priv = labeled_expand(kKemSuiteId, prk, "sk", {}, 32);
  kp.pub = p_->x25519_public(kp.priv);
  return kp;
}

Bytes CipherSuite::dhkem_extract_and_expand(BytesView dh, BytesView kem_context) const {
  Secret eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh);
  return labeled_expand(kKemSuiteId, eae_prk, "shared_secret", kem_context, 32);
}

void CipherSuite::key_schedule(BytesView shared, BytesView info, Secret& key, Secret& nonce) const {
  // Base mode: no PSK, empty psk_id.
  auto psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  // The leading byte is the HPKE mode, followed by the two hashes in this fixed order.
  Bytes ctx{0x00};
  ctx.insert(ctx.end(), psk_id_hash.begin(), psk_id_hash.end());
  ctx.insert(ctx.end(), info_hash.begin(), info_hash.end());
  // The shared secret goes in as the salt, and the keying material is empty because no PSK is
  // used.
  Secret secret = labeled_extract(kHpkeSuiteId, shared, "secret", {});
  key = labeled_expand(kHpkeSuiteId, secret, "key", ctx, kKeyLen);
  // The base nonce is used as it is, without a message counter, because hpke_seal makes a new
  // ephemeral key for each message and so encrypts once per key.
  nonce = labeled_expand(kHpkeSuiteId, secret, "base_nonce", ctx, kNonceLen);
}

HpkeCiphertext CipherSuite::hpke_seal(BytesView pub, BytesView info, BytesView aad,
                                      BytesView pt) const {
  auto eph = hpke_keypair();
  auto dh = p_->x25519(eph.priv, pub);
  if (!dh) fail(ErrorCode::invalid, "hpke: invalid public key");
  Secret dh_secret = std::move(*dh);
  // The order is ephemeral key first, then recipient key. hpke_open must build the same sequence
  // or the shared secrets differ.
  Secret shared = dhkem_extract_and_expand(dh_secret, concat(eph.pub, pub));
  Secret key, nonce;
  key_schedule(shared, info, key, nonce);
  return {eph.pub, p_->aes128gcm_seal(key, nonce, aad, pt)};
}

Secret CipherSuite::hpke_open(BytesView priv, BytesView info, BytesView aad,
                             const HpkeCiphertext& ct) const {
  auto dh = p_->x25519(priv, ct.kem_output);
  if (!dh) fail("hpke: invalid encapsulated key");
  Secret dh_secret = std::move(*dh);
  // Only the private key is passed in, so the recipient's public key is recomputed for the KEM
  // context.
  auto pub = p_->x25519_public(priv);
  Secret shared = dhkem_extract_and_expand(dh_secret, concat(ct.kem_output, pub));
  Secret key, nonce;
  key_schedule(shared, info, key, nonce);
  auto pt = p_->aes128gcm_open(key, nonce, aad, ct.ciphertext);
  // A wrong private key, a different info or aad, and altered ciphertext all end here and cannot
  // be told apart.
  if (!pt) fail(ErrorCode::bad_tag, "hpke: decryption failed");
  return std::move(*pt);
}

static Bytes encrypt_context(std::string_view label, BytesView context) {
  Writer w;
  w.opaque(label_bytes(label));
  w.opaque(context);
  return w.take();
}

HpkeCiphertext CipherSuite::encrypt_with_label(BytesView pub, std::string_view label,
                                               BytesView context, BytesView pt) const {
  // Label and context travel as the HPKE info while aad stays empty. They therefore shape the key
  // itself, and decrypting under another label or context fails with bad_tag.
  return hpke_seal(pub, encrypt_context(label, context), {}, pt);
}

Secret CipherSuite::decrypt_with_label(BytesView priv, std::string_view label, BytesView context,
                                      const HpkeCiphertext& ct) const {
  return hpke_open(priv, encrypt_context(label, context), {}, ct);
}

}  // namespace tarnholm::mls
