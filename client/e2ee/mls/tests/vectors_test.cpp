// Runs every case of every interoperability vector file found in the vector folder (MLS_VECTORS_DIR
// in the environment, else the folder the build names): one runner per file kind, chosen by the
// file name, so a new file of a known kind needs no change here. A file of no known kind fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tarnholm/mls/group.h"
#include "tarnholm/mls/schedule.h"
#include "tarnholm/mls/tree.h"

#ifdef __EMSCRIPTEN__
#include <emscripten.h>
#endif

using namespace tarnholm::mls;
using json = nlohmann::json;

namespace tarnholm::mls {
// Reaches into a group to set up the epoch state the framing vectors describe.
struct GroupTestAccess {
  static Group blank(const CipherSuite& cs) { return Group(cs); }
  // The accessors return references, so a test assigns through them and the change lands in the
  // group's own members. They are valid only as long as the group passed in.
  static GroupContext& ctx(Group& g) { return g.ctx_; }
  static RatchetTree& tree(Group& g) { return g.tree_; }
  static EpochSecrets& secrets(Group& g) { return g.secrets_; }
  static SecretTree& secret_tree(Group& g) { return g.secret_tree_; }
  static uint32_t& own_leaf(Group& g) { return g.own_leaf_; }
  static Secret& sig_priv(Group& g) { return g.sig_priv_; }
  static AuthenticatedContent unprotect(Group& g, const MlsMessage& m) { return g.unprotect(m); }
  // Framing comes first and protection second, the same two steps for both wire formats; wf
  // travels inside the framed content, so protect is not told it again.
  static MlsMessage protect(Group& g, std::variant<Bytes, Proposal, Commit> content,
                            WireFormat wf) {
    return g.protect(g.frame(std::move(content), wf, {}));
  }
};
}  // namespace tarnholm::mls

namespace {

// An unset variable and an empty one are treated alike: both fall back to the folder compiled in
// through the macro of the same name.
std::string vectors_dir() {
#ifdef __EMSCRIPTEN__
  // The module's own environment is not the process's; ask Node for it.
  std::string dir = emscripten_run_script_string("process.env.MLS_VECTORS_DIR || ''");
#else
  const char* env = std::getenv("MLS_VECTORS_DIR");
  std::string dir = env ? env : "";
#endif
  return dir.empty() ? std::string(MLS_VECTORS_DIR) : dir;
}

// Both a file that cannot be opened and malformed JSON end in an exception. It leaves the runner's
// caller too, so gtest reports that one file as failed and goes on with the next.
json load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open vector file " + path);
  return json::parse(in);
}

Bytes hx(const json& j) {
  return from_hex(j.get<std::string>());
}

CipherSuite suite() {
  return CipherSuite(default_provider());
}

// Comparing the hex text instead of the raw bytes makes a failed check print two strings that can
// be searched for in the vector file.
#define EXPECT_HEX(a, b) EXPECT_EQ(to_hex(a), to_hex(b))

// Hashes and derivations are deterministic, so their output is compared with the file. Signing and
// HPKE encryption are checked through their inverse instead, since encryption draws a fresh
// ephemeral key and its output cannot match a stored one.
void RunCryptoBasics(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    const auto& r = c["ref_hash"];
    EXPECT_HEX(cs.ref_hash(r["label"].get<std::string>(), hx(r["value"])), hx(r["out"]));
    const auto& e = c["expand_with_label"];
    EXPECT_HEX(cs.expand_with_label(hx(e["secret"]), e["label"].get<std::string>(),
                                    hx(e["context"]), e["length"].get<size_t>()),
               hx(e["out"]));
    const auto& d = c["derive_secret"];
    EXPECT_HEX(cs.derive_secret(hx(d["secret"]), d["label"].get<std::string>()), hx(d["out"]));
    const auto& t = c["derive_tree_secret"];
    EXPECT_HEX(cs.derive_tree_secret(hx(t["secret"]), t["label"].get<std::string>(),
                                     t["generation"].get<uint32_t>(), t["length"].get<size_t>()),
               hx(t["out"]));
    const auto& s = c["sign_with_label"];
    // The file's signature is verified before one of our own. With only the second check, a
    // mistake made the same way in signing and verifying would cancel out and pass.
    EXPECT_TRUE(cs.verify_with_label(hx(s["pub"]), s["label"].get<std::string>(), hx(s["content"]),
                                     hx(s["signature"])));
    auto sig = cs.sign_with_label(hx(s["priv"]), s["label"].get<std::string>(), hx(s["content"]));
    EXPECT_TRUE(
        cs.verify_with_label(hx(s["pub"]), s["label"].get<std::string>(), hx(s["content"]), sig));
    const auto& x = c["encrypt_with_label"];
    auto label = x["label"].get<std::string>();
    // The stored ciphertext is opened first for the same reason: it ties decryption to foreign
    // bytes before the encrypt and decrypt pair is tested against itself.
    EXPECT_HEX(cs.decrypt_with_label(hx(x["priv"]), label, hx(x["context"]),
                                     {hx(x["kem_output"]), hx(x["ciphertext"])}),
               hx(x["plaintext"]));
    auto ct = cs.encrypt_with_label(hx(x["pub"]), label, hx(x["context"]), hx(x["plaintext"]));
    EXPECT_HEX(cs.decrypt_with_label(hx(x["priv"]), label, hx(x["context"]), ct),
               hx(x["plaintext"]));
  }
}

// Checks the variable-length size prefix alone, with no body behind it. Reading must use up the
// whole header, and writing the number back must give the same bytes, which also pins the shortest
// form: 63 is the single byte 3f, while 64 needs two, 40 40.
void RunDeserialization(const json& cases) {
  for (const auto& c : cases) {
    auto header = hx(c["vlbytes_header"]);
    Reader r(header);
    EXPECT_EQ(r.varint(), c["length"].get<uint64_t>());
    EXPECT_TRUE(r.done());
    Writer w;
    w.varint(c["length"].get<uint64_t>());
    EXPECT_HEX(w.bytes(), header);
  }
}

// Nodes sit in one array with leaves at even indices and parents at odd ones. For 4 leaves the
// width is 7 and the root is 3; left(3) is 1, right(3) is 5, and node 1 has parent 3 and sibling
// 5.
void RunTreeMath(const json& cases) {
  for (const auto& c : cases) {
    uint32_t n = c["n_leaves"];
    EXPECT_EQ(tarnholm::mls::tm::node_width(n), c["n_nodes"].get<uint32_t>());
    EXPECT_EQ(tarnholm::mls::tm::root(n), c["root"].get<uint32_t>());
    for (uint32_t x = 0; x < tarnholm::mls::tm::node_width(n); ++x) {
      // The file writes null where a relation does not exist, here mapped to -1. The 64-bit type
      // keeps -1 apart from all 32-bit node indices.
      auto opt = [](const json& j) { return j.is_null() ? -1 : j.get<int64_t>(); };
      // The leaf and root tests come before the calls, so left and right are not asked about a
      // leaf, nor parent and sibling about the root.
      EXPECT_EQ(tarnholm::mls::tm::is_leaf(x) ? -1 : int64_t(tarnholm::mls::tm::left(x)),
                opt(c["left"][x]));
      EXPECT_EQ(tarnholm::mls::tm::is_leaf(x) ? -1 : int64_t(tarnholm::mls::tm::right(x)),
                opt(c["right"][x]));
      EXPECT_EQ(x == tarnholm::mls::tm::root(n) ? -1 : int64_t(tarnholm::mls::tm::parent(x, n)),
                opt(c["parent"][x]));
      EXPECT_EQ(x == tarnholm::mls::tm::root(n) ? -1 : int64_t(tarnholm::mls::tm::sibling(x, n)),
                opt(c["sibling"][x]));
    }
  }
}

void RunSecretTree(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    const auto& sd = c["sender_data"];
    auto sample = hx(sd["ciphertext"]);
    // The sender data key and nonce are bound to a sample from the start of the ciphertext, at
    // most one hash length long. A shorter ciphertext is used whole, without padding.
    if (sample.size() > CipherSuite::kHashLen) sample.resize(CipherSuite::kHashLen);
    EXPECT_HEX(
        cs.expand_with_label(hx(sd["sender_data_secret"]), "key", sample, CipherSuite::kKeyLen),
        hx(sd["key"]));
    EXPECT_HEX(
        cs.expand_with_label(hx(sd["sender_data_secret"]), "nonce", sample, CipherSuite::kNonceLen),
        hx(sd["nonce"]));
    uint32_t n = uint32_t(c["leaves"].size());
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        // Each entry gets a new tree, because taking a key moves the ratchets on. The result then
        // depends on the leaf and generation alone, not on the order of entries in the file, and
        // the tree has to reach the generation from its starting state.
        SecretTree st(cs, hx(c["encryption_secret"]), n, 0, 1u << 31);
        uint32_t gen = g["generation"];
        // Handshake and application keys come from separate ratchets of the same leaf, so asking
        // for both at one generation is no reuse.
        auto hs = st.get(cs, leaf, SecretTree::Kind::handshake, gen);
        auto app = st.get(cs, leaf, SecretTree::Kind::application, gen);
        EXPECT_HEX(hs.key, hx(g["handshake_key"]));
        EXPECT_HEX(hs.nonce, hx(g["handshake_nonce"]));
        EXPECT_HEX(app.key, hx(g["application_key"]));
        EXPECT_HEX(app.nonce, hx(g["application_nonce"]));
      }
    }
  }
}

// Epochs of a case form a chain: the init secret derived in one is an input of the next. They must
// run in file order, and a wrong init secret makes the later epochs fail as well, so the first
// mismatch is the one to look at.
void RunKeySchedule(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    Secret init = hx(c["initial_init_secret"]);
    uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      GroupContext ctx;
      ctx.group_id = hx(c["group_id"]);
      // The file does not store the epoch number; it is counted from 0 for each case, so the third
      // entry is hashed as epoch 2.
      ctx.epoch = epoch++;
      ctx.tree_hash = hx(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hx(e["confirmed_transcript_hash"]);
      auto ctx_bytes = encode(ctx);
      // The encoded context feeds the derivations below, so it is compared first. If this check
      // fails, the secrets after it are expected to differ too.
      EXPECT_HEX(ctx_bytes, hx(e["group_context"]));
      auto s =
          EpochSecrets::derive(cs, init, hx(e["commit_secret"]), hx(e["psk_secret"]), ctx_bytes);
      EXPECT_HEX(s.joiner, hx(e["joiner_secret"]));
      EXPECT_HEX(s.welcome, hx(e["welcome_secret"]));
      EXPECT_HEX(s.init, hx(e["init_secret"]));
      EXPECT_HEX(s.sender_data, hx(e["sender_data_secret"]));
      EXPECT_HEX(s.encryption, hx(e["encryption_secret"]));
      EXPECT_HEX(s.exporter, hx(e["exporter_secret"]));
      EXPECT_HEX(s.authentication, hx(e["epoch_authenticator"]));
      EXPECT_HEX(s.external, hx(e["external_secret"]));
      EXPECT_HEX(s.confirmation, hx(e["confirmation_key"]));
      EXPECT_HEX(s.membership, hx(e["membership_key"]));
      EXPECT_HEX(s.resumption, hx(e["resumption_psk"]));
      // The external secret serves as seed for a key pair, and the file holds just the public
      // half.
      EXPECT_HEX(cs.derive_hpke_keypair(s.external).pub, hx(e["external_pub"]));
      const auto& x = e["exporter"];
      // The upstream generator feeds the label's hex text itself to the exporter.
      EXPECT_HEX(mls_export(cs, s.exporter, x["label"].get<std::string>(), hx(x["context"]),
                            x["length"].get<size_t>()),
                 hx(x["secret"]));
      // Carries the chain on with the derived value, not the file's, so the link between epochs is
      // tested as well.
      init = s.init;
    }
  }
}

// Entries keep their file order, because MLS mixes the position of a key and the number of keys
// into the result. The same keys in another order give another secret.
void RunPskSecret(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    std::vector<PskEntry> psks;
    for (const auto& p : c["psks"]) {
      PskEntry e;
      e.id.type = PskType::external;
      e.id.psk_id = hx(p["psk_id"]);
      e.id.psk_nonce = hx(p["psk_nonce"]);
      e.secret = hx(p["psk"]);
      psks.push_back(e);
    }
    EXPECT_HEX(psk_secret(cs, psks), hx(c["psk_secret"]));
  }
}

// Follows the two hashes through one commit: the old interim hash and the commit content give the
// confirmed hash, and that hash with the confirmation tag gives the new interim hash. The output
// of the first step is passed to the second, as in a running group.
void RunTranscriptHashes(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    auto ac = decode<AuthenticatedContent>(hx(c["authenticated_content"]));
    EXPECT_HEX(encode(ac), hx(c["authenticated_content"]));
    auto confirmed = confirmed_transcript_hash(cs, hx(c["interim_transcript_hash_before"]), ac);
    EXPECT_HEX(confirmed, hx(c["confirmed_transcript_hash_after"]));
    // The tag inside the commit is a MAC over the confirmed hash, so it serves as the expected
    // value. This shows that hash and key belong to the same epoch.
    EXPECT_HEX(cs.mac(hx(c["confirmation_key"]), confirmed), ac.auth.confirmation_tag);
    EXPECT_HEX(interim_transcript_hash(cs, confirmed, ac.auth.confirmation_tag),
               hx(c["interim_transcript_hash_after"]));
  }
}

template <class T>
void roundtrip(const json& c, const char* field) {
  // Names the field in a failure message; without it, the checks for many fields would all point
  // at the same line of this helper.
  SCOPED_TRACE(field);
  auto b = hx(c[field]);
  // Only the bytes are compared, not the decoded values. A field that is dropped, reordered or
  // given another length form on the way through shows up as a difference.
  EXPECT_HEX(encode(decode<T>(b)), b);
}

// Proposal bodies in the file come without their type; decode them as a typed Proposal.
void proposal_roundtrip(const json& c, const char* field, uint16_t type) {
  SCOPED_TRACE(field);
  Writer w;
  // The type goes in front of the body with no length between them. A remove proposal has type 3,
  // so the body 00000001 is decoded as 000300000001, and the same six bytes must come back.
  w.u16(type);
  w.raw(hx(c[field]));
  auto p = decode<Proposal>(w.bytes());
  EXPECT_HEX(encode(p), w.bytes());
}

struct U32Box {
  uint32_t v;
  void encode(Writer& w) const { w.u32(v); }
  static U32Box decode(Reader& r) { return {r.u32()}; }
};

// The type argument must match how a field is stored: some carry the outer MlsMessage wrapper,
// others, such as the tree, the group secrets and the commit, are bare structures.
void RunMessages(const json& cases) {
  for (const auto& c : cases) {
    roundtrip<MlsMessage>(c, "mls_welcome");
    roundtrip<MlsMessage>(c, "mls_group_info");
    roundtrip<MlsMessage>(c, "mls_key_package");
    roundtrip<RatchetTree>(c, "ratchet_tree");
    roundtrip<GroupSecrets>(c, "group_secrets");
    proposal_roundtrip(c, "add_proposal", proposal_type::add);
    proposal_roundtrip(c, "update_proposal", proposal_type::update);
    proposal_roundtrip(c, "remove_proposal", proposal_type::remove);
    proposal_roundtrip(c, "pre_shared_key_proposal", proposal_type::psk);
    proposal_roundtrip(c, "re_init_proposal", proposal_type::reinit);
    proposal_roundtrip(c, "external_init_proposal", proposal_type::external_init);
    proposal_roundtrip(c, "group_context_extensions_proposal",
                       proposal_type::group_context_extensions);
    roundtrip<Commit>(c, "commit");
    roundtrip<MlsMessage>(c, "public_message_application");
    roundtrip<MlsMessage>(c, "public_message_proposal");
    roundtrip<MlsMessage>(c, "public_message_commit");
    roundtrip<MlsMessage>(c, "private_message");
  }
}

void RunTreeValidation(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    auto tree = decode<RatchetTree>(hx(c["tree"]));
    // The hash and resolution lists run in parallel and are indexed by node, not by leaf, so leaf
    // 1 is entry 2.
    for (uint32_t x = 0; x < c["tree_hashes"].size(); ++x) {
      EXPECT_HEX(tree.node_hash(cs, x, {}), hx(c["tree_hashes"][x]));
      std::vector<uint32_t> res;
      for (const auto& v : c["resolutions"][x]) res.push_back(v);
      // The order of a resolution counts, since path secrets are encrypted to its nodes in that
      // order. A blank node 1 above two filled leaves must give 0, then 2.
      EXPECT_EQ(tree.resolution(x), res);
    }
    // The validation reports a bad tree by throwing. It needs the group id because leaf signatures
    // made by an update or a commit cover it.
    EXPECT_NO_THROW(tree.validate(cs, hx(c["group_id"])));
  }
}

// Applies one proposal straight to the tree, with no group around it. Comparing the encoding as
// well as the hash also catches a tree left with the wrong width after an add or a remove.
void RunTreeOperations(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    auto tree = decode<RatchetTree>(hx(c["tree_before"]));
    EXPECT_HEX(tree.tree_hash(cs), hx(c["tree_hash_before"]));
    auto p = decode<Proposal>(hx(c["proposal"]));
    // Only an update uses the sender, as it replaces the sender's own leaf; a remove names its
    // target itself.
    uint32_t sender = c["proposal_sender"];
    if (auto* a = std::get_if<Add>(&p.v))
      tree.add_leaf(a->key_package.leaf_node);
    else if (auto* u = std::get_if<Update>(&p.v))
      tree.replace_leaf(sender, u->leaf_node);
    else if (auto* r = std::get_if<Remove>(&p.v))
      tree.remove_leaf(r->removed);
    EXPECT_HEX(encode(tree), hx(c["tree_after"]));
    EXPECT_HEX(tree.tree_hash(cs), hx(c["tree_hash_after"]));
  }
}

// Three rounds for each case: the private keys must fit the public tree, the file's paths must be
// readable by an onlooker and by the members, and paths made here must be readable by the other
// members.
void RunTreeKem(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    auto tree = decode<RatchetTree>(hx(c["ratchet_tree"]));
    auto group_id = hx(c["group_id"]);
    // The tree is a parameter because path secrets are encrypted under a context holding the hash
    // of the tree after the path is applied. The caller cannot know that hash in advance, so the
    // path code is given a function to call.
    auto provisional = [&](const RatchetTree& t) {
      GroupContext ctx;
      ctx.group_id = group_id;
      ctx.epoch = c["epoch"];
      ctx.tree_hash = t.tree_hash(cs);
      ctx.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
      return encode(ctx);
    };
    // Collects a member's private keys by node index. The leaf key is stored as it is, under node
    // 2 * index, so leaf 3 goes to node 6; a parent's key is derived from its path secret through
    // the "node" label.
    auto privs_of = [&](const json& lp) {
      std::map<uint32_t, Secret> privs;
      privs[tarnholm::mls::tm::leaf_node(lp["index"])] = hx(lp["encryption_priv"]);
      for (const auto& ps : lp["path_secrets"])
        privs[ps["node"]] =
            cs.derive_hpke_keypair(cs.derive_secret(hx(ps["path_secret"]), "node")).priv;
      return privs;
    };
    // Catches a wrong derivation here, before it appears below as a path that cannot be decrypted.
    for (const auto& lp : c["leaves_private"])
      for (const auto& [x, priv] : privs_of(lp))
        EXPECT_HEX(cs.provider().x25519_public(priv), tree.nodes[x]->encryption_key());
    for (const auto& u : c["update_paths"]) {
      uint32_t sender = u["sender"];
      auto path = decode<UpdatePath>(hx(u["update_path"]));
      {
        // An onlooker has no leaf and no private keys, so it can apply just the public part of the
        // path. Its tree hash must still equal that of the members.
        auto t = tree;
        std::map<uint32_t, Secret> none;
        receive_update_path(cs, t, sender, path, std::nullopt, none, {}, provisional);
        EXPECT_HEX(t.tree_hash(cs), hx(u["tree_hash_after"]));
      }
      for (const auto& lp : c["leaves_private"]) {
        uint32_t idx = lp["index"];
        // A path holds no ciphertext for its own sender, so the sender cannot take part as
        // receiver.
        if (idx == sender) continue;
        // Processing a path changes the tree and the keys. Each member works on copies, or the
        // second one would start from a tree that already has the path applied.
        auto t = tree;
        auto privs = privs_of(lp);
        Secret lca;
        auto commit_secret =
            receive_update_path(cs, t, sender, path, idx, privs, {}, provisional, &lca);
        // Checks the secret this member recovered, listed in the file by leaf index. If it matches
        // and the commit secret does not, the error lies in the steps from there up to the root.
        EXPECT_HEX(lca, hx(u["path_secrets"][idx]));
        EXPECT_HEX(commit_secret, hx(u["commit_secret"]));
        EXPECT_HEX(t.tree_hash(cs), hx(u["tree_hash_after"]));
      }
    }
    // Fresh paths from every member with private keys must be readable by all the others.
    for (const auto& from : c["leaves_private"]) {
      // The sender's copy takes the new path, while the original stays as it was for the receivers
      // below to start from.
      auto t = tree;
      auto privs = privs_of(from);
      auto created = create_update_path(cs, t, from["index"], hx(from["signature_priv"]), group_id,
                                        privs, {}, provisional);
      // Receivers are given the path after a trip through its encoding, so they see only what
      // would travel.
      auto wire = decode<UpdatePath>(encode(created.path));
      for (const auto& to : c["leaves_private"]) {
        if (to["index"] == from["index"]) continue;
        auto t2 = tree;
        auto privs2 = privs_of(to);
        EXPECT_HEX(receive_update_path(cs, t2, from["index"], wire, to["index"].get<uint32_t>(),
                                       privs2, {}, provisional),
                   created.commit_secret);
        EXPECT_HEX(t2.tree_hash(cs), t.tree_hash(cs));
      }
      EXPECT_TRUE(t.parent_hashes_valid(cs));
    }
  }
}

void RunMessageProtection(const json& cases) {
  auto cs = suite();
  using A = GroupTestAccess;
  for (const auto& c : cases) {
    // Builds just enough of a group to open or make one message, skipping creation and joining.
    // Protecting and opening use up ratchet keys, so a new group is made for each message and
    // side.
    auto fresh = [&](uint32_t own) {
      Group g = A::blank(cs);
      auto& ctx = A::ctx(g);
      ctx.group_id = hx(c["group_id"]);
      ctx.epoch = c["epoch"];
      ctx.tree_hash = hx(c["tree_hash"]);
      ctx.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
      // Two members; the sender of every message is leaf 1.
      for (int i = 0; i < 2; ++i) {
        LeafNode ln;
        ln.encryption_key = cs.hpke_keypair().pub;
        // Only the sender's signature is ever checked, so leaf 1 needs the file's key and the
        // other leaf can have a random one.
        ln.signature_key = i == 1 ? hx(c["signature_pub"]) : cs.signature_keypair().pub;
        A::tree(g).add_leaf(ln);
      }
      A::secrets(g).sender_data = hx(c["sender_data_secret"]);
      A::secrets(g).membership = hx(c["membership_key"]);
      // The leaf count of 2 must agree with the two leaves added above, since it fixes the shape
      // of the tree the message keys are derived from.
      A::secret_tree(g) = SecretTree(cs, hx(c["encryption_secret"]), 2, 5, 1000);
      A::own_leaf(g) = own;
      A::sig_priv(g) = hx(c["signature_priv"]);
      return g;
    };
    // The encoded body of application data has a length in front, which the file's plain text
    // lacks, so it is taken off here: 026869 becomes 6869. Proposals and commits are compared as
    // encoded.
    auto body = [](const AuthenticatedContent& ac) {
      Writer w;
      ac.content.encode_body(w);
      Bytes b = w.take();
      if (ac.content.content_type() == ContentType::application) {
        Reader r(b);
        return r.opaque();
      }
      return b;
    };
    for (std::string kind : {"proposal", "commit", "application"}) {
      SCOPED_TRACE(kind);
      auto expected = hx(c[kind]);
      std::vector<std::string> forms{"_priv"};
      // MLS allows application data only in encrypted messages, so the file has no public form of
      // it, and the sending loop below skips that pair as well.
      if (kind != "application") forms.push_back("_pub");
      for (const auto& form : forms) {
        Group receiver = fresh(0);
        auto msg = decode<MlsMessage>(hx(c[kind + form]));
        EXPECT_HEX(body(A::unprotect(receiver, msg)), expected);
      }
      std::variant<Bytes, Proposal, Commit> content;
      if (kind == "proposal")
        content = decode<Proposal>(expected);
      else if (kind == "commit")
        content = decode<Commit>(expected);
      else
        content = expected;
      for (auto wf : {WireFormat::private_message, WireFormat::public_message}) {
        if (kind == "application" && wf == WireFormat::public_message) continue;
        // Keys are indexed by sender, so the two groups differ in their own leaf: 1 sends and 0
        // receives.
        Group sender = fresh(1), receiver = fresh(0);
        auto msg = A::protect(sender, content, wf);
        auto rt = decode<MlsMessage>(encode(msg));
        EXPECT_HEX(body(A::unprotect(receiver, rt)), expected);
      }
    }
  }
}

// Opens a Welcome by hand instead of through Group::join, so a failure points at one step: find
// our entry, decrypt the group secrets, derive the welcome key, open the group info, then check
// signature and tag.
void RunWelcome(const json& cases) {
  auto cs = suite();
  for (const auto& c : cases) {
    auto kp = std::get<KeyPackage>(decode<MlsMessage>(hx(c["key_package"])).body);
    auto welcome = std::get<Welcome>(decode<MlsMessage>(hx(c["welcome"])).body);
    auto ref = kp.ref(cs);
    auto it = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                           [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
    // An assertion returns from the runner, so the remaining cases are not tried. That is needed
    // here, as the entry is dereferenced next.
    ASSERT_NE(it, welcome.secrets.end());
    // The encrypted group info serves as the context of this decryption, which ties the two parts
    // of the Welcome together: swapping either one makes it fail.
    auto gs = decode<GroupSecrets>(cs.decrypt_with_label(
        hx(c["init_priv"]), "Welcome", welcome.encrypted_group_info, it->encrypted_group_secrets));
    // The zero value takes the place of a PSK secret, meaning no PSKs are used. The call to
    // from_joiner below must be given the same value, or the two derivations part ways.
    auto member = cs.extract(gs.joiner_secret, cs.zero());
    auto ws = cs.derive_secret(member, "welcome");
    auto gi_bytes = cs.provider().aes128gcm_open(welcome_key(cs, ws), welcome_nonce(cs, ws), {},
                                                 welcome.encrypted_group_info);
    ASSERT_TRUE(gi_bytes);
    auto gi = decode<GroupInfo>(*gi_bytes);
    EXPECT_TRUE(cs.verify_with_label(hx(c["signer_pub"]), "GroupInfoTBS", gi.tbs(), gi.signature));
    auto secrets =
        EpochSecrets::from_joiner(cs, gs.joiner_secret, cs.zero(), encode(gi.group_context));
    // A matching tag shows that the joiner secret and the group context belong to the same epoch.
    EXPECT_HEX(cs.mac(secrets.confirmation, gi.group_context.confirmed_transcript_hash),
               gi.confirmation_tag);
  }
}

// Joins from a Welcome and then only follows along, without sending. The epoch authenticator is
// compared after the join and after each commit, which covers the whole key schedule with one
// value.
void RunPassiveClient(const json& cases) {
  auto cs = suite();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    KeyPackageBundle kpb;
    kpb.key_package = std::get<KeyPackage>(decode<MlsMessage>(hx(c["key_package"])).body);
    kpb.init_priv = hx(c["init_priv"]);
    kpb.encryption_priv = hx(c["encryption_priv"]);
    auto welcome = std::get<Welcome>(decode<MlsMessage>(hx(c["welcome"])).body);
    std::optional<RatchetTree> tree;
    // A null tree means that it is not delivered separately; join is then given a null pointer and
    // has to take the tree from the Welcome.
    if (!c["ratchet_tree"].is_null()) tree = decode<RatchetTree>(hx(c["ratchet_tree"]));
    std::map<Bytes, Bytes> psks;
    for (const auto& p : c["external_psks"]) psks[hx(p["psk_id"])] = hx(p["psk"]);
    GroupConfig cfg;
    cfg.resumption_psks = 32;
    cfg.encrypt_handshake = false;
    try {
      auto g = Group::join(cs, cfg, welcome, kpb, hx(c["signature_priv"]), tree ? &*tree : nullptr,
                           psks);
      EXPECT_HEX(g.epoch_authenticator(), hx(c["initial_epoch_authenticator"]));
      for (const auto& e : c["epochs"]) {
        // Proposals go in before the commit, because a commit may name them by reference and can
        // be resolved only if they are already known.
        for (const auto& p : e["proposals"]) g.process(decode<MlsMessage>(hx(p)));
        auto res = g.process(decode<MlsMessage>(hx(e["commit"])));
        // Processing a commit only stages it; the group enters the new epoch at the merge, so the
        // authenticator is read after it. If the message was not a commit, std::get throws and the
        // case fails.
        g.merge(std::get<StagedCommit>(std::move(res.content)));
        EXPECT_HEX(g.epoch_authenticator(), hx(e["epoch_authenticator"]));
      }
    } catch (const std::exception& ex) {
      // Catching here limits an exception to its own case: it is recorded with the case number
      // from the trace, and the loop goes on.
      ADD_FAILURE() << ex.what();
    }
  }
}

// File kinds by the start of their name; the longest matching start wins.
const std::map<std::string, std::function<void(const json&)>>& runners() {
  // The table is static, so the pointer to a runner that the test keeps stays valid after the
  // lookup loop.
  static const std::map<std::string, std::function<void(const json&)>> table = {
      {"crypto-basics", RunCryptoBasics},
      {"deserialization", RunDeserialization},
      {"tree-math", RunTreeMath},
      {"secret-tree", RunSecretTree},
      {"key-schedule", RunKeySchedule},
      {"psk_secret", RunPskSecret},
      {"transcript-hashes", RunTranscriptHashes},
      {"messages", RunMessages},
      {"tree-validation", RunTreeValidation},
      {"tree-operations", RunTreeOperations},
      {"treekem", RunTreeKem},
      {"message-protection", RunMessageProtection},
      {"welcome", RunWelcome},
      {"passive-client-", RunPassiveClient},
  };
  return table;
}

// Runs while the tests are being set up, outside any test body. The error code makes a missing
// folder yield an empty list instead of an exception at that point.
std::vector<std::string> vector_files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vectors_dir(), ec))
    if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
  // Directory order differs between systems; sorting gives the tests a stable order.
  std::sort(files.begin(), files.end());
  // An empty or missing folder is a failure, not a pass on nothing.
  if (files.empty()) files.push_back("(no vector files in " + vectors_dir() + ")");
  return files;
}

class MlsVectorFile : public ::testing::TestWithParam<std::string> {};

TEST_P(MlsVectorFile, EveryCasePasses) {
  const auto& file = GetParam();
  const auto path = vectors_dir() + "/" + file;
  ASSERT_TRUE(std::filesystem::exists(path)) << file;
  const std::function<void(const json&)>* runner = nullptr;
  size_t best = 0;
  // rfind with position 0 matches only at the start of the name, so passive-client-random.json
  // finds the kind "passive-client-".
  for (const auto& [kind, run] : runners())
    if (file.rfind(kind, 0) == 0 && kind.size() > best) {
      best = kind.size();
      runner = &run;
    }
  ASSERT_NE(runner, nullptr) << "no runner for the kind of vector file " << file;
  const json cases = load(path);
  // The runners loop over the cases, so an empty array would pass without a single check.
  ASSERT_TRUE(cases.is_array() && !cases.empty()) << file << " holds no cases";
  (*runner)(cases);
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  // gtest accepts only letters, digits and underscores, and names must be unique: tree-math.json
  // becomes tree_math. A name without .json is kept whole, as rfind then returns npos. The cast is
  // needed because isalnum is undefined for negative char values.
  for (char ch : info.param.substr(0, info.param.rfind(".json")))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name.empty() ? "none" : name;
}

INSTANTIATE_TEST_SUITE_P(MlsVectors, MlsVectorFile, ::testing::ValuesIn(vector_files()), test_name);

}  // namespace
