#include "mcts/node.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "mcts/node_pool.h"
#include "mcts/node_releaser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantal {

// ---------------------------------------------------------------------------
// Memory.

namespace {

MoveEdge* AllocateEdges(size_t count) {
  auto* edges = static_cast<MoveEdge*>(NodePool::Allocate(count * sizeof(MoveEdge)));
  for (size_t i = 0; i < count; ++i) new (&edges[i]) MoveEdge();
  return edges;
}

void FreeEdgeArray(MoveEdge* edges, size_t count) {
  NodePool::Free(edges, count * sizeof(MoveEdge));
}

Node* AllocateNode(Node* parent, uint16_t index) {
  return new (NodePool::Allocate(sizeof(Node))) Node(parent, index);
}

Node* AllocateNodeArray(size_t count, Node* parent) {
  auto* nodes = static_cast<Node*>(NodePool::Allocate(count * sizeof(Node)));
  for (size_t i = 0; i < count; ++i) new (&nodes[i]) Node(parent, static_cast<uint16_t>(i));
  return nodes;
}

thread_local int64_t subtrees_freed_here = 0;

}  // namespace

void FreeNodeSubtree(Node* node, size_t size) {
  if (node == nullptr) return;
  ++subtrees_freed_here;
  struct Pending {
    Node* nodes;
    size_t size;  // 0: one node with its sibling chain; else a solid array.
  };
  std::vector<Pending> pending;
  pending.push_back({node, size});
  // Detaches what one node owns onto the work list and frees its edges.
  auto strip = [&pending](Node* n) {
    if (n->child_ != nullptr) pending.push_back({n->child_, n->IsSolid() ? n->num_edges_ : 0u});
    if (n->sibling_ != nullptr) pending.push_back({n->sibling_, 0});
    if (n->edges_ != nullptr) FreeEdgeArray(n->edges_, n->num_edges_);
  };
  while (!pending.empty()) {
    const Pending item = pending.back();
    pending.pop_back();
    if (item.size == 0) {
      strip(item.nodes);
      item.nodes->~Node();
      NodePool::Free(item.nodes, sizeof(Node));
    } else {
      for (size_t i = 0; i < item.size; ++i) {
        strip(&item.nodes[i]);
        item.nodes[i].~Node();
      }
      NodePool::Free(item.nodes, item.size * sizeof(Node));
    }
  }
}

void NodeDeleter::operator()(Node* node) const { FreeNodeSubtree(node, 0); }

BackgroundNodeReleaser& NodeReleaser() {
  static BackgroundNodeReleaser releaser(&FreeNodeSubtree);
  return releaser;
}

namespace {
// Starts the releaser's thread before the program's entry runs.
[[maybe_unused]] const bool releaser_started = (NodeReleaser(), true);
}  // namespace

NodeHandle MakeNode(Node* parent, uint16_t index) {
  return NodeHandle(AllocateNode(parent, index));
}

int64_t NodeMemoryStats::LiveBlocks() { return NodePool::LiveBlocks(); }
int64_t NodeMemoryStats::SubtreesFreedOnThisThread() { return subtrees_freed_here; }

// ---------------------------------------------------------------------------
// Edges.

// ---------------------------------------------------------------------------
// Cursor.

Node* EdgeCursor::ChildOrNew(Node* parent, NodeHandle* spare) {
  if (node_ != nullptr) return node_;
  assert(link_ != nullptr);  // Solid children always exist.
  Node* fresh;
  if (spare != nullptr && *spare) {
    fresh = spare->release();
    fresh->parent_ = parent;
    fresh->index_ = index_;
  } else {
    fresh = AllocateNode(parent, index_);
  }
  fresh->sibling_ = *link_;
  *link_ = fresh;
  SyncNode();
  return node_;
}

// ---------------------------------------------------------------------------
// Node.

Node& Node::operator=(Node&& other) noexcept {
  if (this == &other) return *this;
  // Whatever this node held goes to the releaser; normally it is a fresh node.
  if (edges_ != nullptr) FreeEdgeArray(edges_, num_edges_);
  auto [children, size] = TakeChildren();
  NodeReleaser().Enqueue(children, size);
  NodeReleaser().Enqueue(TakeSibling(), 0);

  wl_ = other.wl_;
  edges_ = std::exchange(other.edges_, nullptr);
  parent_ = std::exchange(other.parent_, nullptr);
  child_ = std::exchange(other.child_, nullptr);
  sibling_ = std::exchange(other.sibling_, nullptr);
  best_child_cached_ = std::exchange(other.best_child_cached_, nullptr);
  d_ = other.d_;
  m_ = other.m_;
  visited_policy_ = other.visited_policy_;
  n_ = other.n_;
  n_in_flight_ = other.n_in_flight_;
  best_child_cache_in_flight_limit_ = other.best_child_cache_in_flight_limit_;
  index_ = other.index_;
  num_edges_ = std::exchange(other.num_edges_, 0);
  flags_ = other.flags_;
  other.flags_ &= static_cast<uint8_t>(~kSolidBit);
  return *this;
}

void Node::CreateEdges(std::span<const Move> moves) {
  assert(edges_ == nullptr);
  assert(moves.size() <= 255);
  num_edges_ = static_cast<uint8_t>(moves.size());
  if (moves.empty()) return;
  edges_ = AllocateEdges(moves.size());
  for (size_t i = 0; i < moves.size(); ++i) edges_[i] = MoveEdge(moves[i]);
}

namespace {

// The sort key of an edge: its packed prior above its move, so that keys are
// distinct (a node's moves are) and sort in SortEdges's order.
uint32_t EdgeSortKey(uint16_t packed_prior, Move move) {
  return (uint32_t{packed_prior} << 16) | move.raw();
}

// Sorts distinct keys into descending order. Up to 64 keys (nearly every
// position), each key's place is the number of keys above it, counted four
// at a time without a branch: this runs for every evaluated leaf, and a
// comparison sort of a few dozen random keys spends most of its time in
// mispredicted branches.
void SortDistinctDescending(uint32_t* keys, size_t count) {
#if defined(__SSE2__)
  if (count <= 64) {
    // Signed order after flipping the top bit is the unsigned order; the
    // padding is below every key, so it is never counted.
    alignas(16) int32_t flipped[64];
    const size_t padded = (count + 3) & ~size_t{3};
    for (size_t i = 0; i < count; ++i) flipped[i] = static_cast<int32_t>(keys[i] ^ 0x80000000u);
    for (size_t i = count; i < padded; ++i) flipped[i] = std::numeric_limits<int32_t>::min();
    std::array<uint32_t, 64> sorted;
    for (size_t i = 0; i < count; ++i) {
      const __m128i key = _mm_set1_epi32(flipped[i]);
      __m128i above = _mm_setzero_si128();
      for (size_t j = 0; j < padded; j += 4) {
        const __m128i others = _mm_load_si128(reinterpret_cast<const __m128i*>(flipped + j));
        above = _mm_sub_epi32(above, _mm_cmpgt_epi32(others, key));
      }
      above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0x4E));
      above = _mm_add_epi32(above, _mm_shuffle_epi32(above, 0xB1));
      sorted[_mm_cvtsi128_si32(above)] = keys[i];
    }
    std::copy(sorted.begin(), sorted.begin() + count, keys);
    return;
  }
#endif
  std::sort(keys, keys + count, std::greater<uint32_t>());
}

// Writes edges from sorted keys.
void EdgesFromKeys(const uint32_t* keys, size_t count, MoveEdge* edges) {
  for (size_t i = 0; i < count; ++i) {
    edges[i] = MoveEdge(Move::FromRaw(static_cast<uint16_t>(keys[i] & 0xFFFF)),
                        static_cast<uint16_t>(keys[i] >> 16));
  }
}

}  // namespace

void Node::CreateEdgesSortedByPrior(std::span<const Move> moves, std::span<const float> priors) {
  assert(edges_ == nullptr);
  assert(moves.size() <= 255 && priors.size() == moves.size());
  const size_t count = moves.size();
  num_edges_ = static_cast<uint8_t>(count);
  if (count == 0) return;
  std::array<uint32_t, 255> keys;
  for (size_t i = 0; i < count; ++i)
    keys[i] = EdgeSortKey(MoveEdge::PackPrior(priors[i]), moves[i]);
  SortDistinctDescending(keys.data(), count);
  edges_ = AllocateEdges(count);
  EdgesFromKeys(keys.data(), count, edges_);
}

void Node::SortEdges() {
  assert(child_ == nullptr);
  std::array<uint32_t, 255> keys;
  for (size_t i = 0; i < num_edges_; ++i) {
    keys[i] = EdgeSortKey(edges_[i].GetPackedP(), edges_[i].GetMove());
  }
  SortDistinctDescending(keys.data(), num_edges_);
  EdgesFromKeys(keys.data(), num_edges_, edges_);
}

void Node::FreeEdges() {
  if (edges_ != nullptr) FreeEdgeArray(edges_, num_edges_);
  edges_ = nullptr;
  num_edges_ = 0;
}

Node* Node::CreateOnlyChild(Move move) {
  assert(edges_ == nullptr && child_ == nullptr);
  edges_ = AllocateEdges(1);
  edges_[0] = MoveEdge(move);
  num_edges_ = 1;
  child_ = AllocateNode(this, 0);
  return child_;
}

std::pair<Node*, size_t> Node::TakeChildren() {
  const size_t size = IsSolid() ? num_edges_ : 0;
  flags_ &= static_cast<uint8_t>(~kSolidBit);
  best_child_cached_ = nullptr;
  return {std::exchange(child_, nullptr), size};
}

void Node::ReparentChildren() {
  if (child_ == nullptr) return;
  if (IsSolid()) {
    for (size_t i = 0; i < num_edges_; ++i) child_[i].parent_ = this;
  } else {
    for (Node* c = child_; c != nullptr; c = c->sibling_) c->parent_ = this;
  }
}

void Node::SetBounds(uint8_t lower, uint8_t upper) {
  flags_ = static_cast<uint8_t>((flags_ & ~kBoundsMask) | ((lower & 3) << 2) | ((upper & 3) << 4));
}

void Node::SetTerminal(uint8_t result, float plies_left, Terminal type) {
  if (type != Terminal::kTwoFold) SetBounds(result, result);
  flags_ = static_cast<uint8_t>((flags_ & ~kTerminalMask) | static_cast<uint8_t>(type));
  m_ = plies_left;
  if (result == kBoundDraw) {
    wl_ = 0.0;
    d_ = 1.0f;
  } else if (result == kBoundWin) {
    wl_ = 1.0;
    d_ = 0.0f;
  } else if (result == kBoundLoss) {
    wl_ = -1.0;
    d_ = 0.0f;
    if (parent_ != nullptr) GetOwnEdge()->SetP(0.0f);
  }
}

void Node::ClearTerminal() {
  flags_ &= static_cast<uint8_t>(~kTerminalMask);
  n_ = 0;
  if (edges_ == nullptr) return;
  n_ = 1;
  for (auto& cursor : Edges()) {
    const Node* child = cursor.node();
    if (child == nullptr || child->n_ == 0) continue;
    n_ += child->n_;
    wl_ -= child->n_ * child->wl_;
    d_ += child->n_ * child->d_;
  }
  wl_ /= n_;
  d_ /= n_;
}

// Solid children place every child of a much-visited node in one block, so
// iterating them needs no chain walk. Refused while the move of children
// could confuse a descent in flight: a child with fewer than two visits and a
// visit in flight (it may be mid-expansion), a terminal child in flight, or
// in-flight counts of the children that do not add up to the node's own.
bool Node::Solidify() {
  if (IsSolid() || edges_ == nullptr || IsTerminal()) return false;
  uint32_t total_in_flight = 0;
  for (Node* c = child_; c != nullptr; c = c->sibling_) {
    if (c->n_ < 2 && c->n_in_flight_ > 0) return false;
    if (c->IsTerminal() && c->n_in_flight_ > 0) return false;
    total_in_flight += c->n_in_flight_;
  }
  if (total_in_flight != n_in_flight_) return false;

  Node* array = AllocateNodeArray(num_edges_, this);
  Node* chain = std::exchange(child_, nullptr);
  while (chain != nullptr) {
    Node* next = chain->sibling_;
    chain->sibling_ = nullptr;
    Node& slot = array[chain->index_];
    slot = std::move(*chain);
    slot.ReparentChildren();
    NodeReleaser().Enqueue(chain, 0);  // The empty shell.
    chain = next;
  }
  child_ = array;
  best_child_cached_ = nullptr;
  flags_ |= kSolidBit;
  return true;
}

void Node::KeepOnlyChild(Node* kept) {
  if (IsSolid()) {
    auto [array, size] = TakeChildren();
    if (kept != nullptr) {
      Node* single = AllocateNode(this, kept->index_);
      *single = std::move(*kept);
      single->ReparentChildren();
      child_ = single;
    }
    NodeReleaser().Enqueue(array, size);
  } else {
    Node* chain = std::exchange(child_, nullptr);
    bool found = false;
    for (Node** link = &chain; *link != nullptr; link = &(*link)->sibling_) {
      if (*link == kept) {
        NodeReleaser().Enqueue(kept->TakeSibling(), 0);
        *link = nullptr;  // Unlinks the kept child from the remaining chain.
        found = true;
        break;
      }
    }
    NodeReleaser().Enqueue(chain, 0);
    if (found) child_ = kept;
  }
  best_child_cached_ = nullptr;
  if (child_ == nullptr) FreeEdges();
}

}  // namespace vantal
