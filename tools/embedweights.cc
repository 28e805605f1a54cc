// embedweights: appends a weights file to a copy of a program, behind the
// trailer that the loader looks for (payload length, "Zq4!"), so that the
// program finds its network with the weights option "<built in>".
//
//   embedweights PROGRAM WEIGHTS OUTPUT
//
// Not every program reads such weights: zq4-blas and zq4-opencl always load
// a weights file. The program itself is the authority on that, so the copy is
// written to OUTPUT.tmp and run once with the weights "<built in>" (a one-node
// benchmark on the `random` backend, which needs no device); only a copy that
// loads its weights that way is renamed to OUTPUT. Otherwise the message says
// why, the exit status is 1, and neither OUTPUT nor OUTPUT.tmp is left.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "neural/loader.h"

extern char** environ;

namespace {

constexpr std::string_view kBuiltIn = "<built in>";

bool ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

struct ProgramRun {
  bool started = false;
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string err;  // what it wrote to standard error
};

// Runs `argv` (argv[0] a path, not looked up in PATH) with standard input
// and output on /dev/null, and collects its standard error.
ProgramRun Run(const std::vector<std::string>& argv) {
  ProgramRun run;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned == 0) {
    run.started = true;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0) {
      if (got > 0) {
        run.err.append(buffer, static_cast<size_t>(got));
      } else if (errno != EINTR) {
        break;
      }
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
  ::close(pipe_ends[0]);
  return run;
}

// The last non-empty line of a program's standard error: its error message.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Empty when `copy` loads the weights appended to it; else why it does not.
std::string CheckLoadsBuiltInWeights(const std::string& copy, const std::string& program_path) {
  const ProgramRun run = Run({copy, "benchmark", "--weights=" + std::string(kBuiltIn),
                              "--backend=random", "--threads=1", "--nodes=1", "--movetime=-1",
                              "--fen=rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"});
  if (!run.started) return "cannot run " + copy + " to check that it loads them";
  if (run.status == 0) return "";
  // The loader's text when the weights option is an ordinary path.
  if (run.err.find("Cannot read weights from " + std::string(kBuiltIn)) != std::string::npos) {
    return program_path + " cannot load built-in weights: it always reads its network from a " +
           "weights file, and takes \"" + std::string(kBuiltIn) + "\" for a file name " +
           "(zq4-blas and zq4-opencl are such programs)";
  }
  const std::string reason = LastLine(run.err);
  return "the copy of " + program_path + " does not load the appended weights" +
         (reason.empty() ? "" : ": " + reason);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "Usage: embedweights PROGRAM WEIGHTS OUTPUT\n";
    return 2;
  }
  const std::string program_path = argv[1];
  const std::string weights_path = argv[2];
  const std::string output_path = argv[3];
  std::string program;
  std::string weights;
  if (!ReadWhole(program_path, &program)) {
    std::cerr << "embedweights: cannot read " << program_path << "\n";
    return 1;
  }
  if (!ReadWhole(weights_path, &weights) || weights.size() > 0xffffffffu) {
    std::cerr << "embedweights: cannot read " << weights_path << " (or it exceeds 4 GiB)\n";
    return 1;
  }
  const std::string trailer = vantal::EmbeddedWeightsTrailer(static_cast<uint32_t>(weights.size()));

  // A path with a directory part, so that running it never searches PATH.
  const std::string temporary =
      (output_path.find('/') == std::string::npos ? "./" : "") + output_path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << program << weights << trailer;
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      std::cerr << "embedweights: cannot write " << output_path << "\n";
      return 1;
    }
  }
  struct stat status;
  const mode_t mode = ::stat(program_path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0755;
  if (::chmod(temporary.c_str(), mode | S_IXUSR) != 0) {
    std::remove(temporary.c_str());
    std::cerr << "embedweights: cannot write " << output_path << "\n";
    return 1;
  }
  if (const std::string refusal = CheckLoadsBuiltInWeights(temporary, program_path);
      !refusal.empty()) {
    std::remove(temporary.c_str());
    std::cerr << "embedweights: " << output_path << " not written: " << refusal
              << (refusal.back() == '.' ? "\n" : ".\n");
    return 1;
  }
  if (::chmod(temporary.c_str(), mode) != 0 ||
      std::rename(temporary.c_str(), output_path.c_str()) != 0) {
    std::remove(temporary.c_str());
    std::cerr << "embedweights: cannot write " << output_path << "\n";
    return 1;
  }
  return 0;
}
