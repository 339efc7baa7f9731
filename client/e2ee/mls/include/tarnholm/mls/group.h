// One member's view of an MLS group: framing, proposals, commits, Welcome and joining.
// Every state change is staged on a copy and only becomes the group's state once complete, so a
// failure part-way through never leaves a group half-changed.
#pragma once

#include <deque>
#include <functional>
#include <set>

#include "tarnholm/mls/schedule.h"
#include "tarnholm/mls/tree.h"

namespace tarnholm::mls {

struct GroupConfig {
  uint32_t out_of_order_tolerance = 5;   // past generations per sender kept for late messages
  uint32_t max_forward_distance = 1000;  // how far a sender's generation may jump ahead
  uint32_t resumption_psks = 0;          // past epochs whose resumption secrets stay usable
  bool ratchet_tree_extension = true;    // put the ratchet tree into GroupInfo
  bool encrypt_handshake = true;         // send proposals and commits as PrivateMessage
  bool accept_public = true;             // accept PublicMessage handshakes
  uint32_t padding = 0;                  // pad PrivateMessage content to a multiple of this
  std::function<uint64_t()> clock;       // seconds since the epoch; empty: no lifetime checks
};

struct KeyPackageBundle {
  KeyPackage key_package;
  Secret init_priv;
  Secret encryption_priv;
};

Capabilities default_capabilities();
// A fresh key package (leaf source key_package) signed with `sig_priv`.
KeyPackageBundle make_key_package(const CipherSuite& cs, const Credential& credential,
                                  BytesView sig_priv, Lifetime lifetime,
                                  const Capabilities& caps = default_capabilities(),
                                  const Extensions& leaf_extensions = {},
                                  const Extensions& kp_extensions = {});
// RFC 9420 section 10.1; `now` enables the lifetime check.
void validate_key_package(const CipherSuite& cs, const KeyPackage& kp, std::optional<uint64_t> now);

class Group;

// TreeKEM: the receiving side merges a committer's UpdatePath into `tree` (with parent-hash
// verification) and, for a member still in the group, decrypts and returns the commit secret.
Secret receive_update_path(const CipherSuite& cs, RatchetTree& tree, uint32_t committer,
                          const UpdatePath& path, std::optional<uint32_t> own_leaf,
                          std::map<uint32_t, Secret>& node_privs,
                          const std::vector<uint32_t>& added_leaves,
                          const std::function<Bytes(const RatchetTree&)>& provisional_context,
                          Secret* lca_path_secret = nullptr);

struct CreatedPath {
  UpdatePath path;
  std::vector<uint32_t> filtered_path;
  std::vector<Secret> path_secrets;
  Secret commit_secret;
};
// TreeKEM: the sending side; updates `tree` and `node_privs` for a new path from `own_leaf`.
CreatedPath create_update_path(const CipherSuite& cs, RatchetTree& tree, uint32_t own_leaf,
                               BytesView sig_priv, BytesView group_id,
                               std::map<uint32_t, Secret>& node_privs,
                               const std::vector<uint32_t>& added_leaves,
                               const std::function<Bytes(const RatchetTree&)>& provisional_context);

// A commit produced or received, applied to a copy of the group; merge() makes it current.
struct StagedCommit {
  std::shared_ptr<Group> next;
  bool removed = false;  // this member was removed by the commit
};

struct CommitOutput {
  MlsMessage commit;
  std::optional<Welcome> welcome;
  GroupInfo group_info;
  StagedCommit staged;
};

struct Processed {
  std::variant<Bytes, Proposal, StagedCommit> content;  // application data, proposal, commit
  uint32_t sender = 0;
  Bytes authenticated_data;
};

class Group {
 public:
  static Group create(const CipherSuite& cs, const GroupConfig& config, BytesView group_id,
                      const LeafNode& leaf, BytesView encryption_priv, BytesView sig_priv,
                      const Extensions& extensions = {});
  static Group join(const CipherSuite& cs, const GroupConfig& config, const Welcome& welcome,
                    const KeyPackageBundle& kp, BytesView sig_priv,
                    const RatchetTree* tree = nullptr,
                    const std::map<Bytes, Bytes>& external_psks = {});

  // A proposal sent on its own; it is cached so a later commit can include it by reference.
  MlsMessage propose(const Proposal& proposal);
  // An Update proposal with a fresh encryption key for this member.
  Proposal update_proposal();
  // Commits the given proposals inline plus every cached proposal by reference.
  // key_packages_checked: the caller has already run validate_key_package on every Add.
  CommitOutput commit(const std::vector<Proposal>& proposals, bool force_path = false,
                      bool key_packages_checked = false);
  MlsMessage encrypt(BytesView plaintext, BytesView authenticated_data = {});
  Processed process(const MlsMessage& message);
  void merge(StagedCommit staged);
  // Forgets proposals received by reference that the caller chose not to keep.
  void drop_pending_proposals() { proposals_.clear(); }
  bool active() const { return !removed_; }

  Bytes export_secret(std::string_view label, BytesView context, size_t length) const;
  BytesView epoch_authenticator() const { return secrets_.authentication; }
  uint64_t epoch() const { return ctx_.epoch; }
  const Bytes& group_id() const { return ctx_.group_id; }
  const GroupContext& context() const { return ctx_; }
  const RatchetTree& tree() const { return tree_; }
  uint32_t own_leaf() const { return own_leaf_; }
  const GroupConfig& config() const { return config_; }
  void set_clock(std::function<uint64_t()> clock) { config_.clock = std::move(clock); }
  std::map<Bytes, Secret> external_psks;

  // Complete private state, including secrets; callers must protect it.
  void encode(Writer& w) const;
  static Group decode(const CipherSuite& cs, Reader& r);

 private:
  friend struct GroupTestAccess;
  explicit Group(const CipherSuite& cs) : cs_(cs) {}
  struct CachedProposal {
    Bytes ref;
    Proposal proposal;
    uint32_t sender;
  };
  struct Resolved {
    Proposal proposal;
    uint32_t sender;
  };
  struct Applied {
    std::vector<std::pair<uint32_t, KeyPackage>> added;
    std::vector<PskEntry> psks;
    bool removed_self = false;
    bool path_required = false;
  };

  AuthenticatedContent frame(std::variant<Bytes, Proposal, Commit> content, WireFormat wf,
                             BytesView authenticated_data) const;
  MlsMessage protect(const AuthenticatedContent& ac);
  AuthenticatedContent unprotect(const MlsMessage& m);
  Bytes membership_tag(const AuthenticatedContent& ac) const;
  std::vector<Resolved> resolve(const Commit& c, uint32_t committer) const;
  Applied apply(Group& next, const std::vector<Resolved>& list, uint32_t committer,
                bool key_packages_checked = false) const;
  Secret resolve_psk(const PreSharedKeyID& id) const;
  void validate_leaf(const LeafNode& leaf, LeafNodeSource source, uint32_t index,
                     std::optional<uint32_t> replacing, const RatchetTree& tree,
                     bool check_signature = true) const;
  void start_epoch(Group& next, BytesView commit_secret, BytesView psk,
                   const AuthenticatedContent& ac, bool verify_tag) const;
  StagedCommit stage_commit(const AuthenticatedContent& ac);
  void prune_private_keys();

  CipherSuite cs_;
  GroupConfig config_;
  GroupContext ctx_;
  RatchetTree tree_;
  uint32_t own_leaf_ = 0;
  Secret sig_priv_;
  std::map<uint32_t, Secret> node_privs_;
  EpochSecrets secrets_;
  Bytes interim_;
  SecretTree secret_tree_;
  std::vector<CachedProposal> proposals_;
  std::map<Bytes, Secret> pending_updates_;             // own updates: public -> private key
  std::deque<std::pair<uint64_t, Secret>> resumption_;  // earlier epochs' resumption secrets
  bool removed_ = false;  // a merged commit removed this member; the group is read-only
};

}  // namespace tarnholm::mls
