// The ratchet tree: public state shared by all members, its hashes and its validation.
#pragma once

#include <functional>
#include <map>

#include "tarnholm/mls/messages.h"
#include "tarnholm/mls/tree_math.h"

namespace tarnholm::mls {

class RatchetTree {
 public:
  std::vector<std::optional<Node>> nodes;  // always node_width(n) long for a power of two n

  uint32_t n_leaves() const { return nodes.empty() ? 0 : uint32_t(nodes.size() + 1) / 2; }
  uint32_t root() const { return tm::root(n_leaves()); }
  bool blank(uint32_t x) const { return !nodes.at(x).has_value(); }
  const LeafNode* leaf(uint32_t leaf_index) const;
  LeafNode* leaf(uint32_t leaf_index);
  const ParentNode* parent(uint32_t x) const;

  // Wire form: trailing blank nodes are dropped; decoding pads to a full tree again.
  void encode(Writer& w) const;
  static RatchetTree decode(Reader& r);

  Bytes tree_hash(const CipherSuite& cs) const { return node_hash(cs, root(), {}); }
  // Tree hash of a subtree with the given leaves treated as blank and left out of unmerged lists.
  Bytes node_hash(const CipherSuite& cs, uint32_t x, const std::vector<uint32_t>& excluded) const;
  // Parent hash of parent node p computed towards its child `child` (hashing child's sibling).
  Bytes parent_hash(const CipherSuite& cs, uint32_t p, uint32_t child) const;

  std::vector<uint32_t> resolution(uint32_t x) const;
  std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;

  uint32_t add_leaf(const LeafNode& leaf);  // leftmost blank leaf, extending if full
  void blank_path(uint32_t leaf_index);     // the leaf's direct path
  void replace_leaf(uint32_t leaf_index, const LeafNode& leaf);  // update: new leaf, blank path
  void remove_leaf(uint32_t leaf_index);  // blank leaf and path, then truncate
  void truncate();

  // Sets the sender's filtered direct path from public keys and fills in parent hashes top-down;
  // returns the parent hash the sender's leaf must carry.
  Bytes merge_path(const CipherSuite& cs, uint32_t leaf_index,
                   const std::vector<Bytes>& public_keys);

  // Checks tree hash independent structure: parent-hash chains, unmerged leaves, unique keys,
  // leaf signatures. Throws ProtocolError describing the first fault.
  void validate(const CipherSuite& cs, BytesView group_id) const;
  bool parent_hashes_valid(const CipherSuite& cs) const;

  std::optional<uint32_t> find_leaf(const std::function<bool(const LeafNode&)>& pred) const;
};

}  // namespace tarnholm::mls
