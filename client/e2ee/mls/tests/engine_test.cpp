// The engine's operations, their error texts and the state blob, on real key material.
#include <gtest/gtest.h>

#include <map>

#include "tarnholm/mls/engine.h"

using namespace tarnholm::mls;

namespace {

Bytes id(const std::string& s) {
  return to_bytes(s);
}

// Expects fn to fail with exactly `text`, or, when text ends in ": ", with that label.
template <class Fn>
void expect_error(Fn&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "expected failure: " << text;
  } catch (const EngineError& e) {
    std::string what = e.what();
    if (text.size() >= 2 && text.substr(text.size() - 2) == ": ")
      EXPECT_EQ(what.substr(0, text.size()), text) << what;
    else
      EXPECT_EQ(what, text);
  }
}

struct Trio : ::testing::Test {
  MlsClient alice{"alice"}, bob{"bob"}, carol{"carol"};
  Bytes g = id("channel-1");

  void SetUp() override {
    alice.createGroup(g);
    auto out = alice.addMembers(g, pack_key_packages({bob.keyPackage(), carol.keyPackage()}));
    EXPECT_EQ(bob.join(out.welcome), g);
    EXPECT_EQ(carol.join(out.welcome), g);
  }
};

TEST_F(Trio, MessagesFlowAndKeysAreSingleUse) {
  auto m = alice.encrypt(g, id("hello"));
  EXPECT_EQ(bob.decrypt(g, m), id("hello"));
  EXPECT_EQ(carol.decrypt(g, m), id("hello"));
  expect_error([&] { bob.decrypt(g, m); }, "process: ");
  expect_error([&] { alice.decrypt(g, m); }, "process: ");
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), bob.members(g));
}

TEST_F(Trio, RemoveMembers) {
  auto before = alice.epoch(g);
  expect_error([&] { alice.removeMembers(g, {"dave", "erin"}); }, "no matching members to remove");
  EXPECT_EQ(alice.epoch(g), before);
  expect_error([&] { alice.removeMembers(id("nope"), {"bob"}); }, "unknown group");
  auto commit = alice.removeMembers(g, {"carol", "dave"});
  bob.processCommit(g, commit);
  carol.processCommit(g, commit);
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), bob.members(g));
  EXPECT_EQ(alice.epoch(g), bob.epoch(g));
  expect_error([&] { carol.encrypt(g, id("x")); }, "encrypt: ");
  auto m = bob.encrypt(g, id("after"));
  EXPECT_EQ(alice.decrypt(g, m), id("after"));
  expect_error([&] { carol.decrypt(g, m); }, "process: ");
}

TEST_F(Trio, WrongMessageKinds) {
  MlsClient dave("dave");
  auto out = alice.addMember(g, dave.keyPackage());
  expect_error([&] { dave.join(out.commit); }, "message is not a Welcome");
  expect_error([&] { dave.join(Bytes{1, 2, 3}); }, "welcome de: ");
  auto epoch = bob.epoch(g);
  expect_error([&] { bob.decrypt(g, out.commit); }, "not an application message");
  EXPECT_EQ(bob.epoch(g), epoch);
  expect_error([&] { carol.processCommit(g, out.welcome); }, "to protocol: ");
  carol.processCommit(g, out.commit);
  EXPECT_EQ(carol.epoch(g), epoch + 1);

  // An application message given to processCommit is used up without changing the epoch.
  auto m = alice.encrypt(g, id("app"));
  carol.processCommit(g, m);
  EXPECT_EQ(carol.epoch(g), epoch + 1);
  expect_error([&] { carol.decrypt(g, m); }, "process: ");

  // With no past epochs kept, a message of an epoch already left cannot be read.
  auto old = alice.encrypt(g, id("old"));
  auto commit = alice.removeMembers(g, {"dave"});
  carol.processCommit(g, commit);
  expect_error([&] { carol.decrypt(g, old); }, "process: ");
}

TEST_F(Trio, PackedKeyPackageLists) {
  MlsClient dave("dave"), erin("erin-with-a-longer-name");
  auto kp1 = dave.keyPackage(), kp2 = erin.keyPackage();
  auto packed = pack_key_packages({kp1, kp2});
  EXPECT_EQ(packed.size(), 8 + kp1.size() + kp2.size());
  Bytes cut(packed.begin(), packed.end() - 1);
  expect_error([&] { alice.addMembers(g, cut); }, "malformed key-package blob");
  for (int stray = 1; stray <= 3; ++stray) {
    auto p = packed;
    p.insert(p.end(), stray, 0);
    expect_error([&] { alice.addMembers(g, p); }, "malformed key-package blob");
  }
  // Input is checked before the group is looked up.
  expect_error([&] { alice.addMembers(id("nope"), cut); }, "malformed key-package blob");
  expect_error([&] { alice.addMembers(id("nope"), pack_key_packages({Bytes{1, 2}})); }, "kp de: ");
  expect_error([&] { alice.addMembers(id("nope"), packed); }, "unknown group");
  expect_error([&] { alice.addMembers(g, {}); }, "add_members: ");
  auto epoch = alice.epoch(g);
  auto out = alice.addMembers(g, packed);
  EXPECT_EQ(alice.epoch(g), epoch + 1);
  dave.join(out.welcome);
  erin.join(out.welcome);
  bob.processCommit(g, out.commit);
  EXPECT_EQ(erin.members(g).size(), 5u);
  EXPECT_EQ(dave.decrypt(g, erin.encrypt(g, id("hi"))), id("hi"));
  // The key package was consumed by the first join.
  expect_error([&] { dave.join(out.welcome); }, "staged welcome: ");
}

// Identities sized so the two key packages are 300 and 310 bytes long: the list is 618 bytes.
TEST(Engine, PackedListOf300And310ByteKeyPackages) {
  auto sized = [](size_t want) {
    size_t base = MlsClient("x").keyPackage().size() - 1;
    // The size grows with the identity, by one more once its length prefix needs two bytes.
    for (size_t n : {want - base, want - base - 1}) {
      auto c = std::make_unique<MlsClient>(std::string(n, 'x'));
      auto kp = c->keyPackage();
      if (kp.size() == want) return std::make_pair(std::move(c), kp);
    }
    throw std::runtime_error("no identity length gives that size");
  };
  auto [c1, kp1] = sized(300);
  auto [c2, kp2] = sized(310);
  auto packed = pack_key_packages({kp1, kp2});
  EXPECT_EQ(packed.size(), 618u);
  MlsClient alice("alice");
  alice.createGroup(id("g"));
  auto out = alice.addMembers(id("g"), packed);
  EXPECT_EQ(c1->join(out.welcome), id("g"));
  EXPECT_EQ(c2->join(out.welcome), id("g"));
  EXPECT_EQ(alice.members(id("g")).size(), 3u);
  EXPECT_EQ(alice.epoch(id("g")), 1u);
}

TEST(Engine, KeyPackageLifetimeUsesTheClock) {
  uint64_t now = 1'800'000'000;
  MlsClient alice("alice", [&] { return now; });
  MlsClient bob("bob", [&] { return now; });
  alice.createGroup(id("g"));
  auto kp = bob.keyPackage();
  now += MlsClient::kLifetimeAfter + 1;
  expect_error([&] { alice.addMember(id("g"), kp); }, "kp validate: ");
  now -= 2;
  EXPECT_NO_THROW(alice.addMember(id("g"), kp));
}

TEST_F(Trio, ExportImport) {
  alice.createGroup(id("second"));
  auto blob = bob.exportState();
  auto restored = MlsClient::importState(blob);
  EXPECT_EQ(restored->identity(), "bob");
  EXPECT_EQ(restored->members(g), bob.members(g));
  EXPECT_EQ(restored->groupIds(), bob.groupIds());
  auto m = alice.encrypt(g, id("next"));
  EXPECT_EQ(restored->decrypt(g, m), id("next"));
  // The restored client can still sign: its commit is accepted by the others.
  auto commit = restored->removeMembers(g, {"carol"});
  alice.processCommit(g, commit);
  EXPECT_EQ(alice.members(g), restored->members(g));

  // Unconsumed key packages survive an export.
  MlsClient dave("dave");
  auto kp = dave.keyPackage();
  auto dave2 = MlsClient::importState(dave.exportState());
  auto out = alice.addMember(g, kp);
  EXPECT_EQ(dave2->join(out.welcome), g);
}

// Splits a packed exportChanges result into its base and its (id, record) pairs.
struct Changes {
  Bytes base;
  std::vector<std::pair<Bytes, Bytes>> groups;
};
Changes changes_of(MlsClient& c) {
  auto parts = unpack_key_packages(c.exportChanges());
  Changes out{parts.at(0), {}};
  for (size_t i = 1; i + 1 < parts.size(); i += 2) out.groups.emplace_back(parts[i], parts[i + 1]);
  return out;
}
Bytes pack_groups(const std::vector<std::pair<Bytes, Bytes>>& groups) {
  std::vector<Bytes> flat;
  for (const auto& [gid, rec] : groups) {
    flat.push_back(gid);
    flat.push_back(rec);
  }
  return pack_key_packages(flat);
}

TEST_F(Trio, RecordsCarryOnlyWhatChanged) {
  alice.createGroup(id("second"));
  auto first = changes_of(alice);  // a fresh client: everything
  EXPECT_FALSE(first.base.empty());
  ASSERT_EQ(first.groups.size(), 2u);
  EXPECT_TRUE(changes_of(alice).base.empty());
  EXPECT_TRUE(changes_of(alice).groups.empty());

  auto m = alice.encrypt(g, id("one"));
  auto after = changes_of(alice);
  EXPECT_TRUE(after.base.empty());
  ASSERT_EQ(after.groups.size(), 1u);
  EXPECT_EQ(after.groups[0].first, g);
  alice.keyPackage();
  auto kp = changes_of(alice);
  EXPECT_FALSE(kp.base.empty());
  EXPECT_TRUE(kp.groups.empty());

  // base plus the latest record of each group rebuilds a client that goes on where it stopped
  std::map<Bytes, Bytes> latest;
  for (const auto* c : {&first, &after})
    for (const auto& [gid, rec] : c->groups) latest[gid] = rec;
  auto restored = MlsClient::importRecords(kp.base, pack_groups({latest.begin(), latest.end()}));
  EXPECT_EQ(restored->groupIds(), alice.groupIds());
  EXPECT_TRUE(changes_of(*restored).groups.empty());
  EXPECT_EQ(bob.decrypt(g, m), id("one"));
  EXPECT_EQ(bob.decrypt(g, restored->encrypt(g, id("two"))), id("two"));

  // a client imported from one whole blob has not been stored as records yet
  auto whole = MlsClient::importState(bob.exportState());
  auto all = changes_of(*whole);
  EXPECT_FALSE(all.base.empty());
  EXPECT_EQ(all.groups.size(), 1u);

  // a join changes the base (its key package is spent) and brings the group
  MlsClient dave("dave");
  auto dave_kp = dave.keyPackage();
  changes_of(dave);
  auto out = alice.addMember(g, dave_kp);
  dave.join(out.welcome);
  auto joined = changes_of(dave);
  EXPECT_FALSE(joined.base.empty());
  ASSERT_EQ(joined.groups.size(), 1u);

  expect_error([&] { MlsClient::importRecords(kp.base, pack_key_packages({g})); },
               "group records: id without a record");
  // a damaged record costs its own group only, when that group is used
  auto damaged = MlsClient::importRecords(
      kp.base, pack_groups({{g, Bytes{1, 2, 3}}, {id("second"), latest[id("second")]}}));
  EXPECT_EQ(damaged->groupIds(), (std::vector<std::string>{"channel-1", "second"}));
  EXPECT_EQ(damaged->members(id("second")), std::vector<std::string>{"alice"});
  expect_error([&] { damaged->members(g); }, "load group: ");
  expect_error([&] { damaged->encrypt(g, id("x")); }, "load group: ");
}

TEST(Engine, ImportErrors) {
  MlsClient alice("alice");
  alice.createGroup(id("g"));
  auto blob = alice.exportState();
  expect_error([&] { MlsClient::importState(Bytes(blob.begin(), blob.begin() + 3)); },
               "export: unexpected end");
  Bytes bad{0, 0, 0, 100};
  bad.insert(bad.end(), 20, 'a');
  expect_error([&] { MlsClient::importState(bad); }, "export: truncated field");
  Bytes latin{0, 0, 0, 1, 0xff};
  expect_error([&] { MlsClient::importState(latin); }, "identity utf8: ");
  // Identity and a public key but no entries: the signer is missing.
  Bytes nosigner{0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expect_error([&] { MlsClient::importState(nosigner); }, "signer key missing from storage");
  auto extra = blob;
  extra.push_back(7);
  EXPECT_NO_THROW(MlsClient::importState(extra));
}

TEST(Engine, CreateGroupReplacesExisting) {
  MlsClient alice("alice"), bob("bob");
  alice.createGroup(id("g"));
  auto out = alice.addMember(id("g"), bob.keyPackage());
  EXPECT_EQ(alice.members(id("g")).size(), 2u);
  alice.createGroup(id("g"));
  EXPECT_EQ(alice.members(id("g")), std::vector<std::string>{"alice"});
  EXPECT_EQ(alice.epoch(id("g")), 0u);
  auto restored = MlsClient::importState(alice.exportState());
  EXPECT_EQ(restored->members(id("g")), std::vector<std::string>{"alice"});
}

TEST(Engine, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy(Bytes{'a', 0xff, 'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy(to_bytes("gr\xC3\xBC\xC3\x9F")), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(utf8_lossy(Bytes{0xe2, 0x82}), "\xEF\xBF\xBD");
  EXPECT_FALSE(utf8_valid(Bytes{0xed, 0xa0, 0x80}));  // a surrogate
}

}  // namespace

namespace {
ErrorCode code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EngineError& e) {
    return e.code();
  }
  ADD_FAILURE() << "expected a failure";
  return ErrorCode::internal;
}
}  // namespace

// The code tells callers what kind of failure they had, whatever the text says.
TEST_F(Trio, FailuresCarryTheirCode) {
  MlsClient dave("dave"), outsider("outsider");
  auto in_time = alice.encrypt(g, id("now"));
  auto out = alice.addMember(g, dave.keyPackage());
  auto late = alice.encrypt(g, id("next epoch"));
  Bytes flipped = late;
  flipped.back() ^= 1;
  Bytes other_group = id("channel-2");
  outsider.createGroup(other_group);
  auto foreign = outsider.encrypt(other_group, id("elsewhere"));
  struct Case {
    const char* what;
    std::function<void()> fn;
    ErrorCode expect;
  };
  const std::vector<Case> cases = {
      {"a message cut short", [&] { bob.decrypt(g, Bytes{0, 1, 0, 2}); }, ErrorCode::malformed},
      {"another protocol version", [&] { bob.decrypt(g, Bytes{1, 2, 3}); }, ErrorCode::unsupported},
      {"a Welcome given as a commit", [&] { bob.processCommit(g, out.welcome); }, ErrorCode::malformed},
      {"a group this client does not hold", [&] { bob.decrypt(id("nope"), in_time); }, ErrorCode::unknown_group},
      {"a message of a later epoch", [&] { bob.decrypt(g, late); }, ErrorCode::wrong_epoch},
      {"another group's message", [&] { bob.decrypt(g, foreign); }, ErrorCode::wrong_group},
      {"a Welcome for none of this client's key packages", [&] { carol.join(out.welcome); }, ErrorCode::no_key_package},
      {"no staged commit", [&] { bob.mergePendingCommit(g); }, ErrorCode::no_pending},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.fn), c.expect) << c.what;
  bob.processCommit(g, out.commit);
  carol.processCommit(g, out.commit);
  EXPECT_EQ(code_of([&] { bob.decrypt(g, flipped); }), ErrorCode::bad_tag) << "a ciphertext changed in transit";
  EXPECT_EQ(code_of([&] { bob.processCommit(g, out.commit); }), ErrorCode::wrong_epoch) << "a commit applied already";
  auto removal = alice.removeMembers(g, {"carol"});
  carol.processCommit(g, removal);
  EXPECT_EQ(code_of([&] { carol.encrypt(g, id("x")); }), ErrorCode::not_member);
}

// A staged commit leaves the group where it was until merged; a refused one is dropped, and a
// commit of someone else's for the epoch makes it unmergeable.
TEST_F(Trio, StagedCommitsWaitForTheServer) {
  MlsClient dave("dave"), erin("erin");
  auto epoch = alice.epoch(g);
  auto staged = alice.stageAddMembers(g, pack_key_packages({dave.keyPackage()}));
  EXPECT_EQ(alice.epoch(g), epoch);
  auto still = alice.encrypt(g, id("still this epoch"));
  EXPECT_EQ(bob.decrypt(g, still), id("still this epoch"));
  alice.mergePendingCommit(g);
  EXPECT_EQ(alice.epoch(g), epoch + 1);
  bob.processCommit(g, staged.commit);
  carol.processCommit(g, staged.commit);
  EXPECT_EQ(dave.join(staged.welcome), g);
  EXPECT_EQ(bob.decrypt(g, alice.encrypt(g, id("together"))), id("together"));
  EXPECT_EQ(dave.decrypt(g, bob.encrypt(g, id("hello dave"))), id("hello dave"));

  // alice and bob race for the next epoch; bob's commit is taken, alice's refused.
  auto lost = alice.stageAddMembers(g, pack_key_packages({erin.keyPackage()}));
  auto won = bob.stageRemoveMembers(g, {"dave"});
  bob.mergePendingCommit(g);
  alice.clearPendingCommit(g);
  EXPECT_EQ(code_of([&] { alice.mergePendingCommit(g); }), ErrorCode::no_pending);
  alice.processCommit(g, won);
  carol.processCommit(g, won);
  EXPECT_EQ(alice.epoch(g), bob.epoch(g));
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), alice.members(g));
  (void)lost;  // refused by the server, so its Welcome never reaches erin
  EXPECT_EQ(carol.decrypt(g, alice.encrypt(g, id("one group"))), id("one group"));

  // Processing someone else's commit drops a staged one of the same epoch.
  auto mine = alice.stageAddMembers(g, pack_key_packages({erin.keyPackage()}));
  auto theirs = carol.removeMembers(g, {"bob"});
  alice.processCommit(g, theirs);
  EXPECT_EQ(code_of([&] { alice.mergePendingCommit(g); }), ErrorCode::no_pending);
  (void)mine;
}

// Secrets are wiped when destroyed, overwritten and moved from.
TEST(Secret, WipesWhatItHeld) {
  Secret a(Bytes(32, 0xab));
  const uint8_t* held = a.data();
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.data(), held) << "moving hands the buffer over without a copy";
  b.wipe();
  EXPECT_TRUE(b.empty());
  Secret c(Bytes(16, 0xcd));
  c = Bytes(8, 0x01);
  EXPECT_EQ(c.size(), 8u);
  EXPECT_TRUE(Secret(Bytes{1, 2, 3}) == Secret(Bytes{1, 2, 3}));
  EXPECT_FALSE(Secret(Bytes{1, 2, 3}) == Secret(Bytes{1, 2, 4}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
  // The wipe itself: the bytes in place are zero afterwards.
  Bytes raw(24, 0x5a);
  secure_wipe(raw.data(), raw.size());
  EXPECT_EQ(raw, Bytes(24, 0));
}
