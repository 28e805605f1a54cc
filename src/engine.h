#pragma once

// The UCI engine: EngineLoop is the command loop whose handlers drive one
// EngineCore; the core keeps what lives from one command to the next (network,
// tree, running search, tablebases, evaluation cache, time manager, the
// requested position and the last "go") and turns commands into searches.
//
// What each command does to a running search, to the options and to the
// move's clock (move_start_time):
//
//   command              running search                          options        clock
//   uci, setoption       runs on                                 LogFile: now   -
//   isready              runs on ("readyok" at once)             -              stamped
//   ucinewgame           superseded                              applied        stamped
//   position             superseded                              -              stamped
//   go                   superseded                              applied (1)    (2)
//   ponderhit            ends unanswered, its go goes on (3)     applied (1)    stamped
//   stop                 answers; stop returns once it has       -              -
//   quit, end of input   superseded                              -              -
//
// Why: a client may send anything while a search runs and is owed exactly one
// bestmove per "go", before any output of a later command, while search threads
// never read the live options; so options change only at these points.
//
// Superseded: the command ends the search as "stop" would and waits until it
// has sent its bestmove (or sends the "bestmove 0000" a failed go still owes),
// then does its own work. A superseded ponder search answers for the position
// before its ponder move. Every option but LogFile waits to be applied
// (ApplyOptions); the searches read the copy taken then.
// (1) Only a go that prepares a position applies them: every go (and
//     ponderhit) once a "position" was given since start-up or the last
//     "ucinewgame", otherwise the first go only. A go after a go searches the
//     same tree again with the options applied before.
// (2) Stamped with the time the go arrived only with StrictTiming on, or when
//     nothing was ever stamped.
// (3) ponderhit is not a new go: the ponder search ends without its answer
//     and the same go searches the full position, answering once; with no
//     ponder go outstanding it does nothing.
//
// Every "go" is answered by exactly one bestmove and never searches a position
// other than the last one the client sent. A go that cannot search (a refused
// "position" before it, an unreadable line, a bad argument, no legal
// searchmoves, a failed network load or time manager) gets its "error ..."
// line and then "bestmove 0000" (EngineLoop::OnCommandError; when:
// EngineCore::AnswerFailedGo). A search whose thread fails sends "error ..."
// and then "bestmove 0000" when its reply is due.
//
// Threads: every handler runs on the loop's thread. Searches run their own
// threads and write through the responder chain and the loop's output lock.

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chess/board.h"
#include "mcts/nn_cache.h"
#include "mcts/params.h"
#include "mcts/stoppers/common.h"
#include "neural/factory.h"
#include "uci/callbacks.h"
#include "uci/uciloop.h"
#include "utils/configfile.h"
#include "utils/optionsparser.h"

namespace vantal {

class Network;
class NodeTree;
class Search;
class SyzygyTablebase;
class TimeManager;

// The engine's own options (the rest come from the network, search and time
// manager declarations, Threads from mcts/search_inputs.h, UCI_Chess960 from
// chess/castling.h and SyzygyPath from syzygy/syzygy.h).
extern const OptionSpec kPonderId;
extern const OptionSpec kShowWdlId;
extern const OptionSpec kShowMovesLeftId;
extern const OptionSpec kStrictUciTimingId;

// The search moves of "go searchmoves" as legal moves of the board (the side
// to move's view), castling read by CastlingAsKingTakesRook. Illegal texts are left
// out; an empty list gives an empty result. Throws Exception "No legal
// searchmoves." when texts were given and none is legal, and "Bad move: ..."
// for an unreadable text.
MoveVector SearchMovesToLegalMoves(const std::vector<std::string>& texts, const Board& board);

// What the programs' UCI engines differ in; the defaults are the newer
// programs'.
struct EngineProfile {
  SearchProfile search{};                                         // search options and info lines
  StopperOptionSet stopper_options = StopperOptionSet::kCurrent;  // stopper and time options
  FenErrorDetail fen_errors = FenErrorDetail::kFull;  // what a refused position's error says
  // Where the default configuration file is looked for.
  ConfigurationFile::DefaultPlace config_file = ConfigurationFile::DefaultPlace::kProgramDirectory;
};

class EngineCore {
 public:
  struct RequestedPosition {
    std::string fen;
    std::vector<std::string> moves;
    std::optional<std::string> error;  // why it cannot be set up; a go reports it
  };

  // The final responder prints through the loop, which must outlive the core.
  EngineCore(OptionsDict& options, std::unique_ptr<UciResponder> uci_responder,
             const EngineProfile& profile = {});
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Threads, NNCacheSize, the network, search and time-manager options (of
  // the profile's sets) and the engine's own, in the UCI list's order
  // (LogFile is the loop's). A core reads options declared with its own
  // profile.
  static void DeclareOptions(OptionsParser* parser, const EngineProfile& profile = {});

  // Brings tablebases, network, cache size and StrictTiming up to date
  // (tablebases and network are loaded when their settings changed) and
  // keeps a copy of the options (applied_options_), from which each search
  // takes its SearchConfig, Threads and the UCI_Chess960, UCI_ShowWDL and
  // UCI_ShowMovesLeft links of its responder chain, and the time manager its
  // per-move stoppers.
  void ApplyOptions();
  // "ucinewgame": ends the running search (FinishSearch), clears the cache,
  // frees the tree, forgets the position and applies the options, with a new
  // time manager (time-manager, move-overhead).
  void NewGame();
  // "position": ends the running search (FinishSearch), remembers the
  // position. A position that cannot be set up (unreadable or illegal FEN,
  // bad or illegal move) throws nothing here: it is kept with its error,
  // which the next "go" throws.
  void SetPosition(const std::string& fen, const std::vector<std::string>& moves);
  // "go". Ends the running search first (FinishSearch); throws (and starts
  // no search) for a refused position, a failed option update, unreadable or
  // no legal searchmoves: the caller then reports the error and calls
  // AnswerFailedGo.
  void Go(const GoArguments& go);
  // The reply of a go whose line could not be read (`unread_go`) or that
  // threw in Go (also the go a "ponderhit" runs): "bestmove 0000" through
  // the final responder, at once, or for a go infinite or ponder when Stop,
  // PonderHit or FinishSearch come. Nothing for a line that was neither.
  void AnswerFailedGo(bool unread_go);
  // "ponderhit": when a ponder go is outstanding, its search ends without an
  // answer and the same go runs without ponder on the full position, with a
  // fresh clock; a failed ponder go sends its "bestmove 0000" instead (at
  // Stop when the go is also infinite). Anything else: nothing.
  void PonderHit();
  // "stop": the running search answers, and Stop returns once it has (or
  // sends the "bestmove 0000" a failed go infinite or ponder owes); nothing
  // without either. The finished search stays for the next go to free.
  void Stop();
  // Ends the running search as Stop does, waits for its answer and frees it:
  // what every superseding command does first (go, position, ucinewgame, the
  // loop's end, the destructor). Safe to call at any time.
  void FinishSearch();
  // "isready": waits until no option update or position change is pending,
  // stamps the clock.
  void WaitUntilReady();

  // For tests and the loop.
  bool HasSearch() const { return search_ != nullptr; }
  bool HasNetwork() const { return network_ != nullptr; }
  bool HasTablebases() const { return syzygy_ != nullptr; }
  // The SyzygyPath value whose tables are loaded; empty when none are.
  std::string tablebase_paths() const { return syzygy_ ? tb_tried_paths_ : std::string(); }
  const NetworkKey& network_key() const { return network_key_; }
  const NodeTree* tree() const { return tree_.get(); }
  NNCache& cache() { return nn_cache_; }
  const std::optional<RequestedPosition>& requested_position() const { return requested_position_; }
  const GoArguments& go_params() const { return go_params_; }
  std::optional<std::chrono::steady_clock::time_point> move_start_time() const {
    return move_start_time_;
  }
  // Waits until the current search (if any) has sent or suppressed its reply
  // and its threads have ended.
  void WaitForSearch();

 private:
  class BusyLockGuard;

  void StampMoveStartTime();
  // applied_options_ = the options as they are now.
  void TakeOptionsSnapshot();
  // Applies the options and sets the tree to the position; the time manager
  // is made anew when the position does not continue the tree's game.
  void PreparePosition(const std::string& fen, const std::vector<std::string>& moves);
  void ResetTimeManager();
  // Drops the search without its answer (ponderhit's continued go).
  void AbortSearch();
  void FreeTree();
  // "bestmove 0000" through the final responder.
  void SendNullReply();
  // Loads the tablebases when SyzygyPath holds a value not tried before.
  void UpdateTablebases();
  // Clears the head's subtree when it was grown under another root
  // restriction than `restriction` (sorted), and records this one.
  void MatchHeadRestriction(MoveVector restriction);

  const EngineProfile profile_;
  OptionsDict& options_;
  // The options as of the last "ucinewgame" or "go" that prepared a
  // position: what the searches, the responder chain, Threads and the time
  // manager's per-move stoppers read, so that a "go" after a "go" applies no
  // changed option.
  OptionsDict applied_options_;
  std::unique_ptr<UciResponder> uci_responder_;
  // Taken shared by the operations that change options or the position and
  // exclusively by isready; all of them run on the loop thread.
  std::shared_mutex busy_lock_;
  std::atomic<int32_t> pending_operations_{0};
  std::unique_ptr<TimeManager> time_manager_;
  std::unique_ptr<Search> search_;
  std::unique_ptr<NodeTree> tree_;
  std::unique_ptr<SyzygyTablebase> syzygy_;
  std::unique_ptr<Network> network_;
  NNCache nn_cache_{128};
  // The last non-empty SyzygyPath value loaded or tried: each value is
  // loaded (and a failure reported) once, not at every go.
  std::string tb_tried_paths_;
  NetworkKey network_key_;
  std::optional<RequestedPosition> requested_position_;
  GoArguments go_params_;
  std::optional<std::chrono::steady_clock::time_point> move_start_time_;
  bool strict_timing_ = false;

  // The answer lifecycle (loop thread only).
  bool pondering_ = false;  // a ponder go waits for ponderhit or stop
  // A failed go infinite or ponder owes "bestmove 0000" at stop, ponderhit
  // (ponder) or the next superseding command.
  bool null_reply_owed_ = false;
  std::optional<GoArguments> failing_go_;  // the go inside Go until its search started
  // The root moves the head's subtree was searched under (sorted; empty: all
  // moves). Only the head's own edges are restricted by searchmoves, so a
  // new head starts with none.
  MoveVector head_restriction_;
};

class EngineLoop : public UciLoop {
 public:
  explicit EngineLoop(const EngineProfile& profile = {});
  EngineLoop(std::istream& input, std::ostream& output, const EngineProfile& profile = {});
  ~EngineLoop() override;

  // The UCI mode: the configuration file's flags, then the command line's,
  // the log file, then the command loop until "quit" or the end of input.
  void Run() override;
  // The same, with the program's exit status: 0 after the loop or the help
  // screen; 1 when the configuration file cannot be read, a flag is unknown
  // or a flag's value is rejected (the reason is on standard error).
  int RunWithStatus();
  // Steps before the loop of RunWithStatus, for the given flags; nullopt when
  // the loop may start.
  std::optional<int> ApplyStartupFlags(const std::vector<std::string>& config_arguments,
                                       const std::vector<std::string>& arguments);

  // "error <message>", and for a failed "go" or "ponderhit" the bestmove it
  // is owed. A go line that cannot be read still supersedes the running
  // search, before its error line.
  void OnCommandError(const std::string& command, const std::string& message) override;
  void OnUci() override;
  void OnIsReady() override;
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  void OnUciNewGame() override;
  void OnPosition(const std::string& fen, const std::vector<std::string>& moves) override;
  void OnGo(const GoArguments& go) override;
  void OnStop() override;
  void OnPonderHit() override;
  // "quit" or the end of input: the running search answers before the end.
  void OnQuit() override;

  OptionsParser& options() { return options_; }
  EngineCore& core() { return *core_; }

 private:
  const EngineProfile profile_;
  OptionsParser options_;
  std::unique_ptr<EngineCore> core_;
};

}  // namespace vantal
