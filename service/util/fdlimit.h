// The process's limit on open descriptors. Every connection, platform transfer, Redis
// connection and file the service opens takes one, so the limit bounds how many clients it
// can serve at once.
#pragma once

namespace service::util {

// Raises the soft limit on open descriptors to the hard limit (where the process may) and
// returns the soft limit in force afterwards.
long RaiseOpenFileLimit();

// The soft limit on open descriptors in force now.
long OpenFileLimit();

}  // namespace service::util
