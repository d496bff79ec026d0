#include "service/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace service::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsTest, ExposesEveryKindInTheTextFormat) {
  Registry r;
  auto& requests = r.Counters("t_requests_total", "Requests by route.", {"route", "code"});
  requests.With({"/a", "200"}).Inc();
  requests.With({"/a", "200"}).Inc(2);
  requests.With({"/b\"\\\n", "500"}).Inc();
  r.Gauges("t_in_flight", "In flight.\nsecond line \\").Get().Add(3);
  auto& lat = r.Histograms("t_seconds", "Latency.", {}, {0.25, 1});
  lat.Get().Observe(0.125);
  lat.Get().Observe(0.25);
  lat.Get().Observe(0.5);
  lat.Get().Observe(7);
  r.Collected("t_pool", "Pool.", "gauge", {"state"}, [] {
    return std::vector<Sample>{{{"idle"}, 2}, {{"in_use"}, 1.5}};
  });
  r.Counters("t_empty_total", "Nothing yet.", {"x"});

  EXPECT_EQ(r.Expose(),
            "# HELP t_empty_total Nothing yet.\n"
            "# TYPE t_empty_total counter\n"
            "# HELP t_in_flight In flight.\\nsecond line \\\\\n"
            "# TYPE t_in_flight gauge\n"
            "t_in_flight 3\n"
            "# HELP t_pool Pool.\n"
            "# TYPE t_pool gauge\n"
            "t_pool{state=\"idle\"} 2\n"
            "t_pool{state=\"in_use\"} 1.5\n"
            "# HELP t_requests_total Requests by route.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",code=\"200\"} 3\n"
            "t_requests_total{route=\"/b\\\"\\\\\\n\",code=\"500\"} 1\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.25\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 7.875\n"
            "t_seconds_count 4\n");
}

TEST(MetricsTest, ANameRegisteredTwiceIsOneFamily) {
  Registry r;
  r.Counters("t_total", "first").Get().Inc();
  r.Counters("t_total", "second").Get().Inc();
  EXPECT_EQ(r.Expose(), "# HELP t_total first\n# TYPE t_total counter\nt_total 2\n");
}

TEST(MetricsTest, ConcurrentRecordingLosesNothing) {
  Registry r;
  auto& c = r.Counters("t_total", "c", {"k"});
  auto& h = r.Histograms("t_seconds", "h", {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        c.With({t % 2 ? "odd" : "even"}).Inc();
        h.With({"x"}).Observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
  EXPECT_EQ(h.With({"x"}).Snap().cumulative.back(), 80000u);
}

TEST(MetricsTest, ProcessFiguresAreRead) {
  Registry r;
  RegisterProcessMetrics(r);
  std::string text = r.Expose();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_start_time_seconds ", "process_open_fds ",
        "process_max_fds ", "process_resident_memory_bytes ", "process_threads ",
        "process_virtual_memory_bytes "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
  // A start time in this century and a resident size above a megabyte: read, not zero.
  auto value = [&](const std::string& name) {
    auto at = text.find("\n" + name + " ");
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_start_time_seconds"), 1.6e9);
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(value("process_threads"), 1);
}

}  // namespace
}  // namespace service::metrics
