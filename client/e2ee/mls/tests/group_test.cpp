// Protocol behaviour beyond the vectors: our own commits and Welcomes read back by our own
// members, both wire formats, PSKs, the secret tree's tolerance, and staging on failure.
#include <gtest/gtest.h>

#include "tarnholm/mls/group.h"

using namespace tarnholm::mls;

namespace {

// The epoch authenticator as plain bytes, to compare.
Bytes authenticator(const Group& g) {
  auto v = g.epoch_authenticator();
  return Bytes(v.begin(), v.end());
}

CipherSuite suite() {
  return CipherSuite(default_provider());
}

// One participant, with its signature key and credential. group stays empty until found or a join
// fills it, so tests must do one of these before using it.
struct Member {
  std::string name;
  KeyPair sig;
  Credential cred;
  std::optional<Group> group;

  // The body reads the member name, not n, which has already been moved from.
  explicit Member(const CipherSuite& cs, std::string n)
      : name(std::move(n)), sig(cs.signature_keypair()) {
    cred.identity = to_bytes(name);
  }
  // Each call makes a fresh bundle. The default lifetime runs from 0 to the largest 64-bit value,
  // so only tests that pass their own limits depend on the clock.
  KeyPackageBundle key_package(const CipherSuite& cs, Lifetime lt = {0, ~0ull}) {
    return make_key_package(cs, cred, sig.priv, lt);
  }
};

// Groups get cfg when they are created or joined, so a test sets its options before calling found.
struct Fixture : ::testing::Test {
  CipherSuite cs = suite();
  GroupConfig cfg;

  // The founder's leaf comes from a new key package, and the matching encryption_priv must go with
  // it, since the group needs the private half of the leaf it starts with.
  Group found(Member& m) {
    auto kp = m.key_package(cs);
    return Group::create(cs, cfg, to_bytes("group"), kp.key_package.leaf_node, kp.encryption_priv,
                         m.sig.priv);
  }
  // `adder` adds `joiner`; every other member in `others` processes the commit.
  void add(Member& adder, Member& joiner, std::vector<Member*> others = {}) {
    auto kp = joiner.key_package(cs);
    // commit only stages the change: the adder reaches the new epoch through merge. A member left
    // out of `others` would stay behind in the old epoch.
    auto out = adder.group->commit({Proposal{Add{kp.key_package}}});
    adder.group->merge(std::move(out.staged));
    for (auto* o : others) {
      // Encoding and decoding the message makes each add exercise the wire format too, not just
      // the objects in memory.
      auto res = o->group->process(decode<MlsMessage>(encode(out.commit)));
      o->group->merge(std::get<StagedCommit>(std::move(res.content)));
    }
    // ASSERT returns from add on failure, so an absent Welcome is not dereferenced on the next
    // line.
    ASSERT_TRUE(out.welcome);
    joiner.group = Group::join(cs, cfg, decode<Welcome>(encode(*out.welcome)), kp, joiner.sig.priv);
  }
  // Epoch numbers can agree between groups that have diverged. Comparing the authenticator and an
  // exported secret shows that the members also share the same key schedule.
  void expect_same_epoch(std::vector<Member*> ms) {
    for (auto* m : ms) {
      EXPECT_EQ(m->group->epoch(), ms[0]->group->epoch()) << m->name;
      EXPECT_EQ(authenticator(*m->group), authenticator(*ms[0]->group)) << m->name;
      EXPECT_EQ(m->group->export_secret("test", {}, 32),
                ms[0]->group->export_secret("test", {}, 32));
    }
  }
  Bytes roundtrip(Member& from, Member& to, const std::string& text) {
    auto msg = from.group->encrypt(to_bytes(text));
    auto res = to.group->process(decode<MlsMessage>(encode(msg)));
    // std::get throws if the content is anything but application data, so a wrong message kind
    // fails the test.
    return std::get<Bytes>(res.content);
  }
};

TEST_F(Fixture, GroupLifecycleInBothWireFormats) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "PrivateMessage" : "PublicMessage");
    cfg.encrypt_handshake = encrypted;
    Member a(cs, "alice"), b(cs, "bob"), c(cs, "carol");
    a.group = found(a);
    add(a, b);
    add(b, c, {&a});
    expect_same_epoch({&a, &b, &c});
    EXPECT_EQ(roundtrip(a, c, "hello"), to_bytes("hello"));
    EXPECT_EQ(roundtrip(c, b, "hi"), to_bytes("hi"));

    // Update by reference, committed by someone else.
    auto upd = b.group->update_proposal();
    // A proposal does not move the epoch, so the receivers process it and have nothing to merge.
    // They must see it before the commit, which refers to it instead of carrying it.
    auto prop = b.group->propose(upd);
    for (auto* m : {&a, &c}) m->group->process(decode<MlsMessage>(encode(prop)));
    // The empty list adds no new proposals: this commit takes up bob's pending update.
    auto out = a.group->commit({});
    a.group->merge(std::move(out.staged));
    for (auto* m : {&b, &c})
      m->group->merge(std::get<StagedCommit>(
          m->group->process(decode<MlsMessage>(encode(out.commit))).content));
    expect_same_epoch({&a, &b, &c});

    // Removal: the removed member learns it and the rest move on.
    auto rm = c.group->commit({Proposal{Remove{0}}});
    // Leaf 0 belongs to alice, who founded the group.
    c.group->merge(std::move(rm.staged));
    b.group->merge(
        std::get<StagedCommit>(b.group->process(decode<MlsMessage>(encode(rm.commit))).content));
    auto gone =
        std::get<StagedCommit>(a.group->process(decode<MlsMessage>(encode(rm.commit))).content);
    // Alice only inspects the staged result and does not merge it. The next round of the loop
    // starts with new members.
    EXPECT_TRUE(gone.removed);
    expect_same_epoch({&b, &c});
    EXPECT_EQ(roundtrip(b, c, "still here"), to_bytes("still here"));
    // Alice, bob and carol took leaves 0, 1 and 2 in a tree whose width is a power of two, hence
    // 4. Blanking leaf 0 does not shrink it, because carol still occupies the right half.
    EXPECT_EQ(b.group->tree().n_leaves(), 4u);
  }
}

TEST_F(Fixture, WelcomeCarriesPathSecret) {
  Member a(cs, "alice"), b(cs, "bob"), c(cs, "carol"), d(cs, "dave");
  a.group = found(a);
  add(a, b);
  add(a, c, {&b});
  // A commit with a path that adds a member: the joiner derives the keys above its leaf.
  auto kp = d.key_package(cs);
  // The second argument asks for a path, which a commit holding only an Add could omit. Bob at
  // leaf 1 and dave at leaf 3 meet at the root, so that is where the secret in dave's Welcome
  // starts.
  auto out = b.group->commit({Proposal{Add{kp.key_package}}}, true);
  b.group->merge(std::move(out.staged));
  for (auto* m : {&a, &c})
    m->group->merge(std::get<StagedCommit>(m->group->process(out.commit).content));
  d.group = Group::join(cs, cfg, *out.welcome, kp, d.sig.priv);
  expect_same_epoch({&a, &b, &c, &d});
  // Dave can decrypt a path sent by someone else, so he holds the right private keys.
  auto next = c.group->commit({}, true);
  c.group->merge(std::move(next.staged));
  for (auto* m : {&a, &b, &d})
    m->group->merge(std::get<StagedCommit>(m->group->process(next.commit).content));
  expect_same_epoch({&a, &b, &c, &d});
}

TEST_F(Fixture, JoinWithTreeGivenSeparately) {
  // Without the extension the Welcome does not carry the tree, so the first join below must fail
  // and the second gets it as an argument.
  cfg.ratchet_tree_extension = false;
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  auto kp = b.key_package(cs);
  auto out = a.group->commit({Proposal{Add{kp.key_package}}});
  a.group->merge(std::move(out.staged));
  EXPECT_THROW(Group::join(cs, cfg, *out.welcome, kp, b.sig.priv), ProtocolError);
  // Taken after the merge, so that it already contains bob's leaf and matches the epoch he joins.
  auto tree = a.group->tree();
  b.group = Group::join(cs, cfg, *out.welcome, kp, b.sig.priv, &tree);
  expect_same_epoch({&a, &b});
}

TEST_F(Fixture, ExternalAndResumptionPsks) {
  cfg.resumption_psks = 2;
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  add(a, b);
  // Only the PSK's id travels in a proposal, so both sides need the value beforehand.
  for (auto* m : {&a, &b}) m->group->external_psks[to_bytes("ext")] = to_bytes("shared secret");
  // Bob joined in epoch 1; one more epoch gives both a past resumption secret.
  auto first = a.group->commit({}, true);
  a.group->merge(std::move(first.staged));
  b.group->merge(std::get<StagedCommit>(b.group->process(first.commit).content));
  PreSharedKeyID ext;
  ext.psk_id = to_bytes("ext");
  ext.psk_nonce = cs.provider().random(32);
  PreSharedKeyID res;
  res.type = PskType::resumption;
  res.psk_group_id = a.group->group_id();
  // The group is in epoch 2 here, so this names epoch 1, the earliest one bob has a secret for.
  res.psk_epoch = a.group->epoch() - 1;
  res.psk_nonce = cs.provider().random(32);
  auto out = a.group->commit({Proposal{PreSharedKey{ext}}, Proposal{PreSharedKey{res}}});
  a.group->merge(std::move(out.staged));
  b.group->merge(std::get<StagedCommit>(b.group->process(out.commit).content));
  expect_same_epoch({&a, &b});

  // A resumption PSK older than the kept window cannot be resolved.
  res.psk_epoch = 0;
  // The PSK commit led to epoch 3 and these three lead to 6, which puts epoch 0 well outside the
  // window of 2.
  for (int i = 0; i < 3; ++i) {
    auto o = a.group->commit({}, true);
    a.group->merge(std::move(o.staged));
    b.group->merge(std::get<StagedCommit>(b.group->process(o.commit).content));
  }
  EXPECT_THROW(a.group->commit({Proposal{PreSharedKey{res}}}), ProtocolError);
}

TEST_F(Fixture, SecretTreeToleranceAndReplay) {
  cfg.out_of_order_tolerance = 2;
  cfg.max_forward_distance = 10;
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  add(a, b);
  std::vector<MlsMessage> msgs;
  // These use generations 0 to 4 of alice's ratchet.
  for (int i = 0; i < 5; ++i) msgs.push_back(a.group->encrypt(to_bytes("m" + std::to_string(i))));
  // Jumping straight to generation 4 skips 0 to 3. With a tolerance of 2, only the keys for 2 and
  // 3 are kept for late arrivals.
  EXPECT_EQ(std::get<Bytes>(b.group->process(msgs[4]).content), to_bytes("m4"));
  EXPECT_EQ(std::get<Bytes>(b.group->process(msgs[3]).content), to_bytes("m3"));
  EXPECT_EQ(std::get<Bytes>(b.group->process(msgs[2]).content), to_bytes("m2"));
  EXPECT_THROW(b.group->process(msgs[1]), ProtocolError);  // beyond the tolerance
  EXPECT_THROW(b.group->process(msgs[4]), ProtocolError);  // replay
  EXPECT_THROW(a.group->process(msgs[0]), ProtocolError);  // own message
  // These use up generations 5 to 15, so the next message is generation 16. Bob expects 5, and a
  // jump of 11 exceeds the limit of 10.
  for (int i = 0; i < 11; ++i) a.group->encrypt(to_bytes("skip"));
  EXPECT_THROW(b.group->process(a.group->encrypt(to_bytes("far"))), ProtocolError);
}

TEST_F(Fixture, FailedCommitLeavesGroupUnchanged) {
  Member a(cs, "alice"), b(cs, "bob"), c(cs, "carol");
  a.group = found(a);
  add(a, b);
  auto kp = c.key_package(cs);
  auto out = a.group->commit({Proposal{Add{kp.key_package}}}, true);
  auto wire = encode(out.commit);
  auto before = authenticator(*b.group);
  // The damage may surface while decoding or while processing, hence the check for an exception of
  // any type.
  for (size_t pos : {wire.size() / 2, wire.size() - 20}) {
    auto bad = wire;
    bad[pos] ^= 1;
    EXPECT_ANY_THROW(b.group->process(decode<MlsMessage>(bad)));
    EXPECT_EQ(authenticator(*b.group), before);
  }
  a.group->merge(std::move(out.staged));
  // The intact commit must still work after two damaged copies. This catches side effects the
  // authenticator would not show, such as a key spent on a failed attempt.
  b.group->merge(std::get<StagedCommit>(b.group->process(decode<MlsMessage>(wire)).content));
  expect_same_epoch({&a, &b});
}

TEST_F(Fixture, KeyPackageValidation) {
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  uint64_t now = 1'000'000;
  a.group->set_clock([&] { return now; });
  // The lifetime ends at 999,999, one second before the group's clock.
  auto expired = b.key_package(cs, {0, now - 1});
  EXPECT_THROW(a.group->commit({Proposal{Add{expired.key_package}}}), ProtocolError);
  auto tampered = b.key_package(cs);
  // The identity is covered by the leaf's signature, which no longer matches after this change.
  tampered.key_package.leaf_node.credential.identity = to_bytes("mallory");
  EXPECT_THROW(validate_key_package(cs, tampered.key_package, now), ProtocolError);
  auto same_keys = b.key_package(cs);
  same_keys.key_package.init_key = same_keys.key_package.leaf_node.encryption_key;
  // Signing again leaves the equal init and encryption keys as the only reason for refusal, rather
  // than an outdated signature.
  same_keys.key_package.sign(cs, b.sig.priv);
  EXPECT_THROW(validate_key_package(cs, same_keys.key_package, now), ProtocolError);
  auto good = b.key_package(cs, {now - 10, now + 10});
  EXPECT_NO_THROW(validate_key_package(cs, good.key_package, now));
  // The refused commit at the start must not have advanced the group.
  EXPECT_EQ(a.group->epoch(), 0u);
}

TEST_F(Fixture, UpdateMustChangeTheEncryptionKey) {
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  add(a, b);
  // A copy of bob's current leaf, so his own tree stays as it is while the copy keeps the old
  // encryption key.
  LeafNode stale = *b.group->tree().leaf(b.group->own_leaf());
  stale.source = LeafNodeSource::update;
  // An update leaf's signature also covers the group id and leaf index. With a valid one in place,
  // the unchanged key is what alice objects to.
  stale.sign(cs, b.sig.priv, b.group->group_id(), b.group->own_leaf());
  auto msg = b.group->propose(Proposal{Update{stale}});
  EXPECT_THROW(a.group->process(msg), ProtocolError);
}

TEST_F(Fixture, StateSurvivesEncoding) {
  Member a(cs, "alice"), b(cs, "bob");
  a.group = found(a);
  add(a, b);
  // Bob never receives this message, so after the restore he must skip a generation to read the
  // next one.
  a.group->encrypt(to_bytes("one"));
  Writer w;
  b.group->encode(w);
  Reader r(w.bytes());
  Group restored = Group::decode(cs, r);
  r.finish();
  EXPECT_EQ(authenticator(restored), authenticator(*b.group));
  // From here on bob runs on the decoded state alone.
  b.group = std::move(restored);
  auto msg = a.group->encrypt(to_bytes("two"));
  EXPECT_EQ(std::get<Bytes>(b.group->process(msg).content), to_bytes("two"));
  // Committing with a path needs bob's signing key and tree state, so it shows that more than the
  // receiving side survived.
  auto out = b.group->commit({}, true);
  b.group->merge(std::move(out.staged));
  a.group->merge(std::get<StagedCommit>(a.group->process(out.commit).content));
  expect_same_epoch({&a, &b});
}

}  // namespace
