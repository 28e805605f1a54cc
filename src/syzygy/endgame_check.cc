/*
 * Checks endgame tablebase answers against a text file of positions with expected values. Each
 * line is split into a FEN and named values, the position is probed once for each known name, and
 * mismatches are printed as they are found. Totals go into the result and a last summary line. A
 * file that cannot be opened returns early with file_opened unset and prints nothing.
 */
#include "syzygy/endgame_check.h"

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "chess/board.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_set.h"
#include "utils/text.h"

namespace vantal {
namespace {

// "wdl_table 2; wdl 2; dtz 1;" -> {wdl_table: 2, wdl: 2, dtz: 1}; false on
// anything else.
bool ParseFields(const std::string& text, std::map<std::string, int>* fields) {
  for (const std::string& item : SplitOn(text, ";")) {
    const std::vector<std::string> words = SplitWords(item);
    if (words.empty()) continue;  // the empty text after the last ';'
    if (words.size() != 2) return false;
    const std::string& name = words[0];
    const std::string& value = words[1];
    // stoi throws on text without a number or out of int range, but stops quietly at trailing
    // characters: "2x" gives 2 with `used` 1, which the size check rejects. A repeated name keeps
    // its last value.
    try {
      size_t used = 0;
      (*fields)[name] = std::stoi(value, &used);
      if (used != value.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string ProbeText(int value, ProbeResultCode code) {
  return code == kProbeFailed ? "failed probe" : std::to_string(value);
}

}  // namespace

EndgameCheckResult CheckEndgameFile(SyzygyTablebase& tablebase, const std::string& file,
                                    std::ostream& out) {
  EndgameCheckResult result;
  std::ifstream in(file);
  if (!in) return result;
  result.file_opened = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
    // The four FEN fields, then the value fields.
    std::istringstream words(line);
    std::string fen, word;
    // Rejoins the fields with single spaces. Move counters after them would land in the value text
    // and make the line unreadable.
    for (int i = 0; i < 4 && words >> word; ++i) {
      if (i > 0) fen += ' ';
      fen += word;
    }
    std::string rest;
    std::getline(words, rest);
    std::map<std::string, int> fields;
    bool ok = true;
    Board board;
    int rule50 = 0;
    try {
      board.ParseFen(fen, &rule50);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok || !ParseFields(rest, &fields)) {
      out << line << ": unreadable line" << std::endl;
      ++result.failed;
      continue;
    }
    const GamePosition pos(board, rule50, 0);
    for (const auto& [name, expected] : fields) {
      // Set afresh for each field, so one failed probe does not spoil the next.
      ProbeResultCode code = kProbeOk;
      int got;
      if (name == "wdl") {
        got = tablebase.LookupWdl(pos, &code);
      } else if (name == "dtz") {
        got = tablebase.LookupDtz(pos, &code);
      } else if (name == "wdl_table") {
        // Asks the table set directly, without the GamePosition the other two probes take. With no
        // table set, the comma expression marks the probe failed and yields 0.
        got = tablebase.table_set() ? tablebase.table_set()->ProbeTable(TablePositionOf(board), 0,
                                                                        &code, TableKind::kWdl)
                                    : (code = kProbeFailed, 0);
      } else {
        continue;  // fields this checker does not know are ignored
      }
      // The code is tested as well as the value, so a failed probe that returns 0 does not pass
      // for an expected 0.
      if (code == kProbeFailed || got != expected) {
        out << fen << ": " << name << " expected " << expected << ", got " << ProbeText(got, code)
            << std::endl;
        ok = false;
      }
    }
    // A line counts once, however many of its fields differ.
    ok ? ++result.passed : ++result.failed;
  }
  out << result.passed << " passed, " << result.failed << " failed" << std::endl;
  return result;
}

}  // namespace vantal
