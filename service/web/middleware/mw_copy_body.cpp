#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

constexpr int64_t kDefaultLimit = 64 << 20;
constexpr size_t kStep = 64 * 1024;
constexpr size_t kGzipHeader = 10;
// Inflating stops once the output is this many times the compressed input read so far (plus
// one step): ordinary bodies deflate a few times to a few dozen times, and a body built to
// inflate a thousandfold is an attack, not data.
constexpr int64_t kMaxInflateRatio = 100;

// The memory every body copy in flight may hold together. A copy takes its bytes from it a
// step at a time before it grows and gives them back when it is dropped; a copy that cannot
// grow fails its request instead of growing.
class BodyBudget {
 public:
  static BodyBudget& Get() {
    static BodyBudget b;
    return b;
  }
  bool Take(int64_t n) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > kBodyBudgetBytes) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> used_{0};
};

// A body copy with the budget it holds.
struct Copy {
  std::string bytes;
  int64_t held = 0;
  bool starved = false;  // the budget refused it more
  ~Copy() { BodyBudget::Get().Give(held); }
  // Room for `n` more bytes than the copy has now; false when the budget is spent.
  bool Room(size_t n) {
    const int64_t want = static_cast<int64_t>(bytes.size() + n);
    if (want <= held) return true;
    const int64_t more = std::max<int64_t>(want - held, kStep);
    if (!BodyBudget::Get().Take(more)) {
      starved = true;
      return false;
    }
    held += more;
    return true;
  }
};

// A gzip member header that zlib will accept: magic, deflate, no reserved flags.
bool LooksLikeGzip(std::string_view b) {
  return b.size() >= kGzipHeader && static_cast<unsigned char>(b[0]) == 0x1f &&
         static_cast<unsigned char>(b[1]) == 0x8b && b[2] == 8 &&
         (static_cast<unsigned char>(b[3]) & 0xe0) == 0;
}

// The raw body as it is read, at most `limit` bytes in all. Read errors end it. Bytes are
// read only into room the budget gave (`budget`, when set, holds *out's bytes).
class RawBody {
 public:
  RawBody(engine::Context& c, int64_t limit, Copy* budget = nullptr)
      : c_(c), left_(limit), budget_(budget) {}
  // Appends up to `n` more bytes to *out; false when nothing more comes.
  bool Append(std::string* out, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    if (n == 0 || ended_) return false;
    if (budget_ != nullptr && !budget_->Room(n)) return false;
    const size_t before = out->size();
    util::Error err = c_.ReadBodyUpTo(static_cast<int64_t>(n), out);
    const size_t got = out->size() - before;
    left_ -= static_cast<int64_t>(got);
    ended_ = err || got < n;
    return got > 0;
  }
  int64_t left() const { return left_; }
  void Budget(Copy* budget) { budget_ = budget; }

 private:
  engine::Context& c_;
  int64_t left_;
  Copy* budget_;
  bool ended_ = false;
};

// Inflates the body (one or more gzip members) into copy->bytes, at most `limit` bytes and at
// most kMaxInflateRatio times what was read, as it is read: the raw bytes are never held
// whole. A broken or truncated stream, or the budget spent, ends the inflating and keeps
// what was inflated. When the body does not start as gzip, the copy is the raw body.
void CopyGzip(RawBody& raw, int64_t limit, Copy* copy) {
  std::string* out = &copy->bytes;
  std::string in;
  while (in.size() < kGzipHeader && raw.Append(&in, kGzipHeader - in.size())) {
  }
  z_stream zs{};
  if (!LooksLikeGzip(in) || inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    if (!copy->Room(in.size())) return;
    *out = std::move(in);
    raw.Budget(copy);
    raw.Append(out, static_cast<size_t>(raw.left()));
    return;
  }
  char buf[kStep];
  bool stalled = false;  // the last step took no input and gave no output
  int64_t read = static_cast<int64_t>(in.size());
  while (static_cast<int64_t>(out->size()) < limit) {
    if (in.empty() || stalled) {
      const size_t before = in.size();
      if (!raw.Append(&in, kStep)) break;  // truncated input
      read += static_cast<int64_t>(in.size() - before);
    }
    if (static_cast<int64_t>(out->size()) >= kMaxInflateRatio * read + int64_t{kStep}) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    const size_t room = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out->size())));
    if (!copy->Room(room)) break;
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
  // A body no route reads only needs what its log line can show: one byte beyond that tells
  // the line to leave it out.
  const int64_t unrouted = std::min<int64_t>(limit, std::max(0, cfg.MaxLoggerLength) + int64_t{1});
  return [limit, unrouted, skippers = std::move(skippers)](engine::Context& c) {
    if (SkipHandler(c, skippers)) return c.Next();
    const int64_t cap = c.FullPath().empty() ? unrouted : limit;
    // One copy, shared by the handler's reader and the request log. A request that declares
    // no body (no length, or length 0) has an empty one: its copy is stored empty.
    auto copy = std::make_shared<Copy>();
    RawBody raw(c, cap);
    if (!c.HasBody()) {
      // nothing to read
    } else if (c.GetHeader("Content-Encoding") == "gzip") {
      CopyGzip(raw, cap, copy.get());
    } else {
      // Taken up front when declared: growing by doubling would hold two buffers at once.
      const int64_t declared = std::min(cap, c.ContentLength());
      if (declared > 0 && copy->Room(static_cast<size_t>(declared))) {
        copy->bytes.reserve(static_cast<size_t>(declared));
      }
      raw.Budget(copy.get());
      raw.Append(&copy->bytes, static_cast<size_t>(cap));
    }
    if (copy->starved) {
      // The bodies in flight hold all the memory they may: this one is not read further.
      static const util::Error kTooLarge =
          errors::NewResponse(413, 413, "请求体超出服务可用的内存");
      const int64_t wanted = c.ContentLength() >= 0 ? std::min(cap, c.ContentLength()) : cap;
      webx::ResError(c, wanted > kBodyBudgetBytes ? kTooLarge : ErrBusy);
      c.Abort();
      return;
    }
    std::shared_ptr<const std::string> bytes(copy, &copy->bytes);
    c.SetBody(engine::NewBytesReader(bytes));
    c.Set(webx::kReqBodyKey, bytes);
    c.Next();
  };
}

}  // namespace service::web::middleware
