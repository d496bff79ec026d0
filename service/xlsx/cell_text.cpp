#include "service/xlsx/cell_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "service/xlsx/sheet_writer.h"

namespace service::xlsx {

namespace {

// Bytes copied as they are: ASCII from the blank on, but the markup characters and the
// underscore (which may begin something that reads as an escape); tab and line feed.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7f; ++c) t[c] = true;
  t['<'] = t['>'] = t['&'] = t['_'] = false;
  t['\t'] = t['\n'] = true;
  return t;
}();

bool Hex(std::uint8_t c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// True when the character at p (p < end) is written as an _xHHHH_ escape: a control other
// than tab and line feed, U+FFFE or U+FFFF.
bool WrittenAsEscape(const std::uint8_t* p, const std::uint8_t* end) {
  return (*p < 0x20 && *p != '\t' && *p != '\n') ||
         (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF));
}

// "_x", one to four hex digits, then "_" or a character whose escape begins with one, at p:
// text a reader would take for an escape. The escape has four digits, but some readers
// also take fewer.
bool LooksEscaped(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p < 4 || p[1] != 'x') return false;
  const std::uint8_t* q = p + 2;
  while (q < end && q - p < 6 && Hex(*q)) ++q;
  return q > p + 2 && q < end && (*q == '_' || WrittenAsEscape(q, end));
}

// The next character of UTF-8 text at p (p < end), starting with a byte >= 0x80: its length
// in bytes, and its code point, or U+FFFD for a maximal ill-formed subsequence.
std::size_t NextMultiByte(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* cp) {
  const std::uint8_t c = p[0];
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  std::uint32_t v = c & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    const std::uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    if (p + i == end || p[i] < lo_i || p[i] > hi_i) {
      *cp = 0xFFFD;
      return i;
    }
    v = v << 6 | (p[i] & 0x3F);
  }
  *cp = v;
  return need + 1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

char* XEscape(std::uint32_t cp, char* o) {
  o[0] = '_';
  o[1] = 'x';
  o[2] = kHexDigits[(cp >> 12) & 0xF];
  o[3] = kHexDigits[(cp >> 8) & 0xF];
  o[4] = kHexDigits[(cp >> 4) & 0xF];
  o[5] = kHexDigits[cp & 0xF];
  o[6] = '_';
  return o + 7;
}

char* Put(char* o, const char* s, std::size_t n) {
  std::memcpy(o, s, n);
  return o + n;
}

// The sum of `weight` over the characters of UTF-8 `text`: one for each ASCII byte, the
// weight of its code point (U+FFFD for what is ill-formed) for the others.
template <typename Weight>
std::size_t SumOver(std::string_view text, Weight weight) {
  auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto* end = p + text.size();
  std::size_t sum = 0;
  std::uint32_t cp;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      ++sum;
      continue;
    }
    p += NextMultiByte(p, end, &cp);
    sum += static_cast<std::size_t>(weight(cp));
  }
  return sum;
}

}  // namespace

std::size_t CellCharacters(std::string_view text) {
  return SumOver(text, [](std::uint32_t cp) { return cp > 0xFFFF ? 2 : 1; });
}

bool WellFormedUtf8(std::string_view text) {
  auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto* end = p + text.size();
  std::uint32_t cp;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = NextMultiByte(p, end, &cp);
    if (cp == 0xFFFD && !(n == 3 && p[0] == 0xEF)) return false;  // not U+FFFD itself
    p += n;
  }
  return true;
}

std::size_t DisplayWidth(std::string_view text) {
  return SumOver(text, [](std::uint32_t cp) {
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
  });
}

Escaped EscapeCellText(std::string_view in, char* out, char* out_end) {
  auto* const begin = reinterpret_cast<const std::uint8_t*>(in.data());
  auto* p = begin;
  auto* const end = p + in.size();
  char* o = out;
  while (p < end) {
    while (p < end && o < out_end && kPlain[*p]) *o++ = static_cast<char>(*p++);
    if (p == end || static_cast<std::size_t>(out_end - o) < kEscapedPerCharacter) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '<':
          o = Put(o, "&lt;", 4);
          break;
        case '>':
          o = Put(o, "&gt;", 4);
          break;
        case '&':
          o = Put(o, "&amp;", 5);
          break;
        case '_':
          if (LooksEscaped(p - 1, end)) {
            o = XEscape('_', o);
          } else {
            *o++ = '_';
          }
          break;
        default:
          o = XEscape(c, o);
          break;  // a control character
      }
      continue;
    }
    std::uint32_t cp;
    const std::size_t n = NextMultiByte(p, end, &cp);
    if (cp == 0xFFFE || cp == 0xFFFF) {
      o = XEscape(cp, o);
    } else if (cp == 0xFFFD) {
      o = Put(o, "\xEF\xBF\xBD", 3);  // also for what was ill-formed
    } else {
      o = Put(o, reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return {static_cast<std::size_t>(p - begin), o};
}

}  // namespace service::xlsx
