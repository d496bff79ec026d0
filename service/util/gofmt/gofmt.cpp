/*
 * Renders values as text by the conventions of Go's fmt package, for printf-like patterns as well
 * as for quoted strings, floats and decoded JSON. Format scans the pattern, gathers flags, width
 * and precision into a Directive, and passes it with the next argument to a Printer, which
 * converts by argument kind and pads the result. Errors in a pattern do not stop the work: they
 * appear in the output as "%!" notes. Text is read as UTF-8 throughout, and an invalid byte counts
 * as one character, so scanning always moves forward.
 */
#include "service/util/gofmt/gofmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

#include "service/util/gofmt/utf8.h"
#include "service/util/json/members.h"
#include "service/util/strings/escapes.h"

namespace service::util::gofmt {

namespace {

constexpr std::string_view kQuoteHex = "0123456789abcdef";
// The control bytes "%q" writes as a backslash and a letter; the others as \xXX.
constexpr strings::LetterEscapes kQuoteLetters("\aa\bb\ff\nn\rr\tt\vv");

// Printable ASCII that stands as is inside a quoted string.
inline bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  // Needs i < s.size(). The lead byte gives the length, its own payload bits and the smallest
  // value that length may encode. For E2 82 AC: 0x2, then 0x82, then 0x20AC, which is above the
  // minimum 0x800, so the result is 3.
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
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the minimum 0x80, and so is invalid. On failure r may already have been changed, so
  // callers must look at the length first.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII code points that must not reach a line raw: controls, line and paragraph
// separators, invisible format characters and private use.
bool PrintableRune(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E) return false;
  // This block starts with visible-width spaces, which may stand raw; from 0x200B on it holds
  // zero-width characters and direction marks.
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
  // Each pass handles a run of plain bytes or one character and advances i itself. Copying whole
  // runs keeps ordinary text cheap.
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    while (i + n < s.size() && IsPlain(static_cast<unsigned char>(s[i + n]))) ++n;
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // The run above has taken the other printable bytes, so only a double quote or a backslash
    // gets here.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (const char letter = kQuoteLetters.LetterOf(static_cast<char>(c))) {
        out += '\\';
        out += letter;
      } else {
        out += "\\x";
        out += kQuoteHex[c >> 4];
        out += kQuoteHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r;
    n = DecodeRune(s, i, r);
    // Only the first byte is escaped; decoding resumes at the next one, so a valid character right
    // after a broken byte is still recognised.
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

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the range have no valid UTF-8 form, so U+FFFD is written in their
  // place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

template <typename F>
void Shortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The scientific form comes first because its exponent decides the notation.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // 123456 has exponent 5 and stays fixed; 1000000 has exponent 6 and becomes 1e+06. At the small
  // end 0.0001 stays fixed and 0.00001 becomes 1e-05.
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci);
    return;
  }
  // Overwrites buf, so sci must not be used from here on. With the exponent between -4 and 5, the
  // fixed form fits easily.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fend);
}

}  // namespace

void AppendShortest(std::string& out, double v) { Shortest(out, v); }
void AppendShortest(std::string& out, float v) { Shortest(out, v); }

}  // namespace service::util::gofmt

namespace service::util::gofmt::detail {

// Nested values are written by recursion: an object whose member a is the array 1, true comes out
// as map[a:[1 true]]. Strings inside are neither quoted nor escaped, so the text cannot be parsed
// back reliably.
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
      AppendShortest(out, static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      AppendShortest(out, static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      AppendShortest(out, v.get_double());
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
      // The order of the output is that of this list, not that of the object's own iteration.
      const auto items = json::SortedMembers(v.get_object());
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

namespace service::util::gofmt::detail {

namespace {

// Widths and precisions above this are taken as a broken pattern, so that a stray run of
// digits cannot ask for gigabytes of padding.
constexpr int kMaxNum = 1000000;

// The flags of a single directive. Format starts each one from these defaults, so nothing carries
// over to the next.
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false;  // "%+v"
  int width = 0, prec = 0;
  bool has_width = false, has_prec = false;
};

// Reads a decimal number at pattern[*i]; false when there are no digits. A number too long to
// be a width ends the pattern (*i moves to its end).
bool ParseNum(std::string_view p, size_t* i, int* num) {
  bool any = false;
  int n = 0;
  for (; *i < p.size() && p[*i] >= '0' && p[*i] <= '9'; ++*i) {
    // The test comes before the multiplication, so n cannot exceed 10000009 and int cannot
    // overflow. On this exit *num is left untouched, and Format, finding the pattern at its end,
    // reports a missing verb.
    if (n > kMaxNum) {
      *i = p.size();
      return false;
    }
    n = n * 10 + (p[*i] - '0');
    any = true;
  }
  *num = n;
  return any;
}

// Counts characters rather than bytes, so that padding lines up for non-ASCII text.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = DecodeRune(s, i, r);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// Appends converted arguments to a string it does not own; the string must outlive the Printer.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Writes `s` padded to the width with blanks (or zeros after the sign, when `zeros`).
  void Pad(std::string_view s, const Directive& sp, bool zeros = false) {
    const size_t len = RuneCount(s);
    if (!sp.has_width || static_cast<size_t>(sp.width) <= len) {
      out_.append(s);
      return;
    }
    const size_t fill = static_cast<size_t>(sp.width) - len;
    if (sp.minus) {
      out_.append(s);
      out_.append(fill, ' ');
    } else if (zeros && sp.zero) {
      size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
      out_.append(s.substr(0, sign));
      out_.append(fill, '0');
      out_.append(s.substr(sign));
    } else {
      out_.append(fill, ' ');
      out_.append(s);
    }
  }

  // A conversion that suits the verb returns at once; leaving the switch means that it does not,
  // and the argument is reported by BadVerb.
  void Arg(const detail::Arg& a, char32_t verb, const Directive& sp) {
    using K = detail::Arg::Kind;
    switch (a.kind) {
      case K::kNil:
        if (verb == 'v') return Pad("<nil>", sp);
        break;
      case K::kBool:
        if (verb == 'v' || verb == 't') return Pad(a.b ? "true" : "false", sp);
        break;
      case K::kInt:
        // The magnitude is negated as unsigned, since negating the smallest int64_t as signed
        // would overflow.
        if (Integer(a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i),
                    verb, sp)) {
          return;
        }
        break;
      case K::kUint:
        if (Integer(false, a.u, verb, sp)) return;
        break;
      case K::kFloat:
        if (Float(a, verb, sp)) return;
        break;
      case K::kString:
        if (String(a.s, verb, sp)) return;
        break;
      case K::kOther:
        if (verb == 'v' || verb == 's') return Pad(sp.plus_v ? a.plus_v : a.v, sp);
        break;
    }
    BadVerb(a, verb, sp);
  }

  // "%!d(string=x)": the verb does not suit the argument.
  void BadVerb(const detail::Arg& a, char32_t verb, const Directive& sp) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_ += '(';
    if (a.kind == detail::Arg::Kind::kNil) {
      out_ += "<nil>";
    } else {
      out_.append(a.type);
      out_ += '=';
      // The recursion ends here because each kind that reaches this call accepts 'v'. The
      // directive still applies, so a width pads the value inside the parentheses.
      Arg(a, 'v', sp);
    }
    out_ += ')';
  }

 private:
  // Returns false for a verb that does not suit an integer, before anything is written, so that
  // the caller can report it instead.
  bool Integer(bool neg, uint64_t u, char32_t verb, const Directive& sp) {
    int base;
    bool upper = false;
    std::string prefix;
    switch (verb) {
      case 'v':
      case 'd':
        base = 10;
        break;
      case 'b':
        base = 2;
        if (sp.sharp) prefix = "0b";
        break;
      case 'o':
        base = 8;
        break;
      case 'O':
        base = 8;
        prefix = "0o";
        break;
      case 'x':
        base = 16;
        if (sp.sharp) prefix = "0x";
        break;
      case 'X':
        base = 16;
        upper = true;
        if (sp.sharp) prefix = "0X";
        break;
      case 'c':
        return Pad(RuneText(neg, u), sp), true;
      case 'q': {
        std::string r = RuneText(neg, u);
        std::string q = Quote(r);
        // Quote works with double quotes, so the outer pair is exchanged. The two quote characters
        // are then set by hand, because inside single quotes it is the single one that needs the
        // backslash.
        q.front() = q.back() = '\'';
        if (r == "'") q = R"('\'')";
        if (r == "\"") q = "'\"'";
        return Pad(q, sp), true;
      }
      case 'U': {
        std::string t = fmt::format("U+{:04X}", neg ? 0xFFFD : u);
        if (sp.sharp && !neg && u <= 0x10FFFF) t += " '" + RuneText(false, u) + "'";
        return Pad(t, sp), true;
      }
      default:
        return false;
    }
    std::string digits;
    if (u == 0 && sp.has_prec && sp.prec == 0) {
      // "%.0d" of zero prints no digits
    } else {
      const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      // Digits are produced lowest first and reversed at the end, so the zeros appended below
      // become leading ones. The empty() test makes zero yield one digit.
      for (uint64_t v = u; v != 0 || digits.empty(); v /= base) digits += set[v % base];
      if (sp.has_prec && digits.size() < static_cast<size_t>(sp.prec)) {
        digits.append(static_cast<size_t>(sp.prec) - digits.size(), '0');
      }
      // Before the reversal, back() is the leading digit. Octal 10 is held as "01" here, gets a
      // '0' and reads 010 once reversed; a number that already leads with zero gets no second one.
      if (verb == 'o' && sp.sharp && digits.back() != '0') digits += '0';
      std::reverse(digits.begin(), digits.end());
    }
    std::string t = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    t += prefix;
    // Zeros go after the sign and the prefix; a precision turns them off.
    if (sp.zero && !sp.minus && !sp.has_prec && sp.has_width) {
      const size_t len = t.size() + digits.size();
      // For 42 under "%+06d", the sign and digits take 3 places, so three zeros follow the sign:
      // +00042. Pad then finds the width already filled.
      if (len < static_cast<size_t>(sp.width)) t.append(static_cast<size_t>(sp.width) - len, '0');
    }
    t += digits;
    Pad(t, sp);
    return true;
  }

  // Negative numbers and those past the Unicode range cannot be narrowed to a code point, so they
  // show as U+FFFD.
  static std::string RuneText(bool neg, uint64_t u) {
    std::string r;
    AppendRune(r, neg || u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u));
    return r;
  }

  bool Float(const detail::Arg& a, char32_t verb, const Directive& sp) {
    char conv;
    switch (verb) {
      case 'v':
      case 'g':
        conv = 'g';
        break;
      case 'G':
      case 'e':
      case 'E':
      case 'f':
        conv = static_cast<char>(verb);
        break;
      case 'F':
        conv = 'f';
        break;
      default:
        return false;
    }
    const double v = a.f;
    std::string t;
    if (std::isnan(v)) {
      // NaN shows a sign only on request, whereas positive infinity carries a plus by default.
      // Both are padded with blanks even under the zero flag.
      t = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
      Pad(t, sp);
      return true;
    }
    if (std::isinf(v)) {
      t = v < 0 ? "-Inf" : sp.space && !sp.plus ? " Inf" : "+Inf";
      Pad(t, sp);
      return true;
    }
    if ((conv == 'g' || conv == 'G') && !sp.has_prec) {
      // the shortest digits that read back to the value
      if (a.float_bits == 32) {
        // The argument is held as a double; narrowing it back gives the short digits of the
        // original float.
        AppendShortest(t, static_cast<float>(v));
      } else {
        AppendShortest(t, v);
      }
      if (conv == 'G') {
        for (char& ch : t) ch = ch == 'e' ? 'E' : ch;
      }
    } else {
      const int prec = sp.has_prec ? sp.prec : 6;
      // Builds the format for snprintf, "%.*f" for instance, or "%#.*f" with the sharp flag. The
      // precision is passed as an argument.
      char f[8] = {'%', '.', '*', conv, 0};
      if (sp.sharp) f[1] = '#', f[2] = '.', f[3] = '*', f[4] = conv;
      // The first call only measures. The buffer then gets one extra byte for the terminating
      // null, which is cut off afterwards.
      const int n = std::snprintf(nullptr, 0, f, prec, v);
      if (n > 0) {
        t.resize(static_cast<size_t>(n) + 1);
        std::snprintf(t.data(), t.size(), f, prec, v);
        t.resize(static_cast<size_t>(n));
      }
    }
    // A negative number brings its own sign, so a plus or blank is added only to the others, and
    // before padding so that it counts towards the width.
    if (!t.empty() && t[0] != '-') t.insert(0, sp.plus ? "+" : sp.space ? " " : "");
    Pad(t, sp, true);
    return true;
  }

  bool String(std::string_view s, char32_t verb, const Directive& sp) {
    std::string cut;
    // Cutting by characters keeps a sequence whole: "%.2s" of "héllo" gives "hé", three bytes. The
    // hex verbs are left out since their precision counts bytes.
    if (sp.has_prec && verb != 'x' && verb != 'X') {
      // the precision counts characters
      size_t i = 0;
      for (int n = 0; i < s.size() && n < sp.prec; ++n) {
        char32_t r;
        size_t len = DecodeRune(s, i, r);
        i += len == 0 ? 1 : len;
      }
      s = s.substr(0, i);
    }
    switch (verb) {
      case 'v':
      case 's':
        Pad(s, sp);
        return true;
      case 'q':
        // The text has been cut already, so the precision limits the source characters, not the
        // quotes and escapes added here.
        Pad(Quote(s), sp);
        return true;
      case 'x':
      case 'X': {
        const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        size_t take = s.size();
        if (sp.has_prec) take = std::min(take, static_cast<size_t>(sp.prec));
        for (size_t i = 0; i < take; ++i) {
          // The space flag separates the bytes, and with it the sharp flag prefixes each one: "hi"
          // is 6869 plain, 68 69 with space, 0x6869 with sharp and 0x68 0x69 with both.
          if (i > 0 && sp.space) cut += ' ';
          if (sp.sharp && (i == 0 || sp.space)) cut += verb == 'X' ? "0X" : "0x";
          auto c = static_cast<unsigned char>(s[i]);
          cut += set[c >> 4];
          cut += set[c & 0xF];
        }
        Pad(cut, sp);
        return true;
      }
      default:
        return false;
    }
  }

  std::string& out_;
};

}  // namespace

// Arguments are taken strictly from left to right through next, which "*" advances as well.
// Reading past n is prevented by a check before each use.
std::string Format(std::string_view p, const Arg* args, size_t n) {
  std::string out;
  out.reserve(p.size() + 16 * n);
  Printer pr(out);
  size_t next = 0;  // the next argument
  size_t i = 0;
  while (i < p.size()) {
    size_t pct = p.find('%', i);
    if (pct == std::string_view::npos) pct = p.size();
    out.append(p.substr(i, pct - i));
    if (pct == p.size()) break;
    i = pct + 1;

    Directive sp;
    for (; i < p.size(); ++i) {
      const char c = p[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // zeros only pad on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        // Together with the test for '0' above, this makes the order of the two flags irrelevant:
        // "%-05d" and "%0-5d" both pad with blanks on the right.
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    // "*" takes the width or precision from the next argument, which must be an integer.
    auto from_arg = [&](int* num, bool* ok) {
      *ok = false;
      if (next >= n) return;
      // The argument is consumed even when it turns out unusable, so the verb that follows still
      // gets its own argument and not the bad width.
      const detail::Arg& a = args[next++];
      int64_t v;
      if (a.kind == detail::Arg::Kind::kInt) {
        // No range check is needed before this copy; both ends are tested below, ahead of the
        // narrowing to int.
        v = a.i;
      } else if (a.kind == detail::Arg::Kind::kUint && a.u <= kMaxNum) {
        v = static_cast<int64_t>(a.u);
      } else {
        return;
      }
      if (v > kMaxNum || v < -kMaxNum) return;
      *num = static_cast<int>(v);
      *ok = true;
    };
    if (i < p.size() && p[i] == '*') {
      ++i;
      bool ok;
      from_arg(&sp.width, &ok);
      if (!ok) {
        out += "%!(BADWIDTH)";
        sp.width = 0;
      } else if (sp.width < 0) {
        // A negative width means left alignment: "%*d" with -5 and 42 writes 42 and three blanks.
        sp.minus = true;
        sp.zero = false;
        sp.width = -sp.width;
      }
      sp.has_width = ok;
    } else {
      sp.has_width = ParseNum(p, &i, &sp.width);
    }
    if (i < p.size() && p[i] == '.') {
      ++i;
      if (i < p.size() && p[i] == '*') {
        ++i;
        bool ok;
        from_arg(&sp.prec, &ok);
        if (!ok) out += "%!(BADPREC)";
        // a negative precision is none
        sp.has_prec = ok && sp.prec >= 0;
        if (!sp.has_prec) sp.prec = 0;
      } else {
        // The result is ignored on purpose: a dot without digits means precision 0, so "%.f"
        // prints no decimals.
        ParseNum(p, &i, &sp.prec);
        sp.has_prec = true;
      }
    }
    if (i >= p.size()) {
      // A lone percent sign at the end lands here: "100%" becomes 100%!(NOVERB).
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    // The verb is read as a whole character, so an unknown non-ASCII one appears intact in the
    // error note.
    size_t len = DecodeRune(p, i, verb);
    if (len == 0) {
      verb = 0xFFFD;
      len = 1;
    }
    i += len;
    // A literal percent sign takes no argument and ignores flags and width. It must be tested
    // before the check for a missing argument, or "%%" would fail without arguments.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // For 'v' the plus asks for the detailed form and not for a sign, so it is moved: 5 prints
      // as 5 under "%+v" but as +5 under "%+d".
      sp.plus_v = sp.plus;
      sp.plus = false;
    }
    pr.Arg(args[next++], verb, sp);
  }
  // Leftover arguments are reported and not dropped: "%d" with 1 and the string x gives 1%!(EXTRA
  // string=x). They are printed with a default Directive, free of the flags of the last verb.
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == detail::Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out.append(args[k].type);
      out += '=';
      pr.Arg(args[k], 'v', Directive{});
    }
    out += ')';
  }
  return out;
}

}  // namespace service::util::gofmt::detail
