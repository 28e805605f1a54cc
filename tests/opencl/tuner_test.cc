// The SGEMM tuner and its tuning file: the search spaces, the line format,
// damaged lines, and real tuning runs on a reduced space (the default space
// takes minutes on a CPU device; bench/ runs it).

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "neural/opencl/opencl.h"
#include "neural/opencl/opencltuner.h"
#include "opencl_test_util.h"

namespace vantal::opencl {
namespace {

size_t ValidCount(bool exhaustive) {
  const TunerSpace space = DefaultTunerSpace(exhaustive);
  size_t valid = 0;
  for (size_t i = 0; i < TunerSpaceSize(space); ++i) {
    valid += IsValidConfig(TunerConfigFromIndex(space, i), exhaustive);
  }
  return valid;
}

TEST(OpenCLTunerTest, SearchSpacesHaveTheirValidCounts) {
  EXPECT_EQ(TunerSpaceSize(DefaultTunerSpace(false)), 26244u);
  EXPECT_EQ(ValidCount(false), 578u);
  EXPECT_EQ(ValidCount(true), 83232u);
}

TEST(OpenCLTunerTest, ConfigTextsAndIndexOrder) {
  const TunerSpace space = DefaultTunerSpace(false);
  // The first parameter (MWG) varies fastest.
  EXPECT_EQ(TunerConfigFromIndex(space, 0).at("MWG"), 16);
  EXPECT_EQ(TunerConfigFromIndex(space, 1).at("MWG"), 32);
  EXPECT_EQ(TunerConfigFromIndex(space, 3).at("MWG"), 16);
  EXPECT_EQ(TunerConfigFromIndex(space, 3).at("NWG"), 32);
  const TunerConfig config = testing::SmallTiles();
  EXPECT_EQ(TunerConfigDefines(config),
            " -DKWG=16 -DKWI=2 -DMDIMA=8 -DMDIMC=8 -DMWG=16 -DNDIMB=8 -DNDIMC=8 -DNWG=16 -DSA=0 "
            "-DSB=0 -DSTRM=0 -DSTRN=0 -DVWM=1 -DVWN=1");
  EXPECT_EQ(TunerConfigText(config),
            "KWG=16 KWI=2 MDIMA=8 MDIMC=8 MWG=16 NDIMB=8 NDIMC=8 NWG=16 SA=0 SB=0 STRM=0 "
            "STRN=0 VWM=1 VWN=1");
  EXPECT_EQ(ParseTunerDefines(TunerConfigDefines(config)), config);
}

TEST(OpenCLTunerTest, TuningLinesMatchOnlyTheirSizeAndDevice) {
  const std::string device = "OpenCL: Vendor Device @ 1000MHz";
  const std::string line = TuningLine(64, 512, 64, " -DA=1", device);
  EXPECT_EQ(line, "0;XgemmBatched;64;512;64;16; -DA=1;OpenCL: Vendor Device @ 1000MHz");
  const std::pair<std::string, std::string> cases[] = {
      {line, " -DA=1"},
      {line + ";", " -DA=1"},
      {line + ";;", ""},
      {TuningLine(64, 256, 64, " -DA=1", device), ""},
      {TuningLine(32, 512, 64, " -DA=1", device), ""},
      {TuningLine(64, 512, 64, " -DA=1", device + " "), ""},
      {"1;XgemmBatched;64;512;64;16; -DA=1;" + device, ""},
      {"0;XgemmBatched;64;512;64;8; -DA=1;" + device, ""},
      {"0;XgemmBatched;64;512;64;16", ""},
      {"", ""},
  };
  for (const auto& [text, defines] : cases) {
    EXPECT_EQ(MatchTuningLine(text, 64, 512, 64, device), defines) << text;
  }
}

// Only a complete, runnable configuration is accepted from a file.
TEST(OpenCLTunerTest, DefinesFromAFileMustFormARunnableConfiguration) {
  const std::string good = TunerConfigDefines(testing::StagedVectorTiles());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  EXPECT_TRUE(ParseTunerDefines(good).has_value());
  const std::string bad[] = {
      "",
      replaced(" -DVWN=4", ""),                  // missing
      replaced(" -DVWN=4", " -DVWN=4 -DVWN=4"),  // twice
      replaced("-DMWG=64", "-DMWG=abc"),         // not a number
      replaced("-DMWG=64", "-DMWG=-64"),         // negative
      replaced("-DMWG=64", "-DMWG=999999999"),   // absurd
      replaced("-DMWG=64", "-DMWG=48"),          // not divisible by MDIMC x VWM
      replaced("-DVWM=4", "-DVWM=3"),            // no such vector
      replaced("-DSA=1", "-DSA=2"),              // a switch
      replaced("-DKWI=2", "-DKWI=3"),            // does not divide KWG
      replaced("-DMDIMA=16", "-DMDIMA=12"),      // does not divide the work-group
      replaced("-DMWG=64", "-DXYZ=64"),          // unknown name
      good + " junk",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseTunerDefines(text)) << text;
}

TunerConfig With(TunerConfig config, const std::map<std::string, int>& changes) {
  for (const auto& [name, value] : changes) config.insert_or_assign(name, value);
  return config;
}

// Large tiles that pass the defines' own checks: B staged in 1 MiB of local
// memory (plus one vector of A), PoCL's local memory on this machine.
TunerConfig HugeTiles() {
  return {{"KWG", 1024}, {"KWI", 32},  {"MDIMA", 2}, {"MDIMC", 2}, {"MWG", 512},
          {"NDIMB", 4},  {"NDIMC", 4}, {"NWG", 256}, {"SA", 0},    {"SB", 1},
          {"STRM", 0},   {"STRN", 1},  {"VWM", 4},   {"VWN", 4}};
}

// Valid in the exhaustive space only (SA differs from SB, MDIMA from MDIMC).
TunerConfig ExhaustiveOnlyTiles() {
  return With(testing::SmallTiles(), {{"MDIMA", 16}, {"SA", 1}, {"STRM", 1}});
}

// Staged B tiles wide enough to need more local memory than `limits` has
// (outside the tuner's spaces, as any such tile is on a device with the
// local memory of PoCL's).
TunerConfig OverLocalMemory(const SgemmDeviceLimits& limits) {
  const uint64_t floats = limits.local_memory / sizeof(float);
  const int nwg = static_cast<int>((floats / 32 / 64 + 1) * 64);
  return With(testing::SmallTiles(), {{"KWG", 32}, {"NWG", nwg}, {"SB", 1}});
}

TEST(OpenCLTunerTest, TunerChoicesAreInItsSpacesAndFitTheDevice) {
  const SgemmDeviceLimits live = DeviceLimitsOf(testing::ChosenDevice());
  ASSERT_GE(live.max_item_sizes.size(), 2u);
  ASSERT_GT(live.local_memory, 0u);
  const TunerConfig staged = testing::StagedVectorTiles();  // 16 x 16 work-items
  EXPECT_EQ(SgemmLocalMemory(testing::SmallTiles()), 2 * sizeof(float));
  EXPECT_EQ(SgemmLocalMemory(staged), (32 * 64 + 32 * 64) * sizeof(float));
  EXPECT_EQ(SgemmLocalMemory(HugeTiles()), (4 + 1024 * 256) * sizeof(float));
  ASSERT_GT(SgemmLocalMemory(OverLocalMemory(live)), live.local_memory);

  auto limited = [&](uint64_t local_memory, size_t workgroup, size_t items0, size_t items1) {
    SgemmDeviceLimits limits = live;
    limits.local_memory = local_memory;
    limits.max_workgroup_size = workgroup;
    limits.max_item_sizes[0] = items0;
    limits.max_item_sizes[1] = items1;
    return limits;
  };
  const uint64_t staged_local = SgemmLocalMemory(staged);
  struct Case {
    const char* what;
    TunerConfig config;
    SgemmDeviceLimits limits;
    bool fits, choice;
  };
  const Case cases[] = {
      {"default space", staged, live, true, true},
      {"exhaustive space (KWG 16)", testing::SmallTiles(), live, true, true},
      {"exhaustive space only", ExhaustiveOnlyTiles(), live, true, true},
      {"large tiles", HugeTiles(), live, SgemmLocalMemory(HugeTiles()) <= live.local_memory, false},
      {"over the device's local memory", OverLocalMemory(live), live, false, false},
      {"MWG 128", With(testing::SmallTiles(), {{"MWG", 128}}), live, true, false},
      {"KWI 4", With(testing::SmallTiles(), {{"KWI", 4}}), live, true, false},
      {"4 x 4 work-items",
       With(testing::SmallTiles(), {{"MDIMC", 4}, {"NDIMC", 4}, {"MDIMA", 4}, {"NDIMB", 4}}), live,
       true, false},
      {"candidates, not divisible", With(testing::SmallTiles(), {{"VWM", 4}}), live, true, false},
      {"local memory one byte short", staged,
       limited(staged_local - 1, live.max_workgroup_size, 16, 16), false, false},
      {"local memory exactly", staged, limited(staged_local, 256, 16, 16), true, true},
      {"work-group limit 255", staged, limited(staged_local, 255, 16, 16), false, false},
      {"dimension 0 limit 8", staged, limited(staged_local, 256, 8, 16), false, false},
      {"dimension 1 limit 8", staged, limited(staged_local, 256, 16, 8), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitsDevice(c.config, c.limits), c.fits) << c.what;
    EXPECT_EQ(IsTunerChoice(c.config, c.limits), c.choice) << c.what;
  }
}

// The tuner's check of a product: every element, NaN included, and the
// mean squared error; the padding is not compared.
TEST(OpenCLTunerTest, ProductCheckRejectsAnyWrongElement) {
  const size_t m = 64, n = 32, m_ceil = 72, n_ceil = 40;
  std::vector<float> reference(16 * m * n);
  for (size_t i = 0; i < reference.size(); ++i) reference[i] = static_cast<float>(i % 7) - 3.0f;
  // The device's layout: 16 matrices of n_ceil columns of m_ceil, NaN padding.
  auto device = [&](float noise) {
    std::vector<float> d(16 * m_ceil * n_ceil, std::numeric_limits<float>::quiet_NaN());
    for (size_t b = 0; b < 16; ++b) {
      for (size_t j = 0; j < n; ++j) {
        for (size_t i = 0; i < m; ++i) {
          d[b * n_ceil * m_ceil + j * m_ceil + i] = reference[b * n * m + j * m + i] + noise;
        }
      }
    }
    return d;
  };
  auto changed = [&](size_t b, size_t j, size_t i, float value) {
    std::vector<float> d = device(0.0f);
    d[b * n_ceil * m_ceil + j * m_ceil + i] = value;
    return d;
  };
  const std::pair<const char*, std::vector<float>> matching[] = {
      {"exact", device(0.0f)},
      {"rounding", device(1e-5f)},
  };
  for (const auto& [what, d] : matching) {
    EXPECT_TRUE(SgemmResultMatches(reference, d, m, n, m_ceil, n_ceil)) << what;
  }
  const float last = reference[15 * n * m + 31 * m + 63];
  const std::pair<const char*, std::vector<float>> wrong[] = {
      {"one NaN", changed(15, 31, 63, std::numeric_limits<float>::quiet_NaN())},
      {"one infinity", changed(0, 0, 0, std::numeric_limits<float>::infinity())},
      {"one element off by 0.5 (a small mean squared error)", changed(15, 31, 63, last + 0.5f)},
      {"every element off by 0.011", device(0.011f)},
  };
  for (const auto& [what, d] : wrong) {
    EXPECT_FALSE(SgemmResultMatches(reference, d, m, n, m_ceil, n_ceil)) << what;
  }
}

// The space of that one configuration.
TunerSpace SpaceOf(const TunerConfig& config) {
  TunerSpace space;
  for (const auto& [name, value] : config) space.push_back({name, {value}});
  return space;
}

// A space of four configurations for m = k = 16: two of them pad K past M,
// which the tuner's error check must reject.
TunerSpace ReducedSpace() {
  TunerSpace space = SpaceOf(testing::SmallTiles());
  for (TunerParameter& p : space) {
    if (p.name == "MWG" || p.name == "KWG") p.values = {16, 32};
  }
  return space;
}

struct InitResult {
  std::string log;
  std::string error;
  std::vector<size_t> tiles;
};

InitResult Initialize(const OpenCLParams& params, int channels) {
  OpenCLContext context;
  InitResult result;
  ::testing::internal::CaptureStderr();
  result.error = ErrorOf([&] { context.Initialize(channels, params); });
  result.log = ::testing::internal::GetCapturedStderr();
  if (result.error == kNoException) result.tiles = context.GetSgemmTuners();
  return result;
}

int CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) count += line.find(part) != std::string::npos;
  return count;
}

// A tuning run stores a line that the next start uses without tuning; lines
// of other devices and damaged lines are ignored when loading and other
// devices' lines kept when storing; force_tune replaces this device's line.
TEST(OpenCLTunerTest, TuningRunStoresALineThatTheNextStartUses) {
  ScratchDir dir;
  OpenCLParams params;
  params.tuner_file = dir / "tuning";
  params.tune_batch_size = 2;
  params.tuner_space = ReducedSpace();
  const int channels = 16;
  const std::string device = DeviceTuningName(testing::ChosenDevice());
  const std::string other = TuningLine(16, 32, 16, " -DMWG=16", "OpenCL: Other @ 1MHz");
  const std::string good = TunerConfigDefines(testing::SmallTiles());
  std::string bad_number = good;
  bad_number.replace(bad_number.find("-DMWG=16"), 8, "-DMWG=1x");
  WriteFile(params.tuner_file, other + "\n" + "0;XgemmBatched;16;32;16\n" +
                                   TuningLine(16, 32, 16, bad_number, device) + "\n" +
                                   TuningLine(16, 32, 16, " -DMWG=16 -DNWG=16", device) + "\n");

  const InitResult tuned = Initialize(params, channels);
  ASSERT_EQ(tuned.error, kNoException) << tuned.log;
  EXPECT_EQ(
      CountLines(tuned.log, "Ignoring damaged tuning line (" + params.tuner_file + " line 2)"), 1)
      << tuned.log;
  EXPECT_EQ(CountLines(tuned.log, "Ignoring unusable SGEMM tuning"), 2) << tuned.log;
  EXPECT_EQ(CountLines(tuned.log, "Started OpenCL SGEMM tuner with batch size 2."), 1);
  EXPECT_EQ(CountLines(tuned.log, "Will try 4 valid configurations."), 1);
  EXPECT_GE(CountLines(tuned.log, " us ("), 1) << tuned.log;
  // Padding K past M makes the test product wrong, so the choice pads both alike.
  ASSERT_EQ(tuned.tiles.size(), 7u);
  EXPECT_EQ(tuned.tiles[0], tuned.tiles[2]) << tuned.log;

  // Other devices' lines and lines that are not this size's stay; this
  // device's old lines for the size go.
  const std::string file = ReadFile(params.tuner_file);
  const std::string new_line = file.substr(file.rfind('\n', file.size() - 2) + 1);
  EXPECT_EQ(file, other + "\n0;XgemmBatched;16;32;16\n" + new_line);
  EXPECT_TRUE(new_line.starts_with("0;XgemmBatched;16;32;16;16; -DKWG=")) << new_line;
  EXPECT_TRUE(new_line.ends_with(";" + device + "\n")) << new_line;

  const InitResult loaded = Initialize(params, channels);
  ASSERT_EQ(loaded.error, kNoException) << loaded.log;
  EXPECT_EQ(CountLines(loaded.log, "Loaded existing SGEMM tuning for batch size 2."), 1);
  EXPECT_EQ(CountLines(loaded.log, "Started OpenCL SGEMM tuner"), 0) << loaded.log;
  EXPECT_EQ(loaded.tiles, tuned.tiles);

  // With tune_only and a line in the file the start goes on normally.
  OpenCLParams only = params;
  only.tune_only = true;
  EXPECT_EQ(Initialize(only, channels).error, kNoException);

  OpenCLParams forced = params;
  forced.force_tune = true;
  forced.tuner_space = SpaceOf(testing::SmallTiles());
  const InitResult retuned = Initialize(forced, channels);
  ASSERT_EQ(retuned.error, kNoException) << retuned.log;
  EXPECT_EQ(CountLines(retuned.log, "Will try 1 valid configurations."), 1);
  const std::string after = ReadFile(params.tuner_file);
  EXPECT_EQ(CountLines(after, device), 1) << after;
  EXPECT_EQ(CountLines(after, good + ";" + device), 1) << after;
  EXPECT_EQ(CountLines(after, other), 1) << after;
}

TEST(OpenCLTunerTest, FailuresAreExceptionsOrReportedLines) {
  ScratchDir dir;
  OpenCLParams params;
  params.tuner_file = dir / "tuning";
  params.tune_batch_size = 1;
  // No configuration compiles: the tuner fails the network's construction.
  TunerConfig no_such_vector = testing::SmallTiles();
  no_such_vector["VWM"] = 3;
  params.tuner_space = SpaceOf(no_such_vector);
  const InitResult none = Initialize(params, 16);
  EXPECT_EQ(none.error, "Tuner failed to find working configuration.");
  EXPECT_NE(none.log.find("Failed to find a working configuration.\nCheck your OpenCL drivers."),
            std::string::npos)
      << none.log;

  // A tuning file that cannot be written: reported, and the result is used.
  params.tuner_space = SpaceOf(testing::SmallTiles());
  params.tuner_file = dir / "missing-directory/tuning";
  const InitResult unsaved = Initialize(params, 16);
  EXPECT_EQ(unsaved.error, kNoException) << unsaved.log;
  EXPECT_NE(unsaved.log.find("Could not save the tuning result.\nDo I have write permissions on " +
                             params.tuner_file + "?\n"),
            std::string::npos)
      << unsaved.log;
}

// The tiles OpenCLContext takes from a configuration (GetSgemmTuners order).
std::vector<size_t> TilesOf(const TunerConfig& c) {
  return {size_t(c.at("MWG")), size_t(c.at("NWG")),   size_t(c.at("KWG")),  size_t(c.at("VWM")),
          size_t(c.at("VWN")), size_t(c.at("MDIMC")), size_t(c.at("NDIMC"))};
}

// A line from the file is used only when the tuner could have chosen its
// configuration for this device; the others get the damaged defines'
// message and the start tunes (here on a one-configuration space). Lines
// with CRLF ends are read as their LF form.
TEST(OpenCLTunerTest, TuningLinesAreUsedOnlyForConfigurationsTheTunerCouldChoose) {
  const cl::Device chosen = testing::ChosenDevice();
  const std::string device = DeviceTuningName(chosen);
  const SgemmDeviceLimits live = DeviceLimitsOf(chosen);
  const int channels = 16;
  auto line = [&](const TunerConfig& config) {
    return TuningLine(channels, 16, channels, TunerConfigDefines(config), device);
  };
  const TunerConfig staged = testing::StagedVectorTiles();
  struct Case {
    const char* what;
    std::string file;
    std::vector<int> skipped;           // line numbers
    std::optional<TunerConfig> loaded;  // nullopt: tuned
  };
  const Case cases[] = {
      {"large tiles", line(HugeTiles()) + "\n", {1}, std::nullopt},
      {"over the device's local memory", line(OverLocalMemory(live)) + "\n", {1}, std::nullopt},
      {"MWG 128", line(With(testing::SmallTiles(), {{"MWG", 128}})) + "\n", {1}, std::nullopt},
      {"KWI 4", line(With(testing::SmallTiles(), {{"KWI", 4}})) + "\n", {1}, std::nullopt},
      {"candidates, not divisible",
       line(With(testing::SmallTiles(), {{"VWM", 4}})) + "\n",
       {1},
       std::nullopt},
      {"skipped, then a good line", line(HugeTiles()) + "\n" + line(staged) + "\n", {1}, staged},
      {"default space", line(staged) + "\n", {}, staged},
      {"exhaustive space only", line(ExhaustiveOnlyTiles()) + "\n", {}, ExhaustiveOnlyTiles()},
      {"CRLF", line(staged) + "\r\n", {}, staged},
      {"CRLF, large tiles first", line(HugeTiles()) + "\r\n" + line(staged) + "\r\n", {1}, staged},
      {"CRLF, last line without a line break", "\r\n" + line(staged) + "\r", {}, staged},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    OpenCLParams params;
    params.tuner_file = dir / "tuning";
    params.tune_batch_size = 1;
    params.tuner_space = SpaceOf(testing::SmallTiles());
    WriteFile(params.tuner_file, c.file);
    const InitResult result = Initialize(params, channels);
    ASSERT_EQ(result.error, kNoException) << c.what << "\n" << result.log;
    for (int number : c.skipped) {
      EXPECT_EQ(CountLines(result.log, "Ignoring unusable SGEMM tuning (" + params.tuner_file +
                                           " line " + std::to_string(number) + "): -DKWG="),
                1)
          << c.what << "\n"
          << result.log;
    }
    EXPECT_EQ(CountLines(result.log, "Ignoring"), static_cast<int>(c.skipped.size()))
        << c.what << "\n"
        << result.log;
    EXPECT_EQ(CountLines(result.log, "Loaded existing SGEMM tuning for batch size 1."),
              c.loaded ? 1 : 0)
        << c.what << "\n"
        << result.log;
    EXPECT_EQ(CountLines(result.log, "Started OpenCL SGEMM tuner"), c.loaded ? 0 : 1)
        << c.what << "\n"
        << result.log;
    EXPECT_EQ(result.tiles, TilesOf(c.loaded.value_or(testing::SmallTiles()))) << c.what;
  }
}

// A configuration the device cannot run is never built or run by the
// tuner (PoCL would end the process), yet it counts as valid.
TEST(OpenCLTunerTest, TunerSkipsConfigurationsTheDeviceCannotRun) {
  const SgemmDeviceLimits live = DeviceLimitsOf(testing::ChosenDevice());
  // With SA and SB, NWG = `wide` needs more local memory than the device has.
  const uint64_t floats = live.local_memory / sizeof(float);
  const int wide = static_cast<int>(((floats - 16 * 16) / 16 / 16 + 1) * 16);
  const TunerConfig staged = With(testing::SmallTiles(), {{"SA", 1}, {"SB", 1}});
  ASSERT_GT(SgemmLocalMemory(With(staged, {{"NWG", wide}})), live.local_memory);
  ASSERT_TRUE(FitsDevice(staged, live));
  TunerSpace space = SpaceOf(staged);
  for (TunerParameter& p : space) {
    if (p.name == "NWG") p.values = {wide, 16};
  }
  ScratchDir dir;
  OpenCLParams params;
  params.tuner_file = dir / "tuning";
  params.tune_batch_size = wide / 16;  // n = wide: the test matrices hold the wide tile
  params.tuner_space = space;
  const InitResult result = Initialize(params, 16);
  ASSERT_EQ(result.error, kNoException) << result.log;
  EXPECT_EQ(CountLines(result.log, "Will try 2 valid configurations."), 1) << result.log;
  EXPECT_EQ(CountLines(result.log, "(2/2) "), 1) << result.log;
  EXPECT_EQ(result.tiles, TilesOf(staged));
}

}  // namespace
}  // namespace vantal::opencl

namespace vantal::opencl {
namespace {

// tune_only ends the process with status 0 once the result is stored. The
// child of the death test runs this test again up to EXPECT_EXIT, so the
// tuning file has a fixed name both see.
TEST(OpenCLTunerDeathTest, TuneOnlyEndsTheProcessAfterStoringTheResult) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OpenCLParams params;
  params.tuner_file = ZQ4_BUILD_DIR "/tests/opencl-tune-only-tuning";
  params.tune_only = true;
  params.tune_batch_size = 1;
  params.tuner_space = SpaceOf(testing::SmallTiles());
  std::remove(params.tuner_file.c_str());
  EXPECT_EXIT(
      {
        OpenCLContext context;
        context.Initialize(16, params);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "Will try 1 valid configurations.");
  const std::string file = ReadFile(params.tuner_file);
  EXPECT_EQ(CountLines(file, DeviceTuningName(testing::ChosenDevice())), 1) << file;
  std::remove(params.tuner_file.c_str());
}

}  // namespace
}  // namespace vantal::opencl
