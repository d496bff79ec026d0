/*
 * Builds errors in each supported way and reads them back through UnWrapResponse, checking codes,
 * texts and the rule that wrapped response errors are not found. Two of the tests are tables, run
 * row by row through a single loop.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

namespace service::errors {
namespace {

TEST(Errors, CatalogueEntries) {
  struct Case {
    // Points at the catalogue object itself, so the row checks that very entry and not a copy.
    const util::Error* err;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {&ErrBadRequest, 400, "请求发生错误"},
      {&ErrInvalidParent, 400, "无效的父级节点"},
      {&ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {&ErrNotAllowDelete, 400, "资源不允许删除"},
      {&ErrInvalidUserName, 400, "无效的用户名"},
      {&ErrInvalidPassword, 400, "无效的密码"},
      {&ErrInvalidUser, 400, "无效的用户"},
      {&ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {&ErrNoPerm, 401, "无访问权限"},
      {&ErrInvalidToken, 401, "令牌失效"},
      {&ErrNotToken, 401, "未找到令牌"},
      {&ErrNotFound, 404, "资源不存在"},
      {&ErrMethodNotAllow, 405, "方法不被允许"},
      {&ErrTooManyRequests, 429, "请求过于频繁"},
      {&ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& tc : cases) {
    const ResponseError* r = UnWrapResponse(*tc.err);
    // Ends the test on nullptr, because the checks below dereference r; the message tells which
    // row failed.
    ASSERT_NE(r, nullptr) << tc.message;
    EXPECT_EQ(r->Code, tc.status);
    EXPECT_EQ(r->StatusCode, tc.status);
    EXPECT_EQ(r->Message, tc.message);
    // A set ERR would replace Message as the error's text, so the last check of this loop relies
    // on it being empty.
    EXPECT_TRUE(r->ERR.ok());
    EXPECT_EQ(r->Key, "");
    EXPECT_EQ(tc.err->Message(), tc.message);
  }
}

TEST(Errors, NewResponseFormatsPrintfStyle) {
  // Code and status differ on purpose here: with equal numbers, swapped parameters would go
  // unnoticed.
  util::Error e = NewResponse(1001, 409, "项目%s已存在(%d)", std::string("p1"), 3);
  const ResponseError* r = UnWrapResponse(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 1001);
  EXPECT_EQ(r->StatusCode, 409);
  EXPECT_EQ(r->Message, "项目p1已存在(3)");
  // The temporary error lives until the end of the full expression, so the pointer into it is
  // still valid when Message is compared.
  EXPECT_EQ(UnWrapResponse(New400Response("100%%"))->Message, "100%");
  EXPECT_EQ(UnWrapResponse(New400Response("x"))->StatusCode, 400);
}

// A malformed pattern never throws: the fault shows in the message, as printf shows it.
TEST(Errors, NewResponseNeverThrowsOnABadPattern) {
  struct Case {
    const char* name;
    // Held by value, so the payload that r points into lasts as long as the table.
    util::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"trailing %", New400Response("100%"), "100%!(NOVERB)"},
      {"trailing % with args", New400Response("%d%", 5), "5%!(NOVERB)"},
      {"missing argument", New400Response("id %s, n %d", std::string("a")), "id a, n %!d(MISSING)"},
      {"wrong kind", New400Response("n %d", std::string("x")), "n %!d(string=x)"},
      {"extra argument", New400Response("plain", 7), "plain%!(EXTRA int=7)"},
      {"unknown verb", New400Response("%z", 1), "%!z(int=1)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ResponseError* r = UnWrapResponse(tc.err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Message, tc.want);
    EXPECT_EQ(r->StatusCode, 400);
  }
}

TEST(Errors, UnWrapOnlyFindsTheErrorItself) {
  EXPECT_EQ(UnWrapResponse(util::Error::New("plain")), nullptr);
  // An empty error carries no payload, so it gives nullptr like a plain one.
  EXPECT_EQ(UnWrapResponse(util::Error()), nullptr);
  // A wrapped response error is another kind of error: it answers as a plain one.
  EXPECT_EQ(UnWrapResponse(util::Error::Wrap(ErrNotFound, "获取杠点模型失败:资源不存在")), nullptr);
  ResponseError with_cause;
  with_cause.StatusCode = 503;
  // With both ERR and Message set, the text comes from ERR: "redis down", not "unavailable".
  with_cause.ERR = util::Error::New("redis down");
  with_cause.Message = "unavailable";
  EXPECT_EQ(ToError(with_cause).Message(), "redis down");
}

}  // namespace
}  // namespace service::errors
