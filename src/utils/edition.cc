/*
 * Keeps one process-wide record in a function-local static; SetEdition overwrites it in place, so
 * references handed out earlier show the new values.
 */
#include "utils/edition.h"

namespace vantal {
namespace {
Edition& MutableEdition() {
  static Edition edition;
  return edition;
}
}  // namespace

const Edition& CurrentEdition() { return MutableEdition(); }
void SetEdition(const Edition& edition) { MutableEdition() = edition; }

}  // namespace vantal
