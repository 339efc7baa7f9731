/*
 * Runs MLS groups for one client identity, taking byte blobs from the caller and returning
 * serialized messages. Decoded groups live in groups_, while ids in undecoded_ stand for groups
 * that so far exist only as records in store_ and are decoded on first use. Message traffic
 * changes the decoded group and marks it dirty; flush() later re-encodes dirty groups into store_,
 * so both exports flush first. A commit made here is either merged at once or parked in pending_
 * until it is merged, cleared or superseded. Failures inside labelled() reach the caller as an
 * EngineError that names the step.
 */
#include "tarnholm/mls/engine.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace tarnholm::mls {

namespace {

// TLS code for ed25519. It heads the signer record and importState() compares it, so a changed
// value would make existing records fail to load.
constexpr uint16_t kEd25519Scheme = 0x0807;

// Key-store records: a one-byte kind, then the natural key.
enum class Record : uint8_t { signer = 1, key_package = 2, group = 3 };

// The kind byte keeps the three record types apart in one map and lets a scan tell them by the
// first byte. Group id {AA, BB} becomes {03, AA, BB}; an empty id gives the kind byte alone.
Bytes store_key(Record kind, BytesView id) {
  Bytes k{uint8_t(kind)};
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

// Being noreturn lets a function such as decrypt() end in raise() without a return value.
[[noreturn]] void raise(ErrorCode code, const std::string& text) {
  throw EngineError(code, text);
}

// Runs fn and turns any failure into "label: description", keeping the protocol's error code.
template <class Fn>
auto labelled(const char* label, Fn&& fn) -> decltype(fn()) {
  try {
    // Returning a void expression is legal, so the same template serves steps that yield no
    // result.
    return fn();
  } catch (const EngineError&) {
    // An error already labelled by an inner call passes through untouched, so nested calls keep
    // the innermost label and its code.
    throw;
  } catch (const ProtocolError& e) {
    raise(e.code(), std::string(label) + ": " + e.what());
  } catch (const std::exception& e) {
    // Exceptions that carry no protocol code are reported as internal.
    raise(ErrorCode::internal, std::string(label) + ": " + e.what());
  }
}

// Does no bounds check, so the caller must have made sure that four bytes remain from at. Each
// byte is widened before its shift because a shift of a promoted signed int by 24 could overflow.
// Bytes 00 00 01 02 give 258.
uint32_t be32(BytesView b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Shifts by 24, 16, 8 and 0, so 258 is written as 00 00 01 02, the order be32() reads.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Writes a four-byte length and then the bytes, so an empty field still takes four bytes and keeps
// its place in the sequence. A size that does not fit the prefix is refused, because the cast
// would cut it and shift every later field.
void put_field(Bytes& out, BytesView b) {
  if (b.size() > 0xffffffffu) raise(ErrorCode::internal, "export: field too large");
  put32(out, uint32_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// Takes the exclusive lock and replaces a value already held under the key, which is how flush()
// overwrites an older group record.
void KeyStore::put(BytesView key, Secret value) {
  std::unique_lock l(lock_);
  entries_[Bytes(key.begin(), key.end())] = std::move(value);
}

// Hands out a Secret of its own instead of a reference into the map, so a later put or erase
// cannot leave the caller with a dangling one.
std::optional<Secret> KeyStore::get(BytesView key) const {
  std::shared_lock l(lock_);
  auto it = entries_.find(Bytes(key.begin(), key.end()));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool KeyStore::has(BytesView key) const {
  std::shared_lock l(lock_);
  return entries_.count(Bytes(key.begin(), key.end())) > 0;
}

void KeyStore::erase(BytesView key) {
  std::unique_lock l(lock_);
  // Erasing a key that is absent does nothing.
  entries_.erase(Bytes(key.begin(), key.end()));
}

// The shared lock is held while fn runs, so fn must not call put() or erase() on this store: they
// would wait for a lock this thread already holds.
void KeyStore::for_each(const std::function<void(const Bytes&, const Secret&)>& fn) const {
  std::shared_lock l(lock_);
  for (const auto& [k, v] : entries_) fn(k, v);
}

// Writes no count, so the reader runs to the end of the blob and an empty list packs to an empty
// blob. {AA} followed by an empty item gives 00000001 AA 00000000. exportChanges() uses the same
// format for its parts.
Bytes pack_key_packages(const std::vector<Bytes>& kps) {
  Bytes out;
  for (const auto& kp : kps) put_field(out, kp);
  return out;
}

std::vector<Bytes> unpack_key_packages(BytesView packed) {
  std::vector<Bytes> out;
  size_t off = 0;
  while (off < packed.size()) {
    // off never exceeds the size, so the subtraction cannot wrap; fewer than four bytes left means
    // a cut length prefix.
    if (packed.size() - off < 4) raise(ErrorCode::malformed, "malformed key-package blob");
    uint32_t len = be32(packed, off);
    off += 4;
    // Comparing len with what remains avoids computing off + len before it is known to fit. In a
    // 6-byte blob whose prefix says 5, only 2 bytes remain and the blob is refused.
    if (packed.size() - off < len) raise(ErrorCode::malformed, "malformed key-package blob");
    out.emplace_back(packed.begin() + long(off), packed.begin() + long(off + len));
    off += len;
  }
  return out;
}

// Decodes one UTF-8 sequence at b[i]; returns its length, or 0 if it is invalid.
static size_t utf8_seq(BytesView b, size_t i, uint32_t& cp) {
  uint8_t c = b[i];
  size_t n;
  uint32_t min;
  // The comma stores the code point and then yields the length 1.
  if (c < 0x80) return cp = c, 1;
  // min is the smallest code point that needs this many bytes, kept so that longer spellings of
  // small values can be rejected below.
  if ((c & 0xe0) == 0xc0)
    n = 2, cp = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0)
    n = 3, cp = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0;
  // The sequence would run past the end of the input.
  if (b.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    // Each following byte must look like 10xxxxxx and adds six bits. E2 82 AC goes from 0x2 to
    // 0x82 to 0x20AC.
    if ((b[i + k] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b[i + k] & 0x3f);
  }
  // Refuses overlong forms, values above the Unicode range and surrogate halves. C0 80 decodes to
  // 0, which is below its min of 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool utf8_valid(BytesView b) {
  uint32_t cp;
  for (size_t i = 0; i < b.size();) {
    size_t n = utf8_seq(b, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Bytes that do not decode turn into U+FFFD, one for a bad lead byte together with the
// continuation bytes after it: 41 FF 80 42 becomes "A", one replacement, "B". The result is for
// showing and comparing text; the original bytes cannot be recovered from it.
std::string utf8_lossy(BytesView b) {
  std::string out;
  uint32_t cp;
  for (size_t i = 0; i < b.size();) {
    size_t n = utf8_seq(b, i, cp);
    if (n) {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes that belonged to it.
      ++i;
      while (i < b.size() && (b[i] & 0xc0) == 0x80 && !utf8_seq(b, i, cp)) ++i;
    }
  }
  return out;
}

// Counts whole seconds since the epoch, the unit in which key-package lifetimes are compared.
MlsClient::Clock MlsClient::system_clock() {
  return [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
}

// These values are encoded with each group and read back by Group::decode(), so a change here
// reaches only groups created or joined afterwards. The clock is not set here; callers add it.
GroupConfig MlsClient::group_config() {
  GroupConfig c;
  c.out_of_order_tolerance = 5;
  c.max_forward_distance = 1000;
  // start_epoch() trims the list of past resumption secrets to this count, so none outlive their
  // epoch.
  c.resumption_psks = 0;
  // join() passes no separate tree to Group::join(), so a Welcome without the tree inside it could
  // not be used.
  c.ratchet_tree_extension = true;
  c.encrypt_handshake = true;
  // unprotect() turns public messages away even though to_protocol() lets them through.
  c.accept_public = false;
  c.padding = 0;
  return c;
}

// Leaves the identity, keys and credential empty; importState() must fill them before the client
// is used.
MlsClient::MlsClient(Restore, Clock clock, std::shared_ptr<CryptoProvider> provider)
    : clock_(std::move(clock)), cs_(std::move(provider)) {}

// Makes a fresh signing key for the identity and puts it in the store at once, so the first export
// already carries it.
MlsClient::MlsClient(const std::string& identity, Clock clock,
                     std::shared_ptr<CryptoProvider> provider)
    : clock_(std::move(clock)), cs_(std::move(provider)), identity_(identity) {
  labelled("signer", [&] {
    auto kp = cs_.signature_keypair();
    sig_priv_ = kp.priv;
    sig_pub_ = kp.pub;
  });
  labelled("store signer", [&] {
    Writer w;
    w.u16(kEd25519Scheme);
    w.opaque(sig_priv_);
    w.opaque(sig_pub_);
    // Filed under the public key, which the exports write near their start; importState() uses
    // that to find this record and reads scheme, private key and public key in this order.
    store_.put(store_key(Record::signer, sig_pub_), w.take());
  });
  credential_.type = kBasicCredential;
  credential_.identity = to_bytes(identity);
}

// Keeps the private halves in the store under the package's reference hash and returns only the
// public package. A Welcome names the package by that same hash, which is how join() finds the
// keys again.
Bytes MlsClient::keyPackage() {
  auto bundle = labelled("kp build", [&] {
    uint64_t now = clock_();
    // The start is floored at 0, because the times are unsigned and a small clock value would
    // otherwise wrap to a huge one.
    Lifetime lt{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
    auto b = make_key_package(cs_, credential_, sig_priv_, lt);
    Writer w;
    b.key_package.encode(w);
    w.opaque(b.init_priv);
    w.opaque(b.encryption_priv);
    // Stored before the bytes are handed out, so no Welcome can arrive for a package whose keys
    // were not kept.
    store_.put(store_key(Record::key_package, b.key_package.ref(cs_)), w.take());
    base_changed_ = true;
    return b;
  });
  return labelled("kp ser", [&] { return mls::encode(bundle.key_package); });
}

// Builds a whole key package for the sake of its leaf. The caller gets the bundle too, since
// Group::create() needs the private key that matches the leaf's encryption key. Nothing is stored.
LeafNode MlsClient::own_leaf_node(KeyPackageBundle& bundle) const {
  uint64_t now = clock_();
  Lifetime lt{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  bundle = make_key_package(cs_, credential_, sig_priv_, lt);
  return bundle.key_package.leaf_node;
}

void MlsClient::createGroup(BytesView group_id) {
  labelled("create group", [&] {
    KeyPackageBundle b;
    auto leaf = own_leaf_node(b);
    auto cfg = group_config();
    // Without a clock the group would skip its lifetime checks.
    cfg.clock = clock_;
    auto g = Group::create(cs_, cfg, group_id, leaf, b.encryption_priv, sig_priv_);
    Bytes id(group_id.begin(), group_id.end());
    adopt(id, std::move(g));
    mark_dirty(id);
  });
}

// A group already held under the id is replaced. undecoded_ is updated first because id is moved
// from in the next statement.
void MlsClient::adopt(Bytes id, Group g) {
  undecoded_.erase(id);
  groups_.insert_or_assign(std::move(id), std::move(g));
}

// Joins decoded and still undecoded ids without loading any group; the set removes overlaps.
std::set<Bytes> MlsClient::all_group_ids() const {
  std::set<Bytes> ids(undecoded_);
  for (const auto& [id, g] : groups_) ids.insert(id);
  return ids;
}

Group& MlsClient::group(BytesView group_id) {
  return const_cast<Group&>(std::as_const(*this).group(group_id));
}

// Looks among decoded groups first and loads a record only for an id listed in undecoded_. The
// load happens even on a const client, so plain reads such as epoch() can change groups_ and
// undecoded_.
const Group& MlsClient::group(BytesView group_id) const {
  Bytes id(group_id.begin(), group_id.end());
  auto it = groups_.find(id);
  if (it != groups_.end()) return it->second;
  if (!undecoded_.count(id)) raise(ErrorCode::unknown_group, "unknown group");
  auto rec = store_.get(store_key(Record::group, id));
  if (!rec) raise(ErrorCode::unknown_group, "unknown group");
  Group g = labelled("load group", [&] {
    Reader r(*rec);
    Group decoded = Group::decode(cs_, r);
    r.finish();
    // The clock is not part of the encoded record and has to be attached again after every load.
    decoded.set_clock(clock_);
    return decoded;
  });
  // Reached only after a successful decode, so a record that fails to load stays listed and the
  // next call reports the failure again.
  undecoded_.erase(id);
  return groups_.insert_or_assign(id, std::move(g)).first->second;
}

AddOutput MlsClient::addMember(BytesView group_id, BytesView key_package) {
  return add(group_id, {Bytes(key_package.begin(), key_package.end())}, false);
}

AddOutput MlsClient::addMembers(BytesView group_id, BytesView packed) {
  return add(group_id, unpack_key_packages(packed), false);
}

// Leaves the group in its present epoch until mergePendingCommit() is called; addMembers() moves
// on at once.
AddOutput MlsClient::stageAddMembers(BytesView group_id, BytesView packed) {
  return add(group_id, unpack_key_packages(packed), true);
}

Bytes MlsClient::removeMembers(BytesView group_id, const std::vector<std::string>& identities) {
  return remove(group_id, identities, false);
}

Bytes MlsClient::stageRemoveMembers(BytesView group_id,
                                    const std::vector<std::string>& identities) {
  return remove(group_id, identities, true);
}

// Last step of each add and remove. For a group at epoch 4, stage keeps it at 4 with the new state
// in pending_, while a direct merge takes it to 5.
void MlsClient::settle(BytesView group_id, StagedCommit staged, bool stage) {
  Bytes id(group_id.begin(), group_id.end());
  // A new commit of this client replaces one still pending: only one can be taken for an epoch.
  pending_.erase(id);
  if (stage) {
    pending_[id] = std::move(staged);
    return;
  }
  Group& g = group(group_id);
  labelled("merge commit", [&] { g.merge(std::move(staged)); });
  mark_dirty(group_id);
}

void MlsClient::mergePendingCommit(BytesView group_id) {
  Bytes id(group_id.begin(), group_id.end());
  auto it = pending_.find(id);
  if (it == pending_.end()) raise(ErrorCode::no_pending, "no pending commit for this group");
  // Taken out before the checks, so one commit cannot be merged twice. If the group is at 5 and
  // the staged state is also at 5, the test below expects 6 and fails, and the commit is gone.
  StagedCommit staged = std::move(it->second);
  pending_.erase(it);
  Group& g = group(group_id);
  // A commit staged before the group moved on belongs to an epoch that has passed.
  if (staged.next && staged.next->epoch() != g.epoch() + 1)
    raise(ErrorCode::wrong_epoch, "pending commit is for an earlier epoch");
  labelled("merge commit", [&] { g.merge(std::move(staged)); });
  mark_dirty(group_id);
}

void MlsClient::clearPendingCommit(BytesView group_id) {
  pending_.erase(Bytes(group_id.begin(), group_id.end()));
}

// Decodes and validates every key package before it looks up the group, so one bad package stops
// the whole batch with the group untouched.
AddOutput MlsClient::add(BytesView group_id, const std::vector<Bytes>& blobs, bool stage) {
  std::vector<KeyPackage> kps;
  for (const auto& b : blobs)
    kps.push_back(labelled("kp de", [&] { return mls::decode<KeyPackage>(b); }));
  for (const auto& kp : kps)
    labelled("kp validate", [&] { validate_key_package(cs_, kp, clock_()); });
  Group& g = group(group_id);
  auto out = labelled("add_members", [&] {
    if (kps.empty()) fail("no key packages to add");
    std::vector<Proposal> adds;
    for (const auto& kp : kps) adds.push_back(Proposal{Add{kp}});
    // No path is forced, and the last argument says the packages were validated above, which
    // spares a second signature check.
    return g.commit(adds, false, true);
  });
  settle(group_id, std::move(out.staged), stage);
  AddOutput result;
  result.commit = labelled("commit ser", [&] { return mls::encode(out.commit); });
  result.welcome = labelled("welcome ser", [&] {
    MlsMessage m;
    // Present whenever a commit adds someone, and an empty batch was refused above.
    m.body = std::move(*out.welcome);
    return mls::encode(m);
  });
  return result;
}

// Matches members by the text form of their identity, the same form members() returns. Every leaf
// with a listed identity is removed, and names that match nobody are ignored unless nothing
// matches at all. Listing this client's own identity makes the commit fail, since a committer
// cannot remove itself.
Bytes MlsClient::remove(BytesView group_id, const std::vector<std::string>& identities,
                        bool stage) {
  Group& g = group(group_id);
  std::vector<Proposal> removes;
  const auto& tree = g.tree();
  for (uint32_t i = 0; i < tree.n_leaves(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    // Blank leaves are skipped but still counted, because Remove needs the true leaf index.
    if (!leaf) continue;
    std::string text = utf8_lossy(leaf->credential.identity);
    if (std::find(identities.begin(), identities.end(), text) != identities.end())
      removes.push_back(Proposal{Remove{i}});
  }
  if (removes.empty()) raise(ErrorCode::invalid, "no matching members to remove");
  auto out = labelled("remove_members", [&] { return g.commit(removes); });
  settle(group_id, std::move(out.staged), stage);
  return labelled("commit ser", [&] { return mls::encode(out.commit); });
}

Bytes MlsClient::join(BytesView welcome_bytes) {
  auto msg = labelled("welcome de", [&] { return mls::decode<MlsMessage>(welcome_bytes); });
  auto* welcome = std::get_if<Welcome>(&msg.body);
  if (!welcome) raise(ErrorCode::malformed, "message is not a Welcome");
  Bytes kp_key;
  auto g = labelled("staged welcome", [&] {
    std::optional<KeyPackageBundle> bundle;
    // A Welcome can carry secrets for several new members; the first whose reference has a record
    // in store_ is the one used.
    for (const auto& s : welcome->secrets) {
      auto rec = store_.get(store_key(Record::key_package, s.new_member));
      if (!rec) continue;
      Reader r(*rec);
      KeyPackageBundle b;
      // Read in the order keyPackage() wrote them.
      b.key_package = KeyPackage::decode(r);
      b.init_priv = r.secret();
      b.encryption_priv = r.secret();
      bundle = std::move(b);
      kp_key = store_key(Record::key_package, s.new_member);
      break;
    }
    if (!bundle) fail(ErrorCode::no_key_package, "no key package of this client matches the Welcome");
    auto cfg = group_config();
    cfg.clock = clock_;
    return Group::join(cs_, cfg, *welcome, *bundle, sig_priv_);
  });
  return labelled("into group", [&] {
    // Copied out before g is moved into groups_.
    Bytes id = g.group_id();
    adopt(id, std::move(g));
    mark_dirty(id);
    // A key package is single-use: its private keys go once a Welcome has consumed it.
    store_.erase(kp_key);
    base_changed_ = true;
    return id;
  });
}

// Turns away a Welcome or other non-protocol message before any group is looked up or changed.
static MlsMessage to_protocol(BytesView bytes, const char* decode_label) {
  auto msg = labelled(decode_label, [&] { return mls::decode<MlsMessage>(bytes); });
  labelled("to protocol", [&] {
    if (msg.wire_format() != WireFormat::public_message &&
        msg.wire_format() != WireFormat::private_message)
      fail(ErrorCode::malformed, "message is not a protocol message");
  });
  return msg;
}

void MlsClient::processCommit(BytesView group_id, BytesView message) {
  auto msg = to_protocol(message, "commit de");
  Group& g = group(group_id);
  // Someone else's commit for this epoch came first: ours can no longer be taken.
  pending_.erase(Bytes(group_id.begin(), group_id.end()));
  auto res = labelled("process commit", [&] { return g.process(msg); });
  // Marked before the merge, since a successful process() has already advanced the receive
  // ratchet.
  mark_dirty(group_id);
  if (auto* staged = std::get_if<StagedCommit>(&res.content))
    labelled("merge staged", [&] { g.merge(std::move(*staged)); });
  else
    g.drop_pending_proposals();
}

Bytes MlsClient::encrypt(BytesView group_id, BytesView plaintext) {
  Group& g = group(group_id);
  auto msg = labelled("encrypt", [&] { return g.encrypt(plaintext); });
  // Sealing used up a key of the send ratchet, so the stored record is out of date until flush().
  mark_dirty(group_id);
  return labelled("msg ser", [&] { return mls::encode(msg); });
}

Bytes MlsClient::decrypt(BytesView group_id, BytesView message) {
  auto msg = to_protocol(message, "msg de");
  Group& g = group(group_id);
  auto res = labelled("process", [&] { return g.process(msg); });
  // Comes before the type check, because a message of the wrong kind has used up its key as well.
  mark_dirty(group_id);
  if (auto* data = std::get_if<Bytes>(&res.content)) return std::move(*data);
  g.drop_pending_proposals();
  raise(ErrorCode::invalid, "not an application message");
}

// Lists occupied leaves in tree order and leaves out blanks, so a position in the result is not a
// leaf index.
std::vector<std::string> MlsClient::members(BytesView group_id) const {
  const auto& tree = group(group_id).tree();
  std::vector<std::string> out;
  for (uint32_t i = 0; i < tree.n_leaves(); ++i)
    if (const LeafNode* leaf = tree.leaf(i)) out.push_back(utf8_lossy(leaf->credential.identity));
  return out;
}

std::vector<std::string> MlsClient::groupIds() const {
  std::vector<std::string> out;
  for (const auto& id : all_group_ids()) out.push_back(utf8_lossy(id));
  return out;
}

uint64_t MlsClient::epoch(BytesView group_id) const {
  return group(group_id).epoch();
}

// An id whose group is not in groups_ is skipped. dirty_ is emptied only after the loop, so if an
// encoding throws, the ids stay marked for the next call.
void MlsClient::flush() {
  for (const auto& id : dirty_) {
    auto it = groups_.find(id);
    if (it == groups_.end()) continue;
    Writer w;
    it->second.encode(w);
    store_.put(store_key(Record::group, id), w.take());
  }
  dirty_.clear();
}

// Packs the base part followed by an id and a record for each changed group. The base slot is
// always written and stays empty when nothing in it changed, so two changed groups give five
// parts.
Bytes MlsClient::exportChanges() {
  flush();
  std::vector<Bytes> parts;
  Bytes base;
  if (base_changed_) {
    put_field(base, to_bytes(identity_));
    put_field(base, sig_pub_);
    put32(base, 0);  // no group list: groups travel as records of their own
    uint32_t count = 0;
    // Collected apart from base, because the count goes in front and is known only after the scan.
    Bytes entries;
    store_.for_each([&](const Bytes& k, const Secret& v) {
      if (!k.empty() && k[0] == uint8_t(Record::group)) return;
      put_field(entries, k);
      put_field(entries, v);
      ++count;
    });
    put32(base, count);
    base.insert(base.end(), entries.begin(), entries.end());
  }
  parts.push_back(std::move(base));
  for (const auto& id : changed_) {
    auto rec = store_.get(store_key(Record::group, id));
    if (!rec) continue;
    parts.push_back(id);
    parts.push_back(rec->copy());
  }
  Bytes out = pack_key_packages(parts);
  // The change marks are cleared only once the output has been built.
  base_changed_ = false;
  changed_.clear();
  return out;
}

std::unique_ptr<MlsClient> MlsClient::importRecords(BytesView base, BytesView packed_groups,
                                                    Clock clock,
                                                    std::shared_ptr<CryptoProvider> provider) {
  auto c = importState(base, clock, std::move(provider));
  auto parts = labelled("group records", [&] { return unpack_key_packages(packed_groups); });
  // The list holds ids and records in turn without the base part, so two groups make four parts.
  if (parts.size() % 2 != 0) raise(ErrorCode::malformed, "group records: id without a record");
  for (size_t i = 0; i < parts.size(); i += 2) {
    // Only the record is moved; the id is still needed below.
    c->store_.put(store_key(Record::group, parts[i]), std::move(parts[i + 1]));
    c->groups_.erase(parts[i]);
    c->undecoded_.insert(parts[i]);
  }
  // what was just read is what storage holds
  c->base_changed_ = false;
  c->changed_.clear();
  return c;
}

// Writes the identity, the public key, the list of group ids and then every store record of any
// kind. The signer and key-package records hold private keys, so the blob is itself a secret.
Bytes MlsClient::exportState() {
  // Groups are written to the key store lazily: every message advances a ratchet, and
  // re-encoding a whole group per message would dominate the cost of sending.
  flush();
  Bytes out;
  put_field(out, to_bytes(identity_));
  put_field(out, sig_pub_);
  auto ids = all_group_ids();
  put32(out, uint32_t(ids.size()));
  for (const auto& id : ids) put_field(out, id);
  uint32_t count = 0;
  Bytes entries;
  store_.for_each([&](const Bytes& k, const Secret& v) {
    put_field(entries, k);
    put_field(entries, v);
    ++count;
  });
  put32(out, count);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// Rebuilds a client from the base or whole-blob format. Groups are only noted by id here and get
// decoded on first use.
std::unique_ptr<MlsClient> MlsClient::importState(BytesView blob, Clock clock,
                                                  std::shared_ptr<CryptoProvider> provider) {
  size_t off = 0;
  // count and field share off, so the order of their calls is the file format.
  auto count = [&] {
    if (blob.size() - off < 4) raise(ErrorCode::malformed, "export: unexpected end");
    uint32_t v = be32(blob, off);
    off += 4;
    return v;
  };
  auto field = [&] {
    uint32_t len = count();
    if (blob.size() - off < len) raise(ErrorCode::malformed, "export: truncated field");
    Bytes b(blob.begin() + long(off), blob.begin() + long(off + len));
    off += len;
    return b;
  };
  std::unique_ptr<MlsClient> c(new MlsClient(Restore{}, std::move(clock), std::move(provider)));
  Bytes identity = field();
  labelled("identity utf8", [&] {
    if (!utf8_valid(identity)) fail("invalid UTF-8");
  });
  c->identity_.assign(identity.begin(), identity.end());
  c->sig_pub_ = field();
  std::vector<Bytes> ids;
  // The count is read once, when the loop starts; each pass then consumes one field.
  for (uint32_t n = count(); n > 0; --n) ids.push_back(field());
  for (uint32_t n = count(); n > 0; --n) {
    Bytes k = field();
    Bytes v = field();
    c->store_.put(k, std::move(v));
  }
  auto signer = c->store_.get(store_key(Record::signer, c->sig_pub_));
  if (!signer) raise(ErrorCode::malformed, "signer key missing from storage");
  try {
    Reader r(*signer);
    if (r.u16() != kEd25519Scheme) fail("not an Ed25519 key");
    c->sig_priv_ = r.secret();
    // The record must hold the same public key it was filed under. This and other protocol errors
    // in the record get one message.
    if (!equal(r.opaque(), c->sig_pub_)) fail("key mismatch");
  } catch (const ProtocolError&) {
    raise(ErrorCode::malformed, "signer key missing from storage");
  }
  // A listed id without a record is dropped, so later calls report an unknown group.
  for (const auto& id : ids)
    if (c->store_.has(store_key(Record::group, id))) c->undecoded_.insert(id);
  c->credential_.type = kBasicCredential;
  c->credential_.identity = to_bytes(c->identity_);
  // Nothing of a whole blob is stored as records yet: the first exportChanges writes them all.
  c->changed_ = c->undecoded_;
  return c;
}

}  // namespace tarnholm::mls
