#include "platform/ProcessLimits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace rv {

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      lim = raised;
  }
  return lim.rlim_cur;
}

bool BoundAllocatorArenas() {
  return ::mallopt(M_ARENA_MAX, kServerAllocatorArenas) == 1;
}

}  // namespace rv
