#include <zlib.h>

#include "service/config/config.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

constexpr int64_t kDefaultLimit = 64 << 20;
constexpr size_t kStep = 64 * 1024;
constexpr size_t kGzipHeader = 10;

// A gzip member header that zlib will accept: magic, deflate, no reserved flags.
bool LooksLikeGzip(std::string_view b) {
  return b.size() >= kGzipHeader && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b && b[2] == 8 &&
         (static_cast<unsigned char>(b[3]) & 0xe0) == 0;
}

// The raw body as it is read, at most `limit` bytes in all. Read errors end it.
class RawBody {
 public:
  RawBody(engine::Context& c, int64_t limit) : c_(c), left_(limit) {}
  // Appends up to `n` more bytes to *out; false when nothing more comes.
  bool Append(std::string* out, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    if (n == 0 || ended_) return false;
    const size_t before = out->size();
    util::Error err = c_.ReadBodyUpTo(static_cast<int64_t>(n), out);
    const size_t got = out->size() - before;
    left_ -= static_cast<int64_t>(got);
    ended_ = err || got < n;
    return got > 0;
  }
  int64_t left() const { return left_; }

 private:
  engine::Context& c_;
  int64_t left_;
  bool ended_ = false;
};

// Inflates the body (one or more gzip members) into *out, at most `limit` bytes, as it is
// read: the raw bytes are never held whole. A broken or truncated stream ends the inflating
// and keeps what was inflated. When the body does not start as gzip, *out is the raw body.
void CopyGzip(RawBody& raw, int64_t limit, std::string* out) {
  std::string in;
  while (in.size() < kGzipHeader && raw.Append(&in, kGzipHeader - in.size())) {
  }
  z_stream zs{};
  if (!LooksLikeGzip(in) || inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    *out = std::move(in);
    raw.Append(out, static_cast<size_t>(raw.left()));
    return;
  }
  char buf[kStep];
  bool stalled = false;  // the last step took no input and gave no output
  while (static_cast<int64_t>(out->size()) < limit) {
    if ((in.empty() || stalled) && !raw.Append(&in, kStep)) break;  // truncated input
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    const size_t room = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out->size())));
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, room - zs.avail_out);
    stalled = zs.avail_out == room && zs.avail_in == in.size();
    in.erase(0, in.size() - zs.avail_in);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      while (in.size() < kGzipHeader && raw.Append(&in, kGzipHeader - in.size())) {
      }
      if (!LooksLikeGzip(in) || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // broken data
  }
  inflateEnd(&zs);
}

}  // namespace

engine::HandlerFunc CopyBodyMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers) {
  const int64_t limit = cfg.MaxContentLength > 0 ? cfg.MaxContentLength : kDefaultLimit;
  return [limit, skippers = std::move(skippers)](engine::Context& c) {
    if (SkipHandler(c, skippers)) return c.Next();
    // One copy, shared by the handler's reader and the request log. A request that declares
    // no body (no length, or length 0) has an empty one: its copy is stored empty.
    auto copy = std::make_shared<std::string>();
    RawBody raw(c, limit);
    if (!c.HasBody()) {
      // nothing to read
    } else if (c.GetHeader("Content-Encoding") == "gzip") {
      CopyGzip(raw, limit, copy.get());
    } else {
      // Reserved up front when declared: growing by doubling would hold two buffers at once.
      if (c.ContentLength() > 0)
        copy->reserve(static_cast<size_t>(std::min(limit, c.ContentLength())));
      raw.Append(copy.get(), static_cast<size_t>(limit));
    }
    c.SetBody(engine::NewBytesReader(copy));
    c.Set(webx::kReqBodyKey, std::shared_ptr<const std::string>(std::move(copy)));
    c.Next();
  };
}

}  // namespace service::web::middleware
