#include "utils/platform.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vantal {

int64_t CurrentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

}  // namespace vantal
