/*
 * Exercises the configuration loader from path resolution to the finished tree, mostly with real
 * files written to temporary directories. Environment values usually come from a fixed map, so the
 * variables of the machine do not decide the result; the tests that expand no variables use the
 * process environment instead. Whole trees are compared as JSON values, so a stray key or a value
 * of the wrong type fails as surely as a wrong value. Error texts are checked too, in full or by
 * the part that tells which step failed.
 */
#include "service/config/loader/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>

#include "test/support/support.h"

namespace service::config::loader {
namespace {

namespace json = boost::json;
using test_support::TempDir;

// The map is moved into the closure, so the lookup owns its data and can outlive the argument. A
// name mapped to "" comes back as an empty string, not as nullopt, which lets the override tests
// tell an empty variable from an unset one.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs the body with the working directory set to `dir`.
class InDir {
 public:
  // The old directory is read before the switch, since afterwards it could no longer be asked for.
  // The working directory belongs to the whole process, so code in other threads would see the
  // change as well.
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Objects die in reverse order of declaration, so an InDir declared after its TempDir steps out
  // of the directory before the TempDir is destroyed.
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(Resolve, SplitsAtLastSlashAndDotAndKeepsDirectoriesInOrder) {
  auto env = FakeEnv({{"HOME", "/home/q"}, {"SUB", "etc"}});
  // Each usable path replaces the name and, if it has one, the format, while directories
  // accumulate. The second path repeats /a/b.c, which is listed once; an unset $MISSING expands to
  // nothing and leaves "/"; a backslash is an ordinary character, not a separator.
  auto src = Resolve({"/a/b.c/app.x.yaml", "/a/b.c/other.toml", "$HOME/conf/x.json",
                      "/${SUB}/$SUB/dir\\x/y.ini", "/$MISSING/z."},
                     env);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  EXPECT_EQ(src->name, "z");
  EXPECT_EQ(src->format, "ini");  // "z." names no format: the last one stays
  EXPECT_EQ(src->directories,
            (std::vector<std::string>{"/a/b.c", "/home/q/conf", "/etc/etc/dir\\x", "/"}));

  // Only the last dot splits the name, so "app.x.yaml" gives "app.x" and "yaml".
  auto first = Resolve({"/a/app.x.yaml"}, env);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->name, "app.x");
  EXPECT_EQ(first->format, "yaml");
  // Without any extension the default format stays.
  EXPECT_EQ(Resolve({"/a/app."}, env)->format, "env");
}

TEST(Resolve, RelativeDirectoriesBecomeAbsolute) {
  TempDir tmp;
  InDir in(tmp.path());
  auto src = Resolve({"./conf/../conf/app.yaml", "conf/app.yaml"}, ProcessEnv);
  ASSERT_TRUE(src.ok());
  // The temporary path may run through a symbolic link, while the current directory is reported
  // with links resolved, so the expectation has to be canonical. Both spellings normalize to the
  // same directory and leave one entry.
  std::string want = std::filesystem::canonical(tmp.path()).string() + "/conf";
  EXPECT_EQ(src->directories, std::vector<std::string>{want});
}

TEST(Resolve, FileNameWithoutUsableNameFails) {
  // In turn: no dot at all, nothing before the dot, and nothing after the slash.
  for (const char* path : {"conf/config", "conf/.yaml", "conf/"}) {
    SCOPED_TRACE(path);
    auto src = Resolve({path}, ProcessEnv);
    ASSERT_FALSE(src.ok());
    EXPECT_NE(src.error().Message().find("config file name"), std::string::npos);
  }
}

TEST(Load, FindsByExtensionOrderAndParsesInThePathsFormat) {
  TempDir tmp;
  // JSON text that is also valid YAML; the .json file is found first and read as YAML.
  tmp.Write("app.json", "{\"HTTP\": {\"Port\": 1}}\n");
  tmp.Write("app.yaml", "HTTP:\n  Port: 2\n");
  // Port 1 or 2 shows which file was read: json comes before yaml in SupportedFormats().
  auto tree = Load({tmp.path().string() + "/app.yaml"}, FakeEnv({}));
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"http":{"port":"1"}})"));  // YAML keeps text

  // The same file named as .toml does not parse.
  auto as_toml = Load({tmp.path().string() + "/app.toml"}, FakeEnv({}));
  // The message joins the file actually found, app.json, with the parser chosen by the given path,
  // toml.
  ASSERT_FALSE(as_toml.ok());
  EXPECT_NE(as_toml.error().Message().find("While parsing config " + tmp.path().string() +
                                           "/app.json: toml: "),
            std::string::npos)
      << as_toml.error().Message();
}

TEST(Load, BareBaseNameAndDirectoryOrder) {
  // The first directory holds only the bare name and the second a file with an extension. Trying
  // every extension in all directories before any bare name would pick y=1 from the second; the
  // expected "2" pins the search to one directory at a time.
  TempDir a, b;
  b.Write("app.ini", "[x]\ny=1\n");
  a.Write("app", "x.y=2\n");  // no extension: tried after every extension in the same dir
  auto tree = Load({a.path().string() + "/app.properties", b.path().string() + "/app.properties"},
                   FakeEnv({}));
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"x":{"y":"2"}})"));
}

TEST(Load, NotFoundAndUnsupportedMessages) {
  auto none = Load({"app.yaml"}, FakeEnv({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "Config File \"app\" Not Found in [] (a path without a directory searches none: "
            "write ./app.yaml)");

  TempDir tmp;
  auto missing =
      Load({tmp.path().string() + "/app.yaml", "/nonexistent/dir/app.yaml"}, FakeEnv({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Config File \"app\" Not Found in [\"" +
                                           tmp.path().string() + "\" \"/nonexistent/dir\"]");

  // With app.json present the search has something to find, so the error can only be about the
  // format.
  tmp.Write("app.json", "{}");
  auto xml = Load({tmp.path().string() + "/app.xml"}, FakeEnv({}));
  ASSERT_FALSE(xml.ok());
  EXPECT_EQ(xml.error().Message(), "Unsupported Config Type \"xml\"");

  // A directory under the looked-for name is no file.
  std::filesystem::create_directory(tmp.path() / "dir.yaml");
  auto dir = Load({tmp.path().string() + "/dir.yaml"}, FakeEnv({}));
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().Message().find("Not Found"), std::string::npos);
}

TEST(Load, UnreadableFiles) {
  TempDir tmp;
  std::string fifo = tmp.path().string() + "/pipe.json";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A loader
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = Load({fifo}, FakeEnv({}));  // must not block
  ASSERT_FALSE(pipe.ok());
  EXPECT_NE(pipe.error().Message().find("not a regular file"), std::string::npos);

  // Root may read a file whatever its permission bits, so this case could not fail as expected
  // there.
  if (geteuid() != 0) {
    auto p = tmp.Write("locked.json", "{}");
    std::filesystem::permissions(p, std::filesystem::perms::none);
    auto locked = Load({p.string()}, FakeEnv({}));
    ASSERT_FALSE(locked.ok());
    EXPECT_NE(locked.error().Message().find("open " + p.string()), std::string::npos);
  }
}

TEST(Load, EnvironmentOverridesOnlyKeysInTheFile) {
  TempDir tmp;
  tmp.Write("c.json", R"({"http": {"port": 8080, "Host": "a"}, "ExcelHeader": ["x"],
                          "Redis": {}, "Log": {"Level": null}})");
  // An override is always text: the number 8080 becomes "9090", and the whole list becomes the
  // single string "a,b". A null counts as a leaf and can be replaced, but the empty Redis section
  // has no leaf and stays empty.
  auto tree = Load({tmp.path().string() + "/c.json"},
                   FakeEnv({{"HTTP.PORT", "9090"},
                            {"HTTP.HOST", ""},             // empty: ignored
                            {"RUNMODE", "release"},        // no such key in the file
                            {"REDIS.PASSWORD", "secret"},  // section present, key absent
                            {"EXCELHEADER", "a,b"},
                            {"LOG.LEVEL", "5"},
                            {"http.port", "1"}}));  // names are upper case
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"http":{"port":"9090","host":"a"},
      "excelheader":"a,b","redis":{},"log":{"level":"5"}})"));
}

TEST(Load, UnderscoreNamesStandInForDottedOnes) {
  TempDir tmp;
  tmp.Write("c.yaml",
            "HTTP: {Port: 8080, Host: a}\nLog: {Level: 1, Format: text}\n"
            "Redis: {Password: x}\nRunMode: debug\n");
  // Underscores replace only the dots of a path. The key runmode has no dot, so RUN_MODE never
  // matches it and "debug" stays.
  auto tree = Load({tmp.path().string() + "/c.yaml"},
                   FakeEnv({{"HTTP_PORT", "9090"},
                            {"HTTP.HOST", "dotted"},
                            {"HTTP_HOST", "underscore"},  // dotted wins
                            {"LOG.LEVEL", ""},
                            {"LOG_LEVEL", "4"},          // an empty dotted one is unset
                            {"REDIS_PASSWORD", ""},      // empty: ignored
                            {"RUN_MODE", "release"}}));  // not a name of any key
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"http":{"port":"9090","host":"dotted"},
      "log":{"level":"4","format":"text"},"redis":{"password":"x"},"runmode":"debug"})"));
}

TEST(Quote, EscapesLikeTheStandardQuotedForm) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("配置"), "\"配置\"");
  // A byte that is not valid UTF-8 is written as a hex escape, unlike the multi-byte characters
  // above, which pass unchanged.
  EXPECT_EQ(Quote(std::string("\xff", 1)), "\"\\xff\"");
  EXPECT_EQ(Quote(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Quote(std::vector<std::string>{"a", "b c"}), "[\"a\" \"b c\"]");
}

}  // namespace
}  // namespace service::config::loader
