#include "mcts/node_tree.h"

#include <algorithm>
#include <vector>

#include "chess/castling.h"
#include "mcts/node_releaser.h"
#include "utils/exception.h"

namespace vantal {

namespace {

// The first edge of the node that plays the tree move (castling as king takes
// rook, as every edge stores it).
template <class OnEdge>
void ForMatchingEdge(Node* node, Move tree_move, OnEdge on_edge) {
  for (auto& cursor : node->Edges()) {
    if (cursor.edge()->GetMove() == tree_move) {
      on_edge(cursor);
      return;
    }
  }
}

}  // namespace

NodeTree::~NodeTree() { DropTree(); }

void DeleteNodeTree(std::unique_ptr<NodeTree> tree) { tree.reset(); }

Move NodeTree::ToLegalTreeMove(const Board& board, Move move_from_white) {
  const Move move = CastlingAsKingTakesRook(
      board, board.flipped() ? move_from_white.Mirrored() : move_from_white);
  const MoveList legal = board.LegalMoves();
  return std::find(legal.begin(), legal.end(), move) != legal.end() ? move : Move();
}

void NodeTree::PlayMove(Move move) {
  const Move tree_move = ToLegalTreeMove(history_.Last().board(), move);
  if (tree_move.is_null()) throw Exception("Illegal move: " + move.ToUciText());
  PlayTreeMove(tree_move);
}

Node* NodeTree::FindChild(Node* node, Move tree_move) {
  Node* child = nullptr;
  ForMatchingEdge(node, tree_move, [&](EdgeCursor& c) { child = c.node(); });
  return child;
}

void NodeTree::PlayTreeMove(Move tree_move) {
  Node* head = current_head_;
  Node* found = nullptr;
  ForMatchingEdge(head, tree_move, [&](EdgeCursor& c) {
    found = c.ChildOrNew(head);
    if (found->IsTerminal()) found->ClearTerminal();
  });
  head->KeepOnlyChild(found);
  if (!head->HasChildren()) head->CreateOnlyChild(tree_move);
  // A kept child of a solid array has moved: take the head from the parent.
  current_head_ = head->GetFirstChild();
  history_.Push(tree_move);
}

bool NodeTree::SetPosition(const std::string& fen, const MoveVector& moves,
                           FenErrorDetail fen_errors) {
  Board board;
  int rule50 = 0;
  int move_number = 1;
  board.ParseFen(fen, &rule50, &move_number, fen_errors);
  const int game_ply = 2 * move_number - (board.flipped() ? 1 : 2);

  // Check every move before anything changes.
  GameHistory scratch;
  scratch.Reset(board, rule50, game_ply);
  std::vector<Move> tree_moves;
  tree_moves.reserve(moves.size());
  for (const Move move : moves) {
    const Move tree_move = ToLegalTreeMove(scratch.Last().board(), move);
    if (tree_move.is_null()) throw Exception("Illegal move: " + move.ToUciText());
    tree_moves.push_back(tree_move);
    scratch.Push(tree_move);
  }

  Node* old_head = current_head_;
  if (gamebegin_node_) {
    const GamePosition& start = history_.GetPositionAt(0);
    if (!(start.board() == board) || start.rule50_ply() != rule50) {
      DropTree();
      old_head = nullptr;  // A new tree: nothing of the old one is on the path.
    }
  }
  if (!gamebegin_node_) gamebegin_node_ = MakeNode();
  history_.Reset(board, rule50, game_ply);

  // Whether the previous head lies on the new path, found by a walk that
  // changes nothing: once subtrees are released their memory may be reused,
  // so addresses are compared before any node is created or released.
  bool seen_old_head = old_head == gamebegin_node_.get();
  {
    Node* node = gamebegin_node_.get();
    for (size_t i = 0; i < moves.size() && node != nullptr && !seen_old_head; ++i) {
      node = FindChild(node, tree_moves[i]);
      if (node != nullptr && node == old_head) seen_old_head = true;
    }
  }

  current_head_ = gamebegin_node_.get();
  for (size_t i = 0; i < moves.size(); ++i) PlayTreeMove(tree_moves[i]);
  if (!seen_old_head) ClearHeadSubtree();
  return seen_old_head;
}

void NodeTree::ClearHeadSubtree() {
  Node* head = current_head_;
  if (head == nullptr) return;
  Node* siblings = head->TakeSibling();
  auto [children, size] = head->TakeChildren();
  NodeReleaser().Enqueue(children, size);
  head->FreeEdges();
  Node* parent = head->GetParent();
  const uint16_t index = head->GetIndex();
  Node fresh(parent, index);
  *head = std::move(fresh);
  head->SetSibling(siblings);
}

void NodeTree::DropTree() {
  NodeReleaser().Enqueue(gamebegin_node_.release(), 0);
  current_head_ = nullptr;
}

}  // namespace vantal
