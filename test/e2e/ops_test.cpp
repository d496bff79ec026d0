// The operator endpoints end to end: the built quorv with the Ops section on, a real
// redis-server, the platform simulator, promtool on the metrics text and a real Prometheus
// server scraping them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "test/support/ports.h"
#include "test/support/support.h"
#include "test/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::Process;
using test_support::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built quorv as a child process against a real redis-server and a platform simulator,
// and checks its probe and metrics endpoints over loopback HTTP. The fixture starts the simulator
// and stores a token, then a test builds an Ops section, usually with OwnPort, and hands it to
// StartQuorv. Those two record the ports that Get, Download and Metrics read later, so they have
// to run first. Tests then change the state with signals, Redis stops or simulator faults, and
// poll where the effect shows up with a delay.
std::string Bin(const char* name) { return (test_support::BinaryDir() / name).string(); }

// Runs a tool that setup installs; a missing one fails the test with the reason.
std::string Tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    std::string p = std::string(dir) + name;
    if (fs::exists(p)) return p;
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so the bare name is
  // returned to give the caller a string to go on with.
  ADD_FAILURE() << name << " is missing: run scripts/setup";
  return name;
}

// gtest builds a new fixture for each test, so no test sees the Redis data, counters or files of
// another.
class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_port_ = test_support::StartSimulator(sim_, dir_.path());
    ASSERT_NE(sim_port_, 0) << sim_->Stderr();
    // The token belongs to projA, the project that Download names in its request header.
    redis_.Cli({"HSET", "authToken", "projA",
                R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tokA"})"});
  }

  // Starts quorv with `ops` as its Ops section (left out when null) and waits until it serves.
  void StartQuorv(const json::value& ops, bool print_config = false) {
    // HTTP.Port 0 lets the system choose a free port, so the real one has to be learnt from the
    // running process below.
    json::object cfg{{"RunMode", "release"},
                     {"PrintConfig", print_config},
                     {"ExcelHeader", json::array{"A", "B"}},
                     {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}, {"ShutdownTimeout", 10}}},
                     {"Log", {{"Level", 4}, {"Output", "stdout"}}},
                     {"Redis", {{"Addrs", json::array{json::string(redis_.addr())}}}},
                     {"API", {{"Host", fmt::format("127.0.0.1:{}", sim_port_)}, {"Timeout", 20}}}};
    // A null leaves the key out of the file altogether, which is what OffByDefault needs to see
    // the defaults at work.
    if (!ops.is_null()) cfg["Ops"] = ops;
    auto conf = dir_.Write("conf/config.json", json::serialize(cfg));
    // emplace destroys a Process already held before it starts the next one, so one test can call
    // StartQuorv twice.
    quorv_.emplace(Process::Options{.args = {Bin("quorv"), "-c", conf.string()}});
    port_ = test_support::ListeningPort(*quorv_, 15s);
    // A fatal assertion returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_NE(port_, 0) << quorv_->Stdout() << quorv_->Stderr();
  }

  // An Ops section on a port of its own.
  json::value OwnPort() {
    // Each call overwrites ops_port_, so from then on Get(ops_port_, ...) and Metrics address the
    // newest instance.
    ops_port_ = test_support::ReservePort();
    return json::object{{"Enable", true}, {"Port", ops_port_}};
  }

  test_support::HttpResponse Get(int port, const std::string& path) {
    return Get("127.0.0.1", port, path);
  }
  test_support::HttpResponse Get(const std::string& host, int port, const std::string& path) {
    return test_support::Http("GET", fmt::format("http://{}:{}{}", host, port, path));
  }
  // Blocks until the export has been answered; a test that must act while it runs has to call this
  // from another thread.
  test_support::HttpResponse Download() {
    return test_support::Http("GET", fmt::format("http://127.0.0.1:{}/quorv/excel/quorv", port_),
                              {{"x-request-project", "projA"}}, "", 60000);
  }
  // The scrape is itself a request that quorv counts, and only the body is kept, so a failed
  // scrape shows up as missing text.
  std::string Metrics() { return Get(ops_port_, "/-/metrics").body; }

  test_support::TempDir dir_;
  test_support::RedisServer redis_;
  // Members are destroyed in reverse order: quorv goes first, then the simulator, then Redis and
  // the directories they use.
  std::optional<Process> sim_, quorv_;
  int sim_port_ = 0, port_ = 0, ops_port_ = 0;
};

TEST_F(Ops, ProbesAndMetricsOnTheirOwnPort) {
  StartQuorv(OwnPort());
  // StartQuorv waits for the main listener only, so the separate ops listener needs a wait of its
  // own.
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));

  auto health = Get(ops_port_, "/-/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(Get(ops_port_, "/-/readyz").body, R"({"status":"ready"})");
  // Each listener serves only its own paths.
  EXPECT_EQ(Get(port_, "/-/healthz").status, 404);
  // This 404 and the one before it are counted as unmatched requests; with the one further down
  // they make the 3 expected there.
  EXPECT_EQ(Get(ops_port_, "/quorv/excel/quorv").status, 404);

  ASSERT_EQ(Download().status, 200);
  auto m = Get(ops_port_, "/-/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "quorv_export_total{result=\"ok\"} 1\n",
           "quorv_export_rows_written_total 3\n",
           "quorv_export_in_flight 0\n",
           "quorv_export_duration_seconds_count 1\n",
           "quorv_http_requests_total{route=\"/quorv/excel/quorv\",method=\"GET\",status=\"200\"} "
           "1\n",
           "quorv_http_requests_in_flight 1\n",  // the scrape itself
           "quorv_platform_requests_total{operation=\"FindModelQuery\",status=\"2xx\"} ",
           "quorv_platform_request_duration_seconds_count{operation=\"FindNodeQuery\"} ",
           "quorv_token_cache_requests_total{result=\"miss\"} 1\n",
           "quorv_token_cache_requests_total{result=\"hit\"} ",
           "quorv_redis_commands_total{result=\"ok\"} ",
           "quorv_redis_pool_connections{state=\"idle\"} ",
           "quorv_log_lines_total{level=\"info\"} ",
           "quorv_build_info{version=\"v3.0.1\",commit=\"",
           "process_resident_memory_bytes ",
           "process_open_fds ",
           "process_start_time_seconds ",
       }) {
    // The newline put in front ties the match to the start of a line, so a "# TYPE
    // quorv_export_total" line cannot satisfy it. Entries that end in a newline also fix the
    // value: "} 1\n" does not match 10. Entries that end in a space or an open quote only ask for
    // the series to exist.
    EXPECT_THAT(m.body, HasSubstr(std::string("\n") + line)) << line;
  }
  // Unmatched paths are one label value (the two above and this one); no raw path becomes a
  // label.
  EXPECT_EQ(Get(ops_port_, "/-/no/such/path").status, 404);
  EXPECT_THAT(Metrics(), HasSubstr("quorv_http_requests_total{route=\"unmatched\",method=\"GET\","
                                   "status=\"404\"} 3\n"));
  EXPECT_THAT(Metrics(), Not(HasSubstr("no/such/path")));

  // The exposition passes the format's own checker.
  auto file = dir_.Write("metrics.txt", Metrics());
  // promtool reads the metrics from standard input, hence the shell and its redirection.
  Process promtool({{"/bin/sh", "-c", Tool("promtool") + " check metrics < " + file.string()}});
  EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Stdout() << promtool.Stderr();
}

TEST_F(Ops, ReadinessFollowsRedis) {
  StartQuorv(OwnPort());
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  EXPECT_EQ(Get(ops_port_, "/-/readyz").status, 200);

  redis_.Stop();
  test_support::HttpResponse r;
  // r keeps the last response polled, so the body examined below comes from the same answer as the
  // 503.
  EXPECT_TRUE(WaitUntil([&] { return (r = Get(ops_port_, "/-/readyz")).status == 503; }, 20s));
  auto body = json::parse(r.body).as_object();
  EXPECT_EQ(body["status"], "not ready");
  const std::string reason(body["reason"].as_string());
  EXPECT_THAT(reason, ::testing::StartsWith("redis: "));
  // An error text that already starts with "redis: " must not be given the prefix a second time.
  EXPECT_THAT(reason, ::testing::Not(::testing::HasSubstr("redis: redis: ")));
  // Liveness stays good during the outage: restarting quorv would not bring Redis back.
  EXPECT_EQ(Get(ops_port_, "/-/healthz").status, 200);

  redis_.Start();
  // The same process has to recover by itself, using the Redis address it was given at start.
  EXPECT_TRUE(WaitUntil([&] { return Get(ops_port_, "/-/readyz").status == 200; }, 20s));
}

// Replicas sharing one Redis can leave it out of readiness, so its failure does not take every
// one of them out of the balancer at once; the exports that need it fail on their own.
TEST_F(Ops, ReadinessCanLeaveRedisOut) {
  json::value ops = OwnPort();
  ops.as_object()["ReadyWithoutRedis"] = true;
  StartQuorv(ops);
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  redis_.Stop();
  // A failing export proves that the outage has reached quorv; without this wait, the 200 below
  // could simply date from before it.
  ASSERT_TRUE(WaitUntil([&] { return Download().status != 200; }, 20s));
  auto r = Get(ops_port_, "/-/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ready"})");
}

TEST_F(Ops, ReadinessTurnsOnceShutdownBegins) {
  StartQuorv(OwnPort());
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  // An export held up by the platform keeps the main listener draining for a while.
  auto fault = test_support::Http("POST", fmt::format("http://127.0.0.1:{}/_sim/faults", sim_port_),
                                  {}, R"({"path":"core/model","delay_ms":3000})");
  ASSERT_EQ(fault.status, 204) << fault.body;
  // The future returned by std::async waits in its destructor, so even if an assertion below ends
  // the test early, the thread finishes before the fixture it uses is gone.
  auto download = std::async(std::launch::async, [&] { return Download(); });
  // The signal must not be sent before the export is running, or the listener could close before
  // the request arrives.
  ASSERT_TRUE(WaitUntil(
      [&] { return Metrics().find("\nquorv_export_in_flight 1\n") != std::string::npos; }, 20s));
  quorv_->Signal(SIGTERM);
  test_support::HttpResponse r;
  EXPECT_TRUE(WaitUntil([&] { return (r = Get(ops_port_, "/-/readyz")).status == 503; }, 20s));
  EXPECT_EQ(r.body, R"({"status":"not ready","reason":"shutting down"})");
  // The 3 s delay is shorter than the 10 s ShutdownTimeout from StartQuorv, so the export
  // completes instead of being cut off.
  EXPECT_EQ(download.get().status, 200);
  EXPECT_EQ(quorv_->Wait(30s), 0);
}

// With a drain delay the instance stays in service, not ready, after a stop signal: a load
// balancer has that long to take it out. A second signal ends the wait; without one the
// delay runs out by itself.
TEST_F(Ops, DrainDelayServesWhileNotReady) {
  json::value ops = OwnPort();
  ops.as_object()["DrainDelay"] = 600;
  StartQuorv(ops);
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  quorv_->Signal(SIGTERM);
  test_support::HttpResponse r;
  EXPECT_TRUE(WaitUntil([&] { return (r = Get(ops_port_, "/-/readyz")).status == 503; }, 20s));
  EXPECT_EQ(r.body, R"({"status":"not ready","reason":"shutting down"})");
  // Both listeners still take new connections and serve them.
  EXPECT_EQ(Download().status, 200);
  // A 404 still proves that the main listener answered; a failed connection would give status 0.
  EXPECT_EQ(Get(port_, "/quorv/nothing").status, 404);
  EXPECT_EQ(Get(ops_port_, "/-/healthz").status, 200);
  quorv_->Signal(SIGHUP);  // logged, changes nothing
  // SIGHUP ends a process by default, and it must not count as the second stop signal either.
  EXPECT_EQ(Get(port_, "/quorv/nothing").status, 404);
  quorv_->Signal(SIGTERM);
  // With a delay of 600 s, an exit within 30 s can only come from the second signal.
  EXPECT_EQ(quorv_->Wait(30s), 0);
  EXPECT_THAT(quorv_->Stdout(), HasSubstr("the listeners stop in 600 s (Ops.DrainDelay)"));

  // OwnPort returns a new object, so DrainDelay has to be set again.
  ops = OwnPort();
  ops.as_object()["DrainDelay"] = 1;
  StartQuorv(ops);
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  quorv_->Signal(SIGTERM);
  EXPECT_EQ(quorv_->Wait(30s), 0);
  EXPECT_THAT(quorv_->Stdout(), HasSubstr("the listeners stop in 1 s (Ops.DrainDelay)"));
}

TEST_F(Ops, OnTheMainPortUnderItsPrefix) {
  // Without a Port the endpoints share the main listener. This also covers Enable given as a
  // string and a Prefix without its closing slash, which still yields /ops/healthz.
  StartQuorv(json::object{{"Enable", "true"}, {"Prefix", "/ops"}});
  auto r = Get(port_, "/ops/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("x-trace-id"), 0u);  // outside the service's own paths
  EXPECT_EQ(Get(port_, "/ops/readyz").status, 200);
  EXPECT_THAT(Get(port_, "/ops/metrics").body,
              HasSubstr("quorv_http_requests_total{route=\"/ops/healthz\",method=\"GET\","
                        "status=\"200\"} 1\n"));
  EXPECT_EQ(Get(port_, "/-/healthz").status, 404);
  // No request log line for the probes.
  quorv_->Signal(SIGTERM);
  // Waiting for the exit first means the output is complete when the absence of a line is checked.
  EXPECT_EQ(quorv_->Wait(30s), 0);
  EXPECT_THAT(quorv_->Stdout(), Not(HasSubstr("/ops/healthz")));
}

// Ops.Host puts the endpoints' own listener on an address other than the service's.
TEST_F(Ops, OwnPortOnAnAddressOfItsOwn) {
  json::value ops = OwnPort();
  ops.as_object()["Host"] = "127.0.0.2";
  StartQuorv(ops);
  ASSERT_TRUE(
      WaitUntil([&] { return Get("127.0.0.2", ops_port_, "/-/healthz").status == 200; }, 15s));
  // Status 0 means that no HTTP answer came at all, unlike the 404 of a listener that does not
  // know the path.
  EXPECT_EQ(Get(ops_port_, "/-/healthz").status, 0);  // nothing on 127.0.0.1
  EXPECT_EQ(Get("127.0.0.2", port_, "/quorv/excel/quorv").status, 0);
}

TEST_F(Ops, OffByDefault) {
  StartQuorv(nullptr, /*print_config=*/true);
  EXPECT_EQ(Get(port_, "/-/healthz").status, 404);
  EXPECT_EQ(Get(port_, "/-/metrics").status, 404);
  // Shows that the configuration really was printed; otherwise the missing "Ops" below would also
  // pass on empty output.
  EXPECT_THAT(quorv_->Stdout(), HasSubstr("\"API\""));
  EXPECT_THAT(quorv_->Stdout(), Not(HasSubstr("\"Ops\"")));
}

TEST_F(Ops, UnusableSettingsStopStartUp) {
  // Each case pairs an Ops section with the start of the message it must cause, naming the setting
  // and its value. The Host in the third case is refused only because no Port goes with it.
  struct Case {
    json::object ops;
    std::string error;
  } cases[] = {
      {{{"Enable", true}, {"Prefix", "/quorv/ops/"}}, "Ops.Prefix \"/quorv/ops/\": "},
      {{{"Enable", true}, {"Prefix", "/a b/"}}, "Ops.Prefix \"/a b/\": "},
      {{{"Enable", true}, {"Host", "127.0.0.2"}}, "Ops.Host \"127.0.0.2\": needs Ops.Port"},
      {{{"Enable", true}, {"DrainDelay", -1}}, "Ops.DrainDelay -1: must be 0 or more seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto conf =
        dir_.Write("bad/config.json",
                   json::serialize(json::object{
                       {"HTTP", {{"Host", "127.0.0.1"}, {"Port", test_support::ReservePort()}}},
                       {"Redis", {{"Addrs", json::array{json::string(redis_.addr())}}}},
                       {"Ops", c.ops}}));
    // Started directly, since StartQuorv would wait for a listener that must never appear.
    Process p({{Bin("quorv"), "-c", conf.string()}});
    EXPECT_EQ(p.Wait(30s), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.error));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("HTTP server is running")));
  }
}

TEST_F(Ops, PrometheusScrapesTheExport) {
  StartQuorv(OwnPort());
  ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  const int prom_port = test_support::ReservePort();
  auto cfg = dir_.Write("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorv
    metrics_path: /-/metrics
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                                      ops_port_));
  fs::create_directories(dir_.path() / "tsdb");
  Process prom({{Tool("prometheus"), "--config.file=" + cfg.string(),
                 "--storage.tsdb.path=" + (dir_.path() / "tsdb").string(),
                 fmt::format("--web.listen-address=127.0.0.1:{}", prom_port)}});
  ASSERT_TRUE(test_support::WaitForPort(prom_port, 60s)) << prom.Stderr();

  ASSERT_EQ(Download().status, 200);
  // The escaped part of the query decodes to {result="ok"}.
  const std::string query = fmt::format(
      "http://127.0.0.1:{}/api/v1/query?query=quorv_export_total%7Bresult%3D%22ok%22%7D",
      prom_port);
  std::string last;
  // An early scrape may hold no sample or still a 0, so this polls until the value is 1. A sample
  // reads like "value":[1700000000.1,"1"]}: the first search finds its opening, the second its
  // closing part, whatever the timestamp between them.
  EXPECT_TRUE(WaitUntil(
      [&] {
        last = test_support::Http("GET", query).body;
        return last.find(R"("value":[)") != std::string::npos &&
               last.find(R"(,"1"]})") != std::string::npos;
      },
      60s))
      << last << prom.Stderr();
  auto doc = json::parse(last).as_object();
  EXPECT_EQ(doc["status"], "success");
  auto& result = doc["data"].as_object()["result"].as_array();
  // One target and one label value can give just one series, and its job label comes from the
  // scrape configuration above.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].as_object()["metric"].as_object()["job"], "quorv");
}

}  // namespace
