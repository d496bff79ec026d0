// Text forms of values as the "%v" and "%+v" verbs of the service's log and error
// messages print them: strings as they are, lists as "[a b c]", maps as "map[k:v]" with
// ascending keys, records as "{v1 v2}" ("{Name1:v1 Name2:v2}" with field names), a
// pointer to a record as "&{...}", nothing as "<nil>". Records take part through their
// JSON field table (service/util/json/json.h). Numbers inside a json::Value print as
// floats ("1e+06"), the way decoded JSON numbers always print.
//
// Sprintf applies a printf pattern with the same verbs. It never fails: a fault in the
// pattern or the arguments shows in the text where it occurs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/util/error.h"
#include "service/util/json/json.h"

namespace service::util::gofmt {

// The double-quoted form of "%q": backslash escapes for quote, backslash, control bytes
// (\n, \t, \x01 ...), invalid UTF-8 bytes (\xff) and invisible or separator code points
// (\u2028); every other character as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// The "%v" text of a floating-point number: the shortest digits that read back to `v` (in
// its own precision), in exponent form when the decimal exponent is below -4 or at least 6
// ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.0001"); "NaN", "+Inf", "-Inf".
void AppendShortest(std::string& out, double v);
void AppendShortest(std::string& out, float v);

namespace detail {

void AppendValue(std::string& out, const json::Value& v, bool plus);

template <typename T>
void Append(std::string& out, const T& v, bool plus);

template <typename T>
std::string Text(const T& v, bool plus) {
  std::string s;
  Append(s, v, plus);
  return s;
}

template <typename T>
void AppendRecord(std::string& out, const T& v, bool plus) {
  out.push_back('{');
  bool first = true;
  json::ForEachField(v, [&](const auto& desc, const auto& member) {
    if (!first) out.push_back(' ');
    first = false;
    if (plus) {
      out.append(desc.name);
      out.push_back(':');
    }
    Append(out, member, plus);
  });
  out.push_back('}');
}

template <typename T>
void Append(std::string& out, const T& v, bool plus) {
  namespace jd = json::detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendShortest(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendShortest(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v ? v.Message() : std::string("<nil>");
  } else if constexpr (std::is_same_v<T, json::Value>) {
    AppendValue(out, v, plus);
  } else if constexpr (std::is_same_v<T, json::RawMessage>) {
    // raw JSON is a byte list
    out.push_back('[');
    for (size_t i = 0; i < v.bytes.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += std::to_string(static_cast<unsigned char>(v.bytes[i]));
    }
    out.push_back(']');
  } else if constexpr (jd::IsOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      Append(out, *v, plus);
    }
  } else if constexpr (jd::IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    using E = std::remove_cvref_t<decltype(*v)>;
    if (!v) {
      out += "<nil>";
    } else if constexpr (json::IsRecord<E>) {
      out.push_back('&');
      AppendRecord(out, *v, plus);
    } else {
      Append(out, *v, plus);
    }
  } else if constexpr (jd::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      Append(out, static_cast<const typename T::value_type&>(e), plus);
    }
    out.push_back(']');
  } else if constexpr (jd::IsMap<T>::value) {
    // keys in ascending order of their values, as the keys' own type orders them
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (const auto* kv : items) {
      if (!first) out.push_back(' ');
      first = false;
      Append(out, kv->first, plus);
      out.push_back(':');
      Append(out, kv->second, plus);
    }
    out.push_back(']');
  } else if constexpr (json::IsRecord<T>) {
    AppendRecord(out, v, plus);
  } else {
    static_assert(sizeof(T) == 0, "type has no %v form");
  }
}

// One argument of Sprintf, taken apart by kind.
struct Arg {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kOther };
  Kind kind = Kind::kNil;
  std::string_view type;  // the type's name in "%!d(string=x)" and "%!(EXTRA int=1)"
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;
  std::string_view s;     // kString: the text itself, owned by the caller
  std::string v, plus_v;  // kOther: its "%v" and "%+v" texts
};

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, unsigned char>)
    return "uint8";
  else if constexpr (std::is_same_v<T, short>)
    return "int16";
  else if constexpr (std::is_same_v<T, unsigned short>)
    return "uint16";
  else if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return "int64";
  else if constexpr (std::is_integral_v<T>)
    return "uint64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return "string";
  else if constexpr (std::is_same_v<T, Error>)
    return "error";
  else if constexpr (json::detail::IsVector<T>::value)
    return "slice";
  else if constexpr (json::detail::IsMap<T>::value)
    return "map";
  else if constexpr (json::detail::IsOptional<T>::value || json::detail::IsSmartPtr<T>::value ||
                     std::is_pointer_v<T>)
    return "pointer";
  else
    return "struct";
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  a.type = TypeName<T>();
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.float_bits = std::is_same_v<T, float> ? 32 : 64;
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
    // a C string; a null one is nothing
    if (v != nullptr) {
      a.kind = Arg::Kind::kString;
      a.s = v;
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    if (v) {
      a.kind = Arg::Kind::kString;
      a.s = v.Message();
    }
  } else {
    a.kind = Arg::Kind::kOther;
    a.v = Text(v, false);
    a.plus_v = Text(v, true);
  }
  return a;
}

std::string Format(std::string_view pattern, const Arg* args, size_t n);

}  // namespace detail

// `pattern` applied to `args` printf-style: flags "+- #0", width and precision (digits or
// "*"), and the verbs v (with "+v"), s, q, d, b, o, O, x, X, c, U, t, e, E, f, F, g, G; "%%"
// is a percent sign. Faults become part of the text, never an exception: "%!(NOVERB)" for
// a "%" at the end, "%!d(MISSING)" for a verb without an argument, "%!d(string=x)" for a
// verb that does not suit its argument, "%!(EXTRA int=1, string=a)" for arguments left
// over, "%!(BADWIDTH)" and "%!(BADPREC)" for a "*" whose argument is no integer.
template <typename... Args>
std::string Sprintf(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::Format(pattern, nullptr, 0);
  } else {
    const detail::Arg a[] = {detail::MakeArg(args)...};
    return detail::Format(pattern, a, sizeof...(Args));
  }
}

// The "%v" text of `v`.
template <typename T>
std::string V(const T& v) {
  return detail::Text(v, false);
}

// The "%+v" text of `v`: like V, with field names in records.
template <typename T>
std::string PlusV(const T& v) {
  return detail::Text(v, true);
}

}  // namespace service::util::gofmt
