#include "service/api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "service/api/url.h"
#include "service/contextx/context.h"
#include "service/metrics/metrics.h"
#include "service/util/strings/strings.h"

namespace service::api {

using util::strings::CanonicalHeaderKey;
using util::strings::Trim;

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
// A streamed body is buffered up to this much before the transfer is paused.
constexpr size_t kStreamBuffer = size_t{1} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Escapes quote marks and backslashes of a Content-Disposition parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// An answer whose body is a failure's text (kept only as far as kErrorBodyKeptBytes).
bool FailureStatus(int status) { return status < 200 || status > 299; }

// One transfer's state, shared by the libcurl callbacks.
struct Exchange {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string method, url;

  Response resp;
  bool headers_done = false;
  bool follow = false;  // libcurl follows redirects (GET and HEAD only)

  std::string body;
  size_t body_off = 0;  // consumed prefix of `body` (streaming)
  bool streaming = false;
  bool paused = false;
  bool too_large = false;
  size_t max_body = kMaxBufferedBodyBytes;  // of a success body read into memory
  uint64_t dropped = 0;                     // bytes of a failure's body not kept
  uint64_t content_length = 0;              // as declared; 0 when not
  uint64_t received = 0;

  // Send's destination. A success answer in JSON for a list of records is decoded as it
  // arrives, by `decoder`; any other body is read into `body`.
  const Target* target = nullptr;
  bool keep_body = false;  // never decoded as it arrives
  bool body_started = false;
  std::unique_ptr<BodyDecoder> decoder;
  util::Error decode_err;  // the decoder's verdict that stopped the transfer

  std::istream* upload = nullptr;
  const MultipartFile* mp = nullptr;
  size_t head_off = 0;

  // The context of the request this exchange works for (contextx::Current when it was set
  // up); its cancellation ends the transfer.
  contextx::Context ctx;
  bool cancelled = false;

  bool https = false;
  bool handshake_done = false;
  bool tls_timeout = false;
  std::vector<curl_socket_t> sockets;
  std::chrono::steady_clock::time_point tcp_up;

  ~Exchange() {
    if (h) curl_easy_cleanup(h);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }

  util::Error TransportError(CURLcode rc) const {
    std::string why;
    if (cancelled) {
      why = "cancelled";
    } else if (tls_timeout) {
      why = "TLS handshake timeout";
    } else if (too_large) {
      why = fmt::format("response body exceeds {} bytes", decoder ? kMaxBodyBytes : max_body);
    } else if (errbuf[0] != '\0') {
      why = errbuf;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    } else {
      why = curl_easy_strerror(rc);
    }
    return util::Error::New(fmt::format("{} \"{}\": {}", method, url, why));
  }
};

size_t OnHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx) starts over.
    x->resp.Headers.clear();
    x->resp.StatusCode = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      auto digits = line.substr(sp + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
      x->resp.StatusCode = code;
    }
    return size * n;
  }
  auto trimmed = Trim(line);
  if (trimmed.empty()) {
    int s = x->resp.StatusCode;
    bool followed = x->follow && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    x->resp.Headers.count("Location") > 0;
    if (s >= 200 && !followed) x->headers_done = true;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = CanonicalHeaderKey(Trim(trimmed.substr(0, colon)));
  std::string value(Trim(trimmed.substr(colon + 1)));
  if (name == "Content-Length") {
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
    x->content_length = (ec == std::errc() && end == value.data() + value.size()) ? len : 0;
  }
  auto [it, inserted] = x->resp.Headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return size * n;
}

// Chooses, at the first byte of the final answer's body, how the body is taken in.
void StartBody(Exchange& x) {
  x.body_started = true;
  const int status = x.resp.StatusCode;
  if (x.target != nullptr && !x.keep_body && status >= 200 && status <= 203) {
    auto ct = x.resp.Headers.find("Content-Type");
    if (ct != x.resp.Headers.end() && IsJSONType(ct->second)) {
      x.decoder = x.target->OpenStream(
          static_cast<size_t>(std::min<uint64_t>(x.content_length, kMaxBodyBytes)));
      if (x.decoder) return;
    }
  }
  // Size the body buffer once instead of growing it through copies, with room for the
  // JSON parser's padding so that it reads the body in place.
  if (!x.streaming && x.content_length > 0) {
    const uint64_t room = FailureStatus(status)
                              ? std::min<uint64_t>(x.content_length, kErrorBodyKeptBytes)
                              : x.content_length;
    if (room <= x.max_body) x.body.reserve(static_cast<size_t>(room) + 64);
  }
}

size_t OnBody(char* ptr, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (!x->body_started) StartBody(*x);
  if (x->decoder) {
    x->received += len;
    if (x->received > kMaxBodyBytes) {
      x->too_large = true;
      return 0;
    }
    if (auto err = x->decoder->Feed(std::string_view(ptr, len)); err) {
      x->decode_err = std::move(err);
      return 0;  // stops the transfer: the outcome is settled
    }
    return len;
  }
  if (x->streaming) {
    if (x->body.size() - x->body_off >= kStreamBuffer) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->body_off > 0 && x->body_off == x->body.size()) {
      x->body.clear();
      x->body_off = 0;
    }
  } else if (FailureStatus(x->resp.StatusCode)) {
    // A failure's text becomes a message: its head is enough.
    const size_t keep =
        std::min(len, kErrorBodyKeptBytes - std::min(kErrorBodyKeptBytes, x->body.size()));
    x->body.append(ptr, keep);
    x->dropped += len - keep;
    return len;
  } else if (x->body.size() + len > x->max_body) {
    x->too_large = true;
    return 0;
  }
  x->body.append(ptr, len);
  return len;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  x->upload->read(buf, static_cast<std::streamsize>(size * n));
  if (x->upload->bad()) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(x->upload->gcount());
}

size_t OnMultipart(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t want = size * n;
  const std::string& head = x->mp->head;
  if (x->head_off < head.size()) {
    size_t k = std::min(want, head.size() - x->head_off);
    std::memcpy(buf, head.data() + x->head_off, k);
    x->head_off += k;
    return k;
  }
  if (x->mp->rest == nullptr) return 0;
  x->mp->rest->read(buf, static_cast<std::streamsize>(want));
  if (x->mp->rest->bad()) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(x->mp->rest->gcount());
}

// libcurl bounds connecting (TCP and TLS together) but not the TLS handshake alone, so the
// handshake's own limit is checked here, from the moment a TCP connection of the transfer
// stands until the handshake is done.
int OnSocket(void* ud, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(ud)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->ctx.Done()) {
    x->cancelled = true;
    return 1;
  }
  if (!x->https || x->handshake_done) return 0;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(x->h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken > 0) {
    x->handshake_done = true;
    return 0;
  }
  auto now = std::chrono::steady_clock::now();
  if (x->tcp_up == std::chrono::steady_clock::time_point{}) {
    for (curl_socket_t fd : x->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        x->tcp_up = now;
        break;
      }
    }
    return 0;
  }
  if (now - x->tcp_up > kTLSHandshakeTimeout) {
    x->tls_timeout = true;
    return 1;
  }
  return 0;
}

// libcurl reads every proxy variable in both cases except http_proxy, which it reads only in
// lower case. Operators set either, so HTTP_PROXY is taken too when http_proxy is unset, but
// not in a CGI process (REQUEST_METHOD set), where a request's "Proxy" header arrives as
// HTTP_PROXY. no_proxy / NO_PROXY still apply to it.
const char* UpperCaseHttpProxy(bool https) {
  if (https || std::getenv("http_proxy") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) {
    return nullptr;
  }
  const char* proxy = std::getenv("HTTP_PROXY");
  return proxy != nullptr && *proxy != '\0' ? proxy : nullptr;
}

// Prepares the handle; an error when the request cannot be sent as given.
util::Error Setup(Exchange& x, const HttpRequest& req) {
  GlobalInit();
  x.method = req.method;
  x.url = req.url;
  x.h = curl_easy_init();
  if (x.h == nullptr) return util::Error::New("api: cannot create an HTTP client");
  x.https = req.url.starts_with("https:") || req.url.starts_with("HTTPS:");
  x.ctx = contextx::Current();

  Header canon;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !ValidHeaderText(name)) {
      return util::Error::New(fmt::format("api: invalid header field name \"{}\"", name));
    }
    if (!ValidHeaderText(value)) {
      return util::Error::New(fmt::format("api: invalid header field value for \"{}\"", name));
    }
    canon[CanonicalHeaderKey(name)] = value;
  }
  if (!canon.count("Accept") && canon.count("Content-Type") && IsJSONType(canon["Content-Type"])) {
    canon["Accept"] = canon["Content-Type"];
  }
  bool has_body =
      req.multipart != nullptr || (req.data != nullptr && req.data->kind() != Data::Kind::kNone);
  if (req.multipart) canon.erase("Content-Type");
  for (const auto& [name, value] : canon) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    x.headers = curl_slist_append(x.headers, line.c_str());
  }
  // Keep libcurl's own defaults off the wire.
  if (!canon.count("Accept")) x.headers = curl_slist_append(x.headers, "Accept:");
  if (has_body && !req.multipart && !canon.count("Content-Type")) {
    x.headers = curl_slist_append(x.headers, "Content-Type:");
  }
  x.headers = curl_slist_append(x.headers, "Expect:");

  CURL* h = x.h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Only GET and HEAD follow redirects (libcurl would send another method, and its body,
  // again to the new place). libcurl sends no caller's Authorization to another host.
  x.follow = req.method == "GET" || req.method == "HEAD";
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, x.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The path goes out as built: libcurl would otherwise resolve "." and ".." segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (const char* proxy = UpperCaseHttpProxy(x.https)) curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);

  if (req.multipart) {
    x.mp = req.multipart;
    x.mime = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(x.mime);
    curl_mime_name(part, "file");
    curl_mime_data_cb(part, -1, &OnMultipart, nullptr, nullptr, &x);
    curl_mime_type(part, req.multipart->content_type.c_str());
    std::string disposition = "Content-Disposition: form-data; name=\"file\"";
    if (!Trim(req.multipart->filename).empty()) {
      if (!ValidHeaderText(req.multipart->filename)) {
        return util::Error::New("api: invalid file name");
      }
      disposition += "; filename=\"" + EscapeQuotes(req.multipart->filename) + "\"";
    }
    curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
    curl_mime_headers(part, part_headers, 1);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, x.mime);
  } else if (has_body && req.data->kind() == Data::Kind::kStream) {
    x.upload = req.data->stream();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  } else if (has_body) {
    const std::string& text = req.data->text();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

// The method as a transport error names it ("Get", "Post", ...).
std::string MethodWord(std::string m) {
  for (size_t i = 1; i < m.size(); ++i) m[i] = util::strings::ToLower(m[i]);
  return m;
}

class CurlStream : public BodyReader {
 public:
  explicit CurlStream(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  ~CurlStream() override { static_cast<void>(Close()); }  // nobody to tell

  // Drives the transfer until the response headers are in or it ends.
  util::Error Start() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return util::Error::New("api: cannot create an HTTP client");
    curl_multi_add_handle(multi_, x_->h);
    while (!x_->headers_done && !done_) {
      if (auto err = Pump(); err) return err;
    }
    if (done_ && rc_ != CURLE_OK) return x_->TransportError(rc_);
    return {};
  }

  util::Result<size_t> Read(char* buf, size_t n) override {
    if (multi_ == nullptr) return size_t{0};
    while (x_->body.size() == x_->body_off && !done_) {
      if (x_->paused) {
        x_->paused = false;
        curl_easy_pause(x_->h, CURLPAUSE_CONT);
        continue;
      }
      if (auto err = Pump(); err) return err;
    }
    size_t avail = x_->body.size() - x_->body_off;
    if (avail == 0) {
      if (rc_ != CURLE_OK) return x_->TransportError(rc_);
      return size_t{0};
    }
    size_t k = std::min(n, avail);
    std::memcpy(buf, x_->body.data() + x_->body_off, k);
    x_->body_off += k;
    return k;
  }

  util::Error Close() override {
    if (multi_ == nullptr) return {};
    curl_multi_remove_handle(multi_, x_->h);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    curl_easy_cleanup(x_->h);
    x_->h = nullptr;
    x_->body.clear();
    x_->body.shrink_to_fit();
    return {};
  }

 private:
  util::Error Pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return util::Error::New(
          fmt::format("{} \"{}\": {}", x_->method, x_->url, curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        rc_ = msg->data.result;
      }
    }
    if (!done_ && running > 0 && !x_->paused) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  std::unique_ptr<Exchange> x_;
  CURLM* multi_ = nullptr;
  bool done_ = false;
  CURLcode rc_ = CURLE_OK;
};

// scheme://host:port of a URL, in lower case; empty when it does not parse.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = fmt::format("{}://{}:{}", scheme, host, port);
      out = util::strings::ToLower(out);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

RespResult SendOnce(const HttpRequest& req, const Target& result, std::string* see_other);

}  // namespace

namespace {

thread_local const char* current_operation = nullptr;

struct PlatformMetrics {
  metrics::Family<metrics::Counter>& calls = metrics::Default().Counters(
      "quorv_platform_requests_total",
      "Platform calls, by operation and status class (2xx .. 5xx, or error: no answer).",
      {"operation", "status"});
  metrics::Family<metrics::Histogram>& duration = metrics::Default().Histograms(
      "quorv_platform_request_duration_seconds",
      "Time of a platform call until its answer is read (its head, for a stream), by operation.",
      {"operation"});
};

// Counts one call; `status` is 0 when no answer came.
void Record(std::chrono::steady_clock::time_point start, int status) {
  static PlatformMetrics* m = new PlatformMetrics;
  std::string op = current_operation != nullptr ? current_operation : "other";
  std::string cls = status >= 100 && status <= 599 ? std::to_string(status / 100) + "xx" : "error";
  m->calls.With({op, std::move(cls)}).Inc();
  m->duration.With({std::move(op)}).Observe(metrics::SecondsSince(start));
}

RespResult SendFollowing(const HttpRequest& req, const Target& result);
util::Result<Stream> OpenStream(const HttpRequest& req);

}  // namespace

OperationScope::OperationScope(const char* name) : outer_(current_operation) {
  current_operation = name;
}
OperationScope::~OperationScope() { current_operation = outer_; }

RespResult Send(const HttpRequest& req, const Target& result) {
  const auto start = std::chrono::steady_clock::now();
  RespResult r = SendFollowing(req, result);
  Record(start, r.first ? r.first->StatusCode : 0);
  return r;
}

namespace {

RespResult SendFollowing(const HttpRequest& req, const Target& result) {
  std::string see_other;
  RespResult r = SendOnce(req, result, &see_other);
  if (see_other.empty()) return r;
  // A 303 after another method: the answer is fetched with a GET without a body, which
  // follows further redirects itself. The token goes along only to the same origin.
  HttpRequest get = req;
  get.method = "GET";
  get.url = see_other;
  get.data = nullptr;
  get.multipart = nullptr;
  if (Origin(see_other) != Origin(req.url)) {
    std::erase_if(get.headers,
                  [](const auto& kv) { return CanonicalHeaderKey(kv.first) == "Authorization"; });
  }
  return SendOnce(get, result, nullptr);
}

RespResult SendOnce(const HttpRequest& req, const Target& result, std::string* see_other) {
  Exchange x;
  if (auto err = Setup(x, req); err) return {nullptr, err};
  x.method = MethodWord(req.method);
  x.target = &result;
  x.keep_body = req.keep_body;
  x.max_body = req.max_body;
  CURLcode rc = curl_easy_perform(x.h);
  if (rc != CURLE_OK && !x.decode_err) return {nullptr, x.TransportError(rc)};
  long code = 0;
  curl_easy_getinfo(x.h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 303 && !x.follow && see_other != nullptr) {
    char* location = nullptr;  // resolved against the request's URL
    curl_easy_getinfo(x.h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr && (std::string_view(location).starts_with("http://") ||
                                std::string_view(location).starts_with("https://"))) {
      *see_other = location;
      return {nullptr, {}};
    }
  }
  auto resp = std::make_shared<Response>(std::move(x.resp));
  resp->StatusCode = static_cast<int>(code);
  resp->Body = std::move(x.body);
  if (x.dropped > 0) resp->Body += fmt::format("…[{} bytes dropped]", x.dropped);

  if (x.decoder) {
    // Decoded as it arrived; the body was not kept.
    if (x.decode_err) return {resp, std::move(x.decode_err)};
    return {resp, x.decoder->Finish()};
  }
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299 && resp->StatusCode != 204) {
    std::string ct = resp->Get("Content-Type");
    if (result.raw()) {
      result.SetRaw(resp->Body);
    } else if (IsJSONType(ct)) {
      if (auto err = result.DecodeJSON(resp->Body); err) return {resp, err};
    } else if (IsXMLType(ct)) {
      if (auto err = result.DecodeXML(resp->Body); err) return {resp, err};
    }
  }
  return {resp, {}};
}

}  // namespace

util::Result<Stream> Open(const HttpRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  auto s = OpenStream(req);
  Record(start, s.ok() ? s->response.StatusCode : 0);
  return s;
}

namespace {

util::Result<Stream> OpenStream(const HttpRequest& req) {
  auto x = std::make_unique<Exchange>();
  if (auto err = Setup(*x, req); err) return err;
  x->method = MethodWord(req.method);
  x->streaming = true;
  Exchange* raw = x.get();
  auto reader = std::make_unique<CurlStream>(std::move(x));
  if (auto err = reader->Start(); err) return err;
  Stream s;
  long code = 0;
  curl_easy_getinfo(raw->h, CURLINFO_RESPONSE_CODE, &code);
  s.response.StatusCode = code != 0 ? static_cast<int>(code) : raw->resp.StatusCode;
  s.response.Headers = raw->resp.Headers;
  s.body = std::move(reader);
  return s;
}

}  // namespace

}  // namespace service::api
