// The built quorv under load and abuse: exports its clients abandon are cancelled, exports
// beyond capacity wait without a worker or are refused, and a shutdown past its deadline
// cancels what still runs. Real redis-server, platform simulator and HTTP on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "test/support/ports.h"
#include "test/support/raw_client.h"
#include "test/support/support.h"
#include "test/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::Process;
using test_support::WaitUntil;

const char* const kExport =
    "GET /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\nx-request-project: projA\r\n\r\n";
const char* const kCancelled = "ledger export of project projA cancelled";

class Overload : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_port_ = test_support::StartSimulator(sim_, dir_.path());
    ASSERT_NE(sim_port_, 0) << sim_->Stderr();
    redis_.Cli({"HSET", "authToken", "projA",
                R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tokA"})"});
    fs::create_directories(tmpdir());
  }

  // quorv with `extra` merged into its configuration, its TMPDIR tmpdir(), the Ops endpoints
  // on a port of their own; `nofile` ("soft:hard") sets its limit on open descriptors.
  void StartQuorv(const json::object& extra, const std::string& nofile = "") {
    ops_port_ = test_support::ReservePort();
    json::object cfg{{"RunMode", "release"},
                     {"ExcelHeader", json::array{"A", "B"}},
                     {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}, {"ShutdownTimeout", 10}}},
                     {"Log", {{"Level", 4}, {"Output", "stdout"}}},
                     {"Redis", {{"Addrs", json::array{json::string(redis_.addr())}}}},
                     {"API", {{"Host", fmt::format("127.0.0.1:{}", sim_port_)}, {"Timeout", 120}}},
                     {"Ops", {{"Enable", true}, {"Port", ops_port_}}}};
    for (const auto& [k, v] : extra) cfg[k] = v;
    auto conf = dir_.Write("config.json", json::serialize(cfg));
    std::vector<std::string> args = {Bin("quorv"), "-c", conf.string()};
    if (!nofile.empty()) args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + nofile});
    quorv_.emplace(Process::Options{.args = args, .env_set = {{"TMPDIR", tmpdir().string()}}});
    port_ = test_support::ListeningPort(*quorv_, 15s);
    ASSERT_NE(port_, 0) << quorv_->Stdout() << quorv_->Stderr();
    ASSERT_TRUE(test_support::WaitForPort(ops_port_, 15s));
  }

  static std::string Bin(const char* name) { return (test_support::BinaryDir() / name).string(); }
  fs::path tmpdir() const { return tmp_.path() / "t"; }
  std::string Log() const { return quorv_->Stdout() + quorv_->Stderr(); }

  // Every platform request of the kind `path` waits `ms` before it is answered.
  void Delay(const char* path, int ms, int times = -1) {
    auto r = test_support::Http(
        "POST", fmt::format("http://127.0.0.1:{}/_sim/faults", sim_port_), {},
        fmt::format(R"({{"path":"{}","delay_ms":{},"times":{}}})", path, ms, times));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  size_t PlatformRequests() {
    auto r = test_support::Http("GET", fmt::format("http://127.0.0.1:{}/_sim/requests", sim_port_));
    return json::parse(r.body).as_array().size();
  }
  test_support::HttpResponse Get(int port, const std::string& path) {
    return test_support::Http("GET", fmt::format("http://127.0.0.1:{}{}", port, path),
                              {{"x-request-project", "projA"}}, "", 60000);
  }
  std::string Metrics() { return Get(ops_port_, "/-/metrics").body; }

  test_support::TempDir dir_, tmp_;
  test_support::RedisServer redis_;
  std::optional<Process> sim_, quorv_;
  int sim_port_ = 0, port_ = 0, ops_port_ = 0;
};

// A client that resets its connection while its export waits on the platform: the export
// stops (the platform call in flight included), logs that it was cancelled, leaves nothing
// in the temporary directory, and the next export is served as usual.
TEST_F(Overload, AnAbandonedExportIsCancelled) {
  StartQuorv({});
  Delay("core/model", 60000);
  {
    test_support::RawClient c(port_);
    ASSERT_TRUE(c.Send(kExport));
    ASSERT_TRUE(WaitUntil([&] { return PlatformRequests() == 1; })) << "the export never started";
    c.Reset();
  }
  // Well before the platform's 60 s.
  ASSERT_TRUE(WaitUntil([&] { return Log().find(kCancelled) != std::string::npos; }, 20s)) << Log();
  // Counted as the export's record ends, just after the line.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string m = Metrics();
    return m.find("quorv_export_total{result=\"cancelled\"} 1\n") != std::string::npos &&
           m.find("quorv_export_in_flight 0\n") != std::string::npos;
  })) << Metrics();
  EXPECT_EQ(PlatformRequests(), 1u) << "the export went on after its client left";
  EXPECT_TRUE(fs::is_empty(tmpdir()));

  ASSERT_EQ(test_support::Http("DELETE", fmt::format("http://127.0.0.1:{}/_sim/faults", sim_port_))
                .status,
            204);
  auto r = Get(port_, "/quorv/excel/quorv");
  EXPECT_EQ(r.status, 200) << r.body;
}

// One export at a time and one waiting: a third is refused at once with 503, Retry-After
// and the JSON error body; the waiting one is refused once its wait runs out; readiness says
// "saturated" while every turn and place is taken, and ready again once they are free.
TEST_F(Overload, ExportsBeyondCapacityWaitThenAreRefused) {
  StartQuorv({{"Export", {{"Concurrency", 1}, {"Queue", 1}, {"QueueTimeout", 2}}}});
  Delay("core/model", 60000, 1);  // holds the first export only
  test_support::RawClient running(port_);
  ASSERT_TRUE(running.Send(kExport));
  ASSERT_TRUE(WaitUntil([&] { return PlatformRequests() == 1; }));

  test_support::RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send(kExport));
  ASSERT_TRUE(WaitUntil([&] { return Get(ops_port_, "/-/readyz").status == 503; }))
      << "the second export does not wait";
  EXPECT_EQ(Get(ops_port_, "/-/readyz").body, R"({"status":"not ready","reason":"saturated"})");

  auto refused = Get(port_, "/quorv/excel/quorv");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["retry-after"], "2");
  EXPECT_EQ(refused.body, R"({"code":503,"message":"服务繁忙，请稍后重试"})");
  EXPECT_FALSE(refused.headers["x-trace-id"].empty()) << "not answered through the chain";

  // The waiting export's wait runs out while the first still runs.
  EXPECT_THAT(waiting.ReadUpTo(12), ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(PlatformRequests(), 1u);

  // Once the first export has seen its client go, the turn is free again.
  running.Reset();
  EXPECT_TRUE(WaitUntil([&] { return Get(port_, "/quorv/excel/quorv").status == 200; }, 20s));
  EXPECT_EQ(Get(ops_port_, "/-/readyz").status, 200);
}

// SIGTERM while an export waits on the platform, with a shutdown deadline of 1 s: the export
// is cancelled at the deadline, before the process says goodbye, and the process ends with
// status 0 long before the platform would have answered. An export still waiting for its
// turn is refused at once rather than left without an answer.
TEST_F(Overload, ShutdownPastItsDeadlineCancelsExports) {
  StartQuorv({{"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}, {"ShutdownTimeout", 1}}},
              {"Export", {{"Concurrency", 1}, {"Queue", 1}, {"QueueTimeout", 60}}}});
  Delay("core/model", 60000);
  test_support::RawClient c(port_);
  ASSERT_TRUE(c.Send(kExport));
  ASSERT_TRUE(WaitUntil([&] { return PlatformRequests() == 1; }));
  test_support::RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send(kExport));
  ASSERT_TRUE(WaitUntil([&] { return Get(ops_port_, "/-/readyz").status == 503; }));
  quorv_->Signal(SIGTERM);
  const std::string refused = waiting.ReadAll(20s);
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503")) << refused;
  EXPECT_THAT(refused, ::testing::HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(quorv_->Wait(30s), std::optional<int>(0));
  const std::string log = Log();
  const size_t cancelled = log.find(kCancelled), bye = log.find("服务退出");
  ASSERT_NE(cancelled, std::string::npos) << log;
  ASSERT_NE(bye, std::string::npos) << log;
  EXPECT_LT(cancelled, bye);
  EXPECT_TRUE(fs::is_empty(tmpdir()));
}

// With 256 descriptors the main listener holds at most 192 connections (an eighth, at least
// 64, stays free): the connections beyond are closed at once and counted, the operator
// endpoints still answer, and an export still reaches the platform and Redis.
TEST_F(Overload, IdleConnectionsCannotTakeEveryDescriptor) {
  StartQuorv({}, "256:256");
  std::vector<std::unique_ptr<test_support::RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<test_support::RawClient>(port_));
  auto refused = [&] {
    std::string m = Metrics();
    const std::string name = "\nquorv_http_connections_refused_total ";
    auto at = m.find(name);
    return at == std::string::npos ? 0 : std::stoi(m.substr(at + name.size()));
  };
  ASSERT_TRUE(WaitUntil([&] { return refused() >= 300 - 192; }, 20s)) << refused();
  EXPECT_EQ(Get(ops_port_, "/-/healthz").status, 200);
  EXPECT_EQ(Get(ops_port_, "/-/readyz").status, 200);

  // Room on the main port again once quorv has seen these go (it is told asynchronously, so
  // a connection made in the meantime may still be turned away).
  idle.resize(150);
  test_support::HttpResponse r;
  EXPECT_TRUE(WaitUntil([&] { return (r = Get(port_, "/quorv/excel/quorv")).status == 200; }, 20s))
      << r.status << " " << r.body << r.error;
  EXPECT_TRUE(quorv_->Running());
}

// The soft limit on descriptors is raised to the hard one at start-up.
TEST_F(Overload, RaisesItsDescriptorLimit) {
  StartQuorv({}, "256:4096");
  std::string limits = test_support::ReadFile("/proc/" + std::to_string(quorv_->pid()) + "/limits");
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +4096 +4096"));
}

}  // namespace
