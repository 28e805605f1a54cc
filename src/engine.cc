#include "engine.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "chess/castling.h"
#include "mcts/node_tree.h"
#include "mcts/params.h"
#include "mcts/search.h"
#include "mcts/search_inputs.h"
#include "mcts/stoppers/timemgr.h"
#include "neural/network.h"
#include "syzygy/syzygy.h"
#include "uci/responders.h"
#include "utils/commandline.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/modeflags.h"

namespace vantal {

const OptionSpec kPonderId{"ponder", "Ponder",
                           "This option is ignored. Here to please chess GUIs."};
const OptionSpec kShowWdlId{"show-wdl", "UCI_ShowWDL", "Show win, draw and lose probability."};
const OptionSpec kShowMovesLeftId{"show-movesleft", "UCI_ShowMovesLeft",
                                  "Show estimated moves left."};
const OptionSpec kStrictUciTimingId{
    "strict-uci-timing", "StrictTiming",
    "The UCI host compensates for lag, waits for the 'readyok' reply before sending 'go' and only "
    "then starts timing."};

namespace {

MoveVector MoveTextsToMoves(const std::vector<std::string>& texts) {
  MoveVector moves;
  moves.reserve(texts.size());
  for (const auto& text : texts) moves.push_back(Move::FromText(text, false));
  return moves;
}

std::string WallClockText(std::chrono::steady_clock::time_point steady) {
  const auto since = std::chrono::steady_clock::now() - steady;
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
  return FormatLogTimestamp(wall);
}

}  // namespace

MoveVector SearchMovesToLegalMoves(const std::vector<std::string>& texts, const Board& board) {
  MoveVector result;
  if (texts.empty()) return result;
  const MoveList legal = board.LegalMoves();
  for (const auto& text : texts) {
    const Move move = CastlingAsKingTakesRook(board, Move::FromText(text, board.flipped()));
    if (std::find(legal.begin(), legal.end(), move) != legal.end()) result.push_back(move);
  }
  if (result.empty()) throw Exception("No legal searchmoves.");
  return result;
}

// Announces an operation to "isready" (the pending count) and holds the busy
// lock shared while it runs; both are released however the operation ends.
class EngineCore::BusyLockGuard {
 public:
  explicit BusyLockGuard(EngineCore& core) : core_(core) {
    core_.pending_operations_.fetch_add(1);
    core_.busy_lock_.lock_shared();
  }
  ~BusyLockGuard() {
    core_.pending_operations_.fetch_sub(1);
    core_.busy_lock_.unlock_shared();
  }
  BusyLockGuard(const BusyLockGuard&) = delete;
  BusyLockGuard& operator=(const BusyLockGuard&) = delete;

 private:
  EngineCore& core_;
};

EngineCore::EngineCore(OptionsDict& options, std::unique_ptr<UciResponder> uci_responder,
                       const EngineProfile& profile)
    : profile_(profile), options_(options), uci_responder_(std::move(uci_responder)) {}

EngineCore::~EngineCore() {
  // The search refers to the tree, network, cache, tablebases and the time
  // manager's stopper state: it goes first. It answers as at "quit" (the
  // loop's end has done so already unless the core is destroyed otherwise):
  // the final responder is still alive here, and a go is owed its answer.
  try {
    FinishSearch();
  } catch (...) {
    // The answer could not be written; the search is gone all the same.
    AbortSearch();
  }
  FreeTree();
}

void EngineCore::DeclareOptions(OptionsParser* parser, const EngineProfile& profile) {
  BackendFactory::Instance().DeclareOptions(parser);
  parser->AddIntOption(kThreadsOptionId, 1, 128) = 2;
  parser->AddIntOption(kNNCacheSizeId, 0, 999999999) = 5000000;
  SearchConfig::AddOptions(parser, profile.search);
  parser->AddStringOption(kSyzygyTablebaseId);
  parser->AddBoolOption(kPonderId) = true;
  parser->AddBoolOption(kUciChess960Id) = false;
  parser->AddBoolOption(kShowWdlId) = true;
  parser->AddBoolOption(kShowMovesLeftId) = false;
  parser->AddStringOption(kConfigFileId) = std::string(ConfigurationFile::kDefaultFileName);
  AddTimeManagerOptions(parser, profile.stopper_options);
  parser->AddBoolOption(kStrictUciTimingId) = false;
  parser->MarkHidden(kStrictUciTimingId);
}

void EngineCore::StampMoveStartTime() { move_start_time_ = std::chrono::steady_clock::now(); }

void EngineCore::AbortSearch() { search_.reset(); }

void EngineCore::FinishSearch() {
  pondering_ = false;
  if (search_) {
    search_->Stop();
    search_->JoinThreads();
    search_.reset();
  }
  if (null_reply_owed_) SendNullReply();
}

void EngineCore::SendNullReply() {
  null_reply_owed_ = false;
  BestMoveInfo none;
  uci_responder_->EmitBestMove(none);
}

void EngineCore::FreeTree() {
  head_restriction_.clear();
  if (tree_) DeleteNodeTree(std::move(tree_));
}

void EngineCore::WaitForSearch() {
  if (search_) search_->JoinThreads();
}

void EngineCore::ApplyOptions() {
  BusyLockGuard busy(*this);
  TakeOptionsSnapshot();
  UpdateTablebases();

  const NetworkKey key = NetworkKey::FromOptions(options_);
  if (!network_ || key != network_key_) {
    std::unique_ptr<Network> network = BackendFactory::Instance().LoadFromOptions(options_);
    network_ = std::move(network);
    network_key_ = key;
  }

  nn_cache_.Resize(options_.ReadInt(kNNCacheSizeId));
  strict_timing_ = options_.ReadBool(kStrictUciTimingId);
}

void EngineCore::UpdateTablebases() {
  const std::string tb_path = options_.ReadText(kSyzygyTablebaseId);
  // An empty path keeps what is loaded; a value tried before is not tried
  // again (a path without tables would otherwise be scanned, and its failure
  // reported, at every move).
  if (tb_path.empty() || tb_path == tb_tried_paths_) return;
  tb_tried_paths_ = tb_path;
  syzygy_ = std::make_unique<SyzygyTablebase>();
  CERR << "Loading Syzygy tablebases from " << tb_path;
  if (!syzygy_->LoadPaths(tb_path)) {
    CERR << "Failed to load Syzygy tablebases!";
    syzygy_.reset();
  }
}

void EngineCore::ResetTimeManager() {
  time_manager_.reset();
  time_manager_ = CreateTimeManager(applied_options_, profile_.stopper_options);
}

void EngineCore::NewGame() {
  StampMoveStartTime();
  BusyLockGuard busy(*this);
  FinishSearch();
  nn_cache_.Clear();
  FreeTree();
  requested_position_.reset();
  TakeOptionsSnapshot();  // The new time manager is made from the new settings.
  ResetTimeManager();
  ApplyOptions();
}

void EngineCore::TakeOptionsSnapshot() { applied_options_ = options_.DetachedCopy(); }

void EngineCore::SetPosition(const std::string& fen, const std::vector<std::string>& moves) {
  StampMoveStartTime();
  BusyLockGuard busy(*this);
  FinishSearch();
  RequestedPosition requested{fen, moves, std::nullopt};
  // A position that cannot be set up (an unreadable or illegal FEN, a bad or
  // illegal move) is still the client's position: it is kept with its error,
  // which the next go reports instead of searching any other position.
  try {
    NodeTree scratch;
    scratch.SetPosition(fen, MoveTextsToMoves(moves), profile_.fen_errors);
  } catch (const Exception& e) {
    requested.error = e.what();
  }
  requested_position_ = std::move(requested);
}

void EngineCore::PreparePosition(const std::string& fen, const std::vector<std::string>& moves) {
  BusyLockGuard busy(*this);
  FinishSearch();
  ApplyOptions();
  if (!tree_) tree_ = std::make_unique<NodeTree>();
  const int length_before = tree_->GetPositionHistory().GetLength();
  const bool continued = tree_->SetPosition(fen, MoveTextsToMoves(moves), profile_.fen_errors);
  // The head's subtree keeps its restriction only while it is the head that
  // was searched: the tree went on from it, and no move was played.
  if (!continued || tree_->GetPositionHistory().GetLength() != length_before) {
    head_restriction_.clear();
  }
  if (!continued || !time_manager_) {
    try {
      ResetTimeManager();
    } catch (...) {
      // No tree without a time manager: the next "go" prepares the position
      // again (and tries the time manager again) instead of searching a tree
      // that has no manager.
      FreeTree();
      throw;
    }
  }
}

void EngineCore::Go(const GoArguments& go) {
  const auto received = std::chrono::steady_clock::now();
  // Every go ends the search before it, also a go that fails; that search
  // answers first.
  FinishSearch();
  go_params_ = go;
  failing_go_ = go;
  if (requested_position_ && requested_position_->error) {
    throw Exception(*requested_position_->error);
  }

  std::unique_ptr<UciResponder> chain =
      std::make_unique<NonOwningUciRespondForwarder>(*uci_responder_);
  if (requested_position_) {
    const RequestedPosition& position = *requested_position_;
    if (go.ponder && !position.moves.empty()) {
      std::vector<std::string> before(position.moves.begin(), position.moves.end() - 1);
      PreparePosition(position.fen, before);
      chain = std::make_unique<PonderResponseTransformer>(std::move(chain), position.moves.back());
    } else {
      PreparePosition(position.fen, position.moves);
    }
  } else if (!tree_) {
    PreparePosition(std::string(kStartposFen), {});
  }
  if (!time_manager_) ResetTimeManager();
  // With StrictTiming on the clock runs from this go: read once the options
  // are applied (preparing the position applies them), so the first go after
  // the option was set already follows it.
  if (strict_timing_ || !move_start_time_) move_start_time_ = received;

  const Board& board = tree_->GetPositionHistory().Last().board();
  if (!applied_options_.ReadBool(kUciChess960Id)) {
    chain = std::make_unique<Chess960Transformer>(std::move(chain), board);
  }
  if (!applied_options_.ReadBool(kShowWdlId)) {
    chain = std::make_unique<WDLResponseFilter>(std::move(chain));
  }
  if (!applied_options_.ReadBool(kShowMovesLeftId)) {
    chain = std::make_unique<MovesLeftResponseFilter>(std::move(chain));
  }

  SearchInputs inputs;
  inputs.searchmoves = SearchMovesToLegalMoves(go.searchmoves, board);
  MatchHeadRestriction(inputs.searchmoves);
  inputs.stopper = time_manager_->MakeStopper(go, *tree_);
  inputs.config = ReadSearchConfig(applied_options_, profile_.search);
  inputs.tree = tree_.get();
  inputs.network = network_.get();
  inputs.cache = &nn_cache_;
  inputs.syzygy = syzygy_.get();
  inputs.responder = std::move(chain);
  inputs.start_time = *move_start_time_;
  inputs.infinite = go.infinite || go.ponder;
  LOGFILE << "Timer started at " << WallClockText(*move_start_time_);
  search_ = StartSearch(std::move(inputs), applied_options_.ReadInt(kThreadsOptionId));
  pondering_ = go.ponder;
  failing_go_.reset();
}

void EngineCore::MatchHeadRestriction(MoveVector restriction) {
  std::sort(restriction.begin(), restriction.end(),
            [](Move a, Move b) { return a.raw() < b.raw(); });
  restriction.erase(std::unique(restriction.begin(), restriction.end()), restriction.end());
  // A subtree grown with only some root moves allowed holds their visits
  // alone: a search with other moves allowed (or all) would start from
  // those and, with a visit limit or little time, answer with one of them.
  if (restriction != head_restriction_) {
    tree_->ClearHeadSubtree();
    head_restriction_ = std::move(restriction);
  }
}

void EngineCore::AnswerFailedGo(bool unread_go) {
  if (!failing_go_) {
    // An unreadable go line: its arguments are unknown, so it answers now.
    if (unread_go) {
      FinishSearch();
      SendNullReply();
    }
    return;
  }
  const GoArguments failed = *std::exchange(failing_go_, std::nullopt);
  FinishSearch();
  if (failed.infinite || failed.ponder) {
    // The client waits for stop (or ponderhit) before it expects an answer.
    null_reply_owed_ = true;
    pondering_ = failed.ponder;
  } else {
    SendNullReply();
  }
}

void EngineCore::PonderHit() {
  failing_go_.reset();  // only the go run below can fail here
  if (!pondering_) {
    LOGFILE << "ponderhit without a ponder search: ignored.";
    return;
  }
  pondering_ = false;
  go_params_.ponder = false;
  if (null_reply_owed_) {
    // The ponder go failed; its answer is due now, unless it is infinite.
    if (!go_params_.infinite) SendNullReply();
    return;
  }
  StampMoveStartTime();
  // The ponder search ends without its answer: the go goes on.
  AbortSearch();
  const GoArguments go = go_params_;
  Go(go);
}

void EngineCore::Stop() {
  pondering_ = false;
  if (search_) {
    search_->Stop();
    search_->JoinThreads();
  }
  if (null_reply_owed_) SendNullReply();
}

void EngineCore::WaitUntilReady() {
  while (true) {
    std::unique_lock<std::shared_mutex> lock(busy_lock_);
    if (pending_operations_.load() == 0) {
      StampMoveStartTime();
      return;
    }
    lock.unlock();
    std::this_thread::yield();
  }
}

// ---------------------------------------------------------------------------

EngineLoop::EngineLoop(const EngineProfile& profile) : EngineLoop(std::cin, std::cout, profile) {}

EngineLoop::EngineLoop(std::istream& input, std::ostream& output, const EngineProfile& profile)
    : UciLoop(input, output), profile_(profile) {
  EngineCore::DeclareOptions(&options_, profile_);
  options_.AddStringOption(kLogFileId);
  core_ = std::make_unique<EngineCore>(options_.ContextDictForWrite(),
                                       MakeUciPrintingResponder(*this), profile_);
}

EngineLoop::~EngineLoop() { core_.reset(); }

void EngineLoop::Run() { RunWithStatus(); }

std::optional<int> EngineLoop::ApplyStartupFlags(const std::vector<std::string>& config_arguments,
                                                 const std::vector<std::string>& arguments) {
  try {
    return ApplyModeFlags(options_, config_arguments, arguments);
  } catch (const Exception& e) {
    // A rejected flag value: reported, and the program ends with an error
    // status (not an abort).
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
    return 1;
  }
}

int EngineLoop::RunWithStatus() {
  ConfigurationFile::Clear();
  const std::string name = ConfigurationFile::FileNameFromArguments(ProgramArguments::Arguments());
  if (!name.empty() && !ConfigurationFile::Load(name, profile_.config_file)) return 1;
  if (auto status =
          ApplyStartupFlags(ConfigurationFile::Arguments(), ProgramArguments::Arguments())) {
    return *status;
  }
  LogSink::Instance().SetLogFile(options_.ContextDict().ReadText(kLogFileId));
  UciLoop::Run();
  return 0;
}

void EngineLoop::OnCommandError(const std::string& command, const std::string& message) {
  try {
    // A go supersedes the running search even when its line cannot be read:
    // that search answers before the error (Go did this already when the
    // line was read).
    if (command == "go") core_->FinishSearch();
    UciLoop::OnCommandError(command, message);
    // A go (or the go that ponderhit runs) that failed, in its arguments or
    // before its search started, still gets its one bestmove: the client is
    // told and goes on instead of waiting for ever.
    if (command == "go" || command == "ponderhit") core_->AnswerFailedGo(command == "go");
  } catch (const std::exception& e) {
    LOGFILE << "Could not answer a failed command: " << e.what();
  }
}

void EngineLoop::OnUci() { WriteUciResponse(options_); }

void EngineLoop::OnIsReady() {
  core_->WaitUntilReady();
  WriteLine("readyok");
}

void EngineLoop::OnSetOption(const std::string& name, const std::string& value,
                             const std::string& context) {
  options_.ApplyUciSetOption(name, value, context);
  LogSink::Instance().SetLogFile(options_.ContextDict().ReadText(kLogFileId));
}

void EngineLoop::OnUciNewGame() { core_->NewGame(); }

void EngineLoop::OnPosition(const std::string& fen, const std::vector<std::string>& moves) {
  core_->SetPosition(fen.empty() ? std::string(kStartposFen) : fen, moves);
}

void EngineLoop::OnGo(const GoArguments& go) { core_->Go(go); }

void EngineLoop::OnStop() { core_->Stop(); }

void EngineLoop::OnPonderHit() { core_->PonderHit(); }

void EngineLoop::OnQuit() { core_->FinishSearch(); }

}  // namespace vantal
