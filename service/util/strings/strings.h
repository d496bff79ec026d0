// The text helpers every module shares: trimming, ASCII case folding, case-blind comparison,
// the nearest of some names (for "did you mean" hints) and the one rule for the canonical
// form of an HTTP header name. All of them treat text as
// bytes and change only ASCII letters, so UTF-8 passes through untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service::util::strings {

// Sets of bytes to trim.
inline constexpr std::string_view kHTTPSpace = " \t";      // blanks inside HTTP fields
inline constexpr std::string_view kLineSpace = " \t\r\n";  // blanks and line ends (XML's space)
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";  // isspace() in the "C" locale

// `s` without the bytes of `set` at either end.
std::string_view Trim(std::string_view s, std::string_view set = kASCIISpace);

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether a and b are equal when ASCII case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// The name among `names` closest to `key` (case-blind, a swap of neighbours counting as one
// edit), when it is at most two edits away and closer than `key` is long; else empty.
std::string NearestName(std::string_view key, const std::vector<std::string_view>& names);

// Whether `c` may appear in an HTTP token (a method or a field name).
bool IsTokenByte(unsigned char c);

// "content-type" -> "Content-Type": the first letter and each one after a '-' in upper case,
// the others in lower case. A name holding a byte that no token may hold is returned as it
// is, as it cannot be a field name on the wire.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace service::util::strings
