#pragma once

// The map from the 73 x 64 outputs of a convolutional policy head to the 1858
// policy moves (the order of PolicyMoveTable). Entry plane * 64 + square (a1 =
// 0, side to move's view) is the policy index of the move that output scores,
// or -1. Exactly 1858 entries are not -1; they are 0..1857, each once.
//
// The planes:
//   0-55   sliding moves: direction plane / 7, clockwise from north (N, NE,
//          E, SE, S, SW, W, NW); distance plane % 7 + 1
//   56-63  knight jumps, clockwise from (+1 file, +2 ranks)
//   64-72  promotions from the seventh rank other than to a knight: plane
//          64 + 3 * c + q, with c = 0 capture towards the a-file side,
//          1 straight, 2 capture towards the h-file side, and q = 0 rook,
//          1 bishop, 2 queen
// A knight promotion scores as the plain move on planes 0-55.
//
// Used as: policy[ConvolutionPolicyMap[j]] = head_output[j] for every j whose
// entry is not -1. Built at compile time; read from any thread.

#include <array>
#include <cstdint>

namespace vantal {
namespace policy_map_internal {

// Policy index of (promotion, from, to); promotion 0 none, 1 queen, 2 rook,
// 3 bishop; -1 for pairs that are not policy moves. The order is the policy
// order: queen lines and knight jumps from a1 to h8 by from-square, then by
// to-square; then promotions by from-file, to-file, queen, rook, bishop.
struct PolicyIndexTable {
  int16_t index[4][64][64];
};

constexpr int Abs(int x) { return x < 0 ? -x : x; }

constexpr PolicyIndexTable BuildPolicyIndexTable() {
  PolicyIndexTable table{};
  for (auto& promotion : table.index) {
    for (auto& from : promotion) {
      for (auto& entry : from) entry = -1;
    }
  }
  int16_t next = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      const int files = Abs(from % 8 - to % 8);
      const int ranks = Abs(from / 8 - to / 8);
      if (from == to) continue;
      const bool queen_line = files == 0 || ranks == 0 || files == ranks;
      const bool knight = (files == 1 && ranks == 2) || (files == 2 && ranks == 1);
      if (queen_line || knight) table.index[0][from][to] = next++;
    }
  }
  for (int from_file = 0; from_file < 8; ++from_file) {
    for (int to_file = from_file - 1; to_file <= from_file + 1; ++to_file) {
      if (to_file < 0 || to_file > 7) continue;
      for (int promotion = 1; promotion <= 3; ++promotion) {
        table.index[promotion][48 + from_file][56 + to_file] = next++;
      }
    }
  }
  return table;
}

constexpr std::array<int16_t, 73 * 64> BuildConvolutionPolicyMap() {
  constexpr int kDirections[8][2] = {{0, 1},  {1, 1},   {1, 0},  {1, -1},
                                     {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  constexpr int kKnightJumps[8][2] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                      {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  // Plane offset q -> promotion field: rook 2, bishop 3, queen 1.
  constexpr int kPromotions[3] = {2, 3, 1};
  const PolicyIndexTable table = BuildPolicyIndexTable();
  std::array<int16_t, 73 * 64> map{};
  for (int plane = 0; plane < 73; ++plane) {
    for (int square = 0; square < 64; ++square) {
      const int file = square % 8;
      const int rank = square / 8;
      int to_file = -1;
      int to_rank = -1;
      int promotion = 0;
      if (plane < 56) {
        const int distance = plane % 7 + 1;
        to_file = file + distance * kDirections[plane / 7][0];
        to_rank = rank + distance * kDirections[plane / 7][1];
      } else if (plane < 64) {
        to_file = file + kKnightJumps[plane - 56][0];
        to_rank = rank + kKnightJumps[plane - 56][1];
      } else if (rank == 6) {
        to_file = file + (plane - 64) / 3 - 1;
        to_rank = 7;
        promotion = kPromotions[(plane - 64) % 3];
      }
      const bool on_board = to_file >= 0 && to_file < 8 && to_rank >= 0 && to_rank < 8;
      map[plane * 64 + square] =
          on_board ? table.index[promotion][square][to_rank * 8 + to_file] : int16_t{-1};
    }
  }
  return map;
}

}  // namespace policy_map_internal

inline constexpr std::array<int16_t, 73 * 64> ConvolutionPolicyMap =
    policy_map_internal::BuildConvolutionPolicyMap();

}  // namespace vantal
