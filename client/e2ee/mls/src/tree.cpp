/*
 * Keeps the group's ratchet tree as one array, with leaves at even indices, parents at odd ones
 * and an empty slot for a blank node. Replacing or removing a leaf blanks the parents above it,
 * adding one marks it as unmerged there, and merge_path fills the sender's path with new keys.
 * decode, add_leaf and truncate size the array for a full tree with a power-of-two number of
 * leaves, which the index arithmetic relies on. The hash methods bind parents to their subtrees,
 * and validate checks those links together with keys and signatures.
 */
#include "tarnholm/mls/tree.h"

#include <algorithm>
#include <set>

namespace tarnholm::mls {

const LeafNode* RatchetTree::leaf(uint32_t i) const {
  uint32_t x = tm::leaf_node(i);
  if (x >= nodes.size() || !nodes[x]) return nullptr;
  return &nodes[x]->leaf();
}

LeafNode* RatchetTree::leaf(uint32_t i) {
  uint32_t x = tm::leaf_node(i);
  if (x >= nodes.size() || !nodes[x]) return nullptr;
  return &nodes[x]->leaf();
}

const ParentNode* RatchetTree::parent(uint32_t x) const {
  if (x >= nodes.size() || !nodes[x] || nodes[x]->is_leaf()) return nullptr;
  return &nodes[x]->parent();
}

void RatchetTree::encode(Writer& w) const {
  // Trailing blanks are not written; decode restores them by growing the array to the next full
  // width.
  size_t end = nodes.size();
  while (end > 0 && !nodes[end - 1]) --end;
  w.vec([&](Writer& w) {
    for (size_t i = 0; i < end; ++i) {
      w.u8(nodes[i] ? 1 : 0);
      if (nodes[i]) nodes[i]->encode(w);
    }
  });
}

RatchetTree RatchetTree::decode(Reader& r) {
  RatchetTree t;
  r.vec([&](Reader& r) {
    auto p = r.u8();
    if (p > 1) fail_malformed("decode: bad optional marker");
    if (p)
      t.nodes.push_back(Node::decode(r));
    else
      t.nodes.emplace_back();
  });
  if (t.nodes.empty() || !t.nodes.back()) fail_malformed("tree: empty or not minimally encoded");
  for (size_t i = 0; i < t.nodes.size(); ++i)
    if (t.nodes[i] && t.nodes[i]->is_leaf() != (i % 2 == 0))
      fail_malformed("tree: node type at wrong position");
  if (t.nodes.size() % 2 == 0) fail_malformed("tree: even number of nodes");
  // For five slots read, leaves goes from 1 to 2 to 4, whose width of 7 is the first to hold them;
  // the last two slots become blank.
  uint32_t leaves = 1;
  while (tm::node_width(leaves) < t.nodes.size()) leaves *= 2;
  t.nodes.resize(tm::node_width(leaves));
  return t;
}

// Excluded leaves hash as blank and vanish from unmerged lists, which reproduces the subtree as it
// was before they were added; parent_hash relies on this.
Bytes RatchetTree::node_hash(const CipherSuite& cs, uint32_t x,
                             const std::vector<uint32_t>& excluded) const {
  Writer w;
  auto is_excluded = [&](uint32_t leaf) {
    return std::find(excluded.begin(), excluded.end(), leaf) != excluded.end();
  };
  if (tm::is_leaf(x)) {
    w.u8(1);
    w.u32(tm::node_leaf(x));
    bool present = nodes[x].has_value() && !is_excluded(tm::node_leaf(x));
    w.u8(present ? 1 : 0);
    if (present) nodes[x]->leaf().encode(w);
  } else {
    w.u8(2);
    w.u8(nodes[x] ? 1 : 0);
    if (nodes[x]) {
      ParentNode p = nodes[x]->parent();
      if (!excluded.empty())
        std::erase_if(p.unmerged_leaves, [&](uint32_t l) { return is_excluded(l); });
      p.encode(w);
    }
    w.opaque(node_hash(cs, tm::left(x), excluded));
    w.opaque(node_hash(cs, tm::right(x), excluded));
  }
  return cs.hash(w.bytes());
}

// Covers p's own parent_hash, so that must be final first. Leaving out p's unmerged leaves keeps
// the result stable when leaves are added later.
Bytes RatchetTree::parent_hash(const CipherSuite& cs, uint32_t p, uint32_t child) const {
  const ParentNode* pn = parent(p);
  if (!pn) fail("tree: parent hash of a blank node");
  uint32_t sib = child == tm::left(p) ? tm::right(p) : tm::left(p);
  Writer w;
  w.opaque(pn->encryption_key);
  w.opaque(pn->parent_hash);
  w.opaque(node_hash(cs, sib, pn->unmerged_leaves));
  return cs.hash(w.bytes());
}

// Lists the nodes whose keys together reach every member below x. A blank parent yields its left
// results, then its right; a filled one yields itself and its unmerged leaves, which do not know
// its private key.
std::vector<uint32_t> RatchetTree::resolution(uint32_t x) const {
  if (nodes[x]) {
    std::vector<uint32_t> out{x};
    if (!nodes[x]->is_leaf())
      for (auto l : nodes[x]->parent().unmerged_leaves) out.push_back(tm::leaf_node(l));
    return out;
  }
  if (tm::is_leaf(x)) return {};
  auto l = resolution(tm::left(x));
  auto r = resolution(tm::right(x));
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

// Ordered from the leaf up. For sender leaf 0 with leaf 1 blank, node 1 is skipped, as nobody on
// that side would need its key.
std::vector<uint32_t> RatchetTree::filtered_direct_path(uint32_t leaf_index) const {
  std::vector<uint32_t> out;
  uint32_t n = n_leaves();
  uint32_t x = tm::leaf_node(leaf_index);
  uint32_t r = tm::root(n);
  while (x != r) {
    uint32_t p = tm::parent(x, n);
    if (!resolution(tm::sibling(x, n)).empty()) out.push_back(p);
    x = p;
  }
  return out;
}

uint32_t RatchetTree::add_leaf(const LeafNode& ln) {
  uint32_t n = n_leaves();
  uint32_t idx = n;
  for (uint32_t i = 0; i < n; ++i)
    if (!nodes[tm::leaf_node(i)]) {
      idx = i;
      break;
    }
  // A full tree doubles: four leaves become eight, 7 slots become 15, and the new leaf gets index
  // 4. Old nodes keep their indices in the left half.
  if (idx == n) nodes.resize(tm::node_width(n == 0 ? 1 : 2 * n));
  nodes[tm::leaf_node(idx)] = Node{ln};
  for (auto p : tm::direct_path(tm::leaf_node(idx), n_leaves())) {
    if (nodes[p]) {
      auto& um = nodes[p]->parent().unmerged_leaves;
      // The list must stay sorted, since its order enters the hashes: adding 3 to {1, 5} gives {1,
      // 3, 5}.
      um.insert(std::upper_bound(um.begin(), um.end(), idx), idx);
    }
  }
  return idx;
}

void RatchetTree::blank_path(uint32_t leaf_index) {
  for (auto p : tm::direct_path(tm::leaf_node(leaf_index), n_leaves())) nodes[p].reset();
}

void RatchetTree::replace_leaf(uint32_t leaf_index, const LeafNode& ln) {
  nodes.at(tm::leaf_node(leaf_index)) = Node{ln};
  blank_path(leaf_index);
}

void RatchetTree::remove_leaf(uint32_t leaf_index) {
  nodes.at(tm::leaf_node(leaf_index)).reset();
  blank_path(leaf_index);
  truncate();
}

void RatchetTree::truncate() {
  // Halve the tree while its right half is entirely blank.
  while (n_leaves() > 1) {
    uint32_t half = n_leaves() / 2;
    bool right_blank = true;
    // Skips the root slot between the halves: with eight leaves, half is 4, slot 7 is the root and
    // the right half starts at 8.
    for (size_t i = tm::node_width(half) + 1; i < nodes.size(); ++i)
      if (nodes[i]) right_blank = false;
    if (!right_blank) break;
    nodes.resize(tm::node_width(half));
  }
}

// The keys run from the leaf up, one per filtered node. The return value is the parent hash for
// the sender's new leaf, which this method does not write itself.
Bytes RatchetTree::merge_path(const CipherSuite& cs, uint32_t leaf_index,
                              const std::vector<Bytes>& keys) {
  auto fdp = filtered_direct_path(leaf_index);
  if (fdp.size() != keys.size()) fail("update path: wrong number of nodes");
  blank_path(leaf_index);
  for (size_t i = 0; i < fdp.size(); ++i) nodes[fdp[i]] = Node{ParentNode{keys[i], {}, {}}};
  // Parent hashes run from the root down; each node hashes the child towards the sender.
  uint32_t leaf_x = tm::leaf_node(leaf_index);
  auto child_towards = [&](uint32_t p) {
    uint32_t l = tm::left(p);
    return tm::is_in_subtree(l, leaf_x) ? l : tm::right(p);
  };
  // Starts at the top, whose parent hash stays empty, because each lower hash takes in the one
  // above.
  for (size_t i = fdp.size(); i-- > 0;) {
    Bytes ph;
    if (i + 1 < fdp.size()) ph = parent_hash(cs, fdp[i + 1], child_towards(fdp[i + 1]));
    nodes[fdp[i]]->parent().parent_hash = ph;
  }
  return fdp.empty() ? Bytes{} : parent_hash(cs, fdp[0], child_towards(fdp[0]));
}

bool RatchetTree::parent_hashes_valid(const CipherSuite& cs) const {
  // Every non-blank parent node must be the target of a parent-hash link from exactly one
  // node in one child's resolution (leaving out the parent's unmerged leaves).
  for (uint32_t p = 1; p < nodes.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    int links = 0;
    for (uint32_t child : {tm::left(p), tm::right(p)}) {
      Bytes expected = parent_hash(cs, p, child);
      for (auto d : resolution(child)) {
        if (tm::is_leaf(d)) {
          // Leaves unmerged at p were added after its key was set, so they are not candidates for
          // the link.
          if (std::count(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end(), tm::node_leaf(d)))
            continue;
          const LeafNode& ln = nodes[d]->leaf();
          if (ln.source == LeafNodeSource::commit && equal(ln.parent_hash, expected)) ++links;
        } else if (equal(nodes[d]->parent().parent_hash, expected)) {
          ++links;
        }
      }
    }
    if (links != 1) return false;
  }
  return true;
}

void RatchetTree::validate(const CipherSuite& cs, BytesView group_id) const {
  if (!parent_hashes_valid(cs)) fail("tree: parent hashes do not verify");
  // Encryption keys must be unique across leaves and parents together, signature keys among the
  // leaves.
  std::set<Bytes> enc_keys, sig_keys;
  for (uint32_t x = 0; x < nodes.size(); ++x) {
    if (!nodes[x]) continue;
    if (!enc_keys.insert(nodes[x]->encryption_key()).second) fail("tree: duplicate encryption key");
    if (tm::is_leaf(x)) {
      const auto& ln = nodes[x]->leaf();
      if (!sig_keys.insert(ln.signature_key).second) fail("tree: duplicate signature key");
      if (!ln.verify(cs, group_id, tm::node_leaf(x))) fail(ErrorCode::bad_signature, "tree: invalid leaf node signature");
    } else {
      for (auto l : nodes[x]->parent().unmerged_leaves) {
        uint32_t lx = tm::leaf_node(l);
        if (lx >= nodes.size() || !nodes[lx] || !tm::is_in_subtree(x, lx))
          fail("tree: unmerged leaf is not a member below its node");
        // An unmerged leaf must also be unmerged at every non-blank node between it and here.
        for (auto q : tm::direct_path(lx, n_leaves())) {
          // The direct path climbs from the leaf, so reaching x means the nodes in between have
          // been checked.
          if (q == x) break;
          if (const ParentNode* qn = parent(q);
              qn && !std::count(qn->unmerged_leaves.begin(), qn->unmerged_leaves.end(), l))
            fail("tree: unmerged leaf missing below its node");
        }
      }
    }
  }
}

std::optional<uint32_t> RatchetTree::find_leaf(
    const std::function<bool(const LeafNode&)>& pred) const {
  // The lowest matching index wins; blank leaves are not passed to pred.
  for (uint32_t i = 0; i < n_leaves(); ++i)
    if (auto* l = leaf(i); l && pred(*l)) return i;
  return std::nullopt;
}

}  // namespace tarnholm::mls
