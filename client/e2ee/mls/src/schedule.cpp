/*
 * Derives the secrets of an MLS epoch and the key and nonce for each message. A commit goes
 * through derive, which mixes the init and commit secrets and continues in from_joiner; a new
 * member who holds the joiner secret starts at from_joiner, so both reach the same epoch. A
 * SecretTree, seeded with the encryption secret, splits it on demand into per-sender ratchets and
 * erases each secret once its successors exist. The transcript hashes chain the commits together.
 */
#include "tarnholm/mls/schedule.h"

#include "tarnholm/mls/tree_math.h"

namespace tarnholm::mls {

// s.epoch must be set before this runs. The labels are part of the derivation, so "confirm" must
// stay as it is although the field is confirmation; another string would give keys that other
// members lack.
static void derive_rest(const CipherSuite& cs, EpochSecrets& s) {
  s.sender_data = cs.derive_secret(s.epoch, "sender data");
  s.encryption = cs.derive_secret(s.epoch, "encryption");
  s.exporter = cs.derive_secret(s.epoch, "exporter");
  s.external = cs.derive_secret(s.epoch, "external");
  s.confirmation = cs.derive_secret(s.epoch, "confirm");
  s.membership = cs.derive_secret(s.epoch, "membership");
  s.resumption = cs.derive_secret(s.epoch, "resumption");
  s.authentication = cs.derive_secret(s.epoch, "authentication");
  s.init = cs.derive_secret(s.epoch, "init");
}

EpochSecrets EpochSecrets::from_joiner(const CipherSuite& cs, BytesView joiner, BytesView psk,
                                       BytesView ctx) {
  EpochSecrets s;
  s.joiner.assign(joiner.begin(), joiner.end());
  Secret member = cs.extract(joiner, psk);
  // The welcome secret is taken before ctx is mixed in, because a new member must decrypt the
  // group information in the Welcome before it knows the group context.
  s.welcome = cs.derive_secret(member, "welcome");
  s.epoch = cs.expand_with_label(member, "epoch", ctx, CipherSuite::kHashLen);
  derive_rest(cs, s);
  return s;
}

EpochSecrets EpochSecrets::derive(const CipherSuite& cs, BytesView init, BytesView commit_secret,
                                  BytesView psk, BytesView ctx) {
  Secret prk = cs.extract(init, commit_secret);
  Secret joiner = cs.expand_with_label(prk, "joiner", ctx, CipherSuite::kHashLen);
  return from_joiner(cs, joiner, psk, ctx);
}

void EpochSecrets::encode(Writer& w) const {
  // Fields carry no tags, so their order is the format; decode must list the same twelve in the
  // same order.
  for (const Secret* b : {&joiner, &welcome, &epoch, &sender_data, &encryption, &exporter, &external,
                         &confirmation, &membership, &resumption, &authentication, &init})
    w.opaque(*b);
}

EpochSecrets EpochSecrets::decode(Reader& r) {
  EpochSecrets s;
  for (Secret* b :
       {&s.joiner, &s.welcome, &s.epoch, &s.sender_data, &s.encryption, &s.exporter, &s.external,
        &s.confirmation, &s.membership, &s.resumption, &s.authentication, &s.init})
    *b = r.opaque();
  return s;
}

// The key and welcome_nonce depend on ws alone, so one ws must encrypt only a single message.
Bytes welcome_key(const CipherSuite& cs, BytesView ws) {
  return cs.expand_with_label(ws, "key", {}, CipherSuite::kKeyLen);
}
Bytes welcome_nonce(const CipherSuite& cs, BytesView ws) {
  return cs.expand_with_label(ws, "nonce", {}, CipherSuite::kNonceLen);
}

Bytes mls_export(const CipherSuite& cs, BytesView exporter_secret, std::string_view label,
                 BytesView context, size_t length) {
  auto derived = cs.derive_secret(exporter_secret, label);
  return cs.expand_with_label(derived, "exported", cs.hash(context), length);
}

// Chains the PSKs into one secret; an empty list gives cs.zero(). Index and count enter each
// label, so order and number matter: with two entries the labels end in (0, 2) and (1, 2), and
// round two extracts over the result of round one.
Secret psk_secret(const CipherSuite& cs, const std::vector<PskEntry>& psks) {
  Secret secret = cs.zero();
  for (size_t i = 0; i < psks.size(); ++i) {
    Writer label;
    psks[i].id.encode(label);
    label.u16(uint16_t(i));
    label.u16(uint16_t(psks.size()));
    Secret extracted = cs.extract(cs.zero(), psks[i].secret);
    Secret input =
        cs.expand_with_label(extracted, "derived psk", label.bytes(), CipherSuite::kHashLen);
    secret = cs.extract(input, secret);
  }
  return secret;
}

// Leaves out the confirmation tag, which is computed from this hash; interim_transcript_hash adds
// the tag, and its result is interim_before for the next commit.
Bytes confirmed_transcript_hash(const CipherSuite& cs, BytesView interim_before,
                                const AuthenticatedContent& commit) {
  Writer w;
  w.raw(interim_before);
  w.u16(uint16_t(commit.wire_format));
  commit.content.encode(w);
  w.opaque(commit.auth.signature);
  return cs.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& cs, BytesView confirmed, BytesView tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(tag);
  return cs.hash(w.bytes());
}

SecretTree::SecretTree(const CipherSuite&, BytesView encryption_secret, uint32_t n_leaves,
                       uint32_t tolerance, uint32_t max_forward)
    : n_leaves_(n_leaves), tolerance_(tolerance), max_forward_(max_forward) {
  node_secrets_[tm::root(n_leaves)] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::Ratchet& SecretTree::ratchet(const CipherSuite& cs, uint32_t leaf, Kind kind) {
  if (leaf >= n_leaves_) fail("secret tree: leaf index out of range");
  auto key = std::make_pair(leaf, uint8_t(kind));
  if (auto it = ratchets_.find(key); it != ratchets_.end()) return it->second;
  uint32_t target = tm::leaf_node(leaf);
  // Walk down from the deepest stored ancestor, keeping the sibling secrets and dropping the rest.
  if (!node_secrets_.count(target)) {
    uint32_t x = tm::root(n_leaves_);
    std::vector<uint32_t> path{target};
    for (auto p : tm::direct_path(target, n_leaves_)) path.push_back(p);
    size_t i = 0;
    while (i < path.size() && !node_secrets_.count(path[i])) ++i;
    if (i == path.size()) fail("secret tree: secret for this sender already consumed");
    x = path[i];
    // With four leaves and target node 4, root 3 yields 1 and 5, then 5 yields 4 and 6. Nodes 1
    // and 6 stay stored for the other leaves. Each parent is erased, since it could regenerate
    // both children.
    while (x != target) {
      Secret secret = std::move(node_secrets_[x]);
      node_secrets_.erase(x);
      uint32_t l = tm::left(x), r = tm::right(x);
      node_secrets_[l] =
          cs.expand_with_label(secret, "tree", to_bytes("left"), CipherSuite::kHashLen);
      node_secrets_[r] =
          cs.expand_with_label(secret, "tree", to_bytes("right"), CipherSuite::kHashLen);
      x = tm::is_in_subtree(l, target) ? l : r;
    }
  }
  Secret& leaf_secret = node_secrets_[target];
  // Both ratchets come from the leaf secret; derive both now so the leaf secret can go.
  Ratchet hs, app;
  hs.secret = cs.expand_with_label(leaf_secret, "handshake", {}, CipherSuite::kHashLen);
  app.secret = cs.expand_with_label(leaf_secret, "application", {}, CipherSuite::kHashLen);
  node_secrets_.erase(target);
  ratchets_[{leaf, uint8_t(Kind::handshake)}] = std::move(hs);
  ratchets_[{leaf, uint8_t(Kind::application)}] = std::move(app);
  return ratchets_[key];
}

KeyNonce SecretTree::key_at(const CipherSuite& cs, const Ratchet& r) const {
  return {cs.derive_tree_secret(r.secret, "key", r.generation, CipherSuite::kKeyLen),
          cs.derive_tree_secret(r.secret, "nonce", r.generation, CipherSuite::kNonceLen)};
}

// Uses the current generation before raising it. Overwriting the secret means that keys of passed
// generations cannot be derived from it again.
void SecretTree::advance(const CipherSuite& cs, Ratchet& r) const {
  r.secret = cs.derive_tree_secret(r.secret, "secret", r.generation, CipherSuite::kHashLen);
  ++r.generation;
}

// For sending: the ratchet moves on at once, so the next call gets a fresh pair, and the returned
// generation tells the receiver which one to derive.
std::pair<uint32_t, KeyNonce> SecretTree::next(const CipherSuite& cs, uint32_t leaf, Kind kind) {
  auto& r = ratchet(cs, leaf, kind);
  uint32_t gen = r.generation;
  auto kn = key_at(cs, r);
  advance(cs, r);
  return {gen, std::move(kn)};
}

// For receiving, possibly out of order. With the ratchet at 3 and a tolerance of 2, asking for 5
// stores 3 and 4, returns 5 and leaves the ratchet at 6.
KeyNonce SecretTree::get(const CipherSuite& cs, uint32_t leaf, Kind kind, uint32_t generation) {
  auto& r = ratchet(cs, leaf, kind);
  if (generation < r.generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end()) fail("secret tree: generation too old or already used");
    auto kn = std::move(it->second);
    // Erasing the entry makes a second request for the same generation fail.
    r.skipped.erase(it);
    return kn;
  }
  // The subtraction cannot wrap, as the older case has returned already; the limit bounds how many
  // derivations one message can cause.
  if (generation - r.generation > max_forward_)
    fail("secret tree: generation too far in the future");
  while (r.generation < generation) {
    // With a tolerance of 2, moving from 0 to 5 stores just 3 and 4; earlier ones would be pruned
    // below at once.
    if (tolerance_ > 0 && generation - r.generation <= tolerance_)
      r.skipped[r.generation] = key_at(cs, r);
    advance(cs, r);
  }
  auto kn = key_at(cs, r);
  advance(cs, r);
  // Keep only the most recent `tolerance` generations behind the ratchet.
  while (!r.skipped.empty() && (r.skipped.size() > tolerance_ ||
                                r.skipped.begin()->first + tolerance_ < r.generation - 1))
    r.skipped.erase(r.skipped.begin());
  return kn;
}

// The output holds live secrets. Restoring an older copy would make next return generations
// already used, repeating key and nonce pairs.
void SecretTree::encode(Writer& w) const {
  w.u32(n_leaves_), w.u32(tolerance_), w.u32(max_forward_);
  w.u32(uint32_t(node_secrets_.size()));
  for (const auto& [k, v] : node_secrets_) w.u32(k), w.opaque(v);
  w.u32(uint32_t(ratchets_.size()));
  for (const auto& [k, r] : ratchets_) {
    w.u32(k.first), w.u8(k.second), w.u32(r.generation), w.opaque(r.secret);
    w.u32(uint32_t(r.skipped.size()));
    for (const auto& [g, kn] : r.skipped) w.u32(g), w.opaque(kn.key), w.opaque(kn.nonce);
  }
}

SecretTree SecretTree::decode(Reader& r) {
  SecretTree t;
  t.n_leaves_ = r.u32(), t.tolerance_ = r.u32(), t.max_forward_ = r.u32();
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto k = r.u32();
    t.node_secrets_[k] = r.opaque();
  }
  for (uint32_t n = r.u32(); n > 0; --n) {
    auto leaf = r.u32();
    auto kind = r.u8();
    Ratchet rt;
    rt.generation = r.u32();
    rt.secret = r.opaque();
    for (uint32_t m = r.u32(); m > 0; --m) {
      auto g = r.u32();
      KeyNonce kn;
      kn.key = r.opaque();
      kn.nonce = r.opaque();
      rt.skipped[g] = std::move(kn);
    }
    t.ratchets_[{leaf, kind}] = std::move(rt);
  }
  return t;
}

}  // namespace tarnholm::mls
