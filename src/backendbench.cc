/*
 * Times a network backend by evaluating one position in growing batches and printing a line per
 * batch size. Options are declared and parsed first, then the network is loaded and the position
 * set, and only then does the measuring loop run on the calling thread. When the assistant is
 * enabled, each measured throughput also passes through its small state machine, which carries the
 * best size so far from one step to the next and supplies both the interim and the closing advice.
 */
#include "backendbench.h"

#include <iostream>
#include <memory>

#include "chess/board.h"
#include "mcts/node_tree.h"
#include "mcts/search_inputs.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "utils/commandline.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/modeflags.h"
#include "utils/optionsparser.h"

namespace vantal {
namespace {

const OptionSpec kBatchesId{"batches", "", "Number of batches to run as a benchmark."};
const OptionSpec kMaxBatchSizeId{"max-batch-size", "", "Maximum batch size to benchmark."};
const OptionSpec kFenId{"fen", "", "Benchmark initial position FEN."};
const OptionSpec kClippyId{"clippy", "", "Enable helpful assistant."};
const OptionSpec kClippyThresholdId{
    "clippy-threshold", "",
    "Ratio of nps improvement necessary for the next peak to be considered best."};
const OptionSpec kClippyToleranceId{"clippy-tolerance", "",
                                    "After this nps drop (relative to best) wait for next peak."};

// The value assigned to each added option is its default, and the numbers in the call are its
// accepted range. The minimum of 1 for batches keeps the divisions in MeasureBatchSizes away from
// zero.
void DeclareOptions(OptionsParser& parser) {
  BackendFactory::Instance().DeclareOptions(&parser);
  parser.AddIntOption(kThreadsOptionId, 1, 128) = 1;
  parser.AddIntOption(kBatchesId, 1, 999999999) = 100;
  parser.AddIntOption(kMaxBatchSizeId, 1, 1024) = 256;
  parser.AddStringOption(kFenId) = std::string(kStartposFen);
  parser.AddBoolOption(kClippyId) = false;
  parser.AddFloatOption(kClippyThresholdId, 0.0f, 1.0f) = 0.05f;
  parser.AddFloatOption(kClippyToleranceId, 0.0f, 1.0f) = 0.03f;
}

// The measured sizes, after the network and the position are ready. Throws
// Exception when the backend fails.
void MeasureBatchSizes(Network& network, const NodeTree& tree, const OptionsDict& options,
                       std::ostream& out) {
  const int batches = options.ReadInt(kBatchesId);
  const int input_format = network.Capabilities().input_format;
  const bool clippy = options.ReadBool(kClippyId);
  BackendBenchAssistant assistant;

  for (int size = 1;; ++size) {
    if (options.ReadInt(kMaxBatchSizeId) < size) break;
    // The clock starts before the computations are created, so encoding the position and filling
    // the batch count towards the time, not just Evaluate.
    const auto start = SteadyClock::now();
    for (int batch = 0; batch < batches; ++batch) {
      auto computation = network.CreateComputation();
      for (int i = 0; i < size; ++i) {
        computation->PushInput(
            EncodeInputPlanes(input_format, tree.GetPositionHistory(), kFillAlways));
      }
      computation->Evaluate();
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // Counts positions, not batches: size 4 with 100 batches in 2 seconds gives 200 nps, while the
    // printed average is 20 ms per batch.
    const double throughput = static_cast<double>(size) * batches / elapsed;
    out << "Benchmark batch size " << size << " with inference average time "
        << elapsed / batches * 1000.0 << "ms - throughput " << throughput << " nps." << std::endl;

    if (clippy) {
      const auto advice = assistant.Step(size, throughput, options.ReadFloat(kClippyThresholdId),
                                         options.ReadFloat(kClippyToleranceId), SteadyClock::now());
      if (advice) ShowClippyMessage(*advice, out);
    }
  }
  if (clippy) ShowClippyMessage(assistant.FinalAdvice(), out);
}

}  // namespace

// While ready_ is set, any higher throughput becomes the best; once it is cleared, the gain must
// exceed the threshold. With threshold 0.05, tolerance 0.03 and a best of 1000, 980 changes
// nothing, 960 clears ready_, 1040 is then ignored, and 1060 becomes the new best and sets ready_
// again.
std::optional<std::string> BackendBenchAssistant::Step(int batch_size, double throughput,
                                                       float threshold, float tolerance,
                                                       SteadyClock::time_point now) {
  if (throughput > best_throughput_ &&
      (ready_ || throughput > (threshold + 1.0) * best_throughput_)) {
    best_throughput_ = static_cast<float>(throughput);
    best_batch_size_ = batch_size;
    ready_ = true;
    // A later best does not restart a running timer, so steady improvement cannot postpone the
    // advice forever. The text names the best size at the moment it is shown, which may be newer
    // than the one that started the timer.
    if (!timer_running_) {
      timer_running_ = true;
      timer_start_ = now;
    }
  }
  std::optional<std::string> advice;
  // Checked only when a size has been measured, so the advice can come well after the delay, or
  // not at all if the run ends first.
  if (timer_running_ && now - timer_start_ > kAdviceDelay) {
    advice = std::to_string(best_batch_size_) +
             " looks like the best minibatch-size for this net (so far).";
    timer_running_ = false;
  }
  if (throughput < (1.0 - tolerance) * best_throughput_) ready_ = false;
  return advice;
}

std::string BackendBenchAssistant::FinalAdvice() const {
  return std::to_string(best_batch_size_) + " looks like the best minibatch-size for this net.";
}

// The bar and gap are two characters wider than the text, for the blank on either side of it; a
// text of 10 characters gets a bubble 12 wide. A line break inside the text would split the
// bubble's right edge.
void ShowClippyMessage(const std::string& text, std::ostream& out) {
  const std::string bar(text.size() + 2, '_');
  const std::string gap(text.size() + 2, ' ');
  out << "  __\n"
      << " /  \\\n"
      << " |  |\n"
      << " +  +    " << bar << "\n"
      << "(@)(@) _|" << gap << "|\n"
      << " |  |  \\  " << text << " |\n"
      << " || |/  |" << bar << "|\n"
      << " || ||\n"
      << " |\\_/|\n"
      << " \\___/\n"
      << std::flush;
}

int RunBackendBench(const std::vector<std::string>& config_arguments,
                    const std::vector<std::string>& arguments, std::ostream& out) {
  OptionsParser parser;
  DeclareOptions(parser);
  if (auto status = ApplyModeFlags(parser, config_arguments, arguments)) return *status;

  try {
    // The network is loaded before the FEN is read, so a bad position is reported only after the
    // load has succeeded.
    const OptionsDict options = parser.ContextDict();
    const std::unique_ptr<Network> network = BackendFactory::Instance().LoadFromOptions(options);
    NodeTree tree;
    tree.SetPosition(options.ReadText(kFenId), {});
    MeasureBatchSizes(*network, tree, options, out);
  } catch (const Exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

int RunBackendBench() {
  return RunBackendBench(ConfigurationFile::Arguments(), ProgramArguments::Arguments(), std::cout);
}

}  // namespace vantal
