// Shared body of the configuration parser fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/app/config/config.h"
#include "service/config/loader/decode.h"

namespace config_fuzz {

inline int Run(std::string_view format, const uint8_t* data, size_t size) {
  namespace loader = service::config::loader;
  auto tree = loader::Parse(format, std::string_view(reinterpret_cast<const char*>(data), size));
  // Text the parser rejects ends the run normally; only a crash on the way counts as a finding.
  if (!tree.ok()) return 0;
  loader::Tree lowered = loader::LowerKeys(*tree);
  // Printing runs even after a failed decode, on whatever c then holds.
  app::config::Config c;
  (void)loader::Decode(lowered, c);
  (void)app::config::PrintText(c);
  return 0;
}

}  // namespace config_fuzz
