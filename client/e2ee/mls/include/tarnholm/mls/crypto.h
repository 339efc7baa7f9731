// Cryptographic primitives sit behind one interface so the same protocol code runs natively
// (OpenSSL) and in WebAssembly (JavaScript imports). Everything above the primitives (labelled
// derivations, HPKE, signatures with labels) is protocol logic built on this interface.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tarnholm/mls/tls.h"

namespace tarnholm::mls {

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  virtual Bytes random(size_t n) = 0;
  virtual Bytes sha256(BytesView data) = 0;
  virtual Bytes hmac_sha256(BytesView key, BytesView data) = 0;
  virtual Bytes hkdf_extract(BytesView salt, BytesView ikm) = 0;
  virtual Bytes hkdf_expand(BytesView prk, BytesView info, size_t length) = 0;
  // AES-128-GCM with a 16-byte tag appended to the ciphertext.
  virtual Bytes aes128gcm_seal(BytesView key, BytesView nonce, BytesView aad,
                               BytesView plaintext) = 0;
  virtual std::optional<Bytes> aes128gcm_open(BytesView key, BytesView nonce, BytesView aad,
                                              BytesView ciphertext) = 0;
  virtual Bytes x25519_public(BytesView priv) = 0;
  // Empty on an all-zero shared secret or a malformed key.
  virtual std::optional<Bytes> x25519(BytesView priv, BytesView pub) = 0;
  virtual Bytes ed25519_public(BytesView seed) = 0;
  virtual Bytes ed25519_sign(BytesView seed, BytesView message) = 0;
  virtual bool ed25519_verify(BytesView pub, BytesView message, BytesView signature) = 0;
};

// The provider used by default in this build (OpenSSL natively).
std::shared_ptr<CryptoProvider> default_provider();
std::shared_ptr<CryptoProvider> make_openssl_provider();

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  void encode(Writer& w) const { w.opaque(kem_output), w.opaque(ciphertext); }
  static HpkeCiphertext decode(Reader& r) {
    HpkeCiphertext c;
    c.kem_output = r.opaque();
    c.ciphertext = r.opaque();
    return c;
  }
};

struct KeyPair {
  Secret priv;
  Bytes pub;
};

// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 and the labelled helpers of RFC 9420 section 5.
class CipherSuite {
 public:
  static constexpr uint16_t kId = 1;
  static constexpr size_t kHashLen = 32;
  static constexpr size_t kKeyLen = 16;
  static constexpr size_t kNonceLen = 12;

  explicit CipherSuite(std::shared_ptr<CryptoProvider> p) : p_(std::move(p)) {}
  CryptoProvider& provider() const { return *p_; }

  Bytes hash(BytesView b) const { return p_->sha256(b); }
  Bytes mac(BytesView key, BytesView b) const { return p_->hmac_sha256(key, b); }
  Bytes extract(BytesView salt, BytesView ikm) const { return p_->hkdf_extract(salt, ikm); }
  Bytes expand_with_label(BytesView secret, std::string_view label, BytesView context,
                          size_t length) const;
  Bytes derive_secret(BytesView secret, std::string_view label) const {
    return expand_with_label(secret, label, {}, kHashLen);
  }
  Bytes derive_tree_secret(BytesView secret, std::string_view label, uint32_t generation,
                           size_t length) const;
  Bytes ref_hash(std::string_view label, BytesView value) const;
  Bytes zero() const { return Bytes(kHashLen, 0); }

  Bytes sign_with_label(BytesView seed, std::string_view label, BytesView content) const;
  bool verify_with_label(BytesView pub, std::string_view label, BytesView content,
                         BytesView signature) const;
  KeyPair signature_keypair() const;

  // HPKE (RFC 9180) base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
  HpkeCiphertext hpke_seal(BytesView pub, BytesView info, BytesView aad, BytesView pt) const;
  Secret hpke_open(BytesView priv, BytesView info, BytesView aad, const HpkeCiphertext& ct) const;
  KeyPair derive_hpke_keypair(BytesView ikm) const;
  KeyPair hpke_keypair() const { return derive_hpke_keypair(p_->random(32)); }

  HpkeCiphertext encrypt_with_label(BytesView pub, std::string_view label, BytesView context,
                                    BytesView pt) const;
  Secret decrypt_with_label(BytesView priv, std::string_view label, BytesView context,
                            const HpkeCiphertext& ct) const;

 private:
  // HPKE's labelled extract/expand with a suite id.
  Bytes labeled_extract(BytesView suite_id, BytesView salt, std::string_view label,
                        BytesView ikm) const;
  Bytes labeled_expand(BytesView suite_id, BytesView prk, std::string_view label, BytesView info,
                       size_t length) const;
  Bytes dhkem_extract_and_expand(BytesView dh, BytesView kem_context) const;
  void key_schedule(BytesView shared, BytesView info, Secret& key, Secret& nonce) const;

  std::shared_ptr<CryptoProvider> p_;
};

}  // namespace tarnholm::mls
