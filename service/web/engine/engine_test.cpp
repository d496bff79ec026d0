/*
 * Checks routing, handler chains, request accessors and mode handling by running requests in
 * memory, without a socket. Req builds the request and Engine::Serve returns the finished response
 * for comparison. The EngineTest fixture supplies a prepared set of routes, while the other tests
 * build just the engine or context they need. The mode is global to the process, so tests that
 * create an engine set it first instead of relying on what an earlier test left.
 */
#include "service/web/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace service::web::engine {
namespace {

// The fixed peer address is what the ClientIP cases expect when no usable forwarding header is
// given.
Request Req(std::string method, std::string target, Headers h = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(h);
  r.remote_addr = "10.1.2.3:5555";
  return r;
}

// An engine with a middleware that records its run, a group route, a param route and a
// catch-all, answering "<pattern>|<params>".
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetMode("test").ok());
    e_ = std::make_unique<Engine>();
    // Installed before the group and routes below, since they copy the middleware present at the
    // time. The counter shows whether a request went through the chain, and the header shows
    // whether its effect reached the response.
    e_->Use([this](Context& c) {
      ++middleware_runs_;
      c.Header("X-Mw", "1");
      c.Next();
    });
    e_->NoRoute({[](Context& c) { c.Write("no route " + std::to_string(c.StatusCode())); }});
    e_->NoMethod({[](Context& c) { c.Write("no method " + std::to_string(c.StatusCode())); }});
    // A route here has at most one of the two parameters, and the missing one adds nothing, so
    // both can be appended without a check.
    auto echo = [](Context& c) { c.Write(c.FullPath() + "|" + c.Param("id") + c.Param("any")); };
    auto g = e_->Group("/quorv");
    g.GET("/excel/quorv", echo);
    // Registered ahead of "/items/new" on purpose for the check: the static route has to win by
    // rank, not by order.
    g.GET("/items/:id", echo);
    g.GET("/items/new", echo);
    e_->GET("/quorv/swagger/*any", echo);
    e_->POST("/quorv/excel/upload", echo);
  }
  std::unique_ptr<Engine> e_;
  int middleware_runs_ = 0;
};

TEST_F(EngineTest, Routing) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
    bool middleware;
  };
  // In the last row ":id" refuses the empty segment, and the alternative "/quorv/items" matches
  // nothing either, so the answer is 404 and not a redirect. The HEAD row shows that a GET route
  // does not answer HEAD.
  const Case cases[] = {
      {"GET", "/quorv/excel/quorv", 200, "/quorv/excel/quorv|", "", true},
      {"GET", "/quorv/excel/quorv?x=1", 200, "/quorv/excel/quorv|", "", true},
      {"GET", "/quorv/items/42", 200, "/quorv/items/:id|42", "", true},
      {"GET", "/quorv/items/new", 200, "/quorv/items/new|", "", true},  // static wins
      {"GET", "/quorv/swagger/index.html", 200, "/quorv/swagger/*any|/index.html", "", true},
      {"GET", "/quorv/swagger/a/b.js", 200, "/quorv/swagger/*any|/a/b.js", "", true},
      {"GET", "/quorv/swagger/", 200, "/quorv/swagger/*any|/", "", true},
      // trailing slash: redirect without middleware, query kept
      {"GET", "/quorv/excel/quorv/", 301, "", "/quorv/excel/quorv", false},
      {"GET", "/quorv/excel/quorv/?a=b", 301, "", "/quorv/excel/quorv?a=b", false},
      {"POST", "/quorv/excel/upload/", 307, "", "/quorv/excel/upload", false},
      {"GET", "/quorv/swagger", 301, "", "/quorv/swagger/", false},
      // method checking, then not found, both through the middleware
      {"POST", "/quorv/excel/quorv", 405, "no method 405", "", true},
      {"HEAD", "/quorv/excel/quorv", 405, "no method 405", "", true},
      {"GET", "/other", 404, "no route 404", "", true},
      {"GET", "/", 404, "no route 404", "", true},
      {"GET", "/QUORV/excel/quorv", 404, "no route 404", "", true},   // no case correction
      {"GET", "/quorv//excel/quorv", 404, "no route 404", "", true},  // no path cleaning
      {"GET", "/quorv/items/", 404, "no route 404", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // The engine is shared by all rows, so the count has to start afresh for each.
    middleware_runs_ = 0;
    Response r = e_->Serve(Req(tc.method, tc.target));
    EXPECT_EQ(r.status, tc.status);
    // Redirects to a GET carry a small HTML body, so those rows compare the location instead.
    if (tc.location.empty()) {
      EXPECT_EQ(r.body, tc.body);
    } else {
      EXPECT_EQ(r.headers.Get("Location"), tc.location);
    }
    EXPECT_EQ(middleware_runs_, tc.middleware ? 1 : 0);
    EXPECT_EQ(r.headers.Has("X-Mw"), tc.middleware);
  }
}

// Routes match the decoded path, so the pattern holds a real space, while the redirect must repeat
// "%20" as the client sent it.
TEST_F(EngineTest, RedirectLocationStaysEscaped) {
  e_->GET("/a b/c", [](Context& c) { c.Write(c.Path()); });
  Response ok = e_->Serve(Req("GET", "/a%20b/c"));
  EXPECT_EQ(ok.body, "/a b/c");
  Response r = e_->Serve(Req("GET", "/a%20b/c/"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/a%20b/c");
}

// Abort keeps the later handlers from running but does not unwind the earlier ones: the first
// middleware still resumes after Next, which puts ">a" at the end of the trace.
TEST(Chain, NextAndAbortOrder) {
  ASSERT_TRUE(SetMode("release").ok());
  Engine e;
  std::string trace;
  e.Use([&](Context& c) {
    trace += "a<";
    c.Next();
    trace += ">a";
  });
  e.Use([&](Context& c) {
    trace += "b";
    c.Abort();
    EXPECT_TRUE(c.IsAborted());
  });
  e.GET("/x", [&](Context&) { trace += "handler"; });
  e.Serve(Req("GET", "/x"));
  EXPECT_EQ(trace, "a<b>a");
}

// Values set by middleware are visible to the handler further down the same chain. Asking for a
// different type gives an empty result, not a conversion.
TEST(Chain, KeyValueStoreAndRequestContext) {
  ASSERT_TRUE(SetMode("release").ok());
  Engine e;
  e.Use([](Context& c) {
    c.Set("k", std::string("v"));
    c.Next();
  });
  e.GET("/x", [](Context& c) {
    EXPECT_EQ(c.GetAs<std::string>("k"), "v");
    EXPECT_FALSE(c.GetAs<int>("k").has_value());  // another type
    EXPECT_FALSE(c.Get("missing").has_value());
    c.Write("ok");
  });
  EXPECT_EQ(e.Serve(Req("GET", "/x")).body, "ok");
}

TEST(ContextTest, ClientIP) {
  struct Case {
    std::string xff, xrealip, want;
  };
  // The first X-Forwarded-For entry wins, but only if the whole list parses; otherwise X-Real-Ip
  // is tried as a single address, then the peer address without its port.
  const Case cases[] = {
      {"", "", "10.1.2.3"},
      {"1.1.1.1", "", "1.1.1.1"},
      {" 1.1.1.1 , 2.2.2.2", "3.3.3.3", "1.1.1.1"},
      {"1.1.1.1, junk", "3.3.3.3", "3.3.3.3"},  // not all entries are addresses
      {"junk", "", "10.1.2.3"},
      {"", "2001:db8::1", "2001:db8::1"},
      {"", "a, 3.3.3.3", "10.1.2.3"},
  };
  for (const auto& tc : cases) {
    Headers h;
    if (!tc.xff.empty()) h.Set("x-forwarded-for", tc.xff);
    if (!tc.xrealip.empty()) h.Set("X-Real-Ip", tc.xrealip);
    Context c(Req("GET", "/", h));
    EXPECT_EQ(c.ClientIP(), tc.want) << tc.xff << " / " << tc.xrealip;
  }
  Request v6 = Req("GET", "/");
  // An IPv6 peer is written in brackets, and both the brackets and the port must be removed.
  v6.remote_addr = "[::1]:8080";
  EXPECT_EQ(Context(std::move(v6)).ClientIP(), "::1");
}

TEST(ContextTest, RequestParts) {
  Headers h;
  h.Add("Content-Type", "a");
  // The escaped slash decodes to a real one, so "p%2Fq" turns into two path segments. The raw
  // query stays as sent, while Query decodes "+" to a space and "%41" to "A".
  Context c(Req("GET", "/p%2Fq/r?x-request-project=p+1&b=%41&c", h));
  EXPECT_EQ(c.Path(), "/p/q/r");
  EXPECT_EQ(c.RawQuery(), "x-request-project=p+1&b=%41&c");
  EXPECT_EQ(c.Query("x-request-project"), "p 1");
  EXPECT_EQ(c.Query("b"), "A");
  EXPECT_EQ(c.Query("c"), "");
  EXPECT_EQ(c.GetHeader("CONTENT-TYPE"), "a");
  EXPECT_EQ(c.Proto(), "HTTP/1.1");
  // -1 means nothing was written yet; an empty write still counts as a write and moves the size to
  // 0.
  EXPECT_EQ(c.Size(), -1);
  c.Write("");
  EXPECT_EQ(c.Size(), 0);
}

TEST(Mode, ValuesAndFailureText) {
  for (const char* ok : {"", "debug", "release", "test"}) EXPECT_TRUE(SetMode(ok).ok()) << ok;
  // The loop ends on "test", so this call shows that an empty value really switches back to
  // "debug".
  EXPECT_TRUE(SetMode("").ok());
  EXPECT_EQ(Mode(), "debug");
  // Values are compared exactly, with no case folding and no trimming.
  for (const char* bad : {"Release", "prod", " debug"}) {
    util::Error err = SetMode(bad);
    ASSERT_FALSE(err.ok()) << bad;
    EXPECT_THAT(err.Message(),
                ::testing::HasSubstr(std::string(bad) + " (available mode: debug release test)"));
  }
  EXPECT_TRUE(SetMode("test").ok());
}

TEST(Mode, DebugWritesDiagnosticLines) {
  ASSERT_TRUE(SetMode("debug").ok());
  ::testing::internal::CaptureStdout();
  {
    // Built inside the capture because the constructor itself prints the mode warning.
    Engine e;
    e.GET("/a", [](Context&) {});
    e.Serve(Req("GET", "/a/"));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("\"debug\" mode"));
  // The method is padded to six columns and followed by a space, hence four spaces after "GET".
  EXPECT_THAT(out, ::testing::HasSubstr("GET    /a"));
  EXPECT_THAT(out, ::testing::HasSubstr("redirecting request 301: /a/ --> /a"));
  ASSERT_TRUE(SetMode("release").ok());
  ::testing::internal::CaptureStdout();
  {
    Engine e;
    e.GET("/a", [](Context&) {});
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace service::web::engine
