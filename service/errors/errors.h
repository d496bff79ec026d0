// Errors that know the HTTP answer they become, and the catalogue of the common ones.
//
// A ResponseError travels inside util::Error as its payload, so it passes through every
// function that returns errors unchanged:
//   return errors::ErrNotFound;                      // a catalogue entry
//   return errors::New400Response("bad id %s", id);  // a new one
//   if (const auto* r = errors::UnWrapResponse(err)) ... r->StatusCode ...
#pragma once

#include <string>
#include <utility>

#include "service/util/error.h"
#include "service/util/gofmt/gofmt.h"

namespace service::errors {

struct ResponseError {
  int Code = 0;         // code sent to the client in the body
  std::string Message;  // message sent to the client
  int StatusCode = 0;   // HTTP status of the answer
  util::Error ERR;      // the underlying error; when set, the answer is logged
  std::string Key;      // when set, the body is {Key: Message} instead of the error body

  // The text of ERR when set, otherwise Message.
  std::string Error() const { return ERR ? ERR.Message() : Message; }
};

// `r` as an error value (its text is r.Error()).
util::Error ToError(ResponseError r);

// The ResponseError that `err` itself is, or nullptr when err is of another kind (an error
// that merely wraps a ResponseError is of another kind).
const ResponseError* UnWrapResponse(const util::Error& err);

// A new response error whose message is `msg` applied printf-style to `args` (the pattern is
// applied even without args, so "%%" becomes "%"). Never throws: a broken pattern shows in
// the message ("100%" gives "100%!(NOVERB)"; see gofmt::Sprintf).
template <typename... Args>
util::Error NewResponse(int code, int statusCode, const std::string& msg, const Args&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = statusCode;
  r.Message = util::gofmt::Sprintf(msg, args...);
  return ToError(std::move(r));
}

// NewResponse with code and status 400.
template <typename... Args>
util::Error New400Response(const std::string& msg, const Args&... args) {
  return NewResponse(400, 400, msg, args...);
}

// The catalogue. Never changed after start-up; answers copy them.
extern const util::Error ErrBadRequest;
extern const util::Error ErrInvalidParent;
extern const util::Error ErrNotAllowDeleteWithChild;
extern const util::Error ErrNotAllowDelete;
extern const util::Error ErrInvalidUserName;
extern const util::Error ErrInvalidPassword;
extern const util::Error ErrInvalidUser;
extern const util::Error ErrUserDisable;
extern const util::Error ErrNoPerm;
extern const util::Error ErrInvalidToken;
extern const util::Error ErrNotToken;
extern const util::Error ErrNotFound;
extern const util::Error ErrMethodNotAllow;
extern const util::Error ErrTooManyRequests;
extern const util::Error ErrInternalServer;

}  // namespace service::errors
