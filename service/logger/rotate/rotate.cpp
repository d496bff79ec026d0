#include "service/logger/rotate/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace service::logger::rotate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Seconds from 0001-01-01 to 1970-01-01: slots count from the start of year 1.
constexpr int64_t kYearOneToUnix = 62135596800;

// One piece of the pattern: literal text or a numeric conversion of fixed width.
struct Segment {
  char conv = 0;  // 0: literal
  std::string text;
  int width = 0;
};

int Width(char c) { return c == 'Y' ? 4 : 2; }

util::Result<std::vector<Segment>> Compile(std::string_view pattern) {
  std::vector<Segment> segs;
  auto literal = [&](char c) {
    if (segs.empty() || segs.back().conv != 0) segs.push_back({});
    segs.back().text += c;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal(pattern[i]);
      continue;
    }
    if (i + 1 == pattern.size()) {
      return util::Error::New(fmt::format("failed to compile pattern {:?}: stray '%' at the end",
                                          std::string(pattern)));
    }
    char c = pattern[++i];
    switch (c) {
      case '%':
        literal('%');
        break;
      case 'Y':
      case 'y':
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S':
        segs.push_back({c, {}, Width(c)});
        break;
      default:
        return util::Error::New(fmt::format(
            "failed to compile pattern {:?}: unknown conversion %{}", std::string(pattern), c));
    }
  }
  return segs;
}

void ReportError(std::string_view what) {
  std::string line = fmt::format("{}\n", what);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string Errno(std::string_view op, const std::string& path, int err = errno) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Creates the missing directories of `dir` with mode 0755.
util::Error MkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Error::New(
        fmt::format("failed to create directory {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = MkdirAll(dir.parent_path()); err) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::Error::New(Errno("failed to create directory", dir.string()));
  }
  return {};
}

// The creation order of a log file: its slot time, then its number (none counts as 0).
// Names that do not have the pattern's form sort before all others.
using Order = std::tuple<bool, std::array<int, 6>, uint64_t, std::string>;

}  // namespace

struct Writer::Impl {
  Options opt;
  std::vector<Segment> segs;       // of the whole pattern
  std::string dir;                 // directory part of the pattern ("" for the cwd)
  std::vector<Segment> base_segs;  // of the file-name part
  int64_t slot_seconds = 0;
  int64_t max_age_seconds = 0;

  mutable std::mutex mu;  // guards the file state below
  int fd = -1;
  std::string slot_name;  // the slot's file name without a number
  std::string file_name;  // the file in use
  uint64_t generation = 0;
  int64_t size = 0;       // of the file in use, the buffered bytes included
  std::string buf;        // lines not yet written to fd
  std::string unwritten;  // lines no file took, until TakeUnwritten

  // Background clean-up: each switch asks for one; the cleaner thread scans the directory
  // and deletes, outside `mu`, so a switch never waits for a directory scan. Requests that
  // pile up while a scan runs are served by one scan, made for the newest switch.
  std::mutex cmu;  // guards the four below
  std::condition_variable ccv;
  uint64_t requested = 0;         // switches that asked for a clean-up
  uint64_t done = 0;              // switches whose clean-up has finished
  Clock::time_point switched_at;  // of the newest switch: ages are measured from it
  bool stop = false;
  std::thread cleaner;  // started by the first switch

  // The file in use as the cleaner sees it. A switch changes it together with opening the
  // file, and the cleaner checks it together with each deletion, so the file in use is never
  // deleted, not even one taken up again (a restart within a slot). Lock order: mu, then dmu.
  std::mutex dmu;
  std::string in_use;  // file name without its directory

  Clock::time_point Now() const { return opt.clock ? opt.clock() : Clock::now(); }

  // The slot's file name for `now`; the last answer is kept, as most writes share a second.
  int64_t last_second = INT64_MIN;
  std::string last_slot;
  const std::string& SlotName(Clock::time_point now) {
    int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (sec != last_second) {
      last_slot = Expand(sec);
      last_second = sec;
    }
    return last_slot;
  }

  std::string Expand(int64_t sec) const {
    time_t tt = static_cast<time_t>(sec);
    struct tm local {};
    localtime_r(&tt, &local);
    // The wall-clock time taken as if it were UTC, truncated to the slot.
    int64_t wall = sec + local.tm_gmtoff + kYearOneToUnix;
    if (slot_seconds > 0) wall -= ((wall % slot_seconds) + slot_seconds) % slot_seconds;
    time_t slot = static_cast<time_t>(wall - kYearOneToUnix);
    struct tm t {};
    gmtime_r(&slot, &t);
    std::string out;
    for (const auto& s : segs) {
      switch (s.conv) {
        case 0:
          out += s.text;
          break;
        case 'Y':
          fmt::format_to(std::back_inserter(out), "{:04}", t.tm_year + 1900);
          break;
        case 'y':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_year % 100);
          break;
        case 'm':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_mon + 1);
          break;
        case 'd':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_mday);
          break;
        case 'H':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_hour);
          break;
        case 'M':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_min);
          break;
        case 'S':
          fmt::format_to(std::back_inserter(out), "{:02}", t.tm_sec);
          break;
      }
    }
    return out;
  }

  // Matches a file name against the name part of the pattern with every conversion read as
  // "*" (any run of characters, "/" never occurs in a name).
  static bool Glob(const std::vector<Segment>& segs, size_t si, std::string_view name) {
    if (si == segs.size()) return name.empty();
    const Segment& s = segs[si];
    if (s.conv == 0) {
      if (name.substr(0, s.text.size()) != s.text) return false;
      return Glob(segs, si + 1, name.substr(s.text.size()));
    }
    for (size_t k = 0; k <= name.size(); ++k) {
      if (Glob(segs, si + 1, name.substr(k))) return true;
    }
    return false;
  }

  Order CreationOrder(std::string_view name) const {
    std::array<int, 6> when{};  // year, month, day, hour, minute, second
    size_t pos = 0;
    auto unparsed = [&] { return Order{false, {}, 0, std::string(name)}; };
    for (const auto& s : base_segs) {
      if (s.conv == 0) {
        if (name.substr(pos, s.text.size()) != s.text) return unparsed();
        pos += s.text.size();
        continue;
      }
      if (pos + s.width > name.size()) return unparsed();
      int v = 0;
      for (int k = 0; k < s.width; ++k) {
        char c = name[pos + k];
        if (c < '0' || c > '9') return unparsed();
        v = v * 10 + (c - '0');
      }
      pos += s.width;
      switch (s.conv) {
        case 'Y':
          when[0] = v;
          break;
        case 'y':
          when[0] = 2000 + v;
          break;
        case 'm':
          when[1] = v;
          break;
        case 'd':
          when[2] = v;
          break;
        case 'H':
          when[3] = v;
          break;
        case 'M':
          when[4] = v;
          break;
        case 'S':
          when[5] = v;
          break;
      }
    }
    std::string_view rest = name.substr(pos);
    uint64_t n = 0;
    if (!rest.empty()) {
      if (rest[0] != '.' || rest.size() == 1 || rest.size() > 20) return unparsed();
      for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return unparsed();
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
    }
    return Order{true, when, n, std::string(name)};
  }

  // The first free number from `from` on; numbers only grow within a slot, so a name freed
  // by clean-up is never reused.
  std::pair<std::string, uint64_t> NextFree(const std::string& slot, uint64_t from) const {
    for (uint64_t gen = from;; ++gen) {
      std::string name = fmt::format("{}.{}", slot, gen);
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0) return {std::move(name), gen};
    }
  }

  // Where the first write into a slot goes, when the Writer starts or the slot changes. Files
  // of the slot left by an earlier run (a restart) must stay older than the new lines: writing
  // goes on in the slot's highest-numbered file (the bare name is number 0) while it is below
  // the size limit (always, without a limit), else in the next number.
  std::pair<std::string, uint64_t> Resume(const std::string& slot) const {
    const std::string base = fs::path(slot).filename().string();
    std::optional<uint64_t> high;
    std::string d = dir.empty() ? "." : dir;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (struct dirent* de = ::readdir(dp)) {
        std::string_view n = de->d_name;
        if (!n.starts_with(base)) continue;
        n.remove_prefix(base.size());
        if (n.empty()) {
          if (!high) high = 0;
          continue;
        }
        // ".N" as this writer spells it: digits without a leading zero, 19 at most.
        if (n.size() < 2 || n.size() > 20 || n[0] != '.' || n[1] == '0') continue;
        uint64_t v = 0;
        bool digits = true;
        for (char c : n.substr(1)) {
          if (c < '0' || c > '9') {
            digits = false;
            break;
          }
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (digits) high = std::max(high.value_or(0), v);
      }
      ::closedir(dp);
    }
    if (!high) return {slot, 0};
    std::string name = *high == 0 ? slot : fmt::format("{}.{}", slot, *high);
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (opt.rotation_size <= 0 || st.st_size < opt.rotation_size)) {
      return {std::move(name), *high};
    }
    return NextFree(slot, *high + 1);
  }

  // Lines no file took, for the logger to show elsewhere; the oldest go past the limit.
  void KeepUnwritten(std::string_view lines) {
    unwritten.append(lines);
    constexpr size_t kLimit = kFlushSize * 4;
    if (unwritten.size() > kLimit) unwritten.erase(0, unwritten.size() - kLimit);
  }

  util::Error FlushLocked() {
    std::string_view rest = buf;
    util::Error err;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = util::Error::New(Errno("write", file_name));
        size -= static_cast<int64_t>(rest.size());  // those bytes never reached the file
        KeepUnwritten(rest);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf.clear();
    return err;
  }

  util::Error Open(const std::string& name) {
    if (auto err = MkdirAll(fs::path(name).parent_path()); err) return err;
    std::lock_guard<std::mutex> deleting(dmu);
    int nfd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (nfd < 0) return util::Error::New(Errno("failed to open file", name));
    struct stat st {};
    int64_t sz = fstat(nfd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    if (fd >= 0) ::close(fd);
    fd = nfd;
    file_name = name;
    size = sz;
    in_use = fs::path(name).filename().string();
    return {};
  }

  // After a switch: lock, link, then a clean-up asked of the cleaner thread. Failures are
  // reported and writing goes on.
  void AfterSwitch(Clock::time_point now) {
    std::string lock = file_name + "_lock";
    int lfd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lfd < 0) {
      ReportError(Errno("failed to rotate: lock file", lock));
      return;
    }
    ::close(lfd);
    if (!opt.link_name.empty()) {
      if (auto err = Link(); err) ReportError("failed to rotate: " + err.Message());
    }
    ::unlink(lock.c_str());
    RequestCleanup(now);
  }

  // Points the link at the file in use. Whatever stands at the link path and a rename can
  // replace goes: an older link, a dangling one, a regular file left there. A directory is
  // never replaced, nor the file in use itself (a pattern without conversions that names the
  // link path).
  util::Error Link() {
    fs::path target = file_name;
    fs::path link = opt.link_name;
    if (target.parent_path() == link.parent_path()) {
      target = target.filename();
    } else {
      std::error_code ec;
      fs::path abs = fs::absolute(target, ec);
      if (!ec) target = abs;
    }
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return util::Error::New(fmt::format("link {}: a directory is in the way", link.string()));
      }
      struct stat cur {};
      if (::fstat(fd, &cur) == 0 && cur.st_dev == st.st_dev && cur.st_ino == st.st_ino) {
        return util::Error::New(
            fmt::format("link {}: it is the file being written", link.string()));
      }
    }
    std::string tmp = file_name + "_symlink";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return util::Error::New(Errno("symlink", tmp));
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return util::Error::New(Errno("rename to", link.string(), err));
    }
    return {};
  }

  // Called under mu: counts the switch and wakes the cleaner; never waits for a scan.
  void RequestCleanup(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(cmu);
    ++requested;
    switched_at = now;
    if (!cleaner.joinable()) cleaner = std::thread([this] { CleanerLoop(); });
    ccv.notify_all();
  }

  void CleanerLoop() {
    std::unique_lock<std::mutex> lock(cmu);
    for (;;) {
      ccv.wait(lock, [&] { return stop || done < requested; });
      if (done == requested) return;  // stopping, and every clean-up asked for is done
      uint64_t upto = requested;
      Clock::time_point now = switched_at;
      lock.unlock();
      Cleanup(now);
      lock.lock();
      done = upto;
      ccv.notify_all();
    }
  }

  // On the cleaner thread: finds the candidates and deletes those that go. `now` is the time
  // of the switch the clean-up is for.
  void Cleanup(Clock::time_point now) {
    std::string d = dir.empty() ? "." : dir;
    DIR* dp = ::opendir(d.c_str());
    if (dp == nullptr) {
      ReportError(Errno("failed to rotate: read directory", d));
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(dp)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      if (n.ends_with("_lock") || n.ends_with("_symlink")) continue;
      if (Glob(base_segs, 0, n)) names.emplace_back(n);
    }
    ::closedir(dp);
    auto path = [&](const std::string& n) { return dir.empty() ? n : dir + "/" + n; };
    std::string current;
    {
      std::lock_guard<std::mutex> lock(dmu);
      current = in_use;
    }

    std::vector<std::string> remove;
    if (max_age_seconds > 0) {
      auto cutoff = now - std::chrono::seconds(max_age_seconds);
      for (const auto& n : names) {
        struct stat st {};
        if (::stat(path(n).c_str(), &st) != 0) continue;
        auto mtime = Clock::from_time_t(st.st_mtim.tv_sec) +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (mtime > cutoff) continue;
        remove.push_back(n);
      }
    } else if (opt.rotation_count > 0) {
      std::vector<Order> files;
      for (const auto& n : names) {
        struct stat st {};
        if (::lstat(path(n).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        files.push_back(CreationOrder(n));
      }
      // The file in use is never deleted and counts as one of the files kept, wherever it
      // sorts; of the others the newest rotation_count - 1 stay.
      std::erase_if(files, [&](const Order& f) { return std::get<3>(f) == current; });
      std::sort(files.begin(), files.end());
      size_t others = opt.rotation_count - 1;
      if (files.size() > others) {
        files.resize(files.size() - others);
        for (auto& f : files) remove.push_back(std::move(std::get<3>(f)));
      }
    }
    for (const auto& n : remove) {
      std::lock_guard<std::mutex> lock(dmu);
      if (n == in_use) continue;  // the file in use is never deleted
      if (::unlink(path(n).c_str()) != 0 && errno != ENOENT) {
        ReportError(Errno("failed to remove old log file", path(n)));
      }
    }
  }
};

util::Result<std::shared_ptr<Writer>> Writer::New(Options options) {
  if (options.max_age_minutes < 0) options.max_age_minutes = 0;
  if (options.rotation_time_minutes < 0) options.rotation_time_minutes = 0;
  if (options.rotation_size < 0) options.rotation_size = 0;
  if (options.max_age_minutes > 0 && options.rotation_count > 0) {
    return util::Error::New("options MaxAge and RotationCount cannot be both set");
  }
  if (options.max_age_minutes == 0 && options.rotation_count == 0) {
    options.max_age_minutes = 7 * 24 * 60;
  }
  if (options.pattern.empty()) return util::Error::New("failed to compile pattern: empty pattern");
  auto segs = Compile(options.pattern);
  if (!segs.ok()) return segs.error();

  auto impl = std::make_unique<Impl>();
  impl->segs = std::move(*segs);
  // Split the pattern at the last "/" of its literal text; conversions stay in the name.
  size_t split = options.pattern.rfind('/');
  std::string dir_pattern = split == std::string::npos ? "" : options.pattern.substr(0, split);
  std::string base_pattern =
      split == std::string::npos ? options.pattern : options.pattern.substr(split + 1);
  for (size_t i = 0; i < dir_pattern.size(); ++i) {
    if (dir_pattern[i] == '%' && i + 1 < dir_pattern.size() && dir_pattern[i + 1] != '%') {
      return util::Error::New(
          fmt::format("failed to compile pattern {:?}: time conversions belong in the file name",
                      options.pattern));
    }
    if (dir_pattern[i] == '%') ++i;
  }
  auto base = Compile(base_pattern);
  if (!base.ok()) return base.error();
  impl->base_segs = std::move(*base);
  if (auto d = Compile(dir_pattern); d.ok() && !d->empty()) impl->dir = d->front().text;
  if (impl->dir.empty() && split == 0) impl->dir = std::string(1, '/');
  impl->slot_seconds = options.rotation_time_minutes * 60;
  impl->max_age_seconds = options.max_age_minutes * 60;
  impl->opt = std::move(options);
  return std::shared_ptr<Writer>(new Writer(std::move(impl)));
}

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> lock(impl_->cmu);
    impl_->stop = true;
    impl_->ccv.notify_all();
  }
  if (impl_->cleaner.joinable()) impl_->cleaner.join();
  if (impl_->fd >= 0) {
    (void)impl_->FlushLocked();
    ::close(impl_->fd);
  }
}

util::Error Writer::Write(std::string_view line) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.mu);
  const Clock::time_point now = m.Now();
  const std::string& slot = m.SlotName(now);
  std::optional<std::string> next;
  uint64_t gen = 0;
  if (m.fd < 0 || slot != m.slot_name) {
    std::tie(next, gen) = m.Resume(slot);
  } else if (m.opt.rotation_size > 0 && m.size >= m.opt.rotation_size) {
    std::tie(next, gen) = m.NextFree(slot, m.generation + 1);
  }
  util::Error lost;  // buffered lines the old file could not take
  if (next) {
    if (m.fd >= 0) lost = m.FlushLocked();
    if (auto err = m.Open(*next); err) {
      m.KeepUnwritten(line);
      return lost ? util::Error::New(lost.Message() + "; " + err.Message()) : err;
    }
    m.slot_name = slot;
    m.generation = gen;
    m.AfterSwitch(now);
  }
  if (m.buf.capacity() == 0) m.buf.reserve(kFlushSize + 1024);
  m.buf.append(line);
  m.size += static_cast<int64_t>(line.size());
  if (m.buf.size() >= kFlushSize) {
    util::Error err = m.FlushLocked();
    if (!lost) lost = std::move(err);
  }
  return lost;
}

util::Error Writer::Flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->fd < 0) return {};
  return impl_->FlushLocked();
}

std::string Writer::TakeUnwritten() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::exchange(impl_->unwritten, std::string());
}

std::string Writer::CurrentFileName() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->file_name;
}

void Writer::WaitCleanup() {
  std::unique_lock<std::mutex> lock(impl_->cmu);
  uint64_t target = impl_->requested;
  impl_->ccv.wait(lock, [&] { return impl_->done >= target; });
}

}  // namespace service::logger::rotate
