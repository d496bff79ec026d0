// Value types of the platform client: header maps, URLs, request bodies, query objects,
// response destinations and responses.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/api/xml.h"
#include "service/util/error.h"
#include "service/util/json/json.h"

namespace service::api {

// Request headers of one call, completed in place by the client (project, defaults,
// Authorization). Names are kept as the caller wrote them; they go out in canonical form.
using Header = std::map<std::string, std::string>;

// The platform services; each owns a set of paths and has a default endpoint used when the
// configured Host is empty (see DefaultEndpoint in url.h).
enum class Service { kCore, kExt, kEvent, kWarning, kGateway, kFlow, kDriver, kSpm, kDataSource };

// A request URL: scheme, host[:port], unescaped path and an already encoded query string.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;
  // The path as it is sent, already escaped (ids formatted into it as one segment each);
  // when empty, Path is escaped by the path rules.
  std::string RawPath;
  // scheme://host/path?query, with the path escaped and one "/" between host and path.
  std::string String() const;
};

// A platform access token as the platform stores it in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // seconds since the Unix epoch
  std::string AccessToken;
};

// Decodes a JSON body as it arrives, piece by piece.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // An error settles the outcome: the rest of the body is not needed.
  virtual util::Error Feed(std::string_view chunk) = 0;
  // After the last piece: the outcome, exactly as DecodeJSON of the whole body.
  virtual util::Error Finish() = 0;
};

// A destination for a list of records that keeps none of them: `each` receives every
// record of the answer in order, as it is decoded (see json::ArrayStream). When the call
// fails, what `each` received must be dropped; an error of `each` ends the call with it.
template <typename R>
struct EachRecord {
  std::function<util::Error(R&&)> each;
};
template <typename T>
inline constexpr bool kIsEachRecord = false;
template <typename R>
inline constexpr bool kIsEachRecord<EachRecord<R>> = true;

// Where a decoded response body goes. Built implicitly from a pointer to anything the JSON
// codec decodes (records with a field table, vectors of them, json::Value, maps, ...), from
// a pointer to an EachRecord, or from a pointer to a byte vector, which receives a success
// body verbatim whatever its media type. A default-constructed Target (or nullptr) discards
// the body.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}             // NOLINT: implicit by design
  Target(std::vector<uint8_t>* bytes);  // NOLINT
  Target(std::vector<char>* bytes);     // NOLINT
  template <typename T>
  requires(!std::same_as<T, std::vector<uint8_t>> && !std::same_as<T, std::vector<char>> &&
           !std::is_const_v<T> && !kIsEachRecord<T>) Target(T* value)  // NOLINT
      : ptr_(value),
        decode_(value ? &DecodeInto<T> : nullptr),
        decode_xml_(value ? &DecodeXMLInto<T> : nullptr),
        stream_(StreamFor<T>(value)) {}
  template <typename R>
  Target(EachRecord<R>* sink)  // NOLINT
      : ptr_(sink),
        decode_(sink ? &DecodeEach<R> : nullptr),
        decode_xml_(sink ? &DecodeXMLEach<R> : nullptr),
        stream_(sink ? &OpenEach<R> : nullptr) {}

  bool empty() const { return ptr_ == nullptr; }
  // True for the byte-vector destinations.
  bool raw() const { return raw_ != nullptr; }
  // Decodes a JSON body into the destination (copies it for a raw destination).
  util::Error DecodeJSON(std::string_view body) const;
  // Decodes an XML body into the destination as xml.h describes it (copies it for a raw
  // destination). As for JSON, a list is replaced only by a document that parses.
  util::Error DecodeXML(std::string_view body) const;
  // Stores the body in a raw destination; no-op otherwise.
  void SetRaw(std::string_view body) const;
  // For a list of records, whose answers may be large: a decoder that fills the list as the
  // body arrives, so the body is never held whole. `expected_bytes` is the body's declared
  // length (0: unknown). nullptr for any other destination: its body is decoded whole.
  std::unique_ptr<BodyDecoder> OpenStream(size_t expected_bytes) const;

 private:
  template <typename T>
  static util::Error DecodeInto(std::string_view body, void* p) {
    return util::json::Unmarshal(body, *static_cast<T*>(p));
  }
  template <typename T>
  static util::Error DecodeXMLInto(std::string_view body, void* p) {
    namespace jd = util::json::detail;
    if constexpr (jd::IsVector<T>::value) {
      T fresh;
      bool parsed = false;
      util::Error err = UnmarshalXML(body, util::json::Target(&fresh),
                                     util::json::Target::RootName<T>(), &parsed);
      if (parsed) *static_cast<T*>(p) = std::move(fresh);
      return err;
    } else {
      return UnmarshalXML(body, util::json::Target(static_cast<T*>(p)),
                          util::json::Target::RootName<T>());
    }
  }
  template <typename R>
  static util::Error DecodeXMLEach(std::string_view body, void* p) {
    std::vector<R> all;
    if (auto err = DecodeXMLInto<std::vector<R>>(body, &all)) return err;
    for (auto& r : all) {
      if (auto err = static_cast<EachRecord<R>*>(p)->each(std::move(r))) return err;
    }
    return {};
  }
  // A whole body into an EachRecord: decoded as the list, then handed over.
  template <typename R>
  static util::Error DecodeEach(std::string_view body, void* p) {
    std::vector<R> all;
    if (auto err = util::json::Unmarshal(body, all)) return err;
    for (auto& r : all) {
      if (auto err = static_cast<EachRecord<R>*>(p)->each(std::move(r))) return err;
    }
    return {};
  }
  template <typename R>
  class EachDecoder : public BodyDecoder {
   public:
    explicit EachDecoder(EachRecord<R>* sink) : stream_(sink->each) {}
    util::Error Feed(std::string_view chunk) override { return stream_.Feed(chunk); }
    util::Error Finish() override { return stream_.Finish(); }

   private:
    util::json::ArrayStream<R> stream_;
  };
  template <typename R>
  static std::unique_ptr<BodyDecoder> OpenEach(void* p, size_t) {
    return std::make_unique<EachDecoder<R>>(static_cast<EachRecord<R>*>(p));
  }
  template <typename R>
  class ListDecoder : public BodyDecoder {
   public:
    ListDecoder(std::vector<R>* out, size_t expected) : stream_(out, expected) {}
    util::Error Feed(std::string_view chunk) override { return stream_.Feed(chunk); }
    util::Error Finish() override { return stream_.Finish(); }

   private:
    util::json::ArrayStream<R> stream_;
  };
  template <typename T>
  static auto StreamFor(T* value) -> std::unique_ptr<BodyDecoder> (*)(void*, size_t) {
    if constexpr (util::json::detail::IsVector<T>::value) {
      using R = typename T::value_type;
      if constexpr (util::json::IsRecord<R> && std::same_as<T, std::vector<R>>) {
        if (value == nullptr) return nullptr;
        return [](void* p, size_t expected) -> std::unique_ptr<BodyDecoder> {
          return std::make_unique<ListDecoder<R>>(static_cast<std::vector<R>*>(p), expected);
        };
      }
    }
    return nullptr;
  }
  void* ptr_ = nullptr;
  util::Error (*decode_)(std::string_view, void*) = nullptr;
  util::Error (*decode_xml_)(std::string_view, void*) = nullptr;
  std::unique_ptr<BodyDecoder> (*stream_)(void*, size_t) = nullptr;
  void (*raw_)(std::string_view, void*) = nullptr;
};

// A search object sent as the URL parameter "query". Encoded to JSON when it is built, so
// a value that cannot be encoded (a NaN, say) fails before any token read or request.
class Query {
 public:
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, Query>)
      Query(const T& value) {  // NOLINT: implicit by design
    auto r = util::json::Marshal(value);
    if (r.ok()) {
      json_ = std::move(r).value();
    } else {
      err_ = r.error();
    }
  }
  const std::string& json() const { return json_; }
  const util::Error& error() const { return err_; }

 private:
  std::string json_;
  util::Error err_;
};

// A request body. Text and byte vectors are sent unchanged; a stream is sent as read (it
// must outlive the call); records, maps, lists and JSON values are sent as their JSON
// encoding, which is only allowed when the request's Content-Type is a JSON media type.
// Any other value (a number, a boolean) makes the call fail before anything is sent.
class Data {
 public:
  enum class Kind { kNone, kText, kStream, kJSON, kUnsupported };

  Data() = default;
  Data(std::nullptr_t) {}                                                 // NOLINT
  Data(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}  // NOLINT
  Data(std::string_view text) : kind_(Kind::kText), text_(text) {}        // NOLINT
  Data(const char* text) : kind_(Kind::kText), text_(text) {}             // NOLINT
  Data(const std::vector<uint8_t>& bytes)                                 // NOLINT
      : kind_(Kind::kText), text_(bytes.begin(), bytes.end()) {}
  Data(std::istream* stream) : kind_(Kind::kStream), stream_(stream) {}  // NOLINT
  template <typename T>
  requires(std::is_arithmetic_v<T>) Data(T) : kind_(Kind::kUnsupported) {}  // NOLINT
  template <typename T>
  requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
           !std::is_pointer_v<std::remove_cvref_t<T>> &&
           !std::convertible_to<const T&, std::string_view> &&
           !std::same_as<std::remove_cvref_t<T>, std::vector<uint8_t>> &&
           !std::same_as<std::remove_cvref_t<T>, Data>) Data(const T& value)
      : kind_(Kind::kJSON) {  // NOLINT
    auto r = util::json::Marshal(value);
    if (r.ok()) {
      text_ = std::move(r).value();
    } else {
      err_ = r.error();
    }
  }

  // A pointer to a value is sent as the value; a null pointer sends no body.
  template <typename T>
  requires(!std::is_arithmetic_v<T> && !std::is_base_of_v<std::istream, T> &&
           !std::is_same_v<T, char> && !std::is_same_v<T, Data>) Data(const T* value)
      : Data(value ? Data(*value) : Data()) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The bytes to send (text, or the JSON encoding).
  const std::string& text() const { return text_; }
  std::istream* stream() const { return stream_; }
  // The encoding error of a JSON body, if any.
  const util::Error& error() const { return err_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
  std::istream* stream_ = nullptr;
  util::Error err_;
};

// A text formatted into a path: strings go in unchanged, numbers and booleans as their
// usual decimal or true/false text.
class PathText {
 public:
  PathText(std::string s) : text_(std::move(s)) {}   // NOLINT
  PathText(std::string_view s) : text_(s) {}         // NOLINT
  PathText(const char* s) : text_(s) {}              // NOLINT
  PathText(bool b) : text_(b ? "true" : "false") {}  // NOLINT
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) PathText(T v)
      : text_(fmt::format("{}", v)) {}  // NOLINT
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// An HTTP response as received.
struct Response {
  int StatusCode = 0;
  Header Headers;  // canonical names; a repeated field's values joined by ", "
  std::string Body;
  // The value of a response header, looked up by canonical name; empty when absent.
  std::string Get(std::string_view name) const;
};

// True for a JSON media type: application/json, text/json, */*+json, with or without
// parameters.
bool IsJSONType(std::string_view content_type);
// True for an XML media type: application/xml, text/xml, */*+xml.
bool IsXMLType(std::string_view content_type);

}  // namespace service::api

template <>
struct service::util::json::Record<service::api::AuthToken> {
  static constexpr auto fields =
      std::make_tuple(Field("TokenType", "tokenType", &service::api::AuthToken::TokenType),
                      Field("ExpiresAt", "expiresAt", &service::api::AuthToken::ExpiresAt),
                      Field("AccessToken", "accessToken", &service::api::AuthToken::AccessToken));
};
