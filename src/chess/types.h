#pragma once

// The chess vocabulary in one include: squares, square sets, board
// symmetries (bitboard.h) and moves with their lists (move.h).

#include "chess/bitboard.h"
#include "chess/move.h"
