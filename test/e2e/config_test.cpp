// The configuration as the built binary meets it: the file named by -c, the environment,
// the failure line and exit status, and the print-out.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "test/support/ports.h"
#include "test/support/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

// MatchesRegex has to match the whole of standard error, so this prefix, the case's pattern and
// one newline leave no room for a second line of output. The trailing space separates the stamp
// from the message, as in "2024/01/31 08:05:09 ".
constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Config, BadFilesStopStartUpWithOneLineAndStatusOne) {
  TempDir tmp;
  tmp.Write("word.yaml", "HTTP:\n  Port: eighty\n");
  tmp.Write("broken.json", "{\"HTTP\": {\"Port\": 8080\n");
  // This file is valid and present, so the "Not Found" case below fails only because its -c
  // argument has no directory part.
  tmp.Write("app.yaml", "HTTP:\n  Port: 8080\n");
  // ./app.conf and ./app are never written, yet their expected lines complain about the extension
  // and not about a missing file.
  const struct {
    std::string conf;
    std::string line;  // regular expression after the time stamp
  } cases[] = {
      {"./word.yaml",
       "unable to decode into struct:  HTTP\\.Port: cannot parse \"eighty\" as an integer"},
      {"app.yaml",
       "Fatal error config file:  Config File \"app\" Not Found in \\[\\] \\(a path without a "
       "directory searches none: write \\./app\\.yaml\\)"},
      {"./broken.json",
       "Fatal error config file:  While parsing config .*/broken\\.json: json: .*"},
      {"./app.conf", "Fatal error config file:  Unsupported Config Type \"conf\""},
      {"./app", "Fatal error config file:  config file name \"app\" has no extension.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // The process runs in tmp.path(), which is what makes names such as ./word.yaml resolve.
    Process p({{Quorv(), "-c", c.conf}, {}, {}, tmp.path()});
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(p.Stderr(), MatchesRegex(std::string(kStamp) + c.line + "\n"));
  }
}

// A complete start: the environment moves the listener, the print-out masks the password the
// service really uses to reach Redis.
TEST(Config, EnvironmentOverrideAndPrintOutInARunningService) {
  const std::string password = "pw-e2e-7781";
  test_support::RedisServer redis(password);
  int port = test_support::ReservePort();
  TempDir tmp;
  // The raw string's lines start at column zero because YAML reads indentation as nesting.
  // ExcelHeader is left out on purpose: the warning awaited below depends on that. Port 1 is only
  // a placeholder for the environment to replace.
  tmp.Write("quorv.yaml", fmt::format(R"(RunMode: release
PrintConfig: true
HTTP:
  Host: 127.0.0.1
  Port: 1
  ShutdownTimeout: 5
Log:
  Level: 4
Redis:
  Addrs: {}
  Password: {}
API:
  Host: 127.0.0.1:1
)",
                                      redis.addr(), password));
  // The dotted name HTTP.PORT sets the port here, while the check-mode cases use HTTP_PORT for the
  // same setting. Only the reserved port is waited for, so a start that kept the file's Port: 1
  // fails the next assertion.
  Process p(
      {{Quorv(), "--conf=./quorv.yaml"}, {{"HTTP.PORT", std::to_string(port)}}, {}, tmp.path()});
  ASSERT_TRUE(test_support::WaitForPort(port, 30s)) << p.Stdout() << p.Stderr();
  // The comma and newline after the number rule out a longer value that merely begins with the
  // same digits.
  EXPECT_THAT(p.Stdout(), HasSubstr(fmt::format("\n  \"Port\": {},\n", port)));
  EXPECT_THAT(p.Stdout(), HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(p.Stdout() + p.Stderr(), Not(HasSubstr(password)));
  // A setting that cannot work is a warning at start-up, which goes on.
  EXPECT_TRUE(p.WaitForOutput("ExcelHeader is empty: every export fails", 10s)) << p.Stderr();
  EXPECT_TRUE(p.WaitForOutput("运行模式：release", 5s)) << p.Stderr();
  p.Signal(SIGTERM);
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The check mode: the configuration as start-up reads it, printed, then the exit status,
// with nothing started (Redis is not there, the port stays free, no log file appears).
TEST(Config, CheckModeValidatesPrintsAndStartsNothing) {
  TempDir tmp;
  int port = test_support::ReservePort();
  // The misspelt key Prot stays in every variant built from this text, and the first case expects
  // it to be reported without failing the check. OutputFile points into a logs directory that does
  // not exist, so its absence afterwards shows that no log was opened.
  const std::string good = fmt::format(R"(RunMode: release
ExcelHeader: [抽油机]
HTTP:
  Host: 127.0.0.1
  Prot: 1
  Port: {}
Log:
  Level: debug
  Output: file
  OutputFile: {}/logs/quorv.log
  RotationCount: 3
Redis:
  Addrs: ["127.0.0.1:1"]
  Password: pw-check-5521
)",
                                       port, tmp.path().string());
  std::string with_age = good;  // beside RotationCount, which the writer refuses
  // Inserting before an existing line keeps the new key inside the Log block. If that line is ever
  // reworded, find returns npos and insert throws, so the variant cannot silently equal the valid
  // text.
  with_age.insert(with_age.find("  RotationCount: 3\n"), "  MaxAge: 5\n");
  std::string with_negative_queue = good + "Export:\n  Queue: -1\n";
  std::string with_tls = good;
  // Both files are named so that the certificate is actually read. The later case with CertFile
  // alone expects a different complaint, that TLS is off.
  with_tls.insert(with_tls.find("  Prot: 1\n"),
                  "  CertFile: /nonexistent/c.pem\n  KeyFile: /nonexistent/k.pem\n");
  const struct {
    std::string name, text;
    std::map<std::string, std::string> env;
    int status;
    std::string err_has;  // on standard error
  } cases[] = {
      {"valid, with an unknown key",
       good,
       {},
       0,
       "unknown configuration keys, ignored: http.prot (did you mean Port?)"},
      {"log settings the writer refuses",
       with_age,
       {},
       1,
       "options MaxAge and RotationCount cannot be both set"},
      {"unknown run mode",
       good,
       {{"RUNMODE", "prod"}},
       1,
       "router mode unknown: prod (available mode: debug release test)"},
      {"missing certificate",
       with_tls,
       {},
       1,
       "/nonexistent/c.pem\\\": cannot read: No such file or directory"},  // quoted in the line
      {"negative export queue",
       with_negative_queue,
       {},
       1,
       "Export.Queue -1: must not be negative"},
      {"settings that cannot work",
       "RunMode: release\nHTTP:\n  Host: 127.0.0.1\n  CertFile: /nonexistent/c.pem\n",
       {},
       1,
       "settings that cannot work: Redis.Addrs has no address: no export can read its project's "
       "token; ExcelHeader is empty: every export fails; HTTP.CertFile is set without "
       "HTTP.KeyFile: TLS is off, answers go in plain HTTP; HTTP.Port is not set: the system "
       "chooses a free port"},
      {"value that does not fit",
       good,
       {{"HTTP_PORT", "eighty"}},
       1,
       "unable to decode into struct:  HTTP.Port: cannot parse \"eighty\" as an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.Write("quorv.yaml", c.text);
    Process p({{Quorv(), "-c", "./quorv.yaml", "--check"}, c.env, {}, tmp.path()});
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    // The check is stricter than a start: an empty ExcelHeader is only a warning in the running
    // service above, but is among the settings that give status 1 here.
    EXPECT_EQ(*status, c.status) << p.Stdout() << p.Stderr();
    EXPECT_THAT(p.Stderr(), HasSubstr(c.err_has));
    EXPECT_THAT(p.Stdout() + p.Stderr(), Not(HasSubstr("pw-check-5521")));
    // All cases share one directory, so a logs directory left by an earlier case would fail the
    // later ones too.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "logs"));
    // The process has already exited, so a brief probe is enough to show that nothing was left
    // listening.
    EXPECT_FALSE(test_support::WaitForPort(port, 10ms));
    if (c.status == 0) {
      // The record as JSON, passwords masked, the level name as its number.
      EXPECT_THAT(p.Stdout(), HasSubstr(fmt::format("\"Port\": {},", port)));
      EXPECT_THAT(p.Stdout(), HasSubstr("\"Level\": 5,"));
      EXPECT_THAT(p.Stdout(), HasSubstr("\"Password\": \"******\""));
      // The misspelt key must be mentioned on standard error, but not at error level.
      EXPECT_THAT(p.Stderr(), Not(HasSubstr("level=error")));
    }
  }
}

}  // namespace
