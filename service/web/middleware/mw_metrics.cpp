#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "service/metrics/metrics.h"
#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {

namespace metrics = service::metrics;

// Methods outside this list share one label value, so a client cannot add label values.
constexpr std::array<std::string_view, 8> kMethods = {"GET",   "HEAD",   "POST",    "PUT",
                                                       "PATCH", "DELETE", "OPTIONS", "OTHER"};
size_t MethodIndex(const std::string& method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (method == kMethods[i]) return i;
  }
  return kMethods.size() - 1;
}

struct HTTPMetrics {
  metrics::Family<metrics::Counter>& requests = metrics::Default().Counters(
      "quorv_http_requests_total", "HTTP requests answered, by route pattern, method and status.",
      {"route", "method", "status"});
  metrics::Family<metrics::Histogram>& duration = metrics::Default().Histograms(
      "quorv_http_request_duration_seconds",
      "Time from the start of the handler chain to its end, by route pattern and method.",
      {"route", "method"});
  metrics::Gauge& in_flight =
      metrics::Default()
          .Gauges("quorv_http_requests_in_flight", "HTTP requests in the handler chain now.")
          .Get();
};

// The children one thread last used for a route, method and status. Routes and statuses
// come from a small set, so after the first requests each lookup is a hash and a compare,
// with no lock and no string built.
class ChildCache {
 public:
  struct Children {
    metrics::Counter* requests;
    metrics::Histogram* duration;
  };
  Children Find(HTTPMetrics& m, const std::string& route, size_t method, int status) {
    const size_t h = std::hash<std::string_view>{}(route) ^ (method * 0x9e3779b9u) ^
                     (static_cast<size_t>(status) * 0x85ebca6bu);
    Slot& s = slots_[h % slots_.size()];
    const bool same = s.children.requests != nullptr && s.method == method &&
                      s.status == status && s.route == route;
    if (!same) {
      const std::string method_label(kMethods[method]);
      s.route = route;
      s.method = method;
      s.status = status;
      s.children = {&m.requests.With({route, method_label, std::to_string(status)}),
                    &m.duration.With({route, method_label})};
    }
    return s.children;
  }

 private:
  struct Slot {
    std::string route;
    size_t method = 0;
    int status = 0;
    Children children{nullptr, nullptr};
  };
  std::array<Slot, 64> slots_;
};

}  // namespace

engine::HandlerFunc MetricsMiddleware() {
  static HTTPMetrics* m = new HTTPMetrics;
  return [](engine::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    struct InFlight {
      metrics::Gauge& g;
      explicit InFlight(metrics::Gauge& gauge) : g(gauge) { g.Inc(); }
      ~InFlight() { g.Dec(); }
    } in_flight(m->in_flight);
    c.Next();
    // Unmatched paths share one label value: the raw path never becomes one.
    static const std::string kUnmatched = "unmatched";
    const std::string& route = c.FullPath().empty() ? kUnmatched : c.FullPath();
    thread_local ChildCache cache;
    const auto children = cache.Find(*m, route, MethodIndex(c.Method()), c.StatusCode());
    children.requests->Inc();
    children.duration->Observe(metrics::SecondsSince(start));
  };
}

}  // namespace service::web::middleware
