// The exporter against a fake of the platform lookups: the order of its steps, which failure
// it reports, where its file goes, and cells the workbook format cannot hold.
#include "internal/app/bll/exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "service/logger/logger.h"
#include "test/support/support.h"
#include "tools/platform-sim/sheet.h"

namespace app::bll {
namespace {

namespace fs = std::filesystem;
using model::entity::Model;
using model::entity::Node;
using service::util::Error;
using service::util::Result;
using Strings = std::vector<std::string>;
using ::testing::HasSubstr;

Node N(std::string id, Strings parents = {}, std::string model = "", std::string record = "") {
  Node n{.Id = std::move(id), .Model = {std::move(model), ""}};
  for (auto& p : parents) n.Parent.push_back({std::move(p), ""});
  n.Custom.Record = std::move(record);
  return n;
}

// A project held in memory; any step can be made to fail. Records the steps asked for.
class FakeLookups : public Lookups {
 public:
  std::vector<Node> levers, assets;  // assets: wells and devices, matched by parent
  std::map<std::string, std::string> models = {{"mA", "A"}, {"mB", "B"}};
  std::map<std::string, std::string> fail;  // step -> error text
  Strings steps;

  Result<std::map<std::string, std::string>> AttributeTitles(const std::string&,
                                                             const std::string&) override {
    if (auto err = Step("titles")) return err;
    return std::map<std::string, std::string>{{"v", "title"}};
  }
  Result<Model> ModelNamed(const std::string&, const std::string& name) override {
    if (auto err = Step("model")) return err;
    return Model{.Id = "m-" + name, .Name = name};
  }
  Error NodesOfModel(const std::string&, const std::string&, const Each& each) override {
    if (auto err = Step("levers")) return err;
    for (auto n : levers) {
      if (auto err = each(std::move(n))) return err;
    }
    return {};
  }
  Error ChildNodes(const std::string&, const std::vector<std::string_view>& parents,
                   const Each& each) override {
    // The first search is the wells', the next the devices'.
    const bool wells = std::find(steps.begin(), steps.end(), "wells") == steps.end();
    if (auto err = Step(wells ? "wells" : "devices")) return err;
    for (auto n : assets) {
      bool match = false;
      for (const auto& p : n.Parent) {
        match = match || std::find(parents.begin(), parents.end(), p.Id) != parents.end();
      }
      if (!match) continue;
      if (auto err = each(std::move(n))) return err;
    }
    return {};
  }
  Result<std::map<std::string, std::string>> ColumnModels(const std::string&,
                                                          const Strings&) override {
    if (auto err = Step("columns")) return err;
    return models;
  }

 private:
  Error Step(const std::string& name) {
    std::lock_guard lock(mu_);
    steps.push_back(name);
    auto it = fail.find(name);
    return it == fail.end() ? Error{} : Error::New(it->second);
  }
  std::mutex mu_;
};

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.levers = {N("G1"), N("G2")};
    fake_.assets = {N("W1", {"G2", "G1"}, "mW", "v"), N("W2", {"G2"}, "mW"), N("a1", {"W1"}, "mA"),
                    N("b1", {"W2"}, "mB"), N("x1", {"W2"}, "mX")};
  }
  Result<std::unique_ptr<LedgerFile>> Export() {
    return Exporter(fake_, {.columns = {"A", "B"}, .temp_dir = dir_.path().string()})
        .Export({}, "p");
  }
  std::vector<Strings> Rows(const LedgerFile& file) {
    xlsx_sheet::Workbook wb;
    std::string error;
    EXPECT_TRUE(xlsx_sheet::Read(test_support::ReadFile(file.path()), wb, error)) << error;
    return wb.rows;
  }
  FakeLookups fake_;
  test_support::TempDir dir_;
};

TEST_F(ExporterTest, StepsInOrderAndTheWorkbookInItsDirectory) {
  auto file = Export();
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // The column models are asked for before the devices, which are placed by them.
  EXPECT_EQ(fake_.steps, (Strings{"titles", "model", "levers", "wells", "columns", "devices"}));
  EXPECT_EQ(fs::path((*file)->path()).parent_path(), dir_.path());
  EXPECT_EQ(Rows(**file), (std::vector<Strings>{{"单井安装台帐表"},
                                                {"计数", "2", "", "", "1", "1"},
                                                {"比例", "", "", "", "0.50", "0.50"},
                                                {"序号", "井号", "杠点", "资产属性", "A", "B"},
                                                {"1", "W1", "G1/G2", "title", "a1", ""},
                                                {"2", "W2", "G2", "", "", "b1"}}));
  const std::string path = (*file)->path();
  file = Error::New("dropped");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ExporterTest, TheEarliestFailingStepIsReported) {
  struct Case {
    std::map<std::string, std::string> fail;
    std::string want;
  };
  const Case cases[] = {
      {{{"titles", "t"}}, "获取资产属性map失败:t"},
      {{{"model", "m"}}, "获取杠点模型失败:m"},
      {{{"levers", "l"}, {"columns", "c"}}, "根据杠点模型id获取资产失败:l"},
      {{{"wells", "w"}, {"columns", "c"}}, "根据资产(杠点)获取采油井子资产失败:w"},
      // Asked for before the devices, the column models' failure waits for theirs.
      {{{"devices", "d"}, {"columns", "c"}}, "根据资产(采油井)获取子资产失败:d"},
      {{{"columns", "c"}}, "初始化id-name map 失败:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.fail = c.fail;
    fake_.steps.clear();
    auto file = Export();
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().Message(), c.want);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

TEST_F(ExporterTest, ACellLongerThanTheFormatHoldsNamesItsWell) {
  // 1,400 lever points of 24 characters joined by "/": 34,999 characters in one cell.
  fake_.levers.clear();
  Strings parents;
  for (int i = 0; i < 1400; ++i) {
    fake_.levers.push_back(N(fmt::format("{:024}", i)));
    parents.push_back(fake_.levers.back().Id);
  }
  fake_.assets = {N("W-short"), N("W-long", parents)};
  fake_.assets[0].Parent = {{fake_.levers[0].Id, ""}};
  auto file = Export();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "file.Save()失败:井[W-long]的杠点单元格有34999个字符,超出单元格上限32767个字符");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ExporterTest, TheLedgerIsReadableByItsOwnerOnly) {
  auto file = Export();
  ASSERT_TRUE(file.ok()) << file.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((*file)->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The temporary file cannot be made: the export fails after all its lookups, naming the
// directory and the reason, and leaves nothing behind.
TEST_F(ExporterTest, NoTemporaryFile) {
  const fs::path file = dir_.Write("file", "");
  struct Case {
    fs::path temp_dir;
    std::string reason;
  };
  const Case cases[] = {
      {dir_.path() / "missing", "No such file or directory"},
      {file / "sub", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp_dir);
    fake_.steps.clear();
    auto got =
        Exporter(fake_, {.columns = {"A", "B"}, .temp_dir = c.temp_dir.string()}).Export({}, "p");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "file.Save()失败:create temporary file in " + c.temp_dir.string() + ": " + c.reason);
    EXPECT_EQ(fake_.steps.size(), 6u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
}

// Files may grow to a few bytes only (as on a full disk), and writes beyond fail with EFBIG
// rather than a signal, until destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// The temporary file exists when the workbook cannot be written: the file goes, and the
// error is the writer's.
TEST_F(ExporterTest, AWorkbookThatCannotBeWrittenLeavesNoFile) {
  Result<std::unique_ptr<LedgerFile>> file = Error::New("not run");
  {
    FileSizeLimit limit(1024);
    file = Export();
  }
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "file.Save()失败:write the workbook: File too large");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

class Lines : public service::logger::Output {
 public:
  service::util::Error Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  Strings lines;
};

TEST_F(ExporterTest, ColumnModelsThePlatformLacksAreNamedInAWarning) {
  namespace logger = service::logger;
  auto lines = std::make_shared<Lines>();
  logger::SetOutput(lines);
  auto file =
      Exporter(fake_, {.columns = {"A", "Typo", "B", "C"}, .temp_dir = dir_.path().string()})
          .Export({}, "p");
  auto complete =
      Exporter(fake_, {.columns = {"A", "B"}, .temp_dir = dir_.path().string()}).Export({}, "p");
  logger::SetOutput(logger::StderrOutput());
  ASSERT_TRUE(file.ok()) << file.error().Message();
  ASSERT_TRUE(complete.ok()) << complete.error().Message();
  // The layout is the one configured: the columns stay, without devices.
  EXPECT_EQ(Rows(**file)[3], (Strings{"序号", "井号", "杠点", "资产属性", "A", "Typo", "B", "C"}));
  ASSERT_EQ(lines->lines.size(), 1u) << ::testing::PrintToString(lines->lines);
  EXPECT_THAT(lines->lines[0], HasSubstr("level=warning"));
  EXPECT_THAT(lines->lines[0], HasSubstr("项目[p]的平台上没有找到这些列模型(ExcelHeader):Typo,C"));
}

}  // namespace
}  // namespace app::bll
