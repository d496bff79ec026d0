// The ledger download end to end: the built quorv, a real redis-server holding the tokens and
// the platform simulator serving two projects; workbooks are read back from their bytes, and
// opened by a real spreadsheet program.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test/support/spreadsheet.h"
#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::Process;
using Strings = std::vector<std::string>;
using Rows = std::vector<Strings>;

std::string Str(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

std::string Bin(const char* name) { return (test_support::BinaryDir() / name).string(); }

// The data set (tools/platform-sim/testdata/ledger.json). Project "projA": lever points G1, G2; W1
// under both (record v, title t) with device a1 of column A; W2 under G1 with a record without
// title and devices a2, a3 (A) and b2 (B); W3 under G2 (record v2, title tA2) without devices.
// Project "projB": its own well model, which does not define v2. Project "nolever" has no
// lever-point model.
const Rows kRowsA = {{"单井安装台帐表"},
                     {"计数", "3", "", "", "2", "1"},
                     {"比例", "", "", "", "0.67", "0.33"},
                     {"序号", "井号", "杠点", "资产属性", "A", "B"},
                     {"1", "W1", "G1/G2", "t", "a1", ""},
                     {"2", "W2", "G1", "", "a2", "a3", "b2"},
                     {"3", "W3", "G2", "tA2", "", ""}};
const Rows kRowsB = {{"单井安装台帐表"},
                     {"计数", "2", "", "", "0", "1"},
                     {"比例", "", "", "", "0.00", "0.50"},
                     {"序号", "井号", "杠点", "资产属性", "A", "B"},
                     {"1", "X1", "H1", "", "", "bx"},
                     {"2", "X2", "H1", "tB", "", ""}};

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_port_ = test_support::StartSimulator(sim_, dir_.path());
    ASSERT_NE(sim_port_, 0) << sim_->Stderr();
    for (auto [project, token] :
         {std::pair{"projA", "tokA"}, {"projB", "tokB"}, {"nolever", "tokN"}}) {
      redis_.Cli(
          {"HSET", "authToken", project,
           fmt::format(R"({{"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"{}"}})",
                       token)});
    }
    fs::create_directories(tmp_.path() / "t");
  }

  // Starts quorv with the given column names; its TMPDIR is tmpdir().
  void StartQuorv(const Strings& header = {"A", "B"}, bool gzip = false) {
    json::object cfg{{"RunMode", "release"},
                     {"ExcelHeader", json::value_from(header)},
                     {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}, {"ShutdownTimeout", 5}}},
                     {"Log", {{"Level", 5}, {"Output", "stdout"}}},
                     {"Redis", {{"Addrs", json::array{json::string(redis_.addr())}}}},
                     {"API", {{"Host", fmt::format("127.0.0.1:{}", sim_port_)}, {"Timeout", 20}}},
                     {"GZIP", {{"Enable", gzip}}}};
    auto conf = dir_.Write("conf/config.json", json::serialize(cfg));
    quorv_.emplace(Process::Options{.args = {Bin("quorv"), "-c", conf.string()},
                                    .env_set = {{"TMPDIR", tmpdir().string()}}});
    port_ = test_support::ListeningPort(*quorv_, 15s);
    ASSERT_NE(port_, 0) << quorv_->Stdout() << quorv_->Stderr();
  }

  fs::path tmpdir() const { return tmp_.path() / "t"; }

  test_support::HttpResponse Download(const std::string& project,
                                      std::map<std::string, std::string> headers = {}) {
    headers["x-request-project"] = project;
    return test_support::Http("GET", fmt::format("http://127.0.0.1:{}/quorv/excel/quorv", port_),
                              headers, "", 60000);
  }

  // The sheet's rows, read back from the downloaded bytes.
  Rows Sheet(const std::string& bytes) {
    auto file = dir_.Write(fmt::format("dl{}.xlsx", n_++), bytes);
    Process p({{Bin("platform-sim"), "sheet", file.string(), "--json"}});
    EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
    auto doc = json::parse(p.Stdout()).as_object();
    EXPECT_EQ(json::value_to<Strings>(doc["sheets"]), Strings{"sheet1"});
    return json::value_to<Rows>(doc["rows"]);
  }

  json::array SimRequests() {
    auto r = test_support::Http("GET", fmt::format("http://127.0.0.1:{}/_sim/requests", sim_port_));
    return json::parse(r.body).as_array();
  }
  void Fault(const std::string& body) {
    auto r = test_support::Http("POST", fmt::format("http://127.0.0.1:{}/_sim/faults", sim_port_),
                                {}, body);
    ASSERT_EQ(r.status, 204) << r.body;
  }

  void ExpectNoTempFiles() {
    EXPECT_TRUE(fs::is_empty(tmpdir())) << fs::directory_iterator(tmpdir())->path();
  }

  test_support::TempDir dir_, tmp_;
  test_support::RedisServer redis_;
  std::optional<Process> sim_, quorv_;
  int sim_port_ = 0, port_ = 0, n_ = 0;
};

TEST_F(Ledger, DownloadsTheWorkbook) {
  StartQuorv();
  auto r = Download("projA");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"quorv.xlsx\"");
  EXPECT_EQ(r.headers["content-description"], "File Transfer");
  EXPECT_EQ(r.headers["content-transfer-encoding"], "binary");
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(Sheet(r.body), kRowsA);
  ExpectNoTempFiles();
}

// LibreOffice opens the downloaded workbook and finds the same cells (CSV does not tell an
// empty trailing cell from a missing one, so those are left out on both sides).
TEST_F(Ledger, OpensInASpreadsheetProgram) {
  StartQuorv();
  auto r = Download("projA");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sheet = test_support::ReadWithOffice(dir_.Write("ledger.xlsx", r.body));
  ASSERT_EQ(sheet.error, "");
  Rows want = kRowsA;
  for (auto& row : want) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  EXPECT_EQ(sheet.rows, want);
}

TEST_F(Ledger, CompressedAndPartialDownloads) {
  StartQuorv({"A", "B"}, /*gzip=*/true);
  auto zipped = Download("projA", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.status, 200) << zipped.body;
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  EXPECT_EQ(zipped.headers["content-length"], std::to_string(zipped.body.size()));
  EXPECT_EQ(Sheet(test_support::Gunzip(zipped.body)), kRowsA);
  ExpectNoTempFiles();
  // A range of the workbook, uncompressed.
  auto part = Download("projA", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string("PK\x03\x04"));
  EXPECT_THAT(part.headers["content-range"], ::testing::StartsWith("bytes 0-3/"));
  ExpectNoTempFiles();
}

TEST_F(Ledger, SendsTheExpectedQueries) {
  StartQuorv();
  ASSERT_EQ(Download("projA").status, 200);
  const std::string nodes =
      R"("project":{"custom":1,"model":1,"name":1,"parent":1},"withCount":true})";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/core/model",
       R"({"filter":{"name":"采油井"},"project":{"custom":1,"device":1},"withCount":true})"},
      {"/core/model",
       R"({"filter":{"name":"杠点"},"project":{"custom":1,"device":1},"withCount":true})"},
      {"/core/node", R"({"filter":{"model":"mgd"},)" + nodes},
      {"/core/node", R"({"filter":{"parent":{"$in":["G1","G2"]}},)" + nodes},
      // The column models before the devices, which are laid out as they arrive.
      {"/core/model",
       R"({"filter":{"name":{"$in":["A","B"]}},"project":{"id":1,"name":1},"withCount":true})"},
      {"/core/node", R"({"filter":{"parent":{"$in":["W1","W2","W3"]}},)" + nodes},
  };
  auto log = SimRequests();
  ASSERT_EQ(log.size(), want.size()) << json::serialize(log);
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto& e = log[i].as_object();
    EXPECT_EQ(Str(e["method"]), "GET");
    EXPECT_EQ(Str(e["path"]), want[i].first) << i;
    EXPECT_EQ(Str(e["query"]), want[i].second) << i;
    auto& h = e["headers"].as_object();
    EXPECT_EQ(Str(h["x-request-project"]), "projA");
    EXPECT_EQ(Str(h["authorization"]), "Bearer tokA");
    EXPECT_EQ(Str(h["accept"]), "application/json");
    EXPECT_EQ(Str(h["request-type"]), "service");
  }
}

// A configured name holding a quote and the characters the codec escapes reaches the platform
// as one escaped string, and the column it names is filled.
TEST_F(Ledger, EscapesConfiguredNames) {
  StartQuorv({"A", "Q\"<&>"});
  auto r = Download("projA");
  ASSERT_EQ(r.status, 200) << r.body;
  auto log = SimRequests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(
      log[4].as_object()["query"],
      R"({"filter":{"name":{"$in":["A","Q\"\u003c\u0026\u003e"]}},"project":{"id":1,"name":1},"withCount":true})");
  EXPECT_EQ(Sheet(r.body)[3], (Strings{"序号", "井号", "杠点", "资产属性", "A", "Q\"<&>"}));
}

TEST_F(Ledger, FailuresAnswerWithTheirMessages) {
  StartQuorv();
  struct Case {
    const char* name;
    std::string project, fault, message;
    bool prefix_only = false;
  } cases[] = {
      {"no lever-point model", "nolever", "", "获取杠点模型失败:查询到的[杠点]模型为空"},
      {"platform 500", "projA",
       R"({"path":"core/node","status":500,"body":"  node store down \n"})",
       "根据杠点模型id获取资产失败:node store down"},
      {"malformed answer", "projA", R"({"path":"core/node","malformed":true})",
       "根据杠点模型id获取资产失败:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) Fault(c.fault);
    auto r = Download(c.project);
    EXPECT_EQ(r.status, 400);
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body["code"].to_number<int>(), 400);
    std::string msg(body["message"].as_string());
    if (c.prefix_only) {
      EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
    ExpectNoTempFiles();
  }

  // A project without a token in Redis.
  auto r = Download("notoken");
  EXPECT_EQ(r.status, 400);
  std::string msg(json::parse(r.body).as_object()["message"].as_string());
  EXPECT_TRUE(msg.starts_with("获取资产属性map失败:")) << msg;
  EXPECT_NE(msg.find("no token for project \"notoken\" in the Redis hash authToken: redis: nil"),
            std::string::npos)
      << msg;
}

// Exports of two projects at once each get their own workbook; B never shows A's titles;
// exports in a row give the same rows; nothing stays in the temporary directory.
TEST_F(Ledger, ConcurrentExportsOfTwoProjects) {
  StartQuorv();
  ASSERT_EQ(Sheet(Download("projA").body), kRowsA);
  std::vector<std::future<test_support::HttpResponse>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(
        std::async(std::launch::async, [this, i] { return Download(i % 2 ? "projB" : "projA"); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = runs[i].get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Sheet(r.body), i % 2 ? kRowsB : kRowsA) << i;
  }
  ExpectNoTempFiles();
}

}  // namespace
