// Array-based left-balanced binary tree arithmetic (RFC 9420 appendix C). Leaves sit at even
// node indices; the tree always has a power-of-two number of leaves.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnholm/mls/tls.h"

namespace tarnholm::mls::tm {

// Counts the trailing one bits of x, which is the node's height: leaf 4 (100) gives 0, node 5
// (101) gives 1, node 3 (011) gives 2.
inline uint32_t level(uint32_t x) {
  uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}
inline uint32_t node_width(uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}
// Finds the largest k with 2^k no greater than the width. For 4 leaves the width is 7, so k is 2
// and the root is node 3.
inline uint32_t root(uint32_t n_leaves) {
  uint32_t w = node_width(n_leaves);
  uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}
inline bool is_leaf(uint32_t x) {
  return (x & 1) == 0;
}
inline uint32_t leaf_node(uint32_t leaf) {
  return 2 * leaf;
}
inline uint32_t node_leaf(uint32_t x) {
  return x / 2;
}
inline uint32_t left(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) fail("tree: leaf has no children");
  // Clears the highest of the trailing ones: node 3 with k = 2 gives 3 ^ 2 = 1, while right()
  // gives 3 ^ 6 = 5.
  return x ^ (1u << (k - 1));
}
inline uint32_t right(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) fail("tree: leaf has no children");
  return x ^ (3u << (k - 1));
}
inline uint32_t parent(uint32_t x, uint32_t n_leaves) {
  if (x == root(n_leaves)) fail("tree: root has no parent");
  uint32_t k = level(x);
  uint32_t b = (x >> (k + 1)) & 1;
  // Sets the lowest zero bit and clears the one above it. For x = 5, k = 1 and b = 1, so 7 ^ 4 =
  // 3.
  return (x | (1u << k)) ^ (b << (k + 1));
}
inline uint32_t sibling(uint32_t x, uint32_t n_leaves) {
  uint32_t p = parent(x, n_leaves);
  return x < p ? right(p) : left(p);
}
// Runs from the parent of x up to and including the root, without x itself, so it is empty for the
// root. Leaf node 0 of 4 leaves gives 1, 3.
inline std::vector<uint32_t> direct_path(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> out;
  uint32_t r = root(n_leaves);
  while (x != r) {
    x = parent(x, n_leaves);
    out.push_back(x);
  }
  return out;
}
inline std::vector<uint32_t> copath(uint32_t x, uint32_t n_leaves) {
  std::vector<uint32_t> out;
  uint32_t r = root(n_leaves);
  while (x != r) {
    // Matches direct_path() index by index: entry i is the other child of that path's entry i.
    out.push_back(sibling(x, n_leaves));
    x = parent(x, n_leaves);
  }
  return out;
}
// Lowest common ancestor of two nodes.
inline uint32_t common_ancestor(uint32_t x, uint32_t y) {
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  uint32_t xn = x, yn = y, k = 0;
  while (xn != yn) xn >>= 1, yn >>= 1, ++k;
  // The checks above have handled equal and nested nodes, so k is at least 1. For nodes 0 and 4, k
  // ends at 3 and the result is 0 + 4 - 1 = 3.
  return (xn << k) + (1u << (k - 1)) - 1;
}
inline bool is_in_subtree(uint32_t ancestor, uint32_t x) {
  uint32_t k = level(ancestor);
  uint32_t lo = ancestor - ((1u << k) - 1), hi = ancestor + ((1u << k) - 1);
  // A subtree is a contiguous index range around its top node, which counts as inside: node 5
  // covers 4 to 6.
  return x >= lo && x <= hi;
}

}  // namespace tarnholm::mls::tm
