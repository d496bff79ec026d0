/*
 * Hands out metric families by name and renders them as text. A registration call takes the
 * registry lock, finds or makes the entry, and gives back a family whose children are then updated
 * without that lock. Recording touches atomics in the calling thread's shard only, and a write-out
 * adds the shards up. The write-out copies the entry pointers under the lock, then walks the
 * families and runs the collect callbacks after releasing it.
 */
#include "service/metrics/metrics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace service::metrics {

const Buckets& DefaultBuckets() {
  static const Buckets b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// Converting to double seconds keeps the fraction, so 5 ms comes out as 0.005, the unit the
// default bounds use.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A thread draws its number once and keeps it for life. With 16 shards the first sixteen threads
// get 0 to 15 and the seventeenth shares shard 0, so slots still have to be atomic.
size_t ThisThreadsShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Rounds each shard up to whole cache lines so that no two shards share one. The eleven default
// bounds need 13 slots; at eight slots a line that is (13 + 7) / 8 = 2 lines per shard, 32 in all.
Histogram::Histogram(const Buckets& bounds)
    : bounds_(bounds),
      // the sum, then each bucket with +Inf
      lines_per_shard_((bounds.size() + 2 + Line::kSlots - 1) / Line::kSlots),
      lines_(new Line[kShards * lines_per_shard_]) {}

void Histogram::Observe(double v) {
  // Bounds are inclusive: with the default ones 0.05 stops at index 3, its own bucket. A value
  // above every bound ends at bounds_.size(), the +Inf slot.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  std::atomic<uint64_t>* shard = ShardSlots(ThisThreadsShard());
  shard[1 + i].fetch_add(1, std::memory_order_relaxed);
  // The shard's own threads are its only writers: this rarely loops.
  uint64_t old = shard[0].load(std::memory_order_relaxed);
  // The sum is a double kept as its bits, so it is added by compare-and-swap. A failed attempt
  // reloads `old`, and the new sum is worked out again from that.
  while (!shard[0].compare_exchange_weak(
      old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_relaxed)) {
  }
}

// Counts and sum are read one by one while others may record, so the sum can differ from the
// counts by observations still under way.
Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.cumulative.assign(bounds_.size() + 1, 0);
  for (size_t k = 0; k < kShards; ++k) {
    const std::atomic<uint64_t>* shard = ShardSlots(k);
    s.sum += std::bit_cast<double>(shard[0].load(std::memory_order_relaxed));
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      s.cumulative[i] += shard[1 + i].load(std::memory_order_relaxed);
    }
  }
  // Turns per-bucket counts into running totals: 2, 0, 1 becomes 2, 2, 3. The last one is the
  // number of observations.
  for (size_t i = 1; i < s.cumulative.size(); ++i) s.cumulative[i] += s.cumulative[i - 1];
  return s;
}

// `source` is empty only between Add and the caller filling it, both under the registry's lock.
struct Registry::Entry {
  std::string name, help, type;
  std::vector<std::string> label_names;
  Buckets bounds;  // a histogram's
  std::variant<std::monostate, std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>,
               std::unique_ptr<Family<Histogram>>, Collect>
      source;
};

// Defined here because destroying the map of entries needs the complete Entry type, which the
// header only declares.
Registry::Registry() = default;
Registry::~Registry() = default;

namespace {
std::string Described(const std::string& type, const std::vector<std::string>& labels,
                      const Buckets& bounds, bool collected) {
  std::string d = collected ? "collected " + type : type;
  d += " with labels [" + fmt::format("{}", fmt::join(labels, ", ")) + "]";
  if (type == "histogram") d += " and buckets [" + fmt::format("{}", fmt::join(bounds, ", ")) + "]";
  return d;
}
}  // namespace

// The caller must hold mu_ and, for a new entry, set its source before letting go.
Registry::Entry& Registry::Add(const std::string& name, const std::string& help,
                               const std::string& type, std::vector<std::string> label_names,
                               const Buckets& bounds, bool collected) {
  auto& e = entries_[name];
  if (!e) {
    e = std::make_unique<Entry>();
    e->name = name;
    e->help = help;
    e->type = type;
    e->label_names = std::move(label_names);
    e->bounds = bounds;
    return *e;
  }
  // The family registered first stays, and so do the references handed out for it: a name
  // asked for as anything else is refused.
  const bool was_collected = std::holds_alternative<Collect>(e->source);
  // The help text is not compared: a later call with other wording gets the first family, and the
  // first wording stays.
  if (e->type != type || e->label_names != label_names || was_collected != collected ||
      (type == "histogram" && e->bounds != bounds)) {
    throw std::invalid_argument(
        fmt::format("metric {} is registered as a {}; asked for again as a {}", name,
                    Described(e->type, e->label_names, e->bounds, was_collected),
                    Described(type, label_names, bounds, collected)));
  }
  return *e;
}

template <typename M>
Family<M>& Registry::FamilyIn(Entry& e, std::function<std::unique_ptr<M>()> make) {
  using F = Family<M>;
  // Only a new entry gets here without a family, since Add has refused a name of another kind.
  // Plain `new` is used because the constructor is private to Family and its friend Registry, out
  // of reach of make_unique.
  if (!std::holds_alternative<std::unique_ptr<F>>(e.source)) {
    e.source = std::unique_ptr<F>(new F(std::move(make)));
  }
  return *std::get<std::unique_ptr<F>>(e.source);
}

Family<Counter>& Registry::Counters(const std::string& name, const std::string& help,
                                    std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  return FamilyIn<Counter>(Add(name, help, "counter", std::move(label_names), {}, false),
                           [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::Gauges(const std::string& name, const std::string& help,
                                std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  return FamilyIn<Gauge>(Add(name, help, "gauge", std::move(label_names), {}, false),
                         [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::Histograms(const std::string& name, const std::string& help,
                                        std::vector<std::string> label_names,
                                        const Buckets& bounds) {
  std::lock_guard lock(mu_);
  // The bounds are captured by copy: children are made later, on first use of their labels, when
  // the caller's vector may be gone.
  return FamilyIn<Histogram>(Add(name, help, "histogram", std::move(label_names), bounds, false),
                             [bounds] { return std::make_unique<Histogram>(bounds); });
}

void Registry::Collected(const std::string& name, const std::string& help, const std::string& type,
                         std::vector<std::string> label_names, Collect collect) {
  std::lock_guard lock(mu_);
  Entry& e = Add(name, help, type, std::move(label_names), {}, true);
  // On a repeated registration the new callback is dropped.
  if (std::holds_alternative<std::monostate>(e.source)) e.source = std::move(collect);
}

namespace {

// Go's %g-like shortest form that the format's parsers take: integers without a point,
// infinities as +Inf/-Inf.
void AppendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Quotes are escaped in label values but left alone in help text. Working character by character
// keeps added backslashes from being escaped again.
void AppendEscaped(std::string& out, std::string_view s, bool quote_too) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote_too) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"} with an optional extra pair (a histogram's le); nothing when there are none.
void AppendLabels(std::string& out, const std::vector<std::string>& names, const Labels& values,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  // Stops at the shorter list, so neither is read past its end.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    // Written without escaping, so it must hold no quote, backslash or newline; bucket bounds meet
    // that.
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const Labels& values, double v) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  AppendNumber(out, v);
  out += '\n';
}

}  // namespace

std::string Registry::Expose() const {
  // The entries are never removed, so pointers taken under the lock stay valid.
  std::vector<const Entry*> entries;
  {
    // Sources are set under this same lock, so entries copied here are already filled in.
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) entries.push_back(e.get());
  }
  std::string out;
  for (const Entry* e : entries) {
    out += "# HELP " + e->name + ' ';
    AppendEscaped(out, e->help, false);
    out += "\n# TYPE " + e->name + ' ' + e->type + '\n';
    const auto& names = e->label_names;
    if (auto* c = std::get_if<std::unique_ptr<Family<Counter>>>(&e->source)) {
      (*c)->ForEach([&](const Labels& l, const Counter& m) {
        // Figures go out as doubles, which hold integers exactly up to 2^53.
        AppendSample(out, e->name, names, l, static_cast<double>(m.Value()));
      });
    } else if (auto* g = std::get_if<std::unique_ptr<Family<Gauge>>>(&e->source)) {
      (*g)->ForEach([&](const Labels& l, const Gauge& m) {
        AppendSample(out, e->name, names, l, static_cast<double>(m.Value()));
      });
    } else if (auto* h = std::get_if<std::unique_ptr<Family<Histogram>>>(&e->source)) {
      (*h)->ForEach([&](const Labels& l, const Histogram& m) {
        Histogram::Snapshot s = m.Snap();
        const Buckets& b = m.bounds();
        // Runs one step past the last bound: bounds 0.1 and 1 give lines for le 0.1, 1 and +Inf.
        for (size_t i = 0; i <= b.size(); ++i) {
          std::string le;
          if (i < b.size()) {
            AppendNumber(le, b[i]);
          } else {
            le = "+Inf";
          }
          out += e->name + "_bucket";
          AppendLabels(out, names, l, "le", le);
          out += ' ';
          AppendNumber(out, static_cast<double>(s.cumulative[i]));
          out += '\n';
        }
        AppendSample(out, e->name + "_sum", names, l, s.sum);
        // Taken from the same snapshot as the buckets, so it equals the +Inf line.
        AppendSample(out, e->name + "_count", names, l, static_cast<double>(s.cumulative.back()));
      });
    } else if (auto* collect = std::get_if<Collect>(&e->source)) {
      // The registry's lock is not held here, so a callback may itself use the registry.
      for (const Sample& s : (*collect)()) AppendSample(out, e->name, names, s.labels, s.value);
    }
  }
  return out;
}

Registry& Default() {
  static Registry* r = new Registry;  // outlives every thread that may still record
  return *r;
}

}  // namespace service::metrics
