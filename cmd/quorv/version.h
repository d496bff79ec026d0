// What the binary was built from: set when it is built (see the CMake settings QUORV_VERSION
// and QUORV_COMMIT). Only version.cpp sees them, so a new commit compiles that file alone.
#pragma once

#include <string>

namespace quorv {

// The release, e.g. "v3.0.1".
extern const char* const kVersion;
// The short commit hash, e.g. "2bf6803"; empty when the build came from no git checkout.
extern const char* const kCommit;

// The line --version prints after the program's name: the release, and the commit when it is
// known ("v3.0.1 (commit 2bf6803)").
std::string VersionLine();

}  // namespace quorv
