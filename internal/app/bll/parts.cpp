#include "internal/app/bll/parts.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "service/contextx/context.h"

namespace app::bll {

std::vector<std::vector<std::string_view>> SplitParents(const std::vector<std::string_view>& ids) {
  std::size_t total = 0;
  for (auto id : ids) total += id.size() + 3;
  std::vector<std::vector<std::string_view>> parts(1);
  if (total <= kIdBytesPerSearch) {
    parts[0] = ids;
    return parts;
  }
  std::unordered_set<std::string_view> placed;
  std::size_t bytes = 0;
  for (auto id : ids) {
    if (!placed.insert(id).second) continue;
    const std::size_t b = id.size() + 3;
    if (!parts.back().empty() && bytes + b > kIdBytesPerSearch) {
      parts.emplace_back();
      bytes = 0;
    }
    parts.back().push_back(id);
    bytes += b;
  }
  return parts;
}

void RunParts(std::size_t n, const std::function<void(std::size_t)>& run) {
  // The parts are independent searches: their waiting on the platform and their decoding
  // overlap.
  std::atomic<std::size_t> next{0};
  const service::contextx::Context& ctx = service::contextx::Current();
  auto work = [&] {
    service::contextx::Bind bind(ctx);
    for (std::size_t i; (i = next.fetch_add(1)) < n && !ctx.Done();) run(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < std::min(n, kSearchesAtOnce); ++t) helpers.emplace_back(work);
  work();
}

std::vector<model::entity::Node> JoinParts(std::vector<std::vector<model::entity::Node>>&& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  std::size_t found = 0;
  for (const auto& a : parts) found += a.size();
  std::vector<model::entity::Node> joined;
  joined.reserve(found);
  std::unordered_set<std::string_view> seen;
  for (auto& part : parts) {
    for (auto& n : part) {
      // Only an asset with several parents can be listed by two parts.
      if (n.Parent.size() < 2) {
        joined.push_back(std::move(n));
      } else if (!seen.contains(n.Id)) {
        joined.push_back(std::move(n));
        seen.insert(joined.back().Id);
      }
    }
    std::vector<model::entity::Node>().swap(part);  // what was moved out is given back at once
  }
  return joined;
}

service::util::Error PartedSearch::Run(const Search& search) const {
  std::vector<service::util::Error> errors(parts_.size());
  RunParts(parts_.size(), [&](std::size_t i) { errors[i] = search(i, parts_[i]); });
  for (auto& err : errors) {
    if (err) return std::move(err);
  }
  return {};
}

}  // namespace app::bll
