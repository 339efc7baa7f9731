// The native CryptoProvider: OpenSSL 3 EVP interfaces only.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "tarnholm/mls/crypto.h"

namespace tarnholm::mls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdctxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CctxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void ossl_fail(const char* what) {
  fail(std::string("crypto: ") + what + " failed");
}

// Both key types share this 32-byte raw form. A wrong length or refused import ends in fail,
// unlike raw_public, which returns null for the caller to test.
Pkey raw_private(int type, BytesView priv) {
  if (priv.size() != 32) fail("crypto: private key must be 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
  if (!k) ossl_fail("private key import");
  return k;
}

// Null stands for both a wrong length and a key OpenSSL refuses; x25519 turns it into nullopt and
// ed25519_verify into false.
Pkey raw_public(int type, BytesView pub) {
  if (pub.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
}

Bytes public_of(const Pkey& k) {
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1) ossl_fail("public key export");
  out.resize(len);
  return out;
}

// After construction the algorithm handles stay unchanged and contexts are created per call, so
// the signing cache, guarded by sign_mutex_, is the only state that calls modify.
class OpenSslProvider final : public CryptoProvider {
 public:
  // Algorithms are fetched once: OpenSSL 3 looks them up by name on every implicit use.
  OpenSslProvider() {
    hkdf_ = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    hmac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    gcm_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (!hkdf_ || !hmac_ || !sha256_ || !gcm_) ossl_fail("algorithm fetch");
  }
  ~OpenSslProvider() override {
    // The seed must be wiped here, because the container releases its memory without clearing it;
    // OPENSSL_cleanse is not optimised away as a plain memset could be.
    if (!sign_seed_.empty()) OPENSSL_cleanse(sign_seed_.data(), sign_seed_.size());
    EVP_KDF_free(hkdf_);
    EVP_MAC_free(hmac_);
    EVP_MD_free(sha256_);
    EVP_CIPHER_free(gcm_);
  }

  Bytes random(size_t n) override {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1) ossl_fail("random");
    return out;
  }

  Bytes sha256(BytesView data) override {
    Bytes out(32);
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_, nullptr) != 1)
      ossl_fail("sha256");
    return out;
  }

  Bytes hmac_sha256(BytesView key, BytesView data) override {
    Bytes out(32);
    size_t len = 0;
    // EVP_MAC_init reads a null key as no key given, and an empty view may hold a null pointer, so
    // a valid address with length 0 makes it a real empty key.
    static const uint8_t empty = 0;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx ||
        EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
      ossl_fail("hmac");
    return out;
  }

  Bytes hkdf_extract(BytesView salt, BytesView ikm) override {
    // HKDF-Extract is HMAC keyed with the salt; an absent salt is HashLen zero bytes.
    Bytes zero(32, 0);
    return hmac_sha256(salt.empty() ? BytesView(zero) : salt, ikm);
  }

  // Expand-only mode takes prk directly as the key and uses no salt. HKDF yields at most 255
  // blocks, here 255 * 32 = 8160 bytes; a larger length fails.
  Bytes hkdf_expand(BytesView prk, BytesView info, size_t length) override {
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_));
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()),
                                          prk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
      ossl_fail("hkdf expand");
    return out;
  }

  // Returns the ciphertext with its 16-byte tag appended: 20 bytes of plaintext give 36, the tag
  // starting at offset 20. The caller must not repeat a nonce under one key, which would break
  // GCM.
  Bytes aes128gcm_seal(BytesView key, BytesView nonce, BytesView aad, BytesView pt) override {
    std::unique_ptr<EVP_CIPHER_CTX, CctxFree> c(EVP_CIPHER_CTX_new());
    if (key.size() != 16 || nonce.size() != 12) fail("crypto: bad AEAD key or nonce size");
    Bytes out(pt.size() + 16);
    int len = 0, fin = 0;
    // A null output buffer marks the input as associated data, which must go in before the
    // plaintext. The tag exists only after EVP_EncryptFinal_ex.
    if (!c || EVP_EncryptInit_ex(c.get(), gcm_, nullptr, key.data(), nonce.data()) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(c.get(), out.data(), &len, pt.data(), int(pt.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()) != 1)
      ossl_fail("aes-gcm seal");
    return out;
  }

  std::optional<Bytes> aes128gcm_open(BytesView key, BytesView nonce, BytesView aad,
                                      BytesView ct) override {
    if (key.size() != 16 || nonce.size() != 12) fail("crypto: bad AEAD key or nonce size");
    if (ct.size() < 16) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CctxFree> c(EVP_CIPHER_CTX_new());
    // The tag is the last 16 bytes: for 36 bytes of input, n is 20 and the tag covers offsets 20
    // to 35.
    size_t n = ct.size() - 16;
    Bytes out(n);
    Bytes tag(ct.begin() + long(n), ct.end());
    int len = 0, fin = 0;
    if (!c || EVP_DecryptInit_ex(c.get(), gcm_, nullptr, key.data(), nonce.data()) != 1)
      ossl_fail("aes-gcm open");
    // Decrypted bytes reach out before they are authenticated. EVP_DecryptFinal_ex is what
    // compares the tag, so out may be returned only after it succeeds.
    if ((!aad.empty() &&
         EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
        EVP_DecryptUpdate(c.get(), out.data(), &len, ct.data(), int(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), out.data() + len, &fin) != 1)
      return std::nullopt;
    return out;
  }

  Bytes x25519_public(BytesView priv) override {
    return public_of(raw_private(EVP_PKEY_X25519, priv));
  }

  std::optional<Bytes> x25519(BytesView priv, BytesView pub) override {
    auto sk = raw_private(EVP_PKEY_X25519, priv);
    auto pk = raw_public(EVP_PKEY_X25519, pub);
    if (!pk) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
    Bytes out(32);
    size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1)
      return std::nullopt;
    // A low-order peer key gives an all-zero result whatever the private key is. Every byte is
    // ORed in, with no early exit on secret data, so acc is 0 only when all 32 bytes are.
    uint8_t acc = 0;
    for (auto b : out) acc |= b;
    if (acc == 0) return std::nullopt;
    return out;
  }

  Bytes ed25519_public(BytesView seed) override {
    return public_of(raw_private(EVP_PKEY_ED25519, seed));
  }

  Bytes ed25519_sign(BytesView seed, BytesView msg) override {
    // A member signs with the same key all the time; importing it derives the public key,
    // which costs as much as the signature, so the last imported key is kept.
    std::lock_guard lock(sign_mutex_);
    if (!sign_key_ || !equal(sign_seed_, seed)) {
      // The import comes first: on a bad seed it does not return, so the old key and seed remain a
      // matching pair.
      sign_key_ = raw_private(EVP_PKEY_ED25519, seed);
      if (!sign_seed_.empty()) OPENSSL_cleanse(sign_seed_.data(), sign_seed_.size());
      sign_seed_.assign(seed.begin(), seed.end());
    }
    // The lock is still held while signing, because another thread with a different seed would
    // replace sign_key_ under this call.
    std::unique_ptr<EVP_MD_CTX, MdctxFree> ctx(EVP_MD_CTX_new());
    Bytes sig(64);
    size_t len = sig.size();
    // The digest stays null because Ed25519 hashes the message itself; for the same reason it
    // needs the one-shot EVP_DigestSign, not incremental updates.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, sign_key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
      ossl_fail("ed25519 sign");
    return sig;
  }

  // False covers a malformed key, a wrong length, a library error and a bad signature alike.
  // Comparing with 1 matters, since OpenSSL may return negative errors.
  bool ed25519_verify(BytesView pub, BytesView msg, BytesView sig) override {
    auto pk = raw_public(EVP_PKEY_ED25519, pub);
    if (!pk || sig.size() != 64) return false;
    std::unique_ptr<EVP_MD_CTX, MdctxFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  }

 private:
  EVP_KDF* hkdf_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_MD* sha256_ = nullptr;
  EVP_CIPHER* gcm_ = nullptr;
  std::mutex sign_mutex_;
  // Seed that sign_key_ was imported from, empty until the first signature; the two must change
  // together.
  Bytes sign_seed_;
  Pkey sign_key_;
};

}  // namespace

std::shared_ptr<CryptoProvider> make_openssl_provider() {
  return std::make_shared<OpenSslProvider>();
}

#ifndef __EMSCRIPTEN__
std::shared_ptr<CryptoProvider> default_provider() {
  // Built once, on first use, with thread-safe initialisation; all callers then share one provider
  // and its signing cache.
  static auto p = make_openssl_provider();
  return p;
}
#endif

}  // namespace tarnholm::mls
