// The MLS engine: one user's MLS client with fixed parameters, a key store, a group table and
// the exportable state blob. Every failure is an EngineError: a code the callers (the group key
// manager, the WebAssembly wrapper) decide by, and a text for people.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "tarnholm/mls/group.h"

namespace tarnholm::mls {

class EngineError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

struct AddOutput {
  Bytes commit;
  Bytes welcome;
};

// The persistent state: byte key -> byte value, guarded by a read-write lock. Values hold private
// keys, so they are kept as secrets.
class KeyStore {
 public:
  void put(BytesView key, Secret value);
  std::optional<Secret> get(BytesView key) const;
  bool has(BytesView key) const;
  void erase(BytesView key);
  void for_each(const std::function<void(const Bytes&, const Secret&)>& fn) const;

 private:
  mutable std::shared_mutex lock_;
  std::map<Bytes, Secret> entries_;
};

// Packs key packages as a list of 32-bit big-endian lengths each followed by its bytes.
Bytes pack_key_packages(const std::vector<Bytes>& key_packages);
std::vector<Bytes> unpack_key_packages(BytesView packed);  // "malformed key-package blob"
// UTF-8 decoding with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(BytesView b);
bool utf8_valid(BytesView b);

class MlsClient {
 public:
  using Clock = std::function<uint64_t()>;  // seconds since the Unix epoch
  static Clock system_clock();

  explicit MlsClient(const std::string& identity, Clock clock = system_clock(),
                     std::shared_ptr<CryptoProvider> provider = default_provider());
  MlsClient(const MlsClient&) = delete;
  MlsClient& operator=(const MlsClient&) = delete;

  Bytes keyPackage();
  void createGroup(BytesView group_id);
  AddOutput addMember(BytesView group_id, BytesView key_package);
  AddOutput addMembers(BytesView group_id, BytesView packed_key_packages);
  Bytes removeMembers(BytesView group_id, const std::vector<std::string>& identities);
  // The same commits, staged instead of merged: the group stays in its epoch until
  // mergePendingCommit (the delivery service took the commit) or clearPendingCommit (it refused
  // it, another commit of this epoch came first). One commit per group is pending at a time.
  AddOutput stageAddMembers(BytesView group_id, BytesView packed_key_packages);
  Bytes stageRemoveMembers(BytesView group_id, const std::vector<std::string>& identities);
  void mergePendingCommit(BytesView group_id);
  void clearPendingCommit(BytesView group_id);
  Bytes join(BytesView welcome);
  void processCommit(BytesView group_id, BytesView message);
  Bytes encrypt(BytesView group_id, BytesView plaintext);
  Bytes decrypt(BytesView group_id, BytesView message);
  std::vector<std::string> members(BytesView group_id) const;
  std::vector<std::string> groupIds() const;
  Bytes exportState();
  static std::unique_ptr<MlsClient> importState(
      BytesView blob, Clock clock = system_clock(),
      std::shared_ptr<CryptoProvider> provider = default_provider());
  // The state in records that can be stored apart, so that a message costs one group's write
  // rather than the whole state's. exportChanges returns, packed like a key-package list, the
  // base record (identity and keys, no groups) when it changed since the last call and else an
  // empty field, then the id and record of each group changed since then. A fresh client or one
  // imported from a whole blob counts as wholly changed, one rebuilt from records as unchanged.
  Bytes exportChanges();
  // Rebuilds a client from a base record (or a whole exportState blob) and a packed list of
  // group ids and records as exportChanges writes them.
  static std::unique_ptr<MlsClient> importRecords(
      BytesView base, BytesView packed_groups, Clock clock = system_clock(),
      std::shared_ptr<CryptoProvider> provider = default_provider());

  const std::string& identity() const { return identity_; }
  uint64_t epoch(BytesView group_id) const;

  static GroupConfig group_config();
  static constexpr uint64_t kLifetimeBefore = 3600;
  static constexpr uint64_t kLifetimeAfter = 7257600;  // 84 days

 private:
  struct Restore {};
  MlsClient(Restore, Clock clock, std::shared_ptr<CryptoProvider> provider);
  AddOutput add(BytesView group_id, const std::vector<Bytes>& key_packages, bool stage);
  Bytes remove(BytesView group_id, const std::vector<std::string>& identities, bool stage);
  // Takes over a commit this client made: merged at once, or kept for mergePendingCommit.
  void settle(BytesView group_id, StagedCommit staged, bool stage);
  Group& group(BytesView group_id);
  const Group& group(BytesView group_id) const;
  LeafNode own_leaf_node(KeyPackageBundle& bundle) const;
  void mark_dirty(BytesView group_id) {
    Bytes id(group_id.begin(), group_id.end());
    dirty_.insert(id);
    changed_.insert(std::move(id));
  }
  void flush();

  Clock clock_;
  CipherSuite cs_;
  std::string identity_;
  Credential credential_;
  Bytes sig_pub_;
  Secret sig_priv_;
  KeyStore store_;
  std::map<Bytes, StagedCommit> pending_;  // staged own commits, by group id
  // Groups are decoded from their key-store record on first use: an import reads the records
  // without decoding them, so loading many groups costs little and a damaged record costs only
  // its own group (it fails when used).
  mutable std::map<Bytes, Group> groups_;
  mutable std::set<Bytes> undecoded_;
  void adopt(Bytes id, Group g);
  std::set<Bytes> all_group_ids() const;
  std::set<Bytes> dirty_;    // groups whose key-store record is stale
  std::set<Bytes> changed_;  // groups changed since the last exportChanges
  bool base_changed_ = true;
};

}  // namespace tarnholm::mls
