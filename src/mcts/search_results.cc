// What leaves the search: ranking of children, the move to play and the
// ponder move (with temperature), the best evaluation, the info lines and
// the verbose move statistics.

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <optional>
#include <shared_mutex>
#include <sstream>

#include "chess/policy.h"
#include "mcts/search.h"
#include "utils/logging.h"
#include "utils/random.h"

namespace vantal {

namespace {

// What the ranking compares about one child.
struct RankKey {
  // The edge is set for a real child; the node stays null until a descent has created it.
  RankedChild child;
  // 4 is a won terminal, 3 a tablebase win, 2 anything undecided or drawn, 1 a tablebase loss, 0 a
  // lost terminal. Higher classes rank first.
  int rank_class;
  bool terminal;
  Node::Terminal type;
  uint32_t n;
  float value;  // draw-adjusted when visited, else 0
  float prior;
  float m;  // when visited, else 0
};

// Values are seen by the player who moved into the child, so higher is better for the parent's
// side. With WL 0.2, D 0.5 and a draw score of -0.1 the result is 0.15. The child must not be
// null.
float DrawAdjusted(const Node* child, float draw_score) {
  return static_cast<float>(child->GetWL() + double{draw_score * child->GetD()});
}

// An edge without a node keeps class 2 with zero visits, so its prior is all that separates it
// from other unvisited edges.
RankKey MakeKey(MoveEdge* edge, Node* child, float draw_score) {
  RankKey key{{edge, child}, 2, false, Node::Terminal::kNonTerminal, 0, 0.0f, edge->GetP(), 0.0f};
  if (child == nullptr) return key;
  key.n = child->GetN();
  key.terminal = child->IsTerminal();
  key.type = child->GetTerminalType();
  const bool visited = key.n > 0;
  const float v = visited ? static_cast<float>(child->GetWL()) : 0.0f;
  if (visited) {
    key.value = DrawAdjusted(child, draw_score);
    key.m = child->GetM();
  }
  // A drawn terminal has v equal to zero and stays in class 2, where it competes with ordinary
  // moves. An unvisited terminal stays there too.
  if (key.terminal && v != 0.0f) {
    const bool tb = key.type == Node::Terminal::kTablebase;
    key.rank_class = v > 0.0f ? (tb ? 3 : 4) : (tb ? 1 : 0);
  }
  return key;
}

// True when a ranks before b.
bool RanksBefore(const RankKey& a, const RankKey& b) {
  // The class outweighs visits: a winning terminal with one visit ranks before an undecided move
  // with ten thousand.
  if (a.rank_class != b.rank_class) return a.rank_class > b.rank_class;
  switch (a.rank_class) {
    case 2:
      if (a.child.node != nullptr && b.child.node != nullptr && a.terminal && b.terminal) {
        const bool a_tb = a.type == Node::Terminal::kTablebase;
        const bool b_tb = b.type == Node::Terminal::kTablebase;
        if (a_tb != b_tb) return !a_tb;
        return a.m < b.m;
      }
      if (a.n != b.n) return a.n > b.n;
      if (a.value != b.value) return a.value > b.value;
      return a.prior > b.prior;
    case 3:
    case 4:
      // Among wins the shorter one comes first.
      return a.m < b.m;
    default:
      // Among losses the longer one comes first, to hold out as long as possible.
      return a.m > b.m;
  }
}

// Prints a percentage five columns wide: 0.1234 gives 12.34. Close to one, a single decimal is
// used, because 100.00 would need a sixth column.
std::string FormatPrior(float p) {
  std::ostringstream out;
  out << std::fixed << std::setw(5)
      << std::setprecision(p >= std::bit_cast<float>(0x3f7ffcb9u) ? 1 : 2) << p * 100.0f;
  return out.str();
}

}  // namespace

// q is the plain value and qd the one with the draw score; only centipawn_with_drawscore and Q
// read qd. The casts cut toward zero. The factors inside the tangents are below pi/2, so the
// result stays finite at q = 1 and q = -1.
int32_t ScoreForType(const std::string& score_type, float q, float qd) {
  if (score_type == "centipawn_with_drawscore") {
    return static_cast<int32_t>(90.0 * std::tan(1.5637541897 * qd));
  }
  if (score_type == "centipawn_2019") {
    // The even power drops the sign, so the numerator alone decides it. At q = 1 the score is
    // 12800.
    const float q14 = std::pow(q, 14.0f);
    const float numerator = 295.0f * q;
    return static_cast<int32_t>(numerator / (1.0 - 0.976953126 * q14));
  }
  if (score_type == "centipawn_2018") {
    return static_cast<int32_t>(290.680623072 * std::tan(1.548090806 * q));
  }
  if (score_type == "win_percentage") return static_cast<int32_t>(q * 5000.0f + 5000.0f);
  if (score_type == "Q") return static_cast<int32_t>(qd * 10000.0f);
  if (score_type == "W-L") return static_cast<int32_t>(q * 10000.0f);
  // Any name not matched above ends here. For example, q = 0.5 gives 89.
  return static_cast<int32_t>(90.0 * std::tan(1.5637541897 * q));
}

// depth is the distance of node from the root, and its parity selects whose draw score applies.
// The searchmoves filter concerns the root only. The result may hold fewer than count entries, and
// none for a zero or negative count.
std::vector<RankedChild> Search::RankChildren(Node* node, int count, int depth) const {
  std::vector<RankKey> keys;
  const float draw_score = DrawScore(depth % 2 == 1);
  const bool at_root = node == root_node_;
  for (auto& cursor : node->Edges()) {
    if (at_root && !RootMoveAllowed(cursor.edge()->GetMove())) continue;
    keys.push_back(MakeKey(cursor.edge(), cursor.node(), draw_score));
  }
  const size_t keep = std::min(keys.size(), static_cast<size_t>(std::max(count, 0)));
  // Only the first keep entries are put in order; the rest are never read.
  std::partial_sort(keys.begin(), keys.begin() + keep, keys.end(), RanksBefore);
  std::vector<RankedChild> result;
  result.reserve(keep);
  for (size_t i = 0; i < keep; ++i) result.push_back(keys[i].child);
  return result;
}

// The first of the ranking, found by one scan without allocating.
RankedChild Search::BestChildAt(Node* node, int depth) const {
  const float draw_score = DrawScore(depth % 2 == 1);
  const bool at_root = node == root_node_;
  bool have = false;
  RankKey best{};
  for (auto& cursor : node->Edges()) {
    if (at_root && !RootMoveAllowed(cursor.edge()->GetMove())) continue;
    const RankKey key = MakeKey(cursor.edge(), cursor.node(), draw_score);
    // Replacing only on a strictly better key keeps the earlier edge on ties. The comparison has
    // to stay the one RankChildren uses, or the move played could differ from the first info line.
    if (!have || RanksBefore(key, best)) {
      best = key;
      have = true;
    }
  }
  // Empty when the node has no edges or the root filter rejects them all, so callers test empty()
  // before using the edge.
  return have ? best.child : RankedChild();
}

// Takes the tree lock before the reply mutex; code that holds both needs the same order to avoid a
// deadlock.
BestEval Search::ReadBestEval() {
  std::shared_lock<WriterPreferringSharedMutex> tree(tree_.lock);
  std::lock_guard<std::mutex> lock(reply_.mutex);
  const Node* root = root_node_;
  // The root's WL is stored from the opponent's view, hence the minus sign to get that of the side
  // to move.
  if (!root->HasEdges()) {
    return {static_cast<float>(-root->GetWL()), root->GetD(), root->GetM()};
  }
  const RankedChild best = BestChildAt(root_node_, 0);
  const bool visited = best.node != nullptr && best.node->GetN() > 0;
  BestEval eval;
  eval.q = visited ? static_cast<float>(best.node->GetWL()) : static_cast<float>(-root->GetWL());
  eval.d = visited ? best.node->GetD() : root->GetD();
  // A child's M is one ply short of the root's, so 30 at the child gives 31. Without a visited
  // child the -1 and +1 cancel and the root's own M is returned.
  eval.m = (visited ? best.node->GetM() : root->GetM() - 1.0f) + 1.0f;
  return eval;
}

// Takes no lock itself, so the tree and reply_ must already be protected by the caller. Once the
// reply is sent, the final moves are left as they are.
void Search::SettleFinalMove() {
  if (reply_.reply_sent || !root_node_->HasEdges()) return;
  const float t0 = params_.temperature;
  const int cutoff = params_.temp_cutoff_move;
  const int delay = params_.temp_decay_delay_moves;
  const int decay = params_.temp_decay_moves;
  // Plies become full moves: ply 41 gives k = 20.
  const int k = played_history_.Last().game_ply() / 2;
  float temperature;
  // The cutoff counts moves from one, so a cutoff of 10 applies from k = 9. It is tested first and
  // therefore applies even when the starting temperature is zero.
  if (cutoff != 0 && k + 1 >= cutoff) {
    temperature = params_.temp_endgame;
  } else if (t0 == 0.0f) {
    temperature = 0.0f;
  } else if (decay != 0) {
    if (k >= decay + delay) {
      temperature = 0.0f;
    } else if (k >= delay) {
      // Falls linearly after the delay: with t0 = 1, delay 10 and decay 20, k = 15 gives 15 / 20 =
      // 0.75.
      temperature = t0 * static_cast<float>(decay + delay - k) / static_cast<float>(decay);
    } else {
      temperature = t0;
    }
    // The endgame temperature is a floor for the decaying schedule only; a constant or zero
    // starting temperature is not raised to it.
    temperature = std::max(temperature, params_.temp_endgame);
  } else {
    temperature = t0;
  }
  const RankedChild chosen =
      temperature != 0.0f ? ChildByTemperature(temperature) : BestChildAt(root_node_, 0);
  const bool black = played_history_.IsBlackToMove();
  reply_.final_bestmove = chosen.empty() ? Move() : chosen.edge->GetMove(black);
  // Cleared first, so that a move whose child has no edges leaves no earlier ponder move behind.
  reply_.final_pondermove = Move();
  if (chosen.node != nullptr && chosen.node->HasEdges()) {
    // The reply is the opponent's choice, hence depth 1 for the draw score and the opposite colour
    // for the move.
    const RankedChild reply = BestChildAt(chosen.node, 1);
    if (!reply.empty()) reply_.final_pondermove = reply.edge->GetMove(!black);
  }
}

// Draws a root move with a weight that grows with its visits, after dropping moves valued too far
// below the most visited one. The temperature must not be zero, since its inverse is the exponent.
RankedChild Search::ChildByTemperature(float temperature) const {
  const float draw_score = DrawScore(false);
  const float fpu = FirstPlayUrgency(params_, root_node_, true, draw_score);
  const float offset = params_.temp_visit_offset;
  auto value_of = [&](const Node* child) {
    return child != nullptr && child->GetN() > 0 ? DrawAdjusted(child, draw_score) : fpu;
  };
  float max_n = 0.0f;
  float cutoff_value = -1.0f;
  for (auto& cursor : root_node_->Edges()) {
    if (!RootMoveAllowed(cursor.edge()->GetMove())) continue;
    const Node* child = cursor.node();
    const float n = static_cast<float>(child != nullptr ? child->GetN() : 0) + offset;
    if (n > max_n) {
      max_n = n;
      cutoff_value = value_of(child);
    }
  }
  // With no positive count there is nothing to scale the weights by, so the plain ranking decides.
  if (max_n <= 0.0f) return BestChildAt(root_node_, 0);
  // The option is in percent while values span -1 to 1, so a cutoff of 10 admits moves up to 0.2
  // below the most visited one.
  cutoff_value -= params_.temp_value_cutoff / 50.0f;

  std::vector<float> cumulative;
  float sum = 0.0f;
  for (auto& cursor : root_node_->Edges()) {
    if (!RootMoveAllowed(cursor.edge()->GetMove())) continue;
    const Node* child = cursor.node();
    if (value_of(child) < cutoff_value) continue;
    const float n = static_cast<float>(child != nullptr ? child->GetN() : 0) + offset;
    // Dividing by the largest count keeps the powers from overflowing, and the clamp keeps a
    // negative offset from giving a negative base. Counts 100 and 50 at temperature 0.5 weigh 1
    // and 0.25, an 80 to 20 chance.
    sum += std::pow(std::max(n / max_n, 0.0f), 1.0f / temperature);
    cumulative.push_back(sum);
  }
  if (cumulative.empty()) return RankedChild();
  const float toss = RandomSource::Instance().UniformFloat(cumulative.back());
  // Finds the first running sum not below the toss: with sums 1 and 1.25, a toss of 1.1 gives
  // index 1.
  const size_t index =
      std::lower_bound(cumulative.begin(), cumulative.end(), toss) - cumulative.begin();
  size_t i = 0;
  // The index counts only edges that passed both filters, so this pass must repeat them exactly
  // and in the same order.
  for (auto& cursor : root_node_->Edges()) {
    if (!RootMoveAllowed(cursor.edge()->GetMove())) continue;
    if (value_of(cursor.node()) < cutoff_value) continue;
    if (i++ == index) return {cursor.edge(), cursor.node()};
  }
  return RankedChild();
}

void Search::EmitUciInfo() {
  const int multipv = params_.multipv;
  const std::vector<RankedChild> lines = RankChildren(root_node_, multipv, 0);
  const bool black = played_history_.IsBlackToMove();
  const float draw_score = DrawScore(false);
  const Node* root = root_node_;

  ThinkingInfo common;
  common.depth = static_cast<int32_t>(tree_.cum_depth / std::max<int64_t>(tree_.total_playouts, 1));
  common.seldepth = tree_.max_depth;
  common.time = MsSinceStart();
  // Visits kept from earlier searches count as nodes, but the speed below uses only this search's
  // playouts.
  common.nodes = tree_.initial_visits + tree_.total_playouts;
  if (first_batch_ns_.load(std::memory_order_acquire) != 0) {
    const int64_t ms = MsSinceFirstBatch();
    if (ms > 0) common.nps = static_cast<int32_t>(tree_.total_playouts * 1000 / ms);
  }
  if (params_.display_cache_usage) {
    common.hashfull = static_cast<int32_t>(int64_t{cache_->GetSize()} * 1000 /
                                           std::max(cache_->GetCapacity(), 1));
  }
  common.tbhits = tb_hits_.load(std::memory_order_relaxed);

  std::vector<ThinkingInfo> infos;
  infos.reserve(lines.size());
  int line_number = 0;
  for (const RankedChild& line : lines) {
    ++line_number;
    ThinkingInfo info = common;
    const Node* child = line.node;
    const bool visited = child != nullptr && child->GetN() > 0;
    const float q =
        visited ? static_cast<float>(child->GetWL()) : -static_cast<float>(root->GetWL());
    const float d = visited ? child->GetD() : root->GetD();
    // The root's values are from the other side, so WL changes sign while the draw term keeps its
    // own; this matches DrawAdjusted for a visited child.
    const float qd = visited
                         ? DrawAdjusted(child, draw_score)
                         : -static_cast<float>(root->GetWL() - double{draw_score * root->GetD()});
    if (params_.mate_and_moves_left && child != nullptr && child->IsTerminal() && q != 0.0f) {
      const float base = child->IsTbTerminal() ? 101.0f : 1.0f;
      const float m = visited ? child->GetM() : 0.0f;
      // Half the plies plus one, signed like q: M = 4 gives mate 3, or -3 when lost. Tablebase
      // results are shifted by 100, giving 103.
      info.mate = static_cast<int32_t>(std::copysign(base + std::round(m) * 0.5f, q));
    } else {
      info.score = ScoreForType(params_.score_type, q, qd);
    }
    const int32_t w = static_cast<int32_t>(std::round((double{q} + 1.0 - d) * 500.0));
    const int32_t l = static_cast<int32_t>(std::round((1.0 - q - d) * 500.0));
    // Draws take the remainder, so the three always add up to 1000 despite rounding. With q = 0.2
    // and d = 0.4 the split is 400, 400, 200.
    info.wdl = WdlPermille{w, 1000 - w - l, l};
    if (moves_left_support_ && params_.mate_and_moves_left) {
      const float mc = visited ? child->GetM() : root->GetM() + 1.0f;
      info.moves_left = static_cast<int32_t>((mc + 1.0f) * 0.5f);
    }
    if (multipv > 1) info.multipv = line_number;
    if (params_.per_pv_counters) info.nodes = child != nullptr ? child->GetN() : 0;
    bool flip = black;
    RankedChild step = line;
    // Follows the best replies until an edge has no node or a node offers no edge. Each step
    // switches side, so both the draw score and the move's orientation alternate.
    for (int depth = 1;; ++depth) {
      info.pv.push_back(step.edge->GetMove(flip));
      if (step.node == nullptr) break;
      step = BestChildAt(step.node, depth);
      flip = !flip;
      if (step.empty()) break;
    }
    infos.push_back(std::move(info));
  }
  if (!infos.empty()) tree_.last_info = infos.front();
  if (!tree_.current_best_edge.empty() && !lines.empty()) {
    tree_.last_info_edge = tree_.current_best_edge.edge;
  }
  responder_->EmitThinking(infos);
}

// --- Verbose move statistics -----------------------------------------------------

NNCacheLock Search::CachedEvalOfNode(const Node* node) const {
  if (node == nullptr) return {};
  MoveVector path;
  // Moves are gathered from the node upwards, so they are replayed in reverse on a copy of the
  // played history. For the root the path is empty.
  for (const Node* n = node; n != root_node_ && n->GetParent() != nullptr; n = n->GetParent()) {
    path.push_back(n->GetOwnEdge()->GetMove());
  }
  GameHistory history = played_history_;
  for (auto it = path.rbegin(); it != path.rend(); ++it) history.Push(*it);
  return cache_->FindAndPin(history.HashRecent(params_.cache_history_length + 1));
}

// Recomputes the terms of the descent's score for each child, then adds a closing line for the
// node itself. Anything changed in the selection formulas has to change here as well, or the
// printed scores stop matching the choices made.
std::vector<std::string> Search::NodeStatsLines(Node* node) const {
  const bool at_root = node == root_node_;
  const bool black_at_root = played_history_.IsBlackToMove();
  const float draw_score = DrawScore(!at_root);
  const float fpu = FirstPlayUrgency(params_, node, at_root, draw_score);
  const float cpuct = CpuctForVisits(params_, node->GetN(), at_root);
  const uint32_t n_minus_one = node->GetN() > 1 ? node->GetN() - 1 : 1;
  const float factor = static_cast<float>(cpuct * std::sqrt(static_cast<double>(n_minus_one)));
  const bool moves_left_active =
      moves_left_support_ && std::fabs(node->GetWL()) > params_.moves_left_threshold;
  const float parent_m = node->GetM();

  struct Row {
    MoveEdge* edge;
    Node* child;
    uint32_t n;
    float q;
    float u;
  };
  std::vector<Row> rows;
  for (auto& cursor : node->Edges()) {
    Node* child = cursor.node();
    const uint32_t n = child != nullptr ? child->GetN() : 0;
    const uint32_t in_flight = child != nullptr ? child->GetNInFlight() : 0;
    const float q = n > 0 ? DrawAdjusted(child, draw_score) : fpu;
    // Visits in flight lower U too: prior 0.2, factor 10, three visits and one in flight give 2 /
    // 5 = 0.4.
    const float u = cursor.edge()->GetP() * factor / static_cast<float>(n + in_flight + 1);
    rows.push_back({cursor.edge(), child, n, q, u});
  }
  // Ascending order, so the most visited move is printed last, just above the node's own line.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.n != b.n) return a.n < b.n;
    return a.q + a.u < b.q + b.u;
  });

  auto value_stats = [&](std::ostringstream& out, const Node* n, int sign) {
    if (n != nullptr) {
      out << "(WL: " << std::setw(8) << std::setprecision(5) << sign * n->GetWL() << ") ";
      out << "(D: " << std::setw(5) << std::setprecision(3) << n->GetD() << ") ";
      out << "(M: " << std::setw(4) << std::setprecision(1) << n->GetM() << ") ";
    } else {
      out << "(WL:  -.-----) (D: -.---) (M:  -.-) ";
    }
    // A sign of -1 turns the node's value to the view of the side to move there: draw_score * D -
    // WL.
    const float q = n != nullptr
                        ? static_cast<float>((sign * draw_score * n->GetD() + n->GetWL()) * sign)
                        : fpu;
    out << "(Q: " << std::setw(8) << std::setprecision(5) << q << ") ";
  };
  auto eval_and_bounds = [&](std::ostringstream& out, const Node* n, int sign) {
    std::optional<float> v;
    if (n != nullptr && n->IsTerminal()) {
      v = static_cast<float>(sign * draw_score * n->GetD() + n->GetWL());
    } else if (NNCacheLock pin = CachedEvalOfNode(n)) {
      // The cached q belongs to the side to move in that position, the tree's values to the side
      // that just moved, hence the minus.
      v = -pin->q;
    }
    if (v) {
      out << "(V: " << std::setw(7) << std::setprecision(4) << sign * *v << ") ";
    } else {
      out << "(V:  -.----) ";
    }
    if (n == nullptr) return;
    auto [lower, upper] = n->GetBounds();
    if (sign == -1) {
      // Turning the view swaps and mirrors the bounds: 2 and 4 become 0 and 2.
      const uint8_t l = static_cast<uint8_t>(4 - upper);
      upper = static_cast<uint8_t>(4 - lower);
      lower = l;
    }
    // Equal bounds mean the result is settled; W marks at least a draw, L at most a draw.
    if (lower == upper) {
      out << "(T) ";
    } else if (lower == kBoundDraw && upper == kBoundWin) {
      out << "(W) ";
    } else if (lower == kBoundLoss && upper == kBoundDraw) {
      out << "(L) ";
    }
  };

  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  // Stored moves are from the mover's view. They need mirroring when Black is to move: at the root
  // if Black is the side there, one ply below if White is.
  const bool mirror = at_root == black_at_root;
  for (const Row& row : rows) {
    std::ostringstream out;
    out << std::left << std::fixed;
    const Move move = row.edge->GetMove();
    out << std::setw(5) << (mirror ? move.Mirrored() : move).ToUciText() << " ";
    out << "(" << std::setw(4) << MoveToPolicyIndex(move) << ") ";
    out << std::right;
    const uint32_t in_flight = row.child != nullptr ? row.child->GetNInFlight() : 0;
    out << "N: " << std::setw(7) << row.n << " ";
    out << "(+" << std::setw(2) << in_flight << ") ";
    out << "(P: " << FormatPrior(row.edge->GetP()) << "%) ";
    value_stats(out, row.child, 1);
    out << "(U: " << std::setw(6) << std::setprecision(5) << row.u << ") ";
    const float q = row.n > 0 ? row.q : fpu;
    const float ml = moves_left_active ? MovesLeftTerm(params_, row.child, parent_m, q) : 0.0f;
    out << "(S: " << std::setw(8) << std::setprecision(5) << row.u + q + ml << ") ";
    eval_and_bounds(out, row.child, 1);
    lines.push_back(out.str());
  }
  std::ostringstream out;
  out << std::fixed;
  out << std::setw(5) << "node "
      << " ";
  out << "(" << std::setw(4) << static_cast<int>(node->GetNumEdges()) << ") ";
  out << "N: " << std::setw(7) << node->GetN() << " ";
  out << "(+" << std::setw(2) << node->GetNInFlight() << ") ";
  // For the node itself this column holds the summed priors of its visited children.
  out << "(P: " << FormatPrior(node->GetVisitedPolicy()) << "%) ";
  value_stats(out, node, -1);
  eval_and_bounds(out, node, -1);
  lines.push_back(out.str());
  return lines;
}

void Search::EmitMoveStats() {
  const std::vector<std::string> lines = NodeStatsLines(root_node_);
  if (params_.verbose_move_stats) {
    std::vector<ThinkingInfo> infos(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) infos[i].comment = lines[i];
    responder_->EmitThinking(infos);
  } else {
    LOGFILE << "=== Move stats:";
    for (const std::string& line : lines) LOGFILE << line;
  }
  // Without a settled move only the root's table is written, so SettleFinalMove has to run before
  // this for the opponent's table to appear.
  if (reply_.final_bestmove.is_null()) return;
  const bool black = played_history_.IsBlackToMove();
  for (auto& cursor : root_node_->Edges()) {
    // The final move was stored with its colour applied, so each edge is converted the same way
    // before comparing.
    if (cursor.edge()->GetMove(black) != reply_.final_bestmove || cursor.node() == nullptr)
      continue;
    LOGFILE << "--- Opponent moves after: " << reply_.final_bestmove.ToUciText();
    for (const std::string& line : NodeStatsLines(cursor.node())) LOGFILE << line;
  }
}

}  // namespace vantal
