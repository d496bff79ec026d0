#include "service/util/gofmt/gofmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace service::util::gofmt {

namespace {

constexpr std::string_view kQuoteHex = "0123456789abcdef";

// Printable ASCII that stands as is inside a quoted string.
inline bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII code points that must not reach a line raw: controls, line and paragraph
// separators, invisible format characters and private use.
bool PrintableRune(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    while (i + n < s.size() && IsPlain(static_cast<unsigned char>(s[i + n]))) ++n;
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out += kQuoteHex[c >> 4];
          out += kQuoteHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r;
    n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\x";
      out += kQuoteHex[c >> 4];
      out += kQuoteHex[c & 0xF];
      ++i;
    } else if (PrintableRune(r)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      if (r > 0xFFFF) {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(r));
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(r));
      }
      i += n;
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace service::util::gofmt

namespace service::util::gofmt::detail {

namespace {

// The shortest digits that read back to `v`, in exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.0001").
template <typename F>
void AppendShortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci);
    return;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fend);
}

}  // namespace

void AppendDouble(std::string& out, double v) { AppendShortest(out, v); }
void AppendFloat(std::string& out, float v) { AppendShortest(out, v); }

void AppendValue(std::string& out, const json::Value& v, bool plus) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    // A generic value holds decoded JSON, whose numbers are all 64-bit floats to the
    // formatter: 1000000 prints as 1e+06, as it does for any decoded answer.
    case boost::json::kind::int64:
      AppendDouble(out, static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      AppendDouble(out, static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      out.append(v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::sort(items.begin(), items.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key());
        out.push_back(':');
        AppendValue(out, kv->value(), plus);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace service::util::gofmt::detail
