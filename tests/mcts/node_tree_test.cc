#include "mcts/node_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcts/node_releaser.h"
#include "utils/exception.h"

namespace vantal {
namespace {

constexpr char kStartFen[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

MoveVector Moves(const std::vector<std::string>& texts) {
  MoveVector moves;
  for (const auto& t : texts) moves.push_back(Move::FromText(t, false));
  return moves;
}

// Gives a node one edge per legal move of the board.
void ExpandLegal(Node* node, const Board& board) {
  const MoveList legal = board.LegalMoves();
  node->CreateEdges(std::span<const Move>(legal.data(), legal.size()));
}

// What a search would leave: the head expanded, every child created and
// visited `visits` times, and the head made solid when asked.
void FakeSearch(NodeTree& tree, uint32_t visits, bool solid = false) {
  Node* head = tree.GetCurrentHead();
  if (!head->HasEdges()) ExpandLegal(head, tree.GetPositionHistory().Last().board());
  uint32_t total = 1;
  for (auto& cursor : head->Edges()) {
    Node* child = cursor.ChildOrNew(head);
    child->SetN(visits);
    total += visits;
  }
  head->SetN(total);
  if (solid) {
    ASSERT_TRUE(head->Solidify());
  }
}

Node* ChildFor(Node* node, const std::string& text, bool black) {
  const Move move = Move::FromText(text, black);
  for (auto& cursor : node->Edges()) {
    if (cursor.edge()->GetMove() == move) return cursor.node();
  }
  return nullptr;
}

// Every test checks that the tree memory it made is freed again, and that
// none of it was freed on the test's own thread.
class NodeTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeReleaser().WaitUntilIdle();
    live_at_start_ = NodeMemoryStats::LiveBlocks();
    freed_here_at_start_ = NodeMemoryStats::SubtreesFreedOnThisThread();
  }
  void TearDown() override {
    tree_.reset();
    EXPECT_EQ(NodeMemoryStats::SubtreesFreedOnThisThread(), freed_here_at_start_);
    NodeReleaser().WaitUntilIdle();
    EXPECT_EQ(NodeMemoryStats::LiveBlocks(), live_at_start_);
  }
  NodeTree& tree() { return *tree_; }

  std::unique_ptr<NodeTree> tree_ = std::make_unique<NodeTree>();
  int64_t live_at_start_ = 0;
  int64_t freed_here_at_start_ = 0;
};

TEST_F(NodeTreeTest, NewTreeStartsAtTheFenPosition) {
  EXPECT_FALSE(tree().SetPosition(kStartFen, {}));
  EXPECT_EQ(tree().GetCurrentHead(), tree().GetGameBeginNode());
  EXPECT_EQ(tree().GetPositionHistory().GetLength(), 1);
  EXPECT_FALSE(tree().IsBlackToMove());
  EXPECT_TRUE(tree().SetPosition(kStartFen, {}));  // Same position again.
}

TEST_F(NodeTreeTest, GamePlyFollowsTheMoveNumberAndSide) {
  tree().SetPosition("8/8/8/8/k7/8/8/K7 w - - 7 10", {});
  EXPECT_EQ(tree().GetPositionHistory().Last().game_ply(), 18);
  EXPECT_EQ(tree().GetPositionHistory().Last().rule50_ply(), 7);
  tree().SetPosition("8/8/8/8/k7/8/8/K7 b - - 7 10", {});
  EXPECT_EQ(tree().GetPositionHistory().Last().game_ply(), 19);
  EXPECT_TRUE(tree().IsBlackToMove());
  // The largest move number a FEN may carry still gives an exact ply (the
  // sanitizer build stops on a signed overflow), with moves played after it.
  tree().SetPosition("8/8/8/8/k7/8/8/K7 b - - 7 1000000000", Moves({"a4b4", "a1b1"}));
  EXPECT_EQ(tree().GetPositionHistory().Last().game_ply(), 2000000001);
  EXPECT_THROW(tree().SetPosition("8/8/8/8/k7/8/8/K7 w - - 0 1073741824", {}), Exception);
}

TEST_F(NodeTreeTest, GameGoingOnKeepsTheSubtreeOfTheNewHead) {
  tree().SetPosition(kStartFen, Moves({"e2e4"}));
  FakeSearch(tree(), 3);
  Node* reply = ChildFor(tree().GetCurrentHead(), "e7e5", true);
  ASSERT_NE(reply, nullptr);
  ExpandLegal(reply, Board());  // Any edges: they must survive.
  const int reply_edges = reply->GetNumEdges();

  EXPECT_TRUE(tree().SetPosition(kStartFen, Moves({"e2e4", "e7e5"})));
  EXPECT_EQ(tree().GetCurrentHead(), reply);
  EXPECT_EQ(reply->GetN(), 3u);
  EXPECT_EQ(reply->GetNumEdges(), reply_edges);
  EXPECT_TRUE(tree().IsBlackToMove() == false);
  // The parent now keeps only this child, but still lists every move.
  Node* parent = reply->GetParent();
  EXPECT_EQ(parent->GetNumEdges(), 20);
  EXPECT_EQ(parent->GetFirstChild(), reply);
  EXPECT_EQ(reply->GetSibling(), nullptr);
}

TEST_F(NodeTreeTest, KeptChildOfSolidHeadKeepsItsStatistics) {
  tree().SetPosition(kStartFen, {});
  FakeSearch(tree(), 5, /*solid=*/true);
  EXPECT_TRUE(tree().SetPosition(kStartFen, Moves({"g1f3"})));
  Node* head = tree().GetCurrentHead();
  EXPECT_EQ(head->GetN(), 5u);
  EXPECT_EQ(head->GetParent(), tree().GetGameBeginNode());
  EXPECT_FALSE(tree().GetGameBeginNode()->IsSolid());
  EXPECT_EQ(tree().GetGameBeginNode()->GetOwnEdge(), nullptr);
  EXPECT_EQ(head->GetOwnEdge()->GetMove(), Move::FromText("g1f3", false));
}

TEST_F(NodeTreeTest, GoingBackOrAsideStartsTheHeadAfresh) {
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  };
  const Case cases[] = {
      {"back one move", {"e2e4", "e7e5"}, {"e2e4"}},
      {"another first move", {"e2e4"}, {"d2d4"}},
      {"another reply", {"e2e4", "e7e5"}, {"e2e4", "c7c5"}},
  };
  for (const auto& c : cases) {
    NodeTree local;
    local.SetPosition(kStartFen, Moves(c.first));
    FakeSearch(local, 2);
    // Statistics on the path that must survive.
    local.GetGameBeginNode()->SetN(77);
    EXPECT_FALSE(local.SetPosition(kStartFen, Moves(c.second))) << c.name;
    Node* head = local.GetCurrentHead();
    EXPECT_FALSE(head->HasEdges()) << c.name;
    EXPECT_FALSE(head->HasChildren()) << c.name;
    EXPECT_EQ(head->GetN(), 0u) << c.name;
    EXPECT_EQ(local.GetGameBeginNode()->GetN(), 77u) << c.name;
    EXPECT_EQ(local.GetPositionHistory().GetLength(), static_cast<int>(c.second.size()) + 1);
  }
}

TEST_F(NodeTreeTest, NewStartPositionDropsTheTree) {
  struct Case {
    const char* name;
    const char* fen;
    bool same_start;
  };
  const Case cases[] = {
      {"same FEN", kStartFen, true},
      {"other rule-50 count", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 5 1", false},
      {"other move number only", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 7", true},
      {"other side to move", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", false},
      {"other castling rights", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w Kq - 0 1", false},
      // Only the castling rook files differ (file letters name the same rooks).
      {"same rights by rook files", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1",
       true},
      {"other board", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1", false},
  };
  for (const auto& c : cases) {
    NodeTree local;
    local.SetPosition(kStartFen, {});
    local.GetGameBeginNode()->SetN(5);
    EXPECT_EQ(local.SetPosition(c.fen, {}), c.same_start) << c.name;
    EXPECT_EQ(local.GetGameBeginNode()->GetN(), c.same_start ? 5u : 0u) << c.name;
  }
}

TEST_F(NodeTreeTest, IllegalMoveIsRefusedAndChangesNothing) {
  tree().SetPosition(kStartFen, Moves({"e2e4"}));
  FakeSearch(tree(), 1);
  Node* head = tree().GetCurrentHead();
  const struct {
    const char* name;
    std::vector<std::string> moves;
    const char* message;
  } cases[] = {
      {"pawn three squares", {"e2e5"}, "Illegal move: e2e5"},
      {"white moves twice", {"e2e4", "d2d4"}, "Illegal move: d2d4"},
      {"from an empty square", {"e2e4", "e5e4"}, "Illegal move: e5e4"},
      {"castling through pieces", {"e1g1"}, "Illegal move: e1g1"},
      {"promotion letter on a normal move", {"e2e4q"}, "Illegal move: e2e4q"},
  };
  for (const auto& c : cases) {
    try {
      tree().SetPosition(kStartFen, Moves(c.moves));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(tree().GetCurrentHead(), head) << c.name;
    EXPECT_EQ(head->GetNumEdges(), 20) << c.name;
    EXPECT_EQ(tree().GetPositionHistory().GetLength(), 2) << c.name;
  }
  EXPECT_THROW(tree().PlayMove(Move::FromText("e2e4", false)), Exception);
  EXPECT_EQ(tree().GetCurrentHead(), head);
  EXPECT_THROW(tree().SetPosition("not a fen", {}), Exception);
  EXPECT_EQ(tree().GetCurrentHead(), head);
  EXPECT_TRUE(tree().SetPosition(kStartFen, Moves({"e2e4"})));
}

TEST_F(NodeTreeTest, CastlingIsStoredAsKingTakesRook) {
  const char* fen = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";
  tree().SetPosition(fen, {});
  FakeSearch(tree(), 1);
  Node* castle_edge_child = ChildFor(tree().GetCurrentHead(), "e1h1", false);
  ASSERT_NE(castle_edge_child, nullptr);
  castle_edge_child->SetN(42);
  EXPECT_TRUE(tree().SetPosition(fen, Moves({"e1g1"})));
  EXPECT_EQ(tree().GetCurrentHead()->GetN(), 42u);
  EXPECT_EQ(tree().GetCurrentHead()->GetOwnEdge()->GetMove(), Move::FromText("e1h1", false));

  // Black's e8c8 is mirrored to e1c1 and stored as e1a1.
  FakeSearch(tree(), 1);
  Node* black_castle = ChildFor(tree().GetCurrentHead(), "e8a8", true);
  ASSERT_NE(black_castle, nullptr);
  black_castle->SetN(9);
  EXPECT_TRUE(tree().SetPosition(fen, Moves({"e1g1", "e8c8"})));
  EXPECT_EQ(tree().GetCurrentHead()->GetN(), 9u);
  EXPECT_EQ(tree().GetPositionHistory().GetLength(), 3);
}

TEST_F(NodeTreeTest, ChessNineSixtyKingTakingRookOnG1StaysAsGiven) {
  // King on e1, rooks on b1 and g1: e1g1 is castling with the g1 rook.
  const char* fen = "1r2k1r1/pppppppp/8/8/8/8/PPPPPPPP/1R2K1R1 w GBgb - 0 1";
  tree().SetPosition(fen, Moves({"e1g1"}));
  EXPECT_EQ(tree().GetCurrentHead()->GetOwnEdge()->GetMove(), Move::FromText("e1g1", false));
  const Board& board = tree().GetPositionHistory().Last().board();
  // White's king went to g1 and the rook to f1 (seen from black: rank 8).
  EXPECT_EQ(static_cast<int>(board.their_king()), 62);
}

TEST_F(NodeTreeTest, PlayingOntoATerminalChildClearsTheMark) {
  tree().SetPosition(kStartFen, {});
  FakeSearch(tree(), 0);
  Node* child = ChildFor(tree().GetCurrentHead(), "e2e4", false);
  child->SetTerminal(kBoundDraw, 0.0f, Node::Terminal::kTwoFold);
  child->SetN(6);
  tree().PlayMove(Move::FromText("e2e4", false));
  Node* head = tree().GetCurrentHead();
  EXPECT_FALSE(head->IsTerminal());
  EXPECT_EQ(head->GetN(), 0u);  // No edges: no visits of its own any more.
}

TEST_F(NodeTreeTest, UnmatchedMoveReleasesEveryChild) {
  for (bool solid : {false, true}) {
    NodeTree local;
    local.SetPosition(kStartFen, {});
    // A head whose edges do not hold the move that is played.
    Node* head = local.GetCurrentHead();
    std::vector<Move> some;
    Board start;
    start.ParseFen(kStartFen);
    for (const Move m : start.LegalMoves()) {
      if (m != Move::FromText("e2e4", false)) some.push_back(m);
    }
    head->CreateEdges(some);
    for (auto& cursor : head->Edges()) cursor.ChildOrNew(head)->SetN(2);
    if (solid) {
      ASSERT_TRUE(head->Solidify());
    }
    local.PlayMove(Move::FromText("e2e4", false));
    EXPECT_EQ(head->GetNumEdges(), 1);
    EXPECT_FALSE(head->IsSolid());
    EXPECT_EQ(head->GetEdges()[0].GetMove(), Move::FromText("e2e4", false));
    EXPECT_EQ(local.GetCurrentHead(), head->GetFirstChild());
    EXPECT_EQ(local.GetCurrentHead()->GetN(), 0u);
  }
}

// A long game with searches between the moves, solid heads now and then,
// and a new game at the end: all memory comes back, none of it freed here.
TEST_F(NodeTreeTest, ManyMovesWithReuseLeakNothing) {
  std::mt19937 rng(7);
  for (int game = 0; game < 3; ++game) {
    MoveVector moves;
    tree().SetPosition(kStartFen, moves);
    for (int ply = 0; ply < 60; ++ply) {
      const Board& board = tree().GetPositionHistory().Last().board();
      const MoveList legal = board.LegalMoves();
      if (legal.size() == 0) break;
      FakeSearch(tree(), 2 + ply % 3, ply % 4 == 0);
      // Grow a second level below a few children.
      int grown = 0;
      for (auto& cursor : tree().GetCurrentHead()->Edges()) {
        if (grown++ >= 3) break;
        Node* child = cursor.node();
        if (child->HasEdges()) continue;
        GamePosition after(tree().GetPositionHistory().Last(), cursor.edge()->GetMove());
        ExpandLegal(child, after.board());
        for (auto& c2 : child->Edges()) c2.ChildOrNew(child);
      }
      Move move = legal[rng() % legal.size()];
      if (board.flipped()) move = move.Mirrored();
      moves.push_back(move);
      EXPECT_TRUE(tree().SetPosition(kStartFen, moves));
    }
    // Take a move back now and then, too.
    if (moves.size() > 2) {
      moves.pop_back();
      EXPECT_FALSE(tree().SetPosition(kStartFen, moves));
    }
  }
  tree().SetPosition("8/8/8/8/k7/8/8/K7 w - - 0 1", {});
}

}  // namespace
}  // namespace vantal
