// Small helpers shared by the hand-written parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace service::config::loader {

// Appends the UTF-8 form of code point `cp` to `out`; false when cp is no valid scalar value
// (a surrogate or beyond U+10FFFF).
bool AppendUTF8(uint32_t cp, std::string& out);

// Parses exactly `digits` hex digits at the start of `s` into `cp`.
bool ParseHex(std::string_view s, size_t digits, uint32_t& cp);

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

}  // namespace service::config::loader
