#include <zlib.h>

#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {

// Level 9 gzip of `in`.
std::optional<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The extension of the path's last segment, dot included; "" when none.
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

engine::HandlerFunc GzipMiddleware(const GZIPConfig& cfg) {
  return [cfg](engine::Context& c) {
    if (c.GetHeader("Accept-Encoding").find("gzip") == std::string::npos ||
        c.GetHeader("Connection").find("Upgrade") != std::string::npos ||
        c.GetHeader("Content-Type").find("text/event-stream") != std::string::npos) {
      return c.Next();
    }
    const std::string ext = Extension(c.Path());
    for (const auto& e : cfg.ExcludedExtentions) {
      if (e == ext && !ext.empty()) return c.Next();
    }
    for (const auto& p : cfg.ExcludedPaths) {
      if (c.Path().starts_with(p)) return c.Next();
    }
    c.Next();
    // The answer is complete here: compress it whole.
    engine::Response& res = c.MutableResponse();
    const bool body_allowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (res.body.empty() || !body_allowed || res.headers.Has("Content-Encoding")) return;
    auto gz = Gzip(res.body);
    if (!gz) return;
    res.body = std::move(*gz);
    res.headers.Set("Content-Encoding", "gzip");
    // Added, not set: an earlier "Vary: Origin" must survive for caches.
    res.headers.Add("Vary", "Accept-Encoding");
    res.headers.Set("Content-Length", std::to_string(res.body.size()));
  };
}

}  // namespace service::web::middleware
