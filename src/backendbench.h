#pragma once

// The `backendbench` mode: the network backend alone, without a search. One
// encoded position is evaluated in batches of 1, 2, 3 ... up to
// max-batch-size, `batches` times each; every size prints its average time
// per batch and its throughput. With `clippy` an assistant names the batch
// size that looks best.
//
// Only zq4-cudnn, zq4-cuda and zq4-dx12 offer the mode
// (Edition::has_backendbench_mode).

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/platform.h"

namespace vantal {

// The assistant's state over one run: it follows the throughput curve and
// keeps the best batch size, demanding a clear gain (the threshold) once the
// curve has dropped by more than the tolerance below the best.
class BackendBenchAssistant {
 public:
  // How long after a new best the interim advice is shown.
  static constexpr auto kAdviceDelay = std::chrono::seconds(10);

  // Takes the throughput (positions per second) of one batch size measured at
  // `now`. Returns the interim advice text when it is due.
  std::optional<std::string> Step(int batch_size, double throughput, float threshold,
                                  float tolerance, SteadyClock::time_point now);
  // The text shown at the end of the run.
  std::string FinalAdvice() const;

  float best_throughput() const { return best_throughput_; }
  int best_batch_size() const { return best_batch_size_; }
  bool ready() const { return ready_; }

 private:
  float best_throughput_ = 0.0f;
  int best_batch_size_ = 0;
  bool ready_ = true;
  bool timer_running_ = false;
  SteadyClock::time_point timer_start_;
};

// The assistant's figure: a paper clip with the text in a speech bubble.
void ShowClippyMessage(const std::string& text, std::ostream& out);

// Runs the mode with the configuration-file list and the command-line
// arguments; the lines go to `out`, errors to standard error. Returns the
// exit status: 0 after a full run or the help, 1 after an unknown flag or an
// error (options, network, FEN or a failed batch). A rejected flag value
// throws Exception.
int RunBackendBench(const std::vector<std::string>& config_arguments,
                    const std::vector<std::string>& arguments, std::ostream& out);
// The same with the process-wide lists and standard output.
int RunBackendBench();

}  // namespace vantal
