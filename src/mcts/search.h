#pragma once

// One search of one position: the Search object with its worker threads and
// watchdog, and the per-thread SearchWorker.
//
// Implemented by topic: search.cc (lifecycle, threads, stopping, progress
// statistics), selection.cc (batch gathering, PUCT descent, prefetch),
// backup.cc (leaf expansion, evaluation, backup, proofs), search_results.cc
// (ranking, best move, temperature, info lines, move statistics).
//
// Ownership: the search owns its responder chain and its stopper; the tree,
// network, cache and tablebase belong to the caller and must outlive it. A
// search is destroyed (which aborts and joins it) before the next search of
// the same tree starts or the tree changes.
//
// Threads and locks: the caller's thread builds, launches, stops, aborts and
// destroys; N workers and one watchdog run the search. What they share is
// grouped by its guard: SearchTreeState under the tree lock (which also
// guards every Node of the tree), SearchReplyState under the reply lock,
// and a few atomics. Where both locks are held the tree lock comes first.
// The search never sees an options dictionary: its SearchConfig is a value
// read before it is built.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chess/position.h"
#include "mcts/cache_aware_computation.h"
#include "mcts/nn_cache.h"
#include "mcts/node.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/search_inputs.h"
#include "mcts/shared_mutex.h"
#include "mcts/stopper.h"
#include "neural/network.h"
#include "uci/callbacks.h"
#include "utils/platform.h"

namespace vantal {

class SyzygyTablebase;

// A child of a node as the results see it: an edge and its node (the node is
// null while the edge has none). Empty when both are null.
struct RankedChild {
  MoveEdge* edge = nullptr;
  Node* node = nullptr;
  bool empty() const { return edge == nullptr; }
};

// The evaluation of the best root move, from the side to move at the root.
struct BestEval {
  float q = 0.0f;  // win minus loss
  float d = 0.0f;  // draw probability
  float m = 0.0f;  // expected plies left, counting the move to play
};

// A collision: a descent that met a leaf in flight; its visits stay counted
// in flight on the leaf's ancestors until the next backup takes them back.
struct Collision {
  Node* node;  // the leaf in flight
  int visits;  // in-flight visits added above it
};

// What the search's threads change under the tree lock. The lock guards every
// Node of the searched tree and every field here: they are written only with
// the lock held exclusively and read with it held shared or exclusively. The
// lock prefers writers, and is taken before the reply lock where both are
// needed.
struct SearchTreeState {
  mutable WriterPreferringSharedMutex lock;  // the tree lock
  int64_t initial_visits = 0;          // the root's visits at the start, less reverted two-folds
  int64_t total_playouts = 0;          // visits backed up by this search
  int64_t total_batches = 0;           // worker iterations that did work
  uint16_t max_depth = 0;              // deepest leaf backed up (the root has depth 1)
  uint64_t cum_depth = 0;              // sum of the leaf depths over the visits backed up
  RankedChild current_best_edge;       // best root child so far, kept by the backup
  MoveEdge* last_info_edge = nullptr;  // the best edge when the last info went out
  ThinkingInfo last_info;              // first line of the last info sent
  std::vector<Collision> collisions;   // collisions whose in-flight visits are still held
  // The visits limit as a total of root visits and playouts, from the last
  // stop check that asked the stopper. Unknown before the first: until then
  // one new leaf at a time (the root's own evaluation on a fresh tree).
  std::optional<int64_t> visits_allowed;
  int64_t leaves_in_flight = 0;  // new leaves picked and not yet backed up (one visit each)
};

// How the search stops and replies, guarded by the reply lock (`mutex`):
// every field but `stop` is read and written only under it, `stop` is only
// written under it. The stopper is asked under this lock and the tree lock,
// one call at a time.
struct SearchReplyState {
  std::mutex mutex;                        // the reply lock
  std::condition_variable watchdog_cv;     // woken whenever stop is set
  std::atomic<bool> stop{false};           // the search must stop; workers read it lock-free
  bool ok_to_reply = true;                 // bestmove may go out (false for infinite until Stop)
  bool reply_sent = false;                 // bestmove was sent, or must never be
  Move final_bestmove;                     // the settled move to play (white's view)
  Move final_pondermove;                   // the settled ponder move (white's view)
  std::unique_ptr<SearchStopper> stopper;  // when to stop
  std::optional<std::string> error;  // the first failure of a thread; the reply then has no move
};

// The max-concurrent-searchers gate: the number of free slots. A worker
// takes one before it gathers a batch and gives it back before the batch is
// evaluated.
class SearcherSlots {
 public:
  void Reset(int free) { free_.store(free, std::memory_order_release); }
  int Free() const { return free_.load(std::memory_order_acquire); }
  // Takes a slot when `free` (as just read) is still the count; false when
  // another worker changed it first.
  bool TryTake(int free) {
    return free_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel);
  }
  void Give() {
    free_.fetch_add(1, std::memory_order_acq_rel);
    free_.notify_all();
  }
  // Sleeps while the count is `free` (a slot given back wakes it).
  void WaitWhile(int free) const { free_.wait(free, std::memory_order_acquire); }

 private:
  std::atomic<int> free_{0};
};

class Search {
 public:
  // Builds a search of the tree's head position; no thread starts. Throws
  // Exception "No legal searchmoves." when searchmoves is not empty but holds
  // no legal move of the root.
  explicit Search(SearchInputs inputs);
  // Aborts (no bestmove unless one is due), joins the threads, takes back the
  // collisions still held.
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Starts the watchdog (when none runs yet) and `count` workers.
  void LaunchThreads(int count);
  // The UCI stop: the reply is allowed and follows at the next stop test.
  void Stop();
  // Stops the search; a search that has not stopped yet (or holds its reply
  // back) never sends bestmove.
  void Abort();
  // Waits for every thread; they end once the reply was sent or suppressed.
  void JoinThreads();

  // {q, d, m} of the best root move; takes the locks itself.
  BestEval ReadBestEval();
  // Chooses the final best and ponder move (white's view); nothing when the
  // reply was already sent or the root has no edges. Caller holds the tree
  // lock exclusively and the reply lock.
  void SettleFinalMove();
  // Self-play's form: takes both locks, settles (also after the reply when
  // `again` is set, as for a rejected move) and returns the best move.
  Move SettleFinalMoveLocked(bool again);
  // The settled moves (white's view); read after the search ended.
  Move GetFinalBestMove();
  Move GetFinalPonderMove();

  // Playouts of this search (shared tree lock).
  int64_t GetTotalPlayouts();
  SearchConfig::HistoryFill GetHistoryFill() const { return params_.history_fill; }
  // The error that ended the search when one of its threads failed (the
  // network, the chess code or the responder threw); none otherwise. Such a
  // search reports the error through the responder chain and replies with
  // no move (when a reply is allowed, as for any search).
  std::optional<std::string> GetError();

  // Draw value for scoring children, from the view of the side choosing.
  float DrawScore(bool opponent_to_move) const { return draw_score_[opponent_to_move]; }
  int64_t MsSinceStart() const;
  int64_t MsSinceFirstBatch() const;

  // Results (search_results.cc); callers hold the tree lock.
  std::vector<RankedChild> RankChildren(Node* node, int count, int depth) const;
  RankedChild BestChildAt(Node* node, int depth) const;
  RankedChild ChildByTemperature(float temperature) const;
  void EmitUciInfo();
  void EmitMoveStats();
  std::vector<std::string> NodeStatsLines(Node* node) const;
  NNCacheLock CachedEvalOfNode(const Node* node) const;

  // --- For the search's own threads: every worker calls these after each
  // iteration, and so does the watchdog.
  void CollectProgressStats(SearchProgressStats* stats);
  void CheckStopConditions(const SearchProgressStats& stats, StopHints* hints);
  void MaybeSendInfo();
  // Takes back the in-flight visits of every collision held; caller holds
  // the tree lock exclusively.
  void ReleaseCollisions();
  // The root's children ranked first; caller holds the tree lock exclusively.
  void UpdateCurrentBestEdge();
  // The info's seldepth: the deepest leaf backed up, and 1 (the root) while
  // this search has backed up none (a reused tree stopped at once), so it is
  // never below the depth an info line shows. Caller holds the tree lock.
  int32_t ReportedSelDepth() const { return std::max<int32_t>(tree_.max_depth, 1); }
  bool RootMoveAllowed(Move move) const;
  bool stopped() const { return reply_.stop.load(std::memory_order_acquire); }
  void CountTablebaseHit() { tb_hits_.fetch_add(1, std::memory_order_relaxed); }
  SearchTreeState& tree_state() { return tree_; }
  SearcherSlots& searcher_slots() { return searcher_slots_; }

  // What the search was built with; fixed for its life.
  Node* root_node() const { return root_node_; }
  const GameHistory& played_history() const { return played_history_; }
  Network* network() const { return network_; }
  NNCache* cache() const { return cache_; }
  SyzygyTablebase* syzygy() const { return syzygy_; }
  const SearchConfig& params() const { return params_; }
  bool moves_left_support() const { return moves_left_support_; }
  const MoveVector& root_move_filter() const { return root_move_filter_; }
  int tb_hits() const { return tb_hits_.load(std::memory_order_relaxed); }

 private:
  void MakeRootMoveFilter(const MoveVector& searchmoves);
  void WatchdogLoop();
  void WorkerThread(int index);
  void ReportWorkerError(const std::string& message);
  // The reply of a failed search: bestmove without a move. Caller holds the
  // tree lock exclusively and the reply lock.
  void SendFailureReply();

  // --- Fixed at construction; read by every thread without a lock.
  Node* const root_node_;
  NNCache* const cache_;
  SyzygyTablebase* const syzygy_;
  const GameHistory& played_history_;
  Network* const network_;
  const SearchConfig params_;
  const SteadyClock::time_point start_time_;
  const bool moves_left_support_;
  MoveVector root_move_filter_;  // built by the constructor, read-only after
  float draw_score_[2];          // DrawScore's answers, by opponent to move

  // --- Shared by the threads, each part with its own guard.
  SearchReplyState reply_;
  std::unique_ptr<UciResponder> responder_;  // the chain's head; called under both locks
  SearchTreeState tree_;
  SearcherSlots searcher_slots_;
  std::atomic<int> tb_hits_{0};             // tablebase probes that answered
  std::atomic<int64_t> first_batch_ns_{0};  // steady-clock ns of the first playout seen; 0 none

  // --- The caller's: the thread list under its own lock.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  bool watchdog_started_ = false;
};

// Builds the search and starts its watchdog and `threads` workers (the
// search runs until its stopper, Stop or Abort ends it; JoinThreads waits for
// that). Throws what the constructor throws; no thread starts then.
std::unique_ptr<Search> StartSearch(SearchInputs inputs, int threads);

// One picked leaf of a minibatch.
struct BatchItem {
  Node* node = nullptr;  // the leaf, or where a collision happened
  float v = 0.0f;        // win minus loss, view of the side that moved in
  float d = 0.0f;        // draw probability
  float m = 0.0f;        // plies left
  int visits = 0;        // 1 for a leaf; the collision limit for a collision
  uint16_t depth = 0;    // nodes on the path, root = 1
  bool nn_queried = false;
  bool is_cache_hit = false;
  bool is_collision = false;
  int transform = 0;       // input transform of the position
  int prior_offset = -1;   // where its priors wait in the worker's scratch
  int expansion = -1;      // its pending expansion record, or -1
  bool backed_up = false;  // BackUpLeaf has run for it
};

// The state of one worker thread, built on that thread's stack.
class SearchWorker {
 public:
  explicit SearchWorker(Search* search);

  // Runs iterations until the search stops.
  void RunBlocking();
  // The worker's stop hints: its stop checks fill them, and the root
  // selection reads their remaining-playouts estimate.
  StopHints& hints() { return hints_; }
  // One gather-evaluate-backup cycle.
  void RunIteration();

  // --- selection.cc
  void GatherBatch();
  // One descent. An item without node when the visits limit leaves no room
  // for another new leaf (nothing was descended then).
  BatchItem SelectLeaf(int collision_limit);
  void Prefetch();
  int PrefetchSubtree(Node* node, int budget, bool opponent_to_move);

  // --- backup.cc
  // What expanding a leaf found: a terminal mark, or its legal moves.
  struct LeafExpansion {
    bool terminal = false;
    uint8_t result = 0;  // kBound* of the mark, view of the side that moved in
    Node::Terminal type = Node::Terminal::kNonTerminal;
    float plies_left = 0.0f;
    MoveList moves;  // legal moves in generation order
  };
  // True when the leaf is terminal.
  bool ExpandLeaf(Node* node, int depth, LeafExpansion* out);
  // The policy indices come from `moves` when given, else from the node's
  // edges, else from the pseudo-legal moves (a prefetched position).
  bool QueueLeafForEval(Node* node, bool use_cache, int* transform_out,
                        const MoveList* moves = nullptr);
  void ReadLeafResult(BatchItem* item, int entry);
  // Writes the leaf's terminal mark or its edges with their priors; caller
  // holds the tree lock exclusively.
  void ApplyExpansion(BatchItem* item);
  void BackUpLeaf(BatchItem& item);
  void BackUpBatch();
  bool ProveParent(Node* parent, float moves_left, int* visits_to_fix, float* value_delta,
                   float* draw_delta, float* moves_left_delta);
  // Takes back the in-flight visits of the items that never got backed up
  // (a failed iteration).
  void CancelBatch();

 private:
  // Makes the history the played positions followed by the path's moves,
  // reusing the part of the previous path they share.
  void SetHistoryToPath(std::span<const Move> path);
  void RevertTwoFold(Node* node, int depth);
  bool WaitForSearcherSlot();
  void ThrottleNps();

  Search* const search_;
  SearchTreeState& tree_;  // the search's, under its tree lock
  std::vector<BatchItem> minibatch_;
  CacheAwareComputation computation_;  // this iteration's batch, reused
  const int input_format_;             // the network's, read once
  GameHistory history_;
  int number_out_of_order_ = 0;
  const SearchConfig& params_;
  NodeHandle spare_node_;
  const bool moves_left_support_;
  SearchProgressStats stats_;
  StopHints hints_;
  const int played_length_;
  std::vector<Move> path_scratch_;  // moves of the last descent, root first
  std::vector<Move> applied_path_;  // moves on the history after the played ones
  bool holding_searcher_slot_ = false;
  bool collisions_registered_ = false;
  std::vector<float> prior_scratch_;
  std::vector<LeafExpansion> expansions_;  // one per leaf of the iteration
  int expansions_used_ = 0;
};

// The exploration constant for a node with `visits` visits.
float CpuctForVisits(const SearchConfig& params, uint32_t visits, bool at_root);
// The Q given to a child without visits.
float FirstPlayUrgency(const SearchConfig& params, const Node* node, bool at_root,
                       float draw_score);
// The moves-left bonus of a child with score q, or 0 when the term is off.
float MovesLeftTerm(const SearchConfig& params, const Node* child, float parent_m, float q);
// The exponents of the policy softmax: priors[i] := 0 when u < -126, else
// FastExp2(u) (fast_math.h), with u := (priors[i] - max) * scale * kLog2E, for `count`
// entries. Several entries at a time where that gives the same bits (every u
// of a group at most 0, as it is unless the scale is negative or a value is
// not a number).
void SoftmaxExponents(float* priors, size_t count, float max, float scale);
// Adds Dirichlet noise to the node's priors: one gamma draw of shape alpha
// per edge from the process-wide random source, mixed in by MixRootNoise.
void AddRootNoise(Node* node, float epsilon, double alpha);
// Each edge's prior becomes epsilon * noise[i] / sum(noise) + (1 - epsilon)
// * prior, in edge order; nothing changes when the noise sums to less than
// the smallest normal float. `noise` has one entry per edge.
void MixRootNoise(Node* node, float epsilon, std::span<const float> noise);
// The temperature of the move choice at move `move` (game ply / 2), by the
// first row that applies (delay: temp_decay_delay_moves, decay:
// temp_decay_moves):
//   temp_cutoff_move set, move + 1 >= it   temp_endgame
//   temperature 0                          0
//   decay 0                                temperature
//   move < delay                           temperature
//   move < delay + decay                   temperature * (delay + decay - move) / decay
//   later                                  0
// The last three rows never give less than temp_endgame.
float TemperatureForMove(const SearchConfig& params, int move);
// The info score of value q (draw-adjusted qd) for a score type.
int32_t ScoreForType(const std::string& score_type, float q, float qd);

}  // namespace vantal
