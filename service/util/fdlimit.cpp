#include "service/util/fdlimit.h"

#include <sys/resource.h>

namespace service::util {

long RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return OpenFileLimit();
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // A sandbox may forbid it; the limit in force stays what it was.
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return OpenFileLimit();
}

long OpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return r.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(r.rlim_cur);
}

}  // namespace service::util
