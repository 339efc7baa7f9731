/*
 * Turns MLS protocol structures into wire bytes and back. Each encode appends fields to a Writer
 * and its decode reads them from a Reader in the same order, so a change to one side must be
 * mirrored in the other. Larger structures call the encode and decode of the smaller ones they
 * contain, with MlsMessage as the outer envelope that picks the body by wire format. Signed
 * structures build their signed bytes in a tbs method, so reordering fields changes signatures as
 * well as the wire layout. Bad tags and duplicate extensions end decoding through fail_malformed.
 */
#include "tarnholm/mls/messages.h"

#include <algorithm>

namespace tarnholm::mls {

void encode_extensions(Writer& w, const Extensions& e) {
  w.list(e, [](Writer& w, const Extension& x) { x.encode(w); });
}

// Compares every pair after reading the whole list, so types 1, 3, 1 are rejected when i = 0 meets
// j = 2. This keeps find_extension unambiguous for decoded lists. encode_extensions makes no such
// check, so code that builds a list must keep the types distinct itself.
Extensions decode_extensions(Reader& r) {
  auto out = r.list<Extension>([](Reader& r) { return Extension::decode(r); });
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[i].type == out[j].type) fail_malformed("decode: duplicate extension type");
  return out;
}

// The result points into the caller's list and dangles once that list is destroyed or reallocated.
// Null means the type is absent; with duplicates the first match wins.
const Extension* find_extension(const Extensions& e, uint16_t type) {
  for (const auto& x : e)
    if (x.type == type) return &x;
  return nullptr;
}

static void u16_list(Writer& w, const std::vector<uint16_t>& v) {
  w.list(v, [](Writer& w, uint16_t x) { w.u16(x); });
}
static std::vector<uint16_t> u16_list(Reader& r) {
  return r.list<uint16_t>([](Reader& r) { return r.u16(); });
}

// The type selects which one field is written; the other is ignored even if filled. For an
// unsupported type the two type bytes are already in the writer when the failure is raised, so the
// partial output must be discarded.
void Credential::encode(Writer& w) const {
  w.u16(type);
  if (type == kBasicCredential)
    w.opaque(identity);
  else if (type == kX509Credential)
    w.list(certificates, [](Writer& w, const Bytes& c) { w.opaque(c); });
  else
    fail("encode: unsupported credential type");
}

Credential Credential::decode(Reader& r) {
  Credential c;
  c.type = r.u16();
  if (c.type == kBasicCredential)
    c.identity = r.opaque();
  else if (c.type == kX509Credential)
    c.certificates = r.list<Bytes>([](Reader& r) { return r.opaque(); });
  else
    fail_malformed("decode: unsupported credential type");
  return c;
}

void Capabilities::encode(Writer& w) const {
  // The comma operator runs left to right, so these five lists go out in exactly the order decode
  // reads them. They share one element type, so a swap would still parse and just put values in
  // the wrong field.
  u16_list(w, versions), u16_list(w, cipher_suites), u16_list(w, extensions);
  u16_list(w, proposals), u16_list(w, credentials);
}

Capabilities Capabilities::decode(Reader& r) {
  Capabilities c;
  c.versions = u16_list(r);
  c.cipher_suites = u16_list(r);
  c.extensions = u16_list(r);
  c.proposals = u16_list(r);
  c.credentials = u16_list(r);
  return c;
}

// Everything except the signature. Both encode and tbs build on this, which keeps the signed bytes
// and the transmitted bytes in step.
void LeafNode::encode_body(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(signature_key);
  credential.encode(w);
  capabilities.encode(w);
  w.u8(uint8_t(source));
  switch (source) {
    case LeafNodeSource::key_package:
      w.u64(lifetime.not_before), w.u64(lifetime.not_after);
      break;
    // An update leaf has no source-specific field, so the extensions follow the source byte
    // directly.
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(parent_hash);
      break;
  }
  encode_extensions(w, extensions);
}

void LeafNode::encode(Writer& w) const {
  encode_body(w);
  w.opaque(signature);
}

LeafNode LeafNode::decode(Reader& r) {
  LeafNode n;
  n.encryption_key = r.opaque();
  n.signature_key = r.opaque();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  auto s = r.u8();
  // Checked before the cast so that source can't hold a value outside 1 to 3; 0 and 4 both fail
  // here.
  if (s < 1 || s > 3) fail_malformed("decode: bad leaf node source");
  n.source = LeafNodeSource(s);
  // Only the field belonging to the source is read. For the other sources lifetime and parent_hash
  // keep their initial values and carry no information from the wire.
  if (n.source == LeafNodeSource::key_package) {
    n.lifetime.not_before = r.u64();
    n.lifetime.not_after = r.u64();
  } else if (n.source == LeafNodeSource::commit) {
    n.parent_hash = r.opaque();
  }
  n.extensions = decode_extensions(r);
  n.signature = r.opaque();
  return n;
}

Bytes LeafNode::tbs(BytesView group_id, uint32_t leaf_index) const {
  Writer w;
  encode_body(w);
  // Leaves with any source but key_package are signed together with their group and position, so a
  // signature made for leaf 3 doesn't verify at leaf 4 or in another group. For a key_package leaf
  // both arguments are ignored.
  if (source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

// Every other field, source included, must be final before this call, since a later change makes
// verify compute different bytes.
void LeafNode::sign(const CipherSuite& cs, BytesView sig_priv, BytesView group_id,
                    uint32_t leaf_index) {
  signature = cs.sign_with_label(sig_priv, "LeafNodeTBS", tbs(group_id, leaf_index));
}

// Checks against the signature_key carried in the leaf itself. The credential and lifetime are
// covered by the signature but not evaluated here.
bool LeafNode::verify(const CipherSuite& cs, BytesView group_id, uint32_t leaf_index) const {
  return cs.verify_with_label(signature_key, "LeafNodeTBS", tbs(group_id, leaf_index), signature);
}

Bytes KeyPackage::tbs() const {
  Writer w;
  w.u16(version), w.u16(cipher_suite);
  w.opaque(init_key);
  // Embeds the leaf with its signature, so the leaf must be signed before the package; re-signing
  // the leaf afterwards changes these bytes.
  leaf_node.encode(w);
  encode_extensions(w, extensions);
  return w.take();
}

void KeyPackage::encode(Writer& w) const {
  // Appended without a length prefix, because decode starts straight at the version field.
  w.raw(tbs());
  w.opaque(signature);
}

KeyPackage KeyPackage::decode(Reader& r) {
  KeyPackage k;
  k.version = r.u16();
  k.cipher_suite = r.u16();
  k.init_key = r.opaque();
  k.leaf_node = LeafNode::decode(r);
  k.extensions = decode_extensions(r);
  k.signature = r.opaque();
  return k;
}

void KeyPackage::sign(const CipherSuite& cs, BytesView sig_priv) {
  signature = cs.sign_with_label(sig_priv, "KeyPackageTBS", tbs());
}

// Uses the key from the embedded leaf, and covers the package signature alone. The leaf's own
// signature is a separate check through LeafNode::verify.
bool KeyPackage::verify_signature(const CipherSuite& cs) const {
  return cs.verify_with_label(leaf_node.signature_key, "KeyPackageTBS", tbs(), signature);
}

// Hashes the full encoding including the signature, so a package must be signed before its
// reference is taken.
Bytes KeyPackage::ref(const CipherSuite& cs) const {
  return cs.ref_hash("MLS 1.0 KeyPackage Reference", mls::encode(*this));
}

void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.list(unmerged_leaves, [](Writer& w, uint32_t l) { w.u32(l); });
}

ParentNode ParentNode::decode(Reader& r) {
  ParentNode p;
  p.encryption_key = r.opaque();
  p.parent_hash = r.opaque();
  p.unmerged_leaves = r.list<uint32_t>([](Reader& r) { return r.u32(); });
  return p;
}

void Node::encode(Writer& w) const {
  w.u8(is_leaf() ? 1 : 2);
  if (is_leaf())
    leaf().encode(w);
  else
    parent().encode(w);
}

Node Node::decode(Reader& r) {
  auto t = r.u8();
  if (t == 1) return Node{LeafNode::decode(r)};
  if (t == 2) return Node{ParentNode::decode(r)};
  // There is no return after this, so the function relies on fail_malformed not returning.
  fail_malformed("decode: bad node type");
}

void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.list(encrypted_path_secret, [](Writer& w, const HpkeCiphertext& c) { c.encode(w); });
}

UpdatePathNode UpdatePathNode::decode(Reader& r) {
  UpdatePathNode n;
  n.encryption_key = r.opaque();
  n.encrypted_path_secret =
      r.list<HpkeCiphertext>([](Reader& r) { return HpkeCiphertext::decode(r); });
  return n;
}

void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  w.list(nodes, [](Writer& w, const UpdatePathNode& n) { n.encode(w); });
}

UpdatePath UpdatePath::decode(Reader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  p.nodes = r.list<UpdatePathNode>([](Reader& r) { return UpdatePathNode::decode(r); });
  return p;
}

void PreSharedKeyID::encode(Writer& w) const {
  w.u8(uint8_t(type));
  // External keys are identified by psk_id, resumption keys by usage, group and epoch. The nonce
  // comes last in both forms, so decode reads it after its branches join.
  if (type == PskType::external) {
    w.opaque(psk_id);
  } else {
    w.u8(uint8_t(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

PreSharedKeyID PreSharedKeyID::decode(Reader& r) {
  PreSharedKeyID p;
  auto t = r.u8();
  if (t == 1) {
    p.type = PskType::external;
    p.psk_id = r.opaque();
  } else if (t == 2) {
    p.type = PskType::resumption;
    auto u = r.u8();
    // Usage values 1 to 3 are accepted; the check precedes the cast so no other number reaches the
    // enum.
    if (u < 1 || u > 3) fail_malformed("decode: bad resumption usage");
    p.usage = ResumptionUsage(u);
    p.psk_group_id = r.opaque();
    p.psk_epoch = r.u64();
  } else {
    fail_malformed("decode: bad psk type");
  }
  p.psk_nonce = r.opaque();
  return p;
}

void Proposal::encode(Writer& w) const {
  w.u16(type());
  // The variant alternative chooses the body layout at compile time. The final else takes every
  // type not named above it, so a new alternative that happens to have an extensions member would
  // compile and be written as a bare extension list unless it gets its own branch.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Add>)
          p.key_package.encode(w);
        else if constexpr (std::is_same_v<T, Update>)
          p.leaf_node.encode(w);
        else if constexpr (std::is_same_v<T, Remove>)
          w.u32(p.removed);
        else if constexpr (std::is_same_v<T, PreSharedKey>)
          p.psk.encode(w);
        else if constexpr (std::is_same_v<T, ReInit>) {
          w.opaque(p.group_id), w.u16(p.version), w.u16(p.cipher_suite);
          encode_extensions(w, p.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInit>)
          w.opaque(p.kem_output);
        else
          encode_extensions(w, p.extensions);
      },
      v);
}

Proposal Proposal::decode(Reader& r) {
  switch (r.u16()) {
    case proposal_type::add:
      return {Add{KeyPackage::decode(r)}};
    case proposal_type::update:
      return {Update{LeafNode::decode(r)}};
    case proposal_type::remove:
      return {Remove{r.u32()}};
    case proposal_type::psk:
      return {PreSharedKey{PreSharedKeyID::decode(r)}};
    case proposal_type::reinit: {
      ReInit p;
      p.group_id = r.opaque();
      p.version = r.u16();
      p.cipher_suite = r.u16();
      p.extensions = decode_extensions(r);
      return {p};
    }
    case proposal_type::external_init:
      return {ExternalInit{r.opaque()}};
    case proposal_type::group_context_extensions:
      return {GroupContextExtensions{decode_extensions(r)}};
    default:
      // A proposal body has no overall length of its own on the wire, so an unknown type can't be
      // skipped and the whole decode fails.
      fail_malformed("decode: unsupported proposal type");
  }
}

void ProposalOrRef::encode(Writer& w) const {
  // Index 0 is a full proposal and index 1 an opaque reference; the wire tags are one higher, 1
  // and 2. Reordering the variant would break this mapping.
  if (v.index() == 0) {
    w.u8(1);
    std::get<0>(v).encode(w);
  } else {
    w.u8(2);
    w.opaque(std::get<1>(v));
  }
}

ProposalOrRef ProposalOrRef::decode(Reader& r) {
  auto t = r.u8();
  if (t == 1) return {Proposal::decode(r)};
  if (t == 2) return {r.opaque()};
  fail_malformed("decode: bad proposal-or-ref type");
}

void Commit::encode(Writer& w) const {
  w.list(proposals, [](Writer& w, const ProposalOrRef& p) { p.encode(w); });
  // A commit may have no path, in which case c.path stays empty after decode.
  w.optional(path);
}

Commit Commit::decode(Reader& r) {
  Commit c;
  c.proposals = r.list<ProposalOrRef>([](Reader& r) { return ProposalOrRef::decode(r); });
  c.path = r.optional<UpdatePath>();
  return c;
}

void Sender::encode(Writer& w) const {
  w.u8(uint8_t(type));
  // Just these two sender types carry an index. For the others it is not sent, and decode leaves
  // it at its initial value.
  if (type == SenderType::member || type == SenderType::external) w.u32(index);
}

Sender Sender::decode(Reader& r) {
  Sender s;
  auto t = r.u8();
  if (t < 1 || t > 4) fail_malformed("decode: bad sender type");
  s.type = SenderType(t);
  if (s.type == SenderType::member || s.type == SenderType::external) s.index = r.u32();
  return s;
}

// AuthenticatedContent::tbs and GroupInfo::tbs embed these bytes, so members must agree on every
// field here for signatures to verify.
void GroupContext::encode(Writer& w) const {
  w.u16(version), w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  encode_extensions(w, extensions);
}

GroupContext GroupContext::decode(Reader& r) {
  GroupContext g;
  g.version = r.u16();
  g.cipher_suite = r.u16();
  g.group_id = r.opaque();
  g.epoch = r.u64();
  g.tree_hash = r.opaque();
  g.confirmed_transcript_hash = r.opaque();
  g.extensions = decode_extensions(r);
  return g;
}

void FramedContent::encode_body(Writer& w) const {
  // Selects by variant position: 0 is raw bytes, 1 a Proposal, 2 a Commit. On the wire decode
  // expects these as content types 1, 2 and 3, so the order of the alternatives must not change.
  switch (content.index()) {
    case 0:
      w.opaque(std::get<0>(content));
      break;
    case 1:
      std::get<1>(content).encode(w);
      break;
    case 2:
      std::get<2>(content).encode(w);
      break;
  }
}

void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(uint8_t(content_type()));
  encode_body(w);
}

FramedContent FramedContent::decode(Reader& r) {
  FramedContent f;
  f.group_id = r.opaque();
  f.epoch = r.u64();
  f.sender = Sender::decode(r);
  f.authenticated_data = r.opaque();
  switch (r.u8()) {
    case 1:
      f.content = r.opaque();
      break;
    case 2:
      f.content = Proposal::decode(r);
      break;
    case 3:
      f.content = Commit::decode(r);
      break;
    default:
      fail_malformed("decode: bad content type");
  }
  return f;
}

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(uint16_t(wire_format));
  content.encode(w);
  // The layout of the authentication data depends on the content type, which is why decode has to
  // finish the content before it can read auth.
  auth.encode(w, content.content_type());
}

AuthenticatedContent AuthenticatedContent::decode(Reader& r) {
  AuthenticatedContent a;
  a.wire_format = WireFormat(r.u16());
  a.content = FramedContent::decode(r);
  a.auth = FramedContentAuthData::decode(r, a.content.content_type());
  return a;
}

Bytes AuthenticatedContent::tbs(const GroupContext* ctx) const {
  Writer w;
  w.u16(kProtocolVersion);
  // The wire format is part of the signed bytes, so it must be set before signing; content signed
  // under one format doesn't verify under another.
  w.u16(uint16_t(wire_format));
  content.encode(w);
  // For these two sender types the signature is also bound to the group state, and a null ctx is
  // an error. For other senders ctx is ignored and may be null.
  if (content.sender.type == SenderType::member ||
      content.sender.type == SenderType::new_member_commit) {
    if (!ctx) fail("framing: group context required");
    ctx->encode(w);
  }
  return w.take();
}

// Sets auth.signature and leaves the rest of auth untouched.
void AuthenticatedContent::sign(const CipherSuite& cs, BytesView sig_priv,
                                const GroupContext& ctx) {
  auth.signature = cs.sign_with_label(sig_priv, "FramedContentTBS", tbs(&ctx));
}

// The caller supplies the key because the sender record holds at most an index, not a key.
bool AuthenticatedContent::verify(const CipherSuite& cs, BytesView sig_pub,
                                  const GroupContext& ctx) const {
  return cs.verify_with_label(sig_pub, "FramedContentTBS", tbs(&ctx), auth.signature);
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w, content.content_type());
  // The tag exists on the wire for member senders alone. Decode can test the same condition
  // because the sender was already read as part of the content.
  if (content.sender.type == SenderType::member) w.opaque(membership_tag);
}

PublicMessage PublicMessage::decode(Reader& r) {
  PublicMessage m;
  m.content = FramedContent::decode(r);
  m.auth = FramedContentAuthData::decode(r, m.content.content_type());
  if (m.content.sender.type == SenderType::member) m.membership_tag = r.opaque();
  return m;
}

// Group id, epoch, content type and authenticated data are readable without decrypting; the sender
// data and content travel as opaque ciphertext.
void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(uint8_t(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

PrivateMessage PrivateMessage::decode(Reader& r) {
  PrivateMessage m;
  m.group_id = r.opaque();
  m.epoch = r.u64();
  auto ct = r.u8();
  if (ct < 1 || ct > 3) fail_malformed("decode: bad content type");
  m.content_type = ContentType(ct);
  m.authenticated_data = r.opaque();
  m.encrypted_sender_data = r.opaque();
  m.ciphertext = r.opaque();
  return m;
}

Bytes GroupInfo::tbs() const {
  Writer w;
  group_context.encode(w);
  encode_extensions(w, extensions);
  w.opaque(confirmation_tag);
  // The signer index lies inside the signed bytes, so it can't be altered without invalidating the
  // signature.
  w.u32(signer);
  return w.take();
}

void GroupInfo::encode(Writer& w) const {
  w.raw(tbs());
  w.opaque(signature);
}

GroupInfo GroupInfo::decode(Reader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  g.extensions = decode_extensions(r);
  g.confirmation_tag = r.opaque();
  g.signer = r.u32();
  g.signature = r.opaque();
  return g;
}

void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret);
  // One presence byte, then the value if there is one. A present but empty secret is written as 1
  // plus an empty opaque, which stays distinct from an absent one written as a single 0.
  w.u8(path_secret ? 1 : 0);
  if (path_secret) w.opaque(*path_secret);
  w.list(psks, [](Writer& w, const PreSharedKeyID& p) { p.encode(w); });
}

GroupSecrets GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  g.joiner_secret = r.opaque();
  auto p = r.u8();
  // Accepts just 0 and 1, so a marker such as 2 isn't quietly treated as present.
  if (p > 1) fail_malformed("decode: bad optional marker");
  if (p) g.path_secret = r.opaque();
  g.psks = r.list<PreSharedKeyID>([](Reader& r) { return PreSharedKeyID::decode(r); });
  return g;
}

void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  w.list(secrets, [](Writer& w, const EncryptedGroupSecrets& s) {
    w.opaque(s.new_member);
    s.encrypted_group_secrets.encode(w);
  });
  // Written once after the list and shared by all entries, whereas each entry holds its own
  // encrypted secrets.
  w.opaque(encrypted_group_info);
}

Welcome Welcome::decode(Reader& r) {
  Welcome wl;
  wl.cipher_suite = r.u16();
  wl.secrets = r.list<EncryptedGroupSecrets>([](Reader& r) {
    EncryptedGroupSecrets s;
    s.new_member = r.opaque();
    s.encrypted_group_secrets = HpkeCiphertext::decode(r);
    return s;
  });
  wl.encrypted_group_info = r.opaque();
  return wl;
}

void MlsMessage::encode(Writer& w) const {
  w.u16(version);
  w.u16(uint16_t(wire_format()));
  // Every body alternative needs an encode(Writer&) method for this to compile. The format number
  // written above comes from wire_format() and must match the case that decode uses for that type.
  std::visit([&](const auto& b) { b.encode(w); }, body);
}

MlsMessage MlsMessage::decode(Reader& r) {
  MlsMessage m;
  m.version = r.u16();
  // Tested before anything else is parsed, and reported with its own error code so callers can
  // tell a different protocol version from malformed data.
  if (m.version != kProtocolVersion) fail(ErrorCode::unsupported, "decode: unsupported protocol version");
  switch (r.u16()) {
    case 1:
      m.body = PublicMessage::decode(r);
      break;
    case 2:
      m.body = PrivateMessage::decode(r);
      break;
    case 3:
      m.body = Welcome::decode(r);
      break;
    case 4:
      m.body = GroupInfo::decode(r);
      break;
    case 5:
      m.body = KeyPackage::decode(r);
      break;
    default:
      fail_malformed("decode: unknown wire format");
  }
  return m;
}

}  // namespace tarnholm::mls
