// A stream of bytes read in pieces as they arrive: a request body from the connection, a
// response body from a download.
#pragma once

#include <cstddef>

#include "service/util/error.h"

namespace service::util {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` (> 0) bytes into `buf`: the number read, 0 at the end of the stream. A
  // failed read ends the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace service::util
