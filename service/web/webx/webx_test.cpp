/*
 * Checks the answer functions on an engine::Context built from a plain request, without a server.
 * ResError runs through a table of errors and then from eight threads at once. ResJSON is checked
 * for the placeholder and, through an Engine, for ending the chain; the project and user lookups
 * come last. Tests that call ResError hold a LogCapture while they answer.
 */
#include "service/web/webx/webx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/errors/errors.h"
#include "service/web/engine/engine.h"
#include "test/support/log_capture.h"

namespace service::web::webx {
namespace {

using ::test_support::JSONLines;
using ::test_support::LogCapture;
using ::test_support::Str;

engine::Request Req(std::string method, std::string target = "/quorv/x",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  engine::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(ResError, Answers) {
  errors::ResponseError wrapped;
  wrapped.Code = 7;
  wrapped.StatusCode = 503;
  // Message stays empty, so ResError fills it from this cause and the body reads "redis down".
  wrapped.ERR = util::Error::New("redis down");
  errors::ResponseError keyed;
  keyed.Code = 400;
  keyed.StatusCode = 400;
  keyed.Message = "bad";
  // A set Key changes the body to a single-entry map: {"error":"bad"}, without the code.
  keyed.Key = "error";
  struct Case {
    std::string name;
    util::Error err;
    std::optional<int> status;
    int want_status;
    std::string want_body;
    std::string want_level;  // "" when nothing is logged
  };
  // The first two rows differ only in the override, which moves the log level from warning to
  // error and leaves the body's code at 400. Rows with an empty level answer errors that carry no
  // cause.
  const Case cases[] = {
      {"plain", util::Error::New("X"), {}, 400, R"({"code":400,"message":"X"})", "warning"},
      {"plain 500", util::Error::New("X"), 500, 500, R"({"code":400,"message":"X"})", "error"},
      {"not found", errors::ErrNotFound, {}, 404, R"({"code":404,"message":"资源不存在"})", ""},
      {"empty", util::Error(), {}, 500, R"({"code":500,"message":"服务器发生错误"})", ""},
      {"wrapped 503",
       errors::ToError(wrapped),
       {},
       503,
       R"({"code":7,"message":"redis down"})",
       "error"},
      {"status override", errors::ErrNotFound, 410, 410, R"({"code":404,"message":"资源不存在"})",
       ""},
      {"key", errors::ToError(keyed), {}, 400, R"({"error":"bad"})", ""},
      {"escaped",
       util::Error::New("<a&b>"),
       {},
       400,
       R"({"code":400,"message":"\u003ca\u0026b\u003e"})",
       "warning"},
      // A response error wrapped by the business layer answers as a plain error.
      {"wrapped catalogue",
       util::Error::Wrap(errors::ErrNotFound, "获取杠点模型失败:资源不存在"),
       {},
       400,
       R"({"code":400,"message":"获取杠点模型失败:资源不存在"})",
       "warning"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs{JSONLines{}};
    engine::Context c(Req("GET"));
    ResError(c, tc.err, tc.status);
    EXPECT_EQ(c.StatusCode(), tc.want_status);
    EXPECT_EQ(c.ResponseBody(), tc.want_body);
    EXPECT_EQ(c.ResponseHeaders().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(c.GetAs<std::string>(kResBodyKey), tc.want_body);
    EXPECT_TRUE(c.IsAborted());
    auto lines = logs.Lines();
    if (tc.want_level.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT rather than EXPECT, since lines[0] is read next and must exist; a failure here ends
      // the whole test, remaining rows included.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Str(lines[0], "level"), tc.want_level);
      EXPECT_EQ(Str(lines[0], "msg"), tc.err.Message().empty() ? "redis down" : tc.err.Message());
      EXPECT_EQ(lines[0].contains("stack"), tc.want_level == "error");
    }
  }
  // The catalogue is never changed by an answer.
  EXPECT_EQ(errors::UnWrapResponse(errors::ErrNotFound)->StatusCode, 404);
}

// Each thread answers 200 times with its own text. Were ResError to write into the shared
// catalogue entry instead of a copy, one thread's text could turn up in another's body.
TEST(ResError, ConcurrentAnswersKeepTheirOwnText) {
  LogCapture logs{JSONLines{}};
  std::vector<std::thread> threads;
  // Sized before the threads start and one element per thread, so they write without a lock.
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bodies] {
      for (int k = 0; k < 200; ++k) {
        engine::Context c(Req("GET"));
        ResError(c, util::Error::New("err" + std::to_string(i)));
        // A mismatch is kept for the main thread to report after the joins; a later one overwrites
        // an earlier one.
        if (c.ResponseBody() != R"({"code":400,"message":"err)" + std::to_string(i) + "\"}") {
          bodies[i] = c.ResponseBody();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "");
}

// The value holds the placeholder twice, so stopping after the first replacement would fail: GET
// gives "p1/p1", POST leaves the text as it was.
TEST(ResJSON, ProjectPlaceholderOnlyOnGet) {
  std::map<std::string, std::string> v{{"p", "__project_id__/__project_id__"}};
  engine::Context get(Req("GET", "/quorv/x", {{"X-Request-Project", "p1"}}));
  ResJSON(get, 201, v);
  EXPECT_EQ(get.StatusCode(), 201);
  EXPECT_EQ(get.ResponseBody(), R"({"p":"p1/p1"})");
  engine::Context post(Req("POST", "/quorv/x", {{"x-request-project", "p1"}}));
  ResJSON(post, 200, v);
  EXPECT_EQ(post.ResponseBody(), R"({"p":"__project_id__/__project_id__"})");
}

TEST(ResJSON, StopsTheChain) {
  engine::Engine e;
  // Set only by the second route handler, which must not run once the first has answered through
  // ResJSON.
  bool after = false;
  e.Use([](engine::Context& c) { c.Next(); });
  e.Handle("GET", "/x",
           {[](engine::Context& c) {
              ResJSON(c, 200, std::vector<int>{1, 2});
            },
            [&](engine::Context&) { after = true; }});
  auto r = e.Serve(Req("GET", "/x"));
  EXPECT_EQ(r.body, "[1,2]");
  EXPECT_FALSE(after);
}

TEST(Request, ProjectAndUser) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The header wins over the query parameter, whatever its letter case. An empty value counts as
  // absent in both places, so the lookup moves on to the query and then to "default".
  const Case cases[] = {
      {"/x", {{"x-request-project", "h"}}, "h"},
      {"/x?x-request-project=q", {{"X-REQUEST-PROJECT", "h"}}, "h"},
      {"/x?x-request-project=q", {}, "q"},
      {"/x?x-request-project=q", {{"x-request-project", ""}}, "q"},
      {"/x?x-request-project=", {}, "default"},
      {"/x", {}, "default"},
  };
  for (const auto& tc : cases) {
    engine::Context c(Req("GET", tc.target, tc.headers));
    EXPECT_EQ(GetProjectName(c), tc.want) << tc.target;
  }
  engine::Context c(Req("GET"));
  EXPECT_EQ(GetUserID(c), "");
  // An int under the user key is no string, so the lookup gives "" instead of failing.
  c.Set(kUserIDKey, 42);
  EXPECT_EQ(GetUserID(c), "");
  c.Set(kUserIDKey, std::string("u1"));
  EXPECT_EQ(GetUserID(c), "u1");
}

}  // namespace
}  // namespace service::web::webx
