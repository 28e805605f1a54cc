// Recording and replaying through the evaluation cache, as the search does:
// the cache reads Q, D, M and the priors of the position's moves once when it
// stores the results, and the search then reads the batch again. A replay of
// that record answers both passes with the recorded numbers.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fake_backend.h"
#include "mcts/cache_aware_computation.h"
#include "mcts/nn_cache.h"

namespace vantal {
namespace {

using testing::MakeBackend;
using testing::TestPlanes;

struct Position {
  uint64_t hash;
  std::vector<uint16_t> moves;  // Policy indices of its legal moves.
};

std::vector<Position> Positions(int count) {
  std::vector<Position> positions;
  for (int i = 0; i < count; ++i) {
    Position p{static_cast<uint64_t>(1000 + i), {}};
    for (int k = 0; k < 5 + i % 30; ++k)
      p.moves.push_back(static_cast<uint16_t>((k * 131 + i) % 1858));
    positions.push_back(p);
  }
  return positions;
}

// One batch through a fresh cache, read as the search reads it.
std::vector<float> SearchReads(Network* network, const std::vector<Position>& positions) {
  NNCache cache(1000);
  std::vector<float> values;
  CacheAwareComputation computation(network->CreateComputation(), &cache);
  for (size_t i = 0; i < positions.size(); ++i) {
    computation.AddInput(positions[i].hash, TestPlanes(static_cast<int>(i)), positions[i].moves);
  }
  computation.Evaluate();
  for (size_t i = 0; i < positions.size(); ++i) {
    const int sample = static_cast<int>(i);
    values.push_back(computation.QValue(sample));
    values.push_back(computation.DValue(sample));
    values.push_back(computation.MValue(sample));
    for (const uint16_t move : positions[i].moves)
      values.push_back(computation.PValue(sample, move));
  }
  return values;
}

TEST(RecordReplay, ReplayThroughTheEvaluationCacheGivesTheRecordedValues) {
  const std::string file = ::testing::TempDir() + "zq4-cache-replay.bin";
  std::remove(file.c_str());
  const std::vector<Position> positions = Positions(40);
  auto random = MakeBackend("random", "seed=9");
  const std::vector<float> expected = SearchReads(random.get(), positions);
  {
    auto recorder = MakeBackend("recordreplay", "backend=random,seed=9,record_file=" + file);
    EXPECT_EQ(SearchReads(recorder.get(), positions), expected);
  }
  auto replayer = MakeBackend("recordreplay", "backend=fake,replay_file=" + file);
  EXPECT_EQ(SearchReads(replayer.get(), positions), expected);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace vantal
