#include "service/api/api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "service/api/testing/fixture.h"
#include "service/init/redisdb/redis_client.h"
#include "test/support/ports.h"
#include "test/support/scoped_env.h"

namespace service::api {
namespace {

using testing::ApiFixture;
using testing::Captured;
using ::testing::HasSubstr;
using testing::Item;
using testing::Reply;
using ::testing::StartsWith;

// True when the header was sent under exactly this (canonical) name.
bool SentAs(const Captured& c, const std::string& name) {
  for (const auto& [k, v] : c.headers) {
    if (k == name) return true;
  }
  return false;
}

// --- the verbs ---------------------------------------------------------------------

struct VerbCase {
  const char* name;
  const char* method;
  bool body;
  bool keeps_caller_auth;
  bool checks_status;
  std::function<RespResult(client&, URL, Header&, const Data&, Target)> call;
};

RespResult ErrOnly(util::Error e) { return {nullptr, std::move(e)}; }

const VerbCase kVerbs[] = {
    {"Get", "GET", false, true, true,
     [](client& c, URL u, Header& h, const Data&, Target t) { return ErrOnly(c.Get(u, h, t)); }},
    {"GetResp", "GET", false, false, false,
     [](client& c, URL u, Header& h, const Data&, Target t) { return c.GetResp(u, h, t); }},
    {"Post", "POST", true, false, true,
     [](client& c, URL u, Header& h, const Data& d, Target t) {
       return ErrOnly(c.Post(u, h, d, t));
     }},
    {"PostResp", "POST", true, false, false,
     [](client& c, URL u, Header& h, const Data& d, Target t) { return c.PostResp(u, h, d, t); }},
    {"Put", "PUT", true, false, true,
     [](client& c, URL u, Header& h, const Data& d, Target t) {
       return ErrOnly(c.Put(u, h, d, t));
     }},
    {"PutResp", "PUT", true, false, false,
     [](client& c, URL u, Header& h, const Data& d, Target t) { return c.PutResp(u, h, d, t); }},
    {"Patch", "PATCH", true, false, true,
     [](client& c, URL u, Header& h, const Data& d, Target t) {
       return ErrOnly(c.Patch(u, h, d, t));
     }},
    {"patch", "PATCH", true, false, true,
     [](client& c, URL u, Header& h, const Data& d, Target t) { return c.patch(u, h, d, t); }},
    {"PatchResp", "PATCH", true, false, false,
     [](client& c, URL u, Header& h, const Data& d, Target t) { return c.PatchResp(u, h, d, t); }},
    {"Delete", "DELETE", false, false, true,
     [](client& c, URL u, Header& h, const Data&, Target t) { return ErrOnly(c.Delete(u, h, t)); }},
    {"delete", "DELETE", false, false, true,
     [](client& c, URL u, Header& h, const Data&, Target t) { return c.delete_(u, h, t); }},
    {"DeleteResp", "DELETE", false, false, false,
     [](client& c, URL u, Header& h, const Data&, Target t) { return c.DeleteResp(u, h, t); }},
};

TEST_F(ApiFixture, VerbsSendTheirMethodURLHeadersAndBody) {
  for (const auto& v : kVerbs) {
    SCOPED_TRACE(v.name);
    srv->Clear();
    srv->Answer(testing::ItemReply());
    URL url{"http", srv->host(), "core/x/a b/\xC3\xBC?;=@$!", "b=1+2&a=%26"};
    Header h{{"Authorization", "Mine"}, {"x-custom", "v"}};
    Item out;
    Data body = Item{"1", "<b>&"};
    auto [resp, err] = v.call(*api, url, h, body, &out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(out.Name, "seven");

    Captured c = srv->last();
    EXPECT_EQ(c.method, v.method);
    EXPECT_EQ(c.target, "/core/x/a%20b/%C3%BC%3F;=@$%21?b=1+2&a=%26");
    for (const char* name : {"X-Request-Project", "Content-Type", "Request-Type", "Accept",
                             "Authorization", "X-Custom"}) {
      EXPECT_TRUE(SentAs(c, name)) << name;
    }
    EXPECT_EQ(c.Header("X-Request-Project"), "default");
    EXPECT_EQ(c.Header("Content-Type"), "application/json");
    EXPECT_EQ(c.Header("Request-Type"), "service");
    EXPECT_EQ(c.Header("Accept"), "application/json");
    EXPECT_EQ(c.Header("Authorization"), v.keeps_caller_auth ? "Mine" : "Bearer tok");
    EXPECT_EQ(c.body, v.body ? R"({"id":"1","name":"\u003cb\u003e\u0026"})" : "");
    // The caller's map is completed in place.
    EXPECT_EQ(h["x-request-project"], "default");
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["Request-Type"], "service");
    EXPECT_EQ(h["Authorization"], v.keeps_caller_auth ? "Mine" : "Bearer tok");

    // The status rule: checked verbs fail with the trimmed body, the others hand it back.
    srv->Answer(Reply{500, {{"Content-Type", "text/plain"}}, "  boom \n"});
    Header h2;
    auto [resp2, err2] = v.call(*api, url, h2, body, nullptr);
    if (v.checks_status) {
      ASSERT_TRUE(err2);
      EXPECT_EQ(err2.Message(), "boom");
    } else {
      EXPECT_FALSE(err2) << err2.Message();
      ASSERT_TRUE(resp2);
      EXPECT_EQ(resp2->StatusCode, 500);
      EXPECT_EQ(resp2->Body, "  boom \n");
    }
  }
}

// Every verb x target x status: the verbs that return the response return it as received
// (status, headers and body bytes, also where a list answer could be decoded as it
// arrives), and every verb decodes a success answer into its target.
TEST_F(ApiFixture, ResponsesAreReturnedAsReceived) {
  const std::string list = R"([{"id":"5","name":"n"}])";
  const std::string object = R"({"id":"5","name":"n"})";
  enum Kind { kList, kObject, kNone };
  for (const auto& v : kVerbs) {
    const std::set<std::string_view> kReturning = {"GetResp", "PostResp",   "PutResp", "PatchResp",
                                                   "patch",   "DeleteResp", "delete"};
    const bool returns = kReturning.contains(v.name);
    for (Kind kind : {kList, kObject, kNone}) {
      for (int status : {200, 203, 204, 404}) {
        SCOPED_TRACE(::testing::Message() << v.name << " target " << kind << " status " << status);
        const std::string body = status == 204 ? "" : kind == kObject ? object : list;
        srv->Answer(Reply{status, {{"Content-Type", "application/json"}, {"X-Answer", "a"}}, body});
        std::vector<Item> items;
        Item item;
        Target target = kind == kList ? Target(&items) : kind == kObject ? Target(&item) : nullptr;
        Header h;
        auto [resp, err] = v.call(*api, api->MakeURL(Service::kCore, "core/x"), h, Data{}, target);
        const bool fails = v.checks_status && status == 404;
        if (fails) {
          ASSERT_TRUE(err);
          EXPECT_EQ(err.Message(), body);
        } else {
          EXPECT_FALSE(err) << err.Message();
        }
        if (returns) {
          ASSERT_TRUE(resp);
          EXPECT_EQ(resp->StatusCode, status);
          EXPECT_EQ(resp->Get("X-Answer"), "a");
          EXPECT_EQ(resp->Get("Content-Type"), "application/json");
          EXPECT_EQ(resp->Body, body);
        }
        const bool decoded = status == 200 || status == 203;
        EXPECT_EQ(items.size(), decoded && kind == kList ? 1u : 0u);
        EXPECT_EQ(item.Id, decoded && kind == kObject ? "5" : "");
      }
    }
  }
}

// The capture server acts as the proxy; the platform's address is a loopback port nothing
// listens on, so a request that bypasses the proxy fails to connect.
TEST_F(ApiFixture, ProxyVariablesInEitherCase) {
  const std::string proxy = "http://" + srv->host();
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool proxied;
  } cases[] = {
      {{{"http_proxy", proxy.c_str()}}, true},
      {{{"HTTP_PROXY", proxy.c_str()}}, true},
      {{{"HTTP_PROXY", proxy.c_str()}, {"REQUEST_METHOD", "GET"}}, false},  // CGI
      {{{"HTTP_PROXY", proxy.c_str()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxy.c_str()}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy.c_str()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", proxy.c_str()}}, false},
  };
  auto platform = NewRecord("127.0.0.1:1", 5);
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.vars) label += std::string(k) + "=" + v + " ";
    SCOPED_TRACE(label);
    srv->Clear();
    srv->Answer(testing::ItemReply());
    util::Error err;
    {
      // Only this case's variables, for the call alone.
      test_support::ScopedEnv env;
      for (const char* name :
           {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
        env.Unset(name);
      }
      for (const auto& [name, value] : c.vars) env.Set(name, value);
      Header h;
      Item out;
      err = platform->Get(platform->MakeURL(Service::kCore, "core/x"), h, &out);
    }
    auto reqs = srv->requests();
    if (c.proxied) {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].target, "http://127.0.0.1:1/core/x");
    } else {
      EXPECT_TRUE(err);
      EXPECT_TRUE(reqs.empty());
    }
  }
}

// An id reaches the platform as one path segment, exactly as given.
TEST_F(ApiFixture, IdsReachThePlatformAsOneSegment) {
  struct {
    const char* id;
    const char* target;
  } cases[] = {
      {"a/b", "/core/node/_id/a%2Fb"},   {"..", "/core/node/_id/%2E%2E"},
      {".", "/core/node/_id/%2E"},       {"../x", "/core/node/_id/..%2Fx"},
      {"100%", "/core/node/_id/100%25"}, {"a?b=1", "/core/node/_id/a%3Fb=1"},
      {"a#b", "/core/node/_id/a%23b"},   {"a b", "/core/node/_id/a%20b"},
  };
  for (const auto& c : cases) {
    srv->Clear();
    srv->Answer(testing::ItemReply());
    Header h;
    Item out;
    ASSERT_FALSE(api->FindNodeById(h, c.id, &out)) << c.id;
    auto reqs = srv->requests();
    ASSERT_EQ(reqs.size(), 1u) << c.id;
    EXPECT_EQ(reqs[0].target, c.target) << c.id;
  }
  // A path is sent as built: its dot segments are not resolved on the way.
  srv->Clear();
  Header h;
  ASSERT_FALSE(api->Get(URL{"http", srv->host(), "core/a/./../b", ""}, h, nullptr));
  ASSERT_EQ(srv->requests().size(), 1u);
  EXPECT_EQ(srv->requests()[0].target, "/core/a/./../b");
}

// Redirects: GET follows (to http and https only, ten at most, without the token to another
// host); after another method a 303 is fetched with a GET without a body, and any other
// redirect is the answer.
TEST_F(ApiFixture, RedirectsNeverRepeatAMethod) {
  testing::CaptureServer other;
  const std::string away = "http://" + other.host() + "/away";
  other.Answer(testing::ItemReply());
  auto redirect = [&](int status, std::string location) {
    srv->SetHandler([=](const Captured& c) {
      if (c.path == "/core/x") return Reply{status, {{"Location", location}}, "moved"};
      return testing::ItemReply();
    });
  };
  URL url = api->MakeURL(Service::kCore, "core/x");
  Data body = Item{"1", "b"};

  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto call = [&](Header& h, Item* out) {
      std::string m = method;
      if (m == "POST") return api->PostResp(url, h, body, out);
      if (m == "PATCH") return api->PatchResp(url, h, body, out);
      return api->DeleteResp(url, h, out);
    };
    for (int status : {301, 302, 307, 308}) {
      srv->Clear();
      redirect(status, "/core/y");
      Header h;
      Item out;
      auto [resp, err] = call(h, &out);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(resp->StatusCode, status);
      EXPECT_EQ(resp->Body, "moved");
      EXPECT_EQ(srv->requests().size(), 1u) << status;
    }
    srv->Clear();
    redirect(303, "/core/y");
    Header h;
    Item out;
    auto [resp, err] = call(h, &out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(out.Name, "seven");
    auto reqs = srv->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/core/y");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");

    other.Clear();
    redirect(303, away);
    Header h2;
    auto [resp2, err2] = call(h2, &out);
    ASSERT_FALSE(err2) << err2.Message();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].method, "GET");
    EXPECT_EQ(other.requests()[0].Header("Authorization"), "");
  }
  // A checked verb fails on a redirect it does not follow, with the answer's text.
  redirect(307, "/core/y");
  Header h;
  util::Error err = api->Post(url, h, body, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "moved");

  // GET follows, keeping the token on the same host only.
  srv->Clear();
  redirect(302, "/core/y");
  Item out;
  ASSERT_FALSE(api->Get(url, h, &out));
  EXPECT_EQ(out.Name, "seven");
  ASSERT_EQ(srv->requests().size(), 2u);
  EXPECT_EQ(srv->requests()[1].Header("Authorization"), "Bearer tok");
  other.Clear();
  redirect(301, away);
  ASSERT_FALSE(api->Get(url, h, &out));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].Header("Authorization"), "");

  // Not to other schemes, and not forever.
  redirect(302, "file:///etc/passwd");
  EXPECT_TRUE(api->Get(url, h, &out));
  srv->Clear();
  srv->SetHandler([](const Captured&) { return Reply{302, {{"Location", "/core/x"}}, ""}; });
  EXPECT_TRUE(api->Get(url, h, &out));
  EXPECT_EQ(srv->requests().size(), 11u);  // the first and ten redirects
}

// A failure's body is kept up to 64 KiB for its message; a success body read into memory
// is bounded by the client's limit; a list decoded as it arrives is not.
TEST_F(ApiFixture, BodiesAreBounded) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  const std::string head(kErrorBodyKeptBytes, 'e');
  for (size_t extra : {size_t{0}, size_t{1}, size_t{5} << 20}) {
    SCOPED_TRACE(extra);
    srv->Answer(Reply{404, {{"Content-Type", "text/plain"}}, head + std::string(extra, 'x')});
    Header h;
    util::Error err = api->Get(url, h, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              extra == 0 ? head : head + "…[" + std::to_string(extra) + " bytes dropped]");
    auto [resp, rerr] = api->GetResp(url, h, nullptr);
    ASSERT_FALSE(rerr);
    EXPECT_EQ(resp->StatusCode, 404);
    EXPECT_EQ(resp->Body.substr(0, head.size()), head);
  }

  api->SetMaxBodyBytes(100);
  const std::string item = R"({"id":"1","name":")" + std::string(100, 'n') + R"("})";
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, item});
  Header h;
  Item out;
  util::Error err = api->Get(url, h, &out);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("response body exceeds 100 bytes"));
  EXPECT_EQ(out.Id, "");
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, "[" + item + "," + item + "]"});
  std::vector<Item> list;
  EXPECT_FALSE(api->Get(url, h, &list));
  EXPECT_EQ(list.size(), 2u);
  api->SetMaxBodyBytes(kMaxBufferedBodyBytes);
}

TEST_F(ApiFixture, CallerHeadersWinOverDefaults) {
  Header h{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}, {"Accept", "text/csv"}};
  SetToken("p1", "Basic", testing::kFar, "p1tok");
  ASSERT_FALSE(api->Post(api->MakeURL(Service::kCore, "core/x"), h, "plain <text>", nullptr));
  Captured c = srv->last();
  EXPECT_EQ(c.Header("Content-Type"), "text/plain");
  EXPECT_EQ(c.Header("Accept"), "text/csv");
  EXPECT_EQ(c.Header("X-Request-Project"), "p1");
  EXPECT_EQ(c.Header("Authorization"), "Basic p1tok");
  EXPECT_EQ(c.body, "plain <text>");

  // Other spellings of a header name count as that header.
  struct Case {
    bool post;
    const char* auth;
  };
  for (const Case& c : {Case{true, "Bearer tok"}, Case{false, "mine"}}) {
    Header lower{{"authorization", "mine"}, {"content-type", "text/plain"}};
    auto url = api->MakeURL(Service::kCore, "core/x");
    ASSERT_FALSE(c.post ? api->Post(url, lower, "t", nullptr) : api->Get(url, lower, nullptr));
    EXPECT_EQ(srv->last().Header("Authorization"), c.auth);
    EXPECT_EQ(srv->last().Header("Content-Type"), "text/plain");
    EXPECT_EQ(lower.count("Content-Type"), 0u);
  }

  // Without a JSON Content-Type no Accept is invented.
  Header h2{{"Content-Type", "text/plain"}};
  ASSERT_FALSE(api->Get(api->MakeURL(Service::kCore, "core/x"), h2, nullptr));
  EXPECT_FALSE(srv->last().HasHeader("Accept"));
}

TEST_F(ApiFixture, BodiesThatCannotBeSentFailBeforeSending) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  struct Case {
    const char* name;
    Data data;
    Header headers;
    const char* error;
  };
  const Case cases[] = {
      {"number", Data(42), {}, "unsupported request body type"},
      {"record without JSON type",
       Data(Item{"1", "x"}),
       {{"Content-Type", "text/plain"}},
       "needs a JSON Content-Type"},
      {"NaN", Data(std::vector<double>{std::nan("")}), {}, "unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = c.headers;
    auto err = api->Post(url, h, c.data, nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(srv->requests().empty());

  // A stream is sent as read; a byte vector unchanged.
  std::istringstream in(std::string(100000, 'z'));
  Header h;
  ASSERT_FALSE(api->Put(url, h, Data(&in), nullptr));
  EXPECT_EQ(srv->last().body, std::string(100000, 'z'));
  Item rec{"2", "by pointer"};
  ASSERT_FALSE(api->Put(url, h, &rec, nullptr));
  EXPECT_EQ(srv->last().body, R"({"id":"2","name":"by pointer"})");
  ASSERT_FALSE(api->Put(url, h, Data(std::vector<uint8_t>{0, 1, 255}), nullptr));
  EXPECT_EQ(srv->last().body, std::string("\0\1\xff", 3));
}

TEST_F(ApiFixture, StatusRules) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  Header h;
  srv->Answer(Reply{204, {}, ""});
  EXPECT_FALSE(api->Get(url, h, nullptr));

  Item out;
  srv->Answer(Reply{205, {{"Content-Type", "application/json"}}, R"({"id":"5"})"});
  auto err = api->Get(url, h, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"({"id":"5"})");
  EXPECT_EQ(out.Id, "5");  // decoded although the status fails

  srv->Answer(Reply{404, {{"Content-Type", "text/plain"}}, "  not found\n"});
  err = api->Get(url, h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not found");

  srv->Answer(Reply{500, {}, "x"});
  auto [resp, rerr] = api->GetResp(url, h, nullptr);
  EXPECT_FALSE(rerr);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 500);

  // Only JSON and XML media types are decoded; byte targets take any success body.
  out = {};
  srv->Answer(Reply{200, {{"Content-Type", "text/plain"}}, R"({"id":"9"})"});
  EXPECT_FALSE(api->Get(url, h, &out));
  EXPECT_EQ(out.Id, "");
  std::vector<char> raw;
  EXPECT_FALSE(api->Get(url, h, &raw));
  EXPECT_EQ(std::string(raw.begin(), raw.end()), R"({"id":"9"})");
  // XML media types are decoded as XML (more in xml_test.cpp).
  srv->Answer(Reply{200, {{"Content-Type", "application/xml"}}, "<item><id>9</id></item>"});
  EXPECT_FALSE(api->Get(url, h, &out));
  EXPECT_EQ(out.Id, "9");
}

TEST_F(ApiFixture, BadAnswersGiveClearErrors) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the whole message: each fault says what it is
  };
  const Case cases[] = {
      {"not JSON", Reply{200, {{"Content-Type", "application/json"}}, "<html>oops</html>"},
       "invalid character '<' at offset 0: syntax error"},
      {"cut short", Reply{200, {{"Content-Type", "application/json"}}, R"([{"id":"1"},{"id)"},
       "unexpected end of JSON input"},
      {"wrong shape", Reply{200, {{"Content-Type", "application/json"}}, R"({"id":"1"})"},
       "json: cannot unmarshal object into value of type list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->Answer(c.reply);
    Header h;
    std::vector<Item> out;
    auto err = api->Get(url, h, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }

  // Too slow: the whole exchange is bounded by Timeout.
  auto slow = NewRecord(srv->host(), 1);
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, "{}", 0, 2500});
  Header h;
  auto err = slow->Get(url, h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("timed out"));

  // Nobody listening.
  auto nowhere = NewRecord("127.0.0.1:" + std::to_string(test_support::ReservePort()), 5);
  err = nowhere->Get(nowhere->MakeURL(Service::kCore, "core/x"), h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("Get \"http://127.0.0.1:"));

  // A header value that would split the request.
  Header evil{{"x-request-project", "default"}, {"X-Evil", "a\r\nInjected: 1"}};
  err = api->Get(url, evil, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("invalid header field value"));
}

// --- tokens ------------------------------------------------------------------------

TEST_F(ApiFixture, TokenCacheFollowsTheClock) {
  int64_t now = 1000;
  api->SetClock([&now] { return now; });
  URL url = api->MakeURL(Service::kCore, "core/x");
  auto auth = [&]() {
    Header h{{"x-request-project", "p"}};
    auto err = api->Post(url, h, nullptr, nullptr);
    EXPECT_FALSE(err) << err.Message();
    return srv->last().Header("Authorization");
  };

  SetToken("p", "Bearer", 1005, "first");
  EXPECT_EQ(auth(), "Bearer first");
  SetToken("p", "Bearer", testing::kFar, "second");
  EXPECT_EQ(auth(), "Bearer first");  // expires at now+5: still used without a read
  now = 1001;                         // now the cached token expires at now+4
  EXPECT_EQ(auth(), "Bearer second");

  // A token read with an expiry in the past is used once, then read again.
  SetToken("p", "Bearer", 10, "past");
  now = 5'000'000'000;
  EXPECT_EQ(auth(), "Bearer past");
  SetToken("p", "Bearer", 10, "past2");
  EXPECT_EQ(auth(), "Bearer past2");
}

TEST_F(ApiFixture, TokenLookupFailuresSendNothing) {
  URL url = api->MakeURL(Service::kCore, "core/x");
  Header h{{"x-request-project", "nobody"}};
  auto err = api->Get(url, h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "no token for project \"nobody\" in the Redis hash authToken: redis: nil");
  EXPECT_TRUE(err.Is(redisdb::Nil));

  redis_->Cli({"HSET", "authToken", "broken", "{not json"});
  Header h2{{"x-request-project", "broken"}};
  err = api->Get(url, h2, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("token解析错误: "));
  EXPECT_TRUE(srv->requests().empty());

  // Fixed in Redis: the next call reads again and succeeds.
  SetToken("broken", "Bearer", testing::kFar, "ok");
  EXPECT_FALSE(api->Get(url, h2, nullptr));

  // Redis unreachable.
  auto res = api->FindToken("default");
  ASSERT_TRUE(res.ok());
  redis_->Stop();
  auto down = api->FindToken("other");
  redis_->Start();
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Message(), StartsWith("token查询错误: "));
}

// A stand-in for Redis on loopback that takes one connection and answers each command with
// the bulk string `answer`: the first `at_once` commands straight away, the next one only
// once the test releases it (until then it sits received and unanswered, a state the test
// can wait for), and any later ones straight away again.
class HeldRedis {
 public:
  explicit HeldRedis(std::string answer, int at_once = 0)
      : answer_(std::move(answer)), at_once_(at_once) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("HeldRedis: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldRedis() {
    Release();
    ::shutdown(listen_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    ::close(listen_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until the held command has come; false on time-out.
  bool WaitReceived(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return received_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  // A RESP array of bulk strings is whole when its count line and two lines per element
  // have come.
  static bool Whole(const std::string& in) {
    if (in.empty() || in[0] != '*' || in.find("\r\n") == std::string::npos) return false;
    const long elements = std::strtol(in.c_str() + 1, nullptr, 10);
    long lines = 0;
    for (size_t at = 0; (at = in.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    return lines >= 1 + 2 * elements;
  }
  void Serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[512];
    ssize_t n = 1;
    // The client sends one command and waits for its answer before the next.
    while (n > 0) {
      while (!Whole(in) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, n);
      if (!Whole(in)) break;  // the client went
      in.clear();
      {
        std::unique_lock lock(mu_);
        if (commands_++ == at_once_) {
          received_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return released_; });
        }
      }
      const std::string reply = "$" + std::to_string(answer_.size()) + "\r\n" + answer_ + "\r\n";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::string answer_;
  int at_once_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int commands_ = 0;
  bool received_ = false, released_ = false;
};

// A token lookup holds only its own project: while Redis holds back one project's answer,
// a cached project's token comes at once and the client's lock is free; a second lookup of
// the held project waits for the first and uses its token instead of asking Redis again.
TEST_F(ApiFixture, TokenLookupsWaitOnlyForTheirOwnProject) {
  HeldRedis held(R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":"held"})",
                 /*at_once=*/1);
  redisdb::Options o;
  o.Addrs = {held.addr()};
  o.PoolSize = 1;
  Config cfg;
  cfg.Host = srv->host();
  auto rcli = std::make_shared<redisdb::RedisClient>(o);
  client c(rcli, cfg);
  ASSERT_TRUE(c.FindToken("cached").ok());

  auto slow = std::async(std::launch::async, [&] { return c.FindToken("slow"); });
  // (No ASSERT until the answer is released: the lookups must be let go whatever fails.)
  EXPECT_TRUE(held.WaitReceived(std::chrono::seconds(10))) << "the lookup never reached Redis";
  auto again = std::async(std::launch::async, [&] { return c.FindToken("slow"); });
  auto cached = std::async(std::launch::async, [&] { return c.FindToken("cached"); });
  EXPECT_EQ(cached.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a cached token waited for another project's Redis call";
  const bool free_while_waiting = c.TryLock();
  if (free_while_waiting) c.Unlock();
  EXPECT_TRUE(free_while_waiting) << "the client's lock is held across a Redis call";

  held.Release();
  for (auto* f : {&slow, &again, &cached}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto token = f->get();
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ((*token)->AccessToken, "held");
  }
  EXPECT_EQ(held.Commands(), 2) << "the held project's token was read from Redis twice";
}

// Made-up project names leave no cache entries behind; a token found later is cached.
TEST_F(ApiFixture, MissingTokensLeaveNoEntry) {
  ASSERT_TRUE(api->FindToken("default").ok());
  for (int i = 0; i < 100; ++i) {
    auto r = api->FindToken("made-up-" + std::to_string(i));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(redisdb::Nil));
  }
  EXPECT_EQ(api->CachedProjects(), 1u);
  SetToken("made-up-7", "Bearer", testing::kFar, "late");
  auto found = api->FindToken("made-up-7");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->AccessToken, "late");
  EXPECT_EQ(api->CachedProjects(), 2u);
}

TEST_F(ApiFixture, StalledTLSHandshakeGivesUpAfterTenSeconds) {
  // The capture server accepts the connection but never answers the TLS hello.
  Config cfg;
  cfg.Schema = "https";
  cfg.Host = srv->host();
  cfg.Timeout = 40;
  client tls(*rcli_, cfg);
  Header h;
  auto t0 = std::chrono::steady_clock::now();
  auto err = tls.Get(tls.MakeURL(Service::kCore, "core/x"), h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("TLS handshake timeout"));
  // Well before the whole-exchange limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(ApiFixture, ConcurrentCallsOfManyProjects) {
  for (int p = 0; p < 4; ++p) {
    SetToken("p" + std::to_string(p), "Bearer", testing::kFar, "t" + std::to_string(p));
  }
  srv->SetHandler([](const Captured& c) {
    // Echo the project and the token the call authenticated with.
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"id":")" + c.Header("X-Request-Project") + R"(","name":")" +
                     c.Header("Authorization") + R"("})"};
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string project = "p" + std::to_string((t + i) % 4);
        Header h{{"x-request-project", project}};
        Item out;
        auto err = api->Get(api->MakeURL(Service::kCore, "core/x"), h, &out);
        if (err || out.Id != project || out.Name != "Bearer t" + project.substr(1)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(srv->requests().size(), 80u);
}

// --- lists decoded as they arrive ------------------------------------------------------

// A list of records is decoded while the answer arrives; whatever the answer, the outcome is
// the one of decoding the whole body.
TEST_F(ApiFixture, ListAnswersEndAsTheWholeBodyDecodes) {
  std::string big = "[";
  for (int i = 0; i < 50000; ++i) {
    big += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","name":"asset 井)" +
           std::to_string(i) + R"(","extra":[1,{"a":"]"}]})";
  }
  big += "]";
  const std::string bodies[] = {
      big,
      big.substr(0, big.size() / 2),  // cut short
      big + " x",                     // trailing garbage
      R"([{"id":"1"},{"id":2},{"id":"3"}])",
      R"([{"id":"1"},{"id":}])" + big,  // a fault early in a long answer
      "null",
      R"({"id":"1"})",
      "<html>oops</html>",
      "",
  };
  URL url = api->MakeURL(Service::kCore, "core/node");
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    std::vector<Item> want(1, Item{"old", ""}), got(1, Item{"old", ""});
    util::Error want_err = util::json::Unmarshal(body, want);
    srv->Answer(Reply{200, {{"Content-Type", "application/json; charset=utf-8"}}, body});
    Header h;
    util::Error err = api->Get(url, h, &got);
    EXPECT_EQ(err ? err.Message() : "", want_err ? want_err.Message() : "");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].Id, want[i].Id) << i;
      ASSERT_EQ(got[i].Name, want[i].Name) << i;
    }
  }
}

// Only a success answer that the list can take is streamed; the others keep their body.
TEST_F(ApiFixture, ListAnswersKeepTheStatusRules) {
  URL url = api->MakeURL(Service::kCore, "core/node");
  const std::string body = R"([{"id":"5"}])";
  Header h;
  std::vector<Item> out;
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, body});
  ASSERT_FALSE(api->Get(url, h, &out));  // decoded as it arrives
  ASSERT_EQ(out.size(), 1u);

  out.clear();
  srv->Answer(Reply{205, {{"Content-Type", "application/json"}}, body});
  util::Error err = api->Get(url, h, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), body);  // the status fails with the body's text
  ASSERT_EQ(out.size(), 1u);       // decoded all the same
  EXPECT_EQ(out[0].Id, "5");

  out.clear();
  srv->Answer(Reply{200, {{"Content-Type", "text/plain"}}, body});
  EXPECT_FALSE(api->Get(url, h, &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace service::api
