// Arbitrary bytes fed to ArrayStream in pieces (sizes drawn from the first bytes), whole
// and byte by byte: each must end exactly as Unmarshal of the whole text does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/util/json/testing/stream_check.h"

namespace jt = service::util::json::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = 0;
  if (size >= 4) {
    std::memcpy(&seed, data, 4);
    data += 4;
    size -= 4;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const jt::Outcome want = jt::Whole(text);
  if (jt::Streamed(text, jt::RandomSizes(seed, text.size())) != want) std::abort();
  if (jt::Streamed(text, {text.size()}) != want) std::abort();
  if (size <= 4096 && jt::Streamed(text, {1}) != want) std::abort();
  return 0;
}
