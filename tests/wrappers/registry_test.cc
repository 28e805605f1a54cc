// The wrapper backends are in the program's registry with their priorities
// (registration objects in the engine's object files survive linking).

#include <gtest/gtest.h>

#include <map>

#include "fake_backend.h"

namespace vantal {
namespace {

TEST(WrapperRegistry, EveryWrapperIsRegisteredWithItsPriority) {
  std::map<std::string, int> priorities;
  for (const auto& entry : BackendFactory::Instance().Entries())
    priorities[entry.name] = entry.priority;
  const std::map<std::string, int> expected = {
      {"random", 0},           {"check", -800},  {"recordreplay", -999}, {"roundrobin", -999},
      {"multiplexing", -1000}, {"demux", -1001}, {"fake", -5000}};
  EXPECT_EQ(priorities, expected);
  // Equal priorities by name: recordreplay before roundrobin.
  const auto names = BackendFactory::Instance().BackendNames();
  EXPECT_EQ(names, (std::vector<std::string>{"random", "check", "recordreplay", "roundrobin",
                                             "multiplexing", "demux", "fake"}));
}

TEST(WrapperRegistry, WrappersWithoutChildrenUseTheDefaultBackend) {
  // No children: one sub-backend, the registry's first (random), configured by
  // the wrapper's own options.
  auto random = testing::MakeBackend("random", "seed=6");
  for (const char* wrapper : {"demux", "multiplexing", "roundrobin", "recordreplay"}) {
    SCOPED_TRACE(wrapper);
    auto network = testing::MakeBackend(wrapper, "seed=6");
    auto computation = network->CreateComputation();
    EXPECT_EQ(testing::CountMismatches(computation.get(), 0, 10, random.get()), 0);
  }
}

// The weights are decoded once per load: every sub-backend, nested ones too,
// gets the wrapper's own description.
TEST(WrapperRegistry, SubBackendsShareTheWrappersDescription) {
  const auto description = NetworkDescription::FromWeights(FloatWeights(), NetworkFormatFlags());
  struct Case {
    const char* wrapper;
    const char* text;
    size_t sub_backends;
  };
  const Case cases[] = {
      {"check", "a(backend=fake),b(backend=fake)", 2},
      {"demux", "a(backend=fake),b(backend=fake)", 2},
      {"multiplexing", "a(backend=fake),b(backend=fake)", 2},
      {"roundrobin", "a(backend=fake),b(backend=fake)", 2},
      {"recordreplay", "a(backend=fake),b(backend=fake)", 2},
      {"demux", "a(backend=fake),b(backend=roundrobin,x(backend=fake),y(backend=fake))", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wrapper) + " " + c.text);
    testing::FakeDescriptions().clear();
    OptionsDict options;
    ::testing::internal::CaptureStderr();
    auto network = testing::MakeBackend(c.wrapper, c.text, &options, description);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::FakeDescriptions(),
              std::vector<const NetworkDescription*>(c.sub_backends, description.get()));
  }
}

}  // namespace
}  // namespace vantal
