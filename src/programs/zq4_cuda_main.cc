// zq4-cuda: the shared engine with its debug and wrapper backends (the CUDA
// backends are not in yet).

#include "main.h"

namespace {

constexpr vantal::Edition MakeEdition() {
  vantal::Edition edition;
  edition.program_name = "zq4-cuda";
  return edition;
}

}  // namespace

int main(int argc, const char** argv) {
  return vantal::ProgramMain(MakeEdition(), vantal::NetworkProfile{}, argc, argv);
}
