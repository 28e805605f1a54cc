// Checks the move generator against perft files:
//   perft FILE [MAXDEPTH] [--threads=N]
// A file holds positions as "id NAME", "epd FEN" and "perft DEPTH COUNT"
// lines ('#' starts a comment). Every position is counted up to MAXDEPTH
// (default: every depth the file gives); each failing position prints one
// line "ID depth D expected N got M" (or the FEN error), and the last line is
// "N passed, M failed". The exit status is 1 when anything failed.

#include "chess/perft.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "utils/exception.h"

namespace {

struct Result {
  vantal::PerftCase perft;
  std::string failure;  // empty when it passed
};

void Check(Result& r, int max_depth) {
  const vantal::PerftCase& c = r.perft;
  if (c.expected.empty()) return;
  vantal::Board board;
  try {
    board.ParseFen(c.fen);
  } catch (const vantal::Exception& e) {
    r.failure = c.id + " " + e.what();
    return;
  }
  int depth = c.expected.rbegin()->first;
  if (max_depth > 0) depth = std::min(depth, max_depth);
  const std::vector<std::uint64_t> counts = vantal::PerftAllDepths(board, depth);
  for (const auto& [d, expected] : c.expected) {
    if (d > depth) break;
    if (counts[d - 1] != expected) {
      r.failure = c.id + " depth " + std::to_string(d) + " expected " + std::to_string(expected) +
                  " got " + std::to_string(counts[d - 1]);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int max_depth = 0;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(arg.c_str() + 10));
    } else if (file.empty()) {
      file = arg;
    } else {
      max_depth = std::atoi(arg.c_str());
    }
  }
  if (file.empty()) {
    std::cerr << "usage: perft FILE [MAXDEPTH] [--threads=N]\n";
    return 2;
  }
  std::ifstream in(file);
  if (!in) {
    std::cerr << "cannot open " << file << "\n";
    return 2;
  }
  std::vector<Result> cases;
  for (auto& c : vantal::ReadPerftCases(in)) cases.push_back({std::move(c), ""});

  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < cases.size();) Check(cases[i], max_depth);
    });
  }
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int passed = 0, failed = 0;
  for (const Result& r : cases) {
    if (r.perft.expected.empty()) continue;
    if (r.failure.empty()) {
      ++passed;
    } else {
      ++failed;
      std::cout << r.failure << "\n";
    }
  }
  std::cerr << "time " << seconds << " s, " << threads << " threads\n";
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
  return failed ? 1 : 0;
}
