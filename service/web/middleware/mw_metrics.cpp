#include <chrono>
#include <string>
#include <string_view>

#include "service/metrics/metrics.h"
#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {

namespace metrics = service::metrics;

// Methods outside this list share one label value, so a client cannot add label values.
std::string_view MethodLabel(const std::string& method) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return m;
  }
  return "OTHER";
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
    std::string route = c.FullPath().empty() ? "unmatched" : c.FullPath();
    std::string method(MethodLabel(c.Method()));
    m->requests.With({route, method, std::to_string(c.StatusCode())}).Inc();
    m->duration.With({std::move(route), std::move(method)}).Observe(metrics::SecondsSince(start));
  };
}

}  // namespace service::web::middleware
