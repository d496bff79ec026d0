// Out-of-line helpers of the templates in json_impl.h: type names for messages, reading
// floating-point numbers, and matching record keys.
#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "service/util/json/json.h"
#include "service/util/json/number.h"
#include "service/util/json/target.h"

namespace service::util::json::detail {

std::string ShortTypeName(const std::type_info& info) {
  int status = 0;
  char* d = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d != nullptr) ? d : info.name();
  std::free(d);
  // Keep the last component of a qualified name, without template arguments.
  if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

namespace {

// Decimal exponent of the first significant digit of a valid JSON number: negative when
// its magnitude is below 1. A number out of range is too small when this is negative.
long Magnitude(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long mag = 0;
  bool seen = false;  // a non-zero digit
  long int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (seen) {
    mag = int_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    long zeros = 0;
    for (++i; i < t.size() && t[i] == '0'; ++i) ++zeros;
    mag = -zeros - 1;
  }
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
  }
  if (i < t.size()) {
    long exp = 0;
    auto* p = t.data() + i + 1;
    if (*p == '+') ++p;
    auto r = std::from_chars(p, t.data() + t.size(), exp);
    if (r.ec == std::errc::result_out_of_range) exp = (*p == '-') ? -1000000 : 1000000;
    mag += exp;
  }
  return mag;
}

// Reads a valid JSON number; numbers too small for F become zero, too large ones fail.
template <typename F>
bool ParseReal(std::string_view text, F* out) {
  F v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && Magnitude(text) < 0) {
    *out = (!text.empty() && text[0] == '-') ? -F(0) : F(0);
    return true;
  }
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseDouble(std::string_view text, double* out) { return ParseReal(text, out); }
bool ParseFloat(std::string_view text, float* out) { return ParseReal(text, out); }

}  // namespace service::util::json::detail

namespace service::util::json {

bool Target::Number(std::string_view text) const {
  bool integral = false;
  return detail::ValidNumber(text, &integral) && s_.ops->number(s_.obj, text, integral);
}

void DecodePath::Mismatch(std::string_view what, std::string_view type_name) {
  if (err) return;
  std::string where;
  if (path_.empty()) {
    where = "value";
  } else {
    where = "field " + (root_.empty() ? std::string() : root_ + ".");
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) where += '.';
      where.append(path_[i]);
    }
  }
  err = Error::New(
      fmt::format("{}: cannot unmarshal {} into {} of type {}", codec_, what, where, type_name));
}

}  // namespace service::util::json
