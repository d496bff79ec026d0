// Sending a file as a download, with range and conditional requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "service/util/strings/strings.h"
#include "service/web/engine/context.h"

namespace service::web::engine {

namespace {

using util::strings::kHTTPSpace;
using util::strings::Trim;

// Formats in UTC, which is what the literal "GMT" promises. The day and month names are English as
// long as the process keeps the C locale for time.
std::string HTTPDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// IMF-fixdate, the obsolete RFC 850 form and asctime form; nullopt otherwise.
std::optional<time_t> ParseHTTPDate(const std::string& s) {
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Starts from zero on each attempt, because a failed strptime may have filled some fields
    // already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole string must be consumed, so trailing text rejects the date. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Only the part from the last dot counts, without regard to case: "Report.XLSX" is looked up as
// ".xlsx". No dot or an unlisted extension gives the generic binary type.
std::string ContentTypeFor(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xls", "application/vnd.ms-excel"},
      {".csv", "text/csv; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = name.substr(dot);
    ext = util::strings::ToLower(ext);
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

// Accepts only the printable range 0x20 to 0x7e. Control characters such as CR and LF fail too,
// which sends such a name to the percent-encoded form instead of into the header as is.
bool IsASCII(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string QueryEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is undefined for isalnum and would give a negative index
  // into kHex. Byte 0xC3 yields 12 and 3, written as "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ContentDisposition(const std::string& filename) {
  if (IsASCII(filename)) {
    std::string escaped;
    for (char c : filename) {
      // Quotes and backslashes would end or alter the quoted string, so a"b is sent as a\"b.
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return "attachment; filename=\"" + escaped + "\"";
  }
  return "attachment; filename*=UTF-8''" + QueryEscape(filename);
}

// A stretch inside the file; its last byte is start + length - 1.
struct ByteRange {
  int64_t start, length;
};

std::optional<int64_t> ParseInt(std::string_view s) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop cannot overflow.
  // Signs and blanks are rejected as non-digits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// kOk may come with an empty list, as for "bytes=" alone; the caller then sends the whole file.
enum class RangeResult { kOk, kInvalid, kNoOverlap };

// Parses "bytes=a-b, c-, -n" against a file of `size` bytes.
RangeResult ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeResult::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma), kHTTPSpace);
    // Empty list items are skipped, so "0-1,,5-6" is accepted as two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = Trim(ra.substr(0, dash), kHTTPSpace),
                       last = Trim(ra.substr(dash + 1), kHTTPSpace);
      ByteRange r{};
      if (first.empty()) {
        // "-n": the last n bytes.
        auto n = ParseInt(last);
        if (!n) return RangeResult::kInvalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // Asking for more than the file holds gives all of it: with n = 500 and size 100 the
          // range starts at 0 and has length 100.
          int64_t len = std::min(*n, size);
          r = {size - len, len};
          out->push_back(r);
        }
      } else {
        auto a = ParseInt(first);
        if (!a) return RangeResult::kInvalid;
        if (*a >= size) {
          no_overlap = true;
        } else {
          int64_t end = size - 1;
          if (!last.empty()) {
            auto b = ParseInt(last);
            if (!b || *a > *b) return RangeResult::kInvalid;
            // The end is cut to the last byte. For "90-200" and size 100, end becomes 99 and the
            // length 99 - 90 + 1 = 10.
            end = std::min(*b, size - 1);
          }
          out->push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough: with size 100, "0-9,500-600" keeps the first and drops the second.
  if (no_overlap && out->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

void NotFound(Context& c) {
  c.Status(404);
  c.Header("Content-Type", "text/plain; charset=utf-8");
  c.Write("404 page not found\n");
}

}  // namespace

// Opens and checks the file, evaluates the preconditions, then the range, and ends in one of three
// bodies: a single range, several ranges or the whole file. The path is used only for opening; the
// client sees filename, which also decides the content type. No file content is read here, because
// SendFile just stores a description of it.
void Context::FileAttachment(const std::string& path, const std::string& filename) {
  auto unreadable = [this] {
    Status(500);
    Header("Content-Type", "text/plain; charset=utf-8");
    Write("500 Internal Server Error\n");
  };
  struct stat st {};
  // Non-blocking: a FIFO at the path must not hang the request; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only a missing file is a 404; other failures, such as denied permission, give 500.
  if (fd < 0) return errno == ENOENT ? NotFound(*this) : unreadable();
  // The response body shares this object, since BodyBytes reads through its descriptor after this
  // method has returned.
  auto file = std::make_shared<const OpenFile>(fd);
  // Asks the open descriptor, not the path, so the size and time belong to the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return unreadable();
  if (S_ISDIR(st.st_mode)) return NotFound(*this);
  if (!S_ISREG(st.st_mode)) return unreadable();
  const int64_t size = static_cast<int64_t>(st.st_size);
  const time_t mtime = st.st_mtime;

  Header("Content-Disposition", ContentDisposition(filename));
  Header("Last-Modified", HTTPDate(mtime));
  Header("Accept-Ranges", "bytes");

  const bool get_or_head = Method() == "GET" || Method() == "HEAD";
  // Preconditions, in the order the HTTP semantics give them. There is no entity tag, so
  // only "*" matches one.
  std::string if_match = GetHeader("If-Match");
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at.
  if (!if_match.empty()) {
    if (Trim(if_match, kHTTPSpace) != "*") return AbortWithStatus(412);
  } else if (auto ius = ParseHTTPDate(GetHeader("If-Unmodified-Since"))) {
    if (mtime > *ius) return AbortWithStatus(412);
  }
  std::string if_none_match = GetHeader("If-None-Match");
  bool not_modified = false;
  // A present If-None-Match likewise switches off If-Modified-Since, even when its tag does not
  // match.
  if (!if_none_match.empty()) {
    if (Trim(if_none_match, kHTTPSpace) == "*") {
      if (!get_or_head) return AbortWithStatus(412);
      not_modified = true;
    }
  } else if (get_or_head) {
    // A missing or unreadable date leaves not_modified false, so the file is sent in full. Both
    // sides are whole seconds, so a client returning the Last-Modified value gets a 304.
    if (auto ims = ParseHTTPDate(GetHeader("If-Modified-Since"))) not_modified = mtime <= *ims;
  }
  if (not_modified) {
    ResponseHeaders().Del("Content-Type");
    ResponseHeaders().Del("Content-Length");
    return AbortWithStatus(304);
  }

  std::string range = GetHeader("Range");
  if (!range.empty() && get_or_head) {
    std::string if_range = GetHeader("If-Range");
    if (!if_range.empty()) {
      // Only a date equal to the file's time keeps the range; an entity tag never matches.
      auto when = ParseHTTPDate(if_range);
      // The comparison is for equality, as a part is useful only if the client's copy has the same
      // version. Otherwise the range is dropped and the whole file goes out.
      if (!when || *when != mtime) range.clear();
    }
  } else {
    range.clear();
  }

  // A type the handler chose stands; otherwise it follows the file name.
  std::string content_type = ResponseHeaders().Get("Content-Type");
  if (content_type.empty()) content_type = ContentTypeFor(filename);
  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    RangeResult rr = ParseRange(range, size, &ranges);
    if (rr != RangeResult::kOk) {
      // Tells the client the real size, so that it can ask again with a range that fits.
      Header("Content-Range", "bytes */" + std::to_string(size));
      Header("Content-Type", "text/plain; charset=utf-8");
      Status(416);
      Write(rr == RangeResult::kNoOverlap ? "invalid range: failed to overlap\n"
                                          : "invalid range\n");
      return;
    }
    // Overlapping ranges are counted repeatedly: "0-99,0-99" on 100 bytes adds up to 200, which
    // exceeds the file and drops the ranges.
    int64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // Asking for more than the whole file is answered with the whole file.
    if (total > size) ranges.clear();
  }

  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    // Both ends are inclusive, so start 90 and length 10 of 100 bytes read "bytes 90-99/100".
    Header("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                std::to_string(r.start + r.length - 1) + "/" +
                                std::to_string(size));
    Header("Content-Type", content_type);
    Header("Content-Length", std::to_string(r.length));
    Status(206);
    // HEAD gets the same headers without a body; the flag below then marks the answer as written,
    // which SendFile would otherwise do.
    if (Method() != "HEAD") SendFile({std::move(file), {{"", r.start, r.length}}, ""});
    MutableResponse().written = true;
    return;
  }
  if (ranges.size() > 1) {
    std::mt19937_64 rng(std::random_device{}());
    // Two 64-bit numbers as 16 hex digits each, plus the terminating zero.
    char boundary[33];
    std::snprintf(boundary, sizeof boundary, "%016llx%016llx",
                  static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
    std::vector<FileBody::Part> parts;
    for (const auto& r : ranges) {
      // The leading line break ends the previous part's data, and the blank line separates this
      // part's headers from its bytes.
      parts.push_back({"\r\n--" + std::string(boundary) + "\r\nContent-Range: bytes " +
                           std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                           "/" + std::to_string(size) + "\r\nContent-Type: " + content_type +
                           "\r\n\r\n",
                       r.start, r.length});
    }
    FileBody body{std::move(file), std::move(parts), "\r\n--" + std::string(boundary) + "--\r\n"};
    Header("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
    // Taken from the assembled body, since the length has to include part headers and the closing
    // boundary. It must be read before the body is moved away below.
    Header("Content-Length", std::to_string(body.Size()));
    Status(206);
    if (Method() != "HEAD") SendFile(std::move(body));
    MutableResponse().written = true;
    return;
  }
  Header("Content-Type", content_type);
  Header("Content-Length", std::to_string(size));
  Status(200);
  if (Method() != "HEAD") SendFile({std::move(file), {{"", 0, size}}, ""});
  MutableResponse().written = true;
}

// Builds the complete body in memory: the plain body first, then each part's text followed by its
// bytes from the file, and the trailer last.
util::Result<std::string> BodyBytes(const Response& res) {
  std::string out = res.body;
  if (!res.file) return out;
  for (const auto& p : res.file->parts) {
    out += p.text;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(p.length));
    int64_t done = 0;
    while (done < p.length) {
      // pread may return less than asked, so the loop continues from done. It takes an explicit
      // offset and leaves the descriptor's position alone, so readers sharing the file do not
      // disturb one another.
      ssize_t n = ::pread(res.file->file->fd(), out.data() + at + done,
                          static_cast<size_t>(p.length - done), p.offset + done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it was truncated after its size was
      // taken. An error is returned, as the bytes would no longer agree with the announced length.
      if (n <= 0) return util::Error::New("file shorter than its answer");
      done += n;
    }
  }
  return out + res.file->trailer;
}

void Context::SendFile(FileBody body) {
  res_.written = true;
  res_.file = std::move(body);
}

}  // namespace service::web::engine
