/*
 * Checks the order in which BackendFactory lists its backends and the input-format check of
 * BackendCapabilities. Each program case applies a profile, registers wrappers and compute
 * backends with null creators, and reads back the names. Names come out by falling priority, then
 * by byte order, with the profile able to change a priority or drop a name.
 */
#include "neural/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

using ::testing::ElementsAreArray;

struct Registered {
  const char* name;
  int priority;
};

// The wrapper and debug backends, as the shared engine registers them.
const std::vector<Registered> kWrappers = {{"random", 0},           {"check", -800},
                                           {"recordreplay", -999},  {"roundrobin", -999},
                                           {"multiplexing", -1000}, {"demux", -1001}};

// The registry changes of zq4-blas and zq4-opencl (programs/).
constexpr BackendPriority kRandomAfterCheck[] = {{"random", -900}};
// Given to both the blas and opencl cases, whereas the priority change above goes to blas alone.
// At -900, "random" falls between "check" (-800) and "roundrobin" (-999).
constexpr std::string_view kWithoutRecordReplay[] = {"recordreplay"};

struct DeliverableCase {
  const char* program;
  std::vector<Registered> compute_backends;
  // Spans do not own their elements, so they point at the namespace-level arrays above, which
  // outlive the tests. An empty span leaves the registered priorities as they are.
  std::span<const BackendPriority> priorities;
  std::span<const std::string_view> omitted;
  std::vector<std::string> expected_order;
};

class RegistryOrder : public ::testing::TestWithParam<DeliverableCase> {};

TEST_P(RegistryOrder, MatchesTheProgramsBackendList) {
  const DeliverableCase& c = GetParam();
  BackendFactory factory;
  factory.SetProfile({.backend_priorities = c.priorities, .omitted_backends = c.omitted});

  // Registration order must not matter: register compute backends after the
  // wrappers, and in reverse.
  for (const auto& w : kWrappers) factory.Register(w.name, nullptr, w.priority);
  // Compute backends are listed highest first, so walking backwards registers the lowest first. A
  // factory that merely kept registration order would fail.
  for (auto it = c.compute_backends.rbegin(); it != c.compute_backends.rend(); ++it) {
    factory.Register(it->name, nullptr, it->priority);
  }
  EXPECT_THAT(factory.BackendNames(), ElementsAreArray(c.expected_order));
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, RegistryOrder,
    ::testing::Values(
        DeliverableCase{"zq4-cudnn",
                        {{"cudnn-auto", 120},
                         {"cudnn", 110},
                         {"cudnn-fp16", 105},
                         {"cuda-auto", 104},
                         {"cuda", 103},
                         {"cuda-fp16", 102}},
                        {},
                        {},
                        {"cudnn-auto", "cudnn", "cudnn-fp16", "cuda-auto", "cuda", "cuda-fp16",
                         "random", "check", "recordreplay", "roundrobin", "multiplexing", "demux"}},
        DeliverableCase{"zq4-cuda",
                        {{"cuda-auto", 104}, {"cuda", 103}, {"cuda-fp16", 102}},
                        {},
                        {},
                        {"cuda-auto", "cuda", "cuda-fp16", "random", "check", "recordreplay",
                         "roundrobin", "multiplexing", "demux"}},
        DeliverableCase{"zq4-dx12",
                        {{"dx12", 120}, {"eigen", 49}},
                        {},
                        {},
                        {"dx12", "eigen", "random", "check", "recordreplay", "roundrobin",
                         "multiplexing", "demux"}},
        DeliverableCase{
            "zq4-opencl",
            {{"opencl", 100}, {"blas", 50}},
            {},
            kWithoutRecordReplay,
            {"opencl", "blas", "random", "check", "roundrobin", "multiplexing", "demux"}},
        DeliverableCase{"zq4-blas",
                        {{"blas", 50}},
                        kRandomAfterCheck,
                        kWithoutRecordReplay,
                        {"blas", "check", "random", "roundrobin", "multiplexing", "demux"}},
        DeliverableCase{
            "wrappers only",
            {},
            {},
            {},
            {"random", "check", "recordreplay", "roundrobin", "multiplexing", "demux"}}),
    [](const auto& test) {
      std::string name = test.param.program;
      for (char& ch : name) {
        // Test names may hold only letters, digits and underscores, so "zq4-cudnn" becomes
        // "zq4_cudnn". The cast matters because isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// In byte order 'B' (66) precedes 'a' (97), and '-' (45) precedes 'b' (98), so "a-b" comes before
// "ab". A sort that ignored case or punctuation would give another order.
TEST(RegistryOrder, EqualPrioritiesSortByBytesWithPrefixFirst) {
  BackendFactory factory;
  for (const char* name : {"ab", "b", "a", "B", "a-b"}) factory.Register(name, nullptr, 7);
  factory.Register("low", nullptr, -1);
  factory.Register("high", nullptr, 8);
  EXPECT_THAT(factory.BackendNames(),
              ElementsAreArray({"high", "B", "a", "a-b", "ab", "b", "low"}));
}

TEST(RegistryOrder, EmptyRegistryHasNoNames) {
  BackendFactory factory;
  EXPECT_TRUE(factory.BackendNames().empty());
}

TEST(BackendCapabilities, RequireSameInputFormatComparesOnlyTheInputFormat) {
  // The second fields differ, 0 against 1, and must not matter. The extra parentheses keep the
  // commas inside the braces from splitting the macro's argument.
  EXPECT_NO_THROW((BackendCapabilities{1, 0}.RequireSameInputFormat({1, 1})));
  try {
    BackendCapabilities{2, 0}.RequireSameInputFormat({1, 0});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Compares the text, as both sides are C strings. The object's own format comes first and the
    // argument's second, hence 2 vs 1.
    EXPECT_STREQ(e.what(), "Incompatible input formats, 2 vs 1");
  }
}

}  // namespace
}  // namespace vantal
