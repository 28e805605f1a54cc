// Leaf expansion (terminal and tablebase detection), queuing for the
// network through the cache, reading the results, and the backup with
// proven results.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>
#include <shared_mutex>

#include "chess/policy.h"
#include "mcts/fast_math.h"
#include "mcts/search.h"
#include "neural/encoder.h"
#include "syzygy/syzygy.h"
#include "utils/random.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantal {

// Four lanes where every u is at most 0: floor() is then a truncation and one
// correction, and each lane does the scalar form's operations in its order.
void SoftmaxExponents(float* priors, size_t count, float max, float scale) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 vmax = _mm_set1_ps(max), vscale = _mm_set1_ps(scale), vlog2e = _mm_set1_ps(kLog2E);
  const __m128 c1 = _mm_set1_ps(kExp2Quadratic), c2 = _mm_set1_ps(kExp2Linear);
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), low = _mm_set1_ps(-126.0f);
  for (; i + 4 <= count; i += 4) {
    const __m128 u =
        _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(priors + i), vmax), vscale), vlog2e);
    // A lane above 0, or a NaN, fails the comparison. The break comes before the store, so these
    // four priors reach the scalar loop unchanged.
    if (_mm_movemask_ps(_mm_cmple_ps(u, zero)) != 0xF) break;  // the scalar form takes over
    // The clamp keeps the integer conversion in range. For u = -2.25 truncation gives -2, which is
    // above u, so the floor becomes -3 and f is 0.75.
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_max_ps(u, low)));
    const __m128 floor = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, u), one));
    const __m128 f = _mm_sub_ps(u, floor);
    const __m128 w = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c1, f), c2), f), one);
    // w approximates 2^f, so adding the floor to its exponent bits multiplies it by 2^floor. That
    // works only for normal floats, hence the limit of -126; the mask below zeroes the lanes under
    // it.
    const __m128i bits = _mm_add_epi32(
        _mm_castps_si128(w), _mm_slli_epi32(_mm_cvttps_epi32(floor), kFloatMantissaWidth));
    const __m128 value = _mm_andnot_ps(_mm_cmplt_ps(u, low), _mm_castsi128_ps(bits));
    _mm_storeu_ps(priors + i, value);
  }
#endif
  for (; i < count; ++i) {
    const float u = (priors[i] - max) * scale * kLog2E;
    priors[i] = u < -126.0f ? 0.0f : FastExp2(u);
  }
}

// Draws one gamma variate per edge; divided by their sum in MixRootNoise, they form a Dirichlet
// sample. The array suffices because a chess position has at most 218 legal moves.
void AddRootNoise(Node* node, float epsilon, double alpha) {
  const auto edges = node->GetEdges();
  std::array<float, 256> noise;
  for (size_t i = 0; i < edges.size(); ++i) {
    noise[i] = static_cast<float>(RandomSource::Instance().Gamma(alpha, 1.0));
  }
  MixRootNoise(node, epsilon, std::span<const float>(noise.data(), edges.size()));
}

// Needs one noise value per edge, in edge order. Priors that sum to 1 still do afterwards: epsilon
// 0.25, noise 1 and 3 and priors 0.6 and 0.4 give 0.5125 and 0.4875.
void MixRootNoise(Node* node, float epsilon, std::span<const float> noise) {
  const auto edges = node->GetEdges();
  float sum = 0.0f;
  for (size_t i = 0; i < edges.size(); ++i) sum += noise[i];
  // Gamma draws with a small alpha can all come out near 0; the priors then stay unchanged instead
  // of being divided by such a sum.
  if (sum < std::numeric_limits<float>::min()) return;
  for (size_t i = 0; i < edges.size(); ++i) {
    edges[i].SetP(epsilon * noise[i] / sum + (1.0f - epsilon) * edges[i].GetP());
  }
}

// Moves history_ to a new leaf by undoing only what differs from the last one. applied_path_ must
// mirror the moves in history_ beyond played_length_. If it holds A B C and the path is A D, the
// history is cut to played_length_ + 1 and only D is pushed.
void SearchWorker::SetHistoryToPath(std::span<const Move> path) {
  size_t common = 0;
  while (common < path.size() && common < applied_path_.size() &&
         path[common] == applied_path_[common]) {
    ++common;
  }
  history_.Trim(played_length_ + static_cast<int>(common));
  applied_path_.resize(common);
  for (size_t i = common; i < path.size(); ++i) {
    history_.Push(path[i]);
    applied_path_.push_back(path[i]);
  }
}

// The path is the one the last SelectLeaf walked to this node. Nothing is
// written to the tree here: the terminal mark or the edges wait in the
// expansion record until the leaf's backup applies them under the exclusive
// lock (ApplyExpansion). Until then every other descent meets the leaf as a
// collision and readers see a node without edges, so the leaf costs no lock
// of its own and no reader ever sees it half-built.
bool SearchWorker::ExpandLeaf(Node* node, int depth, LeafExpansion* out) {
  SetHistoryToPath(path_scratch_);
  // The cache lookup that follows the move generation finds its bucket loaded.
  search_->cache()->Prefetch(history_.HashRecent(params_.cache_history_length + 1));
  const GamePosition& position = history_.Last();
  const Board& board = position.board();
  out->moves = board.LegalMoves();
  out->terminal = true;
  out->type = Node::Terminal::kEndOfGame;
  out->plies_left = 0.0f;
  // Tested before the draw rules, so a mate on the hundredth reversible ply still counts as mate.
  // Results are in the view of the player who moved into the node, so being mated here is
  // kBoundWin.
  if (out->moves.empty()) {
    out->result = board.IsInCheck() ? kBoundWin : kBoundDraw;
    return true;
  }
  // The root is exempt from the rules below, because the search must still find a move there in a
  // drawn or tablebase position.
  if (node != search_->root_node()) {
    if (!board.HasMaterialToMate() || position.rule50_ply() >= 100 || position.repetitions() >= 2) {
      out->result = kBoundDraw;
      return true;
    }
    // The cycle must be shorter than the depth, so a repeat of a position far back in the played
    // game does not qualify: a cycle of 6 needs a depth of at least 7.
    if (position.repetitions() == 1 && depth > 4 && params_.two_fold_draws &&
        depth > position.cycle_length()) {
      out->result = kBoundDraw;
      out->type = Node::Terminal::kTwoFold;
      out->plies_left = static_cast<float>(position.cycle_length());
      return true;
    }
    SyzygyTablebase* syzygy = search_->syzygy();
    // WDL tables leave out castling and assume a fifty-move counter that has just been reset.
    if (syzygy != nullptr && board.castling_rights() == 0 && position.rule50_ply() == 0 &&
        PopCount(board.occupied()) <= syzygy->max_cardinality()) {
      ProbeResultCode code = kProbeFailed;
      const TablebaseWdl wdl = syzygy->LookupWdl(position, &code);
      if (code != kProbeFailed) {
        // The table answers for the side to move and the node stores the opposite view, hence the
        // swap. Outcomes other than a plain win or loss become draws.
        out->result = wdl == kTablebaseWin    ? uint8_t{kBoundLoss}
                      : wdl == kTablebaseLoss ? uint8_t{kBoundWin}
                                              : uint8_t{kBoundDraw};
        out->type = Node::Terminal::kTablebase;
        search_->CountTablebaseHit();
        return true;
      }
    }
  }
  out->terminal = false;
  return false;
}

// Returns true if the first lookup finds the position. With use_cache false such a hit is only
// reported and adds no entry to the computation. history_ must already stand at the position.
// After a miss, AddInput looks in the cache again, so a false return can still end as a hit.
bool SearchWorker::QueueLeafForEval(Node* node, bool use_cache, int* transform_out,
                                    const MoveList* moves) {
  const uint64_t hash = history_.HashRecent(params_.cache_history_length + 1);
  const int format = input_format_;
  const bool hit =
      use_cache ? computation_.AddInputByHash(hash) : search_->cache()->ContainsKey(hash);
  if (hit) {
    // Encoding is skipped on a hit, so the transform is worked out here; ReadLeafResult needs it
    // to turn moves into the policy indices of the cached priors.
    if (transform_out != nullptr) {
      *transform_out =
          format < kInput112Transformed ? 0 : SelectBoardTransform(history_.Last().board());
    }
    return true;
  }
  int transform = 0;
  EncodedPlanes planes =
      EncodeInputPlanes(format, history_, static_cast<int>(params_.history_fill), &transform);
  std::array<uint16_t, MoveList::kCapacity> policy;
  size_t count = 0;
  if (moves != nullptr) {
    for (const Move move : *moves) policy[count++] = MoveToPolicyIndex(move, transform);
  } else if (node != nullptr && node->HasEdges()) {
    for (const MoveEdge& edge : node->GetEdges()) {
      policy[count++] = MoveToPolicyIndex(edge.GetMove(), transform);
    }
  } else {
    // With neither moves nor edges given, the pseudo-legal moves serve as a superset of the legal
    // ones.
    for (const Move move : history_.Last().board().PseudoLegalMoves()) {
      policy[count++] = MoveToPolicyIndex(move, transform);
    }
  }
  computation_.AddInput(hash, std::move(planes), std::span<const uint16_t>(policy.data(), count));
  if (transform_out != nullptr) *transform_out = transform;
  return false;
}

// Reads the network's answer for a queued leaf; its priors, in the order of
// the leaf's legal moves, wait in the scratch until the backup creates the
// edges. Terminal leaves take their values from the node during the backup.
void SearchWorker::ReadLeafResult(BatchItem* item, int entry) {
  if (!item->nn_queried) return;
  // The network's Q is for the side to move, while a node holds the value for the player who moved
  // into it.
  item->v = -computation_.QValue(entry);
  item->d = computation_.DValue(entry);
  item->m = computation_.MValue(entry);
  const MoveList& moves = expansions_[item->expansion].moves;
  const size_t count = moves.size();
  // An offset is kept, not a pointer, because the resize for a later leaf may reallocate the
  // scratch.
  item->prior_offset = static_cast<int>(prior_scratch_.size());
  prior_scratch_.resize(prior_scratch_.size() + count);
  float* const priors = prior_scratch_.data() + item->prior_offset;
  // A miss was queued with the policy indices of these moves, in this order.
  const std::span<const float> miss_priors = computation_.MissPriors(entry);
  if (!miss_priors.empty()) {
    assert(miss_priors.size() == count);
    std::copy(miss_priors.begin(), miss_priors.end(), priors);
  } else {
    for (size_t i = 0; i < count; ++i) {
      priors[i] = computation_.PValue(entry, MoveToPolicyIndex(moves[i], item->transform));
    }
  }
  float max_p = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) max_p = std::max(max_p, priors[i]);
  // Subtracting the maximum makes the largest exponent 0, so nothing overflows and the vector
  // form's limit on u holds.
  SoftmaxExponents(priors, count, max_p, 1.0f / params_.policy_softmax_temp);
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += priors[i];
  const float scale = sum > 0.0f ? 1.0f / sum : 1.0f;
  for (size_t i = 0; i < count; ++i) priors[i] *= scale;
}

// Caller holds the tree lock exclusively.
void SearchWorker::ApplyExpansion(BatchItem* item) {
  if (item->expansion < 0) return;
  LeafExpansion& expansion = expansions_[item->expansion];
  item->expansion = -1;
  Node* node = item->node;
  if (expansion.terminal) {
    float plies_left = expansion.plies_left;
    if (expansion.type == Node::Terminal::kTablebase) {
      // The WDL result does not say how long the win takes, so the length is estimated as one ply
      // less than the parent's average: 40 gives 39, and never below 0.
      const Node* parent = node->GetParent();
      plies_left = parent != nullptr ? std::max(parent->GetM() - 1.0f, 0.0f) : 0.0f;
    }
    node->SetTerminal(expansion.result, plies_left, expansion.type);
    return;
  }
  const MoveList& moves = expansion.moves;
  const std::span<const Move> move_span(moves.begin(), moves.end());
  const std::span<const float> priors(prior_scratch_.data() + item->prior_offset, moves.size());
  item->prior_offset = -1;
  if (params_.noise_epsilon != 0.0f && node == search_->root_node()) {
    // The noise mixes into the priors in move order, before the sort.
    node->CreateEdges(move_span);
    const auto edges = node->GetEdges();
    for (size_t i = 0; i < edges.size(); ++i) edges[i].SetP(priors[i]);
    AddRootNoise(node, params_.noise_epsilon, params_.noise_alpha);
    node->SortEdges();
  } else {
    node->CreateEdgesSortedByPrior(move_span, priors);
  }
}

// Carries one result from the leaf to the root, with the tree lock held exclusively. At each level
// v changes sign for the other player and m grows by one ply, while d stays the same.
void SearchWorker::BackUpLeaf(BatchItem& item) {
  item.backed_up = true;
  if (item.is_collision) return;
  assert(tree_.leaves_in_flight > 0);
  --tree_.leaves_in_flight;
  Search& search = *search_;
  Node* const root = search.root_node();
  Node* node = item.node;
  ApplyExpansion(&item);
  const int64_t k = item.visits;
  float v = item.nn_queried ? item.v : static_cast<float>(node->GetWL());
  float d = item.nn_queried ? item.d : node->GetD();
  float m = item.nn_queried ? item.m : node->GetM();
  int visits_to_fix = 0;
  float value_delta = 0.0f, draw_delta = 0.0f, moves_left_delta = 0.0f;
  bool proving = params_.sticky_endgames && node->IsTerminal() && node->GetN() == 0;

  for (Node* n = node;;) {
    // A proven node passes on its exact value instead of the one from below, even if ProveParent
    // made it terminal just one step earlier.
    if (n->IsTerminal()) {
      v = static_cast<float>(n->GetWL());
      d = n->GetD();
      m = n->GetM();
    }
    const int64_t old_n = n->GetN();
    const double weight = static_cast<double>(k) / static_cast<double>(old_n + k);
    const float fweight = static_cast<float>(k) / static_cast<float>(old_n + k);
    n->SetWL(n->GetWL() + (v - n->GetWL()) * weight);
    n->SetD(n->GetD() + (d - n->GetD()) * fweight);
    n->SetM(n->GetM() + (m - n->GetM()) * fweight);
    Node* parent = n->GetParent();
    if (old_n == 0 && parent != nullptr && n != root) {
      parent->SetVisitedPolicy(parent->GetVisitedPolicy() + n->GetOwnEdge()->GetP());
    }
    assert(int64_t{n->GetNInFlight()} >= k);  // its descent raised every node of its path
    n->SetNInFlight(n->GetNInFlight() - static_cast<uint32_t>(k));
    n->SetN(static_cast<uint32_t>(old_n + k));
    n->ClearCachedBestChild();
    // Ancestors of a newly proven node still average its old value over its earlier visits, and
    // this corrects that share. If 10 visits changed by -0.8 in this node's view and it now has
    // 40, its mean moves by -0.2.
    if (visits_to_fix > 0 && !n->IsTerminal()) {
      const float nn = static_cast<float>(n->GetN());
      n->SetWL(n->GetWL() + static_cast<float>(visits_to_fix * value_delta / nn));
      n->SetD(n->GetD() + visits_to_fix * draw_delta / nn);
      n->SetM(n->GetM() + visits_to_fix * moves_left_delta / nn);
    }
    if (static_cast<int64_t>(n->GetN()) >= params_.solid_tree_threshold) {
      if (n->Solidify() && n == root) search.UpdateCurrentBestEdge();
    }
    if (n == root || parent == nullptr) break;
    // A parent that was already terminal has a fixed value, so changes below it must not reach its
    // ancestors.
    if (parent->IsTerminal()) visits_to_fix = 0;
    const bool was_proving = proving;
    // The climb goes on only while each level yields bounds, and ProveParent is not called for the
    // root.
    proving = proving && parent != root && !parent->IsTerminal() &&
              ProveParent(parent, m, &visits_to_fix, &value_delta, &draw_delta, &moves_left_delta);
    v = -v;
    // ProveParent writes old minus new in the parent's view. This flip and the one a level higher
    // turn it into new minus old in the grandparent's view, the first node that may need the
    // correction.
    value_delta = -value_delta;
    m = m + 1.0f;
    if (parent == root) {
      const uint32_t best_n =
          tree_.current_best_edge.node != nullptr ? tree_.current_best_edge.node->GetN() : 0;
      if ((was_proving && n->IsTerminal()) ||
          (n != tree_.current_best_edge.node && best_n <= n->GetN())) {
        search.UpdateCurrentBestEdge();
      }
    }
    n = parent;
  }
  tree_.total_playouts += k;
  tree_.cum_depth += static_cast<uint64_t>(item.depth) * static_cast<uint64_t>(k);
  tree_.max_depth = std::max(tree_.max_depth, item.depth);
}

namespace {

// Subtracting from 4 swaps 1 and 3 and leaves 2 alone, which turns a bound to the other player's
// view.
uint8_t NegateBound(uint8_t bound) { return static_cast<uint8_t>(4 - bound); }

}  // namespace

// Derives the parent's bounds from its children. Theirs are in the view of the player choosing at
// the parent, who gets the maximum of each, and the parent stores them negated. Returns true when
// bounds or a terminal mark were set; visits_to_fix and the deltas are written only when both
// bounds meet.
bool SearchWorker::ProveParent(Node* parent, float moves_left, int* visits_to_fix,
                               float* value_delta, float* draw_delta, float* moves_left_delta) {
  uint8_t lower = kBoundLoss, upper = kBoundLoss;
  bool tablebase_proven = false;
  float longest_loss = 0.0f;
  for (auto& cursor : parent->Edges()) {
    const Node* child = cursor.node();
    const uint8_t child_lower = child != nullptr ? child->GetLowerBound() : uint8_t{kBoundLoss};
    const uint8_t child_upper = child != nullptr ? child->GetUpperBound() : uint8_t{kBoundWin};
    lower = std::max(lower, child_lower);
    upper = std::max(upper, child_upper);
    const bool child_tb = child != nullptr && child->IsTbTerminal();
    // One winning move decides the parent. A tablebase win does not end the loop, because a later
    // child may hold a win proven without the tablebase, which then sets the terminal type.
    if (child_lower == kBoundWin && !child_tb) {
      tablebase_proven = false;
      break;
    }
    if (child_upper == kBoundLoss) {
      longest_loss = std::max(longest_loss, child->GetN() > 0 ? child->GetM() : 0.0f);
    }
    tablebase_proven = tablebase_proven || child_tb;
  }
  if (lower == kBoundLoss && upper == kBoundWin) return false;
  if (lower != upper) {
    parent->SetBounds(NegateBound(upper), NegateBound(lower));
    return true;
  }
  *visits_to_fix = static_cast<int>(parent->GetN());
  const float old_wl = static_cast<float>(parent->GetWL());
  const float old_d = parent->GetD();
  const float old_m = parent->GetM();
  uint8_t result;
  // Every move loses, so the loser is taken to hold out as long as possible: children with 3 and 7
  // plies left give the parent 8.
  if (upper == kBoundLoss) {
    result = kBoundWin;
    moves_left = std::max(moves_left, longest_loss);
  } else {
    result = NegateBound(upper);
  }
  parent->SetTerminal(result, moves_left + 1.0f,
                      tablebase_proven ? Node::Terminal::kTablebase : Node::Terminal::kEndOfGame);
  *value_delta = old_wl - static_cast<float>(parent->GetWL());
  *draw_delta = parent->GetD() - old_d;
  *moves_left_delta = parent->GetM() - old_m;
  return true;
}

// One exclusive hold covers the whole batch, so readers under the lock see all of it or none. A
// batch of collisions alone, with nothing done out of order, releases nothing and is not counted.
void SearchWorker::BackUpBatch() {
  std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  bool work = number_out_of_order_ > 0;
  for (BatchItem& item : minibatch_) {
    BackUpLeaf(item);
    if (!item.is_collision) work = true;
  }
  if (work) {
    search_->ReleaseCollisions();
    ++tree_.total_batches;
  }
}

// Withdraws the items that were not backed up, without recording visits or applying expansions.
// The backed_up mark keeps an item from being undone twice.
void SearchWorker::CancelBatch() {
  std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  Node* const root = search_->root_node();
  for (BatchItem& item : minibatch_) {
    if (item.backed_up) continue;
    item.backed_up = true;
    if (item.is_collision) {
      // A collision goes to the tree's list instead of being undone here, and must not be listed
      // twice if the batch has already registered it.
      if (!collisions_registered_) tree_.collisions.push_back({item.node, item.visits});
      continue;
    }
    assert(tree_.leaves_in_flight > 0);
    --tree_.leaves_in_flight;
    for (Node* n = item.node; n != nullptr; n = n->GetParent()) {
      assert(n->GetNInFlight() >= 1);
      n->SetNInFlight(n->GetNInFlight() - 1);
      n->ClearCachedBestChild();
      if (n == root) break;
    }
  }
  collisions_registered_ = true;
  if (holding_searcher_slot_) {
    holding_searcher_slot_ = false;
    search_->searcher_slots().Give();
  }
}

}  // namespace vantal
