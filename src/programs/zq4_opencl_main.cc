// zq4-opencl: the OpenCL backend (`opencl`, the default) and the CPU backend
// on Eigen as `blas`. Its edition is the older programs' (older_edition.h)
// with the differences below.

#include "main.h"
#include "programs/older_edition.h"

namespace vantal {
namespace {

constexpr int kInputFormats[] = {kInputClassical112Plane, kInput112WithCastlingPlane};

constexpr Edition Zq4OpenclEdition() {
  Edition edition = OlderProgramsEdition();
  edition.network.input_formats = kInputFormats;
  edition.fen_errors = FenErrorDetail::kCastling;
  return edition;
}

}  // namespace
}  // namespace vantal

int main(int argc, const char** argv) {
  return vantal::ProgramMain(vantal::Zq4OpenclEdition(), argc, argv);
}
