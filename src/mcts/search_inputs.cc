/*
 * Defines the worker-thread option once, so that the modes share it.
 */
#include "mcts/search_inputs.h"

namespace vantal {

const OptionSpec kThreadsOptionId{"threads", "Threads", "Number of (CPU) worker threads to use.",
                                  't'};

}  // namespace vantal
