#pragma once

// Boards for tests of several folders. Included as "common/board_util.h".

#include <string_view>

#include "chess/board.h"

namespace vantal {

// The board of a FEN text that the test knows to be good.
inline Board BoardFromFen(std::string_view fen) {
  Board board;
  board.ParseFen(fen);
  return board;
}

}  // namespace vantal
