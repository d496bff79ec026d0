/*
 * Sets SIGPIPE to ignored once, and only while its action is still the default, so installed
 * handlers survive.
 */
#include "service/util/sigpipe.h"

#include <signal.h>

#include <mutex>

namespace service::util {

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace service::util
