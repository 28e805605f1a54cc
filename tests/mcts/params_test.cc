#include "mcts/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/edition.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// Every search option's UCI line with its default, in registration order;
// the comment marks the twelve hidden ones.
const std::vector<std::string> kAllLines = {
    "option name MinibatchSize type spin default 256 min 1 max 1024",
    "option name MaxPrefetch type spin default 32 min 0 max 1024",
    "option name CPuct type string default 2.800000",
    "option name CPuctBase type string default 19652.000000",
    "option name CPuctAtRoot type string default 2.800000",
    "option name CPuctBaseAtRoot type string default 18368.000000",
    "option name CPuctFactorAtRoot type string default 2.000000",
    "option name RootHasOwnCpuctParams type check default true",  // hidden
    "option name TwoFoldDraws type check default true",
    "option name CPuctFactor type string default 2.000000",
    "option name Temperature type string default 0.000000",               // hidden
    "option name TempDecayMoves type spin default 0 min 0 max 640",       // hidden
    "option name TempDecayDelayMoves type spin default 0 min 0 max 100",  // hidden
    "option name TempCutoffMove type spin default 0 min 0 max 1000",      // hidden
    "option name TempEndgame type string default 0.000000",               // hidden
    "option name TempValueCutoff type string default 100.000000",         // hidden
    "option name TempVisitOffset type string default 0.000000",           // hidden
    "option name DirichletNoiseEpsilon type string default 0.000000",     // hidden
    "option name DirichletNoiseAlpha type string default 0.300000",       // hidden
    "option name VerboseMoveStats type check default false",
    "option name LogLiveStats type check default false",  // hidden
    "option name FpuStrategy type combo default reduction var reduction var absolute",
    "option name FpuValue type string default 0.740000",
    "option name FpuStrategyAtRoot type combo default same var reduction var absolute var same",
    "option name FpuValueAtRoot type string default 0.700000",
    "option name CacheHistoryLength type spin default 0 min 0 max 7",
    "option name PolicyTemperature type string default 1.850000",
    "option name MaxCollisionEvents type spin default 32 min 1 max 1024",
    "option name MaxCollisionVisits type spin default 9999 min 1 max 1000000",
    "option name OutOfOrderEval type check default true",
    "option name MaxOutOfOrderEvalsFactor type string default 1.000000",
    "option name StickyEndgames type check default true",
    "option name SyzygyFastPlay type check default true",
    "option name MultiPV type spin default 1 min 1 max 500",
    "option name PerPVCounters type check default false",
    "option name ScoreType type combo default centipawn var centipawn var centipawn_with_drawscore "
    "var centipawn_2019 var centipawn_2018 var win_percentage var Q var W-L",
    "option name HistoryFill type combo default fen_only var no var fen_only var always",
    "option name MovesLeftMaxEffect type string default 0.100000",
    "option name MovesLeftThreshold type string default 1.000000",
    "option name MovesLeftSlope type string default 0.005000",
    "option name MovesLeftConstantFactor type string default 0.000000",
    "option name MovesLeftScaledFactor type string default 0.000000",
    "option name MovesLeftQuadraticFactor type string default 1.000000",
    "option name DisplayCacheUsage type check default false",  // hidden
    "option name MaxConcurrentSearchers type spin default 1 min 0 max 128",
    "option name DrawScoreSideToMove type spin default 0 min -100 max 100",
    "option name DrawScoreOpponent type spin default 0 min -100 max 100",
    "option name DrawScoreWhite type spin default 0 min -100 max 100",
    "option name DrawScoreBlack type spin default 0 min -100 max 100",
    "option name NodesPerSecondLimit type string default 0.000000",
    "option name SolidTreeThreshold type spin default 100 min 1 max 2000000000",
};

bool IsHidden(const std::string& line) {
  for (const char* name :
       {"RootHasOwnCpuctParams", "Temperature ", "TempDecayMoves", "TempDecayDelayMoves",
        "TempCutoffMove", "TempEndgame", "TempValueCutoff", "TempVisitOffset",
        "DirichletNoiseEpsilon", "DirichletNoiseAlpha", "LogLiveStats", "DisplayCacheUsage"}) {
    if (line.find(std::string("option name ") + name) == 0) return true;
  }
  return false;
}

class SearchOptionsTest : public ::testing::Test {
 protected:
  SearchOptionsTest() { SearchConfig::AddOptions(&parser_); }
  void Set(const std::string& name, const std::string& value) {
    parser_.ApplyUciSetOption(name, value);
  }
  SearchConfig Config() const { return ReadSearchConfig(parser_.ContextDict()); }

  OptionsParser parser_;
};

TEST_F(SearchOptionsTest, UciLinesShowTheVisibleOptionsWithDefaults) {
  std::vector<std::string> visible;
  for (const auto& line : kAllLines) {
    if (!IsHidden(line)) visible.push_back(line);
  }
  ASSERT_EQ(visible.size(), 39u);
  EXPECT_EQ(parser_.UciOptionLines(), visible);
  parser_.UnhideAll();
  EXPECT_EQ(parser_.UciOptionLines(), kAllLines);
}

TEST_F(SearchOptionsTest, VerboseMoveStatsHasTheShortFlagV) {
  EXPECT_TRUE(parser_.ParseCommandLineFlags({"-v"}, CommandLineInfo{}));
  EXPECT_TRUE(parser_.ContextDict().ReadBool(SearchConfig::kVerboseStatsId));
}

TEST_F(SearchOptionsTest, DefaultsReadIntoTheConfig) {
  const SearchConfig config = Config();
  EXPECT_EQ(config.minibatch_size, 256);
  EXPECT_FLOAT_EQ(config.cpuct, 2.8f);
  EXPECT_FLOAT_EQ(config.cpuct_base_at_root, 18368.0f);
  EXPECT_FLOAT_EQ(config.cpuct_factor_at_root, 2.0f);
  EXPECT_FALSE(config.fpu_absolute);
  EXPECT_FLOAT_EQ(config.fpu_value, 0.74f);
  EXPECT_FLOAT_EQ(config.fpu_value_at_root, 0.74f);  // "same" at the root.
  EXPECT_EQ(config.history_fill, SearchConfig::HistoryFill::kFenOnly);
  EXPECT_EQ(config.max_out_of_order_evals, 256);
  EXPECT_EQ(config.max_concurrent_searchers, 1);
  EXPECT_EQ(config.solid_tree_threshold, 100);
  EXPECT_FLOAT_EQ(config.policy_softmax_temp, 1.85f);
  EXPECT_FLOAT_EQ(config.moves_left_quadratic_factor, 1.0f);
  EXPECT_EQ(config.multipv, 1);
  EXPECT_EQ(config.score_type, "centipawn");
  EXPECT_TRUE(config.two_fold_draws);
  EXPECT_EQ(config.max_prefetch, 32);
  EXPECT_FLOAT_EQ(config.temp_value_cutoff, 100.0f);
  EXPECT_EQ(config.temp_endgame, 0.0f);
  // The config is a copy: a later change reaches only the next one.
  Set("TempEndgame", "0.5");
  EXPECT_EQ(config.temp_endgame, 0.0f);
  EXPECT_EQ(Config().temp_endgame, 0.5f);
}

TEST_F(SearchOptionsTest, RootWithoutOwnParamsUsesTheNonRootValues) {
  Set("CPuct", "1.5");
  Set("CPuctBase", "500");
  Set("CPuctFactor", "3");
  Set("CPuctAtRoot", "9");
  Set("CPuctBaseAtRoot", "9000");
  Set("CPuctFactorAtRoot", "9");
  EXPECT_FLOAT_EQ(Config().cpuct_at_root, 9.0f);
  Set("RootHasOwnCpuctParams", "false");
  const SearchConfig config = Config();
  EXPECT_FLOAT_EQ(config.cpuct_at_root, 1.5f);
  EXPECT_FLOAT_EQ(config.cpuct_base_at_root, 500.0f);
  EXPECT_FLOAT_EQ(config.cpuct_factor_at_root, 3.0f);
}

TEST_F(SearchOptionsTest, FpuAtRoot) {
  struct Case {
    const char* strategy;
    const char* at_root;
    bool absolute_at_root;
    float value_at_root;
  };
  const Case cases[] = {
      {"absolute", "same", true, 1.0f},
      {"reduction", "same", false, 1.0f},
      {"reduction", "absolute", true, -0.5f},
      {"absolute", "reduction", false, -0.5f},
  };
  for (const auto& c : cases) {
    Set("FpuStrategy", c.strategy);
    Set("FpuValue", "1.0");
    Set("FpuStrategyAtRoot", c.at_root);
    Set("FpuValueAtRoot", "-0.5");
    const SearchConfig config = Config();
    EXPECT_EQ(config.fpu_absolute_at_root, c.absolute_at_root) << c.at_root;
    EXPECT_FLOAT_EQ(config.fpu_value_at_root, c.value_at_root) << c.at_root;
    EXPECT_FLOAT_EQ(config.fpu_value, 1.0f);
  }
}

TEST_F(SearchOptionsTest, DrawScoresAreCheckedInWholeHundredths) {
  struct Case {
    const char *stm, *opponent, *white, *black;
    bool accepted;
  };
  const Case cases[] = {
      {"60", "-40", "40", "0", true},  // 0.6 + 0.4 = 1.0 exactly.
      {"60", "-40", "41", "0", false},   {"-100", "0", "0", "0", true},
      {"30", "70", "0", "-31", false},   {"0", "0", "-50", "50", true},
      {"50", "-50", "-50", "51", false},
  };
  for (const auto& c : cases) {
    Set("DrawScoreSideToMove", c.stm);
    Set("DrawScoreOpponent", c.opponent);
    Set("DrawScoreWhite", c.white);
    Set("DrawScoreBlack", c.black);
    if (c.accepted) {
      EXPECT_NO_THROW(Config()) << c.stm << " " << c.opponent << " " << c.white;
    } else {
      try {
        Config();
        ADD_FAILURE() << "accepted " << c.stm << " " << c.opponent << " " << c.white;
      } catch (const Exception& e) {
        EXPECT_STREQ(
            e.what(),
            "max{|sidetomove|+|opponent|} + max{|white|+|black|} draw score must be <= 100");
      }
    }
  }
  Set("DrawScoreSideToMove", "60");
  Set("DrawScoreOpponent", "-40");
  Set("DrawScoreWhite", "40");
  Set("DrawScoreBlack", "0");
  const SearchConfig config = Config();
  EXPECT_FLOAT_EQ(config.draw_score_sidetomove, 0.6f);
  EXPECT_FLOAT_EQ(config.draw_score_opponent, -0.4f);
  EXPECT_FLOAT_EQ(config.draw_score_white, 0.4f);
  EXPECT_FLOAT_EQ(config.draw_score_black, 0.0f);
}

TEST_F(SearchOptionsTest, OutOfOrderLimitIsAtLeastOne) {
  Set("MaxOutOfOrderEvalsFactor", "0");
  EXPECT_EQ(Config().max_out_of_order_evals, 1);
  Set("MaxOutOfOrderEvalsFactor", "1.5");
  EXPECT_EQ(Config().max_out_of_order_evals, 384);
  Set("MinibatchSize", "7");
  Set("MaxOutOfOrderEvalsFactor", "0.5");
  EXPECT_EQ(Config().max_out_of_order_evals, 3);
}

TEST_F(SearchOptionsTest, HistoryFillModes) {
  const std::pair<const char*, SearchConfig::HistoryFill> cases[] = {
      {"no", SearchConfig::HistoryFill::kNo},
      {"fen_only", SearchConfig::HistoryFill::kFenOnly},
      {"always", SearchConfig::HistoryFill::kAlways},
  };
  for (const auto& [text, mode] : cases) {
    Set("HistoryFill", text);
    EXPECT_EQ(Config().history_fill, mode) << text;
  }
}

TEST_F(SearchOptionsTest, ValuesOutsideTheRangesAreRefused) {
  EXPECT_THROW(Set("MinibatchSize", "0"), Exception);
  EXPECT_THROW(Set("SolidTreeThreshold", "0"), Exception);
  EXPECT_THROW(Set("CPuct", "100.5"), Exception);
  EXPECT_THROW(Set("ScoreType", "centipawns"), Exception);
  EXPECT_NO_THROW(Set("ScoreType", "W-L"));
}

TEST(SearchConfigWithoutOptions, ReadingUndeclaredOptionsThrows) {
  OptionsDict empty;
  EXPECT_THROW(ReadSearchConfig(empty), Exception);
}

// zq4-blas and zq4-opencl declare the older, smaller option set; their
// searches read the missing ones as defaults.
TEST(SearchOptionsLegacy, OlderSetLacksTheNewerOptions) {
  Edition legacy = CurrentEdition();
  legacy.legacy_search_options = true;
  const ScopedEdition scoped(legacy);
  OptionsParser parser;
  SearchConfig::AddOptions(&parser);
  parser.UnhideAll();
  const auto lines = parser.UciOptionLines();
  EXPECT_EQ(lines.size(), 51u - 18u);
  for (const auto& line : lines) {
    for (const char* absent :
         {"DrawScore", "MovesLeft", "SolidTreeThreshold", "TwoFoldDraws", "NodesPerSecondLimit",
          "MaxConcurrentSearchers", "CPuctAtRoot", "CPuctBaseAtRoot", "CPuctFactorAtRoot",
          "RootHasOwnCpuctParams", "centipawn_2019", "centipawn_with_drawscore"}) {
      EXPECT_EQ(line.find(absent), std::string::npos) << line;
    }
  }
  EXPECT_THAT(lines,
              ::testing::Contains("option name FpuValueAtRoot type string default 0.700000"));
  const SearchConfig config = ReadSearchConfig(parser.ContextDict());
  EXPECT_FLOAT_EQ(config.cpuct_at_root, 2.8f);
  EXPECT_FLOAT_EQ(config.cpuct_base_at_root, 19652.0f);
  EXPECT_EQ(config.draw_score_sidetomove, 0.0f);
  EXPECT_EQ(config.max_concurrent_searchers, 0);
}

}  // namespace
}  // namespace vantal
