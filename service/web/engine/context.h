// The context of one HTTP request as its handlers see it: the request, the answer being
// built, the handler chain with Next/Abort, and a key-value store that lives as long as the
// request.
//
// The request body is read only as a handler asks for it, straight from the connection.
// The answer is collected (its bytes in memory, a file as an open descriptor) and sent when
// the chain has finished, so middleware that runs after Next() (logging, compression) still
// sees and may change it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/contextx/context.h"
#include "service/util/error.h"
#include "service/util/reader.h"
#include "service/web/engine/headers.h"

namespace service::web::engine {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The body of a request as handlers read it: from the connection as it arrives, or from
// bytes in memory. Used only by the thread running the request's chain. A failed read (a
// malformed chunk, a client gone) ends the body.
using BodyReader = util::Reader;

// A reader over bytes in memory, which others may share.
std::shared_ptr<BodyReader> NewBytesReader(std::shared_ptr<const std::string> bytes);
std::shared_ptr<BodyReader> NewBytesReader(std::string bytes);

// A request as its head was read from the connection.
struct Request {
  std::string method;  // "GET"
  std::string target;  // request URI as sent: path and query
  int version = 11;    // 10 or 11
  Headers headers;
  std::shared_ptr<BodyReader> body;  // nullptr when there is none
  bool has_body = false;             // the request declared a body (length > 0 or chunked)
  int64_t content_length = -1;       // the declared length; -1 when not declared
  std::string remote_addr;           // peer "ip:port"
  // Above 0 when the listener turned the request away for want of capacity: the chain is to
  // answer 503 with this many seconds in Retry-After (middleware::CapacityMiddleware).
  int retry_after = 0;
};

// The percent-decoded path of a request target (origin or absolute form), as routes see it.
std::string PathOf(std::string_view target);

// An open file, closed with the last reference.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Answer bytes sent from a file instead of memory: for each part its text, then its range of
// the file; then the trailer. The file may be unlinked meanwhile: it is read through the open
// descriptor.
struct FileBody {
  struct Part {
    std::string text;
    int64_t offset = 0, length = 0;
  };
  std::shared_ptr<const OpenFile> file;
  std::vector<Part> parts;
  std::string trailer;

  int64_t Size() const;
};

// An answer ready to be sent. Its body is `body` followed by `file`, when set.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;
  bool written = false;  // a status or body was written by a handler

  int64_t BodySize() const { return static_cast<int64_t>(body.size()) + (file ? file->Size() : 0); }
  // Drops the body, bytes and file.
  void ClearBody() {
    body.clear();
    file.reset();
  }
};

// The whole body of `res`, a file read back through its descriptor.
util::Result<std::string> BodyBytes(const Response& res);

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
  // Seconds to announce in Retry-After when the listener turned the request away; 0 when it
  // did not (Request::retry_after).
  int RetryAfter() const { return req_.retry_after; }
  int64_t ContentLength() const { return req_.content_length; }
  // Reads the next bytes of the body, as BodyReader::Read; 0 when there is no body.
  util::Result<size_t> ReadBody(char* buf, size_t n);
  // Appends the body to *out until its end or until `limit` bytes were appended. A failed
  // read ends the reading; its error is returned and the bytes before it are kept.
  util::Error ReadBodyUpTo(int64_t limit, std::string* out);
  // Replaces what later handlers read as the body.
  void SetBody(std::shared_ptr<BodyReader> body) { req_.body = std::move(body); }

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
  // Appends to the answer's body (after the file of FileAttachment, when one was sent).
  void Write(std::string_view bytes);
  // Number of body bytes written, -1 when nothing was written.
  int64_t Size() const;
  bool Written() const { return res_.written; }
  // The body bytes collected so far in memory, for middleware that rewrites them after
  // Next(); a file answer is in MutableResponse().file.
  std::string& ResponseBody() { return res_.body; }
  // The answer as it stands; the server sends it when the chain has finished.
  Response& MutableResponse() { return res_; }

  // Sends the file at `path` as a download named `filename`: Content-Disposition
  // attachment, Content-Type by extension, Last-Modified, Content-Length; answers Range
  // (one or several ranges; 416 when none can be satisfied) and conditional requests
  // (If-Modified-Since, If-Unmodified-Since, If-Range, If-None-Match, If-Match). The file is
  // opened now and sent from the open descriptor after the chain, never read into memory,
  // so it may be removed once this returns. A missing file gives 404, an unreadable one 500.
  // An answer carries one file: a second call replaces the first one's.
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
  void SendFile(FileBody body);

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
