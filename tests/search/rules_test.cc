// The search's decision rules on small hand-built trees, against values
// worked out by hand: the PUCT choice of a descent (priors, values, draw
// scores, first-play values, visits in flight, the scan's early end, the
// root's skip and filter), collisions and the cached best child, the
// two-fold revert, the draw scores, the ranking of children and its tie
// rules, the move temperature and its draw, and the root noise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/board_util.h"
#include "search_fixture.h"

namespace vantal {
namespace {

constexpr char kStartFen[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr char kBlackToMoveFen[] = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

// One child of a hand-built node, in edge order.
struct ChildSetup {
  float prior;
  uint32_t n = 0;  // visits; a node exists when n, in_flight or terminal is set
  double wl = 0.0;
  float d = 0.0f;
  float m = 0.0f;
  uint32_t in_flight = 0;
  // A terminal mark: its result (kBound*, from the view of the side that
  // moved into the child) sets wl and d, m is the plies left.
  Node::Terminal terminal = Node::Terminal::kNonTerminal;
  uint8_t result = kBoundDraw;
  bool node = false;  // a node even without visits
};

// Gives `node` one edge per setup (the first legal moves of `board`) with its
// prior, and a child node with the setup's statistics where the setup asks for
// one; the node's visited policy is the sum of its visited children's
// priors, and its in-flight count the sum of theirs (every descent in flight
// below it went through it). Returns the children (null where none).
std::vector<Node*> Expand(Node* node, const Board& board, const std::vector<ChildSetup>& setups) {
  const MoveList legal = board.LegalMoves();
  EXPECT_LE(setups.size(), legal.size());
  const std::vector<Move> moves(legal.begin(), legal.begin() + setups.size());
  node->CreateEdges(moves);
  std::vector<Node*> children;
  float visited_policy = 0.0f;
  uint32_t in_flight = 0;
  EdgeCursor cursor(node);
  for (const ChildSetup& setup : setups) {
    cursor.edge()->SetP(setup.prior);
    Node* child = nullptr;
    if (setup.n > 0 || setup.in_flight > 0 || setup.node ||
        setup.terminal != Node::Terminal::kNonTerminal) {
      child = cursor.ChildOrNew(node);
      if (setup.terminal != Node::Terminal::kNonTerminal) {
        child->SetTerminal(setup.result, setup.m, setup.terminal);
      } else {
        child->SetWL(setup.wl);
        child->SetD(setup.d);
        child->SetM(setup.m);
      }
      child->SetN(setup.n);
      child->SetNInFlight(setup.in_flight);
      if (setup.n > 0) visited_policy += cursor.edge()->GetP();
      in_flight += setup.in_flight;
    }
    children.push_back(child);
    cursor.Next();
  }
  node->SetVisitedPolicy(visited_policy);
  node->SetNInFlight(in_flight);
  return children;
}

Board After(const Board& board, Move move) {
  Board next = board;
  next.PlayMove(move);
  next.SwapSides();
  return next;
}

// The options that make the exploration term easy to work by hand: cpuct 1
// at every visit count, so U = P * sqrt(max(N - 1, 1)) / (n + in flight + 1).
void PlainCpuct(SearchHarness& harness) {
  for (const char* name : {"CPuct", "CPuctAtRoot"}) harness.Set(name, "1");
  for (const char* name : {"CPuctFactor", "CPuctFactorAtRoot"}) harness.Set(name, "0");
}

using Options = std::vector<std::pair<std::string, std::string>>;

// The index of the root edge that one descent chooses.
struct RootChoiceCase {
  const char* name;
  Options options;
  uint32_t root_n;
  double root_wl;
  std::vector<ChildSetup> children;
  int expected;
  int64_t remaining_playouts = StopHints::kDefaultRemainingPlayouts;
  int searchmove = -1;  // the only root move allowed, by index
};

TEST(PuctChoice, TheDescentTakesTheHighestScoreAtTheRoot) {
  const Options absolute0 = {{"FpuStrategy", "absolute"}, {"FpuValue", "0"}};
  const Options reduction04 = {{"FpuStrategy", "reduction"}, {"FpuValue", "0.4"}};
  const Options reduction12 = {{"FpuStrategy", "reduction"}, {"FpuValue", "1.2"}};
  const Options absolute_minus1 = {{"FpuStrategy", "absolute"}, {"FpuValue", "-1"}};
  const Options own_root_fpu = {{"FpuStrategy", "absolute"},
                                {"FpuValue", "0"},
                                {"FpuStrategyAtRoot", "absolute"},
                                {"FpuValueAtRoot", "-1"}};
  const int64_t plenty = StopHints::kDefaultRemainingPlayouts;
  // clang-format off
  const RootChoiceCase cases[] = {
      // N = 1: U = P. Unvisited children all score the first-play value 0.
      {"unvisited: the higher prior", absolute0, 1, 0.0, {{0.6f}, {0.4f}}, 0},
      {"a tie keeps the earlier edge", absolute0, 1, 0.0, {{0.5f}, {0.5f}}, 0},
      // The scan ends after the second unvisited child: the third is not
      // scored, although its prior is the highest.
      {"two unvisited children end the scan", absolute0, 1, 0.0, {{0.4f}, {0.6f}, {0.9f}}, 1},
      // N = 21, sqrt(20) = 4.4721: S0 = -0.2 + 0.5 * 4.4721 / 11 = 0.0033,
      // S1 = 0.1 + 0.3 * 4.4721 / 11 = 0.2220.
      {"the value beats the prior", {}, 21, 0.0, {{0.5f, 10, -0.2}, {0.3f, 10, 0.1}}, 1},
      // N = 11, sqrt(10) = 3.1623: five visits in flight on the first child
      // give U0 = 0.6 * 3.1623 / 11 = 0.1725 < U1 = 0.4 * 3.1623 / 6 = 0.2108;
      // without them U0 = 0.3162.
      {"visits in flight lower U", {}, 11, 0.0, {{0.6f, 5, 0.0, 0.0f, 0.0f, 5}, {0.4f, 5}}, 1},
      {"no visits in flight", {}, 11, 0.0, {{0.6f, 5}, {0.4f, 5}}, 0},
      // Reduction: fpu = -(root wl) - value * sqrt(visited policy)
      //   = 0.2 - 0.4 * sqrt(0.25) = 0. S0 = 0.05 + 0.25 * 4.4721 / 21 =
      // 0.1032, S1 = 0 + 0.05 * 4.4721 = 0.2236.
      {"fpu reduction 0.4", reduction04, 21, -0.2, {{0.25f, 20, 0.05}, {0.05f}}, 1},
      // fpu = 0.2 - 1.2 * 0.5 = -0.4: S1 = -0.1764.
      {"fpu reduction 1.2", reduction12, 21, -0.2, {{0.25f, 20, 0.05}, {0.05f}}, 0},
      // Absolute: the unvisited child's Q is the value, whatever the root's.
      {"fpu absolute -1", absolute_minus1, 21, 0.9, {{0.25f, 20, 0.05}, {0.05f}}, 0},
      {"fpu absolute 0", absolute0, 21, 0.9, {{0.25f, 20, 0.05}, {0.05f}}, 1},
      // The root's own first-play settings win over the plain ones there.
      {"fpu at the root", own_root_fpu, 21, 0.0, {{0.25f, 20, 0.05}, {0.05f}}, 0},
      // N = 501, sqrt(500) = 22.36: the unvisited child scores 0.9 * 22.36
      // = 20.1 against 0.1 * 22.36 / 501 = 0.0045, but with 100 playouts
      // left it cannot catch up with the best move's 500 visits.
      {"too far behind to catch up", absolute0, 501, 0.0, {{0.9f}, {0.1f, 500}}, 1, 100},
      {"enough playouts left", absolute0, 501, 0.0, {{0.9f}, {0.1f, 500}}, 0, 1000},
      {"the best move itself is never skipped", absolute0, 501, 0.0, {{0.9f}, {0.1f, 500}}, 1, 1},
      {"searchmoves leave only their move", absolute0, 1, 0.0, {{0.6f}, {0.4f}}, 1, plenty, 1},
  };
  // clang-format on
  for (const RootChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    PlainCpuct(harness);
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    Expand(root, harness.RootBoard(), c.children);
    root->SetN(c.root_n);
    root->SetWL(c.root_wl);
    MoveVector searchmoves;
    if (c.searchmove >= 0) searchmoves.push_back(root->GetEdges()[c.searchmove].GetMove());
    auto search = harness.MakeSearch(VisitsLimit(1000000), false, searchmoves);
    search->UpdateCurrentBestEdge();
    SearchWorker worker(search.get());
    worker.hints().UpdateEstimatedRemainingPlayouts(c.remaining_playouts);
    const BatchItem item = worker.SelectLeaf(1);
    ASSERT_NE(item.node, nullptr);
    ASSERT_EQ(item.node->GetParent(), root);
    EXPECT_FALSE(item.is_collision);
    EXPECT_EQ(item.depth, 2);
    EXPECT_EQ(item.node->GetIndex(), c.expected);
  }
}

// Draw scores, in centipawns as set (a hundredth of a value unit): the side
// to move at the root and its opponent each have their own, and white and
// black each an adjustment on top.
TEST(DrawScore, SideToMoveOpponentAndColourAdjustments) {
  struct Case {
    const char* fen;
    bool opponent;
    float expected;
  };
  // Side to move 10, opponent -20, white 3, black -7.
  const Case cases[] = {
      {kStartFen, false, 0.13f},        // white to move chooses: 10 + 3
      {kStartFen, true, -0.27f},        // black, the opponent: -20 - 7
      {kBlackToMoveFen, false, 0.03f},  // black to move chooses: 10 - 7
      {kBlackToMoveFen, true, -0.17f},  // white, the opponent: -20 + 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fen << (c.opponent ? " opponent" : " side to move"));
    SearchHarness harness;
    harness.Set("DrawScoreSideToMove", "10");
    harness.Set("DrawScoreOpponent", "-20");
    harness.Set("DrawScoreWhite", "3");
    harness.Set("DrawScoreBlack", "-7");
    harness.SetPosition(c.fen);
    auto search = harness.MakeSearch(VisitsLimit(10));
    EXPECT_NEAR(search->DrawScore(c.opponent), c.expected, 1e-6);
  }
}

// The draw score enters Q: a sure draw (wl 0, d 1) against a small loss
// (wl -0.05), equal priors and visits. At the root the side to move's score
// counts, one ply down (the opponent choosing) the opponent's; each with its
// colour's adjustment (white to move at the root).
TEST(PuctChoice, TheDrawScoreOfTheSideChoosingCounts) {
  struct Case {
    int depth;  // of the node that chooses: 1 root, 2 its only child
    Options options;
    int expected;  // 0 the draw, 1 the small loss
  };
  const Case cases[] = {
      {1, {}, 0},
      {1, {{"DrawScoreSideToMove", "-10"}}, 1},
      {1, {{"DrawScoreOpponent", "-10"}}, 0},
      {1, {{"DrawScoreWhite", "-10"}}, 1},
      {1, {{"DrawScoreBlack", "-10"}}, 0},
      {2, {}, 0},
      {2, {{"DrawScoreOpponent", "-10"}}, 1},
      {2, {{"DrawScoreSideToMove", "-10"}}, 0},
      {2, {{"DrawScoreBlack", "-10"}}, 1},
      {2, {{"DrawScoreWhite", "-10"}}, 0},
  };
  const std::vector<ChildSetup> choices = {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "depth " << c.depth << " " << (c.options.empty() ? "" : c.options[0].first));
    SearchHarness harness;
    PlainCpuct(harness);
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    Node* chooser = root;
    if (c.depth == 2) {
      chooser = Expand(root, harness.RootBoard(), {{1.0f, 21}})[0];
      root->SetN(22);
      Expand(chooser, After(harness.RootBoard(), root->GetEdges()[0].GetMove()), choices);
    } else {
      Expand(root, harness.RootBoard(), choices);
    }
    chooser->SetN(21);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    SearchWorker worker(search.get());
    const BatchItem item = worker.SelectLeaf(1);
    ASSERT_NE(item.node, nullptr);
    ASSERT_EQ(item.node->GetParent(), chooser);
    EXPECT_EQ(item.depth, c.depth + 1);
    EXPECT_EQ(item.node->GetIndex(), c.expected);
  }
}

// A descent that meets a leaf another descent is evaluating is a collision
// of the collision limit's visits, held in flight on every ancestor.
TEST(PuctChoice, ALeafInFlightIsACollision) {
  for (const int limit : {1, 7}) {
    SearchHarness harness;
    PlainCpuct(harness);
    harness.Set("FpuStrategy", "absolute");
    harness.Set("FpuValue", "0");
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    // The first child has no visit yet and one descent in flight.
    Expand(root, harness.RootBoard(), {{0.9f, 0, 0.0, 0.0f, 0.0f, 1}, {0.1f}});
    root->SetN(1);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    SearchWorker worker(search.get());
    const BatchItem item = worker.SelectLeaf(limit);
    EXPECT_TRUE(item.is_collision);
    EXPECT_EQ(item.visits, limit);
    EXPECT_EQ(item.node->GetIndex(), 0);
    EXPECT_EQ(item.node->GetNInFlight(), 1u);  // the collision node itself is not raised
    // The root: its earlier descent, this descent, and limit - 1 held.
    EXPECT_EQ(root->GetNInFlight(), 1u + 1u + static_cast<uint32_t>(limit - 1));
  }
}

// The choice is cached with the number of further descents after which the
// second child would overtake: N = 21, sqrt(20) = 4.4721; S0 = 0.5 * 4.4721
// / 11 = 0.2033 (Q 0), S1 = 0.3 * 4.4721 / 11 = 0.1220. The best stays best
// while 0.5 * 4.4721 / (11 + k) > 0.1220, so the estimate is floor(0.5 *
// 4.4721 / 0.1220 - 11) + 1 = floor(18.33 - 11) + 1 = 8, and the cache holds
// up to the root's in flight (1, this descent) + 8 - 2 = 7.
TEST(PuctChoice, TheBestChildIsCachedUntilTheSecondCouldOvertake) {
  SearchHarness harness;
  PlainCpuct(harness);
  harness.SetPosition(kStartFen);
  Node* root = harness.tree().GetCurrentHead();
  const auto children = Expand(root, harness.RootBoard(), {{0.5f, 10}, {0.3f, 10}});
  Expand(children[0], After(harness.RootBoard(), root->GetEdges()[0].GetMove()), {{1.0f}});
  root->SetN(21);
  auto search = harness.MakeSearch(VisitsLimit(1000000));
  SearchWorker worker(search.get());
  const BatchItem item = worker.SelectLeaf(100);
  ASSERT_NE(item.node, nullptr);
  EXPECT_EQ(item.node->GetParent(), children[0]);
  EXPECT_EQ(root->GetCachedBestChild(), children[0]);
  EXPECT_EQ(root->GetCachedBestChildLimit(), 7u);
}

// A two-fold draw that a reused tree brought closer to the root than its
// cycle is reopened: its visits leave its ancestors' averages and counts,
// and the search's initial visits. Root R (9 visits) - A (5) - T (two-fold,
// 2 visits, cycle 4 plies, at depth 3: 4 > 3 - 1). For A (k = 1, diff = 3):
// wl = 0.2 - (0 - 0.2) * 2 / 3 = 0.33333, D = 0.4 - (1 - 0.4) * 2 / 3 = 0,
// M = 10 - (1 + 4 - 10) * 2 / 3 = 13.33333. For R (k = 2, diff = 7): wl =
// -0.1 - (0 + 0.1) * 2 / 7 = -0.12857, D = 0.5 - 0.5 * 2 / 7 = 0.35714,
// M = 12 - (2 + 4 - 12) * 2 / 7 = 13.71429. With a cycle of 2 plies
// (2 > 2 fails) the draw stands.
TEST(TwoFoldRevert, AReopenedDrawLeavesItsAncestors) {
  struct Case {
    float cycle;
    bool reverted;
  };
  for (const Case& c : {Case{4.0f, true}, Case{2.0f, false}}) {
    SCOPED_TRACE(c.cycle);
    SearchHarness harness;
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    Node* a = Expand(root, harness.RootBoard(), {{1.0f, 5, 0.2, 0.4f, 10.0f}})[0];
    const Board after_a = After(harness.RootBoard(), root->GetEdges()[0].GetMove());
    ChildSetup two_fold{0.6f, 2};
    two_fold.terminal = Node::Terminal::kTwoFold;
    two_fold.m = c.cycle;
    Node* t = Expand(a, after_a, {two_fold})[0];
    ASSERT_TRUE(t->IsTwoFoldTerminal());
    root->SetN(9);
    root->SetWL(-0.1);
    root->SetD(0.5f);
    root->SetM(12.0f);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    ASSERT_EQ(search->tree_state().initial_visits, 9);
    SearchWorker worker(search.get());
    const BatchItem item = worker.SelectLeaf(1);
    ASSERT_EQ(item.node, t);
    EXPECT_EQ(item.depth, 3);
    EXPECT_FALSE(item.is_collision);
    if (!c.reverted) {
      EXPECT_TRUE(t->IsTwoFoldTerminal());
      EXPECT_EQ(t->GetN(), 2u);
      EXPECT_EQ(a->GetN(), 5u);
      EXPECT_EQ(search->tree_state().initial_visits, 9);
      continue;
    }
    EXPECT_FALSE(t->IsTerminal());
    EXPECT_EQ(t->GetN(), 0u);
    EXPECT_EQ(a->GetN(), 3u);
    EXPECT_NEAR(a->GetWL(), 1.0 / 3.0, 1e-6);
    EXPECT_NEAR(a->GetD(), 0.0f, 1e-6);
    EXPECT_NEAR(a->GetM(), 40.0f / 3.0f, 1e-4);
    EXPECT_NEAR(a->GetVisitedPolicy(), 0.0f, 1e-6);  // T's prior left it
    EXPECT_EQ(root->GetN(), 7u);
    EXPECT_NEAR(root->GetWL(), -0.9 / 7.0, 1e-6);
    EXPECT_NEAR(root->GetD(), 2.5f / 7.0f, 1e-6);
    EXPECT_NEAR(root->GetM(), 96.0f / 7.0f, 1e-4);
    EXPECT_EQ(search->tree_state().initial_visits, 7);
  }
}

// The ranking of a node's children: proven wins first (end of game before
// tablebase, the quicker first), proven losses last (tablebase before end of
// game, the slower first), everything else by visits, then by the
// draw-adjusted value, then by the prior; proven draws among themselves:
// end of game or repetition before tablebase, then the shorter.
TEST(Ranking, ClassesAndTieRules) {
  using T = Node::Terminal;
  const auto terminal = [](T type, uint8_t result, float m, uint32_t n, float prior = 0.1f) {
    ChildSetup setup{prior, n};
    setup.terminal = type;
    setup.result = result;
    setup.m = m;
    return setup;
  };
  struct Case {
    const char* name;
    std::vector<ChildSetup> children;
    std::vector<int> order;
    Options options = {};
    int depth = 0;
  };
  const Case cases[] = {
      {"a proven win before any number of visits",
       {{0.5f, 100, 0.3}, terminal(T::kEndOfGame, kBoundWin, 0.0f, 1)},
       {1, 0}},
      {"the quicker of two wins",
       {terminal(T::kEndOfGame, kBoundWin, 5.0f, 3), terminal(T::kEndOfGame, kBoundWin, 3.0f, 1)},
       {1, 0}},
      {"end-of-game win, tablebase win, then the rest",
       {{0.5f, 50, 0.2},
        terminal(T::kTablebase, kBoundWin, 2.0f, 1),
        terminal(T::kEndOfGame, kBoundWin, 9.0f, 1)},
       {2, 1, 0}},
      {"losses last, tablebase first, the slower first",
       {terminal(T::kEndOfGame, kBoundLoss, 2.0f, 5),
        terminal(T::kEndOfGame, kBoundLoss, 6.0f, 5),
        {0.3f},
        terminal(T::kTablebase, kBoundLoss, 1.0f, 1)},
       {2, 3, 1, 0}},
      {"proven draws: repetition or end of game before tablebase, then the shorter",
       {terminal(T::kTablebase, kBoundDraw, 4.0f, 5), terminal(T::kTwoFold, kBoundDraw, 6.0f, 1),
        terminal(T::kEndOfGame, kBoundDraw, 2.0f, 1)},
       {2, 1, 0}},
      {"visits, then the value, then the prior",
       {{0.2f, 10, 0.1}, {0.1f, 12, -0.5}, {0.3f, 10, 0.1}, {0.1f, 10, 0.2}},
       {1, 3, 2, 0}},
      {"a proven draw and an open move: visits decide",
       {terminal(T::kEndOfGame, kBoundDraw, 0.0f, 3), {0.5f, 5, -0.2}},
       {1, 0}},
      {"unvisited moves count no visits and value 0",
       {{0.5f}, {0.4f, 0, 0.0, 0.0f, 0.0f, 0, T::kNonTerminal, kBoundDraw, true}, {0.1f, 1, -0.9}},
       {2, 0, 1}},
      // Equal visits: the sure draw (wl 0, d 1) is worth the draw score
      // against a small loss of -0.05. The root's children (depth 0) take
      // the side to move's score, the next ply's (depth 1) the opponent's.
      {"draw score 0", {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05}}, {0, 1}},
      {"draw score of the side to move",
       {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05}},
       {1, 0},
       {{"DrawScoreSideToMove", "-10"}}},
      {"the opponent's draw score at depth 0",
       {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05}},
       {0, 1},
       {{"DrawScoreOpponent", "-10"}}},
      {"the opponent's draw score at depth 1",
       {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05}},
       {1, 0},
       {{"DrawScoreOpponent", "-10"}},
       1},
      {"the side to move's draw score at depth 1",
       {{0.5f, 10, 0.0, 1.0f}, {0.5f, 10, -0.05}},
       {0, 1},
       {{"DrawScoreSideToMove", "-10"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    Expand(root, harness.RootBoard(), c.children);
    root->SetN(200);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    const auto ranked = search->RankChildren(root, 10, c.depth);
    std::vector<int> order;
    for (const RankedChild& child : ranked) {
      order.push_back(static_cast<int>(child.edge - root->GetEdges().data()));
    }
    EXPECT_EQ(order, c.order);
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(search->BestChildAt(root, c.depth).edge, ranked[0].edge);
    // Fewer asked for: the best ones, in the same order.
    const auto top = search->RankChildren(root, 2, c.depth);
    ASSERT_EQ(top.size(), std::min<size_t>(2, ranked.size()));
    for (size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].edge, ranked[i].edge);
  }
}

// The temperature of the move choice by move number (game ply / 2).
TEST(Temperature, DecaysAfterItsDelayAndStopsAtItsCutoff) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::pair<int, float>> moves;  // move number, temperature
  };
  const Case cases[] = {
      {"no decay", {{"Temperature", "0.8"}}, {{0, 0.8f}, {100, 0.8f}}},
      // 1 for moves 0 to 4, then 1 * (15 - k) / 10: move 10 gives 0.5, move
      // 14 gives 0.1; from move 15 on 0.
      {"decay after a delay",
       {{"Temperature", "1"}, {"TempDecayMoves", "10"}, {"TempDecayDelayMoves", "5"}},
       {{0, 1.0f},
        {4, 1.0f},
        {5, 1.0f},
        {6, 0.9f},
        {10, 0.5f},
        {14, 0.1f},
        {15, 0.0f},
        {40, 0.0f}}},
      // The endgame temperature is the floor of the decay.
      {"decay floored by the endgame temperature",
       {{"Temperature", "1"},
        {"TempDecayMoves", "10"},
        {"TempDecayDelayMoves", "5"},
        {"TempEndgame", "0.3"}},
       {{10, 0.5f}, {12, 0.3f}, {13, 0.3f}, {30, 0.3f}}},
      // From the cutoff move on (k + 1 >= 20) the endgame temperature, also
      // when it is below the decayed value or the temperature is 0.
      {"cutoff",
       {{"Temperature", "1"}, {"TempCutoffMove", "20"}, {"TempEndgame", "0.2"}},
       {{0, 1.0f}, {18, 1.0f}, {19, 0.2f}, {60, 0.2f}}},
      {"cutoff without temperature",
       {{"Temperature", "0"}, {"TempCutoffMove", "20"}, {"TempEndgame", "0.2"}},
       {{0, 0.0f}, {19, 0.2f}}},
      // Without a temperature the endgame one is not consulted before the
      // cutoff.
      {"no temperature",
       {{"Temperature", "0"}, {"TempDecayMoves", "10"}, {"TempEndgame", "0.4"}},
       {{0, 0.0f}, {30, 0.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    const SearchConfig config = ReadSearchConfig(harness.options());
    for (const auto& [move, temperature] : c.moves) {
      EXPECT_NEAR(TemperatureForMove(config, move), temperature, 1e-6) << "move " << move;
    }
  }
}

// The move number comes from the root position's game ply: with a
// temperature that is 0 from move 5 on, the root at move 3 (ply 5) draws,
// the root at move 6 plays the best move every time.
TEST(Temperature, TheRootsMoveNumberChoosesTheTemperature) {
  struct Case {
    const char* fen;
    bool random;
  };
  for (const Case& c : {Case{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 3", true},
                        Case{"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 7", false}}) {
    SCOPED_TRACE(c.fen);
    SearchHarness harness;
    harness.Set("Temperature", "10");
    harness.Set("TempDecayMoves", "1");
    harness.Set("TempDecayDelayMoves", "4");
    harness.SetPosition(c.fen);
    Node* root = harness.tree().GetCurrentHead();
    Expand(root, harness.RootBoard(), {{0.4f, 40}, {0.3f, 38}, {0.3f, 36}});
    root->SetN(115);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    std::set<int> chosen;
    for (int i = 0; i < 60; ++i) {
      const Move move = search->SettleFinalMoveLocked(true);
      for (int e = 0; e < 3; ++e) {
        if (root->GetEdges()[e].GetMove() == move) chosen.insert(e);
      }
    }
    if (c.random) {
      EXPECT_EQ(chosen.size(), 3u);
    } else {
      EXPECT_EQ(chosen, std::set<int>{0});
    }
  }
}

// The draw by temperature: moves whose value falls more than the value
// cutoff (in hundredths of 2) below the most visited one's take no part, nor
// do moves whose visits the offset brings to 0 or below.
TEST(Temperature, TheDrawLeavesOutMovesBelowTheCutoffsAndOffset) {
  struct Case {
    const char* name;
    Options options;
    std::set<int> possible;
  };
  // Visits 100, 90, 80; values 0, -0.5, -0.01.
  const Case cases[] = {
      {"no cutoff", {}, {0, 1, 2}},
      // v = 0 - 10 / 50 = -0.2: the second move (-0.5) is out.
      {"value cutoff", {{"TempValueCutoff", "10"}}, {0, 2}},
      // Offset -85: 15, 5 and -5 visits; the third weighs 0.
      {"visit offset", {{"TempVisitOffset", "-85"}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHarness harness;
    harness.Set("Temperature", "10");
    for (const auto& [name, value] : c.options) harness.Set(name, value);
    harness.SetPosition(kStartFen);
    Node* root = harness.tree().GetCurrentHead();
    Expand(root, harness.RootBoard(), {{0.4f, 100, 0.0}, {0.3f, 90, -0.5}, {0.3f, 80, -0.01}});
    root->SetN(271);
    auto search = harness.MakeSearch(VisitsLimit(1000000));
    std::set<int> chosen;
    for (int i = 0; i < 200; ++i) {
      const RankedChild child = search->ChildByTemperature(10.0f);
      ASSERT_FALSE(child.empty());
      chosen.insert(static_cast<int>(child.edge - root->GetEdges().data()));
    }
    EXPECT_EQ(chosen, c.possible);
  }
}

// Root noise: each prior becomes epsilon * the noise's share + (1 - epsilon)
// * the prior, in edge order.
TEST(RootNoise, MixesTheNoisesSharesIntoThePriors) {
  struct Case {
    const char* name;
    float epsilon;
    std::vector<float> noise;
    std::vector<float> expected;
  };
  // Priors 0.5, 0.3, 0.2.
  const Case cases[] = {
      // Shares 0.25, 0.25, 0.5.
      {"quarter", 0.25f, {1.0f, 1.0f, 2.0f}, {0.4375f, 0.2875f, 0.275f}},
      {"all noise", 1.0f, {1.0f, 1.0f, 2.0f}, {0.25f, 0.25f, 0.5f}},
      {"no noise", 0.0f, {1.0f, 1.0f, 2.0f}, {0.5f, 0.3f, 0.2f}},
      {"one edge takes the noise", 0.5f, {0.0f, 3.0f, 0.0f}, {0.25f, 0.65f, 0.1f}},
      // Noise that sums to less than the smallest normal float changes
      // nothing.
      {"vanishing noise", 0.5f, {1e-39f, 0.0f, 0.0f}, {0.5f, 0.3f, 0.2f}},
      {"no noise at all", 0.5f, {0.0f, 0.0f, 0.0f}, {0.5f, 0.3f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeHandle node = MakeNode();
    const Board board = BoardFromFen(kStartFen);
    Expand(node.get(), board, {{0.5f}, {0.3f}, {0.2f}});
    MixRootNoise(node.get(), c.epsilon, c.noise);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Priors are stored in 16 bits: 11 bits of mantissa.
      EXPECT_NEAR(node->GetEdges()[i].GetP(), c.expected[i], c.expected[i] / 1024.0f) << i;
    }
  }
}

// The gamma draws follow their shape: a small alpha puts nearly all the
// noise on one edge, a large one spreads it evenly.
TEST(RootNoise, TheShapeSetsHowConcentratedTheNoiseIs) {
  struct Case {
    double alpha;
    float min_mean_largest, max_mean_largest;
  };
  // Four edges; with pure noise the largest prior is the largest share.
  for (const Case& c : {Case{0.01, 0.9f, 1.0f}, Case{100.0, 0.25f, 0.32f}}) {
    SCOPED_TRACE(c.alpha);
    const Board board = BoardFromFen(kStartFen);
    float sum_largest = 0.0f;
    constexpr int kDraws = 200;
    for (int i = 0; i < kDraws; ++i) {
      NodeHandle node = MakeNode();
      Expand(node.get(), board, {{0.25f}, {0.25f}, {0.25f}, {0.25f}});
      AddRootNoise(node.get(), 1.0f, c.alpha);
      float total = 0.0f, largest = 0.0f;
      for (const MoveEdge& edge : node->GetEdges()) {
        total += edge.GetP();
        largest = std::max(largest, edge.GetP());
      }
      EXPECT_NEAR(total, 1.0f, 0.01f);
      sum_largest += largest;
    }
    const float mean = sum_largest / kDraws;
    EXPECT_GE(mean, c.min_mean_largest);
    EXPECT_LE(mean, c.max_mean_largest);
  }
}

// Noise goes into the root's priors only: a search with full noise and one
// without give the same priors below the root and different ones at it.
TEST(RootNoise, OnlyTheRootIsNoisy) {
  std::map<uint16_t, float> root_priors[2];
  std::map<uint16_t, std::map<uint16_t, float>> child_priors[2];
  for (const int noisy : {0, 1}) {
    SearchHarness harness;
    harness.Set("DirichletNoiseEpsilon", noisy ? "1" : "0");
    harness.Set("MinibatchSize", "8");
    harness.SetPosition(kStartFen);
    auto search = harness.MakeSearch(VisitsLimit(200));
    search->LaunchThreads(1);
    search->JoinThreads();
    for (auto& cursor : harness.tree().GetCurrentHead()->Edges()) {
      root_priors[noisy][cursor.edge()->GetMove().raw()] = cursor.edge()->GetP();
      Node* child = cursor.node();
      if (child == nullptr || !child->HasEdges() || child->GetN() < 2) continue;
      for (const MoveEdge& edge : child->GetEdges()) {
        child_priors[noisy][cursor.edge()->GetMove().raw()][edge.GetMove().raw()] = edge.GetP();
      }
    }
  }
  EXPECT_NE(root_priors[0], root_priors[1]);
  int compared = 0;
  for (const auto& [move, priors] : child_priors[0]) {
    const auto other = child_priors[1].find(move);
    if (other == child_priors[1].end()) continue;
    EXPECT_EQ(priors, other->second);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace vantal
