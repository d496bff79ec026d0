// Searches by a long list of parent ids, which travel in the request's URL: a list longer
// than one request carries is searched in parts, a few at once, with the answers taken in
// part order.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/entity.h"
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

// The answers of a split search joined in part order. An asset with several parents can be
// listed by several parts: it is kept the first time only.
std::vector<model::entity::Node> JoinParts(std::vector<std::vector<model::entity::Node>>&& parts);

}  // namespace app::bll
