// Writing answers: JSON bodies, the uniform error answer, and what a request says about
// its project and user.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "service/util/error.h"
#include "service/util/json/json.h"
#include "service/web/engine/context.h"

namespace service::web::webx {

// Keys of the per-request store. The copied request body is kept as
// std::shared_ptr<const std::string>, shared with the handler's reader; the others as
// std::string.
inline constexpr const char* kReqBodyKey = "service/req-body";
inline constexpr const char* kLoggerReqBodyKey = "service/logger-req-body";
inline constexpr const char* kResBodyKey = "service/res-body";
inline constexpr const char* kUserIDKey = "service/user-id";

// The project of the request: header "x-request-project", else the query parameter of that
// name, else "default".
std::string GetProjectName(engine::Context& c);
// The string under "service/user-id"; "" when nothing or something else is stored there.
std::string GetUserID(engine::Context& c);

// Thrown when an answer cannot be encoded; the recovery middleware answers it with 500.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends already-encoded JSON: on GET every "__project_id__" becomes the request's project;
// the bytes are kept under "service/res-body"; Content-Type "application/json;
// charset=utf-8"; the chain stops after the current handler.
void ResJSONBytes(engine::Context& c, int status, std::string json);

// Encodes `value` with the service's JSON codec and sends it as ResJSONBytes does.
template <typename T>
void ResJSON(engine::Context& c, int status, const T& value) {
  auto encoded = util::json::Marshal(value);
  if (!encoded.ok()) throw EncodeError(encoded.error().Message());
  ResJSONBytes(c, status, std::move(encoded).value());
}

// Answers an error with the JSON error body. A ResponseError keeps its status and code; the
// empty error becomes the 500 answer; any other error a 400 answer with its own text.
// `status`, when given, replaces the status. Errors with a cause are logged: 4xx as a
// warning, 5xx as an error carrying the cause as stack.
void ResError(engine::Context& c, const util::Error& err, std::optional<int> status = {});

}  // namespace service::web::webx
