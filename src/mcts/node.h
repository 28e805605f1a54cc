#pragma once

// The search tree's node and edge records.
//
// A Node stands for the position reached by a move. It holds the averaged
// evaluation backed up from below, visit counters, a compact array of
// MoveEdge (one per legal move) and its children. Children hang off the
// parent either as a singly linked chain sorted by edge index, or, once the
// node is "solid", as one contiguous array with one node per edge.
//
// Ownership: a node owns its edge array, its children (chain or array) and,
// through its sibling field, the rest of its parent's chain. Nodes, arrays
// and edges live in NodePool memory. Subtrees that leave the tree are handed
// to the BackgroundNodeReleaser and freed on its thread.
//
// Thread rules: nodes carry no lock. They change only through the tree
// operations below while no search runs, or by search workers holding the
// search's tree lock exclusively; readers hold that lock shared or exclusively.
//
// Values (wl, d, m) are seen from the player who made the move into the node;
// bounds are GameOutcome-like codes from that same view.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "chess/board.h"

namespace vantal {

// Codes of a node's proven bounds, from the view of the side that moved into
// the node (the same values as a GameOutcome seen by that side).
enum : uint8_t { kBoundLoss = 1, kBoundDraw = 2, kBoundWin = 3 };

// One legal move of a node and its policy prior, packed into 32 bits.
class MoveEdge {
 public:
  MoveEdge() = default;
  explicit MoveEdge(Move move) : move_(move) {}
  MoveEdge(Move move, uint16_t packed_prior) : move_(move), p_(packed_prior) {}

  // The move from the view of the side to move at the parent; castling is
  // stored as the king taking its own rook.
  Move GetMove() const { return move_; }
  // The move as the outside world sees it: mirrored back when black is to move.
  Move GetMove(bool black_to_move) const { return black_to_move ? move_.Mirrored() : move_; }

  float GetP() const { return UnpackPrior(p_); }
  void SetP(float p) { p_ = PackPrior(p); }
  uint16_t GetPackedP() const { return p_; }

  // 5 bits of exponent and 11 of mantissa for values from 2^-31 to just
  // below 2, rounded to nearest. Negative values and values below about
  // 4.656e-10 pack to 0, which unpacks to 2^-31 (never to exactly 0).
  static uint16_t PackPrior(float p) {
    const uint32_t bits = std::bit_cast<uint32_t>(p) + 0xD0000800u;
    if (static_cast<int32_t>(bits) < 0) return 0;
    return static_cast<uint16_t>(bits >> 12);
  }
  static float UnpackPrior(uint16_t packed) {
    return std::bit_cast<float>((static_cast<uint32_t>(packed) << 12) + 0x30000000u);
  }

 private:
  Move move_;
  uint16_t p_ = 0;
};
static_assert(sizeof(MoveEdge) == 4, "an edge is a 16-bit move and a 16-bit prior");

class Node;
class GameHistory;
struct TrainingRecord;

// Frees a node that no tree refers to (a spare node, or a subtree in tests)
// with everything it owns, on the calling thread.
struct NodeDeleter {
  void operator()(Node* node) const;
};
using NodeHandle = std::unique_ptr<Node, NodeDeleter>;

// Iterator over a node's edges paired with their child nodes, for chained
// and for solid children alike.
class EdgeCursor {
 public:
  EdgeCursor() = default;
  explicit EdgeCursor(Node* parent);

  MoveEdge* edge() const { return edge_; }
  // The child node of the current edge, or null when it has none yet.
  Node* node() const { return node_; }
  uint16_t index() const { return index_; }
  bool done() const { return index_ >= count_; }
  void Next();

  // The child of the current edge, created when missing: the caller's spare
  // node (when the handle holds one) is adopted instead of allocating.
  Node* ChildOrNew(Node* parent, NodeHandle* spare = nullptr);

  // Range-for support: `for (auto& cursor : node->Edges())`.
  EdgeCursor& operator*() { return *this; }
  EdgeCursor& operator++() {
    Next();
    return *this;
  }
  bool operator!=(std::default_sentinel_t) const { return !done(); }

 private:
  void SyncNode();

  MoveEdge* edge_ = nullptr;
  Node* node_ = nullptr;
  Node** link_ = nullptr;  // Where the sorted chain continues; null when solid.
  uint16_t index_ = 0;
  uint16_t count_ = 0;
};

struct EdgeRange {
  Node* node;
  EdgeCursor begin() const { return EdgeCursor(node); }
  std::default_sentinel_t end() const { return {}; }
};

class Node {
 public:
  enum class Terminal : uint8_t { kNonTerminal = 0, kEndOfGame = 1, kTablebase = 2, kTwoFold = 3 };

  Node() = default;
  Node(Node* parent, uint16_t index) : index_(index), parent_(parent) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Takes over every field of the other node, which is left an empty shell
  // (no edges, children, sibling or parent). What this node owned before is
  // handed to the node releaser.
  Node& operator=(Node&& other) noexcept;
  // Releases nothing: a node's subtree is freed only through NodeDeleter,
  // FreeNodeSubtree or the node releaser.
  ~Node() = default;

  // --- Structure -----------------------------------------------------------
  Node* GetParent() const { return parent_; }
  uint16_t GetIndex() const { return index_; }
  uint8_t GetNumEdges() const { return num_edges_; }
  bool HasEdges() const { return edges_ != nullptr; }
  std::span<MoveEdge> GetEdges() const { return {edges_, edges_ ? num_edges_ : 0u}; }
  // The edge in the parent that leads to this node; null for a tree's root.
  MoveEdge* GetOwnEdge() const { return parent_ ? &parent_->edges_[index_] : nullptr; }
  bool HasChildren() const { return child_ != nullptr; }
  bool IsSolid() const { return flags_ & kSolidBit; }
  // The first child of the chain, or the solid array.
  Node* GetFirstChild() const { return child_; }
  Node* GetSibling() const { return sibling_; }
  EdgeRange Edges() { return {this}; }

  // Gives the node one edge per move, each with prior 0. Must have no edges.
  void CreateEdges(std::span<const Move> moves);
  // Gives the node one edge per move with its prior (packed), in the order
  // SortEdges makes. Must have no edges; one prior per move.
  void CreateEdgesSortedByPrior(std::span<const Move> moves, std::span<const float> priors);
  // Sorts the edges by packed prior, highest first; equal priors by the
  // move's raw value, highest first. Must have no children yet.
  void SortEdges();
  // On a node without edges: one edge {move, prior 0} and its child node.
  Node* CreateOnlyChild(Move move);

  // --- Statistics ------------------------------------------------------------
  double GetWL() const { return wl_; }
  float GetD() const { return d_; }
  float GetM() const { return m_; }
  // The sum of the priors of the children with at least one visit: the
  // "reduction" first-play urgency lowers an unvisited child's Q the more,
  // the more of the policy has been tried.
  float GetVisitedPolicy() const { return visited_policy_; }
  uint32_t GetN() const { return n_; }
  uint32_t GetNInFlight() const { return n_in_flight_; }
  uint32_t GetChildrenVisits() const { return n_ > 0 ? n_ - 1 : 0; }
  void SetWL(double wl) { wl_ = wl; }
  void SetD(float d) { d_ = d; }
  void SetM(float m) { m_ = m; }
  void SetVisitedPolicy(float p) { visited_policy_ = p; }
  void SetN(uint32_t n) { n_ = n; }
  void SetNInFlight(uint32_t n) { n_in_flight_ = n; }

  // The child the last PUCT choice here picked, and the in-flight count up
  // to which it stays the choice (from that choice's visit estimate): until
  // then a descent takes it without scoring every child again. Whatever
  // changes the node's visits or in-flight count (a backup, a cancelled
  // leaf, a collision taken back) clears it.
  Node* GetCachedBestChild() const { return best_child_cached_; }
  uint32_t GetCachedBestChildLimit() const { return best_child_cache_in_flight_limit_; }
  void SetCachedBestChild(Node* child, uint32_t in_flight_limit) {
    best_child_cached_ = child;
    best_child_cache_in_flight_limit_ = in_flight_limit;
  }
  void ClearCachedBestChild() { best_child_cached_ = nullptr; }

  // --- Terminal state and bounds -----------------------------------------------
  Terminal GetTerminalType() const { return static_cast<Terminal>(flags_ & kTerminalMask); }
  bool IsTerminal() const { return GetTerminalType() != Terminal::kNonTerminal; }
  bool IsTbTerminal() const { return GetTerminalType() == Terminal::kTablebase; }
  bool IsTwoFoldTerminal() const { return GetTerminalType() == Terminal::kTwoFold; }
  uint8_t GetLowerBound() const { return (flags_ >> 2) & 3; }
  uint8_t GetUpperBound() const { return (flags_ >> 4) & 3; }
  std::pair<uint8_t, uint8_t> GetBounds() const { return {GetLowerBound(), GetUpperBound()}; }
  void SetBounds(uint8_t lower, uint8_t upper);
  bool IsProven() const { return GetLowerBound() == GetUpperBound(); }

  // Marks the node terminal with a result (kBound* code, from the view of the
  // side that moved into it) and plies left. A loss also zeroes the prior of
  // the node's own edge in its parent. Two-fold marks set no bounds.
  void SetTerminal(uint8_t result, float plies_left, Terminal type);
  // Removes a terminal mark (the bounds stay) and rebuilds n, wl and d from
  // the node's own value (one visit) and its visited children.
  void ClearTerminal();

  // Moves all children into one array in edge order when the node can be
  // made solid (see node.cc); returns whether it did.
  bool Solidify();
  // Keeps only the given child (or none) and hands every other child to the
  // releaser. Without a kept child the node becomes unexpanded.
  void KeepOnlyChild(Node* kept);

  // The training record of this node after its search (training_record.cc):
  // the history's last position is this node's; history_fill is the
  // encoder's fill mode. Throws Exception "Search generated invalid data!"
  // when the node has at most one visit but not exactly one edge.
  TrainingRecord BuildTrainingRecord(const GameHistory& history, int history_fill,
                                     uint32_t input_format, float best_q, float best_d,
                                     float best_m);

  // Detaches and returns the node's children (chain head or solid array) and
  // how many nodes to free with them (num-edges when solid, else 0).
  std::pair<Node*, size_t> TakeChildren();
  Node* TakeSibling() { return std::exchange(sibling_, nullptr); }
  void SetSibling(Node* sibling) { sibling_ = sibling; }
  // Frees the edge array on the calling thread; the node becomes unexpanded.
  void FreeEdges();

 private:
  friend class EdgeCursor;
  friend void FreeNodeSubtree(Node* node, size_t size);

  // The bits of flags_:
  //   bits 0-1  Terminal type
  //   bits 2-3  lower bound (kBound* code)
  //   bits 4-5  upper bound (kBound* code)
  //   bit  6    solid children
  static constexpr uint8_t kTerminalMask = 0x03;
  static constexpr uint8_t kBoundsMask = 0x3C;
  static constexpr uint8_t kSolidBit = 0x40;
  // Lower bound 1, upper bound 3, not terminal, not solid.
  static constexpr uint8_t kDefaultFlags = (kBoundLoss << 2) | (kBoundWin << 4);

  // Points the parent field of every child (chain or array) at this node.
  void ReparentChildren();

  // What a descent reads of every child it scores comes first, in 32 bytes,
  // so that it mostly lies in one cache line.
  double wl_ = 0.0;
  float d_ = 0.0f;
  uint32_t n_ = 0;
  uint32_t n_in_flight_ = 0;
  uint16_t index_ = 0;
  uint8_t num_edges_ = 0;
  uint8_t flags_ = kDefaultFlags;
  Node* sibling_ = nullptr;  // Next node of the parent's chain (ascending index).
  float m_ = 0.0f;
  float visited_policy_ = 0.0f;
  MoveEdge* edges_ = nullptr;
  Node* child_ = nullptr;  // Chain head, or the solid array of num_edges_ nodes.
  Node* parent_ = nullptr;
  Node* best_child_cached_ = nullptr;
  uint32_t best_child_cache_in_flight_limit_ = 0;
};

// The cursor is inline: every descent walks it over the edges of each node
// on its path.
inline EdgeCursor::EdgeCursor(Node* parent)
    : edge_(parent->edges_), index_(0), count_(parent->HasEdges() ? parent->num_edges_ : 0) {
  if (parent->IsSolid()) {
    node_ = parent->child_;
  } else {
    link_ = &parent->child_;
    SyncNode();
  }
}

inline void EdgeCursor::SyncNode() {
  while (*link_ != nullptr && (*link_)->index_ < index_) link_ = &(*link_)->sibling_;
  node_ = (*link_ != nullptr && (*link_)->index_ == index_) ? *link_ : nullptr;
}

inline void EdgeCursor::Next() {
  ++index_;
  ++edge_;
  if (link_ == nullptr) {
    ++node_;
  } else if (index_ < count_) {
    SyncNode();
  } else {
    node_ = nullptr;
  }
}

// A fresh default node (parent and index given) from the node pool.
NodeHandle MakeNode(Node* parent = nullptr, uint16_t index = 0);
// Frees a detached subtree on the calling thread: size 0 for a single node
// (with its children and sibling chain), otherwise the number of nodes of a
// solid array. Iterative, so deep trees cannot overflow the stack.
void FreeNodeSubtree(Node* node, size_t size);

class BackgroundNodeReleaser;
// The process-wide releaser of discarded subtrees (node_releaser.h), which
// frees them with FreeNodeSubtree. The tree operations here hand it what
// they discard.
BackgroundNodeReleaser& NodeReleaser();

// Memory figures of the tree, for reports and leak checks.
struct NodeMemoryStats {
  static constexpr size_t kBytesPerNode = sizeof(Node);
  static constexpr size_t kBytesPerEdge = sizeof(MoveEdge);
  // Nodes, solid arrays and edge arrays allocated and not yet freed.
  static int64_t LiveBlocks();
  // Subtrees (FreeNodeSubtree calls) freed on the calling thread so far.
  static int64_t SubtreesFreedOnThisThread();
};

}  // namespace vantal
