// Encoding: the Writer behind Marshal (string escaping, number formatting, raw text, DOM
// values), Indent, and the stream Encoder's writes.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <ostream>

#include "service/util/json/json.h"
#include "service/util/json/members.h"
#include "service/util/json/utf8.h"
#include "service/util/strings/escapes.h"

namespace service::util::json {

namespace detail {

// Returns the byte length of the well-formed sequence starting at `i`, or 0 if it is malformed or
// cut short; `i` must be below `s.size()`. The lead byte fixes the length, and for some leads the
// second byte has a narrower range: this turns away overlong forms (E0 80 80), surrogates (ED A0
// 80) and code points above U+10FFFF (F4 90 80 80).
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
// The bytes the wire form writes as a backslash and a letter; other escaped bytes as \u00XX.
constexpr strings::LetterEscapes kLetters("\"\"\\\\\nn\rr\tt");

// Appends the body of a JSON string (no quotes) in the codec's escaping.
void EscapeInto(std::string& out, std::string_view s) {
  // Bytes from `start` up to `i` are pending and go out unchanged in one append. Each escape must
  // flush them first and then move `start` past the bytes it replaced, or text is lost or written
  // twice.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      if (const char letter = kLetters.LetterOf(static_cast<char>(c))) {
        out.push_back('\\');
        out.push_back(letter);
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // JSON allows both characters raw inside strings, but older JavaScript treats them as line
      // ends there.
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush();
}

// Without a precision, to_chars writes the fewest digits that read back as the same F. `ec` goes
// unchecked because callers ask for fixed notation only from 1e-6 up to below 1e21 (or for zero),
// which fits the buffer; 1e308 in fixed form would need 309 digits.
template <typename F>
void FormatFloat(std::string& out, F v, bool exponent) {
  char buf[64];
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, p);
}

}  // namespace

void Writer::Int(long long v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void Writer::Uint(unsigned long long v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

static Error Unsupported(double v) {
  if (std::isnan(v)) return Error::New("unsupported value: NaN");
  return Error::New(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // The first error is kept, and null is still written so that the output stays well-formed
    // while encoding goes on.
    if (!err) err = Unsupported(v);
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  // Zero is tested apart because it lies below 1e-6 yet should print as 0, not 0e+00. 1e20 is
  // written out in full, 1e21 as 1e+21.
  FormatFloat(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    if (!err) err = Unsupported(v);
    out += "null";
    return;
  }
  const float a = std::fabs(v);
  // `v` stays a float here: 0.1f prints as 0.1, while widened to double it would print as
  // 0.10000000149011612.
  FormatFloat(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void Writer::String(std::string_view s) {
  out.push_back('"');
  EscapeInto(out, s);
  out.push_back('"');
}

// Raw JSON goes out compacted and with the same escaping inside its strings as any other
// text, so a raw member cannot smuggle "<" or a broken document onto the wire.
void Writer::Raw(std::string_view raw) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  // Boost.JSON's default limit of 32 levels would refuse deeper raw values that are otherwise
  // valid.
  opt.max_depth = 10000;
  // The parsed value is dropped; only `ec` matters. The copy below has no bounds checks inside
  // strings and relies on this pass having proved that each one is closed.
  boost::json::parse(raw, ec, {}, opt);
  if (ec) {
    if (!err) err = Error::New("json: error calling MarshalJSON for raw message: invalid JSON");
    out += "null";
    return;
  }
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      // Copy the string's escapes as they are; re-escape only what the codec always escapes.
      size_t j = i + 1;
      out.push_back('"');
      while (raw[j] != '"') {
        if (raw[j] == '\\') {
          out.append(raw.data() + j, 2);
          j += 2;
          continue;
        }
        size_t k = j;
        while (raw[k] != '"' && raw[k] != '\\') ++k;
        // The run holds no quote or backslash, so existing escapes are not escaped twice.
        EscapeInto(out, raw.substr(j, k - j));
        j = k;
      }
      out.push_back('"');
      i = j + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

void Writer::Dom(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string:
      String(v.get_string());
      break;
    case boost::json::kind::array: {
      Put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) Put(',');
        first = false;
        Dom(e);
      }
      Put(']');
      break;
    }
    case boost::json::kind::object: {
      // Sorting makes the output independent of the order in which members were inserted.
      const auto items = SortedMembers(v.get_object());
      Put('{');
      bool first = true;
      for (const auto* kv : items) {
        if (!first) Put(',');
        first = false;
        String(kv->key());
        Put(':');
        Dom(kv->value());
      }
      Put('}');
      break;
    }
  }
}

// Expects compact, well-formed JSON: whitespace outside strings would be copied through on top of
// the added layout. `prefix` starts each line except the first.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    switch (c) {
      case '"': {
        // An escape is stepped over whole, so brackets, commas and escaped quotes inside a string
        // cause no line breaks.
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += (src[j] == '\\') ? 2 : 1;
        out.append(src.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty {} or [] stays on one line; its closing bracket is consumed here, so `depth`
        // does not change.
        if (i + 1 < src.size() && (src[i + 1] == '}' || src[i + 1] == ']')) {
          out.push_back(src[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, which aligns the closing bracket with the line
        // that opened it.
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

// The pointers refer into `obj` and hold only while it lives unmodified. Keys compare bytewise, so
// "B" sorts before "a".
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> items;
  items.reserve(obj.size());
  for (const auto& kv : obj) items.push_back(&kv);
  std::sort(items.begin(), items.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return items;
}

void AppendEscaped(std::string& out, std::string_view s) { detail::EscapeInto(out, s); }

std::string Escape(std::string_view s) {
  std::string out;
  detail::EscapeInto(out, s);
  return out;
}

void Encoder::SetIndent(std::string prefix, std::string indent) {
  prefix_ = std::move(prefix);
  indent_ = std::move(indent);
}

Error Encoder::Write(const std::string& text) {
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  // Success means the stream took the bytes, not that they were flushed. A failed stream stays
  // failed until cleared, so later writes report the error too.
  if (!*out_) return Error::New("json: write failed");
  return Error();
}

}  // namespace service::util::json
