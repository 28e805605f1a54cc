// The worker's iteration: gathering a minibatch by PUCT descents, collisions,
// out-of-order evaluation, the throttles and the prefetch.

#include <algorithm>
#include <array>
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

BatchItem SearchWorker::SelectLeaf(int collision_limit) {
  if (!spare_node_) spare_node_ = MakeNode();
  std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  // Every new leaf becomes one visit: none is taken once the visits backed
  // up and those on their way reach the limit.
  const int64_t taken = tree_.initial_visits + tree_.total_playouts + tree_.leaves_in_flight;
  if (tree_.visits_allowed ? taken >= *tree_.visits_allowed : tree_.leaves_in_flight > 0) {
    return BatchItem();
  }
  Node* const root = search_->root_node();
  const RankedChild best_edge = tree_.current_best_edge;
  const int64_t best_visits = best_edge.node != nullptr ? best_edge.node->GetN() : 0;
  const int64_t remaining_playouts = std::max<int64_t>(hints_.GetEstimatedRemainingPlayouts(), 1);
  int64_t limit = collision_limit;
  path_scratch_.clear();

  Node* node = root;
  bool at_root = true;
  int depth = 0;
  EdgeCursor chosen;
  bool have_chosen = false;
  while (true) {
    if (have_chosen) {
      node = chosen.ChildOrNew(node, &spare_node_);
      path_scratch_.push_back(chosen.edge()->GetMove());
      have_chosen = false;
    }
    ++depth;
    BatchItem item;
    item.node = node;
    item.depth = static_cast<uint16_t>(depth);
    if (node->GetN() == 0 && node->GetNInFlight() > 0) {
      if (node != root) {
        for (Node* up = node->GetParent(); up != nullptr; up = up->GetParent()) {
          up->SetNInFlight(up->GetNInFlight() + static_cast<uint32_t>(limit - 1));
          if (up == root) break;
        }
      }
      item.visits = static_cast<int>(limit);
      item.is_collision = true;
      return item;
    }
    node->SetNInFlight(node->GetNInFlight() + 1);
    if (node->IsTerminal()) {
      if (node->IsTwoFoldTerminal() && node->GetM() > static_cast<float>(depth - 1)) {
        RevertTwoFold(node, depth);
      } else {
        item.visits = 1;
        ++tree_.leaves_in_flight;
        return item;
      }
    }
    if (!node->HasEdges()) {
      item.visits = 1;
      ++tree_.leaves_in_flight;
      return item;
    }
    Node* cached = node->GetCachedBestChild();
    if (cached != nullptr && node->GetNInFlight() < node->GetCachedBestChildLimit()) {
      limit = std::min<int64_t>(
          limit, int64_t{node->GetCachedBestChildLimit()} - node->GetNInFlight() + 2);
      node = cached;
      path_scratch_.push_back(node->GetOwnEdge()->GetMove());
      at_root = false;
      continue;
    }

    // PUCT choice.
    const uint32_t visits = node->GetN();
    const float factor = ExplorationFactor(params_, visits, at_root);
    const float draw_score = search_->DrawScore(depth % 2 == 0);
    const float fpu = FirstPlayUrgency(params_, node, at_root, draw_score);
    const bool moves_left_active =
        moves_left_support_ && std::fabs(node->GetWL()) > params_.moves_left_threshold;
    const float parent_m = node->GetM();
    constexpr float kLowest = std::numeric_limits<float>::lowest();
    float best = kLowest, second = kLowest, best_without_u = kLowest;
    EdgeCursor best_cursor, second_cursor;
    bool has_best = false, has_second = false;
    uint32_t best_n_started = 0;
    float best_p = 0.0f;
    bool stop_after = false;
    for (EdgeCursor cursor(node); !cursor.done(); cursor.Next()) {
      const Node* child = cursor.node();
      const uint32_t child_n = child != nullptr ? child->GetN() : 0;
      const uint32_t child_in_flight = child != nullptr ? child->GetNInFlight() : 0;
      if (at_root) {
        if (cursor.edge() != best_edge.edge &&
            remaining_playouts < best_visits - static_cast<int64_t>(child_n)) {
          continue;
        }
        if (!search_->RootMoveAllowed(cursor.edge()->GetMove())) continue;
      }
      const float q = ChildQ(child, draw_score, fpu);
      const float m = moves_left_active ? MovesLeftTerm(params_, child, parent_m, q) : 0.0f;
      const float p = cursor.edge()->GetP();
      const float u = p * factor / static_cast<float>(child_n + child_in_flight + 1);
      const float score = u + q + m;
      if (score > best) {
        second = best;
        second_cursor = best_cursor;
        has_second = has_best;
        best = score;
        best_without_u = q + m;
        best_cursor = cursor;
        has_best = true;
        best_n_started = child_n + child_in_flight;
        best_p = p;
      } else if (score > second) {
        second = score;
        second_cursor = cursor;
        has_second = true;
      }
      if (stop_after) break;
      if (child_n + child_in_flight == 0) stop_after = true;
    }
    if (!has_best) {
      // Scores that are not numbers (a NaN value in the tree) beat nothing;
      // the descent then takes the first edge it may take, so that visits
      // still grow and every limit still ends the search.
      for (EdgeCursor cursor(node); !cursor.done(); cursor.Next()) {
        if (at_root && !search_->RootMoveAllowed(cursor.edge()->GetMove())) continue;
        best_cursor = cursor;
        has_best = true;
        break;
      }
    }
    if (!has_best) {
      // No edge may be chosen (every root move is filtered out): the descent
      // ends here as a collision of one visit, which takes back its own
      // in-flight count.
      node->SetNInFlight(node->GetNInFlight() - 1);
      item.visits = 1;
      item.is_collision = true;
      return item;
    }
    if (has_second) {
      int64_t estimate;
      if (best_without_u >= second) {
        estimate = std::numeric_limits<int32_t>::max();
      } else {
        float est = std::floor(best_p * factor / (second - best_without_u) -
                               static_cast<float>(best_n_started + 1)) +
                    1.0f;
        est = std::clamp(est, 1.0f, 1e9f);
        estimate = static_cast<int64_t>(est);
      }
      Node* best_child = best_cursor.node();
      node->SetCachedBestChild(
          best_child != nullptr && best_child->GetN() > 0 ? best_child : nullptr,
          static_cast<uint32_t>(node->GetNInFlight() + std::max<int64_t>(estimate - 2, 0)));
      limit = std::min(limit, estimate);
    }
    chosen = best_cursor;
    have_chosen = true;
    at_root = false;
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
