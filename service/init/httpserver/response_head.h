// The status line and header fields of an answer, as the listener sends them.
#pragma once

#include <string>
#include <string_view>

#include "service/web/engine/context.h"

namespace service::init::httpserver {

// Writes into *out (replacing its content) the head of `res` answering a request of HTTP
// `version` (10 or 11): the status line, a Date field unless the handler set one, the
// handler's fields (its Content-Length, Connection
// and Transfer-Encoding left out; repeated names kept together at the first one's place),
// a Content-Type for a typeless non-empty body, the Connection field that `closing` calls for,
// the Content-Length, and the blank line. A HEAD answer carries the Content-Length the
// handler declared. Returns whether the body follows the head.
bool WriteResponseHead(const web::engine::Response& res, int version, bool head, bool closing,
                       std::string* out);

// The current time as an HTTP date ("Thu, 17 Dec 2026 10:04:05 GMT"), formatted at most once
// a second on each thread; valid on the calling thread until its next call.
std::string_view HttpDate();

}  // namespace service::init::httpserver
