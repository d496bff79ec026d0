// Shared by the codec's tests and its fuzzer: a record that exercises every kind of member,
// and a check that ArrayStream, fed any way, ends exactly where Unmarshal of the whole text
// ends (the same list, the same error text).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace service::util::json::testing {

struct Leaf {
  std::string Name;
  int8_t Small = 0;
  double F = 0;
};

struct Rec {
  std::string Id;
  Leaf Model;
  std::vector<Leaf> Parent;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int64_t> Counts;
  std::shared_ptr<Rec> Child;
  Value Custom;
  RawMessage Raw;
  bool On = false;
  uint32_t N = 0;
};

}  // namespace service::util::json::testing

template <>
struct service::util::json::Record<service::util::json::testing::Leaf> {
  using L = service::util::json::testing::Leaf;
  static constexpr auto fields = std::make_tuple(
      Field("Name", "name", &L::Name), Field("Small", "small", &L::Small), Field("F", "f", &L::F));
};

template <>
struct service::util::json::Record<service::util::json::testing::Rec> {
  using R = service::util::json::testing::Rec;
  static constexpr auto fields = std::make_tuple(
      Field("Id", "id", &R::Id), Field("Model", "model", &R::Model),
      Field("Parent", "parent", &R::Parent), Field("Tags", "tags", &R::Tags),
      Field("Counts", "counts", &R::Counts), Field("Child", "child", &R::Child),
      Field("Custom", "custom", &R::Custom, true), Field("Raw", "raw", &R::Raw, true),
      Field("On", "on", &R::On), Field("N", "n", &R::N));
};

namespace service::util::json::testing {

// What a decoding left behind, comparable as text.
struct Outcome {
  std::string error;  // empty when none
  std::string list;   // the list's encoding
  bool operator==(const Outcome&) const = default;
};

inline std::string ListText(const std::vector<Rec>& list) {
  auto r = Marshal(list);
  return r.ok() ? *r : "marshal: " + r.error().Message();
}

// The destination starts non-empty, so that "left as it was" differs from "emptied".
inline std::vector<Rec> Prefilled() {
  std::vector<Rec> v(1);
  v[0].Id = "before";
  return v;
}

inline Outcome Whole(std::string_view text) {
  std::vector<Rec> list = Prefilled();
  Error err = Unmarshal(text, list);
  return {err ? err.Message() : std::string(), ListText(list)};
}

// Feeds `text` in pieces of the given sizes (the last one repeats), stopping at the first
// error as a client would.
inline Outcome Streamed(std::string_view text, const std::vector<size_t>& sizes) {
  std::vector<Rec> list = Prefilled();
  Error err;
  {
    ArrayStream<Rec> stream(&list, text.size());
    size_t i = 0, k = 0;
    while (i < text.size() && !err) {
      const size_t n = std::min(text.size() - i, std::max<size_t>(1, sizes[k]));
      if (k + 1 < sizes.size()) ++k;
      err = stream.Feed(text.substr(i, n));
      i += n;
    }
    if (!err) err = stream.Finish();
  }
  return {err ? err.Message() : std::string(), ListText(list)};
}

// Piece sizes drawn from `seed`: mostly small, some large.
inline std::vector<size_t> RandomSizes(uint32_t seed, size_t total) {
  std::mt19937 rng(seed);
  std::vector<size_t> sizes;
  size_t sum = 0;
  while (sum < total) {
    const size_t n = (rng() % 4 == 0) ? 1 + rng() % 4096 : 1 + rng() % 17;
    sizes.push_back(n);
    sum += n;
  }
  if (sizes.empty()) sizes.push_back(1);
  return sizes;
}

}  // namespace service::util::json::testing
