// zq4-dx12: the CPU backend on Eigen as `eigen` (the DirectX 12 backend is not in
// yet).

#include "main.h"

namespace {

constexpr vantal::Edition MakeEdition() {
  vantal::Edition edition;
  edition.program_name = "zq4-dx12";
  return edition;
}

}  // namespace

int main(int argc, const char** argv) {
  return vantal::ProgramMain(MakeEdition(), vantal::NetworkProfile{}, argc, argv);
}
