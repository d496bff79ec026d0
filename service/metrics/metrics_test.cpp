/*
 * Exercises the metrics registry from outside. Each test builds its own Registry, so no figure
 * carries over from one test to another, records through the references the registry hands back,
 * and reads the result as text from Expose or as numbers from Value and Snap. The first tests pin
 * the exact text and what a second registration of a name does. Two more record from eight threads
 * at once, and the last two check the process and build figures.
 */
#include "service/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace service::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsTest, ExposesEveryKindInTheTextFormat) {
  Registry r;
  auto& requests = r.Counters("t_requests_total", "Requests by route.", {"route", "code"});
  // Both calls with the same label values reach the same counter, so the text shows 1 + 2 = 3.
  requests.With({"/a", "200"}).Inc();
  requests.With({"/a", "200"}).Inc(2);
  // The value holds a quote, a backslash and a line break; all three must come out escaped, or the
  // sample line would be cut in two or its quoting would end early.
  requests.With({"/b\"\\\n", "500"}).Inc();
  r.Gauges("t_in_flight", "In flight.\nsecond line \\").Get().Add(3);
  auto& lat = r.Histograms("t_seconds", "Latency.", {}, {0.25, 1});
  // Bounds include their own value: 0.125 and 0.25 both count under 0.25, 0.5 brings the bucket
  // for 1 to 3, and 7 shows only under +Inf, making 4. The sum 7.875 has an exact binary form, so
  // the text can be compared literally.
  lat.Get().Observe(0.125);
  lat.Get().Observe(0.25);
  lat.Get().Observe(0.5);
  lat.Get().Observe(7);
  // The callback supplies the samples when the text is written; each gives its label values in the
  // order of the label names.
  r.Collected("t_pool", "Pool.", "gauge", {"state"}, [] {
    return std::vector<Sample>{{{"idle"}, 2}, {{"in_use"}, 1.5}};
  });
  // A family with labels but no child yet still writes its HELP and TYPE lines, without a sample.
  r.Counters("t_empty_total", "Nothing yet.", {"x"});

  // The families come out in name order, not in the order they were registered above.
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

// The second call returns the family made by the first: its help text is dropped, and both
// increments land in one counter, giving 2.
TEST(MetricsTest, ANameRegisteredTwiceIsOneFamily) {
  Registry r;
  r.Counters("t_total", "first").Get().Inc();
  r.Counters("t_total", "second").Get().Inc();
  EXPECT_EQ(r.Expose(), "# HELP t_total first\n# TYPE t_total counter\nt_total 2\n");
}

// A name asked for again as another kind, with other labels or other buckets is refused; the
// family registered first, and the references to it, stay. (It used to be replaced, leaving
// the first references dangling.)
TEST(MetricsTest, ANameAskedForAsSomethingElseIsRefused) {
  Registry r;
  // This reference and the histogram below are taken before the refused requests and used after
  // them, which shows that a refusal leaves the families in place.
  Counter& first = r.Counters("x_total", "first", {"a"}).With({"1"});
  auto& hist = r.Histograms("h_seconds", "h", {}, {0.1, 1});
  r.Collected("c_info", "c", "gauge", {}, [] { return std::vector<Sample>{{{}, 1}}; });
  // Each `says` is matched as a part of the message, so only the first case spells out the metric
  // name as well.
  const struct {
    std::string name;
    std::function<void()> ask;
    std::string says;
  } cases[] = {
      {"another kind", [&] { r.Gauges("x_total", "g", {"a"}); },
       "metric x_total is registered as a counter with labels [a]; asked for again as a gauge "
       "with labels [a]"},
      {"other labels", [&] { r.Counters("x_total", "c", {"b"}); },
       "asked for again as a counter "
       "with labels [b]"},
      {"other buckets", [&] { r.Histograms("h_seconds", "h", {}, {0.5}); },
       "registered as a histogram with labels [] and buckets [0.1, 1]; asked for again as a "
       "histogram with labels [] and buckets [0.5]"},
      {"collected, then a family", [&] { r.Gauges("c_info", "c"); },
       "registered as a collected gauge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.ask();
      // A non-fatal failure, so the cases after this one still run.
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
  first.Inc();
  hist.Get().Observe(0.2);
  EXPECT_THAT(r.Expose(), HasSubstr("x_total{a=\"1\"} 1\n"));
  EXPECT_THAT(r.Expose(), HasSubstr("h_seconds_count 1\n"));
  EXPECT_THAT(r.Expose(), HasSubstr("c_info 1\n"));
  // The same registration again is no error.
  EXPECT_EQ(&r.Counters("x_total", "again", {"a"}).With({"1"}), &first);
}

// Eight threads record 10000 times each into shared families, so both totals must be 80000. Four
// threads use "odd" and four "even", which adds up to 40000 for each label.
TEST(MetricsTest, ConcurrentRecordingLosesNothing) {
  Registry r;
  auto& c = r.Counters("t_total", "c", {"k"});
  auto& h = r.Histograms("t_seconds", "h", {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // The child is looked up anew on every pass, so the threads also compete in With,
        // including the first call that creates it, and not only in Inc.
        c.With({t % 2 ? "odd" : "even"}).Inc();
        h.With({"x"}).Observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 80000u);
  // The last cumulative bucket is +Inf, which counts every observation whatever its size.
  EXPECT_EQ(h.With({"x"}).Snap().cumulative.back(), 80000u);
}

// Read while many threads record, counters and buckets never go back, and every snapshot is
// a histogram (its buckets ascend); once the threads are done, nothing is lost.
TEST(MetricsTest, ReadingWhileRecordingSeesNoFigureGoBack) {
  Registry r;
  Counter& c = r.Counters("t_total", "c").Get();
  Gauge& g = r.Gauges("t_in_flight", "g").Get();
  Histogram& h = r.Histograms("t_seconds", "h", {}, {0.5, 1.5}).Get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // The gauge goes up first and down last, so a thread adds 0 or 1 to it at any moment. That
        // is why the reader below may expect a figure from 0 to 8.
        g.Inc();
        c.Inc();
        // The values 0, 1 and 2 lie on different sides of the bounds 0.5 and 1.5, so each has a
        // bucket of its own.
        h.Observe(static_cast<double>((i + t) % 3));
        g.Dec();
      }
    });
  }
  uint64_t last_count = 0;
  // Three entries: one for each of the two bounds and one for +Inf.
  std::vector<uint64_t> last_buckets(3, 0);
  for (int read = 0; read < 2000; ++read) {
    const uint64_t now = c.Value();
    ASSERT_GE(now, last_count);
    last_count = now;
    const auto snap = h.Snap();
    for (size_t i = 0; i < snap.cumulative.size(); ++i) {
      ASSERT_GE(snap.cumulative[i], last_buckets[i]) << "bucket " << i;
      if (i > 0) {
        // Cumulative counts include the buckets below them, so within one snapshot a later bucket
        // can't be smaller than an earlier one.
        ASSERT_GE(snap.cumulative[i], snap.cumulative[i - 1]) << "bucket " << i;
      }
    }
    last_buckets = snap.cumulative;
    const int64_t in_flight = g.Value();
    ASSERT_GE(in_flight, 0);
    ASSERT_LE(in_flight, 8);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 160000u);
  EXPECT_EQ(g.Value(), 0);
  const auto snap = h.Snap();
  EXPECT_EQ(snap.cumulative.back(), 160000u);
  // Values 0, 1 and 2 in turn: each in its bucket, and their sum exactly.
  uint64_t zeros = 0, ones = 0, twos = 0;
  // Replays the threads' sequence to get the expected counts: 53333 zeros, 53334 ones and 53333
  // twos, so the cumulative buckets are 53333, 106667 and 160000.
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20000; ++i) {
      const int v = (i + t) % 3;
      zeros += v == 0;
      ones += v == 1;
      twos += v == 2;
    }
  }
  EXPECT_EQ(snap.cumulative, (std::vector<uint64_t>{zeros, zeros + ones, zeros + ones + twos}));
  // Small whole numbers add up in a double without rounding, so the order in which the threads
  // added them does not matter.
  EXPECT_DOUBLE_EQ(snap.sum, static_cast<double>(ones + 2 * twos));
}

TEST(MetricsTest, ProcessFiguresAreRead) {
  Registry r;
  RegisterProcessMetrics(r);
  std::string text = r.Expose();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_start_time_seconds ", "process_open_fds ",
        "process_max_fds ", "process_resident_memory_bytes ", "process_threads ",
        "process_virtual_memory_bytes "}) {
    // The line break before the name and the blank after it make this match a sample line, not a
    // HELP or TYPE line or a longer name.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
  // A start time in this century and a resident size above a megabyte: read, not zero.
  auto value = [&](const std::string& name) {
    auto at = text.find("\n" + name + " ");
    // Skips the line break, the name and the blank, hence the 2; stod then stops at the end of the
    // line.
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_start_time_seconds"), 1.6e9);
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(value("process_threads"), 1);
}

// The second registration raises no error and changes nothing: the sample of the first stays, and
// the text never shows v0.0.0.
TEST(MetricsTest, BuildInfoNamesTheFirstBuildRegistered) {
  Registry r;
  RegisterBuildInfo("v3.0.1", "2bf6803", r);
  RegisterBuildInfo("v0.0.0", "", r);
  EXPECT_THAT(r.Expose(), HasSubstr("# TYPE quorv_build_info gauge\n"
                                    "quorv_build_info{version=\"v3.0.1\",commit=\"2bf6803\"} 1\n"));
  EXPECT_THAT(r.Expose(), ::testing::Not(HasSubstr("v0.0.0")));
}

}  // namespace
}  // namespace service::metrics
