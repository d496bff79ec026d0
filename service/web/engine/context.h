// The context of one HTTP request as its handlers see it: the request, the answer being
// built, the handler chain with Next/Abort, and a key-value store that lives as long as the
// request.
//
// The answer is collected in memory and sent when the chain has finished, so middleware
// that runs after Next() (logging, compression) still sees and may change it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/contextx/context.h"
#include "service/util/error.h"
#include "service/web/engine/headers.h"

namespace service::web::engine {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// A request as read from the connection.
struct Request {
  std::string method;  // "GET"
  std::string target;  // request URI as sent: path and query
  int version = 11;    // 10 or 11
  Headers headers;
  std::string body;             // the body as read (possibly cut at the server's limit)
  bool has_body = false;        // the request declared a body (length > 0 or chunked)
  int64_t content_length = -1;  // the declared length; -1 when not declared
  std::string remote_addr;      // peer "ip:port"
};

// An answer ready to be sent.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // a status or body was written by a handler
};

class Context {
 public:
  Context(Request request, contextx::Context ctx = {});
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ------------------------------------------------------------------------
  const std::string& Method() const { return req_.method; }
  // The URL path, percent-decoded.
  const std::string& Path() const { return path_; }
  // The query string without "?", as sent.
  const std::string& RawQuery() const { return raw_query_; }
  // Path and query as sent.
  const std::string& RequestURI() const { return req_.target; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto() const;
  const Headers& RequestHeaders() const { return req_.headers; }
  // The first value of request header `name` (case-blind), "" when absent.
  std::string GetHeader(std::string_view name) const { return req_.headers.Get(name); }
  // The first value of query parameter `key`, "" when absent.
  std::string Query(std::string_view key) const;
  // The value of a route parameter (":name" or "*name"), "" when absent.
  std::string Param(std::string_view name) const;
  // The route pattern that matched, "" when none did.
  const std::string& FullPath() const { return full_path_; }

  bool HasBody() const { return req_.has_body; }
  int64_t ContentLength() const { return req_.content_length; }
  const std::string& Body() const { return req_.body; }
  void SetBody(std::string body) { req_.body = std::move(body); }

  // Peer "ip:port" of the connection.
  const std::string& RemoteAddr() const { return req_.remote_addr; }
  // The client address: the left-most entry of X-Forwarded-For when all its entries are IP
  // addresses, else the same rule on X-Real-IP, else the peer's IP.
  std::string ClientIP() const;

  // ---- per-request store ----------------------------------------------------------------
  void Set(const std::string& key, std::any value);
  // The value under `key`, or an empty any.
  std::any Get(const std::string& key) const;
  template <typename T>
  std::optional<T> GetAs(const std::string& key) const {
    std::any v = Get(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  // The request's context (trace ids, log fields, cancellation).
  const contextx::Context& RequestContext() const { return ctx_; }
  void SetRequestContext(contextx::Context ctx) { ctx_ = std::move(ctx); }

  // ---- answer -------------------------------------------------------------------------
  void Status(int code);
  int StatusCode() const { return res_.status; }
  // Sets (or with an empty value removes) an answer header.
  void Header(std::string_view name, std::string_view value);
  Headers& ResponseHeaders() { return res_.headers; }
  const Headers& ResponseHeaders() const { return res_.headers; }
  // Appends to the answer's body.
  void Write(std::string_view bytes);
  // Number of body bytes written, -1 when nothing was written.
  int64_t Size() const;
  bool Written() const { return res_.written; }
  // The body collected so far, for middleware that rewrites it after Next().
  std::string& ResponseBody() { return res_.body; }
  // The answer as it stands; the server sends it when the chain has finished.
  Response& MutableResponse() { return res_; }

  // Sends the file at `path` as a download named `filename`: Content-Disposition
  // attachment, Content-Type by extension, Last-Modified, Content-Length; answers Range
  // (one or several ranges; 416 when none can be satisfied) and conditional requests
  // (If-Modified-Since, If-Unmodified-Since, If-Range, If-None-Match, If-Match). The bytes
  // are read now, so the file may be removed once this returns. A missing file gives 404,
  // an unreadable one 500.
  void FileAttachment(const std::string& path, const std::string& filename);

  // ---- chain --------------------------------------------------------------------------
  // Runs the remaining handlers of the chain; returns when they have finished.
  void Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // Used by the engine to set up the chain and route match.
  void Reset(const HandlersChain* chain, std::string full_path,
             std::vector<std::pair<std::string, std::string>> params);

 private:
  static constexpr int kAbortIndex = 1 << 20;

  Request req_;
  std::string path_, raw_query_;
  contextx::Context ctx_;
  Response res_;
  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::mutex mu_;
  // A request stores a handful of keys: a list costs less than a tree's nodes.
  std::vector<std::pair<std::string, std::any>> keys_;
};

}  // namespace service::web::engine
