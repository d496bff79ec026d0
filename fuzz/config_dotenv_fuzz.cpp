/*
 * Feeds the fuzzer's bytes to the shared run as dotenv text.
 */
#include "fuzz/config_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return config_fuzz::Run("dotenv", data, size);
}
