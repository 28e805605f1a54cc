#pragma once

// The search tree of one game: the game-begin node (the start FEN's
// position) owns every node, the head is the node of the current position,
// and the history holds the start position and one position per move played.
//
// Thread rules: the tree operations below run while no search runs on the
// tree (the engine core's thread). Discarded subtrees go to the node
// releaser; none is freed on the calling thread.

#include <memory>
#include <string>

#include "chess/board.h"
#include "chess/position.h"
#include "mcts/node.h"

namespace vantal {

class NodeTree {
 public:
  NodeTree() = default;
  ~NodeTree();
  NodeTree(const NodeTree&) = delete;
  NodeTree& operator=(const NodeTree&) = delete;

  // Sets the tree to the position after the moves (read from UCI text as
  // white sees them, without flipping) from the start FEN. Keeps the tree
  // below the new head when the game went on from the previous head: true
  // when the previous head lies on the path to the new position. Throws
  // Exception for a bad FEN, or "Illegal move: <move>" for a move that is not
  // legal where it is played; the tree is then unchanged. `fen_errors` is how
  // much a bad FEN's message says (Board::ParseFen).
  bool SetPosition(const std::string& fen, const MoveVector& moves,
                   FenErrorDetail fen_errors = FenErrorDetail::kFull);
  // Plays one move (white's view; mirrored here when black is to move) from
  // the head. Throws Exception "Illegal move: <move>" and changes nothing
  // when the move is not legal in the head position.
  void PlayMove(Move move);
  // Releases everything below the head and resets its statistics.
  void ClearHeadSubtree();
  // Gives up the whole tree; the history stays.
  void DropTree();

  Node* GetCurrentHead() const { return current_head_; }
  Node* GetGameBeginNode() const { return gamebegin_node_.get(); }
  const GameHistory& GetPositionHistory() const { return history_; }
  bool IsBlackToMove() const { return history_.IsBlackToMove(); }

 private:
  // The move as stored in the tree (side to move's view, castling as king
  // takes rook), or a null move when it is not legal on the board.
  static Move ToLegalTreeMove(const Board& board, Move move_from_white);
  // The existing child of the edge that plays the move, or null.
  static Node* FindChild(Node* node, Move tree_move);
  // PlayMove after the move has been checked and converted.
  void PlayTreeMove(Move tree_move);

  Node* current_head_ = nullptr;
  NodeHandle gamebegin_node_;
  GameHistory history_;
};

// Frees a tree that its owner gives up (its nodes go to the releaser).
void DeleteNodeTree(std::unique_ptr<NodeTree> tree);

}  // namespace vantal
