#pragma once

// The line-based UCI command loop shared by the engine and self-play, the
// parsing of one command line, and the exact text of every response.
//
// The loop reads lines from its input stream, splits each into a command and
// keyword values against a fixed table of known commands, and calls one
// virtual handler per command. An Exception thrown while a line is handled
// becomes the response "error <message>" (OnCommandError) and the loop goes
// on.
//
// Output: every response line leaves through WriteLines, which holds one
// process-wide output lock for the whole batch and logs each line as
// "<< line". Search threads write through the same lock (via the responder
// chain), so a batch is never interleaved with another. The log's own lock is
// taken inside the output lock, never the other way round.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "uci/callbacks.h"
#include "utils/optionsparser.h"

namespace vantal {

// Keyword to value: the words after the keyword up to the next keyword of the
// command, joined by single spaces. A keyword given with no words after it is
// present with an empty value.
using UciParams = std::unordered_map<std::string, std::string>;

// Command word to the keywords it accepts. Words compare case-sensitively.
using UciCommandMap = std::unordered_map<std::string, std::unordered_set<std::string>>;
// The eleven known commands; constant, built on first use, thread-safe.
const UciCommandMap& UciCommandTable();

struct ParsedUciLine {
  std::string command;  // empty: the line held no word
  UciParams params;
};

// Splits one input line. Throws Exception "Unknown command: <whole line>" for
// a first word outside the table and "Unexpected token: <word>" for a word
// before the first keyword. A keyword given again continues its earlier value
// (without a separator before the first new word).
ParsedUciLine ParseUciLine(const std::string& line);

// The value of the keyword, or the empty text when it is absent.
const std::string& GetParamOrEmpty(const UciParams& params, const std::string& key);
bool HasParam(const UciParams& params, const std::string& key);
// The keyword's value read as a decimal 32-bit signed integer: leading white
// space and a sign are accepted, reading stops at the first non-digit. Throws
// Exception "expected value after <key>" for an empty value, "invalid value
// <value>" when no digit can be read and "out of range value <value>" when
// the number does not fit in 32 bits. Call only for a present keyword.
int32_t GetNumericParam(const UciParams& params, const std::string& key);

// The arguments of "go" from its keyword values (same errors as above, plus
// "Unexpected token <value>" for a value after infinite or ponder).
GoArguments ParseGoArguments(const UciParams& params);

// A move as a UCI response names it: the all-zero move (no move at all, as
// on a board with no legal move) is UCI's null move "0000", not the text of
// move 0 ("a1a1"), which a client would take for a move.
std::string UciMoveText(Move move);

// The response texts, without line end.
std::string UciInfoLine(const ThinkingInfo& info);
std::string UciBestMoveLine(const BestMoveInfo& info);
inline constexpr const char* kUciIdName = "id name Tall Brudo (in zq4)";
inline constexpr const char* kUciIdAuthor = "id author Mirren devs (zq4), R. Holm (NN)";

class UciLoop {
 public:
  // The streams must outlive the loop. Defaults: standard input and output.
  UciLoop();
  UciLoop(std::istream& input, std::ostream& output);
  virtual ~UciLoop() = default;

  UciLoop(const UciLoop&) = delete;
  UciLoop& operator=(const UciLoop&) = delete;

  // Reads and handles lines until "quit" or the end of input, then calls
  // OnQuit. Each line is logged as ">> line" before it is parsed.
  virtual void Run();

  // Writes the lines as one batch under the output lock, each logged and
  // followed by a line end and a flush. Thread-safe.
  virtual void WriteLines(const std::vector<std::string>& lines);

  // The command handlers. Each base version throws Exception "Not supported".
  virtual void OnUci();
  virtual void OnIsReady();
  virtual void OnSetOption(const std::string& name, const std::string& value,
                           const std::string& context);
  virtual void OnUciNewGame();
  // fen is empty for "startpos"; moves are the words after "moves".
  virtual void OnPosition(const std::string& fen, const std::vector<std::string>& moves);
  virtual void OnGo(const GoArguments& go);
  virtual void OnStop();
  virtual void OnPonderHit();
  virtual void OnStart();
  // The end of the commands ("quit" or the end of input), before Run
  // returns. Does nothing here; the engine lets a running search answer.
  // An Exception it throws is reported like a command's.
  virtual void OnQuit();

  // Reports a line whose parsing or handler threw: the response
  // "error <message>". `command` is the line's first word when that is a
  // known command, else empty. The engine extends it to answer a failed "go"
  // or "ponderhit" (Run calls it; it must not throw).
  virtual void OnCommandError(const std::string& command, const std::string& message);

  // Dispatches one parsed command; false only for "quit". Throws what the
  // handler or the argument checks throw.
  bool HandleCommand(const std::string& command, const UciParams& params);

  // Thread-safe writers (all go through WriteLines).
  void WriteLine(const std::string& line);
  void WriteId();
  void WriteBestMove(const BestMoveInfo& info);
  // One line per element, all in one batch, in list order.
  void WriteInfo(const std::vector<ThinkingInfo>& infos);

 protected:
  // The body of "uci" that every derived loop shares: the id lines, one line
  // per visible option of the loop's parser (each its own batch), "uciok".
  void WriteUciResponse(const OptionsParser& options);

 private:
  [[noreturn]] static void NotSupportedCommand();

  std::istream& input_;
  std::ostream& output_;
};

}  // namespace vantal
