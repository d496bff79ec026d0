// Lenient decoding of a configuration tree into records, driven by their JSON field tables.
// A field takes the key equal to its name, lower-cased (the tree's keys are lower-case).
// Conversions: numbers and booleans written as strings are accepted; a string where a list
// is expected is split at commas (an empty string gives an empty list) and any other single
// value becomes a one-element list; numbers and booleans become text where text is expected.
// A missing key or a null leaves the field as it was. Everything else that does not fit is
// an error naming the field ("HTTP.Port: ...").
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/config/loader/parse.h"
#include "service/util/error.h"
#include "service/util/json/json.h"
#include "service/util/strings/strings.h"

namespace service::config::loader {

// Each returns an empty string on success, else what is wrong with `v`.
std::string ConvertString(const boost::json::value& v, std::string& out);
std::string ConvertBool(const boost::json::value& v, bool& out);
std::string ConvertInteger(const boost::json::value& v, int64_t min, int64_t max, int64_t& out);
std::string ConvertUnsigned(const boost::json::value& v, uint64_t max, uint64_t& out);
std::string ConvertStringList(const boost::json::value& v, std::vector<std::string>& out);

namespace detail {

std::string KindName(const boost::json::value& v);

template <typename T>
struct IsOptionalVector : std::false_type {};
template <typename E>
struct IsOptionalVector<std::optional<std::vector<E>>> : std::true_type {};

// A section the file may leave out: std::optional of a record.
template <typename T>
struct IsOptionalRecord : std::false_type {};
template <util::json::IsRecord R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

template <typename T>
void DecodeInto(const boost::json::value& v, T& out, const std::string& path,
                std::vector<std::string>& errors);

template <util::json::IsRecord T>
void DecodeRecord(const Tree& tree, T& out, const std::string& prefix,
                  std::vector<std::string>& errors) {
  util::json::ForEachField(out, [&](const auto& desc, auto& member) {
    auto it = tree.find(util::strings::ToLower(desc.name));
    if (it == tree.end() || it->value().is_null()) return;
    std::string path =
        prefix.empty() ? std::string(desc.name) : prefix + "." + std::string(desc.name);
    DecodeInto(it->value(), member, path, errors);
  });
}

template <typename T>
void DecodeInto(const boost::json::value& v, T& out, const std::string& path,
                std::vector<std::string>& errors) {
  std::string err;
  if constexpr (IsOptionalRecord<T>::value) {
    if (!out) out.emplace();
    DecodeInto(v, *out, path, errors);
  } else if constexpr (util::json::IsRecord<T>) {
    if (!v.is_object()) {
      err = "expected a section, got " + KindName(v);
    } else {
      DecodeRecord(v.get_object(), out, path, errors);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    err = ConvertString(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    err = ConvertBool(v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = 0;
    err = ConvertInteger(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
    if (err.empty()) out = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t x = 0;
    err = ConvertUnsigned(v, std::numeric_limits<T>::max(), x);
    if (err.empty()) out = static_cast<T>(x);
  } else if constexpr (IsOptionalVector<T>::value &&
                       std::is_same_v<typename T::value_type::value_type, std::string>) {
    std::vector<std::string> list;
    err = ConvertStringList(v, list);
    if (err.empty()) out = std::move(list);
  } else {
    static_assert(sizeof(T) == 0, "no lenient conversion for this field type");
  }
  if (!err.empty()) errors.push_back(path + ": " + err);
}

using util::strings::NearestName;

template <util::json::IsRecord T>
void CollectUnknown(const Tree& tree, const std::string& prefix, std::vector<std::string>& out) {
  T probe{};
  std::vector<std::string_view> names;
  util::json::ForEachField(probe, [&](const auto& desc, auto&) { names.push_back(desc.name); });
  for (const auto& kv : tree) {
    std::string path =
        prefix.empty() ? std::string(kv.key()) : prefix + "." + std::string(kv.key());
    bool known = false;
    util::json::ForEachField(probe, [&](const auto& desc, auto& member) {
      if (known || util::strings::ToLower(desc.name) != kv.key()) return;
      known = true;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (util::json::IsRecord<M>) {
        if (kv.value().is_object()) CollectUnknown<M>(kv.value().get_object(), path, out);
      } else if constexpr (IsOptionalRecord<M>::value) {
        if (kv.value().is_object()) {
          CollectUnknown<typename M::value_type>(kv.value().get_object(), path, out);
        }
      }
    });
    if (known) continue;
    std::string near = NearestName(kv.key(), names);
    out.push_back(near.empty() ? path : path + " (did you mean " + near + "?)");
  }
}

}  // namespace detail

// The keys of `tree` that no field of T takes, as dotted paths in the tree's (lower) case,
// each followed by the nearest field name at its place when one is close:
// "http.prot (did you mean Port?)". The keys inside an unknown section are not listed.
template <util::json::IsRecord T>
std::vector<std::string> UnknownKeys(const Tree& tree) {
  std::vector<std::string> out;
  detail::CollectUnknown<T>(tree, "", out);
  return out;
}

// Decodes `tree` into `out`; fields without a key keep their values. On failure the error
// lists every field that could not be converted, separated by "; ".
template <util::json::IsRecord T>
util::Error Decode(const Tree& tree, T& out) {
  std::vector<std::string> errors;
  detail::DecodeRecord(tree, out, "", errors);
  if (errors.empty()) return {};
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e;
  }
  return util::Error::New(text);
}

}  // namespace service::config::loader
