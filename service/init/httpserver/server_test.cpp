#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "service/init/httpserver/httpserver.h"
#include "service/web/engine/engine.h"
#include "test/support/raw_client.h"
#include "test/support/support.h"
#include "test/support/wait.h"

namespace service::init::httpserver {
namespace {

using namespace std::chrono_literals;
using test_support::Http;
using ::testing::HasSubstr;
using ::testing::Not;

using Raw = test_support::RawClient;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web::engine::SetMode("test").ok());
    engine_ = std::make_shared<web::engine::Engine>();
    engine_->GET("/hello", [](web::engine::Context& c) { c.Write("hello " + c.ClientIP()); });
    // The body's length, reading at most `max` bytes of it (all when absent).
    engine_->POST("/len", [](web::engine::Context& c) {
      std::string body;
      std::string max = c.Query("max");
      util::Error err = c.ReadBodyUpTo(max.empty() ? int64_t{1} << 40 : std::stoll(max), &body);
      c.Write(std::to_string(body.size()) + (err ? " " + err.Message() : ""));
    });
    engine_->POST("/ignore", [](web::engine::Context& c) { c.Write("ignored"); });
    engine_->GET("/slow", [this](web::engine::Context& c) {
      ++slow_started_;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.Query("ms"))));
      c.Write("slow done");
    });
    // "n=<n>" after `ms` milliseconds, so later requests may finish first.
    engine_->GET("/echo", [](web::engine::Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.Query("ms"))));
      c.Write("n=" + c.Query("n") + ";");
    });
    engine_->GET("/big", [](web::engine::Context& c) { c.Write(BigBody()); });
    // BigBody() from a file that is gone before the answer is sent.
    engine_->GET("/bigfile", [this](web::engine::Context& c) {
      auto path = files_.Write("big.bin", BigBody());
      c.FileAttachment(path.string(), "big.bin");
      std::filesystem::remove(path);
    });
  }
  static std::string BigBody() {
    std::string body(24 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return body;
  }
  void Start(ServerOptions opt = {}) {
    opt.host = "127.0.0.1";
    opt.port = 0;
    server_ = std::make_unique<Server>(opt, engine_);
    auto port = server_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::shared_ptr<web::engine::Engine> engine_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<int> slow_started_{0};
  test_support::TempDir files_;
};

TEST_F(ServerTest, ServesAndKeepsAlive) {
  Start();
  auto r = Http("GET", Url("/hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello 127.0.0.1");
  EXPECT_EQ(r.headers["content-length"], "15");
  // Two requests on one connection; the second closes it.
  Raw c(port_);
  c.Send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n");
  std::string both = c.ReadAll();
  EXPECT_THAT(both, ::testing::MatchesRegex("HTTP/1\\.1 200 OK\r\n.*\r\n\r\nhello 127\\.0\\.0\\.1"
                                            "HTTP/1\\.1 200 OK\r\n.*Connection: close\r\n.*"
                                            "\r\n\r\nhello 127\\.0\\.0\\.1"));
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  Raw c(port_);
  std::string requests;
  std::string want;
  for (int i = 0; i < 12; ++i) {
    // Earlier requests take longer, and HTTP/1.0 and HEAD answers are mixed in.
    requests += "GET /echo?n=" + std::to_string(i) + "&ms=" + std::to_string((12 - i) * 5) +
                " HTTP/1.1\r\nHost: x\r\n\r\n";
    want += "n=" + std::to_string(i) + ";";
  }
  requests += "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  requests += "GET /echo?n=last&ms=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  c.Send(requests);
  std::string got = c.ReadAll();
  EXPECT_TRUE(c.closed());
  // The bodies in the order the requests were sent, each answer whole.
  std::string bodies;
  size_t pos = 0;
  int answers = 0;
  while ((pos = got.find("\r\n\r\n", pos)) != std::string::npos) {
    pos += 4;
    ++answers;
    size_t end = got.find("HTTP/1.", pos);
    bodies += got.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  EXPECT_EQ(answers, 15);
  EXPECT_EQ(bodies, want + "hello 127.0.0.1n=last;");
  EXPECT_THAT(got,
              ::testing::ContainsRegex("HTTP/1.0 200 OK\r\nDate: [^\r]* GMT\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "Connection: keep-alive\r\nContent-Length: 15\r\n\r\n"));
}

TEST_F(ServerTest, LargeAnswerToASlowReaderCompletesWithoutHoldingAWorker) {
  ServerOptions opt;
  opt.min_workers = opt.max_workers = 1;  // the only worker must not wait for the slow reader
  Start(opt);
  const std::string body = BigBody();
  for (std::string path : {"/big", "/bigfile"}) {
    SCOPED_TRACE(path);
    Raw slow(port_);
    slow.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = slow.ReadUpTo(1);
    ASSERT_FALSE(first.empty());
    // The answer is larger than what the socket buffers hold: it is far from sent while the
    // client reads nothing, and other clients are served meanwhile.
    for (int i = 0; i < 3; ++i) {
      auto r = Http("GET", Url("/hello"), {}, "", 5000);
      EXPECT_EQ(r.status, 200) << r.error;
    }
    std::string got = first;
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 4096) got += slow.ReadUpTo(1);
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    if (got.size() < head_end + 4 + body.size()) {
      got += slow.ReadUpTo(head_end + 4 + body.size() - got.size());
    }
    EXPECT_THAT(got.substr(0, head_end),
                HasSubstr("Content-Length: " + std::to_string(body.size())));
    EXPECT_TRUE(got.compare(head_end + 4, std::string::npos, body) == 0)
        << "got " << got.size() - head_end - 4 << " body bytes";
    // The connection stays usable after the large answer.
    slow.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(slow.ReadAll(), HasSubstr("hello 127.0.0.1"));
  }
}

// With every worker inside a chain, at most max_waiting requests wait for one; any further
// one is answered 503 at once, from the I/O thread, and the waiting one is served later.
TEST_F(ServerTest, RequestsBeyondTheWaitingBoundAreTurnedAwayAtOnce) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  engine_->GET("/block", [&](web::engine::Context& c) {
    entered.set_value();
    released.wait();
    c.Write("unblocked");
  });
  ServerOptions opt;
  opt.min_workers = opt.max_workers = 1;
  opt.max_waiting = 1;
  opt.load = std::make_shared<Load>();
  Start(opt);
  EXPECT_FALSE(opt.load->WorkersFull());
  auto blocked = std::async(std::launch::async, [&] { return Http("GET", Url("/block")); });
  entered.get_future().wait();
  // The readiness probe sees the pool full while its one worker is held.
  EXPECT_TRUE(opt.load->WorkersFull());
  std::vector<std::future<test_support::HttpResponse>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return Http("GET", Url("/hello")); }));
  }
  // Two of the three are turned away while the only worker is still held.
  auto ready = [&] {
    int n = 0;
    for (auto& f : others) n += f.wait_for(0s) == std::future_status::ready;
    return n;
  };
  EXPECT_TRUE(test_support::WaitUntil([&] { return ready() >= 2; }));
  EXPECT_EQ(ready(), 2);
  for (auto& f : others) {
    if (f.wait_for(0s) != std::future_status::ready) continue;
    auto r = f.get();
    EXPECT_EQ(r.status, 503) << r.error;
    EXPECT_EQ(r.body, R"({"code":503,"message":"服务繁忙，请稍后重试"})");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  }
  release.set_value();
  EXPECT_EQ(blocked.get().status, 200);
  for (auto& f : others) {
    if (f.valid()) {
      EXPECT_EQ(f.get().status, 200);  // the one that waited
    }
  }
  EXPECT_TRUE(test_support::WaitUntil([&] { return !opt.load->WorkersFull(); }));
  server_.reset();
  EXPECT_FALSE(opt.load->WorkersFull());
}

TEST_F(ServerTest, BadInput) {
  Start();
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"},
      {"bad target", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"huge header",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "431"},
      {"bad chunk", "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       // The handler gets the error and answers; the connection ends after it.
       "Connection: close\r\nContent-Length: 11\r\n\r\n0 bad chunk"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw c(port_);
    c.Send(tc.request);
    std::string got = c.ReadAll();
    EXPECT_THAT(got, HasSubstr(tc.want));
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(Http("GET", Url("/hello")).status, 200);
}

TEST_F(ServerTest, BodiesAreReadOnlyAsTheHandlerAsks) {
  Start();
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // in the answer, in this order
  };
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"read whole, then the next request",
       "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
           std::string(300000, 'x') + next,
       {"\r\n\r\n300000HTTP/1.1 200 OK", "hello"}},
      {"partly read, the rest short: dropped, the connection kept",
       "POST /len?max=1000 HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n" +
           std::string(1500, 'x') + next,
       {"\r\n\r\n1000HTTP/1.1 200 OK", "hello"}},
      {"unread, short: dropped, the connection kept",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x') +
           next,
       {"ignored", "hello"}},
      {"unread, long: answered, then closed",
       "POST /len?max=1000 HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
           std::string(3000000, 'x') + next,
       {"Connection: close\r\n", "\r\n\r\n1000"}},
      {"unread, chunked, short: came with the head, the connection kept",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
           next,
       {"ignored", "hello"}},
      {"unread, chunked, long: answered, then closed",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" +
           std::string(100000, 'x') + "\r\n0\r\n\r\n" + next,
       {"Connection: close\r\n", "ignored"}},
      {"chunked, read whole",
       "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" +
           next,
       {"\r\n\r\n8HTTP/1.1 200 OK", "hello"}},
      {"malformed chunk: the handler gets what came before it",
       "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       {"Connection: close\r\n", "\r\n\r\n5 bad chunk"}},
      {"body cut short by the client: the handler gets what came",
       "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw c(port_);
    c.Send(tc.request);
    if (tc.name.starts_with("body cut short")) c.ShutdownSend();
    std::string got = c.ReadAll();
    size_t pos = 0;
    for (const auto& w : tc.want) {
      size_t at = got.find(w, pos);
      ASSERT_NE(at, std::string::npos) << "no " << w << " in " << got.substr(0, 400);
      pos = at + w.size();
    }
    EXPECT_TRUE(c.closed());
    if (tc.want.size() < 2 || tc.want[1] != "hello") {
      EXPECT_THAT(got, Not(HasSubstr("hello")));
    }
  }
  EXPECT_EQ(Http("GET", Url("/hello")).status, 200);
}

TEST_F(ServerTest, ExpectContinueOnlyWhenTheHandlerReads) {
  Start();
  // The handler reads: the client is told to go on, then gets the answer.
  Raw reads(port_);
  reads.Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(reads.ReadUpTo(25), "HTTP/1.1 100 Continue\r\n\r\n");
  reads.Send("hello");
  EXPECT_THAT(reads.ReadUpTo(1), HasSubstr("HTTP/1.1 200 OK"));
  // The handler does not: no 100, and the connection closes after the answer, as the client
  // may or may not send the body.
  Raw ignores(port_);
  ignores.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string got = ignores.ReadAll();
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_TRUE(ignores.closed());
}

TEST_F(ServerTest, HalfRequestsAndIdleConnectionsBlockNobody) {
  Start();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(idle.back()->ok());
    if (i % 2 == 0) idle.back()->Send("GET /hello HTTP/1.1\r\nHost:");  // and then nothing
  }
  auto r = Http("GET", Url("/hello"), {}, "", 5000);
  EXPECT_EQ(r.status, 200) << r.error;
  // A client that vanishes before its answer is read does no harm either.
  for (int i = 0; i < 20; ++i) {
    Raw c(port_);
    c.Send("GET /slow?ms=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_EQ(Http("GET", Url("/hello")).status, 200);
}

TEST_F(ServerTest, GracefulShutdownLetsRequestsFinish) {
  Start();
  Raw idle(port_);
  ASSERT_TRUE(idle.ok());
  auto slow = std::async(std::launch::async, [&] { return Http("GET", Url("/slow?ms=700")); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return slow_started_ > 0; }));
  util::Error err = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(err.ok()) << err.Message();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.headers["connection"], "close");
  idle.ReadAll(1000ms);
  EXPECT_TRUE(idle.closed());
  EXPECT_FALSE(test_support::WaitForPort(port_, 200ms));  // no longer accepting
}

TEST_F(ServerTest, ShutdownLetsEveryRequestInFlightFinish) {
  Start();
  // Busy keep-alive connections, one with a second request queued behind the first.
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Raw>(port_));
    std::string req = "GET /slow?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n";
    if (i == 0) req += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    busy.back()->Send(req);
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return slow_started_ == 4; }));
  util::Error err = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(err.ok()) << err.Message();
  for (auto& c : busy) {
    std::string got = c->ReadAll(2000ms);
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, HasSubstr("slow done"));
    // The request queued behind is not answered: the connection closes after the first.
    EXPECT_THAT(got, Not(HasSubstr("hello")));
    EXPECT_TRUE(c->closed());
  }
}

TEST_F(ServerTest, ShutdownDeadlinePasses) {
  Start();
  auto slow = std::async(std::launch::async, [&] { return Http("GET", Url("/slow?ms=1500")); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return slow_started_ > 0; }));
  util::Error err = server_->Shutdown(std::chrono::steady_clock::now());
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The request still in progress is not cut off.
  EXPECT_EQ(slow.get().body, "slow done");
}

TEST_F(ServerTest, ShutdownWithOnlyIdleConnectionsNeedsNoTime) {
  Start();
  // Keep-alive connections that served a request, one still in its TLS-less handshake of
  // nothing at all, one half-way through a request head: none has a request in progress.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    if (i == 0) {
      idle.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(idle.back()->ReadUpTo(1), HasSubstr("HTTP/1.1 200"));
    }
    if (i == 1) idle.back()->Send("GET /hello HTTP/1.1\r\nHo");
  }
  // A deadline already passed is no error when nothing is running.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now()).ok());
  for (auto& c : idle) {
    c->ReadAll(2000ms);
    EXPECT_TRUE(c->closed());
  }
}

TEST_F(ServerTest, BlockedHandlersHoldUpNobody) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  engine_->GET("/blocked", [&](web::engine::Context& c) {
    ++blocked;
    gate.wait();
    c.Write("released");
  });
  Start();
  std::vector<std::future<test_support::HttpResponse>> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return Http("GET", Url("/blocked")); }));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return blocked == 64; })) << blocked;
  // Far more blocked handlers than cores or than any fixed pool: others are still served.
  auto r = Http("GET", Url("/hello"), {}, "", 10000);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_GE(server_->Workers(), 65);
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(w.get().body, "released");
}

TEST_F(ServerTest, PortInUse) {
  Start();
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = port_;
  Server second(opt, engine_);
  auto r = second.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(r.error().Message(), HasSubstr("in use"));
}

// A self-signed certificate and key made with the openssl tool.
struct Cert {
  test_support::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  Cert() {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
        " -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// Serves over TLS with `cert`.
void UseCert(ServerOptions& opt, const Cert& cert) {
  opt.cert_file = cert.cert;
  opt.key_file = cert.key;
}

std::string SClient(int port, const std::string& version_flag) {
  std::string cmd =
      "echo Q | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
      version_flag + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(ServerTest, TLS) {
  Cert cert;
  ServerOptions opt;
  UseCert(opt, cert);
  Start(opt);
  auto r = Http("GET", "https://127.0.0.1:" + std::to_string(port_) + "/hello");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "hello 127.0.0.1");
  // A body read by the handler through TLS; curl asks for "100 Continue" first.
  auto posted = Http("POST", "https://127.0.0.1:" + std::to_string(port_) + "/len",
                     {{"Expect", "100-continue"}}, std::string(2 << 20, 'x'));
  EXPECT_EQ(posted.body, std::to_string(2 << 20)) << posted.error;
  std::string v12 = SClient(port_, "-tls1_2");
  EXPECT_THAT(v12, HasSubstr("Protocol  : TLSv1.2"));
  EXPECT_THAT(v12, Not(HasSubstr("Cipher is (NONE)")));
  // Older protocols are refused in the handshake (the client may need its own security
  // level lowered to even offer them).
  std::string old = SClient(port_, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_THAT(old, HasSubstr("Cipher is (NONE)"));
  EXPECT_THAT(old, ::testing::AnyOf(HasSubstr("alert protocol version"),
                                    HasSubstr("no protocols available")));
}

TEST_F(ServerTest, FilesAreSentFromTheOpenFile) {
  Cert cert;
  const std::string body = BigBody();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions opt;
    if (tls) {
      UseCert(opt, cert);
    }
    Start(opt);
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/bigfile";
    auto whole = Http("GET", url);
    EXPECT_EQ(whole.status, 200) << whole.error;
    EXPECT_TRUE(whole.body == body) << whole.body.size() << " bytes";
    auto part = Http("GET", url, {{"Range", "bytes=1000000-1000009"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, body.substr(1000000, 10));
    auto parts = Http("GET", url, {{"Range", "bytes=0-1,-2"}});
    EXPECT_THAT(parts.body, HasSubstr("\r\n\r\n" + body.substr(0, 2) + "\r\n--"));
    EXPECT_THAT(parts.body, HasSubstr("\r\n\r\n" + body.substr(body.size() - 2) + "\r\n--"));
    EXPECT_EQ(parts.headers["content-length"], std::to_string(parts.body.size()));
    server_.reset();
  }
}

TEST_F(ServerTest, OnlyOneTLSFileMeansPlainHTTP) {
  Cert cert;
  ServerOptions opt;
  opt.cert_file = cert.cert;
  Start(opt);
  EXPECT_EQ(Http("GET", Url("/hello")).status, 200);
}

// A TLS file that cannot be used stops the start, naming the file and the problem.
TEST_F(ServerTest, BadTLSFilesAreNamed) {
  Cert a, b;
  test_support::TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string junk = dir.Write("junk.pem", "not a certificate").string();
  const struct {
    std::string cert, key, want;
  } cases[] = {
      {missing, a.key,
       "TLS certificate file \"" + missing + "\": cannot read: No such file or directory"},
      {junk, a.key, "TLS certificate file \"" + junk + "\": not a PEM certificate"},
      {a.key, a.cert, "TLS certificate file \"" + a.key + "\": not a PEM certificate"},  // swapped
      {a.cert, missing, "TLS key file \"" + missing + "\": cannot read: No such file or directory"},
      {a.cert, junk, "TLS key file \"" + junk + "\": not a PEM private key"},
      {a.cert, b.key,
       "TLS key file \"" + b.key + "\" does not match the certificate file \"" + a.cert + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.cert_file = c.cert;
    opt.key_file = c.key;
    Server s(opt, engine_);
    auto started = s.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error().Message(),
                ::testing::StartsWith("listen tcp 127.0.0.1:0: " + c.want));
  }
}

// A TLS client over a raw connection, for peers that stall where no HTTP client would.
class TlsRaw {
 public:
  // Connects; with `handshake` false the TLS handshake is never begun.
  TlsRaw(int port, bool handshake) : raw_(port) {
    timeval tv{10, 0};  // no read waits longer than this
    ::setsockopt(raw_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, raw_.fd());
    if (handshake) ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsRaw() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  Raw& raw() { return raw_; }
  bool Send(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads until the peer closes or 10 s pass without data; with `n`, at most n bytes.
  std::string ReadAll(size_t n = std::string::npos) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      errno = 0;
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
        continue;
      }
      closed_ = !(errno == EAGAIN || errno == EWOULDBLOCK) ||
                SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    return out;
  }
  bool closed() const { return closed_; }
  // Whether the server has sent data (or closed) within `wait`; TLS messages of its own, such
  // as session tickets, do not count.
  bool AnswerBegun(std::chrono::milliseconds wait) {
    pollfd p{raw_.fd(), POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    const int flags = ::fcntl(raw_.fd(), F_GETFL);
    ::fcntl(raw_.fd(), F_SETFL, flags | O_NONBLOCK);
    char b;
    const int n = SSL_peek(ssl_, &b, 1);
    const bool begun = n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
    ::fcntl(raw_.fd(), F_SETFL, flags);
    return begun;
  }

 private:
  Raw raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool ok_ = false;
  bool closed_ = false;
};

// One client connection, plain or TLS, for cases run both ways.
class Peer {
 public:
  Peer(int port, bool tls) {
    if (tls) {
      secure_.emplace(port, true);
    } else {
      plain_.emplace(port);
    }
  }
  bool ok() const { return secure_ ? secure_->ok() : plain_->ok(); }
  bool Send(const std::string& s) { return secure_ ? secure_->Send(s) : plain_->Send(s); }
  // Reads until the peer closes or 10 s pass without data; with `n`, at most n bytes.
  std::string ReadAll(size_t n = std::string::npos) {
    if (secure_) return secure_->ReadAll(n);
    return n == std::string::npos ? plain_->ReadAll(10s) : plain_->ReadUpTo(n);
  }
  bool closed() const { return secure_ ? secure_->closed() : plain_->closed(); }
  // Whether the server has sent something (or closed) within `wait`.
  bool AnswerBegun(std::chrono::milliseconds wait) {
    if (secure_) return secure_->AnswerBegun(wait);
    pollfd p{plain_->fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  std::optional<TlsRaw> secure_;
  std::optional<Raw> plain_;
};

// Every wait on a peer ends at its deadline, over plain connections and TLS: the connection
// closes, a stalled body read fails to the handler, and nothing stays held.
TEST_F(ServerTest, StalledPeersAreCutOffAtTheirDeadlines) {
  Cert cert;
  struct Case {
    std::string name;
    std::string send;                  // then nothing more, with the connection left open
    bool read_first_answer = false;    // the client reads one whole answer before going quiet
    bool never_read = false;           // the client reads nothing until the server gives up
    std::string want_plain, want_tls;  // the start of what the client gets
  };
  const Case cases[] = {
      {"silence", "", false, false, "", ""},
      {"half a head", "GET /hello HTTP/1.1\r\nHo", false, false, "HTTP/1.1 408 Request Timeout\r\n",
       ""},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true, false, "", ""},
      {"stalled body", "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false,
       false, "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {"stalled long body",
       "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'x'),
       false, false, "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {"answer never read", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, true,
       "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (bool tls : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + tc.name);
      ServerOptions opt;
      opt.min_workers = opt.max_workers = 1;  // a held worker would hold up everyone
      opt.header_timeout = opt.io_timeout = 1s;
      // Longer than the client waits: a deadline after the handshake still ends at its own
      // time, not at the handshake's.
      opt.handshake_timeout = 60s;
      if (tls) UseCert(opt, cert);
      Start(opt);
      Peer peer(port_, tls);
      ASSERT_TRUE(peer.ok());
      if (!tc.send.empty()) {
        ASSERT_TRUE(peer.Send(tc.send));
      }
      if (tc.read_first_answer) {
        // The answer, then the close at the idle deadline, with nothing after the answer.
        std::string first = peer.ReadAll();
        EXPECT_THAT(first, ::testing::EndsWith("\r\n\r\nhello 127.0.0.1"));
      }
      std::string got;
      if (tc.never_read) {
        // The answer has begun; its request counts until the send is given up.
        got = peer.ReadAll(1);
        ASSERT_FALSE(got.empty());
        util::Error err = server_->Shutdown(std::chrono::steady_clock::now() + 20s);
        EXPECT_TRUE(err.ok()) << err.Message();
      }
      got += peer.ReadAll();
      EXPECT_TRUE(peer.closed()) << got.substr(0, 200);
      const std::string& want = tls ? tc.want_tls : tc.want_plain;
      if (tc.read_first_answer) {
        EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got.substr(0, 200);
      } else if (want.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_THAT(got, ::testing::StartsWith(want));
      }
      if (tc.name.starts_with("stalled")) {
        // The handler got the bytes that came and the reason the rest did not.
        EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
        EXPECT_THAT(got, ::testing::EndsWith(tc.name == "stalled body"
                                                 ? "\r\n\r\n3 Connection timed out"
                                                 : "\r\n\r\n100000 Connection timed out"));
      }
      if (tc.never_read) {
        EXPECT_LT(got.size(), BigBody().size());
      } else {
        // The only worker is free for the next client.
        auto r = Http("GET", (tls ? "https" : "http") + std::string("://127.0.0.1:") +
                                 std::to_string(port_) + "/hello");
        EXPECT_EQ(r.status, 200) << r.error;
      }
      server_.reset();
    }
  }
}

// A body that falls behind its minimum rate, or is not whole by its total deadline, is cut
// off with 408 and a close, whether it stalls before the handler runs or while the handler
// reads it; a body that keeps up is read whole.
TEST_F(ServerTest, SlowBodiesAreCutOffAt408) {
  Cert cert;
  struct Case {
    std::string name;
    uint64_t min_rate;
    std::chrono::milliseconds total;
    size_t length, first;  // the declared length, and what is sent with the head
    size_t piece;          // then sent every 50 ms until the answer comes
    std::string want;      // the start of the answer
  };
  const std::string k408 = "HTTP/1.1 408 Request Timeout\r\n";
  const Case cases[] = {
      {"trickle before the handler", 1000, 0ms, 100000, 10, 1, k408},
      {"trickle while the handler reads", 200000, 0ms, 1000000, 70000, 1, k408},
      // Sent at about 16 times the minimum, so that a busy machine's slower loop stays above.
      {"steady above the rate", 20000, 0ms, 300000, 0, 16384, "HTTP/1.1 200 OK\r\n"},
      {"whole body too late", 0, 1000ms, 300000, 0, 1024, k408},
  };
  for (bool tls : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + tc.name);
      ServerOptions opt;
      opt.min_workers = opt.max_workers = 1;
      opt.io_timeout = 10s;
      opt.min_body_rate = tc.min_rate;
      opt.body_grace = 300ms;
      opt.body_timeout = tc.total;
      if (tls) UseCert(opt, cert);
      Start(opt);
      Peer peer(port_, tls);
      ASSERT_TRUE(peer.ok());
      ASSERT_TRUE(
          peer.Send("POST /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(tc.length) + "\r\n\r\n" + std::string(tc.first, 'x')));
      // Paced until the answer begins, the whole body is sent, or 20 s pass.
      size_t sent = tc.first;
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (sent < tc.length && std::chrono::steady_clock::now() < give_up) {
        if (peer.AnswerBegun(50ms)) break;
        const size_t n = std::min(tc.piece, tc.length - sent);
        if (!peer.Send(std::string(n, 'x'))) break;
        sent += n;
      }
      std::string got = peer.ReadAll();
      EXPECT_THAT(got, ::testing::StartsWith(tc.want)) << got.substr(0, 200);
      EXPECT_TRUE(peer.closed());
      if (tc.want == k408) {
        EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n408 Request Timeout"));
        EXPECT_LT(sent, tc.length);
      } else {
        EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + std::to_string(tc.length)));
      }
      // The only worker is free for the next client.
      auto r = Http("GET", (tls ? "https" : "http") + std::string("://127.0.0.1:") +
                               std::to_string(port_) + "/hello");
      EXPECT_EQ(r.status, 200) << r.error;
      server_.reset();
    }
  }
}

// A connection that ends in the middle of its upload, before any handler read it, is
// freed, and so is its place under the connection cap. The cap of three leaves room for the
// previous round's upload and the request that followed it, whose closes the server may not
// have seen yet; six leaked uploads would fill it.
TEST_F(ServerTest, UploadsEndedBeforeTheHandlerFreeTheirConnection) {
  ServerOptions opt;
  opt.max_connections = 3;
  opt.min_body_rate = 1000;
  opt.body_grace = 200ms;
  Start(opt);
  const std::string head =
      "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nxxxxxxxxxx";
  for (bool reset : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(reset ? "reset by the client" : "cut off at 408") + ", round " +
                   std::to_string(round));
      {
        Raw upload(port_);
        ASSERT_TRUE(upload.Send(head));
        if (reset) {
          // Reset once the server has begun reading the body, so the request is under way.
          ASSERT_TRUE(upload.Send("x"));
          upload.Reset();
        } else {
          EXPECT_THAT(upload.ReadAll(), ::testing::StartsWith("HTTP/1.1 408"));
        }
      }
      EXPECT_TRUE(
          test_support::WaitUntil([&] { return Http("GET", Url("/hello")).status == 200; }));
    }
  }
}

// Uploads that stall early hold no worker while they stall: the only one serves others.
TEST_F(ServerTest, StalledShortUploadsHoldNoWorker) {
  ServerOptions opt;
  opt.min_workers = opt.max_workers = 1;
  Start(opt);
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<Raw>(port_));
    stalled.back()->Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" +
                         std::string(static_cast<size_t>(i) * 100, 'x'));
  }
  auto r = Http("GET", Url("/hello"), {}, "", 10000);
  EXPECT_EQ(r.status, 200) << r.error;
  // A stalled upload that goes on is served whole.
  stalled[7]->Send(std::string(50000 - 700, 'x'));
  EXPECT_THAT(stalled[7]->ReadUpTo(1), HasSubstr("\r\n\r\n50000"));
}

// This process's resident memory, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
#define QUORV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORV_ASAN 1
#endif
#endif
#ifdef QUORV_ASAN
// The sanitizer's allocator keeps freed memory in its quarantine, whatever the program asks.
constexpr bool kSystemAllocator = false;
#else
constexpr bool kSystemAllocator = true;
#endif

// What hundreds of stalled TLS handshakes held goes back to the system once their deadline
// has closed them, not only back to the allocator. Measured in a process of its own: the
// resident memory of one that ran other tests moves with what they left behind.
TEST_F(ServerTest, MemoryOfStalledHandshakesIsGivenBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Cert cert;
        ServerOptions opt;
        UseCert(opt, cert);
        opt.handshake_timeout = 1s;
        Start(opt);
        ::malloc_trim(0);
        const long before = ResidentKiB();
        std::vector<std::unique_ptr<Raw>> stalled;
        for (int i = 0; i < 300; ++i) {
          stalled.push_back(std::make_unique<Raw>(port_));
          // A ClientHello cut short: the server holds the session it began for it.
          stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
        }
        // Once read, the handshakes hold about 100 KiB each.
        constexpr long kHeld = 20 * 1024;
        if (!test_support::WaitUntil([&] { return ResidentKiB() - before > kHeld; })) {
          std::fprintf(stderr, "held too little to tell: %ld KiB\n", ResidentKiB() - before);
          std::exit(2);
        }
        for (auto& c : stalled) {
          c->ReadAll(10s);
          if (!c->closed()) {
            std::fprintf(stderr, "a stalled handshake was not closed\n");
            std::exit(3);
          }
        }
        stalled.clear();
        const bool back = !kSystemAllocator || test_support::WaitUntil([&] {
          return ResidentKiB() - before < kHeld / 2;
        });
        std::fprintf(stderr, "%s: before %ld KiB, now %ld KiB\n", back ? "given back" : "kept",
                     before, ResidentKiB());
        std::exit(back ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "given back");
}

// Connections that never finish their TLS handshake are idle: a shutdown closes them at once.
TEST_F(ServerTest, ShutdownClosesTLSConnectionsStillInTheirHandshake) {
  Cert cert;
  ServerOptions opt;
  UseCert(opt, cert);
  Start(opt);
  TlsRaw silent(port_, false);
  TlsRaw partial(port_, false);
  ASSERT_TRUE(partial.raw().Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a record begun
  // Connections are accepted in order: once a later one is served, both wait in their
  // handshake.
  EXPECT_EQ(Http("GET", "https://127.0.0.1:" + std::to_string(port_) + "/hello").status, 200);
  // The deadline leaves that answer's last write time to complete: the client may read its
  // bytes before the server has seen the write done. Connections in their handshake would
  // hold the shutdown to the deadline and fail it.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 5s).ok());
  for (Raw* c : {&silent.raw(), &partial.raw()}) {
    c->ReadAll(10s);
    EXPECT_TRUE(c->closed());
  }
}

// Without the recovery middleware, a handler's exception of any type is a bare 500, and the
// listener serves on.
TEST_F(ServerTest, HandlerExceptionsWithoutRecoveryAreABare500) {
  engine_->GET("/throw", [](web::engine::Context& c) {
    c.Header("X-Before", "set");
    c.Write("partial");
    if (c.Query("what") == "int") throw 42;
    throw std::runtime_error("boom");
  });
  Start();
  for (std::string what : {"std", "int"}) {
    SCOPED_TRACE(what);
    auto r = Http("GET", Url("/throw?what=" + what));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.count("x-before"), 0U);
  }
  EXPECT_EQ(Http("GET", Url("/hello")).body, "hello 127.0.0.1");
}

// A client that resets its connection in the middle of an answer, from memory or from a
// file, costs nothing but that answer.
TEST_F(ServerTest, DownloadersThatVanishDoNoHarm) {
  Start();
  for (std::string path : {"/big", "/bigfile"}) {
    SCOPED_TRACE(path);
    {
      Raw c(port_);
      c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_FALSE(c.ReadUpTo(1).empty());
      linger reset{1, 0};  // the close sends a reset
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_EQ(Http("GET", Url("/hello")).body, "hello 127.0.0.1");
  }
}

// Signals that interrupt the listener's sends lose no byte of an answer.
TEST_F(ServerTest, AnswersSurviveInterruptingSignals) {
  struct sigaction act {
  }, old{};
  act.sa_handler = [](int) {};
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  Start();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      ::kill(::getpid(), SIGUSR1);
      std::this_thread::yield();
    }
  });
  const std::string body = BigBody();
  for (std::string path : {"/big", "/bigfile"}) {
    SCOPED_TRACE(path);
    auto r = Http("GET", Url(path));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
  }
  stop = true;
  storm.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace service::init::httpserver
