// Search lifecycle: construction, threads, stopping and the progress
// statistics handed to the stopper.

#include "mcts/search.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>
#include <shared_mutex>

#include "syzygy/syzygy.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/processorgroups.h"

namespace vantal {

namespace {

int64_t NanosSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

}  // namespace

Search::Search(SearchInputs inputs)
    : root_node_(inputs.tree->GetCurrentHead()),
      cache_(inputs.cache),
      syzygy_(inputs.syzygy),
      played_history_(inputs.tree->GetPositionHistory()),
      network_(inputs.network),
      params_(std::move(inputs.config)),
      start_time_(inputs.start_time),
      moves_left_support_(network_->Capabilities().mlh_format != 0),
      responder_(std::move(inputs.responder)) {
  const bool black = played_history_.IsBlackToMove();
  for (const bool opponent : {false, true}) {
    draw_score_[opponent] =
        (opponent ? params_.draw_score_opponent : params_.draw_score_sidetomove) +
        (opponent == black ? params_.draw_score_white : params_.draw_score_black);
  }
  reply_.ok_to_reply = !inputs.infinite;
  reply_.stopper = std::move(inputs.stopper);
  tree_.initial_visits = root_node_->GetN();
  MoveVector searchmoves;
  if (!inputs.searchmoves.empty()) {
    // Only legal moves of the root take part; none at all is refused, since a
    // descent could then choose no root edge.
    const MoveList legal = played_history_.Last().board().LegalMoves();
    for (const Move move : inputs.searchmoves) {
      if (std::find(legal.begin(), legal.end(), move) != legal.end()) searchmoves.push_back(move);
    }
    if (searchmoves.empty()) throw Exception("No legal searchmoves.");
  }
  MakeRootMoveFilter(searchmoves);
  if (params_.max_concurrent_searchers != 0)
    searcher_slots_.Reset(params_.max_concurrent_searchers);
}

std::unique_ptr<Search> StartSearch(SearchInputs inputs, int threads) {
  auto search = std::make_unique<Search>(std::move(inputs));
  search->LaunchThreads(threads);
  return search;
}

Search::~Search() {
  Abort();
  JoinThreads();
  {
    std::unique_lock<WriterPreferringSharedMutex> lock(tree_.lock);
    ReleaseCollisions();
  }
  LOGFILE << "Search destroyed.";
}

void Search::MakeRootMoveFilter(const MoveVector& searchmoves) {
  if (!searchmoves.empty()) {
    root_move_filter_ = searchmoves;
    return;
  }
  const GamePosition& position = played_history_.Last();
  const Board& board = position.board();
  if (syzygy_ == nullptr || board.castling_rights() != 0 ||
      PopCount(board.occupied()) > syzygy_->max_cardinality()) {
    return;
  }
  bool has_repeated = params_.syzygy_fast_play;
  if (!has_repeated) {
    for (int i = played_history_.GetLength() - 1; i >= 0; --i) {
      const GamePosition& p = played_history_.GetPositionAt(i);
      if (p.repetitions() > 0) {
        has_repeated = true;
        break;
      }
      if (p.rule50_ply() == 0) break;
    }
  }
  MoveVector moves;
  if (syzygy_->RankRootMovesByDtz(position, has_repeated, &moves) ||
      syzygy_->RankRootMovesByWdl(position, &moves)) {
    CountTablebaseHit();
    root_move_filter_ = std::move(moves);
  }
}

bool Search::RootMoveAllowed(Move move) const {
  return root_move_filter_.empty() || std::find(root_move_filter_.begin(), root_move_filter_.end(),
                                                move) != root_move_filter_.end();
}

void Search::LaunchThreads(int count) {
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (!watchdog_started_) {
      watchdog_started_ = true;
      threads_.emplace_back([this] { WatchdogLoop(); });
    }
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { WorkerThread(i); });
  }
  LOGFILE << "Search started. " << MsSinceStart() << "ms already passed.";
}

void Search::Stop() {
  std::lock_guard<std::mutex> lock(reply_.mutex);
  reply_.ok_to_reply = true;
  reply_.stop.store(true, std::memory_order_release);
  reply_.watchdog_cv.notify_all();
  LOGFILE << "Stopping search due to `stop` uci command.";
}

void Search::Abort() {
  {
    std::lock_guard<std::mutex> lock(reply_.mutex);
    if (!reply_.stop.load(std::memory_order_acquire) ||
        (!reply_.reply_sent && !reply_.ok_to_reply)) {
      reply_.reply_sent = true;
      reply_.stop.store(true, std::memory_order_release);
      reply_.watchdog_cv.notify_all();
    }
  }
  LOGFILE << "Aborting search, if it is still active.";
}

void Search::JoinThreads() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  while (!threads_.empty()) {
    threads_.back().join();
    threads_.pop_back();
  }
}

std::optional<std::string> Search::GetError() {
  std::lock_guard<std::mutex> lock(reply_.mutex);
  return reply_.error;
}

int64_t Search::GetTotalPlayouts() {
  std::shared_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  return tree_.total_playouts;
}

Move Search::GetFinalBestMove() {
  std::lock_guard<std::mutex> lock(reply_.mutex);
  return reply_.final_bestmove;
}

Move Search::GetFinalPonderMove() {
  std::lock_guard<std::mutex> lock(reply_.mutex);
  return reply_.final_pondermove;
}

Move Search::SettleFinalMoveLocked(bool again) {
  std::unique_lock<WriterPreferringSharedMutex> tree(tree_.lock);
  std::lock_guard<std::mutex> reply(reply_.mutex);
  const bool sent = reply_.reply_sent;
  if (again) reply_.reply_sent = false;
  SettleFinalMove();
  reply_.reply_sent = sent;
  return reply_.final_bestmove;
}

int64_t Search::MsSinceStart() const { return NanosSince(start_time_) / 1000000; }

int64_t Search::MsSinceFirstBatch() const {
  const int64_t first = first_batch_ns_.load(std::memory_order_acquire);
  if (first == 0) return 0;
  return (NowNanos() - first) / 1000000;
}

// --- Threads ----------------------------------------------------------------

void Search::WorkerThread(int index) {
  try {
    ProcessorGroups::PinThread(index);
    LOGFILE << "Started search thread.";
    SearchWorker worker(this);
    worker.RunBlocking();
  } catch (const std::exception& e) {
    ReportWorkerError(e.what());
  } catch (...) {
    ReportWorkerError("unknown exception");
  }
}

// A failed thread ends the search: the first error is logged, shown on
// standard error and sent through the responder (UciResponder::EmitError),
// and the search stops. Its reply still comes, when a reply is allowed (at
// once, or at Stop for an infinite search), and names no move: the tree may
// lack the failed batch. Abort suppresses it as any other reply. The owner
// reads the text with GetError().
void Search::ReportWorkerError(const std::string& message) {
  std::unique_lock<WriterPreferringSharedMutex> tree(tree_.lock);
  std::lock_guard<std::mutex> lock(reply_.mutex);
  if (!reply_.error) {
    CERR << "Unhandled exception in worker thread: " << message;
    reply_.error = message;
    if (!reply_.reply_sent) {
      try {
        responder_->EmitError(message);
      } catch (...) {
        // The responder itself failed; the message is in the log already.
      }
    }
  }
  reply_.stop.store(true, std::memory_order_release);
  reply_.watchdog_cv.notify_all();
}

void Search::SendFailureReply() {
  reply_.reply_sent = true;
  tree_.current_best_edge = RankedChild();
  BestMoveInfo none;
  try {
    responder_->EmitBestMove(none);
  } catch (...) {
    // Nothing more can be told through a responder that fails.
  }
}

void Search::WatchdogLoop() {
  LOGFILE << "Start a watchdog thread.";
  SearchProgressStats stats;
  StopHints hints;
  while (true) {
    // A failure here ends the search like a worker's, and the watchdog goes
    // on: it is the thread that sends the failed search's reply.
    try {
      hints.Reset();
      CollectProgressStats(&stats);
      CheckStopConditions(stats, &hints);
      MaybeSendInfo();
    } catch (const std::exception& e) {
      ReportWorkerError(e.what());
    } catch (...) {
      ReportWorkerError("unknown exception");
    }
    std::unique_lock<std::mutex> lock(reply_.mutex);
    if (reply_.reply_sent) break;
    if (reply_.stop.load(std::memory_order_acquire)) {
      if (reply_.ok_to_reply) {
        // The reply is due at the next stop test; a short wait keeps a root
        // without visits (no reply possible yet) from spinning.
        reply_.watchdog_cv.wait_for(lock, std::chrono::milliseconds(1));
      } else {
        // Stopped while the reply is held back (infinite or ponder): nothing
        // changes until stop or abort, so wait for them, waking at least
        // every 100 ms for the periodic info.
        reply_.watchdog_cv.wait_for(lock, std::chrono::milliseconds(100),
                                    [this] { return reply_.ok_to_reply || reply_.reply_sent; });
      }
      continue;
    }
    const int64_t wait_ms = std::clamp<int64_t>(hints.GetEstimatedRemainingTimeMs(), 1, 100);
    reply_.watchdog_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [this] { return reply_.stop.load(std::memory_order_acquire); });
  }
  LOGFILE << "End a watchdog thread.";
}

// --- Stopping and info ----------------------------------------------------------

void Search::CheckStopConditions(const SearchProgressStats& stats, StopHints* hints) {
  hints->Reset();
  std::unique_lock<WriterPreferringSharedMutex> tree(tree_.lock);
  std::lock_guard<std::mutex> lock(reply_.mutex);
  if (reply_.reply_sent) return;
  if (reply_.error) {
    if (reply_.ok_to_reply) SendFailureReply();
    return;
  }
  if (tree_.initial_visits + tree_.total_playouts == 0) return;
  // The stopper is asked until it stops the search, once: a search that must
  // hold its reply does not ask again (and so logs the limit only once).
  if (!reply_.stop.load(std::memory_order_acquire)) {
    // A root without a legal move (mate or stalemate) is settled by its
    // first visit: further playouts would only revisit it until a limit ran
    // out, and a move time may be long.
    const bool stop = reply_.stopper->CheckStop(stats, hints) ||
                      (root_node_->IsTerminal() && root_node_->GetNumEdges() == 0);
    const int64_t allowed = hints->GetRemainingVisitsAllowed();
    tree_.visits_allowed = allowed >= StopHints::kUnlimitedVisits - stats.total_nodes
                               ? StopHints::kUnlimitedVisits
                               : stats.total_nodes + allowed;
    if (stop) {
      reply_.stop.store(true, std::memory_order_release);
      reply_.watchdog_cv.notify_all();
    }
  }
  if (reply_.stop.load(std::memory_order_acquire) && reply_.ok_to_reply) {
    EmitUciInfo();
    SettleFinalMove();
    EmitMoveStats();
    BestMoveInfo info(reply_.final_bestmove, reply_.final_pondermove);
    responder_->EmitBestMove(info);
    reply_.stopper->OnSearchEnd(stats);
    reply_.reply_sent = true;
    tree_.current_best_edge = RankedChild();
  }
  root_node_->ClearCachedBestChild();
}

void Search::MaybeSendInfo() {
  std::unique_lock<WriterPreferringSharedMutex> tree(tree_.lock);
  std::lock_guard<std::mutex> lock(reply_.mutex);
  if (reply_.reply_sent || reply_.error || tree_.current_best_edge.empty()) return;
  const int64_t depth =
      static_cast<int64_t>(tree_.cum_depth / std::max<int64_t>(tree_.total_playouts, 1));
  if (tree_.current_best_edge.edge == tree_.last_info_edge && tree_.last_info.depth == depth &&
      tree_.last_info.seldepth == ReportedSelDepth() &&
      tree_.last_info.time + 5000 >= MsSinceStart()) {
    return;
  }
  EmitUciInfo();
  if (params_.log_live_stats) EmitMoveStats();
  if (reply_.stop.load(std::memory_order_acquire) && !reply_.ok_to_reply) {
    std::vector<ThinkingInfo> infos(1);
    infos[0].comment = "WARNING: Search has reached limit and does not make any progress.";
    responder_->EmitThinking(infos);
  }
}

void Search::CollectProgressStats(SearchProgressStats* stats) {
  stats->time_since_movestart = MsSinceStart();
  std::shared_lock<WriterPreferringSharedMutex> lock(tree_.lock);
  if (first_batch_ns_.load(std::memory_order_acquire) == 0 && tree_.total_playouts > 0) {
    int64_t none = 0;
    first_batch_ns_.compare_exchange_strong(none, NowNanos(), std::memory_order_acq_rel);
  }
  stats->time_since_first_batch = MsSinceFirstBatch();
  stats->total_nodes = tree_.initial_visits + tree_.total_playouts;
  stats->nodes_since_movestart = tree_.total_playouts;
  stats->batches_since_movestart = tree_.total_batches;
  stats->average_depth =
      static_cast<uint32_t>(tree_.cum_depth / std::max<int64_t>(tree_.total_playouts, 1));
  stats->edge_n.clear();
  stats->win_found = false;
  stats->time_usage_hint = 0;

  const float draw_score = DrawScore(true);
  const float fpu = FirstPlayUrgency(params_, root_node_, true, draw_score);
  const bool moves_left_active =
      moves_left_support_ && std::fabs(root_node_->GetWL()) > params_.moves_left_threshold;
  const float parent_m = root_node_->GetM();
  uint32_t max_visits = 0;
  float best_score = -1000.0f;
  bool flag = true;
  for (auto& cursor : root_node_->Edges()) {
    const Node* child = cursor.node();
    const uint32_t visits = child != nullptr ? child->GetN() : 0;
    stats->edge_n.push_back(visits);
    const float q =
        visits > 0 ? static_cast<float>(child->GetWL() + double{draw_score * child->GetD()}) : fpu;
    const float score = q + (moves_left_active ? MovesLeftTerm(params_, child, parent_m, q) : 0.0f);
    if (child != nullptr && child->IsTerminal() && visits > 0 && child->GetWL() > 0.0) {
      stats->win_found = true;
    }
    if (visits > max_visits) {
      flag = false;
      max_visits = visits;
    }
    if (score >= best_score) {
      best_score = score;
      flag = visits == max_visits;
    }
  }
  if (!flag) stats->time_usage_hint = 1;
}

void Search::ReleaseCollisions() {
  for (const Collision& collision : tree_.collisions) {
    if (collision.node == root_node_) continue;
    for (Node* node = collision.node->GetParent(); node != nullptr; node = node->GetParent()) {
      // The collision added its visits to every ancestor: it takes back no more.
      assert(int64_t{node->GetNInFlight()} >= collision.visits);
      node->SetNInFlight(node->GetNInFlight() - collision.visits);
      node->ClearCachedBestChild();
      if (node == root_node_) break;
    }
  }
  tree_.collisions.clear();
}

void Search::UpdateCurrentBestEdge() { tree_.current_best_edge = BestChildAt(root_node_, 0); }

}  // namespace vantal
