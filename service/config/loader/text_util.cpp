/*
 * Converts between hex digits, code points and UTF-8 for the escape decoders, reporting bad input
 * by returning false.
 */
#include "service/config/loader/text_util.h"

#include "service/util/gofmt/utf8.h"

namespace service::config::loader {

bool AppendUTF8(uint32_t cp, std::string& out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  util::gofmt::AppendRune(out, static_cast<char32_t>(cp));
  return true;
}

bool ParseHex(std::string_view s, size_t digits, uint32_t& cp) {
  if (s.size() < digits) return false;
  cp = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. On a bad digit `cp` keeps a partial value.
    cp = cp * 16 + d;
  }
  return true;
}

}  // namespace service::config::loader
