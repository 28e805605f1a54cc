// The worker's iteration: gathering a minibatch by PUCT descents, collisions,
// out-of-order evaluation, the throttles and the prefetch.

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "mcts/fast_math.h"
#include "mcts/search.h"

namespace vantal {

// --- Formulas -----------------------------------------------------------------

float CpuctForVisits(const SearchConfig& params, uint32_t visits, bool at_root) {
  const float init = at_root ? params.cpuct_at_root : params.cpuct;
  const float factor = at_root ? params.cpuct_factor_at_root : params.cpuct_factor;
  const float base = at_root ? params.cpuct_base_at_root : params.cpuct_base;
  if (factor == 0.0f) return init;
  const float x = (static_cast<float>(visits) + base) / base;
  return init + factor * (FastLog2(x) * kLn2);
}

float FirstPlayUrgency(const SearchConfig& params, const Node* node, bool at_root,
                       float draw_score) {
  const float value = at_root ? params.fpu_value_at_root : params.fpu_value;
  if (at_root ? params.fpu_absolute_at_root : params.fpu_absolute) return value;
  const float parent =
      static_cast<float>(-(node->GetWL() - double{draw_score} * double{node->GetD()}));
  return parent - value * std::sqrt(node->GetVisitedPolicy());
}

float MovesLeftTerm(const SearchConfig& params, const Node* child, float parent_m, float q) {
  const float child_m = child != nullptr && child->GetN() > 0 ? child->GetM() : parent_m;
  const float max_effect = params.moves_left_max_effect;
  float effect =
      std::clamp((child_m - parent_m) * params.moves_left_slope, -max_effect, max_effect);
  if (q > 0.0f) effect = -effect;
  return (params.moves_left_scaled_factor * std::fabs(q) + params.moves_left_constant_factor +
          params.moves_left_quadratic_factor * q * q) *
         effect;
}

namespace {

// The edge's Q for the descent: the child's value with the draw score, or
// the first-play value while it has no visit.
float ChildQ(const Node* child, float draw_score, float fpu) {
  if (child == nullptr || child->GetN() == 0) return fpu;
  return static_cast<float>(child->GetWL() + double{draw_score} * double{child->GetD()});
}

float ExplorationFactor(const SearchConfig& params, uint32_t visits, bool at_root) {
  const float cpuct = CpuctForVisits(params, visits, at_root);
  const uint32_t n = visits > 1 ? visits - 1 : 1;
  return static_cast<float>(cpuct * std::sqrt(static_cast<double>(n)));
}

}  // namespace

// --- Worker ----------------------------------------------------------------------

SearchWorker::SearchWorker(Search* search)
    : search_(search),
      tree_(search->tree_state()),
      computation_(search->cache()),
      input_format_(search->network()->Capabilities().input_format),
      history_(search->played_history()),
      params_(search->params()),
      moves_left_support_(search->moves_left_support()),
      played_length_(search->played_history().GetLength()) {
  history_.Reserve(static_cast<size_t>(played_length_) + 512);
  minibatch_.reserve(static_cast<size_t>(params_.minibatch_size) + 64);
  path_scratch_.reserve(256);
  applied_path_.reserve(256);
  expansions_.reserve(static_cast<size_t>(params_.minibatch_size + params_.max_out_of_order_evals) +
                      1);
}

void SearchWorker::RunBlocking() {
  do {
    try {
      RunIteration();
    } catch (...) {
      CancelBatch();
      throw;
    }
  } while (!search_->stopped());
}

void SearchWorker::RunIteration() {
  computation_.Reset(search_->network()->CreateComputation());
  minibatch_.clear();
  prior_scratch_.clear();
  expansions_used_ = 0;
  collisions_registered_ = false;
  if (!WaitForSearcherSlot()) return;
  GatherBatch();
  {
    std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
    for (const BatchItem& item : minibatch_) {
      if (item.is_collision) tree_.collisions.push_back({item.node, item.visits});
    }
    collisions_registered_ = true;
  }
  Prefetch();
  if (holding_searcher_slot_) {
    holding_searcher_slot_ = false;
    search_->searcher_slots().Give();
  }
  computation_.Evaluate();
  int entry = 0;
  for (BatchItem& item : minibatch_) {
    ReadLeafResult(&item, entry);
    if (item.nn_queried) ++entry;
  }
  BackUpBatch();
  search_->CollectProgressStats(&stats_);
  search_->CheckStopConditions(stats_, &hints_);
  search_->MaybeSendInfo();
  if (number_out_of_order_ == 0 &&
      std::all_of(minibatch_.begin(), minibatch_.end(),
                  [](const BatchItem& item) { return item.is_collision; })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ThrottleNps();
}

bool SearchWorker::WaitForSearcherSlot() {
  if (params_.max_concurrent_searchers == 0) return true;
  while (true) {
    if (search_->stopped()) {
      std::shared_lock<WriterPreferringSharedMutex> lock(tree_.lock);
      if (tree_.initial_visits + tree_.total_playouts > 0) return false;
    }
    const int free = search_->searcher_slots().Free();
    if (free >= 1) {
      if (search_->searcher_slots().TryTake(free)) {
        holding_searcher_slot_ = true;
        return true;
      }
      continue;
    }
    // Every slot is taken: sleep until a searcher hands one back (it
    // notifies), instead of spinning on a core the gatherer may need.
    search_->searcher_slots().WaitWhile(free);
  }
}

void SearchWorker::ThrottleNps() {
  const float limit = params_.nps_limit;
  if (limit <= 0.0f) return;
  while (!search_->stopped()) {
    int64_t elapsed = search_->MsSinceFirstBatch();
    if (elapsed <= 0) elapsed = search_->MsSinceStart();
    int64_t playouts;
    {
      std::shared_lock<WriterPreferringSharedMutex> lock(tree_.lock);
      playouts = tree_.total_playouts;
    }
    if (elapsed > 0 &&
        static_cast<float>(playouts) * 1000.0f / static_cast<float>(elapsed) <= limit) {
      return;
    }
    if (elapsed <= 0 && playouts == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SearchWorker::GatherBatch() {
  int events_left = params_.max_collision_events;
  int visits_left = params_.max_collision_visits;
  number_out_of_order_ = 0;
  int size = 0;
  const bool out_of_order = params_.out_of_order_eval;
  while (size < params_.minibatch_size && number_out_of_order_ < params_.max_out_of_order_evals) {
    if (size > 0 && computation_.CacheMisses() == 0) return;
    BatchItem picked = SelectLeaf(visits_left);
    if (picked.node == nullptr) return;  // the visits limit is reached by the leaves taken
    minibatch_.push_back(picked);
    BatchItem& item = minibatch_.back();
    if (item.is_collision) {
      if (events_left <= 1) return;
      visits_left -= item.visits;
      if (visits_left < 1) return;
      --events_left;
      if (search_->stopped()) return;
      continue;
    }
    ++size;
    Node* node = item.node;
    // A leaf in flight belongs to this worker until its first backup: only
    // this worker writes it, so reading it needs no lock.
    bool terminal = node->IsTerminal();
    if (!terminal) {
      if (expansions_used_ == static_cast<int>(expansions_.size())) expansions_.emplace_back();
      item.expansion = expansions_used_++;
      terminal = ExpandLeaf(node, item.depth, &expansions_[item.expansion]);
    }
    if (!terminal) {
      item.nn_queried = true;
      item.is_cache_hit =
          QueueLeafForEval(node, true, &item.transform, &expansions_[item.expansion].moves);
    }
    if (out_of_order && (item.is_cache_hit || terminal)) {
      ReadLeafResult(&item, computation_.BatchSize() - 1);
      {
        std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
        BackUpLeaf(item);
      }
      if (item.nn_queried) computation_.PopCacheHit();
      minibatch_.pop_back();
      ++number_out_of_order_;
      --size;
    }
    if (search_->stopped()) return;
  }
}

// --- Descent ----------------------------------------------------------------------

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();

// Whether a new leaf may be picked: every new leaf becomes one visit, so none
// is once the visits backed up and those on their way reach the limit.
bool NewLeafAllowed(const SearchTreeState& tree) {
  const int64_t taken = tree.initial_visits + tree.total_playouts + tree.leaves_in_flight;
  return tree.visits_allowed ? taken < *tree.visits_allowed : tree.leaves_in_flight == 0;
}

// The root edges a descent may take: those the search moves allow, and of
// those the current best and the ones that could still catch up with its
// visits in the playouts the stopper expects to remain (a visit anywhere
// else could not change the move played).
struct RootEdgeFilter {
  const Search& search;
  const MoveEdge* best_edge;
  int64_t best_visits;
  int64_t remaining_playouts;  // at least 1

  bool Allows(const MoveEdge* edge, uint32_t child_n) const {
    if (edge != best_edge && remaining_playouts < best_visits - static_cast<int64_t>(child_n)) {
      return false;
    }
    return search.RootMoveAllowed(edge->GetMove());
  }
};

// What the PUCT scan of a node found: the edge to take, and what the visit
// estimate needs of it and of the runner-up.
struct PuctChoice {
  EdgeCursor best;                 // the edge to take, when found
  bool found = false;              // an edge may be taken
  bool has_second = false;         // a runner-up was scored
  float second = kLowest;          // the runner-up's score
  float best_without_u = kLowest;  // the best edge's Q + M
  float best_p = 0.0f;             // the best edge's prior
  uint32_t best_started = 0;       // the best child's visits, done and in flight
  float factor = 0.0f;             // the node's exploration factor
};

// The edge of `node` with the highest score S = U + Q + M, ties to the
// earlier edge; `root` is null below the root. Scores that are not numbers
// (a NaN value in the tree) beat nothing: the first edge allowed is taken
// then, so that visits still grow and every limit still ends the search.
PuctChoice ChoosePuctChild(const Search& search, const SearchConfig& params,
                           bool moves_left_support, Node* node, int depth,
                           const RootEdgeFilter* root) {
  const bool at_root = root != nullptr;
  PuctChoice choice;
  choice.factor = ExplorationFactor(params, node->GetN(), at_root);
  const float draw_score = search.DrawScore(depth % 2 == 0);
  const float fpu = FirstPlayUrgency(params, node, at_root, draw_score);
  const bool moves_left_active =
      moves_left_support && std::fabs(node->GetWL()) > params.moves_left_threshold;
  const float parent_m = node->GetM();
  float best = kLowest;
  bool stop_after = false;
  for (EdgeCursor cursor(node); !cursor.done(); cursor.Next()) {
    const Node* child = cursor.node();
    const uint32_t child_n = child != nullptr ? child->GetN() : 0;
    const uint32_t started = child_n + (child != nullptr ? child->GetNInFlight() : 0);
    if (at_root && !root->Allows(cursor.edge(), child_n)) continue;
    const float q = ChildQ(child, draw_score, fpu);
    const float m = moves_left_active ? MovesLeftTerm(params, child, parent_m, q) : 0.0f;
    const float p = cursor.edge()->GetP();
    const float u = p * choice.factor / static_cast<float>(started + 1);
    const float score = u + q + m;
    if (score > best) {
      choice.second = best;
      choice.has_second = choice.found;
      best = score;
      choice.best_without_u = q + m;
      choice.best = cursor;
      choice.found = true;
      choice.best_started = started;
      choice.best_p = p;
    } else if (score > choice.second) {
      choice.second = score;
      choice.has_second = true;
    }
    // Edges are sorted by prior, highest first, and every child with nothing
    // started scores the same first-play Q with a U that falls with its
    // prior: descents start children in edge order, so past the first child
    // with nothing started none can score higher. The next one is still
    // scored, as the runner-up that the visit estimate needs.
    if (stop_after) break;
    if (started == 0) stop_after = true;
  }
  if (!choice.found) {
    for (EdgeCursor cursor(node); !cursor.done(); cursor.Next()) {
      if (at_root && !search.RootMoveAllowed(cursor.edge()->GetMove())) continue;
      choice.best = cursor;
      choice.found = true;
      break;
    }
  }
  return choice;
}

// How many more visits the best child can take before the runner-up scores
// higher (its U falls with each visit, the runner-up's stays), at least 1;
// INT32_MAX when the best's Q + M alone beats the runner-up's score.
int64_t VisitsUntilOvertaken(const PuctChoice& choice) {
  if (choice.best_without_u >= choice.second) return std::numeric_limits<int32_t>::max();
  const float estimate =
      std::floor(choice.best_p * choice.factor / (choice.second - choice.best_without_u) -
                 static_cast<float>(choice.best_started + 1)) +
      1.0f;
  return static_cast<int64_t>(std::clamp(estimate, 1.0f, 1e9f));
}

// Later descents take the cached child without a scan until the node's
// in-flight count reaches the limit. A child without visits is left to the
// scan: it is in flight now, and a descent sent there would collide.
void CacheBestChild(Node* node, Node* best_child, int64_t estimate) {
  node->SetCachedBestChild(
      best_child != nullptr && best_child->GetN() > 0 ? best_child : nullptr,
      static_cast<uint32_t>(node->GetNInFlight() + std::max<int64_t>(estimate - 2, 0)));
}

// The cached best child while it still stands for the PUCT choice, with the
// collision limit cut to the descents it has left; null otherwise.
Node* ValidCachedBestChild(Node* node, int64_t* limit) {
  Node* cached = node->GetCachedBestChild();
  if (cached == nullptr || node->GetNInFlight() >= node->GetCachedBestChildLimit()) return nullptr;
  *limit = std::min<int64_t>(*limit,
                             int64_t{node->GetCachedBestChildLimit()} - node->GetNInFlight() + 2);
  return cached;
}

// A new leaf of one visit, in flight until its backup.
BatchItem NewLeaf(Node* node, int depth, SearchTreeState& tree) {
  ++tree.leaves_in_flight;
  return {.node = node, .visits = 1, .depth = static_cast<uint16_t>(depth)};
}

// A descent that meets a leaf another descent is evaluating stops there and
// stands for `limit` visits: the ancestors hold its own visit in flight and
// limit - 1 more (the leaf itself none) until a backup releases the
// collision, so that later descents keep away from a subtree whose
// evaluation is on its way.
BatchItem CollisionAt(Node* node, Node* root, int depth, int64_t limit) {
  assert(limit >= 1);  // at least the descent's own visit
  if (node != root) {
    for (Node* up = node->GetParent(); up != nullptr; up = up->GetParent()) {
      up->SetNInFlight(up->GetNInFlight() + static_cast<uint32_t>(limit - 1));
      if (up == root) break;
    }
  }
  return {.node = node,
          .visits = static_cast<int>(limit),
          .depth = static_cast<uint16_t>(depth),
          .is_collision = true};
}

// No edge may be taken (every root move is filtered out): the descent ends
// as a collision of one visit, which takes back the node's in-flight count.
BatchItem NoEdgeToTake(Node* node, int depth) {
  node->SetNInFlight(node->GetNInFlight() - 1);
  return {.node = node, .visits = 1, .depth = static_cast<uint16_t>(depth), .is_collision = true};
}

// Every descent through a child went through its parent, and a collision at
// a child holds its visits on the parent only: the children's in-flight
// counts add up to at most the parent's.
[[maybe_unused]] bool ChildrenInFlightWithinParent(Node* node) {
  uint64_t sum = 0;
  for (auto& cursor : node->Edges()) {
    if (cursor.node() != nullptr) sum += cursor.node()->GetNInFlight();
  }
  return sum <= node->GetNInFlight();
}

}  // namespace

// Walks from the root to a new leaf, a collision or a terminal node, raising
// the in-flight count of every node it enters; the collision limit shrinks
// on the way to the visits the path can take before a choice on it changes.
BatchItem SearchWorker::SelectLeaf(int collision_limit) {
  if (!spare_node_) spare_node_ = MakeNode();
  std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  if (!NewLeafAllowed(tree_)) return BatchItem();
  Node* const root = search_->root_node();
  // Each new leaf in flight holds one visit on the root.
  assert(int64_t{root->GetNInFlight()} >= tree_.leaves_in_flight);
  const RankedChild best = tree_.current_best_edge;
  const RootEdgeFilter root_filter{*search_, best.edge,
                                   best.node != nullptr ? best.node->GetN() : 0,
                                   std::max<int64_t>(hints_.GetEstimatedRemainingPlayouts(), 1)};
  int64_t limit = collision_limit;
  path_scratch_.clear();

  Node* node = root;
  for (int depth = 1;; ++depth) {
    if (node->GetN() == 0 && node->GetNInFlight() > 0) return CollisionAt(node, root, depth, limit);
    node->SetNInFlight(node->GetNInFlight() + 1);
    // A terminal node is a leaf, except a two-fold draw from an earlier
    // search that tree reuse brought closer to the root than its cycle: the
    // repetition no longer lies inside the tree, so the draw is reopened.
    if (node->IsTwoFoldTerminal() && node->GetM() > static_cast<float>(depth - 1)) {
      RevertTwoFold(node, depth);
    }
    if (node->IsTerminal() || !node->HasEdges()) return NewLeaf(node, depth, tree_);
    assert(ChildrenInFlightWithinParent(node));

    if (Node* cached = ValidCachedBestChild(node, &limit)) {
      path_scratch_.push_back(cached->GetOwnEdge()->GetMove());
      node = cached;
      continue;
    }
    PuctChoice choice = ChoosePuctChild(*search_, params_, moves_left_support_, node, depth,
                                        depth == 1 ? &root_filter : nullptr);
    if (!choice.found) return NoEdgeToTake(node, depth);
    if (choice.has_second) {
      const int64_t estimate = VisitsUntilOvertaken(choice);
      CacheBestChild(node, choice.best.node(), estimate);
      limit = std::min(limit, estimate);
    }
    path_scratch_.push_back(choice.best.edge()->GetMove());
    node = choice.best.ChildOrNew(node, &spare_node_);
  }
}

void SearchWorker::RevertTwoFold(Node* node, int depth) {
  const uint32_t visits = node->GetN();
  const double node_wl = node->GetWL();
  const float node_d = node->GetD();
  const float node_m = node->GetM();
  Node* current = node;
  for (int k = 0; k < depth && current != nullptr; ++k) {
    const int64_t diff = int64_t{current->GetN()} - visits;
    if (diff > 0) {
      const double ratio = static_cast<double>(visits) / static_cast<double>(diff);
      current->SetWL(current->GetWL() - (node_wl - current->GetWL()) * ratio);
      const float fratio = static_cast<float>(visits) / static_cast<float>(diff);
      current->SetD(current->GetD() - (node_d - current->GetD()) * fratio);
      current->SetM(current->GetM() - (static_cast<float>(k) + node_m - current->GetM()) * fratio);
      current->SetN(static_cast<uint32_t>(diff));
    } else {
      if (Node* parent = current->GetParent()) {
        parent->SetVisitedPolicy(parent->GetVisitedPolicy() - current->GetOwnEdge()->GetP());
      }
      current->SetWL(0.0);
      current->SetD(1.0f);
      current->SetM(0.0f);
      current->SetN(0);
    }
    current->ClearCachedBestChild();
    if (current == search_->root_node()) break;
    current = current->GetParent();
  }
  node->ClearTerminal();
  tree_.initial_visits -= visits;
}

// --- Prefetch ------------------------------------------------------------------------

void SearchWorker::Prefetch() {
  const int max_prefetch = params_.max_prefetch;
  if (search_->stopped()) return;
  const int misses = computation_.CacheMisses();
  if (misses == 0 || misses >= max_prefetch) return;
  SetHistoryToPath({});
  std::shared_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  PrefetchSubtree(search_->root_node(), max_prefetch - misses, false);
}

int SearchWorker::PrefetchSubtree(Node* node, int budget, bool opponent_to_move) {
  if (budget <= 0) return 0;
  if (node == nullptr || node->GetN() + node->GetNInFlight() == 0) {
    QueueLeafForEval(node, false, nullptr);
    return 1;
  }
  if (node->GetN() == 0 || node->IsTerminal()) return 0;
  const bool at_root = node == search_->root_node();
  const float draw_score = search_->DrawScore(opponent_to_move);
  const float factor = ExplorationFactor(params_, node->GetN(), at_root);
  const float fpu = FirstPlayUrgency(params_, node, at_root, draw_score);

  struct Scored {
    float score;
    uint8_t index;
    float p;
    Node* child;
    Move move;
  };
  std::array<Scored, 256> scored;
  int count = 0;
  for (auto& cursor : node->Edges()) {
    const float p = cursor.edge()->GetP();
    if (p == 0.0f) continue;
    Node* child = cursor.node();
    const uint32_t n = child != nullptr ? child->GetN() : 0;
    const uint32_t in_flight = child != nullptr ? child->GetNInFlight() : 0;
    const float q = ChildQ(child, draw_score, fpu);
    scored[count++] = {-q - p * factor / static_cast<float>(n + in_flight + 1),
                       static_cast<uint8_t>(cursor.index()), p, child, cursor.edge()->GetMove()};
  }
  std::stable_sort(scored.begin(), scored.begin() + count,
                   [](const Scored& a, const Scored& b) { return a.score < b.score; });

  int spent = 0;
  int spend = budget;
  for (int i = 0; i < count; ++i) {
    if (search_->stopped() || budget <= 0) break;
    const Scored& entry = scored[i];
    if (i + 1 < count) {
      const float next = -scored[i + 1].score;
      const Node* child = entry.child;
      const uint32_t n = child != nullptr ? child->GetN() : 0;
      const uint32_t in_flight = child != nullptr ? child->GetNInFlight() : 0;
      const float q = n > 0 ? ChildQ(child, draw_score, fpu) : -fpu;
      if (next > q) {
        const float visits_needed =
            entry.p * factor / (next - q) - static_cast<float>(n + in_flight);
        const int64_t want = static_cast<int64_t>(std::clamp(visits_needed, -1e9f, 1e9f)) + 1;
        spend = static_cast<int>(std::min<int64_t>(budget, want));
      } else {
        spend = budget;
      }
    }
    history_.Push(entry.move);
    const int done = PrefetchSubtree(entry.child, spend, !opponent_to_move);
    history_.Pop();
    budget -= done;
    spent += done;
  }
  return spent;
}

}  // namespace vantal
