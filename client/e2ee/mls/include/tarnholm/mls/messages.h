// The wire structures of RFC 9420 with their TLS encodings. Values this implementation does not
// understand (GREASE capabilities, unknown extensions) are carried as they came, so that
// re-encoding a decoded structure always reproduces its bytes and its signatures stay valid.
#pragma once

#include <optional>
#include <variant>

#include "tarnholm/mls/crypto.h"

namespace tarnholm::mls {

constexpr uint16_t kProtocolVersion = 1;  // mls10

// These values equal the position of each alternative in MlsMessage::body plus one, and
// wire_format() computes them that way. Reordering either side alone would mislabel messages.
enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5
};
enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4
};
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

namespace ext {
constexpr uint16_t application_id = 1, ratchet_tree = 2, required_capabilities = 3,
                   external_pub = 4, external_senders = 5;
}
namespace proposal_type {
// Numbered in the order of the alternatives in Proposal::v, because Proposal::type() derives the
// number from the variant index.
constexpr uint16_t add = 1, update = 2, remove = 3, psk = 4, reinit = 5, external_init = 6,
                   group_context_extensions = 7;
}
constexpr uint16_t kBasicCredential = 1, kX509Credential = 2;

struct Extension {
  uint16_t type = 0;
  Bytes data;
  void encode(Writer& w) const { w.u16(type), w.opaque(data); }
  static Extension decode(Reader& r) {
    Extension e;
    e.type = r.u16();
    e.data = r.opaque();
    return e;
  }
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;
void encode_extensions(Writer& w, const Extensions& e);
Extensions decode_extensions(Reader& r);  // rejects duplicate types
const Extension* find_extension(const Extensions& e, uint16_t type);

// The type decides which of the two fields below carries the credential; the other stays empty.
struct Credential {
  uint16_t type = kBasicCredential;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  void encode(Writer& w) const;
  static Credential decode(Reader& r);
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  void encode(Writer& w) const;
  static Capabilities decode(Reader& r);
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  uint64_t not_before = 0, not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// The source selects the variable part: a key-package leaf has a lifetime, a commit leaf a parent
// hash, an update leaf neither.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package source
  Bytes parent_hash;  // commit source
  Extensions extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static LeafNode decode(Reader& r);
  // The to-be-signed form; group id and leaf index only count for update and commit sources.
  Bytes tbs(BytesView group_id, uint32_t leaf_index) const;
  // For update and commit leaves the signature is bound to the group and the leaf's position, so
  // verify needs the same group id and index as sign. A key-package leaf is signed before it
  // belongs to a group and can't be bound to one.
  void sign(const CipherSuite& cs, BytesView sig_priv, BytesView group_id, uint32_t leaf_index);
  bool verify(const CipherSuite& cs, BytesView group_id, uint32_t leaf_index) const;
  bool operator==(const LeafNode&) const = default;

 private:
  void encode_body(Writer& w) const;
};

// Holds two HPKE public keys: init_key protects the Welcome's secrets, while the leaf's
// encryption_key is used in the ratchet tree. There are two signatures as well, and the leaf must
// be signed first because the outer signature covers it.
struct KeyPackage {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = CipherSuite::kId;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;

  void encode(Writer& w) const;
  static KeyPackage decode(Reader& r);
  Bytes tbs() const;
  void sign(const CipherSuite& cs, BytesView sig_priv);
  bool verify_signature(const CipherSuite& cs) const;
  // The reference is a hash of the encoded package, signature included, so a change after signing
  // gives a new reference and an earlier Welcome no longer matches it.
  Bytes ref(const CipherSuite& cs) const;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaves below this node that were added without learning its private key. A secret meant for
  // the whole subtree must also be encrypted to each of them separately.
  std::vector<uint32_t> unmerged_leaves;
  void encode(Writer& w) const;
  static ParentNode decode(Reader& r);
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  // The order matters: is_leaf() tests for index 0 and the accessors use fixed positions. Calling
  // leaf() or parent() on the wrong kind throws std::bad_variant_access.
  std::variant<LeafNode, ParentNode> v;
  bool is_leaf() const { return v.index() == 0; }
  const LeafNode& leaf() const { return std::get<0>(v); }
  LeafNode& leaf() { return std::get<0>(v); }
  const ParentNode& parent() const { return std::get<1>(v); }
  ParentNode& parent() { return std::get<1>(v); }
  const Bytes& encryption_key() const {
    return is_leaf() ? leaf().encryption_key : parent().encryption_key;
  }
  void encode(Writer& w) const;
  static Node decode(Reader& r);
  bool operator==(const Node&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the sibling subtree, in resolution order; a
  // receiver finds its own by position.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  void encode(Writer& w) const;
  static UpdatePathNode decode(Reader& r);
};

// The nodes run from the committer's leaf towards the root, leaving out parents that the filtered
// direct path skips.
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  void encode(Writer& w) const;
  static UpdatePath decode(Reader& r);
};

enum class PskType : uint8_t { external = 1, resumption = 2 };
enum class ResumptionUsage : uint8_t { application = 1, reinit = 2, branch = 3 };

// The type decides which fields count: psk_id for external, the usage, group id and epoch for
// resumption. The nonce belongs to both.
struct PreSharedKeyID {
  PskType type = PskType::external;
  Bytes psk_id;                                          // external
  ResumptionUsage usage = ResumptionUsage::application;  // resumption
  Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  void encode(Writer& w) const;
  static PreSharedKeyID decode(Reader& r);
};

struct Add {
  KeyPackage key_package;
};
// Carries no leaf index, because an update replaces the leaf of the member that sent it.
struct Update {
  LeafNode leaf_node;
};
struct Remove {
  uint32_t removed = 0;
};
struct PreSharedKey {
  PreSharedKeyID psk;
};
struct ReInit {
  Bytes group_id;
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = CipherSuite::kId;
  Extensions extensions;
};
struct ExternalInit {
  Bytes kem_output;
};
struct GroupContextExtensions {
  Extensions extensions;
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> v;
  // Remove, for example, is the third alternative: index 2 gives 3, which is
  // proposal_type::remove. A new alternative in the middle would shift the later numbers.
  uint16_t type() const { return uint16_t(v.index() + 1); }
  void encode(Writer& w) const;
  static Proposal decode(Reader& r);
};

struct ProposalOrRef {
  // The reference form names a proposal sent earlier, so a receiver can resolve it only if it has
  // kept that proposal.
  std::variant<Proposal, Bytes> v;  // inline proposal or ProposalRef
  void encode(Writer& w) const;
  static ProposalOrRef decode(Reader& r);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // May be absent when the proposals need no fresh path, as with adds alone; an empty commit or
  // one with a remove needs it.
  std::optional<UpdatePath> path;
  void encode(Writer& w) const;
  static Commit decode(Reader& r);
};

struct Sender {
  SenderType type = SenderType::member;
  uint32_t index = 0;  // leaf index or external sender index
  void encode(Writer& w) const;
  static Sender decode(Reader& r);
};

// Feeds the key schedule and member signatures, so members must hold byte-identical encodings or
// their keys for the epoch diverge.
struct GroupContext {
  uint16_t version = kProtocolVersion;
  uint16_t cipher_suite = CipherSuite::kId;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  void encode(Writer& w) const;
  static GroupContext decode(Reader& r);
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal or commit
  // Relies on the variant order: a Commit has index 2 and gives ContentType::commit, 3.
  ContentType content_type() const { return ContentType(content.index() + 1); }
  void encode(Writer& w) const;
  static FramedContent decode(Reader& r);
  void encode_body(Writer& w) const;  // only the content_type-selected part
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  void encode(Writer& w, ContentType ct) const {
    w.opaque(signature);
    // Nothing in the encoding marks whether the tag is there, so decode must be given the same
    // content type as encode, taken from the content read before it.
    if (ct == ContentType::commit) w.opaque(confirmation_tag);
  }
  static FramedContentAuthData decode(Reader& r, ContentType ct) {
    FramedContentAuthData a;
    a.signature = r.opaque();
    if (ct == ContentType::commit) a.confirmation_tag = r.opaque();
    return a;
  }
};

struct AuthenticatedContent {
  // Part of the signed bytes, so content signed for one wire format does not verify under the
  // other. Set it before sign().
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  void encode(Writer& w) const;
  static AuthenticatedContent decode(Reader& r);
  // FramedContentTBS; the group context only counts for member and new-member-commit senders.
  Bytes tbs(const GroupContext* ctx) const;
  void sign(const CipherSuite& cs, BytesView sig_priv, const GroupContext& ctx);
  bool verify(const CipherSuite& cs, BytesView sig_pub, const GroupContext& ctx) const;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  void encode(Writer& w) const;
  static PublicMessage decode(Reader& r);
};

// The group id, epoch and content type stay readable so the receiver can choose keys. It opens the
// sender data first, since that names the leaf and generation whose key opens the ciphertext.
struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  void encode(Writer& w) const;
  static PrivateMessage decode(Reader& r);
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  // Leaf index of the signing member; its signature key in the tree checks the signature.
  uint32_t signer = 0;
  Bytes signature;
  void encode(Writer& w) const;
  static GroupInfo decode(Reader& r);
  Bytes tbs() const;
};

struct GroupSecrets {
  Secret joiner_secret;
  // Present only if the commit had a path. From it the new member derives the private keys of the
  // ancestors it shares with the committer.
  std::optional<Secret> path_secret;
  std::vector<PreSharedKeyID> psks;
  void encode(Writer& w) const;
  static GroupSecrets decode(Reader& r);
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
};

// Each new member finds its entry by its key package reference. The group info is encrypted once
// for all of them, under a key derived from the joiner secret and any PSKs.
struct Welcome {
  uint16_t cipher_suite = CipherSuite::kId;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  void encode(Writer& w) const;
  static Welcome decode(Reader& r);
};

struct MlsMessage {
  uint16_t version = kProtocolVersion;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  // PublicMessage at index 0 gives 1 and KeyPackage at index 4 gives 5, matching WireFormat.
  WireFormat wire_format() const { return WireFormat(body.index() + 1); }
  void encode(Writer& w) const;
  static MlsMessage decode(Reader& r);
};

}  // namespace tarnholm::mls
