// Speed and memory of the search tree's building blocks: node creation from
// the pool, freeing whole subtrees, solidifying, and evaluation-cache lookups.
// Reports bytes per node and per edge as counters.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "mcts/nn_cache.h"
#include "mcts/node.h"
#include "mcts/node_pool.h"

namespace vantal {
namespace {

std::vector<Move> SomeMoves(int count) {
  std::vector<Move> moves;
  for (int i = 0; i < count; ++i) moves.push_back(Move::FromRaw(static_cast<uint16_t>(i + 1)));
  return moves;
}

// A tree of `levels` levels below the root with `width` children per node:
// what a search builds, created child by child through the cursor.
void Grow(Node* node, const std::vector<Move>& moves, int levels) {
  node->CreateEdges(moves);
  if (levels == 0) return;
  for (auto& cursor : node->Edges()) Grow(cursor.ChildOrNew(node), moves, levels - 1);
}

void BM_GrowAndFreeTree(benchmark::State& state) {
  const auto moves = SomeMoves(static_cast<int>(state.range(0)));
  const int levels = static_cast<int>(state.range(1));
  int64_t nodes = 0;
  for (auto _ : state) {
    NodeHandle root = MakeNode();
    Grow(root.get(), moves, levels);
    root.reset();  // Iterative free, as the releaser's thread does it.
    int64_t level_nodes = 1;
    nodes = 0;
    for (int l = 0; l <= levels; ++l) {
      nodes += level_nodes;
      level_nodes *= state.range(0);
    }
  }
  state.SetItemsProcessed(state.iterations() * nodes);
  state.counters["bytes_per_node"] = static_cast<double>(NodeMemoryStats::kBytesPerNode);
  state.counters["bytes_per_edge"] = static_cast<double>(NodeMemoryStats::kBytesPerEdge);
  state.counters["pool_reserved_MB"] = NodePool::ReservedBytes() / 1e6;
}
BENCHMARK(BM_GrowAndFreeTree)->Args({30, 2})->Args({8, 5});

void BM_Solidify(benchmark::State& state) {
  const auto moves = SomeMoves(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    NodeHandle root = MakeNode();
    Grow(root.get(), moves, 1);
    benchmark::DoNotOptimize(root->Solidify());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Solidify)->Arg(30);

void BM_IterateChildren(benchmark::State& state) {
  const auto moves = SomeMoves(30);
  NodeHandle root = MakeNode();
  Grow(root.get(), moves, 1);
  if (state.range(0)) root->Solidify();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (auto& cursor : root->Edges()) sum += cursor.node()->GetN() + cursor.edge()->GetPackedP();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 30);
  state.SetLabel(state.range(0) ? "solid" : "chained");
}
BENCHMARK(BM_IterateChildren)->Arg(0)->Arg(1);

// A cached result of 30 moves, as a middle-game position gives.
std::unique_ptr<CachedNNRequest> Request30() {
  static const std::array<uint16_t, 30> indices{};
  static const std::array<float, 30> priors{};
  return CachedNNRequest::Make(indices, priors);
}

void BM_CacheFindAndPin(benchmark::State& state) {
  NNCache cache(1 << 20);
  const int keys = static_cast<int>(state.range(0));
  for (int k = 0; k < keys; ++k) {
    cache.Put(static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ULL, Request30());
  }
  uint64_t k = 0;
  for (auto _ : state) {
    auto pin = cache.FindAndPin((k++ % (2 * keys)) * 0x9E3779B97F4A7C15ULL);
    benchmark::DoNotOptimize(pin.value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheFindAndPin)->Arg(100000)->ThreadRange(1, 8);

void BM_CachePut(benchmark::State& state) {
  NNCache cache(200000);
  uint64_t k = 0;
  for (auto _ : state) {
    cache.Put(k++ * 0x9E3779B97F4A7C15ULL, Request30());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachePut);

}  // namespace
}  // namespace vantal
