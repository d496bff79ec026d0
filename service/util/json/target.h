// The codec's destinations for decoders of other formats (service/api/xml.cpp): a Target
// fills a value of any type Unmarshal takes with the same conversions, and a DecodePath
// places the first value that does not fit in the same message. What a Target takes is
// asked of it; filling it with a kind it does not take is a fault of the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace service::util::json {

class Target {
 public:
  // A target that discards what it is given.
  Target() = default;
  template <typename T>
  explicit Target(T* p) : s_(detail::MakeSink(p)) {}
  // The name of the top record of T in messages (empty when T is no record).
  template <typename T>
  static std::string RootName() {
    return detail::RootName<T>();
  }

  bool Discards() const { return s_.ops == nullptr; }
  // The target behind pointer-like destinations (allocated on the way), else this one.
  Target Filled() const {
    Target t = *this;
    while (t.s_.ops->unwrap != nullptr) t.s_ = t.s_.ops->unwrap(t.s_.obj);
    return t;
  }
  // What the destination's type is called in messages.
  std::string TypeName() const { return s_.ops->type_name(); }

  // A json::Value takes any value whole; a RawMessage takes its JSON text.
  bool TakesValue() const { return s_.ops->dom != nullptr; }
  void SetValue(Value&& v) const { s_.ops->dom(s_.obj, std::move(v)); }
  bool TakesRaw() const { return s_.ops->raw != nullptr; }
  void SetRaw(std::string_view text) const { s_.ops->raw(s_.obj, text); }

  bool TakesObject() const { return (s_.ops->accepts & detail::kObject) != 0; }
  bool TakesArray() const { return (s_.ops->accepts & detail::kArray) != 0; }
  bool TakesString() const { return (s_.ops->accepts & detail::kString) != 0; }
  bool TakesNumber() const { return (s_.ops->accepts & detail::kNumber) != 0; }
  bool TakesBool() const { return (s_.ops->accepts & detail::kBool) != 0; }
  // A list: takes an array, and neither an object nor a value whole.
  bool IsList() const { return !TakesValue() && !TakesRaw() && TakesArray() && !TakesObject(); }

  // A null: leaves the destination as it is, or empties it.
  void Null() const {
    if (s_.ops->null != nullptr) s_.ops->null(s_.obj);
  }
  void Bool(bool b) const { s_.ops->boolean(s_.obj, b); }
  // False when `text` is no JSON number, or one that does not fit the destination.
  bool Number(std::string_view text) const;
  void String(std::string_view s) const { s_.ops->string(s_.obj, s); }

  void ArrayBegin() const { s_.ops->array_begin(s_.obj); }
  // Makes room for `n` elements, where the destination can.
  void Reserve(size_t n) const {
    if (s_.ops->reserve != nullptr) s_.ops->reserve(s_.obj, n);
  }
  Target Element() const { return Target(s_.ops->element(s_.obj)); }

  void ObjectBegin() const { s_.ops->object_begin(s_.obj); }
  // The target of the member `key` (a discarding one for an unknown key); sets *field to
  // the record field's key when `key` names one.
  Target Member(std::string_view key, std::string_view* field) const {
    return Target(s_.ops->member(s_.obj, key, field));
  }

 private:
  explicit Target(detail::Sink s) : s_(s) {}
  detail::Sink s_;
};

// Where a decoder stands below the top record, and the first value that did not fit.
class DecodePath {
 public:
  // `codec` starts the messages ("json", "xml"); `root` names the top record.
  DecodePath(std::string_view codec, std::string root) : codec_(codec), root_(std::move(root)) {}

  void Push(std::string_view field) { path_.push_back(field); }
  void Pop() { path_.pop_back(); }

  // Records the first value that does not fit a destination of type `type_name`
  // ("<codec>: cannot unmarshal <what> into field R.a.b of type T"); decoding goes on.
  void Mismatch(std::string_view what, std::string_view type_name);

  Error err;

 private:
  std::string_view codec_;
  std::string root_;
  std::vector<std::string_view> path_;
};

}  // namespace service::util::json
