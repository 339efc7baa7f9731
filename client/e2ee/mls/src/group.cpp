/*
 * Keeps one member's view of an MLS group and carries it from epoch to epoch. Commits are worked
 * out on a copy: commit() and stage_commit() run apply() and start_epoch() on it and return it as
 * a staged result, and merge() then swaps it in, so a commit that fails leaves the current epoch
 * in place. Outgoing content is signed by frame() and sealed by protect(), and unprotect() undoes
 * both before process() acts on a message. A new member starts from a Welcome through join(), and
 * encode() and decode() carry the whole state to storage and back.
 */
#include "tarnholm/mls/group.h"

#include <algorithm>
#include <set>

namespace tarnholm::mls {

namespace {

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
// Types 1 to 5 are the base MLS extensions that every member must know, so a leaf need not list
// them. Type 6 would have to be listed.
bool is_default_extension(uint16_t t) {
  return t >= 1 && t <= 5;
}
// Same idea for the base proposal types, 1 to 7.
[[maybe_unused]] bool is_default_proposal(uint16_t t) {
  return t >= 1 && t <= 7;
}

// Holds what each leaf must support, in the order the lists have on the wire.
struct RequiredCapabilities {
  std::vector<uint16_t> extensions, proposals, credentials;
  static RequiredCapabilities decode(Reader& r) {
    RequiredCapabilities c;
    auto u16s = [](Reader& r) { return r.list<uint16_t>([](Reader& r) { return r.u16(); }); };
    c.extensions = u16s(r);
    c.proposals = u16s(r);
    c.credentials = u16s(r);
    return c;
  }
};

// Ties the ciphertext to its group, epoch, content type and clear-text data, so none of them can
// be altered without the decryption failing. Sealing and opening share this function, which keeps
// the field order equal on both sides.
Bytes private_content_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  w.opaque(m.authenticated_data);
  return w.take();
}

// Leaves out authenticated_data, unlike the content version, so the two are not interchangeable.
Bytes sender_data_aad(const PrivateMessage& m) {
  Writer w;
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(uint8_t(m.content_type));
  return w.take();
}

// Gives up to kHashLen leading bytes, or the whole ciphertext when it is shorter. The sender-data
// keys come from this sample, so the content has to be sealed first.
Bytes ciphertext_sample(BytesView ct) {
  return Bytes(ct.begin(), ct.begin() + long(std::min(ct.size(), CipherSuite::kHashLen)));
}

// Returns the child of p that does not lie on the leaf's own path. With four leaves the root is
// node 3 with children 1 and 5: leaf node 2 sits under 1, so the answer is 5, and for leaf node 4
// it is 1.
uint32_t copath_child(uint32_t p, uint32_t leaf_x) {
  uint32_t l = tm::left(p);
  return tm::is_in_subtree(l, leaf_x) ? tm::right(p) : l;
}

}  // namespace

// The extension and proposal lists are left empty, since the base types count as supported without
// an entry.
Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {CipherSuite::kId};
  c.credentials = {kBasicCredential};
  return c;
}

// Makes two unrelated key pairs: the init key opens the Welcome, and the encryption key serves the
// leaf in the tree. validate_key_package() refuses a package that uses one key for both.
KeyPackageBundle make_key_package(const CipherSuite& cs, const Credential& credential,
                                  BytesView sig_priv, Lifetime lifetime, const Capabilities& caps,
                                  const Extensions& leaf_extensions,
                                  const Extensions& kp_extensions) {
  KeyPackageBundle b;
  auto init = cs.hpke_keypair();
  auto enc = cs.hpke_keypair();
  b.init_priv = init.priv;
  b.encryption_priv = enc.priv;
  auto& kp = b.key_package;
  kp.init_key = init.pub;
  kp.extensions = kp_extensions;
  auto& ln = kp.leaf_node;
  ln.encryption_key = enc.pub;
  // Derived from the private key, so the published key always fits the signatures made below.
  ln.signature_key = cs.provider().ed25519_public(sig_priv);
  ln.credential = credential;
  ln.capabilities = caps;
  ln.source = LeafNodeSource::key_package;
  ln.lifetime = lifetime;
  ln.extensions = leaf_extensions;
  // The leaf is signed first because the package's own signature covers it. Group id and index are
  // empty and 0, as no group is known yet.
  ln.sign(cs, sig_priv, {}, 0);
  kp.sign(cs, sig_priv);
  return b;
}

// Checks of a leaf node that need no group (RFC 9420 section 7.3, first part).
static void validate_leaf_standalone(const CipherSuite& cs, const LeafNode& ln, BytesView group_id,
                                     uint32_t index, std::optional<uint64_t> now,
                                     bool check_signature = true) {
  // Skipped for leaves whose key package was validated just before, which saves a repeated
  // signature check.
  if (check_signature && !ln.verify(cs, group_id, index)) fail(ErrorCode::bad_signature, "leaf node: invalid signature");
  if (!contains(ln.capabilities.versions, kProtocolVersion) ||
      !contains(ln.capabilities.cipher_suites, CipherSuite::kId))
    fail("leaf node: does not support the group's version and cipher suite");
  if (!contains(ln.capabilities.credentials, ln.credential.type))
    fail("leaf node: credential type not listed in its capabilities");
  for (const auto& e : ln.extensions)
    if (!is_default_extension(e.type) && !contains(ln.capabilities.extensions, e.type))
      fail("leaf node: extension not listed in its capabilities");
  // Both ends of the lifetime are inclusive, and only leaves from key packages have one. When the
  // caller gives no time, the check does not run.
  if (ln.source == LeafNodeSource::key_package && now &&
      (*now < ln.lifetime.not_before || *now > ln.lifetime.not_after))
    fail("leaf node: lifetime does not cover the current time");
}

// Compares version, suite and source before doing the costlier signature work. The package and its
// leaf are signed separately, so both signatures are checked.
void validate_key_package(const CipherSuite& cs, const KeyPackage& kp,
                          std::optional<uint64_t> now) {
  if (kp.version != kProtocolVersion) fail(ErrorCode::unsupported, "key package: unsupported protocol version");
  if (kp.cipher_suite != CipherSuite::kId) fail(ErrorCode::unsupported, "key package: unsupported cipher suite");
  if (kp.leaf_node.source != LeafNodeSource::key_package)
    fail("key package: leaf node source is not key_package");
  if (!kp.verify_signature(cs)) fail(ErrorCode::bad_signature, "key package: invalid signature");
  validate_leaf_standalone(cs, kp.leaf_node, {}, 0, now);
  if (equal(kp.init_key, kp.leaf_node.encryption_key))
    fail("key package: init key equals encryption key");
}

// Checks a leaf against this group's context and the given tree. replacing names the leaf about to
// be overwritten, which is left out of the comparisons with other members, since a member may keep
// its own signature key.
void Group::validate_leaf(const LeafNode& ln, LeafNodeSource source, uint32_t index,
                          std::optional<uint32_t> replacing, const RatchetTree& tree,
                          bool check_signature) const {
  if (ln.source != source) fail("leaf node: unexpected source");
  std::optional<uint64_t> now;
  if (config_.clock) now = config_.clock();
  validate_leaf_standalone(cs_, ln, ctx_.group_id, index, now, check_signature);
  // Reads the extensions of the object it is called on, so apply() calls it on the next state
  // after the new extensions are in.
  if (auto* rc = find_extension(ctx_.extensions, ext::required_capabilities)) {
    auto req = mls::decode<RequiredCapabilities>(rc->data);
    for (auto t : req.extensions)
      if (!is_default_extension(t) && !contains(ln.capabilities.extensions, t))
        fail("leaf node: missing required extension");
    for (auto t : req.proposals)
      if (!is_default_proposal(t) && !contains(ln.capabilities.proposals, t))
        fail("leaf node: missing required proposal");
    for (auto t : req.credentials)
      if (!contains(ln.capabilities.credentials, t))
        fail("leaf node: missing required credential type");
  }
  for (uint32_t i = 0; i < tree.n_leaves(); ++i) {
    const LeafNode* other = tree.leaf(i);
    if (!other || (replacing && *replacing == i)) continue;
    if (equal(other->signature_key, ln.signature_key))
      fail("leaf node: signature key already in use");
    // Support must hold both ways: the others must accept this credential type and the newcomer
    // must accept theirs.
    if (!contains(other->capabilities.credentials, ln.credential.type) ||
        !contains(ln.capabilities.credentials, other->credential.type))
      fail("leaf node: credential type not supported by every member");
  }
  // A replacement leaf (update or commit) must bring a fresh encryption key.
  if (replacing && tree.leaf(*replacing) &&
      equal(tree.leaf(*replacing)->encryption_key, ln.encryption_key))
    fail("leaf node: encryption key not updated");
  // Covers parent nodes as well as leaves, since an encryption key may appear only once in the
  // tree. x is a node index while replacing is a leaf index, hence the conversion.
  for (uint32_t x = 0; x < tree.nodes.size(); ++x) {
    if (!tree.nodes[x] || (replacing && x == tm::leaf_node(*replacing))) continue;
    if (equal(tree.nodes[x]->encryption_key(), ln.encryption_key))
      fail("leaf node: encryption key already in use");
  }
}

// Applies the committer's new path to the tree and returns the commit secret. The commit's
// proposals must already be in the tree, as both sides work out the path on the changed tree. Keys
// this member learns go into privs.
Secret receive_update_path(const CipherSuite& cs, RatchetTree& tree, uint32_t committer,
                          const UpdatePath& path, std::optional<uint32_t> own_leaf,
                          std::map<uint32_t, Secret>& privs, const std::vector<uint32_t>& added,
                          const std::function<Bytes(const RatchetTree&)>& provisional_context,
                          Secret* lca_path_secret) {
  tree.nodes.at(tm::leaf_node(committer)) = Node{path.leaf_node};
  std::vector<Bytes> keys;
  for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
  auto dp = tm::direct_path(tm::leaf_node(committer), tree.n_leaves());
  // Taken before merge_path() changes the tree, as create_update_path() does, so both sides number
  // the path nodes alike.
  auto fdp = tree.filtered_direct_path(committer);
  auto ph = tree.merge_path(cs, committer, keys);
  // Ties the new leaf, which the committer signed, to the parent keys sent with it.
  if (!equal(ph, path.leaf_node.parent_hash)) fail(ErrorCode::bad_signature, "commit: parent hash does not verify");
  // The keys on the committer's path were all replaced, so old private keys for those nodes no
  // longer fit.
  for (auto x : dp) privs.erase(x);
  // A member being removed can check the path but has nothing to decrypt; its caller does not use
  // the zero secret.
  if (!own_leaf) return cs.zero();
  // Computed after the merge because the tree hash inside must cover the new keys.
  auto ctx = provisional_context(tree);
  uint32_t own_x = tm::leaf_node(*own_leaf);
  // Finds the lowest path node that also lies above this member. With four leaves, committer leaf
  // 0 and a filtered path of nodes 1 and 3, leaf 3 is node 6: node 1 does not cover it, node 3
  // does, so i is 1.
  size_t i = 0;
  while (i < fdp.size() && !tm::is_in_subtree(fdp[i], own_x)) ++i;
  if (i == fdp.size()) fail("commit: no path node above this member");
  std::vector<uint32_t> res = tree.resolution(copath_child(fdp[i], tm::leaf_node(committer)));
  // New members get their secret from the Welcome and have no ciphertext here. Leaving them in
  // would shift the positions that pick the ciphertext below.
  std::erase_if(res, [&](uint32_t x) {
    return std::any_of(added.begin(), added.end(),
                       [&](uint32_t a) { return tm::leaf_node(a) == x; });
  });
  // The resolution lists the nodes the secret was encrypted to; the first one whose private key is
  // held here is used.
  size_t j = 0;
  while (j < res.size() && !privs.count(res[j])) ++j;
  if (j == res.size()) fail("commit: no private key to decrypt the path secret");
  // Guards the index j and shows that both sides see the same resolution.
  if (path.nodes[i].encrypted_path_secret.size() != res.size())
    fail("commit: wrong number of path ciphertexts");
  Secret ps = cs.decrypt_with_label(privs[res[j]], "UpdatePathNode", ctx,
                                  path.nodes[i].encrypted_path_secret[j]);
  if (lca_path_secret) *lca_path_secret = ps;
  // Climbs from the shared node to the top. Each secret yields the node's key pair through "node"
  // and the next secret through "path", and the one left after the last node is the commit secret.
  // Nodes below i stay unknown to this member.
  for (size_t k = i; k < fdp.size(); ++k) {
    auto kp = cs.derive_hpke_keypair(cs.derive_secret(ps, "node"));
    // Without this comparison a wrong key in the path would go unnoticed until someone had to
    // encrypt to it.
    if (!equal(kp.pub, path.nodes[k].encryption_key))
      fail("commit: path public key does not match its secret");
    privs[fdp[k]] = kp.priv;
    ps = cs.derive_secret(ps, "path");
  }
  return ps;
}

// Sender's side of receive_update_path(): renews this member's leaf and path keys and encrypts
// each path secret to the members below the other child. tree and privs are changed in place, so
// callers pass those of the next state.
CreatedPath create_update_path(
    const CipherSuite& cs, RatchetTree& tree, uint32_t own_leaf, BytesView sig_priv,
    BytesView group_id, std::map<uint32_t, Secret>& privs, const std::vector<uint32_t>& added,
    const std::function<Bytes(const RatchetTree&)>& provisional_context) {
  CreatedPath out;
  auto leaf_kp = cs.hpke_keypair();
  // Starts from the current leaf, which keeps the signature key, credential and capabilities.
  LeafNode ln = *tree.leaf(own_leaf);
  ln.encryption_key = leaf_kp.pub;
  ln.source = LeafNodeSource::commit;
  ln.lifetime = {};
  out.filtered_path = tree.filtered_direct_path(own_leaf);
  for (auto x : tm::direct_path(tm::leaf_node(own_leaf), tree.n_leaves())) privs.erase(x);
  // One fresh random secret starts the chain and every new key on the path comes from it, so the
  // new path owes nothing to older secrets.
  Secret ps = cs.provider().random(CipherSuite::kHashLen);
  std::vector<Bytes> pubs;
  for (auto x : out.filtered_path) {
    // Saved before the step up, so path_secrets[i] belongs to filtered_path[i].
    out.path_secrets.push_back(ps);
    auto kp = cs.derive_hpke_keypair(cs.derive_secret(ps, "node"));
    privs[x] = kp.priv;
    pubs.push_back(kp.pub);
    ps = cs.derive_secret(ps, "path");
  }
  // One step past the last path node. With an empty path, as in a group of one, it is the random
  // value itself.
  out.commit_secret = ps;
  // The leaf is placed twice: merge_path() runs with the new key in place and returns the parent
  // hash, and only then can the leaf be signed and put back in its final form.
  tree.nodes[tm::leaf_node(own_leaf)] = Node{ln};
  ln.parent_hash = tree.merge_path(cs, own_leaf, pubs);
  ln.sign(cs, sig_priv, group_id, own_leaf);
  tree.nodes[tm::leaf_node(own_leaf)] = Node{ln};
  privs[tm::leaf_node(own_leaf)] = leaf_kp.priv;
  auto ctx = provisional_context(tree);
  out.path.leaf_node = ln;
  for (size_t i = 0; i < out.filtered_path.size(); ++i) {
    UpdatePathNode n;
    n.encryption_key = pubs[i];
    // Ciphertexts follow the order of the resolution, because receivers pick theirs by position.
    // Added members are passed over on both sides for the same reason.
    for (auto x : tree.resolution(copath_child(out.filtered_path[i], tm::leaf_node(own_leaf)))) {
      if (std::any_of(added.begin(), added.end(),
                      [&](uint32_t a) { return tm::leaf_node(a) == x; }))
        continue;
      n.encrypted_path_secret.push_back(cs.encrypt_with_label(
          tree.nodes[x]->encryption_key(), "UpdatePathNode", ctx, out.path_secrets[i]));
    }
    out.path.nodes.push_back(std::move(n));
  }
  return out;
}

// Builds a group whose only member is this one, at leaf 0.
Group Group::create(const CipherSuite& cs, const GroupConfig& config, BytesView group_id,
                    const LeafNode& leaf, BytesView enc_priv, BytesView sig_priv,
                    const Extensions& extensions) {
  Group g(cs);
  g.config_ = config;
  g.ctx_.group_id.assign(group_id.begin(), group_id.end());
  g.ctx_.extensions = extensions;
  // Validated before it is added, or it would collide with its own keys in the tree.
  g.validate_leaf(leaf, LeafNodeSource::key_package, 0, std::nullopt, g.tree_);
  g.tree_.add_leaf(leaf);
  g.own_leaf_ = 0;
  g.sig_priv_.assign(sig_priv.begin(), sig_priv.end());
  g.node_privs_[0].assign(enc_priv.begin(), enc_priv.end());
  // Must precede the encoding of the context, from which the epoch secrets are derived.
  g.ctx_.tree_hash = g.tree_.tree_hash(cs);
  auto ctx_bytes = mls::encode(g.ctx_);
  // A new group has no earlier epoch, so a random value takes the place of the init secret, and
  // the commit and PSK inputs are zero.
  g.secrets_ = EpochSecrets::derive(cs, cs.provider().random(CipherSuite::kHashLen), cs.zero(),
                                    cs.zero(), ctx_bytes);
  auto tag = cs.mac(g.secrets_.confirmation, g.ctx_.confirmed_transcript_hash);
  // Nobody receives this tag; it only seeds the transcript hash that the first commit builds on.
  g.interim_ = interim_transcript_hash(cs, g.ctx_.confirmed_transcript_hash, tag);
  g.secret_tree_ = SecretTree(cs, g.secrets_.encryption, 1, config.out_of_order_tolerance,
                              config.max_forward_distance);
  return g;
}

// ---- framing ----

AuthenticatedContent Group::frame(std::variant<Bytes, Proposal, Commit> content, WireFormat wf,
                                  BytesView aad) const {
  // Signs the content for the current epoch, so it has to run before the group moves on. A commit
  // still lacks its confirmation tag at this point.
  AuthenticatedContent ac;
  ac.wire_format = wf;
  ac.content.group_id = ctx_.group_id;
  ac.content.epoch = ctx_.epoch;
  ac.content.sender = {SenderType::member, own_leaf_};
  ac.content.authenticated_data.assign(aad.begin(), aad.end());
  ac.content.content = std::move(content);
  ac.sign(cs_, sig_priv_, ctx_);
  return ac;
}

// Covers the signed content and its authentication data under a key that only members of this
// epoch hold. For a commit, the confirmation tag must be filled in before this is computed.
Bytes Group::membership_tag(const AuthenticatedContent& ac) const {
  Writer w;
  w.raw(ac.tbs(&ctx_));
  ac.auth.encode(w, ac.content.content_type());
  return cs_.mac(secrets_.membership, w.bytes());
}

// Turns signed content into a wire message. The private form uses up one generation of this
// member's ratchet, so the group's state changes with each such call.
MlsMessage Group::protect(const AuthenticatedContent& ac) {
  MlsMessage m;
  if (ac.wire_format == WireFormat::public_message) {
    PublicMessage pm{ac.content, ac.auth, membership_tag(ac)};
    m.body = std::move(pm);
    return m;
  }
  PrivateMessage pm;
  pm.group_id = ctx_.group_id;
  pm.epoch = ctx_.epoch;
  pm.content_type = ac.content.content_type();
  pm.authenticated_data = ac.content.authenticated_data;
  Writer content;
  ac.content.encode_body(content);
  ac.auth.encode(content, pm.content_type);
  // Rounds the content up to a multiple of the padding size with zero bytes: with 64 and 100 bytes
  // of content the remainder is 36, so 28 are added to reach 128. Values 0 and 1 mean none.
  if (config_.padding > 1) {
    size_t rem = content.bytes().size() % config_.padding;
    if (rem) content.raw(Bytes(config_.padding - rem, 0));
  }
  // Handshake and application messages draw from separate ratchets, so each kind has its own
  // generation numbers.
  auto kind = pm.content_type == ContentType::application ? SecretTree::Kind::application
                                                          : SecretTree::Kind::handshake;
  auto [generation, kn] = secret_tree_.next(cs_, own_leaf_, kind);
  Bytes guard = cs_.provider().random(4);
  // A random guard changes the first four nonce bytes, so that even if a generation were used
  // twice, the same key and nonce pair would be unlikely to recur. The guard travels in the sender
  // data for the receiver to undo it.
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];
  pm.ciphertext =
      cs_.provider().aes128gcm_seal(kn.key, kn.nonce, private_content_aad(pm), content.bytes());
  // Sender leaf, generation and guard, 12 bytes in all, encrypted so that outsiders cannot see who
  // wrote the message.
  Writer sd;
  sd.u32(own_leaf_);
  sd.u32(generation);
  sd.raw(guard);
  auto sample = ciphertext_sample(pm.ciphertext);
  auto sd_key = cs_.expand_with_label(secrets_.sender_data, "key", sample, CipherSuite::kKeyLen);
  auto sd_nonce =
      cs_.expand_with_label(secrets_.sender_data, "nonce", sample, CipherSuite::kNonceLen);
  pm.encrypted_sender_data =
      cs_.provider().aes128gcm_seal(sd_key, sd_nonce, sender_data_aad(pm), sd.bytes());
  m.body = std::move(pm);
  return m;
}

// Opens a message and returns its content only after the sender's signature has been checked.
// Group and epoch are compared first, since all keys used here belong to the current epoch.
AuthenticatedContent Group::unprotect(const MlsMessage& m) {
  AuthenticatedContent ac;
  if (auto* pub = std::get_if<PublicMessage>(&m.body)) {
    if (!config_.accept_public) fail(ErrorCode::unsupported, "message: PublicMessage not accepted by this group");
    if (!equal(pub->content.group_id, ctx_.group_id)) fail(ErrorCode::wrong_group, "message: wrong group");
    if (pub->content.epoch != ctx_.epoch) fail(ErrorCode::wrong_epoch, "message: wrong epoch");
    if (pub->content.sender.type != SenderType::member) fail("message: unsupported sender type");
    if (pub->content.content_type() == ContentType::application)
      fail("message: application data must be encrypted");
    ac.wire_format = WireFormat::public_message;
    ac.content = pub->content;
    ac.auth = pub->auth;
    // Recomputed from ac, which is why its fields are filled in above.
    if (!equal(membership_tag(ac), pub->membership_tag)) fail(ErrorCode::bad_tag, "message: invalid membership tag");
  } else if (auto* priv = std::get_if<PrivateMessage>(&m.body)) {
    if (!equal(priv->group_id, ctx_.group_id)) fail(ErrorCode::wrong_group, "message: wrong group");
    if (priv->epoch != ctx_.epoch) fail(ErrorCode::wrong_epoch, "message: wrong epoch");
    auto sample = ciphertext_sample(priv->ciphertext);
    auto sd_key = cs_.expand_with_label(secrets_.sender_data, "key", sample, CipherSuite::kKeyLen);
    auto sd_nonce =
        cs_.expand_with_label(secrets_.sender_data, "nonce", sample, CipherSuite::kNonceLen);
    // The sender data comes first, because it says which ratchet and generation hold the content
    // key.
    auto sd = cs_.provider().aes128gcm_open(sd_key, sd_nonce, sender_data_aad(*priv),
                                            priv->encrypted_sender_data);
    if (!sd) fail(ErrorCode::bad_tag, "message: cannot decrypt sender data");
    Reader sr(*sd);
    uint32_t leaf = sr.u32();
    uint32_t generation = sr.u32();
    auto guard = sr.take(4);
    sr.finish();
    // The leaf number comes from the message, so it is checked before the secret tree is asked for
    // a key.
    if (!tree_.leaf(leaf)) fail(ErrorCode::not_member, "message: sender is not a member");
    if (leaf == own_leaf_) fail("message: own message cannot be decrypted");
    auto kind = priv->content_type == ContentType::application ? SecretTree::Kind::application
                                                               : SecretTree::Kind::handshake;
    // The key is taken from a copy so a message that fails to decrypt consumes nothing.
    SecretTree st = secret_tree_;
    auto kn = st.get(cs_, leaf, kind, generation);
    for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];
    auto pt = cs_.provider().aes128gcm_open(kn.key, kn.nonce, private_content_aad(*priv),
                                            priv->ciphertext);
    if (!pt) fail(ErrorCode::bad_tag, "message: cannot decrypt content");
    Reader r(*pt);
    ac.wire_format = WireFormat::private_message;
    ac.content.group_id = priv->group_id;
    ac.content.epoch = priv->epoch;
    ac.content.sender = {SenderType::member, leaf};
    ac.content.authenticated_data = priv->authenticated_data;
    // The type comes from the outer header. It is part of the additional data, so a changed type
    // would already have failed to decrypt.
    switch (priv->content_type) {
      case ContentType::application:
        ac.content.content = r.opaque();
        break;
      case ContentType::proposal:
        ac.content.content = Proposal::decode(r);
        break;
      case ContentType::commit:
        ac.content.content = Commit::decode(r);
        break;
    }
    ac.auth = FramedContentAuthData::decode(r, priv->content_type);
    // Whatever follows the authentication data must be zero padding.
    for (auto b : r.rest())
      if (b != 0) fail("message: non-zero padding");
    // Reached only once the body has been decrypted and parsed; from here on this message's key
    // counts as used.
    secret_tree_ = std::move(st);
  } else {
    fail(ErrorCode::malformed, "message: not a handshake or application message");
  }
  // Needed for public messages, whose sender index has not been compared with the tree so far.
  const LeafNode* sender = tree_.leaf(ac.content.sender.index);
  if (!sender) fail(ErrorCode::not_member, "message: sender is not a member");
  if (!ac.verify(cs_, sender->signature_key, ctx_)) fail(ErrorCode::bad_signature, "message: invalid signature");
  return ac;
}

MlsMessage Group::encrypt(BytesView plaintext, BytesView aad) {
  // A removed member keeps its last state for reading but must not send on it.
  if (removed_) fail(ErrorCode::not_member, "group: this member is no longer in the group");
  return protect(
      frame(Bytes(plaintext.begin(), plaintext.end()), WireFormat::private_message, aad));
}

MlsMessage Group::propose(const Proposal& proposal) {
  auto wf = config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  auto ac = frame(proposal, wf, {});
  // Receivers compute the same hash over the same signed content in process(), so a later commit
  // can name the proposal by reference.
  auto ref = cs_.ref_hash("MLS 1.0 Proposal Reference", mls::encode(ac));
  auto msg = protect(ac);
  // Cached here because a member cannot decrypt its own message and would otherwise miss its own
  // proposal when a commit refers to it.
  proposals_.push_back({ref, proposal, own_leaf_});
  return msg;
}

Proposal Group::update_proposal() {
  auto kp = cs_.hpke_keypair();
  LeafNode ln = *tree_.leaf(own_leaf_);
  ln.encryption_key = kp.pub;
  ln.source = LeafNodeSource::update;
  ln.lifetime = {};
  // A parent hash belongs only in leaves that come from a commit.
  ln.parent_hash.clear();
  // The signature is bound to this group and leaf position, so the leaf cannot be placed
  // elsewhere.
  ln.sign(cs_, sig_priv_, ctx_.group_id, own_leaf_);
  // Kept until a commit applies the update (or the epoch ends).
  pending_updates_[kp.pub] = kp.priv;
  return {Update{ln}};
}

// ---- proposals and commits ----

std::vector<Group::Resolved> Group::resolve(const Commit& c, uint32_t committer) const {
  // Gives every proposal its sender: inline ones belong to the committer, while referenced ones
  // keep the member who sent them. An Update needs this, because it changes the sender's leaf.
  std::vector<Resolved> out;
  for (const auto& por : c.proposals) {
    if (auto* p = std::get_if<Proposal>(&por.v)) {
      out.push_back({*p, committer});
    } else {
      const Bytes& ref = std::get<Bytes>(por.v);
      auto it = std::find_if(proposals_.begin(), proposals_.end(),
                             [&](const CachedProposal& cp) { return cp.ref == ref; });
      // A commit can be applied only if every proposal it refers to was processed before it in
      // this epoch.
      if (it == proposals_.end()) fail("commit: unknown proposal reference");
      out.push_back({it->proposal, it->sender});
    }
  }
  return out;
}

Secret Group::resolve_psk(const PreSharedKeyID& id) const {
  if (id.psk_nonce.size() != CipherSuite::kHashLen) fail("psk: nonce has the wrong length");
  if (id.type == PskType::external) {
    auto it = external_psks.find(id.psk_id);
    if (it == external_psks.end()) fail("psk: unknown external PSK");
    return it->second;
  }
  if (id.usage != ResumptionUsage::application) fail("psk: unsupported resumption usage");
  if (!equal(id.psk_group_id, ctx_.group_id)) fail("psk: resumption PSK of another group");
  // The current epoch's secret is still in secrets_; resumption_ holds past epochs only. With a
  // limit of zero past epochs, this is the one resumption PSK that works.
  if (id.psk_epoch == ctx_.epoch) return secrets_.resumption;
  for (const auto& [e, s] : resumption_)
    if (e == id.psk_epoch) return s;
  fail("psk: resumption PSK of an epoch no longer kept");
}

// Applies the proposals to next, a copy of this group, and reports what the rest of the commit
// needs. Extensions, updates, removals, adds and PSKs are handled in that fixed order whatever the
// list order, so all members arrive at the same tree.
Group::Applied Group::apply(Group& next, const std::vector<Resolved>& list, uint32_t committer,
                            bool key_packages_checked) const {
  Applied out;
  // Leaves already updated or removed; a second change to the same leaf would make the result
  // depend on order.
  std::set<uint32_t> touched;
  int gce = 0;
  std::set<Bytes> psk_ids;
  bool only_adds_and_psks = true;
  for (const auto& r : list) {
    auto t = r.proposal.type();
    if (t != proposal_type::add && t != proposal_type::psk) only_adds_and_psks = false;
    if (t == proposal_type::reinit || t == proposal_type::external_init)
      fail(ErrorCode::unsupported, "commit: unsupported proposal type");
    if (t == proposal_type::group_context_extensions && ++gce > 1)
      fail("commit: more than one GroupContextExtensions");
  }
  // Adds and PSKs alone can go without a path. An add with a PSK gives false, an add with a
  // removal gives true, and so does an empty list.
  out.path_required = list.empty() || !only_adds_and_psks;
  // Group context extensions first: the other proposals are checked against the new ones.
  for (const auto& r : list)
    if (auto* g = std::get_if<GroupContextExtensions>(&r.proposal.v))
      next.ctx_.extensions = g->extensions;
  for (const auto& r : list) {
    if (auto* u = std::get_if<Update>(&r.proposal.v)) {
      if (r.sender == committer) fail("commit: committer cannot include its own update");
      if (!touched.insert(r.sender).second) fail("commit: leaf updated or removed twice");
      // The sender's leaf is both the position the leaf was signed for and the one it replaces.
      next.validate_leaf(u->leaf_node, LeafNodeSource::update, r.sender, r.sender, next.tree_);
      next.tree_.replace_leaf(r.sender, u->leaf_node);
      // Someone else committed this member's own update, so the private key made by
      // update_proposal() now takes effect.
      if (r.sender == own_leaf_) {
        auto it = pending_updates_.find(u->leaf_node.encryption_key);
        if (it == pending_updates_.end())
          fail("commit: update of this member without its private key");
        next.node_privs_[tm::leaf_node(own_leaf_)] = it->second;
      }
    }
  }
  for (const auto& r : list) {
    if (auto* rm = std::get_if<Remove>(&r.proposal.v)) {
      // Looked up in the tree after the updates, so a blank position cannot be removed.
      if (!next.tree_.leaf(rm->removed)) fail("commit: removal of a blank or unknown leaf");
      if (rm->removed == committer) fail("commit: committer cannot remove itself");
      if (!touched.insert(rm->removed).second) fail("commit: leaf updated or removed twice");
      // Only noted here; the tree is still changed, so the caller can finish checking the commit.
      if (rm->removed == own_leaf_) out.removed_self = true;
      next.tree_.remove_leaf(rm->removed);
    }
  }
  for (const auto& r : list) {
    if (auto* a = std::get_if<Add>(&r.proposal.v)) {
      std::optional<uint64_t> now;
      if (config_.clock) now = config_.clock();
      // Signatures are checked once, by validate_key_package here or by the caller beforehand.
      if (!key_packages_checked) validate_key_package(cs_, a->key_package, now);
      // The position is not known until the leaf is added, so 0 is passed and the signature is
      // left out. The tree already holds earlier adds of this commit, so two packages that share a
      // key are caught.
      next.validate_leaf(a->key_package.leaf_node, LeafNodeSource::key_package, 0, std::nullopt,
                         next.tree_, false);
      uint32_t idx = next.tree_.add_leaf(a->key_package.leaf_node);
      out.added.emplace_back(idx, a->key_package);
    }
  }
  for (const auto& r : list) {
    if (auto* p = std::get_if<PreSharedKey>(&r.proposal.v)) {
      // Compared in encoded form, so only ids equal in every field count as duplicates.
      if (!psk_ids.insert(mls::encode(p->psk)).second) fail("commit: duplicate PSK");
      out.psks.push_back({p->psk, resolve_psk(p->psk)});
    }
  }
  // Updates and removals can blank nodes, and private keys for blank nodes must not be used again.
  next.prune_private_keys();
  return out;
}

// Drops keys whose node is now blank or lies beyond the end of a tree that has shrunk.
void Group::prune_private_keys() {
  for (auto it = node_privs_.begin(); it != node_privs_.end();) {
    if (it->first >= tree_.nodes.size() || !tree_.nodes[it->first])
      it = node_privs_.erase(it);
    else
      ++it;
  }
}

// Derives the next epoch from this one: the old init secret and transcript are read from this
// object and the results go to next. The tree in next must be final, because its hash enters the
// key schedule.
void Group::start_epoch(Group& next, BytesView commit_secret, BytesView psk,
                        const AuthenticatedContent& ac, bool verify_tag) const {
  next.ctx_.epoch = ctx_.epoch + 1;
  next.ctx_.tree_hash = next.tree_.tree_hash(cs_);
  // Builds on the old interim hash and this commit, which chains every epoch to the whole history
  // before it.
  next.ctx_.confirmed_transcript_hash = confirmed_transcript_hash(cs_, interim_, ac);
  next.secrets_ =
      EpochSecrets::derive(cs_, secrets_.init, commit_secret, psk, mls::encode(next.ctx_));
  auto tag = cs_.mac(next.secrets_.confirmation, next.ctx_.confirmed_transcript_hash);
  // On receipt, an equal tag shows that both sides reached the same secrets and transcript. When
  // sending there is nothing to compare yet, as commit() fills the tag in later.
  if (verify_tag && !equal(tag, ac.auth.confirmation_tag))
    fail(ErrorCode::bad_tag, "commit: confirmation tag does not verify");
  next.interim_ = interim_transcript_hash(cs_, next.ctx_.confirmed_transcript_hash, tag);
  next.secret_tree_ = SecretTree(cs_, next.secrets_.encryption, next.tree_.n_leaves(),
                                 config_.out_of_order_tolerance, config_.max_forward_distance);
  // Cached proposals and pending update keys were made for the old epoch and cannot be used in the
  // new one.
  next.proposals_.clear();
  next.pending_updates_.clear();
  // Newest first, then cut to the limit. With a limit of 2, moving from epoch 7 to 8 keeps 7 and
  // 6; with 0, the entry just added is dropped again.
  next.resumption_.push_front({ctx_.epoch, secrets_.resumption});
  while (next.resumption_.size() > config_.resumption_psks) next.resumption_.pop_back();
}

// Works out the state after another member's commit without touching this group. Nothing takes
// effect until merge() receives the result.
StagedCommit Group::stage_commit(const AuthenticatedContent& ac) {
  const auto& commit = std::get<Commit>(ac.content.content);
  uint32_t committer = ac.content.sender.index;
  // The committer cannot follow the receiving steps, since the path is encrypted to the others; it
  // holds the result from commit() instead.
  if (committer == own_leaf_) fail("commit: own commit must be merged, not processed");
  if (ac.auth.confirmation_tag.size() != CipherSuite::kHashLen)
    fail("commit: missing confirmation tag");
  auto next = std::make_shared<Group>(*this);
  auto list = resolve(commit, committer);
  auto applied = apply(*next, list, committer);
  // Checked after apply(), which finds out from the proposals whether a path is needed.
  if (applied.path_required && !commit.path) fail("commit: path required but missing");
  Secret commit_secret = cs_.zero();
  if (commit.path) {
    std::vector<uint32_t> added;
    for (const auto& a : applied.added) added.push_back(a.first);
    next->validate_leaf(commit.path->leaf_node, LeafNodeSource::commit, committer, committer,
                        next->tree_);
    auto provisional = [&](const RatchetTree& t) {
      // Path secrets are encrypted under the coming epoch number and tree hash but still the old
      // transcript hash, since the new one depends on the finished commit. commit() builds the
      // same context; any difference would make decryption fail.
      GroupContext pc = next->ctx_;
      pc.epoch = ctx_.epoch + 1;
      pc.tree_hash = t.tree_hash(cs_);
      return mls::encode(pc);
    };
    commit_secret = receive_update_path(
        cs_, next->tree_, committer, *commit.path,
        applied.removed_self ? std::nullopt : std::optional<uint32_t>(own_leaf_), next->node_privs_,
        added, provisional);
  }
  StagedCommit staged;
  // A removed member cannot derive the new secrets, so next is left incomplete; merge() looks at
  // this flag first and does not install it.
  staged.removed = applied.removed_self;
  if (!applied.removed_self)
    start_epoch(*next, commit_secret, psk_secret(cs_, applied.psks), ac, true);
  staged.next = std::move(next);
  return staged;
}

// Builds a commit over the cached proposals plus the inline ones. The group itself stays in its
// epoch: the caller gets the message and the staged state and decides when to merge.
CommitOutput Group::commit(const std::vector<Proposal>& inline_proposals, bool force_path,
                           bool key_packages_checked) {
  if (removed_) fail(ErrorCode::not_member, "group: this member is no longer in the group");
  Commit c;
  // Cached proposals go by reference and come first; others already have them from process().
  for (const auto& cp : proposals_) c.proposals.push_back({cp.ref});
  for (const auto& p : inline_proposals) c.proposals.push_back({p});
  auto next = std::make_shared<Group>(*this);
  auto list = resolve(c, own_leaf_);
  // The caller vouches only for its inline packages, so cached adds bring the full check back.
  auto applied = apply(*next, list, own_leaf_, key_packages_checked && proposals_.empty());
  Secret commit_secret = cs_.zero();
  std::vector<uint32_t> fdp;
  std::vector<Secret> path_secrets;
  if (applied.path_required || force_path) {
    // These leaves get no path ciphertext; their path secret travels in the Welcome.
    std::vector<uint32_t> added;
    for (const auto& a : applied.added) added.push_back(a.first);
    auto provisional = [&](const RatchetTree& t) {
      GroupContext pc = next->ctx_;
      pc.epoch = ctx_.epoch + 1;
      pc.tree_hash = t.tree_hash(cs_);
      return mls::encode(pc);
    };
    auto created = create_update_path(cs_, next->tree_, own_leaf_, sig_priv_, ctx_.group_id,
                                      next->node_privs_, added, provisional);
    commit_secret = created.commit_secret;
    fdp = created.filtered_path;
    path_secrets = created.path_secrets;
    c.path = std::move(created.path);
  }
  auto wf = config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  // The confirmation tag depends on the signature, so sign first and add the tag afterwards.
  auto ac = frame(c, wf, {});
  auto psk = psk_secret(cs_, applied.psks);
  // Runs on a commit that is signed but has no tag yet, so it must not try to verify one.
  start_epoch(*next, commit_secret, psk, ac, false);
  ac.auth.confirmation_tag =
      cs_.mac(next->secrets_.confirmation, next->ctx_.confirmed_transcript_hash);

  CommitOutput out;
  // Describes the new epoch, so it can be filled in only after start_epoch().
  out.group_info.group_context = next->ctx_;
  if (config_.ratchet_tree_extension)
    out.group_info.extensions.push_back({ext::ratchet_tree, mls::encode(next->tree_)});
  out.group_info.confirmation_tag = ac.auth.confirmation_tag;
  out.group_info.signer = own_leaf_;
  out.group_info.signature = cs_.sign_with_label(sig_priv_, "GroupInfoTBS", out.group_info.tbs());
  if (!applied.added.empty()) {
    Welcome w;
    // Encrypted once for all newcomers under a key from the new epoch; each gets the means to
    // derive that key in its own group secrets.
    auto key = welcome_key(cs_, next->secrets_.welcome);
    auto nonce = welcome_nonce(cs_, next->secrets_.welcome);
    w.encrypted_group_info =
        cs_.provider().aes128gcm_seal(key, nonce, {}, mls::encode(out.group_info));
    for (const auto& [idx, kp] : applied.added) {
      GroupSecrets gs;
      gs.joiner_secret = next->secrets_.joiner;
      // The first path node above the new leaf is enough, since every secret higher up follows
      // from it. With committer leaf 0 and path nodes 1 and 3, new leaf 2 is node 4: node 1 does
      // not cover it, node 3 does, so it gets path_secrets[1]. Without a path the loop does not
      // run and no secret is sent.
      for (size_t i = 0; i < fdp.size(); ++i)
        if (tm::is_in_subtree(fdp[i], tm::leaf_node(idx))) {
          gs.path_secret = path_secrets[i];
          break;
        }
      for (const auto& p : applied.psks) gs.psks.push_back(p.id);
      // The sealed group info serves as context here, so it has to exist first, and a secret
      // cannot be paired with another Welcome's group info.
      w.secrets.push_back(
          {kp.ref(cs_), cs_.encrypt_with_label(kp.init_key, "Welcome", w.encrypted_group_info,
                                               mls::encode(gs))});
    }
    out.welcome = std::move(w);
  }
  // Sealed with the current epoch's keys, which the other members still use, and only after the
  // tag was added.
  out.commit = protect(ac);
  out.staged.next = std::move(next);
  return out;
}

// Authenticates a message and then acts by type: application data is returned, a proposal is
// checked and cached, and a commit is staged. The caller must pass a staged commit to merge() to
// enter the new epoch.
Processed Group::process(const MlsMessage& m) {
  if (removed_) fail(ErrorCode::not_member, "group: this member is no longer in the group");
  auto ac = unprotect(m);
  Processed out;
  out.sender = ac.content.sender.index;
  out.authenticated_data = ac.content.authenticated_data;
  switch (ac.content.content_type()) {
    case ContentType::application:
      out.content = std::get<Bytes>(ac.content.content);
      break;
    case ContentType::proposal: {
      const auto& p = std::get<Proposal>(ac.content.content);
      // Checked on arrival so that a bad proposal never gets into the cache and spoils a later
      // commit. apply() checks it again against the state it then meets.
      if (auto* u = std::get_if<Update>(&p.v))
        validate_leaf(u->leaf_node, LeafNodeSource::update, out.sender, out.sender, tree_);
      if (auto* a = std::get_if<Add>(&p.v)) {
        std::optional<uint64_t> now;
        if (config_.clock) now = config_.clock();
        validate_key_package(cs_, a->key_package, now);
      }
      // Cached under the reference hash that a commit will use to name it.
      proposals_.push_back(
          {cs_.ref_hash("MLS 1.0 Proposal Reference", mls::encode(ac)), p, out.sender});
      out.content = p;
      break;
    }
    case ContentType::commit:
      out.content = stage_commit(ac);
      break;
  }
  return out;
}

// Consumes the staged state, which replaces this group as a whole, so references into the old tree
// must not be used afterwards.
void Group::merge(StagedCommit staged) {
  if (!staged.next) fail(ErrorCode::no_pending, "merge: nothing staged");
  if (staged.removed) {
    // The group stays readable (members, epoch) but can neither send nor receive any more.
    removed_ = true;
    return;
  }
  *this = std::move(*staged.next);
}

// The exporter secret changes with every epoch, so equal arguments give another result after a
// commit. Members must be in the same epoch to agree.
Bytes Group::export_secret(std::string_view label, BytesView context, size_t length) const {
  return mls_export(cs_, secrets_.exporter, label, context, length);
}

// ---- joining ----

Group Group::join(const CipherSuite& cs, const GroupConfig& config, const Welcome& welcome,
                  const KeyPackageBundle& kpb, BytesView sig_priv, const RatchetTree* given_tree,
                  const std::map<Bytes, Bytes>& external_psks) {
  if (welcome.cipher_suite != CipherSuite::kId) fail(ErrorCode::unsupported, "welcome: unsupported cipher suite");
  auto ref = kpb.key_package.ref(cs);
  // The Welcome lists one entry for each new member, found by the hash of the key package.
  auto it = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                         [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
  if (it == welcome.secrets.end()) fail(ErrorCode::no_key_package, "welcome: no secrets for this key package");
  auto gs = mls::decode<GroupSecrets>(cs.decrypt_with_label(
      kpb.init_priv, "Welcome", welcome.encrypted_group_info, it->encrypted_group_secrets));
  std::vector<PskEntry> psks;
  for (const auto& id : gs.psks) {
    // A newcomer has no past epochs, so only PSKs shared outside the group can be supplied.
    if (id.type != PskType::external) fail("welcome: resumption PSK not available to a new member");
    auto p = external_psks.find(id.psk_id);
    if (p == external_psks.end()) fail("welcome: unknown external PSK");
    psks.push_back({id, Secret(p->second)});
  }
  auto psk = psk_secret(cs, psks);
  // Retraces the committer's derivation from the joiner secret and PSKs to the key that opens the
  // group info. A wrong PSK shows up as a failed decryption just below.
  Secret member = cs.extract(gs.joiner_secret, psk);
  Secret ws = cs.derive_secret(member, "welcome");
  auto gi_bytes = cs.provider().aes128gcm_open(welcome_key(cs, ws), welcome_nonce(cs, ws), {},
                                               welcome.encrypted_group_info);
  if (!gi_bytes) fail(ErrorCode::bad_tag, "welcome: cannot decrypt group info");
  auto gi = mls::decode<GroupInfo>(*gi_bytes);
  if (gi.group_context.version != kProtocolVersion ||
      gi.group_context.cipher_suite != CipherSuite::kId)
    fail(ErrorCode::unsupported, "welcome: group uses another version or cipher suite");

  Group g(cs);
  g.config_ = config;
  for (const auto& [id, secret] : external_psks) g.external_psks[id] = secret;
  g.ctx_ = gi.group_context;
  // A tree inside the signed group info takes precedence over one supplied by the caller.
  if (auto* rt = find_extension(gi.extensions, ext::ratchet_tree))
    g.tree_ = mls::decode<RatchetTree>(rt->data);
  else if (given_tree)
    g.tree_ = *given_tree;
  else
    fail("welcome: no ratchet tree");
  const LeafNode* signer = g.tree_.leaf(gi.signer);
  if (!signer) fail(ErrorCode::not_member, "welcome: signer is not a member");
  if (!cs.verify_with_label(signer->signature_key, "GroupInfoTBS", gi.tbs(), gi.signature))
    fail(ErrorCode::bad_signature, "welcome: invalid group info signature");
  // The signature covers the context, and this comparison extends it to the tree, which may have
  // come from elsewhere.
  if (!equal(g.tree_.tree_hash(cs), g.ctx_.tree_hash)) fail("welcome: tree hash does not match");
  g.tree_.validate(cs, g.ctx_.group_id);
  // Matched by the whole leaf, so the tree must contain exactly the leaf from this key package.
  auto own = g.tree_.find_leaf([&](const LeafNode& l) { return l == kpb.key_package.leaf_node; });
  if (!own) fail("welcome: own leaf not in the tree");
  g.own_leaf_ = *own;
  g.sig_priv_.assign(sig_priv.begin(), sig_priv.end());
  g.node_privs_[tm::leaf_node(*own)] = kpb.encryption_priv;
  if (gs.path_secret) {
    uint32_t n = g.tree_.n_leaves();
    // The committer sent the secret of the lowest node above both leaves, so the climb starts
    // there.
    uint32_t x = tm::common_ancestor(tm::leaf_node(*own), tm::leaf_node(gi.signer));
    Secret ps = *gs.path_secret;
    uint32_t r = tm::root(n);
    while (true) {
      // A blank node was left out of the committer's path, so it is passed without advancing the
      // secret. If node 3 is filled, node 7 blank and node 15 filled, one "path" step leads from 3
      // to 15.
      if (g.tree_.nodes[x]) {
        auto kp = cs.derive_hpke_keypair(cs.derive_secret(ps, "node"));
        if (!equal(kp.pub, g.tree_.nodes[x]->encryption_key()))
          fail("welcome: path secret does not match the tree");
        g.node_privs_[x] = kp.priv;
        ps = cs.derive_secret(ps, "path");
      }
      // Tested after the node is handled, because the root can hold a key but has no parent to go
      // on to.
      if (x == r) break;
      x = tm::parent(x, n);
    }
  }
  // A newcomer does not know the previous init secret, so it enters the key schedule at the joiner
  // secret.
  g.secrets_ = EpochSecrets::from_joiner(cs, gs.joiner_secret, psk, mls::encode(g.ctx_));
  // Shows that the derived secrets match those of the member who made the Welcome.
  if (!equal(cs.mac(g.secrets_.confirmation, g.ctx_.confirmed_transcript_hash),
             gi.confirmation_tag))
    fail(ErrorCode::bad_tag, "welcome: confirmation tag does not verify");
  g.interim_ = interim_transcript_hash(cs, g.ctx_.confirmed_transcript_hash, gi.confirmation_tag);
  g.secret_tree_ = SecretTree(cs, g.secrets_.encryption, g.tree_.n_leaves(),
                              config.out_of_order_tolerance, config.max_forward_distance);
  return g;
}

// ---- state ----

void Group::encode(Writer& w) const {
  // Writes the state as one sequence without field names, so decode() must read the same fields in
  // the same order. The clock is not written and has to be set after loading. The output contains
  // private keys.
  w.u32(config_.out_of_order_tolerance);
  w.u32(config_.max_forward_distance);
  w.u32(config_.resumption_psks);
  // Packs four switches into bits 0 to 3. Tree extension and encrypted handshakes alone give 1 + 2
  // = 3; for a removed member bit 3 makes it 11.
  w.u8(uint8_t(config_.ratchet_tree_extension | config_.encrypt_handshake << 1 |
               config_.accept_public << 2 | removed_ << 3));
  w.u32(config_.padding);
  ctx_.encode(w);
  tree_.encode(w);
  w.u32(own_leaf_);
  w.opaque(sig_priv_);
  w.u32(uint32_t(node_privs_.size()));
  for (const auto& [x, k] : node_privs_) w.u32(x), w.opaque(k);
  secrets_.encode(w);
  w.opaque(interim_);
  secret_tree_.encode(w);
  w.u32(uint32_t(proposals_.size()));
  for (const auto& p : proposals_) w.opaque(p.ref), p.proposal.encode(w), w.u32(p.sender);
  w.u32(uint32_t(pending_updates_.size()));
  for (const auto& [r, k] : pending_updates_) w.opaque(r), w.opaque(k);
  w.u32(uint32_t(resumption_.size()));
  for (const auto& [e, s] : resumption_) w.u64(e), w.opaque(s);
  w.u32(uint32_t(external_psks.size()));
  for (const auto& [i, s] : external_psks) w.opaque(i), w.opaque(s);
}

// Reads back what encode() wrote. The group has no clock afterwards, so lifetime checks stay off
// until set_clock() is called.
Group Group::decode(const CipherSuite& cs, Reader& r) {
  Group g(cs);
  g.config_.out_of_order_tolerance = r.u32();
  g.config_.max_forward_distance = r.u32();
  g.config_.resumption_psks = r.u32();
  auto flags = r.u8();
  g.config_.ratchet_tree_extension = flags & 1;
  g.config_.encrypt_handshake = flags & 2;
  g.config_.accept_public = flags & 4;
  g.removed_ = flags & 8;
  g.config_.padding = r.u32();
  g.ctx_ = GroupContext::decode(r);
  g.tree_ = RatchetTree::decode(r);
  g.own_leaf_ = r.u32();
  // Later code uses the own leaf without testing for null, so a state without it is refused here.
  if (!g.tree_.leaf(g.own_leaf_)) fail("state: own leaf missing");
  g.sig_priv_ = r.opaque();
  // The count is read once, when the loop starts; each pass consumes one entry.
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto x = r.u32();
    g.node_privs_[x] = r.opaque();
  }
  g.secrets_ = EpochSecrets::decode(r);
  g.interim_ = r.opaque();
  g.secret_tree_ = SecretTree::decode(r);
  for (uint32_t n = r.u32(); n > 0; --n) {
    CachedProposal p;
    p.ref = r.opaque();
    p.proposal = Proposal::decode(r);
    p.sender = r.u32();
    g.proposals_.push_back(std::move(p));
  }
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto ref = r.opaque();
    g.pending_updates_[ref] = r.opaque();
  }
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto e = r.u64();
    // Appended in written order, which keeps the newest epoch in front, as the trimming in
    // start_epoch() expects.
    g.resumption_.emplace_back(e, r.opaque());
  }
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto id = r.opaque();
    g.external_psks[id] = r.opaque();
  }
  return g;
}

}  // namespace tarnholm::mls
