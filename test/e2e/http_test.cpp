// The HTTP front of the built binary: routing answers, trace ids and the request log,
// cross-origin and compression settings, the API description and its viewer, TLS and the
// graceful shutdown.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "test/support/hostile_requests.h"
#include "test/support/ports.h"
#include "test/support/raw_client.h"
#include "test/support/support.h"
#include "test/support/tcp_state.h"

namespace {

using namespace std::chrono_literals;
using test_support::Http;
using test_support::Process;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Quorv() { return (test_support::BinaryDir() / "quorv").string(); }

std::vector<boost::json::object> JSONLines(const std::string& text) {
  std::vector<boost::json::object> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() != '{') continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "<absent>";
  if (it->value().is_string()) return std::string(it->value().as_string());
  return boost::json::serialize(it->value());
}

// One quorv process with JSON log lines on standard error; `extra` is appended to the YAML
// configuration. When it is waited for, the system picks its port (HTTP.Port 0); otherwise
// it gets a reserved one, so that a test can check nothing listens there.
class Service {
 public:
  Service(const test_support::RedisServer& redis, const std::string& extra,
          const std::string& run_mode = "release", bool wait = true, int shutdown_timeout = 5,
          const std::string& host = "127.0.0.1", std::map<std::string, std::string> env = {},
          int max_logger_length = 0) {
    port_ = wait ? 0 : test_support::ReservePort();
    config_ = dir_.Write("config.yaml", fmt::format(R"(RunMode: "{}"
HTTP:
  Host: "{}"
  Port: {}
  ShutdownTimeout: {}
  MaxLoggerLength: {}
Log:
  Level: 5
  Format: json
Redis:
  Addrs: ["{}"]
API:
  Host: 127.0.0.1:1
  Timeout: 2
ExcelHeader: [a]
{}
)",
                                                    run_mode, host, port_, shutdown_timeout,
                                                    max_logger_length, redis.addr(), extra));
    proc_.emplace(Process::Options{{Quorv(), "-c", config_.string()}, std::move(env)});
    if (wait) {
      port_ = test_support::ListeningPort(*proc_, 20s);
      started_ = port_ != 0;
    }
  }
  bool started() const { return started_; }
  Process& proc() { return *proc_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<boost::json::object> Lines(const std::string& msg_prefix) {
    std::vector<boost::json::object> out;
    for (auto& o : JSONLines(proc_->Stderr() + proc_->Stdout())) {
      if (Str(o, "msg").starts_with(msg_prefix)) out.push_back(o);
    }
    return out;
  }
  // Waits until `n` lines with the prefix were written.
  std::vector<boost::json::object> WaitLines(const std::string& msg_prefix, size_t n) {
    for (int i = 0; i < 200; ++i) {
      auto l = Lines(msg_prefix);
      if (l.size() >= n) return l;
      std::this_thread::sleep_for(25ms);
    }
    return Lines(msg_prefix);
  }

 private:
  test_support::TempDir dir_;
  std::filesystem::path config_;
  int port_ = 0;
  bool started_ = false;
  std::optional<Process> proc_;
};

class HttpE2E : public ::testing::Test {
 protected:
  test_support::RedisServer redis_;
};

TEST_F(HttpE2E, RoutingTraceIdsAndRequestLog) {
  Service s(redis_, "");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();

  auto r = Http("GET", s.Url("/other"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"message":"资源不存在"})");
  EXPECT_EQ(r.headers.count("x-trace-id"), 0u);

  r = Http("POST", s.Url("/quorv/excel/quorv"),
           {{"X-Request-Id", "abc"},
            {"Authorization", "Bearer top-secret"},
            {"Content-Type", "application/json"}},
           "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"code":405,"message":"方法不被允许"})");
  EXPECT_EQ(r.headers["x-trace-id"], "abc");

  r = Http("GET", s.Url("/quorv/excel/quorv/?x=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/quorv/excel/quorv?x=1");

  r = Http("POST", s.Url("/quorv/swagger/doc.json"));
  EXPECT_EQ(r.status, 404);  // the viewer is off
  std::string generated = r.headers["x-trace-id"];
  EXPECT_THAT(generated, ::testing::StartsWith("trace-id-" + std::to_string(s.proc().pid())));

  auto lines = s.WaitLines("[http]", 2);
  ASSERT_EQ(lines.size(), 2u) << s.proc().Stderr();  // nothing for /other or the redirect
  EXPECT_THAT(Str(lines[0], "msg"),
              ::testing::StartsWith("[http] /quorv/excel/quorv-POST-127.0.0.1-405("));
  EXPECT_EQ(Str(lines[0], "trace_id"), "abc");
  EXPECT_EQ(Str(lines[0], "tag"), "__request__");
  EXPECT_EQ(Str(lines[0], "version"), "v3.0.1");
  EXPECT_THAT(Str(lines[0], "header"), HasSubstr("Authorization:[******]"));
  EXPECT_EQ(Str(lines[0], "res_status"), "405");
  EXPECT_EQ(Str(lines[1], "trace_id"), generated);
  EXPECT_THAT(s.proc().Stderr() + s.proc().Stdout(), Not(HasSubstr("top-secret")));
}

// An empty POST or PUT body is a body: the request line carries it, empty, even with the
// default MaxLoggerLength of 0.
TEST_F(HttpE2E, EmptyBodiesAreLogged) {
  Service s(redis_, "");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  struct Case {
    std::string method, fields, body;
    std::string logged;  // the "body" field, "<absent>" when missing
  };
  const Case cases[] = {
      {"POST", "Content-Length: 0\r\n", "", ""},
      {"PUT", "Content-Length: 0\r\n", "", ""},
      {"POST", "", "", ""},  // no length declared: an empty body
      {"POST", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", ""},
      {"POST", "Content-Length: 3\r\n", "abc", "<absent>"},  // longer than MaxLoggerLength
  };
  for (const auto& tc : cases) {
    test_support::RawClient c(s.port());
    c.Send(tc.method + " /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           tc.fields + "\r\n" + tc.body);
    EXPECT_THAT(c.ReadAll(), ::testing::StartsWith("HTTP/1.1 405"));
  }
  auto lines = s.WaitLines("[http]", std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases)) << s.proc().Stderr();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Str(lines[i], "method"), cases[i].method);
    EXPECT_EQ(Str(lines[i], "body"), cases[i].logged);
  }
}

// A body that breaks off (a malformed chunk, a client that stops sending) still reaches the
// chain: the handler runs with the bytes that came, the answer is written, and the
// connection closes, as the rest of the request cannot be found.
TEST_F(HttpE2E, PartialBodiesRunTheChain) {
  Service s(redis_, "", "release", true, 5, "127.0.0.1", {}, /*max_logger_length=*/4096);
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  const std::string head =
      "POST /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\nX-Request-Id: {}\r\n{}\r\n";
  struct Case {
    std::string name, fields, body;
    bool stop_sending;
    std::string logged;
  };
  const Case cases[] = {
      {"malformed chunk after one chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n",
       false, "hello"},
      {"malformed first chunk", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n", false, ""},
      {"chunk data without its line end", "Transfer-Encoding: chunked\r\n",
       "3\r\nabcX\r\n0\r\n\r\n", false, "abc"},
      {"client stops inside a chunk", "Transfer-Encoding: chunked\r\n", "a\r\nabc", true, "abc"},
      {"client stops before the declared length", "Content-Length: 100\r\n", "abc", true, "abc"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    test_support::RawClient c(s.port());
    ASSERT_TRUE(c.ok());
    c.Send(fmt::format(fmt::runtime(head), "partial-" + std::to_string(i), tc.fields) + tc.body);
    if (tc.stop_sending) c.ShutdownSend();
    std::string got = c.ReadAll(10s);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith(R"({"code":405,"message":"方法不被允许"})"));
    EXPECT_TRUE(c.closed());
    std::vector<boost::json::object> mine;
    for (int k = 0; k < 200 && mine.empty(); ++k) {
      for (auto& l : s.Lines("[http]")) {
        if (Str(l, "trace_id") == "partial-" + std::to_string(i)) mine.push_back(l);
      }
      if (mine.empty()) std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(mine.size(), 1u) << s.proc().Stderr();
    EXPECT_EQ(Str(mine[0], "body"), tc.logged);
    EXPECT_EQ(Str(mine[0], "res_status"), "405");
  }
  EXPECT_EQ(Http("GET", s.Url("/other")).status, 404);
}

TEST_F(HttpE2E, StartupRefusals) {
  struct Case {
    std::string run_mode, extra, stderr_has;
  };
  const Case cases[] = {
      {"Release", "", "Release (available mode: debug release test)"},
      {"prod", "", "prod (available mode: debug release test)"},
      {"release", "CORS:\n  Enable: true\n", "conflict settings: all origins disabled"},
      {"release", "CORS:\n  Enable: true\n  AllowOrigins: [example.com]\n",
       "bad origin: origins must contain '*' or include http://,https://"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.run_mode + " " + tc.extra);
    Service s(redis_, tc.extra, tc.run_mode, false);
    auto status = s.proc().Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(s.proc().Stderr(), HasSubstr(tc.stderr_has));
    EXPECT_FALSE(test_support::WaitForPort(s.port(), 100ms));
  }
}

TEST_F(HttpE2E, DebugModeDiagnostics) {
  Service s(redis_, "", "");
  ASSERT_TRUE(s.started());
  Http("GET", s.Url("/quorv/excel/quorv/"));
  EXPECT_TRUE(s.proc().WaitForOutput("redirecting request 301", 5s));
  EXPECT_THAT(s.proc().Stdout(), HasSubstr("/quorv/excel/quorv"));
  EXPECT_THAT(s.proc().Stdout(), HasSubstr("\"debug\" mode"));
}

TEST_F(HttpE2E, CORSAndGzip) {
  Service s(redis_, R"(Swagger: true
CORS:
  Enable: true
  AllowOrigins: ["https://app.example.com"]
  AllowMethods: [GET]
  AllowHeaders: [x-request-project]
  MaxAge: 60
GZIP:
  Enable: true
  ExcludedExtentions: [".png"]
)");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  auto pre = Http("OPTIONS", s.Url("/quorv/excel/quorv"), {{"Origin", "https://app.example.com"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "https://app.example.com");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "X-Request-Project");
  EXPECT_EQ(pre.headers["access-control-max-age"], "60");
  EXPECT_EQ(
      Http("GET", s.Url("/quorv/excel/quorv"), {{"Origin", "https://evil.example.com"}}).status,
      403);

  auto plain = Http("GET", s.Url("/quorv/swagger/swagger-ui-bundle.js"));
  auto zipped =
      Http("GET", s.Url("/quorv/swagger/swagger-ui-bundle.js"), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  EXPECT_EQ(zipped.headers["content-length"], std::to_string(zipped.body.size()));
  EXPECT_LT(zipped.body.size(), plain.body.size() / 2);
  EXPECT_EQ(test_support::Gunzip(zipped.body), plain.body);
  auto png = Http("GET", s.Url("/quorv/swagger/favicon-32x32.png"), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.headers.count("content-encoding"), 0u);
  EXPECT_EQ(png.headers["content-type"], "image/png");
}

TEST_F(HttpE2E, APIDescription) {
  Service s(redis_, "Swagger: true\n");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  auto doc = Http("GET", s.Url("/quorv/swagger/doc.json"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers["content-type"], "application/json; charset=utf-8");
  auto v = boost::json::parse(doc.body).as_object();
  EXPECT_EQ(v["basePath"], "/quorv");
  EXPECT_EQ(v["swagger"], "2.0");
  EXPECT_EQ(boost::json::serialize(v["schemes"]), R"(["http","https"])");
  EXPECT_EQ(v["info"].as_object()["title"], "Quorv服务");
  auto& get = v["paths"].as_object()["/excel/quorv"].as_object()["get"].as_object();
  EXPECT_EQ(get["summary"], "excel导出资产数据");
  EXPECT_EQ(get["parameters"].as_array()[0].as_object()["name"], "x-request-project");
  EXPECT_EQ(v["info"].as_object()["version"], "v3.0.1");
  // No credentials are asked of callers: the document offers none.
  EXPECT_FALSE(v.contains("securityDefinitions"));
  EXPECT_FALSE(get.contains("security"));
  // The error schema has the keys of a real error body, which it used to nest under "error".
  auto& props = v["definitions"].as_object()["entity.ErrorResult"].as_object()["properties"];
  auto error = Http("POST", s.Url("/quorv/excel/quorv"));
  ASSERT_EQ(error.status, 405) << error.body;
  auto body = boost::json::parse(error.body).as_object();
  std::vector<std::string> schema_keys, body_keys;
  for (const auto& kv : props.as_object()) schema_keys.emplace_back(kv.key());
  for (const auto& kv : body) body_keys.emplace_back(kv.key());
  std::sort(schema_keys.begin(), schema_keys.end());
  std::sort(body_keys.begin(), body_keys.end());
  EXPECT_EQ(schema_keys, body_keys);
  EXPECT_EQ(schema_keys, (std::vector<std::string>{"code", "message"}));

  struct Case {
    std::string method, path;
    int status;
    std::string content_type, body_has;
  };
  const Case cases[] = {
      {"GET", "/quorv/swagger/index.html", 200, "text/html; charset=utf-8", "doc.json"},
      {"GET", "/quorv/swagger/swagger-ui.css", 200, "text/css; charset=utf-8", ".swagger-ui"},
      {"GET", "/quorv/swagger/swagger-ui-bundle.js", 200, "application/javascript", "SwaggerUI"},
      {"GET", "/quorv/swagger/swagger-ui.css.map", 200, "application/json", "\"mappings\""},
      {"GET", "/quorv/swagger/x/doc.json?v=1", 200, "application/json; charset=utf-8",
       "\"/excel/quorv\""},
      {"GET", "/quorv/swagger/", 301, "text/html; charset=utf-8", "index.html"},
      {"GET", "/quorv/swagger/secret.txt", 404, "text/plain; charset=utf-8", "Not Found"},
      {"POST", "/quorv/swagger/doc.json", 405, "application/json; charset=utf-8",
       R"({"code":405,"message":"方法不被允许"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = Http(tc.method, s.Url(tc.path));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers["content-type"], tc.content_type);
    EXPECT_THAT(r.body, HasSubstr(tc.body_has));
  }
  // The viewer's address with or without its slash leads to the page (which answered 404).
  auto bare = Http("GET", s.Url("/quorv/swagger"));
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers["location"], "/quorv/swagger/");
  auto dir = Http("GET", s.Url("/quorv/swagger/"));
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers["location"], "/quorv/swagger/index.html");
  // Every request to the viewer passes the request log.
  EXPECT_GE(s.WaitLines("[http] /quorv/swagger/", 8).size(), 8u);
}

// The served document passes a Swagger 2.0 validator (the npm package pinned in
// scripts/npm-packages); the same document with an empty "host", as it was once served, does not.
TEST_F(HttpE2E, APIDescriptionPassesTheValidator) {
  const std::string node = test_support::FindProgram("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH: run scripts/setup";
  Service s(redis_, "Swagger: true\n");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  auto served = Http("GET", s.Url("/quorv/swagger/doc.json"));
  ASSERT_EQ(served.status, 200) << served.body;
  std::string empty_host = served.body;
  auto base = empty_host.find("    \"basePath\"");
  ASSERT_NE(base, std::string::npos) << served.body;
  empty_host.insert(base, "    \"host\": \"\",\n");

  struct Case {
    const char* name;
    std::string doc;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"as served", served.body, 0, "valid"},
      {"with an empty host", empty_host, 1, "#/host must match pattern"},
  };
  test_support::TempDir dir;
  const auto script = test_support::SourceDir() / "test/e2e/validate_api_doc.js";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process check({{node, script.string(), dir.Write("doc.json", c.doc).string()}});
    auto status = check.Wait(120s);
    ASSERT_TRUE(status.has_value()) << "the validator did not finish";
    ASSERT_NE(*status, 2) << check.Stderr();  // it could not run
    EXPECT_EQ(*status, c.status) << check.Stdout() << check.Stderr();
    EXPECT_THAT(check.Stdout(), HasSubstr(c.says));
  }

  // Where the validator cannot be loaded, the check fails and names the set-up.
  auto lone = dir.Write("lone/test/e2e/validate_api_doc.js", test_support::ReadFile(script));
  Process check({{node, lone.string(), (dir.path() / "doc.json").string()}});
  EXPECT_EQ(check.Wait(60s), 2);
  EXPECT_THAT(check.Stderr(), HasSubstr("run scripts/setup"));
}

// The viewer page in a real headless browser: it loads doc.json and shows the operation.
TEST_F(HttpE2E, ViewerInHeadlessChromium) {
  std::string chromium;
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(c, X_OK) == 0) chromium = c;
  }
  // scripts/setup installs it: without it the viewer goes untested, which must not pass.
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (looked for /usr/bin/chromium and "
                                    "/usr/bin/chromium-browser); run scripts/setup";
  Service s(redis_, "Swagger: true\n");
  ASSERT_TRUE(s.started()) << s.proc().Stderr();
  test_support::TempDir profile;
  Process browser(
      {{chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--no-first-run", "--disable-extensions", "--disable-background-networking",
        "--disable-sync", "--disable-component-update", "--disable-default-apps",
        "--metrics-recording-only", "--no-default-browser-check",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=direct://",
        "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=15000", "--dump-dom",
        s.Url("/quorv/swagger/index.html")}});
  auto status = browser.Wait(120s);
  ASSERT_TRUE(status.has_value()) << "chromium did not finish";
  std::string dom = browser.Stdout();
  EXPECT_THAT(dom, HasSubstr("/excel/quorv")) << browser.Stderr().substr(0, 2000);
  EXPECT_THAT(dom, HasSubstr("excel导出资产数据"));
  EXPECT_THAT(dom, HasSubstr("Quorv服务"));
  // The page fetched the document from the service.
  EXPECT_GE(s.WaitLines("[http] /quorv/swagger/doc.json", 1).size(), 1u);
}

// Sends a request whose body arrives slowly, so it is in progress while the service stops.
class SlowClient {
 public:
  SlowClient(int port, int body_bytes) : body_bytes_(body_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string head = fmt::format(
        "POST /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body_bytes);
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~SlowClient() { ::close(fd_); }
  // Waits until the request is under way in the service: it has read the head, and then the
  // first byte of the body, which only the handler chain reads. False on time-out.
  bool WaitUntilInProgress() {
    if (!test_support::WaitForPeerToRead(fd_)) return false;
    ::send(fd_, "x", 1, MSG_NOSIGNAL);
    ++sent_;
    return test_support::WaitForPeerToRead(fd_);
  }
  // Sends the rest of the body a byte at a time over `duration`, then reads the answer.
  std::string Finish(std::chrono::milliseconds duration) {
    for (; sent_ < body_bytes_; ++sent_) {
      std::this_thread::sleep_for(duration / body_bytes_);
      ::send(fd_, "x", 1, MSG_NOSIGNAL);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_;
  int body_bytes_;
  int sent_ = 0;  // body bytes sent so far
};

TEST_F(HttpE2E, GracefulShutdownFinishesSlowRequest) {
  Service s(redis_, "");
  ASSERT_TRUE(s.started());
  SlowClient slow(s.port(), 10);
  ASSERT_TRUE(slow.WaitUntilInProgress()) << s.proc().Stderr();
  s.proc().Signal(SIGTERM);
  std::string answer = slow.Finish(1500ms);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 405"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  auto status = s.proc().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(s.Lines("context deadline exceeded").empty());
}

TEST_F(HttpE2E, ShutdownDeadlineIsLogged) {
  Service s(redis_, "", "release", true, 1);
  ASSERT_TRUE(s.started());
  SlowClient slow(s.port(), 10);
  ASSERT_TRUE(slow.WaitUntilInProgress()) << s.proc().Stderr();
  s.proc().Signal(SIGTERM);
  std::thread finisher([&] { slow.Finish(4000ms); });
  auto lines = s.WaitLines("context deadline exceeded", 1);
  finisher.join();
  ASSERT_EQ(lines.size(), 1u) << s.proc().Stderr();
  EXPECT_EQ(Str(lines[0], "level"), "error");
  EXPECT_EQ(Str(lines[0], "tag"), "__main__");
  auto status = s.proc().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(HttpE2E, PortInUseEndsTheProcess) {
  Service first(redis_, "");
  ASSERT_TRUE(first.started());
  test_support::TempDir dir;
  auto cfg = dir.Write("config.yaml", fmt::format(R"(RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: {}
Log:
  Level: 4
Redis:
  Addrs: ["{}"]
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
)",
                                                  first.port(), redis_.addr()));
  Process second({{Quorv(), "-c", cfg.string()}});
  auto status = second.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(
      second.Stderr(),
      HasSubstr("HTTP server is running at 127.0.0.1:" + std::to_string(first.port()) + "."));
  EXPECT_THAT(second.Stderr(), HasSubstr("in use"));
}

TEST_F(HttpE2E, TLS) {
  test_support::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  test_support::TempDir dir2;
  int port = test_support::ReservePort();
  auto cfg = dir2.Write("config.yaml", fmt::format(R"(RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: {}
  CertFile: {}
  KeyFile: {}
Redis:
  Addrs: ["{}"]
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
)",
                                                   port, cert, key, redis_.addr()));
  Process p({{Quorv(), "-c", cfg.string()}});
  ASSERT_TRUE(test_support::WaitForPort(port, 20s)) << p.Stderr();
  auto r = Http("GET", "https://127.0.0.1:" + std::to_string(port) + "/other");
  EXPECT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.body, R"({"code":404,"message":"资源不存在"})");
  // Plain HTTP on the TLS port is refused, and the service goes on.
  EXPECT_NE(Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/other").status, 404);
  test_support::RawClient plain(port);
  plain.Send(std::string(2 << 20, 'G'));
  plain.ReadAll(5s);
  EXPECT_TRUE(plain.closed());
  EXPECT_EQ(Http("GET", "https://127.0.0.1:" + std::to_string(port) + "/other").status, 404);

  // TLS 1.2 offers authenticated encryption only: a client that offers nothing but CBC
  // suites gets no handshake.
  auto handshake = [&](const char* cipher) {
    Process c({{"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                "-tls1_2", "-cipher", cipher}});
    auto status = c.Wait(20s);
    return status.has_value() && *status == 0 &&
           c.Stdout().find("Cipher is " + std::string(cipher)) != std::string::npos;
  };
  EXPECT_TRUE(handshake("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(handshake("ECDHE-RSA-CHACHA20-POLY1305"));
  EXPECT_FALSE(handshake("ECDHE-RSA-AES128-SHA256"));
  EXPECT_FALSE(handshake("AES256-SHA"));

  // A client that connects and never starts its handshake is let go after 10 s, not after the
  // minute a request head may take.
  test_support::RawClient stalled(port);
  stalled.ReadAll(30s);
  EXPECT_TRUE(stalled.closed()) << "a stalled handshake was not cut off";
  EXPECT_TRUE(p.Running());
}

}  // namespace

namespace {

TEST_F(HttpE2E, HostileRequestsNeverStopTheService) {
  Service s(redis_, "GZIP:\n  Enable: true\n");
  ASSERT_TRUE(s.started());
  for (const auto& req : test_support::HostileRequests()) {
    SCOPED_TRACE(req.name);
    test_support::RawClient c(s.port());
    ASSERT_TRUE(c.ok());
    c.Send(req.bytes);  // the service may stop reading early, and may close
    c.ShutdownSend();
    std::string got = c.ReadAll(10s);
    if (!req.status.empty()) {
      EXPECT_THAT(got, ::testing::StartsWith(req.status)) << got.substr(0, 300);
    }
    // One answer at most: nothing sent after the request is served as a request of its own.
    EXPECT_EQ(got.find("\nHTTP/1."), std::string::npos) << got.substr(0, 600);
    EXPECT_TRUE(c.closed()) << "the connection stayed open";
    ASSERT_TRUE(s.proc().Running()) << s.proc().Stderr().substr(0, 2000);
  }
  auto r = Http("GET", s.Url("/other"));
  EXPECT_EQ(r.status, 404) << r.error;
}

TEST_F(HttpE2E, ShutdownWithOnlyIdleConnectionsWritesNoError) {
  Service s(redis_, "", "release", true, /*shutdown_timeout=*/0);
  ASSERT_TRUE(s.started());
  // A keep-alive connection that has had its answer and waits for the next request.
  test_support::RawClient idle(s.port());
  idle.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.ReadUpTo(1), HasSubstr("HTTP/1.1 404"));
  s.proc().Signal(SIGTERM);
  auto status = s.proc().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(s.Lines("服务退出").size(), 1u) << s.proc().Stderr();
  EXPECT_TRUE(s.Lines("context deadline exceeded").empty()) << s.proc().Stderr();
  idle.ReadAll(1s);
  EXPECT_TRUE(idle.closed());
}

TEST_F(HttpE2E, EmptyHostListensOnBothFamiliesOrIPv4Alone) {
  {
    Service s(redis_, "", "release", true, 5, "");
    ASSERT_TRUE(s.started()) << s.proc().Stderr();
    // The port the system chose, not the 0 asked for.
    EXPECT_EQ(s.WaitLines("HTTP server is running at :" + std::to_string(s.port()) + ".", 1).size(),
              1u);
    EXPECT_TRUE(s.Lines("HTTP server is running at :0.").empty());
    EXPECT_EQ(Http("GET", s.Url("/other")).status, 404);
    auto v6 = Http("GET", fmt::format("http://[::1]:{}/other", s.port()));
    EXPECT_EQ(v6.status, 404) << v6.error;
  }
  {
    // A kernel without IPv6: every IPv4 interface still.
    const std::string shim = (test_support::BinaryDir() / "test/e2e/libno_ipv6_shim.so").string();
    // A sanitizer build wants its runtime first among the libraries: let the shim go first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Service s(redis_, "", "release", true, 5, "",
              {{"LD_PRELOAD", shim},
               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    ASSERT_TRUE(s.started()) << s.proc().Stderr();
    EXPECT_EQ(Http("GET", s.Url("/other")).status, 404);
    EXPECT_NE(Http("GET", fmt::format("http://[::1]:{}/other", s.port())).status, 404);
    EXPECT_TRUE(s.proc().Running());
  }
}

}  // namespace
