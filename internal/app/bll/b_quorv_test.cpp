// The business object against the platform simulator and a real redis-server holding the
// tokens, through the real platform client; exported workbooks are read back from their files.
#include "internal/app/bll/b_quorv.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "service/api/client.h"
#include "service/init/redisdb/client.h"
#include "test/support/support.h"
#include "tools/platform-sim/sheet.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::Process;
using Strings = std::vector<std::string>;

class BllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_port_ = test_support::StartSimulator(sim_, dir_.path());
    ASSERT_NE(sim_port_, 0) << sim_->Stderr();
    for (auto [project, token] :
         {std::pair{"projA", "tokA"}, {"projB", "tokB"}, {"nolever", "tokN"}, {"uneven", "tokU"}}) {
      redis_.Cli({"HSET", "authToken", project,
                  std::string(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")") +
                      token + "\"}"});
    }
    auto [redis, cleanup, err] = service::init::redisdb::NewRedisDB({.Addrs = {redis_.addr()}});
    ASSERT_FALSE(err) << err.Message();
    redis_cleanup_ = cleanup;
    client_ = service::api::NewClient(
        redis, {.Schema = "http", .Host = "127.0.0.1:" + std::to_string(sim_port_), .Timeout = 20});
    Columns({"A", "B"});
  }
  void TearDown() override {
    bll_.reset();
    if (redis_cleanup_) redis_cleanup_();
  }
  // A business object with these column models (its maps start empty).
  void Columns(Strings columns) {
    bll_ = std::make_unique<QUORV>(
        client_, ExportOptions{.columns = std::move(columns), .temp_dir = tmp_.path().string()});
  }

  json::array Requests() {
    auto r = test_support::Http("GET",
                                "http://127.0.0.1:" + std::to_string(sim_port_) + "/_sim/requests");
    test_support::Http("DELETE",
                       "http://127.0.0.1:" + std::to_string(sim_port_) + "/_sim/requests");
    return json::parse(r.body).as_array();
  }
  static std::string Query(const json::value& entry) {
    return std::string(entry.as_object().at("query").as_string());
  }

  // Runs an export; the rows of its workbook, read back from the file before it goes.
  std::vector<Strings> Export(const std::string& project, service::util::Error* err = nullptr,
                              bool alone = true) {
    auto file = bll_->Export({}, project);
    if (err != nullptr) *err = file.ok() ? service::util::Error{} : file.error();
    if (!file.ok()) {
      if (alone) {
        EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a workbook was left behind";
      }
      return {};
    }
    const std::string bytes = test_support::ReadFile((*file)->path());
    file = service::util::Error::New("done");  // the file goes with its owner
    if (alone) {
      EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a workbook was left behind";
    }
    xlsx_sheet::Workbook wb;
    std::string error;
    EXPECT_TRUE(xlsx_sheet::Read(bytes, wb, error)) << error;
    return wb.rows;
  }

  test_support::TempDir dir_, tmp_;
  test_support::RedisServer redis_;
  std::optional<Process> sim_;
  int sim_port_ = 0;
  std::function<void()> redis_cleanup_;
  std::shared_ptr<service::api::Client> client_;
  std::unique_ptr<QUORV> bll_;
};

TEST_F(BllTest, ExportsTheLedger) {
  auto rows = Export("projA");
  EXPECT_EQ(rows, (std::vector<Strings>{{"单井安装台帐表"},
                                        {"计数", "3", "", "", "2", "1"},
                                        {"比例", "", "", "", "0.67", "0.33"},
                                        {"序号", "井号", "杠点", "资产属性", "A", "B"},
                                        {"1", "W1", "G1/G2", "t", "a1", ""},
                                        {"2", "W2", "G1", "", "a2", "a3", "b2"},
                                        {"3", "W3", "G2", "tA2", "", ""}}));
  // The same configuration sends byte-identical queries and gives the same rows again.
  auto first = Requests();
  EXPECT_EQ(Export("projA"), rows);
  auto second = Requests();
  ASSERT_EQ(first.size(), 6u);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Query(first[i]), Query(second[i]));
}

// Each project keeps its own maps: project B's well X1 holds v2, which only A's well model
// titles, and its cell stays empty after A's export.
TEST_F(BllTest, ProjectsKeepTheirOwnTitles) {
  ASSERT_FALSE(Export("projA").empty());
  auto rows = Export("projB");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4], (Strings{"1", "X1", "H1", "", "", "bx"}));
  EXPECT_EQ(rows[5], (Strings{"2", "X2", "H1", "tB", "", ""}));
  EXPECT_EQ(bll_->ZcsxMap("projB"), (std::map<std::string, std::string>{{"v", "tB"}}));
  EXPECT_EQ(bll_->ZcsxMap("projA"),
            (std::map<std::string, std::string>{{"v", "t"}, {"v2", "tA2"}}));
  EXPECT_EQ(bll_->IdNameMap("projB"),
            (std::map<std::string, std::string>{{"hA", "A"}, {"hB", "B"}}));
}

TEST_F(BllTest, Lookups) {
  // The first of two models of one name.
  auto m = bll_->findModelByModelName("uneven", "杠点");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Id, "ugd");
  // Three values and two titles: no error, nothing added.
  EXPECT_FALSE(bll_->initZcsxMapByCyjName("uneven", "采油井"));
  EXPECT_TRUE(bll_->ZcsxMap("uneven").empty());
  // An empty list still sends its follow-up search, and an empty answer is no error.
  Requests();
  auto children = bll_->findChildNodesByNodes("uneven", {});
  ASSERT_TRUE(children.ok()) << children.error().Message();
  EXPECT_TRUE(children->empty());
  // No configured columns: "$in":[] is sent and, with no model found, the lookup fails.
  Columns({});
  auto err = bll_->initIdNameMapByModelNames("uneven");
  EXPECT_EQ(err.Message(), "查询到的[]模型为空");
  Columns({"A", "B\"\\"});
  err = bll_->initIdNameMapByModelNames("uneven");
  EXPECT_EQ(err.Message(), "查询到的[\"A\",\"B\"\\\"]模型为空");
  auto log = Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(
      Query(log[0]),
      R"({"filter":{"parent":{"$in":[]}},"project":{"custom":1,"model":1,"name":1,"parent":1},"withCount":true})");
  EXPECT_EQ(Query(log[1]),
            R"({"filter":{"name":{"$in":[]}},"project":{"id":1,"name":1},"withCount":true})");
  EXPECT_EQ(
      Query(log[2]),
      R"({"filter":{"name":{"$in":["A","B\"\\"]}},"project":{"id":1,"name":1},"withCount":true})");
}

// A parent list too long for one request goes out in parts; an asset found by two parts
// comes back once.
TEST_F(BllTest, LongParentListsAreSearchedInParts) {
  std::vector<model::entity::Node> parents{{.Id = "W1"}};
  for (int i = 0; i < 30000; ++i) parents.push_back({.Id = "unknown-well-" + std::to_string(i)});
  parents.push_back({.Id = "W2"});
  parents.push_back({.Id = "W1"});
  Requests();
  auto children = bll_->findChildNodesByNodes("projA", parents);
  ASSERT_TRUE(children.ok()) << children.error().Message();
  Strings ids;
  for (const auto& n : *children) ids.push_back(n.Id);
  EXPECT_EQ(ids, (Strings{"a1", "a2", "a3", "b2"}));
  auto log = Requests();
  EXPECT_GT(log.size(), 1u);
  std::size_t sent = 0;
  for (const auto& e : log) {
    auto q = json::parse(Query(e));
    sent += q.at("filter").at("parent").at("$in").as_array().size();
    EXPECT_LT(e.as_object().at("target").as_string().size(), 1024u * 1024u);
  }
  EXPECT_EQ(sent, parents.size() - 1);  // W1 once

  // The parts run at once, but the outcome is that of running them in order: when the
  // first and the last part fail, the first part's error counts, even if it comes last.
  auto fault = [&](const std::string& body) {
    auto r = test_support::Http(
        "POST", "http://127.0.0.1:" + std::to_string(sim_port_) + "/_sim/faults", {}, body);
    ASSERT_EQ(r.status, 204) << r.body;
  };
  fault(R"({"path":"core/node","query":"\"W1\"","status":500,"body":"first part","delay_ms":300})");
  fault(R"({"path":"core/node","query":"\"W2\"","status":500,"body":"last part"})");
  children = bll_->findChildNodesByNodes("projA", parents);
  ASSERT_FALSE(children.ok());
  EXPECT_EQ(children.error().Message(), "first part");
}

TEST_F(BllTest, FailuresCarryTheStepsMessage) {
  service::util::Error err;
  Export("nolever", &err);
  EXPECT_EQ(err.Message(), "获取杠点模型失败:查询到的[杠点]模型为空");
  Export("notoken", &err);
  EXPECT_EQ(err.Message(),
            "获取资产属性map失败:no token for project \"notoken\" in the Redis hash authToken: "
            "redis: nil");
  // A project whose lever points exist but no column model does: the last step fails.
  Columns({"Z"});
  Export("projA", &err);
  EXPECT_EQ(err.Message(), "初始化id-name map 失败:查询到的[\"Z\"]模型为空");

  auto fault = [&](const std::string& body) {
    auto r = test_support::Http(
        "POST", "http://127.0.0.1:" + std::to_string(sim_port_) + "/_sim/faults", {}, body);
    ASSERT_EQ(r.status, 204) << r.body;
  };
  Columns({"A"});
  // The third node search (the devices) fails: the two before it succeed.
  fault(R"({"path":"core/node","status":200,"times":2})");
  fault(R"({"path":"core/node","status":503,"body":" device store down\n"})");
  Export("projA", &err);
  EXPECT_EQ(err.Message(), "根据资产(采油井)获取子资产失败:device store down");
  fault(R"({"path":"core/node","malformed":true})");
  Export("projA", &err);
  EXPECT_TRUE(err.Message().starts_with("根据杠点模型id获取资产失败:")) << err.Message();
  EXPECT_GT(err.Message().size(), std::string("根据杠点模型id获取资产失败:").size());
}

// Exports of different projects at once, each with its own workbook, nothing left behind.
TEST_F(BllTest, ConcurrentExports) {
  ASSERT_FALSE(Export("projA").empty());
  auto a = Export("projA"), b = Export("projB");
  std::vector<std::thread> threads;
  std::vector<std::vector<Strings>> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = Export(i % 2 ? "projB" : "projA", nullptr, false); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], i % 2 ? b : a) << i;
}

}  // namespace
}  // namespace app::bll
