// The WebAssembly CryptoProvider: every primitive is a synchronous import from JavaScript
// (wasm/imports.js), which never throws and reports failure through its return value.
#include <cstddef>

#include "tarnholm/mls/crypto.h"

extern "C" {
// Apart from random and hkdf_expand, the imports are not told how large out is, so the caller must
// size it: 32 bytes for hashes, shared secrets and public keys, 64 for a signature, pn + 16 for
// seal and cn - 16 for open.
void mls_js_random(uint8_t* out, size_t n);
void mls_js_sha256(const uint8_t* data, size_t n, uint8_t* out);
void mls_js_hmac_sha256(const uint8_t* key, size_t kn, const uint8_t* data, size_t dn,
                        uint8_t* out);
void mls_js_hkdf_expand(const uint8_t* prk, size_t pn, const uint8_t* info, size_t in, uint8_t* out,
                        size_t on);
void mls_js_aes_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t an,
                         const uint8_t* pt, size_t pn, uint8_t* out);
// The imports that return int can refuse their input: the callers below take 0 as refusal.
int mls_js_aes_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t an,
                        const uint8_t* ct, size_t cn, uint8_t* out);
void mls_js_x25519_public(const uint8_t* priv, uint8_t* out);
int mls_js_x25519(const uint8_t* priv, const uint8_t* pub, uint8_t* out);
void mls_js_ed25519_public(const uint8_t* seed, uint8_t* out);
void mls_js_ed25519_sign(const uint8_t* seed, const uint8_t* msg, size_t n, uint8_t* out);
int mls_js_ed25519_verify(const uint8_t* pub, const uint8_t* msg, size_t n, const uint8_t* sig);
}

namespace tarnholm::mls {
namespace {

// Guards the fixed-size keys and nonces, whose length is not passed on: JavaScript gets only a
// pointer and could not notice a short buffer.
void need(BytesView b, size_t n, const char* what) {
  if (b.size() != n) fail(std::string("crypto: ") + what + " has the wrong length");
}

class WasmProvider final : public CryptoProvider {
 public:
  Bytes random(size_t n) override {
    Bytes out(n);
    if (n) mls_js_random(out.data(), n);
    return out;
  }
  Bytes sha256(BytesView d) override {
    Bytes out(32);
    mls_js_sha256(d.data(), d.size(), out.data());
    return out;
  }
  Bytes hmac_sha256(BytesView k, BytesView d) override {
    Bytes out(32);
    mls_js_hmac_sha256(k.data(), k.size(), d.data(), d.size(), out.data());
    return out;
  }
  Bytes hkdf_extract(BytesView salt, BytesView ikm) override {
    // HKDF defines a missing salt as 32 zero bytes for SHA-256. The buffer is a named local
    // because the view handed to hmac_sha256 must not outlive it.
    Bytes zero(32, 0);
    return hmac_sha256(salt.empty() ? BytesView(zero) : salt, ikm);
  }
  Bytes hkdf_expand(BytesView prk, BytesView info, size_t n) override {
    // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all,
    // is the most it can produce.
    if (n > 255 * 32) fail("crypto: hkdf output too long");
    Bytes out(n);
    mls_js_hkdf_expand(prk.data(), prk.size(), info.data(), info.size(), out.data(), n);
    return out;
  }
  Bytes aes128gcm_seal(BytesView key, BytesView nonce, BytesView aad, BytesView pt) override {
    need(key, 16, "AES key"), need(nonce, 12, "nonce");
    // The extra 16 bytes hold the GCM tag.
    Bytes out(pt.size() + 16);
    mls_js_aes_gcm_seal(key.data(), nonce.data(), aad.data(), aad.size(), pt.data(), pt.size(),
                        out.data());
    return out;
  }
  std::optional<Bytes> aes128gcm_open(BytesView key, BytesView nonce, BytesView aad,
                                      BytesView ct) override {
    need(key, 16, "AES key"), need(nonce, 12, "nonce");
    // Input without room for the tag must stop here: for 10 bytes, the unsigned 10 - 16 below
    // would wrap to a huge allocation.
    if (ct.size() < 16) return std::nullopt;
    Bytes out(ct.size() - 16);
    if (!mls_js_aes_gcm_open(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(), ct.size(),
                             out.data()))
      return std::nullopt;
    return out;
  }
  Bytes x25519_public(BytesView priv) override {
    need(priv, 32, "X25519 private key");
    Bytes out(32);
    mls_js_x25519_public(priv.data(), out.data());
    return out;
  }
  std::optional<Bytes> x25519(BytesView priv, BytesView pub) override {
    need(priv, 32, "X25519 private key");
    // A wrong-sized peer key is reported as nullopt, the same result as a refusal by the import,
    // while a wrong-sized private key of our own goes to fail.
    if (pub.size() != 32) return std::nullopt;
    Bytes out(32);
    if (!mls_js_x25519(priv.data(), pub.data(), out.data())) return std::nullopt;
    return out;
  }
  Bytes ed25519_public(BytesView seed) override {
    need(seed, 32, "Ed25519 seed");
    Bytes out(32);
    mls_js_ed25519_public(seed.data(), out.data());
    return out;
  }
  Bytes ed25519_sign(BytesView seed, BytesView msg) override {
    need(seed, 32, "Ed25519 seed");
    Bytes out(64);
    mls_js_ed25519_sign(seed.data(), msg.data(), msg.size(), out.data());
    return out;
  }
  bool ed25519_verify(BytesView pub, BytesView msg, BytesView sig) override {
    // Malformed keys and signatures count as failed verification, so callers have one negative
    // result to handle.
    if (pub.size() != 32 || sig.size() != 64) return false;
    return mls_js_ed25519_verify(pub.data(), msg.data(), msg.size(), sig.data()) == 1;
  }
};

}  // namespace

// Every call returns the same instance, built on first use. The class has no fields, so sharing it
// carries nothing from one caller to another.
std::shared_ptr<CryptoProvider> default_provider() {
  static auto p = std::make_shared<WasmProvider>();
  return p;
}

}  // namespace tarnholm::mls
