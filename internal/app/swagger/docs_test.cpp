#include "internal/app/swagger/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/app/swagger/assets.h"

namespace app::swagger {
namespace {

namespace engine = service::web::engine;

// Puts the description record back as it was, however the test ends.
struct KeepInfo {
  Info saved = SwaggerInfo;
  ~KeepInfo() { SwaggerInfo = saved; }
};

TEST(Docs, DocumentFromTheRecord) {
  auto doc = ReadDoc("swagger");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto v = boost::json::parse(*doc).as_object();
  EXPECT_EQ(v["basePath"], "/quorv");
  // No host configured: the key is left out (an empty one is not a valid host), and the
  // viewer then uses its page's own host.
  EXPECT_FALSE(v.contains("host"));
  EXPECT_EQ(v["info"].as_object()["description"], "Quorv服务接口文档");
  EXPECT_EQ(v["info"].as_object()["version"], "");
  auto& responses = v["paths"]
                        .as_object()["/excel/quorv"]
                        .as_object()["get"]
                        .as_object()["responses"]
                        .as_object();
  EXPECT_EQ(responses["401"].as_object()["schema"].as_object()["$ref"],
            "#/definitions/entity.ErrorResult");
  EXPECT_FALSE(ReadDoc("other").ok());
}

// Configured texts go into the document as JSON strings that read back as they were.
TEST(Docs, ConfiguredTextsReadBackAsTheyWere) {
  KeepInfo keep;
  const std::string texts[] = {"say \"hi\" \\ bye", "two\nlines\r\tand\x01\x1f", "<b>a&amp;b</b>",
                               "Quorv服务\u2028接口"};
  for (const auto& text : texts) {
    SwaggerInfo.Title = text;
    SwaggerInfo.Description = text;
    SwaggerInfo.Schemes = {text, "https"};
    auto doc = ReadDoc("swagger");
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    boost::json::error_code ec;
    auto v = boost::json::parse(*doc, ec);
    ASSERT_FALSE(ec) << text << "\n" << *doc;
    auto& info = v.as_object()["info"].as_object();
    EXPECT_EQ(info["title"], text.c_str());
    EXPECT_EQ(info["description"], text.c_str());
    EXPECT_EQ(v.as_object()["schemes"], (boost::json::array{text.c_str(), "https"}));
  }
}

// A configured host is written as the line in front of "basePath"; without it, that one line
// is missing and every other byte is the same.
TEST(Docs, HostLineOnlyWhenConfigured) {
  KeepInfo keep;
  auto without = ReadDoc("swagger");
  SwaggerInfo.Host = "quorv.example.com:8443";
  auto with = ReadDoc("swagger");
  ASSERT_TRUE(without.ok() && with.ok());
  const std::string line = "    \"host\": \"quorv.example.com:8443\",\n";
  auto at = with->find(line);
  ASSERT_NE(at, std::string::npos) << *with;
  EXPECT_TRUE(with->substr(at + line.size()).starts_with("    \"basePath\": \"/quorv\","));
  EXPECT_EQ(std::string(*with).erase(at, line.size()), *without);
}

// The template's conditional section and its malformed forms.
TEST(Docs, ConditionalSections) {
  struct Case {
    std::string tmpl, host, want;  // want: the document, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"a{{if .Host}}[{{.Host}}]{{end}}b", "h", "a[h]b", true},
      {"a{{if .Host}}[{{.Host}}]{{end}}b", "", "ab", true},
      {"{{ if .Host }}x{{ end }}", "h", "x", true},
      {"{{if .Host}}x", "h", "swagger: if without end", false},
      {"x{{end}}", "h", "swagger: end without if", false},
      {"{{if .Host}}{{if .Title}}{{end}}{{end}}", "h", "swagger: nested if", false},
      {"{{if .Port}}x{{end}}", "h", "swagger: unknown action if .Port", false},
      // an unknown action is an error even where its section is left out
      {"{{if .Host}}{{.Port}}{{end}}", "", "swagger: unknown action .Port", false},
  };
  KeepInfo keep;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tmpl + " host=" + tc.host);
    SwaggerInfo.SwaggerTemplate = tc.tmpl;
    SwaggerInfo.Host = tc.host;
    auto doc = ReadDoc("swagger");
    ASSERT_EQ(doc.ok(), tc.ok);
    EXPECT_EQ(tc.ok ? *doc : doc.error().Message(), tc.want);
  }
}

TEST(Docs, DescriptionIsEscapedForJSON) {
  Info saved = SwaggerInfo;
  SwaggerInfo.Description = "tab\there \"quoted\"";
  auto doc = ReadDoc("swagger");
  SwaggerInfo = saved;
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(boost::json::parse(*doc).as_object()["info"].as_object()["description"],
            "tab\there \"quoted\"");
}

TEST(Viewer, FileNameRule) {
  struct Case {
    std::string uri;
    int status;
    std::string content_type, body_has;
  };
  const Case cases[] = {
      {"/quorv/swagger/index.html", 200, "text/html; charset=utf-8", "url: \"doc.json\""},
      {"/quorv/swagger/doc.json?x=1", 200, "application/json; charset=utf-8", "\"swagger\""},
      // the last file name counts, what follows is ignored
      {"/quorv/swagger/index.html/doc.json", 200, "application/json; charset=utf-8", "2.0"},
      {"/quorv/swagger/swagger-ui.cssjunk", 200, "text/css; charset=utf-8", ".swagger-ui"},
      {"/quorv/swagger/swagger-ui.css.map", 200, "application/json", "\"mappings\""},
      {"/quorv/swagger/favicon-16x16.png", 200, "image/png", "PNG"},
      // the directory leads to the page, its target not echoed into the answer
      {"/quorv/swagger/", 301, "text/html; charset=utf-8", "<a href=\"index.html\">"},
      {"/quorv/swagger/<b>x</b>/", 301, "text/html; charset=utf-8", "<a href=\"index.html\">"},
      {"/quorv/swagger/index.js", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  auto h = WrapHandler();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uri);
    engine::Request r;
    r.method = "GET";
    r.target = tc.uri;
    engine::Context c(std::move(r));
    h(c);
    EXPECT_EQ(c.StatusCode(), tc.status);
    EXPECT_EQ(c.ResponseHeaders().Get("Content-Type"), tc.content_type);
    EXPECT_THAT(c.ResponseBody(), ::testing::HasSubstr(tc.body_has));
  }
  EXPECT_GT(Asset("swagger-ui-bundle.js").size(), 100000u);
}

}  // namespace
}  // namespace app::swagger
