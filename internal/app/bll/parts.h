// Searches by a long list of parent ids, which travel in the request's URL: a list longer
// than one request carries is searched in parts, a few at once, with the answers taken in
// part order.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/entity.h"
#include "service/util/error.h"
#include "service/workers/worker_pool.h"

namespace app::bll {

// A parent list longer than this many bytes of ids is searched in parts.
inline constexpr std::size_t kIdBytesPerSearch = 160 * 1024;
inline constexpr std::size_t kSearchesAtOnce = 4;

// The parts of a search by `ids`: one part with every id as given when they fit in one
// search; else parts of at most kIdBytesPerSearch bytes, each id in one part only (so that
// an asset with one parent is found by one part).
std::vector<std::vector<std::string_view>> SplitParents(const std::vector<std::string_view>& ids);

// Runs run(0) .. run(n - 1), up to kSearchesAtOnce at once: on the calling thread and on
// jobs of `pool` (one after another on the calling thread when `pool` is nullptr), each under
// the calling thread's current context (contextx::Current). Returns when all have ended; a
// job the pool has not started by then does nothing. Once that context is cancelled, parts
// not yet started are left out.
void RunParts(service::workers::WorkerPool* pool, std::size_t n,
              const std::function<void(std::size_t)>& run);

// The answers of a search's parts joined in part order: the one part's answer as it is;
// else an asset with several parents can be listed by several parts, and is kept the first
// time only.
std::vector<model::entity::Node> JoinParts(std::vector<std::vector<model::entity::Node>>&& parts);

// One search by `ids`, split as SplitParents splits it and run as RunParts runs the parts:
// search(i, part) searches part i. The outcome is that of running the parts in order: the
// first failing part's error, else the empty error. Parts left out because the context was
// cancelled report nothing; the caller checks the context.
class PartedSearch {
 public:
  using Search =
      std::function<service::util::Error(std::size_t, const std::vector<std::string_view>&)>;

  explicit PartedSearch(const std::vector<std::string_view>& ids) : parts_(SplitParents(ids)) {}

  // How many parts (at least one); more than one when the search is split.
  std::size_t size() const { return parts_.size(); }
  bool split() const { return parts_.size() > 1; }

  // The parts run side by side on `pool` (one after another when it is nullptr).
  service::util::Error Run(service::workers::WorkerPool* pool, const Search& search) const;

 private:
  std::vector<std::vector<std::string_view>> parts_;
};

}  // namespace app::bll
