// Key schedule, pre-shared key mixing, transcript hashes and the secret tree (RFC 9420 8-9).
#pragma once

#include <map>

#include "tarnholm/mls/messages.h"

namespace tarnholm::mls {

struct EpochSecrets {
  Secret joiner, welcome, epoch;
  Secret sender_data, encryption, exporter, external, confirmation, membership, resumption,
      authentication, init;

  // From the previous epoch's init secret (or a fresh one for a new group).
  static EpochSecrets derive(const CipherSuite& cs, BytesView init_secret, BytesView commit_secret,
                             BytesView psk_secret, BytesView group_context);
  // From a joiner secret, as a new member does from a Welcome.
  static EpochSecrets from_joiner(const CipherSuite& cs, BytesView joiner, BytesView psk_secret,
                                  BytesView group_context);
  void encode(Writer& w) const;
  static EpochSecrets decode(Reader& r);
};

Bytes welcome_key(const CipherSuite& cs, BytesView welcome_secret);
Bytes welcome_nonce(const CipherSuite& cs, BytesView welcome_secret);
Bytes mls_export(const CipherSuite& cs, BytesView exporter_secret, std::string_view label,
                 BytesView context, size_t length);

struct PskEntry {
  PreSharedKeyID id;
  Secret secret;
};
Secret psk_secret(const CipherSuite& cs, const std::vector<PskEntry>& psks);

Bytes confirmed_transcript_hash(const CipherSuite& cs, BytesView interim_before,
                                const AuthenticatedContent& commit);
Bytes interim_transcript_hash(const CipherSuite& cs, BytesView confirmed,
                              BytesView confirmation_tag);

struct KeyNonce {
  Secret key, nonce;
};

// Per-sender hash ratchets derived lazily from the encryption secret. Consumed secrets are erased
// at once; skipped generations are kept only within the configured out-of-order tolerance.
class SecretTree {
 public:
  enum class Kind : uint8_t { handshake = 0, application = 1 };
  SecretTree() = default;
  SecretTree(const CipherSuite& cs, BytesView encryption_secret, uint32_t n_leaves,
             uint32_t out_of_order_tolerance, uint32_t max_forward_distance);

  // Next key for our own sending; returns its generation.
  std::pair<uint32_t, KeyNonce> next(const CipherSuite& cs, uint32_t leaf, Kind kind);
  // Key for a received generation; it is erased once handed out.
  KeyNonce get(const CipherSuite& cs, uint32_t leaf, Kind kind, uint32_t generation);

  void encode(Writer& w) const;
  static SecretTree decode(Reader& r);

 private:
  struct Ratchet {
    uint32_t generation = 0;
    Secret secret;
    std::map<uint32_t, KeyNonce> skipped;
  };
  Ratchet& ratchet(const CipherSuite& cs, uint32_t leaf, Kind kind);
  KeyNonce key_at(const CipherSuite& cs, const Ratchet& r) const;
  void advance(const CipherSuite& cs, Ratchet& r) const;

  uint32_t n_leaves_ = 0;
  uint32_t tolerance_ = 0;
  uint32_t max_forward_ = 0;
  std::map<uint32_t, Secret> node_secrets_;
  std::map<std::pair<uint32_t, uint8_t>, Ratchet> ratchets_;
};

}  // namespace tarnholm::mls
