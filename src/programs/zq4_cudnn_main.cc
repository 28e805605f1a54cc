// zq4-cudnn: the shared engine with its debug and wrapper backends, the CUDA
// network with cuDNN (cudnn-auto, cudnn, cudnn-fp16) and the one without
// (cuda-auto, cuda, cuda-fp16).

#include "main.h"

namespace {

constexpr vantal::Edition MakeEdition() {
  vantal::Edition edition;
  edition.program_name = "zq4-cudnn";
  return edition;
}

}  // namespace

int main(int argc, const char** argv) {
  return vantal::ProgramMain(MakeEdition(), vantal::NetworkProfile{}, argc, argv);
}
