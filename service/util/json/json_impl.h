// Template machinery behind json.h. Encoding writes straight into a string through
// Writer; decoding walks the parsed text once and pushes each value into a small,
// type-erased sink built from the target's type (and, for records, its field table), so
// no intermediate document is built except for Value members.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/util/strings/strings.h"

namespace service::util::json::detail {

// ---------------------------------------------------------------------------------------
// Type traits

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// std::string and the string types derived from it (named string types with methods).
template <typename T>
concept StringLike = std::is_base_of_v<std::string, T>;

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The short name of a type for messages ("Node" for app::bll::Node).
std::string ShortTypeName(const std::type_info& info);

template <typename T>
std::string RecordName() {
  if constexpr (requires { Record<T>::name; }) {
    return std::string(Record<T>::name);
  } else {
    return ShortTypeName(typeid(T));
  }
}

// ---------------------------------------------------------------------------------------
// Encoding

class Writer {
 public:
  std::string out;
  Error err;  // the first failure; writing goes on but the result is dropped

  void Null() { out += "null"; }
  void Bool(bool b) { out += b ? "true" : "false"; }
  void Int(long long v);
  void Uint(unsigned long long v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  void Raw(std::string_view raw);
  void Dom(const Value& v);
  void Put(char c) { out.push_back(c); }
};

// Indents compact JSON text the usual way; empty arrays and objects stay [] and {}.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (StringLike<T> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.bytes.empty();
  } else {
    return false;  // records are never empty
  }
}

template <typename T>
void EncodeTo(Writer& w, const T& v);

template <typename K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(Integer<K>, "map keys must be strings or integers");
    return std::to_string(k);
  }
}

template <typename T>
void EncodeTo(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                       std::is_same_v<std::decay_t<T>, char*>) {
    if (v == nullptr) {
      w.Null();
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Dom(v);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    w.Dom(Value(v));
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.bytes.empty()) {
      w.Null();
    } else {
      w.Raw(v.bytes);
    }
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      w.Null();
    } else {
      EncodeTo(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    w.Put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Put(',');
      first = false;
      EncodeTo(w, static_cast<const typename T::value_type&>(e));
    }
    w.Put(']');
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(MapKeyText<K>(k), &val);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.Put('{');
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) w.Put(',');
      first = false;
      w.String(k);
      w.Put(':');
      EncodeTo(w, *val);
    }
    w.Put('}');
  } else if constexpr (IsRecord<T>) {
    w.Put('{');
    bool first = true;
    ForEachField(v, [&](const auto& desc, const auto& member) {
      if (desc.omitempty && IsEmptyValue(member)) return;
      if (!first) w.Put(',');
      first = false;
      w.String(desc.key);
      w.Put(':');
      EncodeTo(w, member);
    });
    w.Put('}');
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
  }
}

// ---------------------------------------------------------------------------------------
// Decoding

// Kinds of JSON values, as a bit set of what a sink accepts.
enum Kind : unsigned {
  kNull = 1,
  kBool = 2,
  kNumber = 4,
  kString = 8,
  kArray = 16,
  kObject = 32,
};

class DecodeState;  // decode_internal.h: path for messages, the first type error

struct SinkOps;
struct Sink {
  const SinkOps* ops = nullptr;  // nullptr: discard the value (after checking it)
  void* obj = nullptr;
};

// What the walker may do with one target. Only the entries for accepted kinds are set.
struct SinkOps {
  unsigned accepts;
  std::string (*type_name)();
  // Pointer-like targets: the target to fill for a non-null value (allocating it).
  Sink (*unwrap)(void* obj);
  void (*null)(void* obj);
  void (*boolean)(void* obj, bool b);
  // `text` is a valid JSON number; false when it does not fit the target.
  bool (*number)(void* obj, std::string_view text, bool integral);
  void (*string)(void* obj, std::string_view s);
  void (*array_begin)(void* obj);
  // Optional: makes room for the array's `n` elements before they arrive.
  void (*reserve)(void* obj, size_t n);
  Sink (*element)(void* obj);
  void (*object_begin)(void* obj);
  // The target for the member `key`, or a discarding sink. Sets *field to the record
  // field's key (for messages) when the key names a record field.
  Sink (*member)(void* obj, std::string_view key, std::string_view* field);
  // Value members take the whole value; RawMessage members its text.
  void (*dom)(void* obj, Value&& v);
  void (*raw)(void* obj, std::string_view text);
};

template <typename T>
struct SinkFor;

template <typename T>
Sink MakeSink(T* p) {
  return Sink{&SinkFor<T>::ops, p};
}

template <typename T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (StringLike<T>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "list";
  else if constexpr (IsMap<T>::value)
    return "map";
  else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return TypeNameOf<typename T::element_type>();
  } else if constexpr (IsRecord<T>)
    return RecordName<T>();
  else
    return "value";
}

template <typename T>
struct SinkFor {
  static_assert(sizeof(T) == 0, "type not supported by the JSON codec");
};

template <>
struct SinkFor<bool> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kBool,
      .type_name = [] { return std::string("bool"); },
      .null = [](void*) {},
      .boolean = [](void* o, bool b) { *static_cast<bool*>(o) = b; },
  };
};

template <Integer T>
struct SinkFor<T> {
  static bool Number(void* o, std::string_view text, bool integral) {
    if (!integral) return false;
    T v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    *static_cast<T*>(o) = v;
    return true;
  }
  static constexpr SinkOps ops = {
      .accepts = kNull | kNumber,
      .type_name = &TypeNameOf<T>,
      .null = [](void*) {},
      .number = &Number,
  };
};

bool ParseDouble(std::string_view text, double* out);
bool ParseFloat(std::string_view text, float* out);

template <std::floating_point T>
struct SinkFor<T> {
  static bool Number(void* o, std::string_view text, bool) {
    if constexpr (std::is_same_v<T, float>) {
      return ParseFloat(text, static_cast<float*>(o));
    } else {
      double d;
      if (!ParseDouble(text, &d)) return false;
      *static_cast<T*>(o) = static_cast<T>(d);
      return true;
    }
  }
  static constexpr SinkOps ops = {
      .accepts = kNull | kNumber,
      .type_name = &TypeNameOf<T>,
      .null = [](void*) {},
      .number = &Number,
  };
};

template <StringLike T>
struct SinkFor<T> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kString,
      .type_name = [] { return std::string("string"); },
      .null = [](void*) {},
      .string =
          [](void* o, std::string_view s) {
            static_cast<std::string*>(static_cast<T*>(o))->assign(s.data(), s.size());
          },
  };
};

template <>
struct SinkFor<Value> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kBool | kNumber | kString | kArray | kObject,
      .type_name = [] { return std::string("value"); },
      .dom = [](void* o, Value&& v) { *static_cast<Value*>(o) = std::move(v); },
  };
};

template <>
struct SinkFor<RawMessage> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kBool | kNumber | kString | kArray | kObject,
      .type_name = [] { return std::string("raw message"); },
      .raw = [](void* o, std::string_view t) { static_cast<RawMessage*>(o)->bytes.assign(t); },
  };
};

template <typename T>
struct SinkFor<std::optional<T>> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kBool | kNumber | kString | kArray | kObject,
      .type_name = &TypeNameOf<T>,
      .unwrap = [](void* o) -> Sink {
        auto* opt = static_cast<std::optional<T>*>(o);
        if (!opt->has_value()) opt->emplace();
        return MakeSink(&**opt);
      },
      .null = [](void* o) { static_cast<std::optional<T>*>(o)->reset(); },
  };
};

template <typename P>
requires IsSmartPtr<P>::value struct SinkFor<P> {
  using T = typename P::element_type;
  static constexpr SinkOps ops = {
      .accepts = kNull | kBool | kNumber | kString | kArray | kObject,
      .type_name = &TypeNameOf<T>,
      .unwrap = [](void* o) -> Sink {
        auto* p = static_cast<P*>(o);
        if (!*p) *p = P(new T());
        return MakeSink(p->get());
      },
      .null = [](void* o) { static_cast<P*>(o)->reset(); },
  };
};

template <typename T, typename A>
struct SinkFor<std::vector<T, A>> {
  using V = std::vector<T, A>;
  static constexpr SinkOps ops = {
      .accepts = kNull | kArray,
      .type_name = [] { return std::string("list"); },
      .null = [](void*) {},
      .array_begin = [](void* o) { static_cast<V*>(o)->clear(); },
      .reserve = [](void* o, size_t n) { static_cast<V*>(o)->reserve(n); },
      .element = [](void* o) -> Sink { return MakeSink(&static_cast<V*>(o)->emplace_back()); },
  };
};

template <typename M>
requires IsMap<M>::value struct SinkFor<M> {
  using K = typename M::key_type;
  using T = typename M::mapped_type;
  static_assert(std::is_constructible_v<K, std::string_view> ||
                    std::is_constructible_v<K, std::string>,
                "map keys must be strings");
  static constexpr SinkOps ops = {
      .accepts = kNull | kObject,
      .type_name = [] { return std::string("map"); },
      .null = [](void*) {},
      .object_begin = [](void*) {},
      .member = [](void* o, std::string_view key, std::string_view*) -> Sink {
        // Each member starts from a fresh value, replacing an earlier one.
        auto& slot = (*static_cast<M*>(o))[K(std::string(key))];
        slot = T{};
        return MakeSink(&slot);
      },
  };
};

template <IsRecord T>
struct RecordTable {
  using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
  static constexpr size_t N = std::tuple_size_v<Fields>;

  template <size_t I>
  static Sink Make(T* r) {
    return MakeSink(&(r->*(std::get<I>(Record<T>::fields).member)));
  }
  template <size_t... I>
  static constexpr std::array<Sink (*)(T*), N> Makers(std::index_sequence<I...>) {
    return {&Make<I>...};
  }
  template <size_t... I>
  static constexpr std::array<std::string_view, N> Keys(std::index_sequence<I...>) {
    return {std::get<I>(Record<T>::fields).key...};
  }
  static constexpr auto makers = Makers(std::make_index_sequence<N>());
  static constexpr auto keys = Keys(std::make_index_sequence<N>());

  static Sink Member(void* o, std::string_view key, std::string_view* field) {
    auto* r = static_cast<T*>(o);
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == key) {
        *field = keys[i];
        return makers[i](r);
      }
    }
    for (size_t i = 0; i < N; ++i) {
      if (strings::EqualFold(keys[i], key)) {
        *field = keys[i];
        return makers[i](r);
      }
    }
    return Sink{};
  }
};

template <IsRecord T>
struct SinkFor<T> {
  static constexpr SinkOps ops = {
      .accepts = kNull | kObject,
      .type_name = &RecordName<T>,
      .null = [](void*) {},
      .object_begin = [](void*) {},
      .member = &RecordTable<T>::Member,
  };
};

// Parses `data` and fills `root`; `root_name` names the top record in messages. When
// `capacity` leaves the parser's padding after the text, the text is read in place. Sets
// *invalid when the text does not parse (as opposed to a value that does not fit).
Error Decode(std::string_view data, size_t capacity, Sink root, std::string root_name,
             bool* invalid = nullptr);

// True when the first byte after any whitespace opens an array.
bool StartsArray(std::string_view data);

// The typed list an ArrayScanner fills.
struct ListOps {
  Sink append;  // an array sink that appends to the list instead of replacing it
  size_t (*size)(const void* list);
  void (*reserve)(void* list, size_t n);
};

class Checker;  // decode_internal.h, grammar.cpp

// The untyped engine of ArrayStream. It splits the arriving text into its array's elements
// (a small scanner that follows strings, escapes and nesting) and decodes each run of
// complete elements at once, wrapped in brackets, into the list. A fault is reported the way
// Decode reports it for the whole text: the first fault in the text, with its offset there.
class ArrayScanner {
 public:
  ArrayScanner(ListOps ops, void* list, size_t expected_bytes);
  ~ArrayScanner();
  Error Feed(std::string_view chunk);
  Error Finish();
  // The text is not an array: decode whole_text() as a whole instead.
  bool whole() const { return phase_ == Phase::kWhole; }
  std::string& whole_text() { return text_; }
  // After Finish: a complete array that parsed, so the list is the outcome.
  bool valid() const { return phase_ == Phase::kAfter; }

 private:
  enum class Phase { kStart, kFirst, kElement, kNext, kAfter, kWhole, kChecking, kSettled };
  void Scan(size_t from);
  void DecodeRun();
  void StartChecking();
  void Settle(Error err);
  void TrailingFault(char c, size_t offset);
  void FeedEarly(std::string_view chunk);

  ListOps ops_;
  void* list_;
  size_t expected_;
  Phase phase_ = Phase::kStart;
  size_t received_ = 0;  // bytes fed so far
  // "[" and then the text from the first element not yet decoded; buf_[1] is at region_.
  std::string buf_;
  size_t region_ = 0;
  bool region_first_ = true;  // the region starts at the array's first element
  size_t run_end_ = 0;        // index in buf_ of the delimiter after the last complete element
  bool fault_ = false;        // the scanner met a fault in buf_
  size_t depth_ = 0;
  bool in_string_ = false, escape_ = false;
  bool sized_ = false;
  std::string text_;  // whitespace before the value, or the whole text when not an array
  Error mismatch_;    // the first value that did not fit
  Error early_;       // a fault in text already decoded, which the whole text reports first
  int code_ = 0;      // the parser's error code of a run that did not parse
  // Places the first fault: from a decoded run with stray bytes on (until placed, as early_),
  // or from the first element not decoded on once the text is known not to parse.
  std::unique_ptr<Checker> checker_;
  Error err_;
};

template <typename T>
std::string RootName() {
  if constexpr (IsRecord<T>) {
    return RecordName<T>();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return RootName<typename T::element_type>();
  } else {
    return std::string();
  }
}

}  // namespace service::util::json::detail

namespace service::util::json {

template <typename T>
Result<std::string> Marshal(const T& value) {
  detail::Writer w;
  detail::EncodeTo(w, value);
  if (w.err) return w.err;
  return std::move(w.out);
}

template <typename T>
Result<std::string> MarshalIndent(const T& value, std::string_view prefix,
                                  std::string_view indent) {
  detail::Writer w;
  detail::EncodeTo(w, value);
  if (w.err) return w.err;
  return detail::Indent(w.out, prefix, indent);
}

namespace detail {

template <typename T>
Error UnmarshalText(std::string_view data, size_t capacity, T& out) {
  if constexpr (IsVector<T>::value) {
    // Filled aside, so that a list is replaced only by an array that parses.
    T fresh;
    bool invalid = false;
    Error err = Decode(data, capacity, MakeSink(&fresh), RootName<T>(), &invalid);
    if (!invalid && StartsArray(data)) out = std::move(fresh);
    return err;
  } else {
    return Decode(data, capacity, MakeSink(&out), RootName<T>());
  }
}

// The list sink of ArrayScanner's runs: each run's elements are added to what is there.
template <typename V>
struct AppendOps {
  static constexpr SinkOps ops = {
      .accepts = kNull | kArray,
      .type_name = [] { return std::string("list"); },
      .null = [](void*) {},
      .array_begin = [](void*) {},
      .element = [](void* o) -> Sink { return MakeSink(&static_cast<V*>(o)->emplace_back()); },
  };
};

}  // namespace detail

template <typename T>
Error Unmarshal(std::string_view data, T& out) {
  return detail::UnmarshalText(data, data.size(), out);
}

template <typename S, typename T>
requires std::same_as<S, std::string> Error Unmarshal(const S& data, T& out) {
  return detail::UnmarshalText(data, data.capacity(), out);
}

template <typename T>
ArrayStream<T>::ArrayStream(std::vector<T>* out, size_t expected_bytes) : out_(out) {
  using V = std::vector<T>;
  detail::ListOps ops{
      .append = detail::Sink{&detail::AppendOps<V>::ops, &items_},
      .size = [](const void* l) { return static_cast<const V*>(l)->size(); },
      .reserve = [](void* l, size_t n) { static_cast<V*>(l)->reserve(n); },
  };
  scanner_ = std::make_unique<detail::ArrayScanner>(ops, &items_, expected_bytes);
}

template <typename T>
ArrayStream<T>::ArrayStream(Each each) : each_(std::move(each)) {
  using V = std::vector<T>;
  detail::ListOps ops{
      .append = detail::Sink{&detail::AppendOps<V>::ops, &items_},
      .size = [](const void* l) { return static_cast<const V*>(l)->size(); },
      .reserve = [](void*, size_t) {},  // drained as it goes: never sized for the whole
  };
  scanner_ = std::make_unique<detail::ArrayScanner>(ops, &items_, 0);
}

template <typename T>
ArrayStream<T>::~ArrayStream() = default;

template <typename T>
Error ArrayStream<T>::Drain() {
  Error err;
  for (auto& item : items_) {
    if ((err = each_(std::move(item)))) break;
  }
  items_.clear();
  return err;
}

template <typename T>
Error ArrayStream<T>::Feed(std::string_view chunk) {
  Error err = scanner_->Feed(chunk);
  if (!err && each_) err = Drain();
  return err;
}

template <typename T>
Error ArrayStream<T>::Finish() {
  Error err = scanner_->Finish();
  if (each_) {
    if (scanner_->whole()) {
      if ((err = Unmarshal(scanner_->whole_text(), items_))) return err;
    }
    return err ? err : Drain();
  }
  if (scanner_->whole()) return Unmarshal(scanner_->whole_text(), *out_);
  if (scanner_->valid()) *out_ = std::move(items_);
  return err;
}

template <typename T>
Error Decoder::Decode(T& out) {
  auto text = NextValueText();
  if (!text.ok()) return text.error();
  return Unmarshal(*text, out);
}

template <typename T>
Error Encoder::Encode(const T& value) {
  detail::Writer w;
  detail::EncodeTo(w, value);
  if (w.err) return w.err;
  if (!prefix_.empty() || !indent_.empty()) {
    return Write(detail::Indent(w.out, prefix_, indent_) + "\n");
  }
  w.out.push_back('\n');
  return Write(w.out);
}

}  // namespace service::util::json
