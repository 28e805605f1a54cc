// The roundrobin and recordreplay backends: the pick order, the record file's
// exact bytes, the replay cursor, record-then-replay over the random backend
// on many threads, and refused or failing files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "fake_backend.h"
#include "neural/network_record.h"

namespace vantal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeLog;
using ::testing::HasSubstr;
using testing::MakeBackend;
using testing::MismatchesOfConcurrentCallers;
using testing::OnThreads;
using testing::TestPlanes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// One record as the file holds it, built byte by byte.
std::string Record(uint64_t hash, int32_t count, const std::vector<float>& values) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(hash >> (8 * i)));
  const auto n = static_cast<uint32_t>(count);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(n >> (8 * i)));
  for (const float value : values) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
  }
  return bytes;
}
std::string Record(uint64_t hash, const std::vector<float>& values) {
  return Record(hash, static_cast<int32_t>(values.size()), values);
}

TEST(RecordReplay, InputHash) {
  EXPECT_EQ(HashEncodedPlanes(NewEncodedPlanes()), 0x3f62eee0e82aa69eULL);
  EXPECT_NE(HashEncodedPlanes(TestPlanes(1)), HashEncodedPlanes(TestPlanes(2)));
}

TEST(RoundRobin, HandsComputationsToTheSubBackendsInTurn) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"a(backend=fake,label=0),b(backend=fake,label=1)", {1, 0, 1, 0}},
      {"a(backend=fake,label=0),b(backend=fake,label=1),c(backend=fake,label=2)", {1, 2, 0, 1}},
      {"backend=fake,label=7", {7, 7, 7, 7}},
  };
  for (const char* backend : {"roundrobin", "recordreplay"}) {
    for (const auto& [options, labels] : cases) {
      SCOPED_TRACE(std::string(backend) + " " + options);
      auto network = MakeBackend(backend, options);
      FakeLog::Instance().Clear();
      for (int i = 0; i < 4; ++i) {
        auto computation = network->CreateComputation();
        computation->PushInput(TestPlanes(i));
        computation->Evaluate();
      }
      EXPECT_THAT(FakeLog::Instance().Labels(), ElementsAreArray(labels));
    }
  }
}

TEST(RoundRobin, RefusesSubBackendsThatDoNotFit) {
  for (const char* backend : {"roundrobin", "recordreplay"}) {
    EXPECT_EQ(ErrorOf([&] { MakeBackend(backend, "a(backend=fake),b(backend=nope)"); }),
              "Unknown backend: nope");
    EXPECT_EQ(ErrorOf([&] { MakeBackend(backend, "a(backend=fake),b(backend=fake,format=2)"); }),
              "Incompatible input formats, 1 vs 2");
  }
}

// Values read until the second QValue of a sample are recorded, in call order.
TEST(RecordReplay, RecordFileBytes) {
  ScratchDir dir;
  const std::string file = dir / "record.bin";
  auto network = MakeBackend("recordreplay", "backend=fake,record_file=" + file);
  EXPECT_EQ(ReadFile(file), "");  // Opened (and created) at once.
  std::vector<float> read;
  {
    auto computation = network->CreateComputation();
    computation->PushInput(TestPlanes(1));
    computation->PushInput(TestPlanes(2));
    computation->Evaluate();
    read = {computation->QValue(0), computation->DValue(0), computation->MValue(0),
            computation->PValue(0, 5), computation->PValue(0, 7)};
    computation->QValue(0);  // The second Q and what follows are not recorded.
    computation->DValue(0);
    EXPECT_EQ(ReadFile(file), "");  // Written when destroyed.
  }
  const std::string first_run =
      Record(HashEncodedPlanes(TestPlanes(1)), read) + Record(HashEncodedPlanes(TestPlanes(2)), {});
  EXPECT_EQ(ReadFile(file), first_run);
  {
    auto computation = network->CreateComputation();
    computation->PushInput(TestPlanes(3));
    computation->Evaluate();
    read = {computation->DValue(0), computation->PValue(0, 0)};
  }
  EXPECT_EQ(ReadFile(file), first_run + Record(HashEncodedPlanes(TestPlanes(3)), read));
}

// Reads of one sample replay the record twice in full, then the part after
// Q, D and M once more, then 0 for ever, whichever accessor asks.
TEST(RecordReplay, ReplayCursor) {
  ScratchDir dir;
  const std::string file = dir / "replay.bin";
  const uint64_t five = HashEncodedPlanes(TestPlanes(1));
  const uint64_t three = HashEncodedPlanes(TestPlanes(2));
  const uint64_t filled_later = HashEncodedPlanes(TestPlanes(3));
  const uint64_t twice = HashEncodedPlanes(TestPlanes(4));
  // Values that every read may replay (Q, D, M and P alike).
  WriteFile(file, Record(five, {0.125f, 0.25f, 0.375f, 0.5f, 0.625f}) +
                      Record(three, {0.75f, 0.8125f, 0.875f}) + Record(filled_later, {}) +
                      Record(twice, {0.0625f}) + Record(filled_later, {0.6875f, 0.5625f}) +
                      Record(twice, {0.9375f}) + Record(five, {0.99f}));
  auto network = MakeBackend("recordreplay", "backend=fake,label=3,replay_file=" + file);
  FakeLog::Instance().Clear();
  auto computation = network->CreateComputation();
  for (int id = 1; id <= 5; ++id) computation->PushInput(TestPlanes(id));
  EXPECT_EQ(computation->InputCount(), 5);
  computation->Evaluate();
  auto reads = [&](int sample, int count) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i) {
      switch (i % 4) {
        case 0:
          values.push_back(computation->QValue(sample));
          break;
        case 1:
          values.push_back(computation->PValue(sample, i));
          break;
        case 2:
          values.push_back(computation->DValue(sample));
          break;
        default:
          values.push_back(computation->MValue(sample));
      }
    }
    return values;
  };
  EXPECT_THAT(reads(0, 14), ElementsAre(0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.125f, 0.25f, 0.375f,
                                        0.5f, 0.625f, 0.5f, 0.625f, 0, 0));
  EXPECT_THAT(reads(1, 8), ElementsAre(0.75f, 0.8125f, 0.875f, 0.75f, 0.8125f, 0.875f, 0, 0));
  EXPECT_THAT(reads(2, 3), ElementsAre(0.6875f, 0.5625f, 0.6875f));
  EXPECT_THAT(reads(3, 3), ElementsAre(0.0625f, 0.0625f, 0));        // The first record wins.
  EXPECT_THAT(reads(4, 3), ElementsAre(0, 0, 0));                    // Not in the file.
  EXPECT_THAT(FakeLog::Instance().Batches(), ::testing::IsEmpty());  // No network ran.
}

// A value replayed outside the range of the read that asks for it can only
// come from a damaged file; nothing out of range reaches the search.
TEST(RecordReplay, RefusesReplayedValuesOutsideTheirRange) {
  ScratchDir dir;
  const std::string file = dir / "replay.bin";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const uint64_t hash = HashEncodedPlanes(TestPlanes(1));
  char hex[19];
  std::snprintf(hex, sizeof(hex), "0x%016llx", static_cast<unsigned long long>(hash));
  struct Case {
    std::vector<float> values;  // read as Q, D, M, P
    const char* refused;        // what the message names; nullptr: all replay
  };
  const Case cases[] = {
      {{-1, 0, 0, -1e30f}, nullptr},
      {{1, 1, 250, 1e30f}, nullptr},
      {{-5, 0.4f, 3, 0}, "Q = -5, outside -1 .. 1"},
      {{nan, 0, 0, 0}, "Q = nan, outside -1 .. 1"},
      {{0, 1.5f, 0, 0}, "D = 1.5, outside 0 .. 1"},
      {{0, -0.25f, 0, 0}, "D = -0.25, outside 0 .. 1"},
      {{0, 0, -1, 0}, "M = -1, outside 0 or more"},
      {{0, 0, inf, 0}, "M = inf, outside 0 or more"},
      {{0, 0, 0, -inf}, "P = -inf, outside the finite numbers"},
  };
  for (const Case& c : cases) {
    WriteFile(file, Record(hash, c.values));
    auto network = MakeBackend("recordreplay", "backend=fake,replay_file=" + file);
    auto computation = network->CreateComputation();
    computation->PushInput(TestPlanes(1));
    computation->Evaluate();
    const std::string error = ErrorOf([&] {
      computation->QValue(0);
      computation->DValue(0);
      computation->MValue(0);
      computation->PValue(0, 17);
    });
    if (c.refused == nullptr) {
      EXPECT_EQ(error, "<no exception>") << c.values[0];
    } else {
      EXPECT_EQ(error, "Replay file " + file + " is corrupt: the record of hash " + hex +
                           " replays " + c.refused + ".");
    }
  }
}

TEST(RecordReplay, ReplayWinsOverRecord) {
  ScratchDir dir;
  const std::string replay = dir / "replay.bin";
  const std::string record = dir / "record.bin";
  WriteFile(replay, Record(HashEncodedPlanes(TestPlanes(1)), {0.25f}));
  auto network =
      MakeBackend("recordreplay", "backend=fake,replay_file=" + replay + ",record_file=" + record);
  {
    auto computation = network->CreateComputation();
    computation->PushInput(TestPlanes(1));
    computation->Evaluate();
    EXPECT_EQ(computation->QValue(0), 0.25f);
  }
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A recording stopped mid-write leaves a last record cut short: it is left
// out with a warning naming where, and the whole records before it replay.
TEST(RecordReplay, LeavesOutALastRecordCutShort) {
  ScratchDir dir;
  const uint64_t hash = HashEncodedPlanes(TestPlanes(1));
  const std::string whole = Record(hash, {0.25f, 0.5f});  // 20 bytes
  struct Case {
    std::string name;
    std::string bytes;
    std::string warning;
  };
  const Case cases[] = {
      {"header.bin", whole + Record(2, {1}).substr(0, 8),
       "the record at byte 20 needs 12 header bytes, 8 are left; it is left out."},
      {"values.bin", whole + Record(2, 3, {1, 2}),
       "the record at byte 20 holds 3 values (12 bytes), 8 bytes are left; it is left out."},
      {"huge.bin", whole + Record(2, 0x7fffffff, {}),
       "the record at byte 20 holds 2147483647 values (8589934588 bytes), 0 bytes are left; "
       "it is left out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    WriteFile(file, c.bytes);
    ::testing::internal::CaptureStderr();
    auto network = MakeBackend("recordreplay", "backend=fake,replay_file=" + file);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Replay file " + file + " is cut short: " + c.warning));
    auto computation = network->CreateComputation();
    computation->PushInput(TestPlanes(1));
    computation->Evaluate();
    EXPECT_EQ(computation->QValue(0), 0.25f);
    EXPECT_EQ(computation->DValue(0), 0.5f);
  }
}

TEST(RecordReplay, RefusesFilesItCannotUse) {
  ScratchDir dir;
  const std::string file = dir / "negative.bin";
  WriteFile(file, Record(2, -1, {}));
  EXPECT_EQ(
      ErrorOf([&] { MakeBackend("recordreplay", "backend=fake,replay_file=" + file); }),
      "Replay file " + file + " is corrupt: the record at byte 0 has the negative value count -1.");
  const std::string missing = dir / "missing.bin";
  EXPECT_EQ(ErrorOf([&] { MakeBackend("recordreplay", "backend=fake,replay_file=" + missing); }),
            "Cannot open replay file: " + missing);
  const std::string unwritable = dir / "no/such/dir/record.bin";
  EXPECT_EQ(ErrorOf([&] { MakeBackend("recordreplay", "backend=fake,record_file=" + unwritable); }),
            "Cannot open record file for appending: " + unwritable);
  // An empty file holds no records: every value replays as 0.
  const std::string empty = dir / "empty.bin";
  WriteFile(empty, "");
  auto network = MakeBackend("recordreplay", "backend=fake,replay_file=" + empty);
  auto computation = network->CreateComputation();
  computation->PushInput(TestPlanes(1));
  EXPECT_EQ(computation->QValue(0), 0.0f);
}

TEST(RecordReplay, ReportsRecordsItCouldNotWrite) {
  // /dev/full opens, and every write to it fails.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto network = MakeBackend("recordreplay", "backend=fake,record_file=/dev/full");
  auto computation = network->CreateComputation();
  computation->PushInput(TestPlanes(1));
  computation->Evaluate();
  computation->QValue(0);
  CaptureStderr();
  computation.reset();
  EXPECT_EQ(GetCapturedStderr(),
            "Records of 1 positions were not written: Could not write 16 bytes to record file "
            "/dev/full; the partial run could not be removed\n");
}

// A run that fails halfway is cut off again: the file holds whole records
// only. The file size limit makes the write stop after a few bytes.
TEST(RecordReplay, AFailedAppendLeavesTheFileAsItWas) {
  ScratchDir dir;
  const std::string file = dir / "record.bin";
  AppendRecordRun(file, Record(1, {1}));
  const std::string before = ReadFile(file);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string text = ErrorOf([&] {
    AppendRecordRun(file, Record(2, {2, 3, 4}) + Record(3, {5}));
  });
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(text,
            "Could not write 40 bytes to record file " + file + "; the partial run was removed");
  EXPECT_EQ(ReadFile(file), before);
}

// Callers on 1 to 8 threads share the sub-backends; every sample of every
// batch equals the random backend's.
TEST(RoundRobinConcurrent, GivesTheRandomBackendsValues) {
  auto random = MakeBackend("random", "seed=8");
  auto network = MakeBackend("roundrobin", "seed=8,backend=random,a,b,c");
  const std::vector<int> sizes = {1, 2, 17, 64, 255, 300};
  for (const int callers : {1, 2, 5, 8}) {
    SCOPED_TRACE("callers " + std::to_string(callers));
    EXPECT_EQ(MismatchesOfConcurrentCallers(network.get(), callers, sizes, random.get()), 0);
  }
}

// The reads of the evaluation cache for one position: Q, D, M, then the priors
// of its moves.
std::vector<float> ReadLikeTheCache(const NetworkComputation& computation, int sample) {
  std::vector<float> values = {computation.QValue(sample), computation.DValue(sample),
                               computation.MValue(sample)};
  for (int k = 0; k < 40; ++k)
    values.push_back(computation.PValue(sample, (k * 97 + sample) % 1858));
  return values;
}

// Record on several threads at once over the random backend, then replay:
// every value comes back exactly as the random backend gave it.
TEST(RecordReplayConcurrent, RecordThenReplayGivesTheRandomBackendsValues) {
  auto random = MakeBackend("random", "seed=5");
  const std::vector<int> sizes = {1, 2, 9, 64, 255, 300};
  for (const int threads : {1, 2, 4, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ScratchDir dir;
    const std::string file = dir / "record.bin";
    auto recorder = MakeBackend("recordreplay", "seed=5,backend=random,a,b,record_file=" + file);
    std::atomic<int> mismatches{0};
    auto run_all = [&](Network* network) {
      OnThreads(threads, [&](int t) {
        for (const int size : sizes) {
          auto computation = network->CreateComputation();
          auto expected = random->CreateComputation();
          for (int i = 0; i < size; ++i) {
            computation->PushInput(TestPlanes(t * 1000 + i));
            expected->PushInput(TestPlanes(t * 1000 + i));
          }
          computation->Evaluate();
          expected->Evaluate();
          for (int i = 0; i < size; ++i) {
            if (ReadLikeTheCache(*computation, i) != ReadLikeTheCache(*expected, i)) ++mismatches;
          }
        }
      });
    };
    run_all(recorder.get());
    recorder.reset();
    EXPECT_EQ(mismatches, 0);

    auto replayer = MakeBackend("recordreplay", "backend=fake,replay_file=" + file);
    run_all(replayer.get());
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
}  // namespace vantal
