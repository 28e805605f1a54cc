/*
 * Turns text lines into virtual handler calls and results back into response lines. Run reads a
 * line, ParseUciLine splits it against the command table, and HandleCommand checks the arguments
 * and calls the matching handler; an exception on that path becomes an error line and the loop
 * reads on. Output goes the other way: UciInfoLine and UciBestMoveLine build text without touching
 * a stream, and the Write methods hand it to WriteLines, which takes the output lock. The table
 * and that lock are shared by the whole process, while each loop refers to its own pair of
 * streams.
 */
#include "uci/uciloop.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>

#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace vantal {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The process-wide output lock: one batch of response lines at a time.
std::mutex& OutputMutex() {
  // A function-local static is built on first use, and the language makes that step thread-safe.
  // The mutex is not recursive, so code that runs while WriteLines holds it must not write a
  // response line itself.
  static std::mutex mutex;
  return mutex;
}

// Words after a flag that are not keywords of the command become the flag's value. So "go infinite
// now" stores "now" and fails here, while "go infinite depth 5" passes because depth starts an
// entry of its own.
void ExpectNoValue(const UciParams& params, const std::string& key) {
  const std::string& value = GetParamOrEmpty(params, key);
  if (!value.empty()) throw Exception("Unexpected token " + value);
}

const char* SideText(bool is_black) { return is_black ? "black" : "white"; }

// The line's first word when it is a known command, else the empty text.
std::string KnownCommandWord(const std::string& line) {
  // The line is split again because an exception leaves the catch block in Run without the parsed
  // result.
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty() || UciCommandTable().count(words[0]) == 0) return {};
  return words[0];
}

}  // namespace

const UciCommandMap& UciCommandTable() {
  // An empty set means that no word may follow the command, so "stop now" throws in ParseUciLine.
  // A new command needs an entry here and a branch in HandleCommand; with the entry alone it
  // parses and then reaches the final throw there.
  static const UciCommandMap table = {
      {"uci", {}},
      {"isready", {}},
      {"setoption", {"context", "name", "value"}},
      {"ucinewgame", {}},
      {"position", {"fen", "startpos", "moves"}},
      {"go",
       {"infinite", "wtime", "btime", "winc", "binc", "movestogo", "depth", "nodes", "movetime",
        "searchmoves", "ponder"}},
      {"start", {}},
      {"stop", {}},
      {"ponderhit", {}},
      {"quit", {}},
      {"xyzzy", {}},
  };
  return table;
}

ParsedUciLine ParseUciLine(const std::string& line) {
  ParsedUciLine result;
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return result;

  const auto& table = UciCommandTable();
  const auto command = table.find(words[0]);
  if (command == table.end()) throw Exception("Unknown command: " + line);
  result.command = words[0];

  const auto& keywords = command->second;
  // Null until the first keyword, which is how a stray word before it is noticed. In "position fen
  // A B moves e2e4" it points at the fen entry while A and B are appended as "A B", then switches
  // to the moves entry.
  std::string* value = nullptr;  // the current keyword's value
  const char* separator = "";
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (keywords.count(word)) {
      value = &result.params[word];  // an existing entry keeps its value
      separator = "";
    } else if (value == nullptr) {
      throw Exception("Unexpected token: " + word);
    } else {
      *value += separator;
      *value += word;
      separator = " ";
    }
  }
  return result;
}

const std::string& GetParamOrEmpty(const UciParams& params, const std::string& key) {
  // Static because the function returns a reference, which must outlive the call when the key is
  // absent. A found value is valid only as long as its entry in params.
  static const std::string kEmpty;
  const auto it = params.find(key);
  return it == params.end() ? kEmpty : it->second;
}

bool HasParam(const UciParams& params, const std::string& key) { return params.count(key) > 0; }

int32_t GetNumericParam(const UciParams& params, const std::string& key) {
  const std::string& value = GetParamOrEmpty(params, key);
  // An absent keyword and one given without words both read as empty here, so callers test
  // HasParam first.
  if (value.empty()) throw Exception("expected value after " + key);

  size_t pos = 0;
  while (pos < value.size() && IsSpace(value[pos])) ++pos;
  bool negative = false;
  if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) {
    negative = value[pos] == '-';
    ++pos;
  }
  const size_t digits_start = pos;
  // The magnitude saturates just past the 32-bit range, so any number of
  // digits is read without overflow.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 2;
  int64_t magnitude = 0;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
    // Before the cap the largest result is 2147483649 * 10 + 9, which 64 bits hold easily. The cap
    // lies one above 2147483648, the largest magnitude a negative result may have, so -2147483648
    // is accepted and -2147483649 is refused below.
    magnitude = std::min(kLimit, magnitude * 10 + (value[pos] - '0'));
    ++pos;
  }
  // Catches a value such as "-" or "abc". Once one digit has been read the rest does not matter:
  // "12abc" gives 12.
  if (pos == digits_start) throw Exception("invalid value " + value);
  const int64_t number = negative ? -magnitude : magnitude;
  if (number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    throw Exception("out of range value " + value);
  }
  return static_cast<int32_t>(number);
}

GoArguments ParseGoArguments(const UciParams& params) {
  GoArguments go;
  if (HasParam(params, "infinite")) {
    ExpectNoValue(params, "infinite");
    go.infinite = true;
  }
  if (HasParam(params, "searchmoves")) {
    go.searchmoves = SplitWords(GetParamOrEmpty(params, "searchmoves"));
  }
  if (HasParam(params, "ponder")) {
    ExpectNoValue(params, "ponder");
    go.ponder = true;
  }
  // Clock values are read as 32-bit numbers and widened.
  const auto read = [&params](const char* key, auto& field) {
    // An absent keyword leaves the field at its default from GoArguments. The field is taken as a
    // generic reference so that one helper serves fields of different types.
    if (HasParam(params, key)) field = GetNumericParam(params, key);
  };
  read("wtime", go.wtime);
  read("btime", go.btime);
  read("winc", go.winc);
  read("binc", go.binc);
  read("movestogo", go.movestogo);
  read("depth", go.depth);
  read("nodes", go.nodes);
  read("movetime", go.movetime);
  return go;
}

std::string UciInfoLine(const ThinkingInfo& info) {
  std::ostringstream out;
  out << "info";
  // Plain integers use a sentinel for "not set": -1 here, any negative number for depth and the
  // counters, so 0 is still printed. Scores are tested for presence instead, because a negative
  // one such as "cp -35" is a real result.
  if (info.player != -1) out << " player " << info.player;
  if (info.game_id != -1) out << " gameid " << info.game_id;
  if (info.is_black) out << " side " << SideText(*info.is_black);
  if (info.depth >= 0) out << " depth " << std::max(info.depth, 1);
  if (info.seldepth >= 0) out << " seldepth " << info.seldepth;
  if (info.time >= 0) out << " time " << info.time;
  if (info.nodes >= 0) out << " nodes " << info.nodes;
  if (info.mate) out << " score mate " << *info.mate;
  if (info.score) out << " score cp " << *info.score;
  if (info.wdl) out << " wdl " << info.wdl->w << " " << info.wdl->d << " " << info.wdl->l;
  if (info.moves_left) out << " movesleft " << *info.moves_left;
  if (info.hashfull >= 0) out << " hashfull " << info.hashfull;
  if (info.nps >= 0) out << " nps " << info.nps;
  if (info.tbhits >= 0) out << " tbhits " << info.tbhits;
  if (info.multipv >= 0) out << " multipv " << info.multipv;
  // The moves and the free text come last, in this order. In UCI everything after "string" belongs
  // to the text, so a field written behind it would be lost to the client.
  if (!info.pv.empty()) {
    out << " pv";
    for (const Move move : info.pv) out << " " << move.ToUciText();
  }
  if (!info.comment.empty()) out << " string " << info.comment;
  return out.str();
}

std::string UciMoveText(Move move) {
  return move.is_null() ? std::string("0000") : move.ToUciText();
}

std::string UciBestMoveLine(const BestMoveInfo& info) {
  // The best move is written in every case, a null one as "0000", whereas a null ponder move drops
  // its whole field.
  std::string line = "bestmove " + UciMoveText(info.bestmove);
  if (!info.ponder.is_null()) line += " ponder " + info.ponder.ToUciText();
  if (info.player != -1) line += " player " + std::to_string(info.player);
  if (info.game_id != -1) line += " gameid " + std::to_string(info.game_id);
  if (info.is_black) line += std::string(" side ") + SideText(*info.is_black);
  return line;
}

UciLoop::UciLoop() : UciLoop(std::cin, std::cout) {}

UciLoop::UciLoop(std::istream& input, std::ostream& output) : input_(input), output_(output) {}

void UciLoop::Run() {
  // Makes the stream flush after each output operation, so a client reading through a pipe does
  // not wait for a full buffer.
  output_ << std::unitbuf;
  std::string line;
  bool quit = false;
  // The flag is tested before getline, so after "quit" no further line is read and the loop cannot
  // block on input.
  while (!quit && std::getline(input_, line)) {
    LOGFILE << ">> " << line;
    try {
      const ParsedUciLine parsed = ParseUciLine(line);
      if (parsed.command.empty()) continue;
      // If the handler throws, this assignment does not happen: quit stays false and the next line
      // is read.
      quit = !HandleCommand(parsed.command, parsed.params);
    } catch (const Exception& e) {
      OnCommandError(KnownCommandWord(line), e.what());
    } catch (const std::exception& e) {
      // Not one of ours (a library error on bad input): reported the same
      // way, so that a malformed line never ends the engine.
      LOGFILE << "Unexpected error: " << e.what();
      OnCommandError(KnownCommandWord(line), e.what());
    }
  }
  // Reached after "quit" and at the end of input alike. It has its own try block because the one
  // above covers only the handling of a line.
  try {
    OnQuit();
  } catch (const std::exception& e) {
    OnCommandError("quit", e.what());
  }
}

void UciLoop::WriteLines(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  for (const auto& line : lines) {
    LOGFILE << "<< " << line;
    output_ << line << std::endl;
  }
}

void UciLoop::OnCommandError(const std::string&, const std::string& message) {
  WriteLine("error " + message);
}

// Lets a derived loop override just the commands it serves. For the others the exception passes
// through HandleCommand to Run, and the client reads "error Not supported".
void UciLoop::NotSupportedCommand() { throw Exception("Not supported"); }

void UciLoop::OnUci() { NotSupportedCommand(); }
void UciLoop::OnIsReady() { NotSupportedCommand(); }
void UciLoop::OnSetOption(const std::string&, const std::string&, const std::string&) {
  NotSupportedCommand();
}
void UciLoop::OnUciNewGame() { NotSupportedCommand(); }
void UciLoop::OnPosition(const std::string&, const std::vector<std::string>&) {
  NotSupportedCommand();
}
void UciLoop::OnGo(const GoArguments&) { NotSupportedCommand(); }
void UciLoop::OnStop() { NotSupportedCommand(); }
void UciLoop::OnPonderHit() { NotSupportedCommand(); }
void UciLoop::OnStart() { NotSupportedCommand(); }
void UciLoop::OnQuit() {}

bool UciLoop::HandleCommand(const std::string& command, const UciParams& params) {
  if (command == "uci") {
    OnUci();
  } else if (command == "isready") {
    OnIsReady();
  } else if (command == "setoption") {
    OnSetOption(GetParamOrEmpty(params, "name"), GetParamOrEmpty(params, "value"),
                GetParamOrEmpty(params, "context"));
  } else if (command == "ucinewgame") {
    OnUciNewGame();
  } else if (command == "position") {
    // The two tests are equal when both keywords are given and when neither is, so one comparison
    // refuses both cases.
    if (HasParam(params, "startpos") == HasParam(params, "fen")) {
      throw Exception("Position requires either fen or startpos");
    }
    OnPosition(GetParamOrEmpty(params, "fen"), SplitWords(GetParamOrEmpty(params, "moves")));
  } else if (command == "go") {
    // The arguments are converted before the call, so a bad number is reported without OnGo having
    // been entered.
    OnGo(ParseGoArguments(params));
  } else if (command == "stop") {
    OnStop();
  } else if (command == "ponderhit") {
    OnPonderHit();
  } else if (command == "start") {
    OnStart();
  } else if (command == "xyzzy") {
    WriteLine("Nothing happens.");
  } else if (command == "quit") {
    // OnQuit is not called here, because Run calls it after its loop; a call here would make it
    // run twice.
    return false;
  } else {
    // Only reachable by a caller that bypasses ParseUciLine.
    throw Exception("Unknown command: " + command);
  }
  return true;
}

void UciLoop::WriteLine(const std::string& line) { WriteLines({line}); }

void UciLoop::WriteId() {
  WriteLine(kUciIdName);
  WriteLine(kUciIdAuthor);
}

void UciLoop::WriteBestMove(const BestMoveInfo& info) { WriteLine(UciBestMoveLine(info)); }

void UciLoop::WriteInfo(const std::vector<ThinkingInfo>& infos) {
  std::vector<std::string> lines;
  lines.reserve(infos.size());
  // All texts are built before WriteLines takes the lock, so other writers wait only while lines
  // are logged and written.
  for (const auto& info : infos) lines.push_back(UciInfoLine(info));
  WriteLines(lines);
}

void UciLoop::WriteUciResponse(const OptionsParser& options) {
  WriteId();
  for (const auto& line : options.UciOptionLines()) WriteLine(line);
  // Ends the answer to "uci", so it has to follow the last option line.
  WriteLine("uciok");
}

}  // namespace vantal
