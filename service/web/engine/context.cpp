/*
 * Implements the request context: decoding of the target, body reading, client address, the key
 * store, the answer buffer and the handler chain. The constructor splits the target once into a
 * decoded path and a raw query, which Query then decodes pair by pair on each call. Reset must
 * install a chain before Next does anything; handlers then run nested through one shared index,
 * and what they write collects in res_. The mutex covers the key store alone.
 */
#include "service/web/engine/context.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "service/util/strings/strings.h"

namespace service::web::engine {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_space` turns '+' into ' ' (query strings). Invalid escapes are kept.
std::string Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after the percent sign: %41 becomes A, while a cut-off %4 at
    // the end stays as text.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool IsIP(std::string_view s) {
  std::string str(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

// The left-most entry of a proxy header when every entry is an IP address.
std::optional<std::string> FromProxyHeader(const std::string& header) {
  if (header.empty()) return std::nullopt;
  std::string_view rest = header;
  std::string first;
  bool is_first = true;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = util::strings::Trim(rest.substr(0, comma), util::strings::kHTTPSpace);
    if (!IsIP(item)) return std::nullopt;
    if (is_first) first = std::string(item);
    is_first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return first;
}

class BytesReader : public BodyReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so at the end k is 0, which readers take as the end of the
    // stream.
    size_t k = std::min(n, bytes_->size() - pos_);
    std::memcpy(buf, bytes_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<BodyReader> NewBytesReader(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}

std::shared_ptr<BodyReader> NewBytesReader(std::string bytes) {
  return NewBytesReader(std::make_shared<const std::string>(std::move(bytes)));
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileBody::Size() const {
  int64_t n = static_cast<int64_t>(trailer.size());
  for (const Part& p : parts) n += static_cast<int64_t>(p.text.size()) + p.length;
  return n;
}

namespace {
// The origin-form part of a target: absolute-form targets carry scheme and authority in
// front of the path.
std::string_view OriginForm(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}
}  // namespace

std::string PathOf(std::string_view target) {
  target = OriginForm(target);
  // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the
  // path.
  return Unescape(target.substr(0, target.find('?')), false);
}

Context::Context(Request request, contextx::Context ctx)
    : req_(std::move(request)), ctx_(std::move(ctx)) {
  path_ = PathOf(req_.target);
  std::string_view target = OriginForm(req_.target);
  size_t q = target.find('?');
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
}

util::Result<size_t> Context::ReadBody(char* buf, size_t n) {
  if (!req_.body || n == 0) return size_t{0};
  return req_.body->Read(buf, n);
}

util::Error Context::ReadBodyUpTo(int64_t limit, std::string* out) {
  constexpr size_t kStep = 64 * 1024;
  int64_t room = limit;
  while (room > 0) {
    // Grown a step at a time, so that a short body costs no large buffer.
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, kStep));
    const size_t old = out->size();
    out->resize(old + want);
    auto n = ReadBody(out->data() + old, want);
    // Cuts the buffer back to the bytes received; on a failure the whole step goes.
    out->resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    room -= static_cast<int64_t>(*n);
  }
  // No error means the end or the limit was reached; the caller cannot tell which from this
  // result.
  return {};
}

std::string Context::Proto() const { return req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

std::string Context::Query(std::string_view key) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    // Names are decoded before comparing, so a+b=1 matches the key "a b"; the first match wins,
    // and without an equals sign its value is empty.
    if (Unescape(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::ClientIP() const {
  if (auto ip = FromProxyHeader(req_.headers.Get("X-Forwarded-For"))) return *ip;
  if (auto ip = FromProxyHeader(req_.headers.Get("X-Real-IP"))) return *ip;
  std::string_view addr = req_.remote_addr;
  // The last colon precedes the port, even in IPv6: [::1]:80 becomes [::1], then ::1 without
  // brackets.
  size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

void Context::Set(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(key, std::move(value));
}

std::any Context::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [k, v] : keys_) {
    if (k == key) return v;
  }
  return {};
}

void Context::Status(int code) { res_.status = code; }

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    res_.headers.Del(name);
  } else {
    res_.headers.Set(name, value);
  }
}

void Context::Write(std::string_view bytes) {
  // Set even for empty bytes, so Size() then reports 0 instead of -1.
  res_.written = true;
  (res_.file ? res_.file->trailer : res_.body).append(bytes);
}

int64_t Context::Size() const { return res_.written ? res_.BodySize() : -1; }

void Context::Next() {
  if (chain_ == nullptr) return;
  // The index is shared by nested calls. If handler 0 of 3 calls Next, the inner loop runs 1 and 2
  // and leaves index_ at 3; back in the outer loop it becomes 4, so nothing runs twice.
  ++index_;
  while (index_ < static_cast<int>(chain_->size())) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

// Lies beyond any chain shorter than 2^20 handlers, so a running Next loop stops after its current
// handler; later increments only raise it, so IsAborted stays true until Reset.
void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int code) {
  Status(code);
  res_.written = true;
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::Reset(const HandlersChain* chain, std::string full_path,
                    std::vector<std::pair<std::string, std::string>> params) {
  // Only the pointer is kept, so the chain must outlive its use here. Index -1 makes the first
  // Next start at handler 0, and also clears an earlier abort.
  chain_ = chain;
  index_ = -1;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
}

}  // namespace service::web::engine
