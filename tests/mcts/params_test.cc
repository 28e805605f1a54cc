/*
 * Checks how search options travel from text to a typed config: they are declared on a parser,
 * changed by UCI name or command line flag, and read out as a SearchConfig snapshot. Options must
 * be declared before they are set or read, and a snapshot has to be read again to see a later
 * change. Bad single values are refused when they are set, while draw scores that clash only in
 * combination are refused when the config is read. The last test runs the same path with the
 * smaller, older option set.
 */
#include "mcts/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// The visible search options' UCI lines are pinned, with every other option
// of each program, by the programs' `uci` golden files
// (tests/blackbox/golden/uci_*.txt). Pinned here: the twelve hidden ones,
// which only UnhideAll shows, each after the option it follows in the
// registration order.
struct HiddenLine {
  const char* after;  // the option it follows
  const char* line;
};
// Row order matters: some rows name a hidden option from an earlier row as their anchor.
// TempDecayMoves, for example, can be placed only once the Temperature line is in the list.
const HiddenLine kHiddenLines[] = {
    {"CPuctFactorAtRoot", "option name RootHasOwnCpuctParams type check default true"},
    {"CPuctFactor", "option name Temperature type string default 0.000000"},
    {"Temperature", "option name TempDecayMoves type spin default 0 min 0 max 640"},
    {"TempDecayMoves", "option name TempDecayDelayMoves type spin default 0 min 0 max 100"},
    {"TempDecayDelayMoves", "option name TempCutoffMove type spin default 0 min 0 max 1000"},
    {"TempCutoffMove", "option name TempEndgame type string default 0.000000"},
    {"TempEndgame", "option name TempValueCutoff type string default 100.000000"},
    {"TempValueCutoff", "option name TempVisitOffset type string default 0.000000"},
    {"TempVisitOffset", "option name DirichletNoiseEpsilon type string default 0.000000"},
    {"DirichletNoiseEpsilon", "option name DirichletNoiseAlpha type string default 0.300000"},
    {"VerboseMoveStats", "option name LogLiveStats type check default false"},
    {"MovesLeftQuadraticFactor", "option name DisplayCacheUsage type check default false"},
};

// GoogleTest builds a new fixture for each test, so values set in one test never reach another.
// Within a test they stay in the parser until they are set again.
class SearchOptionsTest : public ::testing::Test {
 protected:
  SearchOptionsTest() { SearchConfig::AddOptions(&parser_); }
  void Set(const std::string& name, const std::string& value) {
    parser_.ApplyUciSetOption(name, value);
  }
  // Reads the parser's present values anew on each call, and throws when the draw scores together
  // exceed the limit.
  SearchConfig Config() const { return ReadSearchConfig(parser_.ContextDict()); }

  OptionsParser parser_;
};

TEST_F(SearchOptionsTest, HiddenOptionsShowOnlyAfterUnhideAll) {
  // Taken before UnhideAll, so it holds just the visible lines; the loop then adds the hidden ones
  // where they belong.
  std::vector<std::string> expected = parser_.UciOptionLines();
  for (const HiddenLine& hidden : kHiddenLines) {
    // The trailing space makes the name match whole: without it "CPuctFactor" would also match the
    // CPuctFactorAtRoot line.
    const std::string after = std::string("option name ") + hidden.after + " ";
    const auto at = std::find_if(expected.begin(), expected.end(),
                                 [&](const std::string& line) { return line.starts_with(after); });
    // This must stop the test, because stepping past end() for the insert below would be
    // undefined.
    ASSERT_NE(at, expected.end()) << hidden.after;
    // Inserting may invalidate iterators, which is why the position is searched for again on each
    // pass.
    expected.insert(at + 1, hidden.line);
  }
  parser_.UnhideAll();
  // Comparing whole lists also catches a hidden option that has no row in the table, or one
  // registered in another place.
  EXPECT_EQ(parser_.UciOptionLines(), expected);
}

TEST_F(SearchOptionsTest, VerboseMoveStatsHasTheShortFlagV) {
  // The short flag has to reach the same dictionary that ReadSearchConfig is given.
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
  // With the switch at its default of true the root value counts. Turning it off below must bring
  // back all three non-root values, which differ from the root ones so that a mix-up shows.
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
  // With "same", the root takes both strategy and value from the non-root options, so the -0.5 is
  // ignored and 1.0 is expected. With a strategy of its own, the root uses -0.5.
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
  // The larger magnitude of each pair is added. Row two gives max(60, 40) + max(41, 0) = 101 and
  // is refused; "-100" alone gives exactly 100 and passes. Whole numbers keep the limit exact,
  // since 0.6 and 0.4 have no exact binary form.
  const Case cases[] = {
      {"60", "-40", "40", "0", true},  // 0.6 + 0.4 = 1.0 exactly.
      {"60", "-40", "41", "0", false},   {"-100", "0", "0", "0", true},
      {"30", "70", "0", "-31", false},   {"0", "0", "-50", "50", true},
      {"50", "-50", "-50", "51", false},
  };
  for (const auto& c : cases) {
    // These four calls stand outside the checks below because each value is valid alone. Between
    // rows the mixture may pass the limit, as when -100 meets the previous row's 41, so only the
    // read may judge the sum.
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

// The limit is the minibatch size times the factor, rounded down but never below 1: 256 * 0
// becomes 1, 256 * 1.5 is 384, and 7 * 0.5 = 3.5 becomes 3.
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

// Here Set itself throws, before any config is read.
TEST_F(SearchOptionsTest, ValuesOutsideTheRangesAreRefused) {
  EXPECT_THROW(Set("MinibatchSize", "0"), Exception);
  EXPECT_THROW(Set("SolidTreeThreshold", "0"), Exception);
  EXPECT_THROW(Set("CPuct", "100.5"), Exception);
  EXPECT_THROW(Set("ScoreType", "centipawns"), Exception);
  EXPECT_NO_THROW(Set("ScoreType", "W-L"));
}

// Defaults come from declaring the options, so an empty dictionary has nothing to fall back on.
TEST(SearchConfigWithoutOptions, ReadingUndeclaredOptionsThrows) {
  OptionsDict empty;
  EXPECT_THROW(ReadSearchConfig(empty), Exception);
}

// zq4-blas and zq4-opencl declare the older, smaller option set; their
// searches read the missing ones as defaults.
TEST(SearchOptionsLegacy, OlderSetLacksTheNewerOptions) {
  // The same profile goes to AddOptions and to ReadSearchConfig, so that the reader does not ask
  // for options that were never declared.
  const SearchProfile older{.older_options = true};
  OptionsParser parser;
  SearchConfig::AddOptions(&parser, older);
  parser.UnhideAll();
  const auto lines = parser.UciOptionLines();
  EXPECT_EQ(lines.size(), 51u - 18u);
  for (const auto& line : lines) {
    // These are searched as substrings of the whole line, so "DrawScore" covers every option whose
    // name contains it, and listed choice values are caught as well as names.
    for (const char* absent :
         {"DrawScore", "MovesLeft", "SolidTreeThreshold", "TwoFoldDraws", "NodesPerSecondLimit",
          "MaxConcurrentSearchers", "CPuctAtRoot", "CPuctBaseAtRoot", "CPuctFactorAtRoot",
          "RootHasOwnCpuctParams", "centipawn_2019", "centipawn_with_drawscore"}) {
      EXPECT_EQ(line.find(absent), std::string::npos) << line;
    }
  }
  EXPECT_THAT(lines,
              ::testing::Contains("option name FpuValueAtRoot type string default 0.700000"));
  const SearchConfig config = ReadSearchConfig(parser.ContextDict(), older);
  EXPECT_FLOAT_EQ(config.cpuct_at_root, 2.8f);
  // The full set gives 18368 here, and 1 for max_concurrent_searchers below, so the older profile
  // must not pick up the newer defaults.
  EXPECT_FLOAT_EQ(config.cpuct_base_at_root, 19652.0f);
  EXPECT_EQ(config.draw_score_sidetomove, 0.0f);
  EXPECT_EQ(config.max_concurrent_searchers, 0);
}

}  // namespace
}  // namespace vantal
