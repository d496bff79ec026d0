#include "internal/app/bll/parts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

void RunParts(service::workers::WorkerPool* pool, std::size_t n,
              const std::function<void(std::size_t)>& run) {
  // The parts are independent searches: their waiting on the platform and their decoding
  // overlap. The helpers are pool jobs that take parts until none is left; a job that
  // starts after the caller has finished them all finds the run closed and does nothing, so
  // the caller never waits for a busy pool, only for helpers already inside a part.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int inside = 0;  // helpers taking parts now
  };
  auto shared = std::make_shared<Shared>();
  std::atomic<std::size_t> next{0};
  const service::contextx::Context& ctx = service::contextx::Current();
  auto work = [&] {
    service::contextx::Bind bind(ctx);
    for (std::size_t i; (i = next.fetch_add(1)) < n && !ctx.Done();) run(i);
  };
  const std::size_t helpers = pool == nullptr ? 0 : std::min(n, kSearchesAtOnce) - 1;
  for (std::size_t t = 0; t < helpers; ++t) {
    pool->Post([shared, &work] {
      {
        std::lock_guard lock(shared->mu);
        if (shared->closed) return;  // `work` may be gone: touch nothing of the run
        ++shared->inside;
      }
      work();
      std::lock_guard lock(shared->mu);
      if (--shared->inside == 0) shared->cv.notify_all();
    });
  }
  work();
  std::unique_lock lock(shared->mu);
  shared->closed = true;
  shared->cv.wait(lock, [&] { return shared->inside == 0; });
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

service::util::Error PartedSearch::Run(service::workers::WorkerPool* pool,
                                       const Search& search) const {
  std::vector<service::util::Error> errors(parts_.size());
  RunParts(pool, parts_.size(), [&](std::size_t i) { errors[i] = search(i, parts_[i]); });
  for (auto& err : errors) {
    if (err) return std::move(err);
  }
  return {};
}

}  // namespace app::bll
