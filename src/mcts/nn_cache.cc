#include "mcts/nn_cache.h"

namespace vantal {

const OptionSpec kNNCacheSizeId{
    "nncache", "NNCacheSize",
    "Number of positions to store in a memory cache. A large cache can speed up searching, but "
    "takes memory."};

}  // namespace vantal
