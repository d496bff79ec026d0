// The service library's JSON codec. Values go out in one fixed wire form:
//  - strings: "<", ">", "&" as \u003c \u003e \u0026; U+2028/U+2029 escaped; each invalid
//    UTF-8 sequence as \ufffd; escapes in lower-case hex;
//  - map keys in ascending byte order; records in field-table order under their JSON keys;
//  - integers as digits; floats in the shortest round-trip form (exponent form below 1e-6
//    and from 1e21 on, e.g. 1e-07, 1e+21); NaN and infinities fail with
//    "unsupported value: %f".
// Decoding into a record matches keys case-blind and ignores unknown keys.
//
// A record takes part by declaring its field table once, next to the type:
//
//   struct AuthToken { std::string TokenType; int64_t ExpiresAt; std::string AccessToken; };
//   template <> struct service::util::json::Record<AuthToken> {
//     static constexpr auto fields = std::make_tuple(
//         Field("TokenType", "tokenType", &AuthToken::TokenType),
//         Field("ExpiresAt", "expiresAt", &AuthToken::ExpiresAt),
//         Field("AccessToken", "accessToken", &AuthToken::AccessToken));
//   };
//
// Supported member types: bool, integers, floating point, std::string, Value (any JSON),
// RawMessage (bytes kept as they are), std::vector<T>, std::map<std::string, T>,
// std::optional<T> (null when empty; a nil list is std::optional<std::vector<T>>), and
// records with a field table. The same field table drives the Go-style "%v"/"%+v"
// formatters in gofmt.h.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/util/error.h"

namespace service::util::json {

using Value = boost::json::value;

// JSON text kept verbatim; encoded as is, decoded as the exact bytes of the value.
struct RawMessage {
  std::string bytes;
};

template <typename T, typename M>
struct FieldDesc {
  std::string_view name;  // the field's own name, as "%+v" prints it
  std::string_view key;   // its JSON key
  M T::*member;
  bool omitempty;
};

// One entry of a record's field table.
template <typename T, typename M>
constexpr FieldDesc<T, M> Field(std::string_view name, std::string_view key, M T::*member,
                                bool omitempty = false) {
  return FieldDesc<T, M>{name, key, member, omitempty};
}

// Specialise with `static constexpr auto fields = std::make_tuple(Field(...), ...);`.
template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires {
  Record<T>::fields;
};

// Calls f(desc, member) for each field of `rec` in table order; desc is the FieldDesc
// (name, key, omitempty) and member a reference to the field.
template <typename T, typename F>
requires IsRecord<std::remove_const_t<T>>
void ForEachField(T& rec, F&& f) {
  std::apply([&](const auto&... d) { (f(d, rec.*(d.member)), ...); },
             Record<std::remove_const_t<T>>::fields);
}

// Value to JSON bytes.
template <typename T>
Result<std::string> Marshal(const T& value);
// Like Marshal, each element on its own line, indented by `prefix` + `indent` per level.
template <typename T>
Result<std::string> MarshalIndent(const T& value, std::string_view prefix, std::string_view indent);
// The inside of a JSON string holding `s`, without the quotes, escaped as above.
std::string Escape(std::string_view s);
void AppendEscaped(std::string& out, std::string_view s);
// JSON bytes into `out`. On error `out` may be partly filled, except that a list is only
// replaced by a valid array: text that does not parse leaves a list as it was.
template <typename T>
Error Unmarshal(std::string_view data, T& out);
// The same for text held in a std::string. With at least 64 bytes of spare capacity
// (reserve them when reading a large body) the text is parsed in place instead of being
// copied first, which matters for answers of many megabytes.
template <typename S, typename T>
requires std::same_as<S, std::string> Error Unmarshal(const S& data, T& out);

// What Decoder::Decode returns once the stream holds no further value (compare with Is).
const Error& ErrEOF();

// Reads one JSON value after another from a stream.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}
  template <typename T>
  Error Decode(T& out);

 private:
  Result<std::string> NextValueText();
  std::istream* in_;
  std::string pending_;
};

// Writes values to a stream, each followed by a newline.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(&out) {}
  void SetIndent(std::string prefix, std::string indent);
  template <typename T>
  Error Encode(const T& value);

 private:
  Error Write(const std::string& text);
  std::ostream* out_;
  std::string prefix_, indent_;
};

namespace detail {
class ArrayScanner;  // scanner.cpp
}

// Decodes a JSON array into a list as its text arrives, so that a large answer never sits in
// memory whole: the bytes of each element are decoded as soon as they are in and then
// dropped. The outcome (the list and the error) is exactly what Unmarshal(whole text, *out)
// gives; text that is not an array is kept and decoded whole at the end.
//
//   json::ArrayStream<Node> s(&nodes, content_length);
//   while (...) if (auto err = s.Feed(chunk)) return err;  // settled: stop reading
//   return s.Finish();
//
// With a function instead of a list, each element is handed to it as soon as it is decoded
// and never kept: the elements are those the list would get, in order, but they arrive
// before the rest of the text is known to parse, so a caller must drop them when Finish
// reports an error. An error of the function settles the outcome as well.
template <typename T>
class ArrayStream {
 public:
  using Each = std::function<Error(T&&)>;
  // `expected_bytes` (the text's length, when known; 0 if not) sizes the list once the first
  // elements show how long an element is.
  explicit ArrayStream(std::vector<T>* out, size_t expected_bytes = 0);
  explicit ArrayStream(Each each);
  ~ArrayStream();
  ArrayStream(const ArrayStream&) = delete;
  ArrayStream& operator=(const ArrayStream&) = delete;

  // Takes the next bytes. An error settles the outcome: there is no need to feed more.
  Error Feed(std::string_view chunk);
  // After the last bytes: fills *out (unless the text does not parse) and gives the error.
  Error Finish();

 private:
  // Hands the elements decoded so far to each_.
  Error Drain();

  std::vector<T>* out_ = nullptr;
  Each each_;
  std::vector<T> items_;  // moved to *out_ at the end, or drained into each_
  std::unique_ptr<detail::ArrayScanner> scanner_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace service::util::json

// Template definitions live beside the codec's internals.
#include "service/util/json/json_impl.h"
