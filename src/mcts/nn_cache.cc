/*
 * Builds cache records by placing the entries and then the record into one raw block, and defines
 * the cache size option.
 */
#include "mcts/nn_cache.h"

#include <cassert>
#include <new>
#include <type_traits>

namespace vantal {

// Deleting a record runs no destructors for the entries behind it, so they must need none.
static_assert(std::is_trivially_destructible_v<CachedNNRequest::IdxAndProb>);
// Keeps the entries aligned: the first starts exactly sizeof(CachedNNRequest) bytes into the
// block.
static_assert(sizeof(CachedNNRequest) % alignof(CachedNNRequest::IdxAndProb) == 0);

std::unique_ptr<CachedNNRequest> CachedNNRequest::Make(std::span<const uint16_t> indices,
                                                       std::span<const float> priors) {
  // policy_count is a uint8_t, so a count of 256 would be stored as 0.
  assert(indices.size() == priors.size() && indices.size() <= 255);
  const size_t count = indices.size();
  void* block = ::operator new(sizeof(CachedNNRequest) + sizeof(IdxAndProb) * count);
  auto* entries =
      reinterpret_cast<IdxAndProb*>(static_cast<char*>(block) + sizeof(CachedNNRequest));
  for (size_t k = 0; k < count; ++k) new (&entries[k]) IdxAndProb{indices[k], priors[k]};
  return std::unique_ptr<CachedNNRequest>(new (block)
                                              CachedNNRequest(static_cast<int>(count), entries));
}

const OptionSpec kNNCacheSizeId{
    "nncache", "NNCacheSize",
    "Number of positions to store in a memory cache. A large cache can speed up searching, but "
    "takes memory."};

}  // namespace vantal
