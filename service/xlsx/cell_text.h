// How a cell's text is written into the sheet's XML, and how many characters it holds.
// The text is taken as UTF-8; what the XML cannot carry as it is gets mended, so every value
// reads back as itself or, where that is impossible, as stated here:
//   - each maximal ill-formed UTF-8 subsequence (as the Unicode standard defines it) becomes
//     U+FFFD, as most decoders do;
//   - characters XML 1.0 forbids (controls other than tab and line feed; U+FFFE, U+FFFF) are
//     written as the format's escape _xHHHH_, which readers turn back; so is the carriage
//     return, which XML's line-end handling would otherwise turn into a line feed;
//   - text that would read as such an escape ("_x", one to four hex digits of either case,
//     then "_" or a character written as an escape, whose escape begins with "_") gets its
//     underscore escaped as _x005F_, so it reads back as itself;
//   - <, > and & as entities.
#pragma once

#include <cstddef>
#include <string_view>

namespace service::xlsx {

// CellCharacters, the count of a cell's characters, is declared in sheet_writer.h.
// True when the text is well-formed UTF-8.
bool WellFormedUtf8(std::string_view text);
// Columns the text takes on a screen: East Asian wide characters count two, others one.
std::size_t DisplayWidth(std::string_view text);

// The most bytes one character of text becomes once escaped.
inline constexpr std::size_t kEscapedPerCharacter = 7;

struct Escaped {
  std::size_t read;  // bytes of the text consumed, always whole characters
  char* end;         // the end of what was written
};

// Writes the mended, escaped form of as much of `in` as fits into [out, out_end); the rest
// is written by calling again with what was not read.
Escaped EscapeCellText(std::string_view in, char* out, char* out_end);

}  // namespace service::xlsx
