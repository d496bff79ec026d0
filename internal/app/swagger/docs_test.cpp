#include "internal/app/swagger/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/app/swagger/assets.h"

namespace app::swagger {
namespace {

namespace engine = service::web::engine;

TEST(Docs, DocumentFromTheRecord) {
  auto doc = ReadDoc("swagger");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto v = boost::json::parse(*doc).as_object();
  EXPECT_EQ(v["basePath"], "/quorv");
  EXPECT_EQ(v["host"], "");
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
      {"/quorv/swagger/", 404, "text/plain; charset=utf-8", "Not Found"},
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
