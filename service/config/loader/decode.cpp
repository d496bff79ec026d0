#include "service/config/loader/decode.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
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
      // Written by hand as "a, b", or over continued lines: the blanks and line ends around
      // an item are no part of it.
      size_t comma = s.find(',');
      out.emplace_back(Trim(s.substr(0, comma), util::strings::kASCIISpace));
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
