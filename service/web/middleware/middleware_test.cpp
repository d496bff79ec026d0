/*
 * Runs the middleware in a real engine and checks the answers, the captured log lines and the
 * bodies the handlers saw. The Chain fixture assembles the service's chain for one configuration
 * with Build, which must come before Do; its routes leave what they read in static members for the
 * test to inspect. The log capture gathers lines across requests, so tests that send several clear
 * it in between. The CORS, gzip and metrics tests each set up a small engine with just the
 * middleware they examine.
 */
#include "service/web/middleware/middleware.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/metrics/metrics.h"
#include "service/web/engine/engine.h"
#include "service/web/webx/webx.h"
#include "test/support/log_capture.h"

namespace service::web::middleware {
namespace {

using ::test_support::JSONLines;
using ::test_support::LogCapture;
using ::test_support::Str;
using ::testing::HasSubstr;

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper. No time stamp is set, so equal input gives equal bytes and tests can compare two
  // separate results.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  // The buffer is at least deflateBound long, so one call with Z_FINISH completes the stream. The
  // resize after it cuts the unused tail off.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  int rc;
  // Each round empties one full buffer into the result. Only Z_STREAM_END counts as success:
  // truncated or damaged input ends the loop with another code and gives "<broken>", which no
  // expected body equals.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<broken>";
}

engine::Request Req(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "") {
  engine::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.has_body = !body.empty();
  // -1 means that no length was declared, which differs from a declared length of 0 (see
  // EmptyBody). The size must be taken before the next line moves the body away.
  r.content_length = body.empty() ? -1 : static_cast<int64_t>(body.size());
  if (!body.empty()) r.body = engine::NewBytesReader(std::move(body));
  r.remote_addr = "127.0.0.1:4242";
  return r;
}

// The service's chain (trace, body copy, log, recovery under "/quorv/") with test routes:
// POST /quorv/echo answers the body it reads, GET /quorv/big a large JSON answer, GET
// /quorv/panic and /quorv/throw fail.
class Chain : public ::testing::Test {
 protected:
  void Build(config::HTTP cfg) {
    ASSERT_TRUE(engine::SetMode("test").ok());
    e_ = std::make_unique<engine::Engine>();
    e_->NoMethod({[](engine::Context& c) { webx::ResError(c, errors::ErrMethodNotAllow); }});
    e_->NoRoute({[](engine::Context& c) { webx::ResError(c, errors::ErrNotFound); }});
    auto skip = AllowPathPrefixNoSkipper({"/quorv/"});
    // The order matters. The trace id and the body copy must exist before the logger writes its
    // line, and recovery sits inside the logger so that a failed request is logged with its final
    // status 500.
    e_->Use(TraceMiddleware({skip}));
    e_->Use(CopyBodyMiddleware(cfg, {skip}));
    e_->Use(LoggerMiddleware(cfg, {skip}));
    // Recovery takes no skipper, so unlike the three before it, it also covers paths outside the
    // prefix.
    e_->Use(RecoveryMiddleware());
    auto echo = [](engine::Context& c) {
      seen_body_.clear();
      // The limit of 2^40 bytes is far above any body used here, so whatever shortens seen_body_
      // is the work of the copy middleware and not of this read.
      EXPECT_TRUE(c.ReadBodyUpTo(int64_t{1} << 40, &seen_body_).ok());
      webx::ResJSON(c, 200, std::map<std::string, int64_t>{{"n", int64_t(seen_body_.size())}});
    };
    e_->POST("/quorv/echo", echo);
    e_->POST("/other/echo", echo);
    e_->GET("/quorv/sized", [](engine::Context& c) {
      // The JSON string adds two quotes to the n letters, so n=98 makes an answer of 100 bytes and
      // n=4998 one of 5000.
      webx::ResJSON(c, 200, std::string(std::stoul(c.Query("n")), 'a'));
    });
    e_->GET("/quorv/panic", [](engine::Context&) { Panic("boom"); });
    e_->GET("/quorv/throw", [](engine::Context& c) {
      // Output is already written when the exception leaves the handler. The 500 answer must
      // replace it, since the test expects the error JSON alone.
      c.Write("partial");
      throw std::runtime_error("plain throw");
    });
    // Another exception is thrown and caught while the first one is handled; "throw;" then
    // sends the first one on.
    e_->GET("/quorv/rethrow", [](engine::Context&) {
      try {
        throw std::logic_error("outer");
      } catch (...) {
        try {
          throw std::runtime_error("inner");
        } catch (const std::exception&) {
        }
        throw;
      }
    });
    e_->GET("/quorv/at", [](engine::Context&) { (void)std::vector<int>().at(1); });
    e_->GET("/quorv/int", [](engine::Context&) { throw 42; });
    // Holds its request (and so its body copy) until released.
    e_->POST("/quorv/hold", [](engine::Context& c) {
      // Tells the test that the handler is running and its body copy is held. A promise can be set
      // only once, so the test must assign fresh ones before using this route.
      holding_.set_value();
      release_.get_future().wait();
      c.Write("held");
    });
    e_->POST("/quorv/logbody", [](engine::Context& c) {
      // The logger takes the body from this key in preference to the copy, so a handler can choose
      // what is logged.
      c.Set(webx::kLoggerReqBodyKey, std::string("replaced"));
      c.Write("ok");
    });
  }
  engine::Response Do(engine::Request r) { return e_->Serve(std::move(r)); }

  LogCapture logs_{JSONLines{}};
  std::unique_ptr<engine::Engine> e_;
  // Static, so that route lambdas without a capture can reach them. Their values outlast a single
  // test, so a test has to set what it relies on.
  static inline std::string seen_body_;
  static inline std::promise<void> holding_, release_;
};

TEST_F(Chain, TraceIdsOnlyUnderThePrefix) {
  Build({});
  auto r = Do(Req("POST", "/quorv/echo", {{"X-Request-Id", "abc"}}, "{}"));
  EXPECT_EQ(r.headers.Get("X-Trace-Id"), "abc");
  auto lines = logs_.With("[http]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Str(lines[0], "trace_id"), "abc");
  EXPECT_EQ(Str(lines[0], "tag"), "__request__");

  logs_.Clear();
  r = Do(Req("GET", "/quorv/sized?n=1"));
  std::string id = r.headers.Get("X-Trace-Id");
  // Without X-Request-Id an id is made up that carries the process id, and the answer and the log
  // line must show the same one.
  EXPECT_THAT(id, ::testing::StartsWith("trace-id-" + std::to_string(getpid()) + "-"));
  EXPECT_EQ(Str(logs_.With("[http]").at(0), "trace_id"), id);

  logs_.Clear();
  seen_body_.clear();
  // Outside "/quorv/" the 404 is answered as usual, but the given request id is not echoed and no
  // line is logged.
  r = Do(Req("GET", "/other", {{"X-Request-Id", "abc"}}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"message":"资源不存在"})");
  EXPECT_FALSE(r.headers.Has("X-Trace-Id"));
  // Outside the prefix the body is not copied (a gzip body stays compressed).
  r = Do(Req("POST", "/other/echo", {{"Content-Encoding", "gzip"}}, Gzip("hello")));
  EXPECT_EQ(seen_body_, Gzip("hello"));
  EXPECT_TRUE(logs_.Lines().empty());

  // The route exists for GET only. A request refused with 405 still passes the whole chain, so it
  // has a trace id and a log line.
  r = Do(Req("POST", "/quorv/sized"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"code":405,"message":"方法不被允许"})");
  EXPECT_TRUE(r.headers.Has("X-Trace-Id"));
  EXPECT_EQ(Str(logs_.With("[http]").at(0), "res_status"), "405");
}

TEST_F(Chain, LogLineFields) {
  config::HTTP cfg;
  cfg.MaxLoggerLength = 4096;
  Build(cfg);
  Do(Req("POST", "/quorv/echo?a=1",
         {{"Authorization", "Bearer secret-token"},
          {"proxy-authorization", "Basic secret-token"},
          {"Cookie", "session=secret-token"},
          {"accept", "text/a"},
          {"User-Agent", "ua/1"},
          {"X-Forwarded-For", "9.8.7.6"},
          {"Accept", "text/b"},
          {"Content-Type", "application/json"}},
         R"({"k":1})"));
  auto lines = logs_.With("[http]");
  ASSERT_EQ(lines.size(), 1u);
  auto& l = lines[0];
  EXPECT_TRUE(std::regex_match(Str(l, "msg"),
                               std::regex(R"(\[http\] /quorv/echo-POST-9\.8\.7\.6-200\(\d+ms\))")))
      << Str(l, "msg");
  EXPECT_EQ(Str(l, "level"), "info");
  EXPECT_EQ(Str(l, "ip"), "9.8.7.6");
  EXPECT_EQ(Str(l, "method"), "POST");
  EXPECT_EQ(Str(l, "url"), "/quorv/echo?a=1");
  EXPECT_EQ(Str(l, "proto"), "HTTP/1.1");
  EXPECT_EQ(Str(l, "user_agent"), "ua/1");
  EXPECT_EQ(Str(l, "content_length"), "7");
  EXPECT_EQ(Str(l, "body"), R"({"k":1})");
  EXPECT_EQ(Str(l, "res_status"), "200");
  EXPECT_EQ(Str(l, "res_length"), "7");
  EXPECT_EQ(Str(l, "res_body"), R"({"n":7})");
  EXPECT_EQ(Str(l, "user_id"), "");
  std::string header = Str(l, "header");
  // Names canonical and sorted, the values of one name together in their order.
  EXPECT_EQ(header,
            "map[Accept:[text/a text/b] Authorization:[******] Content-Type:[application/json] "
            "Cookie:[******] Proxy-Authorization:[******] User-Agent:[ua/1] "
            "X-Forwarded-For:[9.8.7.6]]");
  // Looks through every captured line, not just the request line, so a credential that slips into
  // some other message fails the test as well.
  for (const auto& line : logs_.Lines()) {
    EXPECT_THAT(boost::json::serialize(line), ::testing::Not(HasSubstr("secret-token")));
  }
}

// A request that declares its body empty, as the listener passes it on.
engine::Request EmptyBody(std::string method) {
  engine::Request r = Req(std::move(method), "/quorv/echo", {{"Content-Length", "0"}});
  // Req leaves -1 for a request without a body; 0 is a length the client declared.
  r.content_length = 0;
  return r;
}

TEST_F(Chain, LoggedBodies) {
  struct Case {
    std::string name;
    int max_logger_length;
    engine::Request req;
    std::string body, res_body;  // "<absent>" when the field must be missing
  };
  // A limit of 0 shuts out any body with content, yet an empty one still fits and is logged as an
  // empty string for POST and PUT. With 4096, the 5000-byte answer is left out entirely rather
  // than cut. The logged body is the inflated copy, so the gzip row shows 15 bytes of JSON.
  std::vector<Case> cases = {
      {"0: nothing non-empty", 0, Req("POST", "/quorv/echo", {}, "0123456789"), "<absent>",
       "<absent>"},
      {"0: an empty POST body is logged empty", 0, EmptyBody("POST"), "", "<absent>"},
      {"0: an empty PUT body is logged empty", 0, EmptyBody("PUT"), "", "<absent>"},
      {"0: a POST declaring no length has an empty body", 0, Req("POST", "/quorv/echo"), "",
       "<absent>"},
      {"0: no body logged for GET", 0, Req("GET", "/quorv/sized?n=0"), "<absent>", "<absent>"},
      {"4096: small both", 4096, Req("POST", "/quorv/echo", {}, "0123456789"), "0123456789",
       R"({"n":10})"},
      {"4096: 5000-byte answer left out", 4096, Req("GET", "/quorv/sized?n=4998"), "<absent>",
       "<absent>"},
      {"4096: 100-byte answer whole", 4096, Req("GET", "/quorv/sized?n=98"), "<absent>",
       "\"" + std::string(98, 'a') + "\""},
      {"multipart never", 4096,
       Req("POST", "/quorv/echo", {{"Content-Type", "Multipart/Form-Data; boundary=x"}}, "abc"),
       "<absent>", R"({"n":3})"},
      {"PUT not routed still logged", 4096, Req("PUT", "/quorv/echo", {}, "abc"), "abc",
       R"({"code":405,"message":"方法不被允许"})"},
      {"handler's replacement body", 4096, Req("POST", "/quorv/logbody", {}, "abc"), "replaced",
       "<absent>"},
      {"gzip body inflated", 4096,
       Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, Gzip(R"({"zipped":true})")),
       R"({"zipped":true})", R"({"n":15})"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::HTTP cfg;
    cfg.MaxLoggerLength = tc.max_logger_length;
    // Every row brings its own limit, so the chain is built anew; clearing the log afterwards
    // leaves exactly one request line to find.
    Build(cfg);
    logs_.Clear();
    Do(std::move(tc.req));
    auto lines = logs_.With("[http]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Str(lines[0], "body"), tc.body);
    EXPECT_EQ(Str(lines[0], "res_body"), tc.res_body);
  }
}

TEST_F(Chain, BodyCopyLimitsAndBrokenGzip) {
  config::HTTP cfg;
  cfg.MaxContentLength = 1000;
  Build(cfg);
  Do(Req("POST", "/quorv/echo", {}, std::string(5000, 'x')));
  EXPECT_EQ(seen_body_, std::string(1000, 'x'));
  // A small gzip body that inflates far beyond the limit is cut at the limit.
  std::string bomb = Gzip(std::string(512 << 10, 'z'));
  // Makes sure the compressed body alone is below the limit of 1000, so the cut that follows can
  // only come from counting inflated bytes.
  ASSERT_LT(bomb.size(), 1000u);
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, bomb));
  EXPECT_EQ(seen_body_, std::string(1000, 'z'));
  // Not gzip at all, or declared otherwise: the raw bytes.
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, "not gzip"));
  EXPECT_EQ(seen_body_, "not gzip");
  // The encoding name is compared with its case: "GZIP" is not recognised, and the handler gets
  // the compressed bytes unchanged.
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "GZIP"}}, Gzip("abc")));
  EXPECT_EQ(seen_body_, Gzip("abc"));
  // A valid header followed by garbage: what inflated before the break.
  std::string good = Gzip(std::string(300, 'q'));
  // The last eight bytes of a gzip stream are its checksum and length. They are dropped and a byte
  // in the middle is flipped; how much inflates before that shows is not fixed, so only the upper
  // bound is checked.
  std::string broken = good.substr(0, good.size() - 8);
  broken[broken.size() / 2] ^= 0x55;
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, broken));
  EXPECT_LE(seen_body_.size(), 300u);
  // Two gzip members in a row inflate as one stream.
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, Gzip("ab") + Gzip("cd")));
  EXPECT_EQ(seen_body_, "abcd");
}

// A body as a connection gives it: a few bytes per read, optionally failing after `fail_at`
// bytes; counts what the chain took.
class WireLikeReader : public engine::BodyReader {
 public:
  WireLikeReader(std::string bytes, size_t fail_at = std::string::npos)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // Fails once exactly fail_at_ bytes have been handed out. The default npos is never reached,
    // so such a reader ends normally.
    if (taken_ == fail_at_) return util::Error::New("connection reset by peer");
    // Takes the least of what is asked for, seven bytes, what is left and the distance to the
    // failure point. At the end of the bytes that is 0, which marks the end of the body. Seven
    // does not divide 1000 (142 * 7 = 994), so a caller that must stop at 1000 has to ask for just
    // 6 in its last read.
    n = std::min({n, size_t{7}, bytes_.size() - taken_, fail_at_ - taken_});
    std::memcpy(buf, bytes_.data() + taken_, n);
    taken_ += n;
    return n;
  }
  size_t taken() const { return taken_; }

 private:
  std::string bytes_;
  size_t fail_at_;
  size_t taken_ = 0;
};

// A body no route reads is read only as far as its log line can use; inflating stops at 100
// times the compressed bytes; the copies in flight share one budget, past which a request is
// answered 503 without reading its body further.
TEST_F(Chain, BodyCopiesStayWithinTheirMemory) {
  config::HTTP cfg;
  cfg.MaxLoggerLength = 100;
  // 200 MiB is above every body in this test, so neither the inflated body nor the 150 MiB ones
  // are cut by this limit, and the other bounds show.
  cfg.MaxContentLength = int64_t{200} << 20;
  Build(cfg);
  for (const char* method : {"POST", "PUT"}) {  // no route, no such method
    SCOPED_TRACE(method);
    auto reader = std::make_shared<WireLikeReader>(std::string(100000, 'x'));
    engine::Request r = Req(method, std::string(method) == "PUT" ? "/quorv/echo" : "/quorv/none");
    r.has_body = true;
    r.content_length = 100000;
    r.body = reader;
    auto res = Do(std::move(r));
    EXPECT_EQ(res.status, std::string(method) == "PUT" ? 405 : 404);
    // MaxLoggerLength is 100, and one byte more is enough to tell that the body is too long to
    // log.
    EXPECT_LE(reader->taken(), 101u);
  }

  // Repeated letters shrink far more than a hundredfold, so 20 MiB of them would pass the ratio
  // bound if inflated fully.
  const std::string bomb = Gzip(std::string(20 << 20, 'z'));
  Do(Req("POST", "/quorv/echo", {{"Content-Encoding", "gzip"}}, bomb));
  EXPECT_GT(seen_body_.size(), bomb.size());
  // The two extra blocks of 64 KiB leave room for output that was produced before the ratio was
  // checked.
  EXPECT_LE(seen_body_.size(), 100 * bomb.size() + 2 * 65536) << "inflated beyond the ratio";

  const std::string big(150 << 20, 'b');  // two of them pass the 256 MiB budget
  holding_ = {};
  release_ = {};
  std::thread held([&] { Do(Req("POST", "/quorv/hold", {}, big)); });
  // Waits until the first copy of 150 MiB is complete and held. Without this the second request
  // might come first and find the budget free.
  holding_.get_future().wait();
  auto refused = Do(Req("POST", "/quorv/echo", {}, big));
  // The refused request has to run before this release, while 150 + 150 = 300 MiB would be needed.
  // The release in turn must precede the join, or the held handler would wait forever.
  release_.set_value();
  held.join();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"code":503,"message":"服务繁忙，请稍后重试"})");
  auto served = Do(Req("POST", "/quorv/echo", {}, big));  // the budget came back
  EXPECT_EQ(served.status, 200);
}

TEST_F(Chain, BodyIsReadFromTheWireOnlyUpToTheLimit) {
  config::HTTP cfg;
  cfg.MaxContentLength = 1000;
  Build(cfg);
  struct Case {
    std::string name, encoding, body;
    size_t fail_at;
    std::string want;
    size_t max_taken;
  };
  const std::string text = std::string(3000, 'x');
  const std::string zipped = Gzip(std::string(400, 'a') + std::string(2000, 'b'));
  // The limit counts inflated bytes: 400 of "a" leave room for 600 of the 2000 "b". A failure at
  // byte 300 still gives the handler those 300 bytes and the answer 200. Text after a complete
  // gzip stream is dropped, and what inflated before it stays.
  const Case cases[] = {
      {"plain, cut at the limit", "", text, std::string::npos, std::string(1000, 'x'), 1000},
      {"gzip, inflated up to the limit", "gzip", zipped, std::string::npos,
       std::string(400, 'a') + std::string(600, 'b'), 1000},
      {"read error: the bytes before it", "", text, 300, std::string(300, 'x'), 300},
      {"read error inside gzip: what inflated", "gzip", Gzip(std::string(50, 'c')) + "garbage",
       std::string::npos, std::string(50, 'c'), 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reader = std::make_shared<WireLikeReader>(tc.body, tc.fail_at);
    engine::Request r = Req("POST", "/quorv/echo", {{"Content-Encoding", tc.encoding}});
    // The length stays at -1, so the chain learns where the body ends only by reading it.
    r.has_body = true;
    r.body = reader;
    // A marker that no body equals, so a handler that never ran is not mistaken for one that saw
    // an empty body.
    seen_body_ = "<not run>";
    EXPECT_EQ(Do(std::move(r)).status, 200);
    EXPECT_EQ(seen_body_, tc.want);
    EXPECT_LE(reader->taken(), tc.max_taken);
  }
}

TEST_F(Chain, DefaultLimitIs64MiB) {
  Build({});
  // Sends 100 bytes more than 64 MiB; the copy must end at the limit and the request still reach
  // its handler.
  Do(Req("POST", "/quorv/echo", {}, std::string((64 << 20) + 100, 'x')));
  EXPECT_EQ(seen_body_.size(), size_t{64} << 20);
}

TEST_F(Chain, PanicsBecome500WithStack) {
  Build({});
  for (std::string path : {"/quorv/panic", "/quorv/throw"}) {
    SCOPED_TRACE(path);
    logs_.Clear();
    auto r = Do(Req("GET", path));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":500,"message":"服务器发生错误"})");
    auto panics = logs_.With("[panic]");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(Str(panics[0], "level"), "error");
    EXPECT_EQ(Str(panics[0], "msg"),
              path == "/quorv/panic" ? "[panic]: boom" : "[panic]: plain throw");
    std::string stack = Str(panics[0], "stack");
    // The stack opens with a frame line such as "file.cpp:12 (0x4af0)": file, line and program
    // counter in hexadecimal.
    EXPECT_TRUE(std::regex_search(stack, std::regex(R"(^\S+:\d+ \(0x[0-9a-f]+\)\n)"))) << stack;
    EXPECT_EQ(Str(logs_.With("[http]").at(0), "res_status"), "500");
  }
  // Thrown through Panic, the stack starts at the throwing line of this file.
  logs_.Clear();
  Do(Req("GET", "/quorv/panic"));
  std::string stack = Str(logs_.With("[panic]").at(0), "stack");
  // The first frame must be the route's lambda in this file. The stack also quotes source text, so
  // rewording that route breaks the next check.
  EXPECT_THAT(stack.substr(0, stack.find('\n')), HasSubstr("middleware_test.cpp:"));
  EXPECT_THAT(stack, HasSubstr("Panic(\"boom\");"));
}

// The first frame of `stack`: "file:line (pc)\n\tfunction: source".
std::string FirstFrame(const std::string& stack) {
  // A frame takes two lines, so the cut is made at the second newline. With fewer newlines, find
  // gives npos and the whole text is returned.
  return stack.substr(0, stack.find('\n', stack.find('\n') + 1));
}

// Every exception, not only those thrown through Panic, is reported with the stack of its
// throw point, on whichever thread it is thrown.
TEST_F(Chain, RecoveryStackStartsWhereTheExceptionWasThrown) {
  Build({});
  struct Case {
    std::string path, value;
    std::string first;   // the first frame's source line, when it is this file's
    std::string marker;  // else a frame that only the throw point's stack has
  };
  // The expected text is the end of the source line in Build that throws, so the two must be
  // changed together. In the rethrow row the inner exception is thrown later, yet the stack must
  // still belong to the outer one.
  const Case cases[] = {
      {"/quorv/throw", "[panic]: plain throw", "throw std::runtime_error(\"plain throw\");", ""},
      {"/quorv/rethrow", "[panic]: outer", "throw std::logic_error(\"outer\");", ""},
      {"/quorv/int", "[panic]: unknown exception", "{ throw 42; });", ""},
      // thrown inside the standard library, whose own frames come first
      {"/quorv/at", "[panic]: vector::_M_range_check", "",
       "vector<int, std::allocator<int> >::_M_range_check"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    logs_.Clear();
    EXPECT_EQ(Do(Req("GET", tc.path)).status, 500);
    auto panics = logs_.With("[panic]");
    ASSERT_EQ(panics.size(), 1u);
    // Only the start is compared, because the library's range error goes on with details after the
    // function name.
    EXPECT_THAT(Str(panics[0], "msg"), ::testing::StartsWith(tc.value));
    const std::string stack = Str(panics[0], "stack");
    if (!tc.first.empty()) {
      EXPECT_THAT(FirstFrame(stack), ::testing::ContainsRegex("^[^\n]*middleware_test\\.cpp:"))
          << stack;
      EXPECT_THAT(FirstFrame(stack), ::testing::EndsWith(tc.first)) << stack;
    } else {
      // The recovery handler's frames come after the throwing ones.
      EXPECT_LT(stack.find(tc.marker), stack.find("mw_recover.cpp")) << stack;
    }
  }

  // Two threads throwing at once each get their own throw point.
  logs_.Clear();
  // Four requests on each of two threads give the eight panic lines counted below. The message
  // tells which route a line came from, and its first frame must belong to that same route.
  auto run = [this](const char* path) {
    for (int i = 0; i < 4; ++i) Do(Req("GET", path));
  };
  std::thread a(run, "/quorv/throw"), b(run, "/quorv/rethrow");
  a.join();
  b.join();
  auto panics = logs_.With("[panic]");
  ASSERT_EQ(panics.size(), 8u);
  for (const auto& p : panics) {
    const bool plain = Str(p, "msg") == "[panic]: plain throw";
    EXPECT_THAT(FirstFrame(Str(p, "stack")),
                ::testing::EndsWith(plain ? "throw std::runtime_error(\"plain throw\");"
                                          : "throw std::logic_error(\"outer\");"));
  }
}

TEST(Skippers, PrefixesAndOrder) {
  engine::Context c(Req("GET", "/quorv/x"));
  EXPECT_FALSE(AllowPathPrefixNoSkipper({"/a/", "/quorv/"})(c));
  // Prefixes are compared with their case, so "/QUORV/" does not cover "/quorv/x" and the request
  // is skipped.
  EXPECT_TRUE(AllowPathPrefixNoSkipper({"/QUORV/"})(c));
  EXPECT_TRUE(AllowPathPrefixNoSkipper({})(c));
  EXPECT_FALSE(SkipHandler(c, {}));
  int calls = 0;
  // Counts its calls and always says skip. With two of them in the list a count of 1 shows that
  // the second is not asked.
  SkipperFunc yes = [&](engine::Context&) { return ++calls, true; };
  EXPECT_TRUE(SkipHandler(c, {yes, yes}));
  EXPECT_EQ(calls, 1);
}

// ---- CORS ------------------------------------------------------------------------------

engine::Response Cors(const CORSConfig& cfg, engine::Request req) {
  auto h = CORSMiddleware(cfg);
  // The function returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
  // here.
  EXPECT_TRUE(h.ok());
  engine::Engine e;
  e.Use(*h);
  e.GET("/quorv/x", [](engine::Context& c) { c.Write("x"); });
  // Gives OPTIONS a handler of its own, so a preflight that the middleware let through would show
  // "options handler" in place of an empty body.
  e.Handle("OPTIONS", "/quorv/x", {[](engine::Context& c) { c.Write("options handler"); }});
  return e.Serve(std::move(req));
}

TEST(CORS, Requests) {
  // Written untidily on purpose of the checks: the origin has capitals and a trailing space, and
  // methods and headers are in mixed case. The preflight row expects them tidied, as "GET,POST"
  // and "Content-Type,X-Request-Id". The request's own Origin is not lower-cased, so the
  // capitalised one gets 403.
  CORSConfig listed{
      {"https://App.Example.com "}, {"get", "Post"}, {"content-type", "x-request-id"}, false, 0};
  CORSConfig star{{"*"}, {"GET"}, {}, true, 600};
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    CORSConfig cfg;
    std::string method;
    H headers;
    int status;
    std::string body;
    H want;  // exact values; "" means absent
  };
  // A request without an Origin, or whose Origin names its own Host, is no cross-origin request
  // and passes without any of the headers. A preflight ends in the middleware with 204, and a
  // refused origin with 403, both with an empty body.
  const Case cases[] = {
      {"no origin", listed, "GET", {}, 200, "x", {{"Access-Control-Allow-Origin", ""}}},
      {"same host",
       listed,
       "GET",
       {{"Origin", "http://svc:8080"}, {"Host", "svc:8080"}},
       200,
       "x",
       {{"Access-Control-Allow-Origin", ""}}},
      {"refused",
       listed,
       "GET",
       {{"Origin", "https://evil.example.com"}},
       403,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"not lower-cased on the request side",
       listed,
       "GET",
       {{"Origin", "https://App.Example.com"}},
       403,
       "",
       {}},
      {"listed simple",
       listed,
       "GET",
       {{"Origin", "https://app.example.com"}},
       200,
       "x",
       {{"Access-Control-Allow-Origin", "https://app.example.com"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Credentials", ""}}},
      {"listed preflight",
       listed,
       "OPTIONS",
       {{"Origin", "https://app.example.com"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", "https://app.example.com"},
        {"Access-Control-Allow-Methods", "GET,POST"},
        {"Access-Control-Allow-Headers", "Content-Type,X-Request-Id"},
        {"Access-Control-Max-Age", ""}}},
      {"star preflight",
       star,
       "OPTIONS",
       {{"Origin", "https://any.example.org"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "600"},
        {"Vary", ""}}},
      {"star simple",
       star,
       "GET",
       {{"Origin", "https://any.example.org"}},
       200,
       "x",
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Credentials", "true"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine::Request r;
    r.method = tc.method;
    r.target = "/quorv/x";
    for (const auto& [k, v] : tc.headers) r.headers.Add(k, v);
    auto res = Cors(tc.cfg, std::move(r));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    for (const auto& [k, v] : tc.want) EXPECT_EQ(res.headers.Get(k), v) << k;
  }
  // A listed-origin preflight varies on all three request headers.
  engine::Request pre;
  pre.method = "OPTIONS";
  pre.target = "/quorv/x";
  pre.headers.Add("Origin", "https://app.example.com");
  // Get would return just the first Vary field, so all of them are fetched, in the order they were
  // added.
  EXPECT_THAT(Cors(listed, std::move(pre)).headers.Values("Vary"),
              ::testing::ElementsAre("Origin", "Access-Control-Request-Method",
                                     "Access-Control-Request-Headers"));
}

TEST(CORS, StartupRefusals) {
  struct Case {
    std::vector<std::string> origins;
    std::string error;
  };
  const Case cases[] = {
      {{}, "conflict settings: all origins disabled"},
      {{"example.com"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"https://a.com", "ftp://b.com"},
       "bad origin: origins must contain '*' or include http://,https://"},
      {{"http://*.a.com"}, ""},
      {{"*"}, ""},
  };
  for (const auto& tc : cases) {
    auto h = CORSMiddleware({tc.origins, {}, {}, false, 0});
    EXPECT_EQ(h.ok() ? "" : h.error().Message(), tc.error);
  }
}

// ---- gzip ------------------------------------------------------------------------------

TEST(Gzip, Answers) {
  GZIPConfig cfg{{".png"}, {"/quorv/raw"}};
  engine::Engine e;
  e.Use(GzipMiddleware(cfg));
  std::string big;
  // The rows are alike, so the text compresses well below the quarter of its size that is checked
  // further down.
  for (int i = 0; i < 20000; ++i) big += "{\"row\":" + std::to_string(i) + "},";
  auto h = [&](engine::Context& c) {
    // Set in advance to show that the middleware adds its own Vary field behind this one and does
    // not replace it.
    c.Header("Vary", "Origin");
    // This is the plain length. A compressed answer must carry the compressed length instead,
    // which the loop checks against the body really sent.
    c.Header("Content-Length", std::to_string(big.size()));
    c.Write(big);
  };
  e.GET("/quorv/data", h);
  e.GET("/quorv/img.png", h);
  e.GET("/quorv/raw/data", h);
  e.GET("/quorv/dir.png/data", h);
  e.GET("/quorv/empty", [](engine::Context& c) { c.AbortWithStatus(204); });
  struct Case {
    std::string target, accept;
    bool compressed;
  };
  const Case cases[] = {
      {"/quorv/data", "gzip, deflate", true}, {"/quorv/data", "", false},
      {"/quorv/data", "br", false},           {"/quorv/img.png", "gzip", false},
      {"/quorv/dir.png/data", "gzip", true},  // the extension is the last segment's
      {"/quorv/raw/data", "gzip", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.accept);
    engine::Request r;
    r.method = "GET";
    r.target = tc.target;
    if (!tc.accept.empty()) r.headers.Add("Accept-Encoding", tc.accept);
    auto res = e.Serve(std::move(r));
    EXPECT_EQ(res.headers.Get("Content-Encoding"), tc.compressed ? "gzip" : "");
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
    if (tc.compressed) {
      EXPECT_LT(res.body.size(), big.size() / 4);
      EXPECT_EQ(Gunzip(res.body), big);
      EXPECT_THAT(res.headers.Values("Vary"), ::testing::ElementsAre("Origin", "Accept-Encoding"));
    } else {
      EXPECT_EQ(res.body, big);
    }
  }
  engine::Request r;
  r.method = "GET";
  r.target = "/quorv/empty";
  r.headers.Add("Accept-Encoding", "gzip");
  auto res = e.Serve(std::move(r));
  EXPECT_EQ(res.status, 204);
  // An answer without a body is not compressed: even an empty gzip stream has a header and
  // trailer, which a 204 may not carry.
  EXPECT_FALSE(res.headers.Has("Content-Encoding"));
}

// Every request counts under its own route, method and status, however many combinations
// one thread has seen (more than it keeps at hand), and a path no route matches counts as
// "unmatched", a method outside the usual ones as "OTHER".
TEST(Metrics, EveryRequestCountsUnderItsOwnLabels) {
  engine::Engine e;
  e.Use(MetricsMiddleware());
  constexpr int kRoutes = 30;
  for (int i = 0; i < kRoutes; ++i) {
    const std::string path = "/mt/r" + std::to_string(i);
    // The query chooses the status, so one route can be counted under several.
    auto answer = [](engine::Context& c) { c.Status(std::stoi(c.Query("s"))); };
    e.GET(path, answer);
    e.POST(path, answer);
    e.Handle("BREW", path, {answer});
  }
  std::map<std::string, int> want;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kRoutes; ++i) {
      for (const char* method : {"GET", "POST", "BREW"}) {
        for (int status : {200, 404, 503}) {
          // Skips by remainder, so the counts differ: remainder 0 is sent once, 1 twice and 2
          // three times. For route 0, status 200 gives 2 % 3 = 2 and three requests, while 404
          // gives 4 % 3 = 1 and two.
          if ((i + status / 100) % 3 < round) continue;  // some combinations fewer times
          const std::string path = "/mt/r" + std::to_string(i);
          e.Serve(Req(method, path + "?s=" + std::to_string(status)));
          const std::string m = std::string(method) == "BREW" ? "OTHER" : method;
          ++want[fmt::format(R"(quorv_http_requests_total{{route="{}",method="{}",status="{}"}})",
                             path, m, status)];
        }
      }
    }
  }
  e.Serve(Req("GET", "/mt/nowhere"));
  const std::string text = service::metrics::Default().Expose();
  for (const auto& [series, n] : want) {
    // The newline closes the number; without it an expected 2 would also match 20.
    EXPECT_THAT(text, HasSubstr(series + " " + std::to_string(n) + "\n")) << series;
  }
  // The text ends after the space, so the series must exist but its count is left open.
  EXPECT_THAT(
      text,
      HasSubstr(R"(quorv_http_requests_total{route="unmatched",method="GET",status="404"} )"));
}

}  // namespace
}  // namespace service::web::middleware
