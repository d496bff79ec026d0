// Arbitrary bytes into a nested record and into a generic value. Whatever decodes must
// encode again, and the encoding must decode to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "service/util/json/json.h"

namespace json = service::util::json;

namespace fuzzrec {
struct Leaf {
  std::string Name;
  // Small and Big put different limits on number decoding: -128 to 127 here, 0 to 2^64-1 for Big.
  int8_t Small = 0;
  uint64_t Big = 0;
  float F = 0;
};
struct Tree {
  std::string Id;
  std::vector<std::string> Parent;
  std::optional<std::vector<Leaf>> Leaves;
  std::map<std::string, double> Scores;
  // Makes the record recursive, so the input decides how deep the nesting goes.
  std::shared_ptr<Tree> Child;
  json::Value Custom;
  json::RawMessage Raw;
  bool On = false;
  int64_t N = 0;
};
}  // namespace fuzzrec

template <>
struct service::util::json::Record<fuzzrec::Leaf> {
  using L = fuzzrec::Leaf;
  static constexpr auto fields =
      std::make_tuple(Field("Name", "name", &L::Name), Field("Small", "small", &L::Small),
                      Field("Big", "big", &L::Big), Field("F", "f", &L::F));
};
template <>
struct service::util::json::Record<fuzzrec::Tree> {
  using T = fuzzrec::Tree;
  static constexpr auto fields = std::make_tuple(
      Field("Id", "id", &T::Id), Field("Parent", "parent", &T::Parent),
      Field("Leaves", "leaves", &T::Leaves), Field("Scores", "scores", &T::Scores),
      Field("Child", "child", &T::Child), Field("Custom", "custom", &T::Custom, true),
      Field("Raw", "raw", &T::Raw, true), Field("On", "on", &T::On), Field("N", "n", &T::N));
};

// Aborts instead of using assert, so a broken rule still ends as a crash when NDEBUG is defined.
static void Check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  fuzzrec::Tree tree;
  // The returned error tests true on failure, so the block runs only for input that decoded.
  if (!json::Unmarshal(std::string_view(text), tree)) {
    auto once = json::Marshal(tree);
    Check(once.ok());
    fuzzrec::Tree again;
    Check(!json::Unmarshal(*once, again));
    auto twice = json::Marshal(again);
    // The records have no equality operator, so the two encodings are compared, byte for byte.
    Check(twice.ok() && *twice == *once);
  }

  json::Value value;
  if (!json::Unmarshal(text, value)) {
    auto once = json::Marshal(value);
    Check(once.ok());
    // Compared as text: 1.0 goes out as 1 and comes back as an integer.
    json::Value again;
    Check(!json::Unmarshal(*once, again));
    Check(json::Marshal(again).value() == *once);
    auto indented = json::MarshalIndent(value, "  ", "\t");
    Check(indented.ok());
    // Indenting may change the layout only: decoded and encoded compactly, the text must equal the
    // first encoding. The value again is still filled from the decode above, so this one must also
    // replace old content.
    Check(!json::Unmarshal(*indented, again) && json::Marshal(again).value() == *once);
  }

  std::istringstream in(text);
  auto dec = json::NewDecoder(in);
  // Reads successive values from one stream until the first error; the cap of 64 bounds the work
  // on input made of many tiny values, such as "0 0 0".
  for (int i = 0; i < 64; ++i) {
    json::Value v;
    auto err = dec.Decode(v);
    if (err) break;
  }
  return 0;
}
