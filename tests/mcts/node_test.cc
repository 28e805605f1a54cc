/*
 * Checks the search tree's nodes: how children hang from a parent's edges, how terminal marks and
 * bounds are set and undone, and how subtrees are given back. Children start as a chain sorted by
 * edge index; Solidify moves them into one array, and KeepOnlyChild reduces either form to a
 * single child or to none. Memory is checked by counting live blocks. Part of the freeing happens
 * on a background releaser, so a count is compared only after waiting for that releaser to become
 * idle.
 */
#include "mcts/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "mcts/node_releaser.h"

namespace vantal {
namespace {

// Every test checks that all tree memory it made is freed again, after the
// releaser has done its work.
class NodeTest : public ::testing::Test {
 protected:
  // The releaser may still be freeing blocks left by an earlier test, and a count taken in the
  // meantime would be too high.
  static int64_t SettledLiveBlocks() {
    NodeReleaser().WaitUntilIdle();
    return NodeMemoryStats::LiveBlocks();
  }
  void TearDown() override {
    // The order matters: the root goes first, then the wait covers whatever is queued with the
    // releaser, and only then is the count final.
    root_.reset();
    NodeReleaser().WaitUntilIdle();
    EXPECT_EQ(NodeMemoryStats::LiveBlocks(), live_at_start_);
  }

  // Gives the node `count` edges with distinct moves and priors count..1.
  static void Expand(Node* node, int count) {
    // The moves have raw values 1 to count, so edge i carries move i + 1.
    std::vector<Move> moves;
    for (int i = 0; i < count; ++i) moves.push_back(Move::FromRaw(static_cast<uint16_t>(i + 1)));
    node->CreateEdges(moves);
    // For 6 edges the priors run from 6/64 down to 1/64, already highest first, and adding
    // children by index needs no sorting.
    for (int i = 0; i < count; ++i) node->GetEdges()[i].SetP(static_cast<float>(count - i) / 64);
  }
  static Node* Child(Node* parent, int index, NodeHandle* spare = nullptr) {
    // The index must be below the node's edge count, because the loop stops on a match and not at
    // the end of the edges.
    EdgeCursor cursor(parent);
    while (cursor.index() != index) cursor.Next();
    return cursor.ChildOrNew(parent, spare);
  }
  // The result has one entry per edge, with null where an edge has no child yet. Comparing it with
  // a list therefore checks positions as well as pointers.
  static std::vector<Node*> ChildrenInEdgeOrder(Node* node) {
    std::vector<Node*> result;
    for (auto& cursor : node->Edges()) result.push_back(cursor.node());
    return result;
  }

  // Declared before root_ on purpose: members are initialised in this order, so the count is taken
  // before the root exists. The other way round it would include the root, and TearDown would find
  // one block too few.
  const int64_t live_at_start_ = SettledLiveBlocks();
  NodeHandle root_ = MakeNode();
};

TEST(MoveEdgePrior, PacksIntoSixteenBits) {
  EXPECT_EQ(MoveEdge::PackPrior(1.0f), 0xF800);
  EXPECT_EQ(MoveEdge::UnpackPrior(0xF800), 1.0f);
  EXPECT_EQ(MoveEdge::PackPrior(0.0f), 0);
  EXPECT_EQ(MoveEdge::PackPrior(-0.25f), 0);
  // 4.0e-10 lies below 2^-31, about 4.66e-10, and packs to 0 like zero and negative priors.
  EXPECT_EQ(MoveEdge::PackPrior(4.0e-10f), 0);
  // A packed zero unpacks to a tiny positive number, so a prior of zero does not come back as
  // exactly zero.
  EXPECT_EQ(MoveEdge::UnpackPrior(0), std::ldexp(1.0f, -31));
  for (float p : {0.5f, 0.1f, 0.01f, 0.333f, 1e-6f, 1.9f}) {
    const float back = MoveEdge::UnpackPrior(MoveEdge::PackPrior(p));
    // The allowed error is relative, one part in 2048: for 0.5 that is about 0.00024.
    EXPECT_NEAR(back, p, p / 2048) << p;
  }
}

TEST(NodeLayout, BytesPerNodeAndPerEdge) {
  // Exact sizes, so that a new or reordered member that changes the layout is noticed here.
  EXPECT_EQ(NodeMemoryStats::kBytesPerEdge, 4u);
  EXPECT_EQ(NodeMemoryStats::kBytesPerNode, 80u);
  std::printf("[ memory   ] %zu bytes per node, %zu bytes per edge\n",
              NodeMemoryStats::kBytesPerNode, NodeMemoryStats::kBytesPerEdge);
}

TEST_F(NodeTest, NewNodeKnowsNothing) {
  // The widest possible range, from loss to win: nothing has been proven about the node.
  EXPECT_EQ(root_->GetBounds(), std::make_pair(uint8_t{kBoundLoss}, uint8_t{kBoundWin}));
  EXPECT_FALSE(root_->IsTerminal());
  EXPECT_FALSE(root_->IsSolid());
  EXPECT_FALSE(root_->HasEdges());
  EXPECT_EQ(root_->GetN(), 0u);
}

TEST_F(NodeTest, ChainStaysSortedByEdgeIndex) {
  Expand(root_.get(), 6);
  // The children are made in the order 4, 1, 2, so the second goes in at the front of the chain
  // and the third between two others.
  Node* c4 = Child(root_.get(), 4);
  Node* c1 = Child(root_.get(), 1);
  NodeHandle spare = MakeNode();
  Node* spare_raw = spare.get();
  Node* c2 = Child(root_.get(), 2, &spare);
  EXPECT_EQ(c2, spare_raw);              // The spare was adopted ...
  EXPECT_FALSE(spare);                   // ... and taken out of the slot.
  EXPECT_EQ(Child(root_.get(), 4), c4);  // Existing children are found again.
  EXPECT_EQ(root_->GetFirstChild(), c1);
  EXPECT_EQ(c1->GetSibling(), c2);
  EXPECT_EQ(c2->GetSibling(), c4);
  EXPECT_EQ(ChildrenInEdgeOrder(root_.get()),
            (std::vector<Node*>{nullptr, c1, c2, nullptr, c4, nullptr}));
  for (Node* c : {c1, c2, c4}) {
    EXPECT_EQ(c->GetParent(), root_.get());
    // A child stores its index rather than a pointer to its edge; the edge is looked up in the
    // parent's array and must be the very same object.
    EXPECT_EQ(c->GetOwnEdge(), &root_->GetEdges()[c->GetIndex()]);
  }
}

TEST_F(NodeTest, CursorOverNodeWithoutEdgesIsDone) {
  EXPECT_TRUE(EdgeCursor(root_.get()).done());
  int count = 0;
  // The added 1 lets even a visit at index 0 show up in the sum.
  for (auto& cursor : root_->Edges()) count += cursor.index() + 1;
  EXPECT_EQ(count, 0);
}

TEST_F(NodeTest, SortEdgesOrdersByPriorHighestFirst) {
  // With priors 0.1, 0.7 and 0.2 on moves 1, 2 and 3, the sorted order is 2, 3, 1.
  std::vector<Move> moves = {Move::FromRaw(1), Move::FromRaw(2), Move::FromRaw(3)};
  root_->CreateEdges(moves);
  root_->GetEdges()[0].SetP(0.1f);
  root_->GetEdges()[1].SetP(0.7f);
  root_->GetEdges()[2].SetP(0.2f);
  root_->SortEdges();
  EXPECT_EQ(root_->GetEdges()[0].GetMove(), Move::FromRaw(2));
  EXPECT_EQ(root_->GetEdges()[1].GetMove(), Move::FromRaw(3));
  EXPECT_EQ(root_->GetEdges()[2].GetMove(), Move::FromRaw(1));
}

// Both ways of ordering edges give the packed prior order, ties broken by
// the move's raw value (highest first), for counts around the fast sort's
// groups of four and its limit of 64, priors with many ties, zero priors and
// scattered move values.
TEST_F(NodeTest, EdgesSortedByPriorThenMove) {
  for (const int count : {1, 2, 4, 5, 31, 63, 64, 65, 218}) {
    std::vector<Move> moves;
    std::vector<float> priors;
    for (int i = 0; i < count; ++i) {
      // 37 is odd, so i * 37 modulo 4096 does not repeat for these counts and all moves differ.
      // For i = 2 the raw value is 74 * 16 + 1 = 1185; the largest possible, 4095 * 16 + 1 =
      // 65521, still fits 16 bits.
      moves.push_back(Move::FromRaw(static_cast<uint16_t>(i * 37 % 4096 * 16 + 1)));
      // A third of the priors are zero and the rest are multiples of 1/8, for example 4/8 for i =
      // 4, so the order within ties depends on the moves.
      priors.push_back(i % 3 == 0 ? 0.0f : static_cast<float>(i % 7) / 8);
    }
    std::vector<std::pair<uint16_t, uint16_t>> expected;
    for (int i = 0; i < count; ++i) {
      // The expected order uses the packed prior, since that is what an edge stores: two different
      // floats that pack alike count as a tie.
      expected.emplace_back(MoveEdge::PackPrior(priors[i]), moves[i].raw());
    }
    // Pairs compare by prior first and by raw move second, and std::greater turns both around.
    std::sort(expected.begin(), expected.end(), std::greater<>());

    NodeHandle built = MakeNode();
    // One node is given the priors while its edges are built; the other gets unsorted edges, then
    // the priors, then a sort. Both must arrive at the same order.
    built->CreateEdgesSortedByPrior(moves, priors);
    NodeHandle sorted = MakeNode();
    sorted->CreateEdges(moves);
    for (int i = 0; i < count; ++i) sorted->GetEdges()[i].SetP(priors[i]);
    sorted->SortEdges();
    for (const Node* node : {built.get(), sorted.get()}) {
      ASSERT_EQ(node->GetNumEdges(), count);
      for (int i = 0; i < count; ++i) {
        const MoveEdge& edge = node->GetEdges()[i];
        EXPECT_EQ(std::make_pair(edge.GetPackedP(), edge.GetMove().raw()), expected[i])
            << count << " edges, position " << i;
      }
    }
  }
}

TEST_F(NodeTest, TerminalMarksSetValuesAndBounds) {
  Expand(root_.get(), 2);
  Node* child = Child(root_.get(), 1);
  // Being proven lost makes both bounds equal to a loss, with WL at -1 and the moves left taken
  // from the second argument.
  child->SetTerminal(kBoundLoss, 3.0f, Node::Terminal::kEndOfGame);
  EXPECT_EQ(child->GetWL(), -1.0);
  EXPECT_EQ(child->GetD(), 0.0f);
  EXPECT_EQ(child->GetM(), 3.0f);
  EXPECT_TRUE(child->IsProven());
  EXPECT_EQ(child->GetLowerBound(), kBoundLoss);
  // The prior is not in the child but in the parent's edge 1, so marking a child terminal writes
  // to its parent's edges.
  EXPECT_EQ(root_->GetEdges()[1].GetPackedP(), 0);  // A loss zeroes its prior.

  Node* other = Child(root_.get(), 0);
  // A two-fold repetition is scored as a draw, D = 1, yet the bounds stay open, so code that
  // relies on proven results must not treat it as one.
  other->SetTerminal(kBoundDraw, 0.0f, Node::Terminal::kTwoFold);
  EXPECT_TRUE(other->IsTwoFoldTerminal());
  EXPECT_EQ(other->GetD(), 1.0f);
  EXPECT_FALSE(other->IsProven());  // Two-fold sets no bounds.
}

TEST_F(NodeTest, ClearTerminalRebuildsVisitsAndValues) {
  Expand(root_.get(), 3);
  Node* a = Child(root_.get(), 0);
  Node* b = Child(root_.get(), 2);
  // Edge 1 is left without a child, so the rebuild has to cope with a gap.
  a->SetN(3);
  a->SetWL(0.5);
  a->SetD(0.2f);
  b->SetN(1);
  b->SetWL(-1.0);
  b->SetD(0.0f);
  root_->SetTerminal(kBoundWin, 1.0f, Node::Terminal::kTablebase);
  // This count is thrown away: the node's own visit plus 3 and 1 from its children give 5.
  root_->SetN(10);
  root_->ClearTerminal();
  EXPECT_FALSE(root_->IsTerminal());
  EXPECT_EQ(root_->GetLowerBound(), kBoundWin);  // Bounds stay.
  EXPECT_EQ(root_->GetN(), 5u);
  // (1 - 3 * 0.5 + 1 * 1) / 5 and (0 + 3 * 0.2 + 0) / 5.
  EXPECT_DOUBLE_EQ(root_->GetWL(), 0.5 / 5);
  EXPECT_FLOAT_EQ(root_->GetD(), 0.6f / 5);

  // Without children there is nothing to rebuild from, so the visits drop to 0 and not to 1.
  NodeHandle leaf = MakeNode();
  leaf->SetTerminal(kBoundDraw, 0.0f, Node::Terminal::kEndOfGame);
  leaf->SetN(4);
  leaf->ClearTerminal();
  EXPECT_EQ(leaf->GetN(), 0u);
}

TEST_F(NodeTest, SolidifyRefusesWhileVisitsAreInFlightUnevenly) {
  struct Case {
    const char* name;
    uint32_t child_n, child_in_flight, parent_in_flight;
    bool terminal_child;
    bool solidifies;
  };
  // The fourth case differs from the second in having a terminal child, and the fifth has 2 visits
  // in flight at the parent against 1 at its child. A child with a single visit that is still in
  // flight also prevents the move.
  const Case cases[] = {
      {"settled", 5, 0, 0, false, true},
      {"in flight on a well-visited child", 5, 2, 2, false, true},
      {"in flight on a child with one visit", 1, 1, 1, false, false},
      {"in flight on a terminal child", 5, 1, 1, true, false},
      {"in-flight counts do not add up", 5, 1, 2, false, false},
  };
  for (const auto& c : cases) {
    NodeHandle node = MakeNode();
    Expand(node.get(), 4);
    Node* child = Child(node.get(), 2);
    child->SetN(c.child_n);
    child->SetNInFlight(c.child_in_flight);
    if (c.terminal_child) child->SetTerminal(kBoundDraw, 0, Node::Terminal::kEndOfGame);
    node->SetNInFlight(c.parent_in_flight);
    EXPECT_EQ(node->Solidify(), c.solidifies) << c.name;
    EXPECT_EQ(node->IsSolid(), c.solidifies) << c.name;
    if (!c.solidifies) {
      // A refusal must leave the child at its old address, since pointers to it may still be in
      // use.
      EXPECT_EQ(ChildrenInEdgeOrder(node.get())[2], child) << c.name;
    }
  }
  EXPECT_FALSE(root_->Solidify());  // No edges.
}

TEST_F(NodeTest, SolidifyMovesChildrenIntoOneArrayInEdgeOrder) {
  Expand(root_.get(), 5);
  Node* c3 = Child(root_.get(), 3);
  Node* c0 = Child(root_.get(), 0);
  c3->SetN(7);
  c3->SetWL(0.25);
  c0->SetN(2);
  Expand(c3, 2);
  Node* grandchild = Child(c3, 1);
  grandchild->SetN(1);
  // The cached pointer refers to a node that is about to move, so Solidify has to forget it.
  root_->SetCachedBestChild(c3, 5);

  // From here on c3 and c0 are stale, because the children now live in the array. The grandchild
  // itself has not moved, so its pointer stays good.
  ASSERT_TRUE(root_->Solidify());
  EXPECT_FALSE(root_->Solidify());  // Already solid.
  EXPECT_EQ(root_->GetCachedBestChild(), nullptr);
  auto children = ChildrenInEdgeOrder(root_.get());
  ASSERT_EQ(children.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    // In the solid form a child is found by its offset from the first one, and the sibling links
    // are therefore null.
    EXPECT_EQ(children[i], root_->GetFirstChild() + i);
    EXPECT_EQ(children[i]->GetIndex(), i);
    EXPECT_EQ(children[i]->GetParent(), root_.get());
    EXPECT_EQ(children[i]->GetSibling(), nullptr);
  }
  EXPECT_EQ(children[3]->GetN(), 7u);
  EXPECT_EQ(children[3]->GetWL(), 0.25);
  EXPECT_EQ(children[0]->GetN(), 2u);
  // Edges without a child get a fresh node with no visits, since the array has a slot for each
  // edge.
  EXPECT_EQ(children[1]->GetN(), 0u);
  // The moved child's own children now point at the array slot.
  Node* moved = children[3];
  ASSERT_EQ(ChildrenInEdgeOrder(moved)[1], grandchild);
  EXPECT_EQ(grandchild->GetParent(), moved);
}

TEST_F(NodeTest, KeepOnlyChildOfChainKeepsIndexAndEdges) {
  Expand(root_.get(), 5);
  Child(root_.get(), 0);
  Node* kept = Child(root_.get(), 2);
  Child(root_.get(), 4);
  kept->SetN(9);
  root_->KeepOnlyChild(kept);
  // The edges all stay, so the kept child's index 2 still names the right move; the other edges
  // merely lose their children.
  EXPECT_EQ(root_->GetNumEdges(), 5);
  EXPECT_EQ(root_->GetFirstChild(), kept);
  EXPECT_EQ(kept->GetSibling(), nullptr);
  EXPECT_EQ(ChildrenInEdgeOrder(root_.get()),
            (std::vector<Node*>{nullptr, nullptr, kept, nullptr, nullptr}));
}

TEST_F(NodeTest, KeepOnlyChildOfSolidArrayMakesAChainOfOne) {
  Expand(root_.get(), 4);
  Node* c1 = Child(root_.get(), 1);
  c1->SetN(3);
  Expand(c1, 3);
  Node* grandchild = Child(c1, 2);
  ASSERT_TRUE(root_->Solidify());
  // This address is good for the call below alone. The kept child is moved out of the array, so it
  // has to be fetched again through the parent.
  Node* in_array = root_->GetFirstChild() + 1;
  root_->KeepOnlyChild(in_array);
  EXPECT_FALSE(root_->IsSolid());
  Node* single = root_->GetFirstChild();
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->GetIndex(), 1);
  EXPECT_EQ(single->GetN(), 3u);
  EXPECT_EQ(single->GetSibling(), nullptr);
  // Moving the child also has to redirect its own children, or they would point into the discarded
  // array.
  EXPECT_EQ(grandchild->GetParent(), single);
  EXPECT_EQ(ChildrenInEdgeOrder(root_.get()),
            (std::vector<Node*>{nullptr, single, nullptr, nullptr}));
}

TEST_F(NodeTest, KeepingNoChildLeavesTheNodeUnexpanded) {
  for (bool solid : {false, true}) {
    NodeHandle node = MakeNode();
    Expand(node.get(), 3);
    Child(node.get(), 0)->SetN(2);
    Child(node.get(), 1);
    if (solid) {
      ASSERT_TRUE(node->Solidify());
    }
    // Null means that no child is kept, and then the edges go too, unlike when one child is kept.
    node->KeepOnlyChild(nullptr);
    EXPECT_FALSE(node->HasEdges());
    EXPECT_FALSE(node->HasChildren());
    EXPECT_EQ(node->GetNumEdges(), 0);
    EXPECT_FALSE(node->IsSolid());
  }
}

TEST_F(NodeTest, DeepSubtreeFreesWithoutRecursion) {
  Node* node = root_.get();
  // With 200000 levels, freeing by one nested call per level would risk overflowing the stack. Two
  // children on each level make sure that siblings are followed as well as depth.
  for (int depth = 0; depth < 200000; ++depth) {
    Expand(node, 2);
    Child(node, 0);
    node = Child(node, 1);
  }
  // TearDown then compares the block count, which shows that the whole tree was freed.
  root_.reset();
}

}  // namespace
}  // namespace vantal

namespace vantal {
namespace {

// Builds a root with a child on each edge. The children have three visits and edges of their own,
// so each child also owns an edge array that has to be freed.
NodeHandle SmallTree(int width) {
  NodeHandle root = MakeNode();
  std::vector<Move> moves;
  for (int i = 0; i < width; ++i) moves.push_back(Move::FromRaw(static_cast<uint16_t>(i + 1)));
  root->CreateEdges(moves);
  for (auto& cursor : root->Edges()) {
    Node* child = cursor.ChildOrNew(root.get());
    child->SetN(3);
    child->CreateEdges(moves);
  }
  return root;
}

TEST(BackgroundNodeReleaser, FreesOnItsThreadAndAtDestruction) {
  // The global releaser must be idle first, or its remaining work would change the count while
  // this test runs.
  NodeReleaser().WaitUntilIdle();
  const int64_t live = NodeMemoryStats::LiveBlocks();
  {
    BackgroundNodeReleaser releaser(&FreeNodeSubtree);
    // A null subtree is ignored and not counted; the 6 below are five trees and one array.
    releaser.Enqueue(nullptr, 0);
    // release() passes ownership to the releaser. Size 0 stands for a single node with its
    // subtree, while an array of children is queued with its length.
    for (int i = 0; i < 5; ++i) releaser.Enqueue(SmallTree(10).release(), 0);
    NodeHandle solid = SmallTree(4);
    ASSERT_TRUE(solid->Solidify());
    // TakeChildren detaches the array from its parent, so the handle later frees the parent
    // without touching the children.
    auto [array, size] = solid->TakeChildren();
    releaser.Enqueue(array, size);
    releaser.WaitUntilIdle();
    EXPECT_EQ(releaser.FreedByReleaserThread(), 6);
    // Queued but not yet freed when the releaser goes: freed by its destructor.
    for (int i = 0; i < 3; ++i) releaser.Enqueue(SmallTree(10).release(), 0);
  }
  NodeReleaser().WaitUntilIdle();  // The Solidify above queued empty shells there.
  EXPECT_EQ(NodeMemoryStats::LiveBlocks(), live);
}

// The releaser knows subtrees only as pointers: it hands each one, with its
// size, to the function it was built with, and never a null one.
std::vector<std::pair<const void*, size_t>> handed_subtrees;
void RecordSubtree(Node* subtree, size_t size) { handed_subtrees.emplace_back(subtree, size); }

TEST(BackgroundNodeReleaser, HandsEverySubtreeToItsFunction) {
  // The list is global, so it is emptied in case the test runs more than once in a process.
  handed_subtrees.clear();
  // The releaser passes pointers on without looking at them, so raw storage will do; distinct
  // addresses are all that is needed.
  alignas(Node) unsigned char storage[3][sizeof(Node)];  // never dereferenced
  const auto subtree = [&](int i) { return reinterpret_cast<Node*>(storage[i]); };
  {
    BackgroundNodeReleaser releaser(&RecordSubtree);
    releaser.Enqueue(nullptr, 0);
    releaser.Enqueue(subtree(0), 0);
    releaser.Enqueue(subtree(1), 7);
    releaser.WaitUntilIdle();
    EXPECT_EQ(releaser.FreedByReleaserThread(), 2);
    // The list has no lock. It is read after the closing brace, when the releaser is gone and can
    // no longer append to it.
    releaser.Enqueue(subtree(2), 0);  // freed by the thread or at destruction
  }
  // Sorting removes any dependence on the order of hand-over. The rows of storage have rising
  // addresses, so the expected list is already sorted.
  std::sort(handed_subtrees.begin(), handed_subtrees.end());
  const std::vector<std::pair<const void*, size_t>> expected = {
      {storage[0], 0}, {storage[1], 7}, {storage[2], 0}};
  EXPECT_EQ(handed_subtrees, expected);
}

// Several threads grow and discard trees while the releaser frees them: the
// pool's thread caches and shared lists hand blocks between threads.
TEST(NodeMemoryConcurrent, ThreadsAllocateWhileTheReleaserFrees) {
  NodeReleaser().WaitUntilIdle();
  const int64_t live = NodeMemoryStats::LiveBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Widths run from 5 to 34, which varies the sizes of the edge arrays and of the solid
        // child arrays.
        NodeHandle tree = SmallTree(5 + (t + i) % 30);
        // A third of the trees turn solid, so the threads free both forms of children.
        if (i % 3 == 0) {
          ASSERT_TRUE(tree->Solidify());
        }
        // In a chain this keeps the first node, in a solid tree it moves slot 0 out of the array.
        // The remaining children are discarded here, and the reduced tree is queued right after.
        tree->KeepOnlyChild(tree->GetFirstChild());
        NodeReleaser().Enqueue(tree.release(), 0);
      }
    });
  }
  // Joining comes before the wait, so no thread can queue another tree once the releaser has been
  // found idle.
  for (auto& thread : threads) thread.join();
  NodeReleaser().WaitUntilIdle();
  EXPECT_EQ(NodeMemoryStats::LiveBlocks(), live);
}

}  // namespace
}  // namespace vantal
