// zq4-cudnn: the CUDA network with cuDNN (cudnn-auto, cudnn, cudnn-fp16) and
// the one without (cuda-auto, cuda, cuda-fp16); the base edition.

#include "main.h"

int main(int argc, const char** argv) {
  return vantal::ProgramMain(vantal::kBaseEdition, argc, argv);
}
