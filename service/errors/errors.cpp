/*
 * Carries HTTP answers inside ordinary error values: ToError stores a ResponseError as the payload
 * of a util::Error, and UnWrapResponse finds it again. The catalogue constants are built through
 * ToError as well, during static initialisation.
 */
#include "service/errors/errors.h"

namespace service::errors {

util::Error ToError(ResponseError r) {
  // Taken before r is moved: inside the one call below, the two arguments could be evaluated in
  // either order.
  std::string text = r.Error();
  return util::Error::WithPayload(std::move(text), std::move(r));
}

const ResponseError* UnWrapResponse(const util::Error& err) {
  const ResponseError* r = err.As<ResponseError>();
  if (r == nullptr) return nullptr;
  // As() searches the causes too; a payload found there belongs to a wrapped error.
  if (r == err.Cause().As<ResponseError>()) return nullptr;
  return r;
}

namespace {
// Body code and HTTP status get the same number, and ERR stays empty, so the error's text is msg
// itself.
util::Error Entry(int status, const char* msg) {
  ResponseError r;
  r.Code = status;
  r.StatusCode = status;
  r.Message = msg;
  return ToError(std::move(r));
}
}  // namespace

const util::Error ErrBadRequest = Entry(400, "请求发生错误");
const util::Error ErrInvalidParent = Entry(400, "无效的父级节点");
const util::Error ErrNotAllowDeleteWithChild = Entry(400, "含有子级，不能删除");
const util::Error ErrNotAllowDelete = Entry(400, "资源不允许删除");
const util::Error ErrInvalidUserName = Entry(400, "无效的用户名");
const util::Error ErrInvalidPassword = Entry(400, "无效的密码");
const util::Error ErrInvalidUser = Entry(400, "无效的用户");
const util::Error ErrUserDisable = Entry(400, "用户被禁用，请联系管理员");
const util::Error ErrNoPerm = Entry(401, "无访问权限");
const util::Error ErrInvalidToken = Entry(401, "令牌失效");
const util::Error ErrNotToken = Entry(401, "未找到令牌");
const util::Error ErrNotFound = Entry(404, "资源不存在");
const util::Error ErrMethodNotAllow = Entry(405, "方法不被允许");
const util::Error ErrTooManyRequests = Entry(429, "请求过于频繁");
const util::Error ErrInternalServer = Entry(500, "服务器发生错误");

}  // namespace service::errors
