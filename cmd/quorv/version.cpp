/*
 * Holds the build's version macros as constants, an unset one as empty text, and joins them into
 * one line.
 */
#include "cmd/quorv/version.h"

#ifndef QUORV_VERSION
#define QUORV_VERSION ""
#endif
#ifndef QUORV_COMMIT
#define QUORV_COMMIT ""
#endif

namespace quorv {

const char* const kVersion = QUORV_VERSION;
const char* const kCommit = QUORV_COMMIT;

std::string VersionLine() {
  std::string line = kVersion;
  if (*kCommit != '\0') line += std::string(" (commit ") + kCommit + ")";
  return line;
}

}  // namespace quorv
