#include "service/logger/layout.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "service/util/gofmt/gofmt.h"
#include "service/util/json/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The scanners and copies below run for every byte of every line: keep them in the caller.
#define LOG_INLINE [[gnu::always_inline]] inline

namespace service::logger {
namespace {

// ---- Byte classes ------------------------------------------------------------------------
//
// Every value of a line is scanned for bytes that need quoting or escaping. The scan looks
// at 16 bytes at a time; the table below is the same set of rules, byte by byte, for
// machines without SSE2 (a test checks that both agree on every byte at every position).

enum Class : uint8_t {
  kBare = 1,       // may stand unquoted in a text value: A-Z a-z 0-9 @ - . / ^ _ +
  kPlainText = 2,  // copied as is inside a quoted text value: printable ASCII but " and backslash
  kPlainJSON = 4,  // copied as is inside a JSON string: kPlainText but < > &
  kPlainKey = 8,   // may stand in an unquoted text key: printable ASCII but blank, = and "
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    bool printable = c >= 0x20 && c < 0x7F;
    uint8_t v = 0;
    if (bare) v |= kBare;
    if (printable && c != '"' && c != '\\') v |= kPlainText;
    if (printable && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') v |= kPlainJSON;
    if (printable && c != ' ' && c != '=' && c != '"') v |= kPlainKey;
    t[c] = v;
  }
  return t;
}
// Used by the byte-by-byte scan only; the SSE2 scan encodes the same rules in its ranges.
[[maybe_unused]] constexpr std::array<uint8_t, 256> kClass = MakeClasses();

#if defined(__SSE2__)

// 0xFF in each lane whose byte lies in [lo, hi] (unsigned): shifted so that lo becomes -128,
// one signed comparison decides.
LOG_INLINE __m128i InRange(__m128i x, uint8_t lo, uint8_t hi) {
  __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + hi - lo + 1 - 256)));
}
LOG_INLINE __m128i Eq(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }

template <Class C>
LOG_INLINE __m128i Good(__m128i x) {
  if constexpr (C == kBare) {
    __m128i letter = InRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z');
    __m128i digit = InRange(x, '-', '9');  // - . / 0-9
    __m128i caret = InRange(x, '^', '_');
    __m128i other = _mm_or_si128(Eq(x, '@'), Eq(x, '+'));
    return _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(caret, other));
  } else if constexpr (C == kPlainText) {
    __m128i bad = _mm_or_si128(Eq(x, '"'), Eq(x, '\\'));
    return _mm_andnot_si128(bad, InRange(x, 0x20, 0x7E));
  } else if constexpr (C == kPlainJSON) {
    // x | 2 is ">" for "<" and ">"; x | 4 is "&" for the quote and "&".
    __m128i angle = Eq(_mm_or_si128(x, _mm_set1_epi8(2)), '>');
    __m128i quote = Eq(_mm_or_si128(x, _mm_set1_epi8(4)), '&');
    __m128i bad = _mm_or_si128(_mm_or_si128(angle, quote), Eq(x, '\\'));
    return _mm_andnot_si128(bad, InRange(x, 0x20, 0x7E));
  } else {
    __m128i bad = _mm_or_si128(Eq(x, '='), Eq(x, '"'));
    return _mm_andnot_si128(bad, InRange(x, 0x21, 0x7E));
  }
}

// Bit i set when lane i fails the class.
template <Class C>
LOG_INLINE unsigned BadMask(__m128i x) {
  return ~static_cast<unsigned>(_mm_movemask_epi8(Good<C>(x))) & 0xFFFF;
}

LOG_INLINE uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
LOG_INLINE uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Index of the first byte of s[0, n) outside class C, or n. Never reads outside s: strings
// shorter than 16 bytes are gathered into one register from overlapping smaller loads.
template <Class C>
LOG_INLINE size_t Scan(const char* s, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned bad = BadMask<C>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (bad != 0) return i + static_cast<size_t>(__builtin_ctz(bad));
  }
  size_t rest = n - i;
  if (rest == 0) return n;
  if (i > 0) {
    // The last 16 bytes, of which the first 16 - rest were checked already.
    unsigned bad = BadMask<C>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)));
    bad >>= 16 - rest;
    return bad != 0 ? i + static_cast<size_t>(__builtin_ctz(bad)) : n;
  }
  if (rest >= 8) {
    // Lanes 0-7: bytes 0-7; lanes 8-15: bytes rest-8 .. rest-1.
    __m128i v =
        _mm_set_epi64x(static_cast<int64_t>(Load64(s + rest - 8)), static_cast<int64_t>(Load64(s)));
    unsigned bad = BadMask<C>(v);
    if (bad == 0) return n;
    unsigned k = static_cast<unsigned>(__builtin_ctz(bad));
    return k < 8 ? k : rest - 16 + k;
  }
  if (rest >= 4) {
    __m128i v =
        _mm_set_epi32(0, 0, static_cast<int>(Load32(s + rest - 4)), static_cast<int>(Load32(s)));
    unsigned bad = BadMask<C>(v) & 0xFF;
    if (bad == 0) return n;
    unsigned k = static_cast<unsigned>(__builtin_ctz(bad));
    return k < 4 ? k : rest - 8 + k;
  }
  // One to three bytes: lanes 0, 1, 2 hold bytes 0, min(1, rest-1), rest-1.
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
  __m128i v =
      _mm_cvtsi32_si128(static_cast<int>(b(0) | b(rest > 1 ? 1 : 0) << 8 | b(rest - 1) << 16));
  unsigned bad = BadMask<C>(v) & 0x7;
  if (bad == 0) return n;
  return std::min<size_t>(static_cast<size_t>(__builtin_ctz(bad)), rest - 1);
}

#else

template <Class C>
size_t Scan(const char* s, size_t n) {
  size_t i = 0;
  while (i < n && (kClass[static_cast<unsigned char>(s[i])] & C) != 0) ++i;
  return i;
}

#endif

LOG_INLINE bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at s[0] when it is one of the common characters that both
// the quoting and the JSON escaping copy unchanged (Latin, Greek, Cyrillic, Hebrew; CJK and
// Hangul; full-width forms), else 0. Anything else is left to the shared rules.
LOG_INLINE size_t CommonRune(const char* s, size_t n) {
  auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 >= 0xC3 && c0 <= 0xD7) {  // U+00C0 .. U+05FF
    return n >= 2 && IsCont(static_cast<unsigned char>(s[1])) ? 2 : 0;
  }
  if (c0 >= 0xE3 && c0 <= 0xEC) {  // U+3000 .. U+CFFF
    return n >= 3 && IsCont(static_cast<unsigned char>(s[1])) &&
                   IsCont(static_cast<unsigned char>(s[2]))
               ? 3
               : 0;
  }
  if (c0 == 0xEF && n >= 3) {  // U+FF00 .. U+FF7F
    auto c1 = static_cast<unsigned char>(s[1]);
    return (c1 == 0xBC || c1 == 0xBD) && IsCont(static_cast<unsigned char>(s[2])) ? 3 : 0;
  }
  return 0;
}

// True when s[from, n) holds only bytes of class C and common characters: then the quoted
// or escaped form is the string itself between quotes.
template <Class C>
LOG_INLINE bool CopiesAsIs(std::string_view s, size_t from) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = from;
  for (;;) {
    i += Scan<C>(p + i, n - i);
    if (i == n) return true;
    // A run of non-ASCII characters is checked one character at a time.
    do {
      if (static_cast<unsigned char>(p[i]) < 0x80) return false;
      size_t k = CommonRune(p + i, n - i);
      if (k == 0) return false;
      i += k;
    } while (i < n && static_cast<unsigned char>(p[i]) >= 0x80);
    if (i == n) return true;
  }
}

// ---- Output ------------------------------------------------------------------------------

// Room the sink keeps beyond what a piece needs, so that short copies may store whole words.
constexpr size_t kSlack = 16;

// memcpy for the short pieces of a line without a library call: whole-word loads that stay
// inside the source; the stores may run up to kSlack bytes past dst + n.
LOG_INLINE void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Appends into a string through a raw pointer: room is asked for once per piece, so the
// appends themselves are plain copies. Finish trims the string to what was written.
class Sink {
 public:
  // Appends after the current contents of `s`.
  explicit Sink(std::string& s) : s_(s), p_(Open(s, s.size())) {}
  // Writes from the start of `s`, whose size stays its capacity (a per-thread buffer).
  Sink(std::string& s, size_t start) : s_(s), p_(Open(s, start)) {}

  // At least k bytes of room at Pos() (and kSlack more for CopyShort).
  LOG_INLINE void Need(size_t k) {
    if (static_cast<size_t>(end_ - p_) < k + kSlack) Grow(k + kSlack);
  }
  LOG_INLINE void Put(std::string_view v) {
    Need(v.size());
    PutRaw(v);
  }
  LOG_INLINE void Put(char c) {
    Need(1);
    *p_++ = c;
  }
  // Unchecked: after Need.
  LOG_INLINE void PutRaw(std::string_view v) {
    CopyShort(p_, v.data(), v.size());
    p_ += v.size();
  }
  LOG_INLINE void PutRaw(char c) { *p_++ = c; }
  char*& Pos() { return p_; }
  char* End() { return end_; }
  size_t Size() const { return static_cast<size_t>(p_ - s_.data()); }
  void Rewind(size_t size) { p_ = s_.data() + size; }
  void Finish() { s_.resize(Size()); }

 private:
  char* Open(std::string& s, size_t start) {
    if (s.size() < start + 512 || s.size() < s.capacity())
      s.resize(std::max(start + 512, s.capacity()));
    end_ = s.data() + s.size();
    return s.data() + start;
  }
  [[gnu::noinline]] void Grow(size_t k) {
    size_t used = Size();
    s_.resize(std::max(s_.size() * 2, used + k + 512));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  char* end_ = nullptr;
  char* p_;
};

// Digits written backwards into the end of `buf`: shorter than the general to_chars for the
// small numbers log lines hold (statuses, latencies, sizes).
template <typename T>
LOG_INLINE std::string_view IntText(char (&buf)[24], T v) {
  char* end = buf + sizeof buf;
  char* p = end;
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) u = U(0) - u;
  }
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) *--p = '-';
  }
  return std::string_view(p, static_cast<size_t>(end - p));
}

template <typename T>
LOG_INLINE void PutInt(Sink& out, T v) {
  char buf[24];
  out.Put(IntText(buf, v));
}

// The rare strings go through the shared rules.
[[gnu::noinline]] void PutQuoted(Sink& out, std::string_view s) {
  thread_local std::string quoted;
  quoted.clear();
  util::gofmt::AppendQuoted(quoted, s);
  out.Put(quoted);
}

[[gnu::noinline]] void PutEscaped(Sink& out, std::string_view s) {
  auto r = util::json::Marshal(std::string(s));
  out.Put(r.ok() ? std::string_view(*r) : std::string_view("\"\""));
}

LOG_INLINE void PutTextValue(Sink& out, std::string_view s) {
  if (s.empty()) return;
  size_t i = Scan<kBare>(s.data(), s.size());
  if (i == s.size()) {
    out.Put(s);
  } else if (CopiesAsIs<kPlainText>(s, i)) {
    out.Need(s.size() + 2);
    out.PutRaw('"');
    out.PutRaw(s);
    out.PutRaw('"');
  } else {
    PutQuoted(out, s);
  }
}

LOG_INLINE void PutJSONString(Sink& out, std::string_view s) {
  if (CopiesAsIs<kPlainJSON>(s, 0)) {
    // Nothing to escape: the codec would write these bytes unchanged.
    out.Need(s.size() + 2);
    out.PutRaw('"');
    out.PutRaw(s);
    out.PutRaw('"');
    return;
  }
  PutEscaped(out, s);
}

LOG_INLINE bool IsFixedKey(std::string_view k) {
  if (k.empty()) return false;
  switch (k[0]) {
    case 't':
      return k == "time";
    case 'm':
      return k == "msg";
    case 'l':
      return k == "level";
    case 'f':
      return k == kRefusedFieldKey;
    default:
      return false;
  }
}

struct TimeCache {
  int64_t second = INT64_MIN;
  std::string text;
};

const std::string& TimeText(std::chrono::system_clock::time_point t) {
  // localtime_r costs more than the rest of a line; a thread formats each second once.
  thread_local TimeCache cache;
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (sec != cache.second) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    cache.text.assign(buf, n);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.text += 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      off = off < 0 ? -off : off;
      fmt::format_to(std::back_inserter(cache.text), "{}{:02}:{:02}", sign, off / 3600,
                     (off % 3600) / 60);
    }
    cache.second = sec;
  }
  return cache.text;
}

void PutTime(Sink& out, std::chrono::system_clock::time_point t) { out.Put(TimeText(t)); }

// The writers' cursor: a local copy of the sink's position that the compiler keeps in a
// register (stores through a char pointer kept in the sink could alias the sink itself).
// Rare pieces go through the sink: Slow hands the position over and takes it back.
class Cursor {
 public:
  explicit Cursor(Sink& out) : out_(out), p_(out.Pos()), end_(out.End()) {}
  ~Cursor() { out_.Pos() = p_; }
  LOG_INLINE void Need(size_t k) {
    if (static_cast<size_t>(end_ - p_) < k + kSlack) Refill(k);
  }
  LOG_INLINE void Raw(char c) { *p_++ = c; }
  LOG_INLINE void Raw(std::string_view v) {
    CopyShort(p_, v.data(), v.size());
    p_ += v.size();
  }
  LOG_INLINE void Put(std::string_view v) {
    Need(v.size());
    Raw(v);
  }
  template <typename F>
  LOG_INLINE void Slow(F&& f) {
    out_.Pos() = p_;
    f(out_);
    p_ = out_.Pos();
    end_ = out_.End();
  }
  template <typename T>
  LOG_INLINE void Int(T v) {
    char buf[24];
    Put(IntText(buf, v));
  }
  // A text value: bare, quoted as is, or through the shared quoting.
  LOG_INLINE void TextValue(std::string_view s) {
    if (s.empty()) return;
    size_t i = Scan<kBare>(s.data(), s.size());
    if (i == s.size()) {
      Put(s);
    } else if (CopiesAsIs<kPlainText>(s, i)) {
      Need(s.size() + 2);
      Raw('"');
      Raw(s);
      Raw('"');
    } else {
      Slow([&](Sink& out) { PutQuoted(out, s); });
    }
  }
  // " key=" for the text layout. Keys come from code, but a key that could split a line or
  // a pair is quoted all the same.
  LOG_INLINE void TextKey(std::string_view k) {
    if (Scan<kPlainKey>(k.data(), k.size()) == k.size()) {
      Need(k.size() + 2);
      Raw(' ');
      Raw(k);
      Raw('=');
    } else {
      Slow([&](Sink& out) {
        out.Put(' ');
        PutQuoted(out, k);
        out.Put('=');
      });
    }
  }
  LOG_INLINE void JSONString(std::string_view s) {
    if (CopiesAsIs<kPlainJSON>(s, 0)) {
      Need(s.size() + 2);
      Raw('"');
      Raw(s);
      Raw('"');
    } else {
      Slow([&](Sink& out) { PutEscaped(out, s); });
    }
  }
  // sep "key": for the JSON layout.
  LOG_INLINE void JSONKey(char sep, std::string_view k) {
    if (CopiesAsIs<kPlainJSON>(k, 0)) {
      Need(k.size() + 4);
      Raw(sep);
      Raw('"');
      Raw(k);
      Raw("\":");
    } else {
      Slow([&](Sink& out) {
        out.Put(sep);
        PutEscaped(out, k);
        out.Put(':');
      });
    }
  }

 private:
  [[gnu::noinline]] void Refill(size_t k) {
    out_.Pos() = p_;
    out_.Need(k);
    p_ = out_.Pos();
    end_ = out_.End();
  }
  Sink& out_;
  char* p_;
  char* end_;
};

LOG_INLINE void PutJSONValue(Sink& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    PutJSONString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    PutInt(out, *i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    PutInt(out, *u);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.Put(*b ? std::string_view("true") : std::string_view("false"));
  } else if (const auto* e = std::get_if<util::Error>(&v)) {
    PutJSONString(out, e->Message());
  } else {
    double d = std::get<double>(v);
    auto r = util::json::Marshal(d);
    if (r.ok()) {
      out.Put(*r);
    } else {
      // JSON has no NaN or infinities; keep the line valid and the value readable.
      std::string text;
      util::gofmt::AppendShortest(text, d);
      PutJSONString(out, text);
    }
  }
}

LOG_INLINE void TextPair(Cursor& c, std::string_view key, const FieldValue& v) {
  c.TextKey(key);
  switch (v.index()) {
    case 0:
      c.TextValue(*std::get_if<std::string>(&v));
      break;
    case 1:
      c.Int(*std::get_if<int64_t>(&v));  // digits and "-" need no quotes
      break;
    case 2:
      c.Int(*std::get_if<uint64_t>(&v));
      break;
    case 4:
      c.Put(*std::get_if<bool>(&v) ? std::string_view("true") : std::string_view("false"));
      break;
    default:
      c.Slow([&](Sink& out) {
        thread_local std::string scratch;
        scratch.clear();
        AppendValueText(scratch, v);
        PutTextValue(out, scratch);
      });
  }
}

void WriteText(Sink& out, const Record& r) {
  {
    Cursor c(out);
    const std::string& time = TimeText(r.time);
    c.Need(time.size() + 24);
    c.Raw("time=\"");
    c.Raw(time);
    c.Raw("\" level=");
    c.Raw(LevelName(r.level));
    if (!r.msg.empty()) {
      c.Put(" msg=");
      c.TextValue(r.msg);
    }
    if (!r.refused.empty()) {
      c.TextKey(kRefusedFieldKey);
      c.TextValue(r.refused);
    }
  }
  if (r.fields != nullptr) {
    // Fields are written in map order until one of them clashes with a fixed key; such a
    // key is renamed "fields.x" and sorts among the others by that name, so then the fields
    // are written again in that order.
    size_t mark = out.Size();
    bool clash = false;
    {
      Cursor c(out);
      for (const auto& [k, v] : *r.fields) {
        if (IsFixedKey(k)) {
          clash = true;
          break;
        }
        TextPair(c, k, v);
      }
    }
    if (clash) {
      out.Rewind(mark);
      std::vector<std::pair<std::string, const FieldValue*>> sorted;
      for (const auto& [k, v] : *r.fields) {
        sorted.emplace_back(IsFixedKey(k) ? "fields." + k : k, &v);
      }
      std::sort(sorted.begin(), sorted.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      Cursor c(out);
      for (const auto& [k, v] : sorted) TextPair(c, k, *v);
    }
  }
  out.Put('\n');
}

// Byte order, without a library call: keys are short and mostly differ in their first byte.
LOG_INLINE bool KeyLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

enum FixedMember { kFieldError, kLevel, kMsg, kTime };
constexpr std::string_view kFixedNames[] = {kRefusedFieldKey, "level", "msg", "time"};

void WriteJSON(Sink& out, const Record& r) {
  bool first = true;
  auto key = [&](std::string_view k) {
    char sep = first ? '{' : ',';
    first = false;
    if (CopiesAsIs<kPlainJSON>(k, 0)) {
      out.Need(k.size() + 4);
      out.PutRaw(sep);
      out.PutRaw('"');
      out.PutRaw(k);
      out.PutRaw("\":");
    } else {
      out.Put(sep);
      PutEscaped(out, k);
      out.Put(':');
    }
  };
  auto fixed = [&](FixedMember m) {
    Cursor c(out);
    // The fixed names need no escaping.
    c.Need(kFixedNames[m].size() + 4);
    c.Raw(first ? '{' : ',');
    first = false;
    c.Raw('"');
    c.Raw(kFixedNames[m]);
    c.Raw("\":");
    switch (m) {
      case kTime: {
        const std::string& time = TimeText(r.time);
        c.Need(time.size() + 2);
        c.Raw('"');
        c.Raw(time);
        c.Raw('"');
        break;
      }
      case kMsg:
        c.JSONString(r.msg);
        break;
      case kLevel: {
        std::string_view name = LevelName(r.level);
        c.Need(name.size() + 2);
        c.Raw('"');
        c.Raw(name);
        c.Raw('"');
        break;
      }
      case kFieldError:
        c.JSONString(r.refused);
        break;
    }
  };
  // The fixed members in key order ("field_error" < "level" < "msg" < "time").
  std::array<FixedMember, 4> fixed_members;
  size_t nfixed = 0;
  if (!r.refused.empty()) fixed_members[nfixed++] = kFieldError;
  for (FixedMember m : {kLevel, kMsg, kTime}) fixed_members[nfixed++] = m;

  static const Fields kNoFields;
  const Fields& fields = r.fields ? *r.fields : kNoFields;
  // Both sequences are sorted already: merge them, unless a field clashes with a fixed key
  // (see WriteText).
  size_t mark = out.Size();
  bool clash = false;
  size_t f = 0;
  for (const auto& [k, v] : fields) {
    if (IsFixedKey(k)) {
      clash = true;
      break;
    }
    while (f < nfixed && KeyLess(kFixedNames[fixed_members[f]], k)) fixed(fixed_members[f++]);
    Cursor c(out);
    c.JSONKey(first ? '{' : ',', k);
    first = false;
    switch (v.index()) {
      case 0:
        c.JSONString(*std::get_if<std::string>(&v));
        break;
      case 1:
        c.Int(*std::get_if<int64_t>(&v));
        break;
      case 2:
        c.Int(*std::get_if<uint64_t>(&v));
        break;
      case 4:
        c.Put(*std::get_if<bool>(&v) ? std::string_view("true") : std::string_view("false"));
        break;
      default:
        c.Slow([&value = v](Sink& o) { PutJSONValue(o, value); });
    }
  }
  if (!clash) {
    while (f < nfixed) fixed(fixed_members[f++]);
  } else {
    out.Rewind(mark);
    first = true;
    // A null value: a fixed member.
    std::vector<std::pair<std::string, const FieldValue*>> members;
    for (const auto& [k, v] : fields) members.emplace_back(IsFixedKey(k) ? "fields." + k : k, &v);
    for (size_t i = 0; i < nfixed; ++i) {
      members.emplace_back(std::string(kFixedNames[fixed_members[i]]), nullptr);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : members) {
      if (v == nullptr) {
        for (size_t i = 0; i < nfixed; ++i) {
          if (kFixedNames[fixed_members[i]] == k) fixed(fixed_members[i]);
        }
      } else {
        key(k);
        PutJSONValue(out, *v);
      }
    }
  }
  out.Put("}\n");
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  Sink sink(out);
  PutTime(sink, t);
  sink.Finish();
}

void AppendValueText(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, util::Error>) {
          out += x.Message();
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          util::gofmt::AppendShortest(out, x);
        } else {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr - buf);
        }
      },
      v);
}

void AppendText(std::string& out, const Record& r) {
  Sink sink(out);
  WriteText(sink, r);
  sink.Finish();
}

void AppendJSON(std::string& out, const Record& r) {
  Sink sink(out);
  WriteJSON(sink, r);
  sink.Finish();
}

std::string_view FormatLine(Format format, const Record& r) {
  thread_local std::string buf;
  Sink sink(buf, 0);
  if (format == Format::kJSON) {
    WriteJSON(sink, r);
  } else {
    WriteText(sink, r);
  }
  return std::string_view(buf.data(), sink.Size());
}

}  // namespace service::logger
