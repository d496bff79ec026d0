/*
 * Checks loading, error texts and the print-out of the configuration. Tests that call `Load`
 * directly pass it a made-up environment, so variables of the machine they run on cannot change a
 * result. Failures at start-up run in a child process, because `MustLoad` ends the process and
 * `LoadOnce` keeps its first outcome for good. One test does call `MustLoad` in this process,
 * which settles `C` for the rest of the run.
 */
#include "internal/app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "test/support/support.h"

namespace app::config {
namespace {

using service::config::loader::EnvLookup;
using test_support::Process;
using test_support::TempDir;
using ::testing::MatchesRegex;

// Reports every variable as not set, which is different from set but empty.
const EnvLookup kNoEnv = [](const std::string&) -> std::optional<std::string> {
  return std::nullopt;
};

// The lookup owns its variables, since the map is moved into the lambda, so it may outlive the
// caller's map. Names match exactly, upper and lower case included, so the spelling in a test has
// to be one the loader asks for.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Two configurations are compared through their JSON. Unlike `PrintText` it masks nothing, so a
// difference in passwords would show as well.
std::string Json(const Config& c) { return *service::util::json::Marshal(c); }

// A failed load is recorded but does not stop the test, which then goes on with a default record.
Config MustLoadInto(const std::string& path, const EnvLookup& env = kNoEnv) {
  Config c;
  auto err = Load({path}, c, env);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

std::string SourcePath(const std::string& rel) {
  return (test_support::SourceDir() / rel).string();
}

TEST(Load, EveryFormatLoadsTheExampleToTheSameConfig) {
  // The YAML example is the reference: its values are checked one by one here, and the other
  // formats are then compared with it as a whole.
  Config yaml = MustLoadInto(SourcePath("conf/config.yaml"));
  // The example itself, so that "all equal" cannot mean "all equally empty".
  EXPECT_EQ(yaml.RunMode, "debug");
  EXPECT_TRUE(yaml.IsDebugMode());
  EXPECT_EQ(yaml.ExcelHeader, (std::vector<std::string>{"抽油机", "RTU", "电参模块"}));
  EXPECT_TRUE(yaml.Swagger);
  EXPECT_EQ(yaml.HTTP.Host, "127.0.0.1");
  EXPECT_EQ(yaml.HTTP.Port, 8080);
  EXPECT_EQ(yaml.HTTP.ShutdownTimeout, 10);
  // 64 MiB, that is 64 * 1024 * 1024 bytes.
  EXPECT_EQ(yaml.HTTP.MaxContentLength, 67108864);
  EXPECT_EQ(yaml.CORS.AllowOrigins, std::vector<std::string>{"*"});
  // A list that is present but empty differs from one that is absent: this one holds an empty
  // list, while the hook levels below have no value.
  EXPECT_EQ(yaml.GZIP.ExcludedPaths, std::vector<std::string>{});
  EXPECT_FALSE(yaml.Log.HookLevels.has_value());
  EXPECT_EQ(yaml.Log.Level, 4);
  EXPECT_EQ(yaml.Log.Output, "stderr");
  EXPECT_EQ(yaml.Log.RotationSize, 104857600);
  EXPECT_EQ(yaml.Log.RotationCount, 7u);
  EXPECT_EQ(yaml.Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
  EXPECT_EQ(yaml.Redis.PoolSize, 10);
  EXPECT_EQ(yaml.API.Host, "127.0.0.1:8090");
  EXPECT_EQ(yaml.API.Schema, "http");
  EXPECT_EQ(yaml.API.Timeout, 60);
  // Fatal, because the lines below look into the optional section.
  ASSERT_TRUE(yaml.Ops.has_value());
  EXPECT_FALSE(yaml.Ops->Enable);
  EXPECT_EQ(yaml.Ops->Prefix, "/-/");
  ASSERT_TRUE(yaml.Export.has_value());

  for (const char* ext : {"json", "toml", "yml", "properties", "props", "prop", "hcl", "tfvars",
                          "dotenv", "env", "ini"}) {
    SCOPED_TRACE(ext);
    // Each format has its own directory, so a search by the base name "config" cannot come upon
    // the file of another format.
    std::string path = SourcePath(std::string("conf/formats/") + ext + "/config." + ext);
    EXPECT_EQ(Json(MustLoadInto(path)), Json(yaml));
  }
}

TEST(Load, ThePathsFormatAppliesToTheFileFound) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "conf");
  // Valid YAML and valid JSON alike; read as YAML its quoted port is text, converted.
  tmp.Write("conf/app.json", "{\"HTTP\": {\"Port\": \"7000\"}}\n");
  // Both files share the base name "app". The path asks for app.yaml, but the search goes by base
  // name and finds app.json, which is then read as YAML: the port is 7000, not 8000.
  tmp.Write("conf/app.yaml", "HTTP:\n  Port: 8000\n");
  // The working directory belongs to the whole process, so it is remembered here and put back
  // after the load.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  Config c;
  auto err = Load({"./conf/app.yaml"}, c, kNoEnv);
  // Restored before the fatal assertion. Otherwise a failure would return early and leave later
  // tests in a directory that is about to be removed.
  std::filesystem::current_path(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.HTTP.Port, 7000);
}

TEST(Load, LenientValuesAndEnvironmentOverrides) {
  TempDir tmp;
  // Numbers and a boolean are given as text, lists as single strings, and the keys in mixed case:
  // "a,b" becomes two items and "error" a list of one.
  auto path = tmp.Write("c.json", R"({"ExcelHeader": "a,b", "http": {"port": "8080"},
      "Log": {"RotationCount": "3", "HookLevels": "error"}, "CORS": {"Enable": "true"},
      "gzip": {"excludedpaths": ""}})");
  Config c = MustLoadInto(path.string());
  EXPECT_EQ(c.ExcelHeader, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.HTTP.Port, 8080);
  EXPECT_EQ(c.Log.RotationCount, 3u);
  EXPECT_EQ(c.Log.HookLevels, std::vector<std::string>{"error"});
  EXPECT_TRUE(c.CORS.Enable);
  // An empty string gives an empty list, while a key missing from the file leaves its list without
  // a value.
  EXPECT_EQ(c.GZIP.ExcludedPaths, std::vector<std::string>{});
  EXPECT_FALSE(c.CORS.AllowOrigins.has_value());

  // An override counts only for a key that the file has: the port and the header change, while the
  // run mode and the Redis password are missing from the file and stay empty.
  Config o = MustLoadInto(path.string(), Env({{"HTTP.PORT", "9090"},
                                              {"RUNMODE", "release"},
                                              {"EXCELHEADER", "x"},
                                              {"REDIS.PASSWORD", "p"}}));
  EXPECT_EQ(o.HTTP.Port, 9090);
  EXPECT_EQ(o.RunMode, "");  // the file has no RunMode key
  EXPECT_EQ(o.ExcelHeader, std::vector<std::string>{"x"});
  EXPECT_EQ(o.Redis.Password, "");

  Config bad;
  // A value from the environment is decoded like one from the file, so a bad one fails with the
  // same kind of message and names the setting, not the variable.
  auto err = Load({path.string()}, bad, Env({{"HTTP.PORT", "eighty"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "unable to decode into struct:  HTTP.Port: cannot parse \"eighty\" as an integer");
}

// Files as their users write them, in every format: a section under two spellings, a
// comment after an empty value, keys that no setting takes, a value beside a section of the
// same name, an indented heredoc marker, a list written as one string with blanks.
TEST(Load, FilesAsTheirUsersWriteThem) {
  using Check = std::function<void(const Config&)>;
  // Port and host stand under one spelling of the section and the timeout under the other. If one
  // section replaced the other instead of joining it, some of these values would be zero or empty.
  const Check merged = [](const Config& c) {
    EXPECT_EQ(c.HTTP.Port, 8081);
    EXPECT_EQ(c.HTTP.Host, "h");
    EXPECT_EQ(c.HTTP.ShutdownTimeout, 5);
  };
  // A plain value "debug" stands beside the section of the same name. The section wins whichever
  // comes first in the file.
  const Check level4 = [](const Config& c) { EXPECT_EQ(c.Log.Level, 4); };
  // Blanks, tabs and line ends around the comma must not become part of an origin.
  const Check two_origins = [](const Config& c) {
    EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
  };
  const struct {
    const char* file;
    const char* text;
    Check check;
  } cases[] = {
      {"c.env", "HTTP.PORT=8081\nHTTP.HOST=h\nhttp.shutdowntimeout=5\n", merged},
      {"c.env", "REDIS.PASSWORD= # none on this box\nCORS.ALLOWORIGINS=   # none yet\nA=#x\n",
       [](const Config& c) {
         // What follows the number sign is a comment, so the password is empty rather than the
         // comment's text.
         EXPECT_EQ(c.Redis.Password, "");
         EXPECT_EQ(c.CORS.AllowOrigins, std::vector<std::string>{});
       }},
      {"c.env",
       "MY..KEY=1\n.A=1\nB.=2\nNAME\nexport OTHER\njust words\nMY KEY=2\n=3\nHTTP.PORT=1\n",
       [](const Config& c) { EXPECT_EQ(c.HTTP.Port, 1); }},
      {"c.env", "LOG=debug\nLOG.LEVEL=4\n", level4},
      {"c.env", "LOG.LEVEL=4\nLOG=debug\n", level4},
      {"c.env", "CORS.ALLOWORIGINS=http://a.test, http://b.test\n", two_origins},
      {"c.properties", "HTTP.Port = 8081\nHttp.Host = h\nhttp.shutdowntimeout = 5\n", merged},
      {"c.properties", "app..name = x\napp.name. = y\nLog = debug\nLog.Level = 4\n", level4},
      {"c.properties", "CORS.AllowOrigins = http://a.test,\thttp://b.test \n", two_origins},
      {"c.hcl", "HTTP {\n  Port = 8081\n  Host = \"h\"\n}\nhttp {\n  ShutdownTimeout = 5\n}\n",
       merged},
      {"c.hcl", "Redis {\n  Password = <<EOF\nsecret\n  EOF\n}\n",
       [](const Config& c) { EXPECT_EQ(c.Redis.Password, "secret\n"); }},
      {"c.ini", "[HTTP]\nPort = 8081\nHost = h\n[http]\nShutdownTimeout = 5\n", merged},
      {"c.ini", "[CORS]\nAllowOrigins = http://a.test, http://b.test\n", two_origins},
      // Items continued on indented lines lose their line ends as they lose their blanks.
      {"c.ini", "[CORS]\nAllowOrigins = http://a.test,\n  http://b.test\n", two_origins},
      // A realistic header of sixty Chinese characters on one line.
      {"c.ini",
       "ExcelHeader = 抽油机控制柜一号,抽油机控制柜二号,抽油机控制柜三号,抽油机控制柜四号,"
       "抽油机控制柜五号,抽油机控制柜六号,抽油机控制柜七号,抽油机控制柜八号,"
       "远程终端单元甲,远程终端单元乙\n",
       [](const Config& c) {
         // A fatal assertion here leaves only this lambda. It guards the accesses below it, but
         // the loop goes on with the next case.
         ASSERT_TRUE(c.ExcelHeader.has_value());
         ASSERT_EQ(c.ExcelHeader->size(), 10u);
         EXPECT_EQ(c.ExcelHeader->front(), "抽油机控制柜一号");
         EXPECT_EQ(c.ExcelHeader->back(), "远程终端单元乙");
       }},
      {"c.json", R"({"HTTP": {"Port": 8081, "Host": "h"}, "http": {"ShutdownTimeout": 5}})",
       merged},
      {"c.yaml", "HTTP:\n  Port: 8081\n  Host: h\nhttp:\n  ShutdownTimeout: 5\n", merged},
      {"c.toml", "[HTTP]\nPort = 8081\nHost = \"h\"\n[http]\nShutdownTimeout = 5\n", merged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    // Each case gets its own directory: the files share the base name "c", and the search could
    // otherwise find one left by an earlier case in another format.
    TempDir tmp;
    Config out;
    auto err = Load({tmp.Write(c.file, c.text).string()}, out, kNoEnv);
    ASSERT_FALSE(err) << err.Message();
    c.check(out);
  }
}

// A port is 0 to 65535: anything else stops start-up naming the key and the value, where it
// used to wrap around (70000 listened on 4464).
TEST(Load, PortsOutOfRangeAreRefused) {
  // Both ends of the range are tried from both sides: 0 and 65535 load, -1 and 70000 are refused.
  const struct {
    const char* text;
    const char* error;  // empty: loads
  } cases[] = {
      {"HTTP:\n  Port: 70000\n",
       "unable to decode into struct:  HTTP.Port: text \"70000\" is out of range [0, 65535]"},
      {"HTTP:\n  Port: -1\n",
       "unable to decode into struct:  HTTP.Port: text \"-1\" is out of range [0, 65535]"},
      {"HTTP:\n  Port: 65535\n", ""},
      {"HTTP:\n  Port: 0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    Config out;
    auto err = Load({tmp.Write("c.yaml", c.text).string()}, out, kNoEnv);
    // Success is read as an empty text, so one comparison serves the cases that load and those
    // that fail.
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

TEST(Load, LevelNamesStandForTheirNumbers) {
  // Names are taken in any mix of upper and lower case, and "warn" and "warning" are the same
  // level. The quoted "5" is text but no name; it is left as it is and the decoder converts it.
  const struct {
    std::string level;
    int want;  // -1: refused
  } cases[] = {
      {"panic", 0}, {"fatal", 1}, {"error", 2}, {"warn", 3},  {"Warning", 3},
      {"INFO", 4},  {"debug", 5}, {"trace", 6}, {"\"5\"", 5}, {"verbose", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir tmp;
    Config out;
    auto err =
        Load({tmp.Write("c.yaml", "Log:\n  Level: " + c.level + "\n").string()}, out, kNoEnv);
    // "verbose" is neither a name nor a number, so the decoder's message is followed by the list
    // of accepted levels.
    if (c.want < 0) {
      EXPECT_EQ(err ? err.Message() : "",
                "unable to decode into struct:  Log.Level: cannot parse \"verbose\" as an integer; "
                "a level is a number from 0 to 6 or one of panic, fatal, error, warn, warning, "
                "info, debug, trace");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out.Log.Level, c.want);
    }
  }
  // From the environment too, under either spelling of its name.
  TempDir tmp;
  Config out;
  // The file has to contain the level for the override to take effect. The variable is spelled
  // with an underscore here, where other tests use a dot, and its value is a name that goes
  // through the same translation as one in the file.
  ASSERT_FALSE(Load({tmp.Write("c.yaml", "Log:\n  Level: 0\n").string()}, out,
                    Env({{"LOG_LEVEL", "debug"}})));
  EXPECT_EQ(out.Log.Level, 5);
}

TEST(Load, UnknownKeysAreListedWithTheNearestKnownOne) {
  TempDir tmp;
  // The lines of the raw string start at the margin because indentation has meaning in YAML.
  auto path = tmp.Write("c.yaml", R"(RunMode: release
Swager: true
HTTP:
  Prot: 8080
  Host: 127.0.0.1
  shutdowntimeuot: 5
Redis:
  Addrs: [a]
  Pasword: x
Nonsense: 1
Htpp:
  Port: 1
Log:
  Level: 2
  Zz: 1
)");
  Config out;
  std::vector<std::string> unknown;
  ASSERT_FALSE(Load({path.string()}, out, kNoEnv, &unknown));
  // In the file's order as the reader keeps it; only keys below a known section are
  // looked into, and no suggestion is made for a key far from every name.
  std::sort(unknown.begin(), unknown.end());
  // Keys are listed in lower case with their section, suggestions in the spelling of the setting.
  // "htpp" is reported once and the port below it is not, since the section itself is unknown;
  // "log.zz" and "nonsense" are close to no name and get no suggestion.
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "htpp (did you mean HTTP?)",
                         "http.prot (did you mean Port?)",
                         "http.shutdowntimeuot (did you mean ShutdownTimeout?)",
                         "log.zz",
                         "nonsense",
                         "redis.pasword (did you mean Password?)",
                         "swager (did you mean Swagger?)",
                     }));
  // A file of known keys only has none.
  ASSERT_FALSE(Load({SourcePath("conf/config.yaml")}, out, kNoEnv, &unknown));
  // `unknown` still held the seven keys of the first load, so this also shows that `Load` replaces
  // the list instead of adding to it.
  EXPECT_EQ(unknown, std::vector<std::string>{});
}

TEST(Print, ByteForByteWithPasswordsMasked) {
  TempDir tmp;
  // The values are picked for their effect on the print-out: angle brackets that get escaped, an
  // empty list beside absent ones, and passwords that are set, set to nothing and not mentioned.
  auto path = tmp.Write("p.yaml", R"(RunMode: release
PrintConfig: true
ExcelHeader: [抽油机, "<RTU>"]
HTTP: {Port: 8080, MaxContentLength: 1024}
GZIP: {ExcludedPaths: ""}
Log: {Level: 4, RotationCount: 2}
Redis: {Addrs: 127.0.0.1:6379, Password: s3cret}
MQTT: {Password: ""}
RabbitMQ: {Password: "x"}
API: {Timeout: 60}
)");
  Config c = MustLoadInto(path.string());
  EXPECT_EQ(c.Redis.Password, "s3cret");  // only the print-out is masked
  // Fields come in the order of the record, not of the file. Absent lists print as null and the
  // empty one as [], the empty MQTT password stays empty while the other two are masked, and
  // neither Ops nor Export appears because the file has no such section.
  const char* want = R"({
 "RunMode": "release",
 "PrintConfig": true,
 "ReloadFrequency": "",
 "ExcelHeader": [
  "抽油机",
  "\u003cRTU\u003e"
 ],
 "Swagger": false,
 "HTTP": {
  "Host": "",
  "Port": 8080,
  "CertFile": "",
  "KeyFile": "",
  "ShutdownTimeout": 0,
  "MaxContentLength": 1024,
  "MaxLoggerLength": 0
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": null,
  "AllowMethods": null,
  "AllowHeaders": null,
  "AllowCredentials": false,
  "MaxAge": 0
 },
 "GZIP": {
  "Enable": false,
  "ExcludedExtentions": null,
  "ExcludedPaths": []
 },
 "Log": {
  "Level": 4,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 2,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "127.0.0.1:6379"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "MQ": {
  "MQType": "",
  "TopicPrefix": ""
 },
 "MQTT": {
  "Host": "",
  "Port": 0,
  "Username": "",
  "Password": ""
 },
 "RabbitMQ": {
  "Host": "",
  "Port": 0,
  "Username": "",
  "Password": "******",
  "VHost": "",
  "Exchange": "",
  "Queue": ""
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 60
 }
}
)";
  EXPECT_EQ(PrintText(c), want);
}

// The Ops section decodes like the others (environment overrides included) and is printed
// only when the file has it, so the print-out of a file without it stays as it was.
TEST(Print, TheOpsSectionOnlyWhenTheFileHasIt) {
  TempDir tmp;
  Config without = MustLoadInto(tmp.Write("a.yaml", "RunMode: release\n").string());
  EXPECT_FALSE(without.Ops.has_value());
  EXPECT_EQ(PrintText(without).find("Ops"), std::string::npos);

  auto path = tmp.Write("b.yaml", "ops: {enable: false, port: \"9100\"}\n");
  // The file says false and the environment true, so the result shows which one wins. The port is
  // given as text and converted.
  Config with = MustLoadInto(path.string(), Env({{"OPS.ENABLE", "true"}}));
  ASSERT_TRUE(with.Ops.has_value());
  EXPECT_TRUE(with.Ops->Enable);
  EXPECT_EQ(with.Ops->Port, 9100);
  EXPECT_EQ(with.Ops->Prefix, "");
  std::string text = PrintText(with);
  // The expected text runs to the closing brace of the whole object: without an Export section,
  // Ops is the last one printed.
  EXPECT_NE(
      text.find(" \"Ops\": {\n  \"Enable\": true,\n  \"Prefix\": \"\",\n  \"Port\": 9100\n }\n}\n"),
      std::string::npos)
      << text;

  Config bad;
  // The port of this section is held to the same kind of range check, and the error names the
  // section it belongs to.
  auto err = Load({tmp.Write("c.yaml", "Ops: {Port: 70000}\n").string()}, bad, kNoEnv);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("Ops.Port"));
}

// The Export section: decoded like the others, printed only when the file has it; every 0
// takes its default from the machine's cores.
TEST(Print, TheExportSectionAndItsDefaults) {
  TempDir tmp;
  Config without = MustLoadInto(tmp.Write("a.yaml", "RunMode: release\n").string());
  EXPECT_FALSE(without.Export.has_value());
  EXPECT_EQ(PrintText(without).find("Export"), std::string::npos);
  // Without a section the limits come from the second argument, the number of cores: two cores
  // give a concurrency of 2.
  auto d = service::config::ExportLimits(without.Export, 2);
  EXPECT_EQ(d.Concurrency, 2);
  EXPECT_EQ(d.Queue, 32);
  EXPECT_EQ(d.QueueTimeout, 30);
  // Zero cores, which the standard library reports when it cannot tell the number, must still
  // allow one export at a time.
  EXPECT_EQ(service::config::ExportLimits(without.Export, 0).Concurrency, 1);

  auto path = tmp.Write("b.yaml", "export: {concurrency: 3, queue: 0, queuetimeout: \"5\"}\n");
  // The file's 0 would mean the default, so the 7 below can only have come from the environment.
  Config with = MustLoadInto(path.string(), Env({{"EXPORT.QUEUE", "7"}}));
  ASSERT_TRUE(with.Export.has_value());
  // Settings that are not 0 are kept as they are: the concurrency stays 3 although two cores are
  // passed.
  auto e = service::config::ExportLimits(with.Export, 2);
  EXPECT_EQ(e.Concurrency, 3);
  EXPECT_EQ(e.Queue, 7);
  EXPECT_EQ(e.QueueTimeout, 5);
  EXPECT_NE(PrintText(with).find("\"Export\": {\n  \"Concurrency\": 3,"), std::string::npos)
      << PrintText(with);
}

TEST(MustLoad, OnlyTheFirstCallLoads) {
  TempDir tmp;
  auto first = tmp.Write("a.yaml", "RunMode: test\n");
  auto second = tmp.Write("b.yaml", "RunMode: release\n");
  // This uses up the single load of the process. Another test that needs `MustLoad` to read its
  // own file has to run it in a child process, as those below do.
  MustLoad({first.string()});
  // The second file is not read; the call returns because the kept result is a success.
  MustLoad({second.string()});
  EXPECT_EQ(C.RunMode, "test");
  EXPECT_FALSE(C.IsDebugMode());
}

// The start-up step as a process: failures are one stamped line and status 1.
struct Outcome {
  // The exit status, or -1 when the wait gave none.
  int status;
  std::string out, err;
};

// Runs the small loading program with the given arguments. The working directory matters for
// relative paths such as "./app.yaml", and `env` holds the variables for the child.
Outcome LoadProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                    std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{
      (test_support::BinaryDir() / "internal/app/config/app_config_load").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p({argv, std::move(env), {}, cwd});
  // The time limit keeps a child that hangs from blocking the whole run; its status then reads -1
  // and fails the comparison with 0 or 1.
  auto status = p.Wait(std::chrono::seconds(30));
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

// Matches exactly 20 characters: ten for the date, a blank, eight for the time and a blank.
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(MustLoad, FailuresEndTheProcessWithOneLineAndStatusOne) {
  TempDir tmp;
  tmp.Write("word.yaml", "HTTP:\n  Port: eighty\n");
  // This file exists, yet "app.yaml" is not found below: a path without a directory searches none.
  // The same file lets "./app.xml" get past the search and fail on its format instead.
  tmp.Write("app.yaml", "RunMode: debug\n");
  tmp.Write("noext", "RunMode: debug\n");
  const struct {
    std::vector<std::string> args;
    std::string line;  // regular expression after the time stamp
  } cases[] = {
      {{"./word.yaml"},
       "unable to decode into struct:  HTTP\\.Port: cannot parse \"eighty\" as an integer"},
      {{"app.yaml"},
       "Fatal error config file:  Config File \"app\" Not Found in \\[\\] \\(a path without a "
       "directory searches none: write \\./app\\.yaml\\)"},
      {{"./missing.yaml"},
       "Fatal error config file:  Config File \"missing\" Not Found in \\[\".*\"\\]"},
      {{"./app.xml"}, "Fatal error config file:  Unsupported Config Type \"xml\""},
      {{"./noext"}, "Fatal error config file:  config file name \"noext\" has no extension.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = LoadProcess(c.args, tmp.path());
    EXPECT_EQ(r.status, 1);
    // The expression has to match the whole of standard error, so a second line or a missing line
    // end fails the test.
    EXPECT_THAT(r.err, MatchesRegex(std::string(kStamp) + c.line + "\n"));
    EXPECT_EQ(r.out, "");
  }
}

// The failure line, byte for byte: the date and time, a blank, the phrase with its own
// trailing blank, a blank, the error's text. Two blanks stand before the error under either
// phrase, and Load's text is exactly what follows the stamp.
TEST(MustLoad, FailureLineHasTwoBlanksBeforeTheError) {
  TempDir tmp;
  tmp.Write("word.yaml", "HTTP:\n  Port: eighty\n");
  tmp.Write("range.yaml", "HTTP:\n  Port: 70000\n");
  tmp.Write("app.yaml", "RunMode: debug\n");  // found for ./app.xml, in a format not offered
  // The message shows the directory in its resolved form, so symbolic links in the temporary path
  // have to be resolved here too.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const struct {
    std::string arg;
    std::string line;  // after the time stamp, newline included
  } cases[] = {
      {"./word.yaml",
       "unable to decode into struct:  HTTP.Port: cannot parse \"eighty\" as an integer\n"},
      {"./range.yaml",
       "unable to decode into struct:  HTTP.Port: text \"70000\" is out of range [0, 65535]\n"},
      {"app.yaml",
       "Fatal error config file:  Config File \"app\" Not Found in [] (a path without a "
       "directory searches none: write ./app.yaml)\n"},
      {"./missing.yaml",
       "Fatal error config file:  Config File \"missing\" Not Found in [\"" + dir + "\"]\n"},
      {"./app.xml", "Fatal error config file:  Unsupported Config Type \"xml\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Outcome r = LoadProcess({c.arg}, tmp.path());
    EXPECT_EQ(r.status, 1);
    // Fatal, because `substr(20)` throws when the text is shorter than the time stamp.
    ASSERT_GE(r.err.size(), 20u) << r.err;
    EXPECT_THAT(r.err.substr(0, 20), MatchesRegex(kStamp));
    EXPECT_EQ(r.err.substr(20), c.line);
  }
}

// What the binary prints after the stamp is Load's own text.
TEST(Load, ErrorTextsOpenWithThePhraseAndTwoBlanks) {
  // One case for each phrase: a value that does not fit its field, and a file whose format is not
  // supported.
  TempDir tmp;
  const struct {
    std::string file, text;
    std::string error;
  } cases[] = {
      {"c.yaml", "HTTP:\n  Port: eighty\n",
       "unable to decode into struct:  HTTP.Port: cannot parse \"eighty\" as an integer"},
      {"c.xml", "<x/>\n", "Fatal error config file:  Unsupported Config Type \"xml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Config out;
    auto err = Load({tmp.Write(c.file, c.text).string()}, out, kNoEnv);
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
  // Converted to strings so that the texts are compared; two plain character pointers would be
  // compared by address.
  EXPECT_EQ(std::string(kFileErrorPrefix), "Fatal error config file:  ");
  EXPECT_EQ(std::string(kDecodeErrorPrefix), "unable to decode into struct:  ");
}

TEST(MustLoad, MalformedFileOfEveryFormatFailsWithOneLine) {
  TempDir tmp;
  std::string deep = "a";
  // The loop gives 71 parts: the first "a" and seventy more.
  for (int i = 0; i < 70; ++i) deep += ".a";  // more parts than a key may have
  // Each text is broken in a way that suits its format, such as a bracket left open, a bad escape
  // or an unclosed quote. All must fail while parsing, before values are decoded.
  const std::map<std::string, std::string> bad = {
      {"json", "{\"HTTP\": {\"Port\": 8080,}}"},
      {"toml", "[HTTP\nPort = 8080\n"},
      {"yaml", "HTTP:\n  Port: [8080\n"},
      {"yml", "HTTP: {Port: 8080\n"},
      {"properties", "HTTP.Port=\\u12x4\n"},
      {"props", "HTTP.Port=\\uZZZZ\n"},
      {"prop", deep + "=1\n"},
      {"hcl", "HTTP {\n  Port = 8080\n"},
      {"tfvars", "Port = eighty\n"},
      {"dotenv", "HTTP.PORT='8080' x\n"},
      {"env", "A=\"unclosed\n"},
      {"ini", "[HTTP\nPort=8080\n"},
  };
  for (const auto& [ext, text] : bad) {
    SCOPED_TRACE(ext);
    TempDir dir;
    dir.Write("c." + ext, text);
    Outcome r = LoadProcess({(dir.path() / ("c." + ext)).string()});
    EXPECT_EQ(r.status, 1);
    // The parser's own words may vary, but the pattern allows no line break within them, so the
    // report has to stay on one line.
    EXPECT_THAT(r.err, MatchesRegex(std::string(kStamp) +
                                    "Fatal error config file:  While parsing config [^\n]*\n"));
  }
}

TEST(MustLoad, PrintsOnlyWhenAskedAndHonoursTheEnvironment) {
  TempDir tmp;
  tmp.Write("quiet.yaml", "HTTP:\n  Port: 1\n");
  tmp.Write("loud.yaml", "PrintConfig: true\nHTTP:\n  Port: 1\nRedis:\n  Password: pw\n");
  // The print-out is off unless the file asks for it, so a successful load leaves standard output
  // empty.
  Outcome quiet = LoadProcess({"./quiet.yaml"}, tmp.path());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  // Here the override is a real variable of the child process, not a made-up lookup, and so tests
  // the default way into the environment.
  Outcome loud = LoadProcess({"./loud.yaml"}, tmp.path(), {{"HTTP.PORT", "9090"}});
  EXPECT_EQ(loud.status, 0);
  // Two blanks before the key place it one level down, inside a section, and the value is the
  // environment's 9090 rather than the file's 1.
  EXPECT_THAT(loud.out, ::testing::HasSubstr("\n  \"Port\": 9090,\n"));
  EXPECT_THAT(loud.out, ::testing::HasSubstr("\"Password\": \"******\""));
  // No key of the print-out contains "pw", so finding it would mean that the password itself was
  // printed.
  EXPECT_THAT(loud.out, ::testing::Not(::testing::HasSubstr("pw")));
}

}  // namespace
}  // namespace app::config
