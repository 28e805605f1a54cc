// Parsing and converting a 10-block, 128-filter network: our wire reader
// against the Protocol Buffers library, and the conversion to FloatWeights.

#include <benchmark/benchmark.h>

#include "fixtures/network_writer.h"
#include "neural/float_weights.h"
#include "neural/loader.h"
#include "protobuf_net_parser.h"

namespace {

// The network is built and serialized on the first call only. Each benchmark makes that call
// before its timed loop, so the building cost stays out of the figures and both parsers read the
// same bytes.
const std::string& NetworkBytes() {
  static const std::string bytes = [] {
    vantal::NetworkShape shape;
    shape.blocks = 10;
    shape.filters = 128;
    return vantal::SerializeNet(vantal::BuildRandomNet(shape));
  }();
  return bytes;
}

void BM_ParseOwnReader(benchmark::State& state) {
  const std::string& bytes = NetworkBytes();
  for (auto _ : state) {
    // A fresh message per iteration keeps one parse from reusing storage of the last; its
    // construction and destruction are therefore part of the measured time.
    vantal::pbvantal::Net net;
    vantal::ParseNetWithOwnReader(bytes, net);
    benchmark::DoNotOptimize(net);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ParseOwnReader)->Unit(benchmark::kMillisecond);

void BM_ParseProtobufLibrary(benchmark::State& state) {
  const std::string& bytes = NetworkBytes();
  for (auto _ : state) {
    vantal::pbvantal::Net net;
    vantal::ParseNetWithProtobuf(bytes, net);
    benchmark::DoNotOptimize(net);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ParseProtobufLibrary)->Unit(benchmark::kMillisecond);

void BM_FloatWeights(benchmark::State& state) {
  vantal::pbvantal::Net net;
  // Parsed once, outside the loop, so the timing covers the construction and destruction of
  // FloatWeights and none of the parsing.
  vantal::ParseNetWithOwnReader(NetworkBytes(), net);
  for (auto _ : state) {
    vantal::FloatWeights weights(net.weights());
    benchmark::DoNotOptimize(weights);
  }
}
BENCHMARK(BM_FloatWeights)->Unit(benchmark::kMillisecond);

}  // namespace
