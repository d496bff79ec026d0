#include <zlib.h>

#include "service/config/config.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

constexpr int64_t kDefaultLimit = 64 << 20;

// A gzip member header that zlib will accept: magic, deflate, no reserved flags.
bool LooksLikeGzip(std::string_view b) {
  return b.size() >= 10 && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b && b[2] == 8 &&
         (static_cast<unsigned char>(b[3]) & 0xe0) == 0;
}

// Inflates `in` (one or more gzip members) into at most `limit` bytes. A broken stream ends
// the inflating; what was inflated so far is kept. nullopt when the header is not gzip.
std::optional<std::string> Gunzip(std::string_view in, int64_t limit) {
  if (!LooksLikeGzip(in)) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    int64_t room = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, static_cast<size_t>(room) - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!LooksLikeGzip(rest) || inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;  // broken data or truncated input
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

engine::HandlerFunc CopyBodyMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers) {
  const int64_t limit = cfg.MaxContentLength > 0 ? cfg.MaxContentLength : kDefaultLimit;
  return [limit, skippers = std::move(skippers)](engine::Context& c) {
    if (SkipHandler(c, skippers) || !c.HasBody()) return c.Next();
    std::string raw = c.Body();
    if (static_cast<int64_t>(raw.size()) > limit) raw.resize(static_cast<size_t>(limit));
    std::string copy;
    std::optional<std::string> inflated;
    if (c.GetHeader("Content-Encoding") == "gzip") inflated = Gunzip(raw, limit);
    copy = inflated ? std::move(*inflated) : std::move(raw);
    c.SetBody(copy);
    c.Set(webx::kReqBodyKey, std::move(copy));
    c.Next();
  };
}

}  // namespace service::web::middleware
