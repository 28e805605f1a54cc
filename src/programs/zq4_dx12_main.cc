// zq4-dx12: the DirectX 12 backend (`dx12`, the default) and the CPU backend
// on Eigen as `eigen`; the base edition.

#include "main.h"

int main(int argc, const char** argv) {
  return vantal::ProgramMain(vantal::kBaseEdition, argc, argv);
}
