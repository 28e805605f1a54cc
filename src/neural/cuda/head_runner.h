#pragma once

// One head of a GPU network run over the shared activation buffers.

#include <type_traits>
#include <vector>

#include "neural/cuda/kernels.h"
#include "neural/cuda/layers.h"

namespace vantal::cudnn_backend {

// The first layer of `head` reads `input` (the tower's output) and writes t0;
// each next layer reads the one before, the buffers alternating t0, t1, t0,
// ...; the last layer's `count` outputs land in `destination` as floats:
// written there by a float network, converted on the device from the buffer
// its turn falls on by a half one. eval(layer, output, input) runs a layer.
template <class T, class Eval>
void RunHead(const std::vector<BaseLayer<T>*>& head, const T* input, T* t0, T* t1,
             float* destination, int count, Eval&& eval) {
  T* const buffers[2] = {t0, t1};
  const size_t last = head.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    eval(head[i], buffers[i % 2], input);
    input = buffers[i % 2];
  }
  if constexpr (std::is_same_v<T, float>) {
    eval(head[last], destination, input);
  } else {
    eval(head[last], buffers[last % 2], input);
    copyTypeConverted(destination, buffers[last % 2], count);
  }
}

}  // namespace vantal::cudnn_backend
