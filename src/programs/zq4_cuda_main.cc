// zq4-cuda: the CUDA network without cuDNN (cuda-auto, cuda, cuda-fp16); the
// base edition.

#include "main.h"

int main(int argc, const char** argv) {
  return vantal::ProgramMain(vantal::kBaseEdition, argc, argv);
}
