// The HTTP exchange on libcurl. Each call uses a fresh handle (no connection is reused),
// takes proxy settings from the environment (http_proxy, https_proxy, all_proxy, no_proxy,
// each in either case; HTTP_PROXY not in a CGI process), gives
// up connecting after 30 s and a TLS handshake after 10 s, and bounds the whole exchange by
// the request's timeout. A transfer ends, failing with "cancelled", within about a second of
// the cancellation of the thread's current context (contextx::Current) when it was set up.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/api/types.h"

namespace service::api {

// Largest response body decoded as it arrives (never held whole).
inline constexpr size_t kMaxBodyBytes = size_t{1} << 30;
// Largest success body read into memory, unless the request sets its own limit.
inline constexpr size_t kMaxBufferedBodyBytes = size_t{256} << 20;
// Of a failure's body (status outside 200..299) only this much is kept; the rest is read
// and dropped, and a marker "…[N bytes dropped]" ends the kept text.
inline constexpr size_t kErrorBodyKeptBytes = size_t{64} << 10;

// A multipart/form-data body with one file part named "file".
struct MultipartFile {
  std::string filename;      // the part's filename attribute; left out when blank
  std::string content_type;  // the part's Content-Type
  std::string head;          // bytes already read from `rest` (for sniffing), sent first
  std::istream* rest = nullptr;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  Header headers;                            // sent with canonical names
  const Data* data = nullptr;                // body, if any
  const MultipartFile* multipart = nullptr;  // multipart body instead of data
  std::chrono::milliseconds timeout{0};      // whole exchange; 0: no limit
  // The caller wants the response as received: the body is kept (and decoded whole) even
  // where it could be decoded as it arrives.
  bool keep_body = false;
  size_t max_body = kMaxBufferedBodyBytes;  // largest success body read into memory
};

// Names the platform operation that the exchanges of this thread belong to while it lives,
// for the metrics quorv_platform_requests_total and quorv_platform_request_duration_seconds
// (exchanges outside any scope count as "other"). `name` must outlive the scope.
class OperationScope {
 public:
  explicit OperationScope(const char* name);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  const char* outer_;
};

// Sends the request and reads the whole response. On a status 200..299 other than 204
// the body is decoded into `result`: as JSON when the response's Content-Type is a JSON
// media type, as XML (see xml.h) when it is an XML media type, and copied verbatim into a
// byte-vector target whatever the type. A transport failure
// gives no response; a decoding failure gives the response and the decoder's error.
// Unless the request keeps the body, a JSON answer with status 200..203 for a list of
// records is decoded as it arrives and not kept (Response::Body stays empty); a decoding
// fault then stops the transfer.
RespResult Send(const HttpRequest& req, const Target& result);

// Sends the request and returns once the response headers are in; the body is left unread
// in the returned reader (Response::Body stays empty).
struct Stream {
  Response response;
  std::unique_ptr<BodyReader> body;
};
util::Result<Stream> Open(const HttpRequest& req);

}  // namespace service::api
