/*
 * Runs one game as a loop of searches: Play checks the position's outcome, searches for the side
 * to move, lets Resign judge the evaluation, then ChooseMove picks the move that PlayMoveOnTrees
 * plays. Moves are kept from white's view with castling as king takes rook, and are mirrored to
 * the mover's view where a board needs them. `search_` is replaced only under `mutex_`, which lets
 * Abort reach a running search from another thread. Training records pile up during Play and get
 * the result only in SaveTrainingRecords, so that call comes after it.
 */
#include "selfplay/game.h"

#include <algorithm>
#include <shared_mutex>

#include "chess/castling.h"
#include "mcts/search.h"
#include "mcts/search_inputs.h"
#include "mcts/stoppers/common.h"
#include "selfplay/training_data.h"
#include "uci/responders.h"
#include "utils/exception.h"

namespace vantal {

const OptionSpec MatchGame::kReuseTreeId{"reuse-tree", "ReuseTree",
                                         "Reuse the search tree between moves."};
const OptionSpec MatchGame::kResignWdlStyleId{
    "resign-wdlstyle", "ResignWDLStyle",
    "If set, resign percentage applies to any output state being above 100% minus the percentage "
    "instead of winrate being below."};
const OptionSpec MatchGame::kResignPercentageId{
    "resign-percentage", "ResignPercentage",
    "Resign when win percentage drops below specified value."};
const OptionSpec MatchGame::kResignEarliestMoveId{"resign-earliest-move", "ResignEarliestMove",
                                                  "Earliest move that resign is allowed."};
const OptionSpec MatchGame::kMinimumAllowedVisitsId{
    "minimum-allowed-visits", "MinimumAllowedVisits",
    "Unless the selected move is the best move, temperature based selection will be retried "
    "until visits of selected move is greater than or equal to this threshold."};

namespace {

// The visit limit that an unset (or 0) visits setting stands for.
constexpr int64_t kUnlimitedVisits = 4000000000;

}  // namespace

std::unique_ptr<ChainedSearchStopper> MoveLimits::MakeStopper() const {
  auto stopper = std::make_unique<ChainedSearchStopper>();
  // Zero differs between the limits: visits of 0 means unlimited, while playouts or movetime of 0
  // still adds a stopper with limit 0. Only a negative value leaves those two out.
  stopper->Append(std::make_unique<VisitsStopper>(visits > 0 ? visits : kUnlimitedVisits, false));
  if (playouts >= 0) stopper->Append(std::make_unique<PlayoutsStopper>(playouts, false));
  if (movetime >= 0) stopper->Append(std::make_unique<TimeLimitStopper>(movetime));
  return stopper;
}

bool AcceptChosenMove(uint32_t visits, uint32_t most_visits, bool is_best_move, int threshold) {
  // A threshold of 0 accepts any move. With 300 visits on the top move and a threshold of 20, a
  // move with 12 visits is refused unless it is the best one. Both sides are widened to 64 bits
  // because a direct comparison would convert the int to unsigned.
  return visits == most_visits || is_best_move ||
         static_cast<int64_t>(visits) >= static_cast<int64_t>(threshold);
}

void MatchGame::DeclareOptions(OptionsParser* parser, const SelfPlayProfile& profile) {
  parser->AddBoolOption(kReuseTreeId) = false;
  parser->AddBoolOption(kResignWdlStyleId) = false;
  parser->AddFloatOption(kResignPercentageId, 0.0f, 100.0f) = 0.0f;
  parser->AddIntOption(kResignEarliestMoveId, 0, 1000) = 0;
  if (profile.options.discarded_starts) {
    parser->AddIntOption(kMinimumAllowedVisitsId, 0, 1000000) = 0;
  }
  if (profile.options.chess960) parser->AddBoolOption(kUciChess960Id) = false;
  AddStopperOptions(true, parser, profile.stopper_options);
}

MatchGame::Side MatchGame::ReadSide(const PlayerSetup& setup, const SearchProfile& search) {
  const OptionsDict& options = *setup.options;
  Side side;
  side.setup = setup;
  side.config = ReadSearchConfig(options, search);
  side.reuse_tree = options.ReadBool(kReuseTreeId);
  side.resign_wdl_style = options.ReadBool(kResignWdlStyleId);
  side.resign_percentage = options.ReadFloat(kResignPercentageId);
  side.resign_earliest_move = options.ReadInt(kResignEarliestMoveId);
  // Read with a fallback because DeclareOptions adds this option only when the profile has
  // discarded starts; 0 then accepts the first choice in ChooseMove.
  side.minimum_allowed_visits = options.GetIntOr(kMinimumAllowedVisitsId, 0);
  return side;
}

MatchGame::MatchGame(const PlayerSetup& white, const PlayerSetup& black, bool shared_tree,
                     const Opening& opening, const SelfPlayProfile& profile)
    : stopper_options_(profile.stopper_options),
      sides_{ReadSide(white, profile.search), ReadSide(black, profile.search)},
      opening_(opening) {
  // One player's setting is enough to switch the whole game. The fallback covers profiles for
  // which DeclareOptions leaves the option out.
  chess960_ = white.options->GetBoolOr(kUciChess960Id, false) ||
              black.options->GetBoolOr(kUciChess960Id, false);
  trees_[0] = std::make_shared<NodeTree>();
  trees_[0]->SetPosition(opening.start_fen, {});
  if (shared_tree) {
    trees_[1] = trees_[0];
  } else {
    trees_[1] = std::make_shared<NodeTree>();
    trees_[1]->SetPosition(opening.start_fen, {});
  }
  for (const Move move : opening.moves) {
    // Kept as the tree stores it (castling as the king taking its rook),
    // whichever castling form the opening used.
    const Board& board = trees_[0]->GetPositionHistory().Last().board();
    // Opening moves come from white's view, but the board is seen from the mover's side, so a
    // black move is mirrored for the conversion and mirrored back before it is stored.
    const Move mover_view =
        CastlingAsKingTakesRook(board, board.flipped() ? move.Mirrored() : move);
    PlayMoveOnTrees(board.flipped() ? mover_view.Mirrored() : mover_view);
  }
}

MatchGame::~MatchGame() {
  // The search refers to the trees: it goes first.
  std::lock_guard<std::mutex> lock(mutex_);
  search_.reset();
}

void MatchGame::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A search already running is told to stop, and one not yet started is prevented by Play's check
  // of the flag. The flag is never reset, so an Abort before Play means no search at all.
  abort_ = true;
  if (search_) search_->Abort();
}

void MatchGame::PlayMoveOnTrees(Move move) {
  trees_[0]->PlayMove(move);
  // A shared tree is held twice, so playing on both entries unconditionally would advance it two
  // plies per move.
  if (trees_[1] != trees_[0]) trees_[1]->PlayMove(move);
  moves_.push_back(move);
}

void MatchGame::Play(int white_threads, int black_threads, bool training, SyzygyTablebase* syzygy,
                     bool allow_resign) {
  const NodeTree& main_tree = *trees_[0];
  int side = main_tree.IsBlackToMove() ? 1 : 0;
  const auto aborted = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return abort_;
  };
  while (!aborted()) {
    outcome_ = main_tree.GetPositionHistory().Outcome();
    if (outcome_ != GameOutcome::kUndecided) break;
    Side& mover = sides_[side];
    NodeTree& tree = *trees_[side];
    if (!mover.reuse_tree) tree.ClearHeadSubtree();

    {
      // The check and StartSearch share one lock. Otherwise an Abort between them would find no
      // search to stop, and the new search would run to its normal limits.
      std::lock_guard<std::mutex> lock(mutex_);
      if (abort_) break;
      SearchInputs inputs;
      auto stopper = mover.setup.limits.MakeStopper();
      AddInSearchStoppers(stopper.get(), *mover.setup.options, stopper_options_);
      inputs.stopper = std::move(stopper);
      const PlayerSetup& setup = mover.setup;
      std::unique_ptr<UciResponder> responder = std::make_unique<CallbackUciResponder>(
          [&setup](const BestMoveInfo& info) {
            if (setup.best_move_callback) setup.best_move_callback(info);
          },
          [&setup](const std::vector<ThinkingInfo>& infos) {
            if (setup.info_callback) setup.info_callback(infos);
          });
      if (!chess960_) {
        responder = std::make_unique<Chess960Transformer>(std::move(responder),
                                                          tree.GetPositionHistory().Last().board());
      }
      inputs.responder = std::move(responder);
      inputs.tree = &tree;
      inputs.network = setup.network;
      inputs.cache = setup.cache;
      inputs.syzygy = syzygy;
      inputs.config = mover.config;
      inputs.start_time = SteadyClock::now();
      search_ = StartSearch(std::move(inputs), side == 0 ? white_threads : black_threads);
    }
    // Waits without the mutex so that Abort can take it and stop the search. Reading `search_`
    // here needs no lock, as Abort never changes the pointer.
    search_->JoinThreads();
    if (auto error = search_->GetError()) throw Exception(*error);
    ++move_count_;
    node_count_ += static_cast<uint64_t>(search_->GetTotalPlayouts());
    if (aborted()) break;

    const BestEval eval = search_->ReadBestEval();
    // The record is built before Resign and ChooseMove, so a position in which the mover resigns
    // is recorded too, and the tree's head is still the searched position.
    if (training) {
      records_.push_back(tree.GetCurrentHead()->BuildTrainingRecord(
          tree.GetPositionHistory(), static_cast<int>(search_->GetHistoryFill()),
          static_cast<uint32_t>(mover.setup.network->Capabilities().input_format), eval.q, eval.d,
          eval.m));
    }
    const float score = (eval.q + 1.0f) / 2.0f;
    // Win and loss follow from q = w - l and w + d + l = 1, from the mover's view. With q = 0.2
    // and d = 0.4, w is 0.4, l is 0.2 and the score is 0.6.
    const float w = (1.0f + eval.q - eval.d) / 2.0f;
    const float l = w - eval.q;
    float& min_score = side == 0 ? extremes_.min_white_score : extremes_.min_black_score;
    min_score = std::min(min_score, score);
    // `w` and `l` belong to the mover, so they swap places when black moved.
    extremes_.max_white_win = std::max(extremes_.max_white_win, side == 0 ? w : l);
    extremes_.max_draw = std::max(extremes_.max_draw, eval.d);
    extremes_.max_black_win = std::max(extremes_.max_black_win, side == 0 ? l : w);
    if (allow_resign && Resign(mover, main_tree, w, eval.d, l, score)) break;

    const Move move = ChooseMove(mover, tree);
    {
      // The trees change next; no search may refer to them then.
      std::lock_guard<std::mutex> lock(mutex_);
      search_.reset();
    }
    PlayMoveOnTrees(move);
    side = 1 - side;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  search_.reset();
}

bool MatchGame::Resign(const Side& mover, const NodeTree& tree, float w, float d, float l,
                       float score) {
  const int move_number = tree.GetPositionHistory().GetLength() / 2 + 1;
  if (move_number < mover.resign_earliest_move) return false;
  const bool white = &mover == &sides_[0];
  const GameOutcome mover_wins = white ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
  const GameOutcome mover_loses = white ? GameOutcome::kBlackWon : GameOutcome::kWhiteWon;
  const float p = mover.resign_percentage / 100.0f;
  if (mover.resign_wdl_style) {
    // In this style 5 percent means that a win, loss or draw probability above 0.95 ends the game,
    // so the mover can also be declared the winner. The comparisons are strict: at 0 percent a
    // probability of exactly 1 ends nothing.
    if (w > 1.0f - p) {
      outcome_ = mover_wins;
    } else if (l > 1.0f - p) {
      outcome_ = mover_loses;
    } else if (d > 1.0f - p) {
      outcome_ = GameOutcome::kDraw;
    }
  } else if (score < p) {
    // In the plain style 5 percent resigns at a score below 0.05, where a draw counts as half a
    // win.
    outcome_ = mover_loses;
  }
  return outcome_ != GameOutcome::kUndecided;
}

Move MatchGame::ChooseMove(Side& mover, const NodeTree& tree) {
  const bool black = tree.IsBlackToMove();
  Move move = search_->SettleFinalMoveLocked(false);
  for (int retries = 0;; ++retries) {
    uint32_t visits = 0, most_visits = 0;
    Move best;
    {
      std::shared_lock<WriterPreferringSharedMutex> lock(search_->tree_state().lock);
      Node* head = tree.GetCurrentHead();
      for (auto& cursor : head->Edges()) {
        const uint32_t n = cursor.node() != nullptr ? cursor.node()->GetN() : 0;
        most_visits = std::max(most_visits, n);
        if (cursor.edge()->GetMove(black) == move) visits = n;
      }
      const RankedChild best_child = search_->BestChildAt(head, 0);
      if (!best_child.empty()) best = best_child.edge->GetMove(black);
    }
    if (AcceptChosenMove(visits, most_visits, move == best, mover.minimum_allowed_visits)) {
      return move;
    }
    // A search that keeps drawing moves with too few visits plays its best
    // move in the end.
    if (retries == kMaxMoveChoiceRetries) return best;
    // The refused move is tried on a copy, so the tree stays as it is. It is reported as a start
    // only when the game would go on after it.
    GameHistory after = tree.GetPositionHistory();
    after.Push(black ? move.Mirrored() : move);
    if (after.Outcome() == GameOutcome::kUndecided && mover.setup.discarded_start_callback) {
      Opening start{opening_.start_fen, GetMoves()};
      start.moves.push_back(move);
      mover.setup.discarded_start_callback(start);
    }
    move = search_->SettleFinalMoveLocked(true);
  }
}

MoveVector MatchGame::GetMoves() const {
  Board board = trees_[0]->GetPositionHistory().GetPositionAt(0).board();
  MoveVector result;
  result.reserve(moves_.size());
  for (const Move move : moves_) {
    const bool black = board.flipped();
    const Move mover_view = black ? move.Mirrored() : move;
    // The conversion needs the board as it stands before the move, so it precedes PlayMove; the
    // board itself gets the stored form, not the shown one.
    const Move shown = chess960_ ? mover_view : CastlingAsKingTwoSquares(board, mover_view);
    board.PlayMove(mover_view);
    board.SwapSides();
    result.push_back(black ? shown.Mirrored() : shown);
  }
  return result;
}

void MatchGame::SaveTrainingRecords(TrainingRecordWriter* writer) const {
  WriteGameRecords(records_, outcome_, writer);
}

}  // namespace vantal
