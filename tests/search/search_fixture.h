#pragma once

// Test helpers for driving a Search directly: the options, a tree, the
// `random` backend, a responder that records everything it is sent, and the
// checks every search must pass (info lines consistent, bestmove legal,
// in-flight counts back to zero).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "mcts/nn_cache.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "mcts/search_inputs.h"
#include "mcts/stoppers/common.h"
#include "mcts/stoppers/stoppers.h"
#include "mcts/stoppers/timemgr.h"
#include "neural/network_random.h"
#include "uci/callbacks.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace vantal {

// Records every report and the best move; waits for the best move.
class RecordingResponder : public UciResponder {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<ThinkingInfo>> reports;
    std::vector<BestMoveInfo> bestmoves;
  };
  explicit RecordingResponder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void EmitBestMove(BestMoveInfo& info) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->bestmoves.push_back(info);
    log_->cv.notify_all();
  }
  void EmitThinking(std::vector<ThinkingInfo>& infos) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->reports.push_back(infos);
  }

 private:
  std::shared_ptr<Log> log_;
};

// One search set-up: options (declared with `profile`), tree, network, cache.
class SearchHarness {
 public:
  explicit SearchHarness(const SearchProfile& profile = {}) : profile_(profile) {
    SearchConfig::AddOptions(&parser_, profile_);
    AddTimeManagerOptions(&parser_);
    parser_.AddIntOption(kNNCacheSizeId, 0, 999999999) = 200000;
    network_ = CreateRandomBackend(nullptr, backend_options_);
  }

  void Set(const std::string& uci_name, const std::string& value) {
    parser_.ApplyUciSetOption(uci_name, value);
  }
  const OptionsDict& options() const { return parser_.ContextDict(); }

  void SetPosition(const std::string& fen, const std::vector<std::string>& moves = {}) {
    MoveVector parsed;
    for (const std::string& text : moves) parsed.push_back(Move::FromText(text, false));
    tree_.SetPosition(fen, parsed);
  }
  NodeTree& tree() { return tree_; }
  NNCache& cache() { return cache_; }
  Network* network() { return network_.get(); }
  void set_network(std::unique_ptr<Network> network) { network_ = std::move(network); }

  // The inputs of a search of the tree's head with the harness's options,
  // network and cache; the responder is the caller's.
  SearchInputs Inputs(std::unique_ptr<SearchStopper> stopper,
                      std::unique_ptr<UciResponder> responder) {
    SearchInputs inputs;
    inputs.tree = &tree_;
    inputs.network = network_.get();
    inputs.cache = &cache_;
    inputs.config = ReadSearchConfig(options(), profile_);
    inputs.responder = std::move(responder);
    inputs.stopper = std::move(stopper);
    return inputs;
  }
  // A search of the tree's head, not started; the log collects what it sends.
  std::unique_ptr<Search> MakeSearch(std::unique_ptr<SearchStopper> stopper, bool infinite = false,
                                     const MoveVector& searchmoves = {},
                                     SyzygyTablebase* syzygy = nullptr) {
    log_ = std::make_shared<RecordingResponder::Log>();
    SearchInputs inputs = Inputs(std::move(stopper), std::make_unique<RecordingResponder>(log_));
    inputs.infinite = infinite;
    inputs.searchmoves = searchmoves;
    inputs.syzygy = syzygy;
    return std::make_unique<Search>(std::move(inputs));
  }
  RecordingResponder::Log& log() { return *log_; }

  // Waits until a bestmove arrived (true) or the time ran out.
  bool WaitForBestMove(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(log_->mutex);
    return log_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return !log_->bestmoves.empty(); });
  }

  // The info lines with a pv (not text lines), in order.
  std::vector<ThinkingInfo> InfoLines() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    std::vector<ThinkingInfo> lines;
    for (const auto& report : log_->reports) {
      for (const auto& info : report) {
        if (!info.pv.empty()) lines.push_back(info);
      }
    }
    return lines;
  }
  std::vector<std::string> Comments() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    std::vector<std::string> comments;
    for (const auto& report : log_->reports) {
      for (const auto& info : report) {
        if (!info.comment.empty()) comments.push_back(info.comment);
      }
    }
    return comments;
  }
  std::vector<BestMoveInfo> BestMoves() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->bestmoves;
  }

  // The root position's board.
  const Board& RootBoard() const { return tree_.GetPositionHistory().Last().board(); }

 private:
  const SearchProfile profile_;
  OptionsParser parser_;
  OptionsDict backend_options_;
  std::unique_ptr<Network> network_;
  NodeTree tree_;
  NNCache cache_{200000};
  std::shared_ptr<RecordingResponder::Log> log_;
};

inline std::unique_ptr<SearchStopper> VisitsLimit(int64_t visits) {
  return std::make_unique<VisitsStopper>(visits, false);
}

// A move from white's view (as bestmove and pv carry them) is legal on the
// board (side to move's view).
inline bool IsLegalWhiteViewMove(const Board& board, Move move) {
  const Move own = board.flipped() ? move.Mirrored() : move;
  for (const Move legal : board.LegalMoves()) {
    if (legal == own) return true;
  }
  return false;
}

// Every in-flight count of the subtree is zero.
inline int64_t SumInFlight(Node* node) {
  if (node == nullptr) return 0;
  int64_t sum = node->GetNInFlight();
  for (auto& cursor : node->Edges()) sum += SumInFlight(cursor.node());
  return sum;
}

// Checks one reported line against itself and the score type "centipawn".
inline void ExpectConsistentInfo(const ThinkingInfo& info,
                                 const std::string& score_type = "centipawn") {
  ASSERT_TRUE(info.wdl.has_value());
  EXPECT_EQ(info.wdl->w + info.wdl->d + info.wdl->l, 1000);
  EXPECT_GE(info.wdl->w, 0);
  EXPECT_GE(info.wdl->l, 0);
  EXPECT_GE(info.wdl->d, 0);
  EXPECT_NE(info.mate.has_value(), info.score.has_value());
  EXPECT_GE(info.depth, 0);  // shown as 1 when 0
  EXPECT_GE(info.seldepth, std::max(info.depth, 1));
  EXPECT_GE(info.nodes, 1);
  EXPECT_GE(info.time, 0);
  if (info.score && score_type == "centipawn") {
    // The score follows from the win-minus-loss value that the wdl rounds.
    const double q = (info.wdl->w - info.wdl->l) / 1000.0;
    const double expected = 90.0 * std::tan(1.5637541897 * q);
    const double slope = 90.0 * 1.5637541897 / std::pow(std::cos(1.5637541897 * q), 2);
    EXPECT_NEAR(*info.score, expected, 2.0 + slope * 0.0011) << "q " << q;
  }
  if (info.mate) {
    EXPECT_NE(*info.mate, 0);
    // A mate for the side to move shows as a won wdl and vice versa.
    if (*info.mate > 0 && *info.mate < 100) {
      EXPECT_EQ(info.wdl->w, 1000);
    }
    if (*info.mate < 0 && *info.mate > -100) {
      EXPECT_EQ(info.wdl->l, 1000);
    }
  }
}

// The checks every finished search's output must pass.
inline void ExpectSoundOutput(SearchHarness& harness, bool expect_bestmove) {
  const auto lines = harness.InfoLines();
  int64_t last_nodes = 0;
  {
    std::lock_guard<std::mutex> lock(harness.log().mutex);
    for (const auto& report : harness.log().reports) {
      int expected_multipv = 1;
      for (const auto& info : report) {
        if (info.pv.empty()) continue;
        ExpectConsistentInfo(info);
        if (info.multipv != -1) {
          EXPECT_EQ(info.multipv, expected_multipv++);
        }
        EXPECT_GE(info.nodes, last_nodes);
        if (info.multipv <= 1) last_nodes = info.nodes;
        EXPECT_TRUE(IsLegalWhiteViewMove(harness.RootBoard(), info.pv.front()));
      }
    }
  }
  const auto bestmoves = harness.BestMoves();
  if (expect_bestmove) {
    ASSERT_EQ(bestmoves.size(), 1u);
    EXPECT_TRUE(IsLegalWhiteViewMove(harness.RootBoard(), bestmoves[0].bestmove))
        << bestmoves[0].bestmove.ToUciText();
  } else {
    EXPECT_TRUE(bestmoves.empty());
  }
}

// One line as the golden files keep it: the fields that do not depend on
// timing.
inline std::string GoldenText(const ThinkingInfo& info) {
  std::ostringstream out;
  out << "info depth " << info.depth << " seldepth " << info.seldepth << " nodes " << info.nodes;
  if (info.multipv != -1) out << " multipv " << info.multipv;
  if (info.mate) out << " mate " << *info.mate;
  if (info.score) out << " score " << *info.score;
  if (info.wdl) out << " wdl " << info.wdl->w << " " << info.wdl->d << " " << info.wdl->l;
  if (!info.pv.empty()) {
    out << " pv";
    for (const Move move : info.pv) out << " " << move.ToUciText();
  }
  if (!info.comment.empty()) out << " string " << info.comment;
  return out.str();
}

}  // namespace vantal
