// Counters, gauges and histograms kept in one process-wide registry and written out in the
// Prometheus text exposition format (version 0.0.4). Recording is a relaxed atomic update of
// the calling thread's shard, so threads on different cores never contend for one cache
// line; a write-out sums the shards. Finding a labelled child takes a lookup under a mutex:
// callers on a hot path keep the child they found. Nothing is sent anywhere.
//
// Label values must come from a small fixed set (route patterns, method names, step names,
// status classes): every distinct combination is kept for the life of the process.
//
// Thread-safe: every operation may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service::metrics {

using Labels = std::vector<std::string>;

// Each metric keeps kShards copies of its figures, a cache line apart; a thread records into
// the shard it was given on first use (threads take them in turn).
inline constexpr size_t kShards = 16;
inline constexpr size_t kCacheLine = 64;
size_t ThisThreadsShard();

// One figure per shard, summed when read. Each shard only grows (a counter) or only holds
// what its threads added (a gauge), so a sum read while others record is a value the figure
// had, give or take the updates made during the read.
template <typename T>
class Sharded {
 public:
  void Add(T d) { cells_[ThisThreadsShard()].v.fetch_add(d, std::memory_order_relaxed); }
  T Sum() const {
    T total = 0;
    for (const Cell& c : cells_) total += c.v.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(kCacheLine) Cell {
    std::atomic<T> v{0};
  };
  Cell cells_[kShards];
};

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.Add(n); }
  uint64_t Value() const { return v_.Sum(); }

 private:
  Sharded<uint64_t> v_;
};

class Gauge {
 public:
  void Add(int64_t d) { v_.Add(d); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  int64_t Value() const { return v_.Sum(); }

 private:
  Sharded<int64_t> v_;
};

// Upper bounds of a histogram's buckets, ascending; +Inf is implied.
using Buckets = std::vector<double>;
// Seconds, for request-sized durations: 5 ms .. 10 s.
const Buckets& DefaultBuckets();

class Histogram {
 public:
  explicit Histogram(const Buckets& bounds);
  void Observe(double v);

  // Summed over the shards: each bucket's count only grows, and the count is the last
  // cumulative bucket, so a snapshot is always a consistent histogram.
  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Snap() const;
  const Buckets& bounds() const { return bounds_; }

 private:
  struct alignas(kCacheLine) Line {
    static constexpr size_t kSlots = kCacheLine / sizeof(std::atomic<uint64_t>);
    std::atomic<uint64_t> slot[kSlots] = {};
  };
  // A shard's slots, whole cache lines of their own: the sum (a double's bits), then a count
  // per bucket (not cumulative).
  std::atomic<uint64_t>* ShardSlots(size_t shard) const {
    return lines_[shard * lines_per_shard_].slot;
  }
  const Buckets bounds_;
  const size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

class Registry;

// One metric name with fixed label names. A child per combination of label values is made
// on first use and kept for the life of the registry.
template <typename M>
class Family {
 public:
  // The child with these label values, in the order of the label names.
  M& With(const Labels& values);
  // The child of a family without labels.
  M& Get() { return With({}); }
  // Calls each(labels, child) for every child, in label order.
  template <typename F>
  void ForEach(F&& each) const {
    std::lock_guard lock(mu_);
    for (const auto& [labels, child] : children_) each(labels, *child);
  }

 private:
  friend class Registry;
  Family(std::function<std::unique_ptr<M>()> make) : make_(std::move(make)) {}
  std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<M>> children_;
};

// A value computed when the metrics are written out (process figures, pool sizes).
struct Sample {
  Labels labels;
  double value = 0;
};
using Collect = std::function<std::vector<Sample>()>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each registers a name once; asking again for a name with the same kind, label names (and
  // buckets) gives the family registered first. Asking for it as anything else is a
  // programming error: it throws std::invalid_argument naming both, and the first family,
  // with every reference to it, stays as it was.
  // Names follow [a-zA-Z_:][a-zA-Z0-9_:]*; counters end in "_total".
  Family<Counter>& Counters(const std::string& name, const std::string& help,
                            std::vector<std::string> label_names = {});
  Family<Gauge>& Gauges(const std::string& name, const std::string& help,
                        std::vector<std::string> label_names = {});
  Family<Histogram>& Histograms(const std::string& name, const std::string& help,
                                std::vector<std::string> label_names,
                                const Buckets& bounds = DefaultBuckets());
  // type: "counter" or "gauge". `collect` runs on every write-out, outside the registry's lock.
  // A name registered again keeps its first `collect`; as anything else it throws as above.
  void Collected(const std::string& name, const std::string& help, const std::string& type,
                 std::vector<std::string> label_names, Collect collect);

  // Everything, in the text exposition format: families in name order, children in label order.
  std::string Expose() const;

 private:
  struct Entry;
  Entry& Add(const std::string& name, const std::string& help, const std::string& type,
             std::vector<std::string> label_names, const Buckets& bounds, bool collected);
  // The family kept in `e`, made with `make` for its children when there is none yet.
  template <typename M>
  static Family<M>& FamilyIn(Entry& e, std::function<std::unique_ptr<M>()> make);
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The process-wide registry every module records into. Never destroyed.
Registry& Default();

// The media type of Expose's text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the process figures (process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_threads, process_cpu_seconds_total,
// process_start_time_seconds), read from /proc on each write-out. Idempotent.
void RegisterProcessMetrics(Registry& r = Default());

// Adds quorv_build_info{version,commit}, a gauge of 1 naming what the binary was built from
// (commit empty when unknown). The first registration stays.
void RegisterBuildInfo(const std::string& version, const std::string& commit,
                       Registry& r = Default());

// Seconds since `start` on the steady clock, for Observe.
double SecondsSince(std::chrono::steady_clock::time_point start);

// ---- implementation --------------------------------------------------------------------

template <typename M>
M& Family<M>::With(const Labels& values) {
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) it = children_.emplace(values, make_()).first;
  return *it->second;
}

}  // namespace service::metrics
