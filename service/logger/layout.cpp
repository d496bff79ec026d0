#include "service/logger/layout.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "service/util/gofmt/gofmt.h"
#include "service/util/json/json.h"

namespace service::logger {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Byte classes, looked up once per byte on the hot path.
enum : uint8_t {
  kBare = 1,       // may stand unquoted in a text value
  kPlainText = 2,  // copied as is inside a quoted text value
  kPlainJSON = 4,  // copied as is inside a JSON string (the codec's form is the same)
  kPlainKey = 8,   // may stand in an unquoted text key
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
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(unsigned char c, uint8_t cls) { return (kClass[c] & cls) != 0; }

// Length of the leading run of bytes of class `cls`.
inline size_t Run(std::string_view s, size_t from, uint8_t cls) {
  size_t i = from;
  while (i < s.size() && Is(static_cast<unsigned char>(s[i]), cls)) ++i;
  return i - from;
}

bool NeedsQuoting(std::string_view s) { return Run(s, 0, kBare) != s.size(); }

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (s.empty()) return;
  if (NeedsQuoting(s)) {
    util::gofmt::AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  if (auto e = text.find('e'); e != std::string_view::npos) {
    std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
    if (text[e + 1] == '-') exp = -exp;
  }
  if (d != 0 && (exp < -4 || exp >= 6)) {
    out.append(text);  // to_chars already writes at least two exponent digits
    return;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fix.ptr - buf);
}

// Keys come from code, but a key that could split a line or a pair is quoted all the same.
void AppendTextKey(std::string& out, std::string_view key) {
  if (Run(key, 0, kPlainKey) == key.size()) {
    out.append(key);
  } else {
    util::gofmt::AppendQuoted(out, key);
  }
}

bool IsFixedKey(std::string_view k) {
  return k == "time" || k == "msg" || k == "level" || k == kRefusedFieldKey;
}

struct TimeCache {
  int64_t second = INT64_MIN;
  std::string text;
};

void AppendJSONString(std::string& out, std::string_view s) {
  if (Run(s, 0, kPlainJSON) == s.size()) {
    // Nothing to escape: the codec would write these bytes unchanged.
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  auto r = util::json::Marshal(std::string(s));
  if (r.ok()) {
    out += *r;
  } else {
    out += "\"\"";
  }
}

util::Result<std::string> MarshalDouble(double d) { return util::json::Marshal(d); }

void AppendJSONValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, util::Error>) {
          AppendJSONString(out, x.Message());
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          auto r = MarshalDouble(x);
          if (r.ok()) {
            out += *r;
          } else {
            // JSON has no NaN or infinities; keep the line valid and the value readable.
            std::string text;
            AppendFloat(text, x);
            AppendJSONString(out, text);
          }
        } else {
          AppendInt(out, x);
        }
      },
      v);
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
  out += cache.text;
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
          AppendFloat(out, x);
        } else {
          AppendInt(out, x);
        }
      },
      v);
}

void AppendText(std::string& out, const Record& r) {
  out += "time=\"";
  AppendTime(out, r.time);
  out += "\" level=";
  out += LevelName(r.level);
  if (!r.msg.empty()) {
    out += " msg=";
    AppendTextValue(out, r.msg);
  }
  if (!r.refused.empty()) {
    out += ' ';
    out += kRefusedFieldKey;
    out += '=';
    AppendTextValue(out, r.refused);
  }
  if (r.fields == nullptr) {
    out += '\n';
    return;
  }
  // "fields.x" keys sort among the others by their final name.
  auto pair = [&](std::string_view key, const FieldValue& v) {
    out += ' ';
    AppendTextKey(out, key);
    out += '=';
    if (const auto* s = std::get_if<std::string>(&v)) {
      AppendTextValue(out, *s);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      AppendInt(out, *i);  // digits and "-" need no quotes
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      AppendInt(out, *u);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else {
      thread_local std::string scratch;
      scratch.clear();
      AppendValueText(scratch, v);
      AppendTextValue(out, scratch);
    }
  };
  bool clash = false;
  for (const auto& [k, v] : *r.fields) clash |= IsFixedKey(k);
  if (!clash) {
    for (const auto& [k, v] : *r.fields) pair(k, v);
  } else {
    std::vector<std::pair<std::string, const FieldValue*>> sorted;
    for (const auto& [k, v] : *r.fields) {
      sorted.emplace_back(IsFixedKey(k) ? "fields." + k : k, &v);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : sorted) pair(k, *v);
  }
  out += '\n';
}

void AppendJSON(std::string& out, const Record& r) {
  bool first = true;
  auto key = [&](std::string_view k) {
    out += first ? '{' : ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
  };
  auto fixed = [&](std::string_view k) {
    key(k);
    if (k == "time") {
      out += '"';
      AppendTime(out, r.time);
      out += '"';
    } else if (k == "msg") {
      AppendJSONString(out, r.msg);
    } else if (k == "level") {
      out += '"';
      out += LevelName(r.level);
      out += '"';
    } else {
      AppendJSONString(out, r.refused);
    }
  };
  // The fixed members in key order ("field_error" < "level" < "msg" < "time").
  std::array<std::string_view, 4> fixed_keys;
  size_t nfixed = 0;
  if (!r.refused.empty()) fixed_keys[nfixed++] = kRefusedFieldKey;
  for (std::string_view k : {"level", "msg", "time"}) fixed_keys[nfixed++] = k;

  static const Fields kNoFields;
  const Fields& fields = r.fields ? *r.fields : kNoFields;
  bool clash = false;
  for (const auto& [k, v] : fields) clash |= IsFixedKey(k);
  if (!clash) {
    // Both sequences are sorted already: merge them.
    size_t f = 0;
    for (const auto& [k, v] : fields) {
      while (f < nfixed && fixed_keys[f] < k) fixed(fixed_keys[f++]);
      key(k);
      AppendJSONValue(out, v);
    }
    while (f < nfixed) fixed(fixed_keys[f++]);
  } else {
    std::vector<std::pair<std::string, const FieldValue*>> members;  // null: a fixed member
    for (const auto& [k, v] : fields) members.emplace_back(IsFixedKey(k) ? "fields." + k : k, &v);
    for (size_t f = 0; f < nfixed; ++f) members.emplace_back(std::string(fixed_keys[f]), nullptr);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : members) {
      if (v == nullptr) {
        fixed(k);
      } else {
        key(k);
        AppendJSONValue(out, *v);
      }
    }
  }
  out += "}\n";
}

}  // namespace service::logger
