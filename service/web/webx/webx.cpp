/*
 * Turns values and errors into JSON answers on the request context. ResError settles status, code
 * and text on a local copy, logs the cause if there is one, and hands a body to ResJSON. That
 * encodes it and ends in ResJSONBytes, where the bytes are stored, written and the chain aborted.
 */
#include "service/web/webx/webx.h"

#include <map>

#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/web/schema/schema.h"

namespace service::web::webx {

namespace {
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a project name that itself contains the
  // placeholder is not expanded again and the loop ends.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}
}  // namespace

std::string GetProjectName(engine::Context& c) {
  std::string p = c.GetHeader("x-request-project");
  if (!p.empty()) return p;
  p = c.Query("x-request-project");
  if (!p.empty()) return p;
  return "default";
}

std::string GetUserID(engine::Context& c) { return c.GetAs<std::string>(kUserIDKey).value_or(""); }

void ResJSONBytes(engine::Context& c, int status, std::string json) {
  if (c.Method() == "GET") ReplaceAll(json, "__project_id__", GetProjectName(c));
  c.Set(kResBodyKey, json);
  c.Status(status);
  c.Header("Content-Type", "application/json; charset=utf-8");
  c.Write(json);
  c.Abort();
}

void ResError(engine::Context& c, const util::Error& err, std::optional<int> status) {
  const contextx::Context& ctx = c.RequestContext();
  // Always a fresh copy: neither the catalogue nor the caller's error changes.
  errors::ResponseError res;
  if (err.ok()) {
    res = *errors::UnWrapResponse(errors::ErrInternalServer);
  } else if (const errors::ResponseError* r = errors::UnWrapResponse(err)) {
    res = *r;
  } else {
    res = *errors::UnWrapResponse(errors::ErrBadRequest);
    res.ERR = err;
    res.Message = err.Message();
  }
  // Set before the logging below, so the override also picks the level: a plain error sent with
  // 500 logs as an error, though its body keeps code 400.
  if (status) res.StatusCode = *status;

  if (res.ERR) {
    if (res.Message.empty()) res.Message = res.ERR.Message();
    if (res.StatusCode >= 400 && res.StatusCode < 500) {
      logger::WithContext(ctx).Warnf("{}", res.ERR.Message());
    } else if (res.StatusCode >= 500) {
      logger::WithContext(logger::NewStackContext(ctx, res.ERR)).Errorf("{}", res.ERR.Message());
    }
  }

  if (!res.Key.empty()) {
    ResJSON(c, res.StatusCode, std::map<std::string, std::string>{{res.Key, res.Message}});
    return;
  }
  ResJSON(c, res.StatusCode, web::schema::ErrorItem{res.Code, res.Message});
}

}  // namespace service::web::webx
