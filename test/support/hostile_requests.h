// Requests no well-behaved client sends: oversized fields and heads around every limit of the
// listener's parser, long targets, bad chunks and lengths, truncated requests, invalid bytes,
// other protocols. Each comes with the answer it must get. The end-to-end test sends them to
// the built service; the raw-request fuzzer starts from them.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct HostileRequest {
  std::string name;
  std::string bytes;  // sent as they are, then the sending side is shut
  // The start of the status line that must come back ("HTTP/1.1 431"), or "" when the
  // connection may close without an answer. Either way the connection must close.
  std::string status;
};

// Sized against the listener's 1 MiB head limit, Beast's 4 KiB limit on a folded value, and
// the 64 KiB of a field that Beast's own parser keeps (and the listener's does not need). The paths
// are the service's: /other is unrouted (404), POST /quorv/excel/quorv runs the whole middleware
// chain (405).
std::vector<HostileRequest> HostileRequests();

}  // namespace test_support
