// Lookup speed of the options dictionary: declared options (keyed by their
// record) through the values -> defaults chain, and backend options by name.
#include "utils/optionsdict.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/optionsparser.h"

namespace vantal {
namespace {

const OptionSpec kThreads{"threads", "Threads", "Number of worker threads."};
const OptionSpec kCpuct{"cpuct", "CPuct", "Exploration constant."};

// A parser of realistic size: 60 options, the looked-up ones among them.
struct Fixture {
  Fixture() {
    // All names are in place before the first record is built from them, so no later growth of the
    // vector moves a string.
    for (int i = 0; i < 58; ++i) {
      names.push_back("option-" + std::to_string(i));
    }
    for (const auto& name : names) specs.emplace_back(new OptionSpec(name, "", ""));
    for (const auto& spec : specs) parser.AddIntOption(*spec, 0, 100) = 1;
    // Assigning through the returned reference sets the default only. Together with the 58 fillers
    // this makes 60 options.
    parser.AddIntOption(kThreads, 1, 128) = 2;
    parser.AddFloatOption(kCpuct, 0, 100) = 1.7f;
    // Stores a value over the default 1.7, so reading kCpuct finds 2.0 among the set values, while
    // kThreads has nothing but its default 2.
    parser.ContextDictForWrite().StoreFloat(kCpuct, 2.0f);
  }
  std::vector<std::string> names;
  std::vector<std::unique_ptr<OptionSpec>> specs;
  // Declared last and therefore destroyed first, while the records it was given still exist.
  OptionsParser parser;
};

void BM_ReadDeclaredDefault(benchmark::State& state) {
  Fixture fixture;
  const OptionsDict& values = fixture.parser.ContextDict();
  for (auto _ : state) benchmark::DoNotOptimize(values.ReadInt(kThreads));
}
BENCHMARK(BM_ReadDeclaredDefault);

void BM_ReadDeclaredSetValue(benchmark::State& state) {
  Fixture fixture;
  const OptionsDict& values = fixture.parser.ContextDict();
  for (auto _ : state) benchmark::DoNotOptimize(values.ReadFloat(kCpuct));
}
BENCHMARK(BM_ReadDeclaredSetValue);

void BM_GetByNameFromParsedText(benchmark::State& state) {
  OptionsDict dict;
  dict.ParseConfigText("backend=blas,max_batch=256,batch_size=16,mlh=true,(gpu=0),(gpu=1)");
  // The child belongs to dict. It comes from a parenthesised group that sets gpu itself, whereas
  // max_batch stands only at the outer level, so the two lookups below take different paths.
  const OptionsDict& child = dict.FindSubdict("[1]");
  for (auto _ : state) {
    benchmark::DoNotOptimize(child.GetIntOr("max_batch", 0));
    benchmark::DoNotOptimize(child.GetIntOr("gpu", 0));
  }
}
BENCHMARK(BM_GetByNameFromParsedText);

}  // namespace
}  // namespace vantal
