/*
 * Logs the text in the constructor body, after the base class has stored it.
 */
#include "utils/exception.h"

#include "utils/logging.h"

namespace vantal {

Exception::Exception(const std::string& what) : std::runtime_error(what) {
  LOGFILE << "Exception: " << what;
}

}  // namespace vantal
