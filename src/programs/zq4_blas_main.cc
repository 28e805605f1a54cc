// zq4-blas: the CPU backend on OpenBLAS (`blas`). Its edition is the older
// programs' (older_edition.h) with the differences below.

#include "main.h"
#include "programs/older_edition.h"

namespace vantal {
namespace {

constexpr BackendPriority kRandomAfterCheck[] = {{"random", -900}};
constexpr int kInputFormats[] = {kInputClassical112Plane};

constexpr Edition Zq4BlasEdition() {
  Edition edition = OlderProgramsEdition();
  edition.network.backend_priorities = kRandomAfterCheck;
  edition.network.input_formats = kInputFormats;
  edition.fen_errors = FenErrorDetail::kGeneric;
  edition.selfplay_options.discarded_starts = false;
  edition.selfplay_options.chess960 = false;
  edition.gameready.play_start_ply = false;
  return edition;
}

}  // namespace
}  // namespace vantal

int main(int argc, const char** argv) {
  return vantal::ProgramMain(vantal::Zq4BlasEdition(), argc, argv);
}
