#include "service/config/loader/decode.h"

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "service/config/loader/loader.h"

namespace service::config::loader {

namespace {

namespace json = boost::json;

using util::strings::kLineSpace;
using util::strings::ToLower;
using util::strings::Trim;

std::string Shown(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return Quote(s);
  return Quote(s.substr(0, kMax)) + "...";
}

}  // namespace

namespace detail {

std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      return "a section";
    case json::kind::array:
      return "a list";
    case json::kind::string:
      return "text " + Shown(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::null:
      return "null";
    default:
      return "the number " + json::serialize(v);
  }
}

// Edits between a and b (insert, delete, replace, swap of neighbours), both lower-cased.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string NearestName(std::string_view key, const std::vector<std::string_view>& names) {
  std::string k = ToLower(key);
  std::string best;
  size_t best_d = std::min<size_t>(3, k.size());  // farther than this is no suggestion
  for (std::string_view n : names) {
    // Lengths further apart than the bound cannot be close; a long key costs nothing.
    if (k.size() > n.size() + 2 || n.size() > k.size() + 2) continue;
    size_t d = EditDistance(k, ToLower(n));
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

}  // namespace detail

std::string ConvertString(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::string:
      out = v.get_string();
      return "";
    case json::kind::int64:
      out = std::to_string(v.get_int64());
      return "";
    case json::kind::uint64:
      out = std::to_string(v.get_uint64());
      return "";
    case json::kind::double_:
      out = fmt::format("{}", v.get_double());
      return "";
    case json::kind::bool_:
      out = v.get_bool() ? "true" : "false";
      return "";
    default:
      return "expected text, got " + detail::KindName(v);
  }
}

std::string ConvertBool(const json::value& v, bool& out) {
  switch (v.kind()) {
    case json::kind::bool_:
      out = v.get_bool();
      return "";
    case json::kind::int64:
      out = v.get_int64() != 0;
      return "";
    case json::kind::uint64:
      out = v.get_uint64() != 0;
      return "";
    case json::kind::double_:
      out = v.get_double() != 0;
      return "";
    case json::kind::string: {
      std::string s = ToLower(Trim(v.get_string(), kLineSpace));
      if (s.empty() || s == "0" || s == "f" || s == "false" || s == "no" || s == "off") {
        out = false;
        return "";
      }
      if (s == "1" || s == "t" || s == "true" || s == "yes" || s == "on") {
        out = true;
        return "";
      }
      return "cannot parse " + Shown(v.get_string()) + " as a boolean";
    }
    default:
      return "expected a boolean, got " + detail::KindName(v);
  }
}

namespace {

// Integer text: blanks around, an optional sign, decimal digits; empty text is 0.
std::string ParseIntegerText(std::string_view raw, bool& negative, uint64_t& magnitude) {
  std::string_view s = Trim(raw, kLineSpace);
  negative = false;
  magnitude = 0;
  if (s.empty()) return "";
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (s.empty() || r.ptr != s.data() + s.size() || (s.front() < '0' || s.front() > '9')) {
    return "cannot parse " + Shown(raw) + " as an integer";
  }
  if (r.ec != std::errc()) return Shown(raw) + " is out of range";
  return "";
}

// The value as sign and magnitude; an error for what is no whole number.
std::string Whole(const json::value& v, bool& negative, uint64_t& magnitude) {
  negative = false;
  switch (v.kind()) {
    case json::kind::int64: {
      int64_t i = v.get_int64();
      negative = i < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return "";
    }
    case json::kind::uint64:
      magnitude = v.get_uint64();
      return "";
    case json::kind::bool_:
      magnitude = v.get_bool() ? 1 : 0;
      return "";
    case json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0) {
        return "expected a whole number, got " + detail::KindName(v);
      }
      negative = d < 0;
      magnitude = static_cast<uint64_t>(std::fabs(d));
      return "";
    }
    case json::kind::string:
      return ParseIntegerText(v.get_string(), negative, magnitude);
    default:
      return "expected an integer, got " + detail::KindName(v);
  }
}

}  // namespace

std::string ConvertInteger(const json::value& v, int64_t min, int64_t max, int64_t& out) {
  bool negative;
  uint64_t m;
  if (auto err = Whole(v, negative, m); !err.empty()) return err;
  uint64_t limit = negative ? 0 - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  if (m > limit) {
    return fmt::format("{} is out of range [{}, {}]", detail::KindName(v), min, max);
  }
  out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return "";
}

std::string ConvertUnsigned(const json::value& v, uint64_t max, uint64_t& out) {
  bool negative;
  uint64_t m;
  if (auto err = Whole(v, negative, m); !err.empty()) return err;
  if ((negative && m != 0) || m > max) {
    return fmt::format("{} is out of range [0, {}]", detail::KindName(v), max);
  }
  out = m;
  return "";
}

std::string ConvertStringList(const json::value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_string()) {
    std::string_view s = v.get_string();
    if (s.empty()) return "";
    for (;;) {
      // Written by hand as "a, b": the blanks around an item are no part of it.
      size_t comma = s.find(',');
      std::string_view item = s.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      out.emplace_back(item);
      if (comma == std::string_view::npos) return "";
      s.remove_prefix(comma + 1);
    }
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      std::string item;
      if (!e.is_null()) {
        if (auto err = ConvertString(e, item); !err.empty()) {
          return "list item: " + err;
        }
      }
      out.push_back(std::move(item));
    }
    return "";
  }
  std::string item;
  if (auto err = ConvertString(v, item); !err.empty())
    return "expected a list, got " + detail::KindName(v);
  out.push_back(std::move(item));
  return "";
}

}  // namespace service::config::loader
