#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>

#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {

constexpr size_t kStep = 64 * 1024;

// An unnamed file in the temporary directory, gone with its last descriptor.
int AnonymousFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = dir + "/gzip-XXXXXX";
  fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Level 9 gzip of a body given piece by piece; the output goes to memory or, for answers
// sent from a file, to an unnamed file, so that memory holds only zlib's state.
class Gzipper {
 public:
  explicit Gzipper(int fd) : fd_(fd) {
    ok_ = deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Gzipper() {
    if (ok_) deflateEnd(&zs_);
  }
  bool Feed(std::string_view in) { return Run(in, Z_NO_FLUSH); }
  bool Finish() { return Run({}, Z_FINISH); }
  std::string& memory() { return out_; }
  int64_t size() const { return static_cast<int64_t>(zs_.total_out); }

 private:
  bool Run(std::string_view in, int flush) {
    if (!ok_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[kStep];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, flush);
      const size_t n = sizeof buf - zs_.avail_out;
      if (fd_ < 0) {
        out_.append(buf, n);
      } else if (!WriteAll(fd_, buf, n)) {
        return ok_ = false;
      }
      if (rc == Z_STREAM_ERROR) return ok_ = false;
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  }

  int fd_;
  z_stream zs_{};
  bool ok_ = false;
  std::string out_;
};

// Feeds `len` bytes of `fd` from `offset`; false when the file is shorter or unreadable.
bool FeedRange(Gzipper& gz, int fd, int64_t offset, int64_t len) {
  char buf[kStep];
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(len, sizeof buf)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !gz.Feed({buf, static_cast<size_t>(n)})) return false;
    offset += n;
    len -= n;
  }
  return true;
}

// Compresses the answer's body in place; false (the answer untouched) on any failure.
bool Compress(engine::Response& res) {
  if (!res.file) {
    Gzipper gz(-1);
    if (!gz.Feed(res.body) || !gz.Finish()) return false;
    res.body = std::move(gz.memory());
    return true;
  }
  int fd = AnonymousFile();
  if (fd < 0) return false;
  auto out = std::make_shared<const engine::OpenFile>(fd);
  Gzipper gz(fd);
  if (!gz.Feed(res.body)) return false;
  for (const auto& p : res.file->parts) {
    if (!gz.Feed(p.text) || !FeedRange(gz, res.file->file->fd(), p.offset, p.length)) return false;
  }
  if (!gz.Feed(res.file->trailer) || !gz.Finish()) return false;
  res.body.clear();
  res.file = engine::FileBody{std::move(out), {{"", 0, gz.size()}}, ""};
  return true;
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
    if (res.BodySize() == 0 || !body_allowed || res.headers.Has("Content-Encoding")) return;
    if (!Compress(res)) return;
    res.headers.Set("Content-Encoding", "gzip");
    // Added, not set: an earlier "Vary: Origin" must survive for caches.
    res.headers.Add("Vary", "Accept-Encoding");
    res.headers.Set("Content-Length", std::to_string(res.BodySize()));
  };
}

}  // namespace service::web::middleware
