#pragma once

#include <cstddef>

namespace vantal::blas {

// How the forward pass lays out the activations of t positions with C
// channels (floats), channel fastest, so that the 3x3 layers read and write
// whole vectors of channels; square s = rank * 8 + file.
//   kPadded:  position, 10 x 10 squares (the board with a zero border), channel:
//             (n, rank, file, c) at (n * 100 + (rank + 1) * 10 + file + 1) * C + c.
//             The 3x3 layers read their input in this form; the border is
//             never written, so a buffer zeroed once for C channels keeps it.
//   kCompact: position, square, channel: (n, s, c) at (n * 64 + s) * C + c.
enum class Layout { kPadded, kCompact };

inline constexpr size_t kPaddedSquares = 100;

constexpr size_t SquaresOf(Layout layout) {
  return layout == Layout::kPadded ? kPaddedSquares : 64;
}

// The float offset of square (rank, file), channel 0, of position n.
constexpr size_t SquareOffset(Layout layout, size_t channels, size_t n, size_t rank, size_t file) {
  return layout == Layout::kPadded ? (n * kPaddedSquares + (rank + 1) * 10 + file + 1) * channels
                                   : (n * 64 + rank * 8 + file) * channels;
}

}  // namespace vantal::blas
