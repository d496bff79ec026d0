// The process figures, read from /proc at each write-out, and the build it runs.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "service/metrics/metrics.h"

namespace service::metrics {

namespace {

// The figures taken from one read of /proc/self/stat. `ok` stays false until all of them are
// filled in, so a failed read can be told from true zeros.
struct Stat {
  double cpu_seconds = 0, start_time = 0, virtual_bytes = 0, resident_bytes = 0, threads = 0;
  bool ok = false;
};

// Text that does not start with a number gives 0; nothing is thrown.
double Num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Returns the boot time in seconds since the epoch, or 0 when it can't be read. Each pass takes
// the first word of a line and drops the rest, so only a word at the start of a line is compared
// with the key.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  // The whole text is read at once, not by line, because the command name may itself contain a
  // line break.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return s;
  // Skips the parenthesis and the blank after it: from "7 (a b) S 1" the rest is "S 1", so the
  // state becomes f[0].
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Field numbers of proc(5) minus 3: state is f[0], utime f[11], stime f[12],
  // num_threads f[17], starttime f[19], vsize f[20], rss f[21].
  if (f.size() < 22) return s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
  // seconds.
  s.cpu_seconds = (Num(f[11]) + Num(f[12])) / ticks;
  s.threads = Num(f[17]);
  // The kernel gives the start in ticks after boot, so the boot time is added to get seconds since
  // the epoch.
  s.start_time = BootTime() + Num(f[19]) / ticks;
  s.virtual_bytes = Num(f[20]);
  // The resident size is counted in pages, unlike the virtual size, which is already in bytes.
  s.resident_bytes = Num(f[21]) * page;
  s.ok = true;
  return s;
}

double OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    // Leaves out "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Binds one field of Stat to a callback that reads the file anew at every call, so the five
// figures built on it come from five separate reads. A failed read gives no sample instead of a
// misleading 0.
Collect FromStat(double Stat::*field) {
  return [field]() -> std::vector<Sample> {
    Stat s = ReadStat();
    if (!s.ok) return {};
    return {{{}, s.*field}};
  };
}

}  // namespace

void RegisterProcessMetrics(Registry& r) {
  r.Collected("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              "counter", {}, FromStat(&Stat::cpu_seconds));
  r.Collected("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.", "gauge", {},
              FromStat(&Stat::start_time));
  r.Collected("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", {},
              FromStat(&Stat::virtual_bytes));
  r.Collected("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", {},
              FromStat(&Stat::resident_bytes));
  r.Collected("process_threads", "Number of OS threads in the process.", "gauge", {},
              FromStat(&Stat::threads));
  r.Collected("process_open_fds", "Number of open file descriptors.", "gauge", {}, [] {
    return std::vector<Sample>{{{}, OpenFds()}};
  });
  r.Collected("process_max_fds", "Maximum number of open file descriptors.", "gauge", {}, [] {
    rlimit lim{};
    // The figure is the soft limit, the one in force for the process; when it can't be read, no
    // sample is written.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::vector<Sample>{};
    return std::vector<Sample>{{{}, static_cast<double>(lim.rlim_cur)}};
  });
}

// The sample is copied into the callback, so the caller's strings need not outlive this call. Its
// values stand in the order of the label names, version before commit.
void RegisterBuildInfo(const std::string& version, const std::string& commit, Registry& r) {
  r.Collected("quorv_build_info", "The version and commit quorv was built from; always 1.", "gauge",
              {"version", "commit"},
              [sample = Sample{{version, commit}, 1}] { return std::vector<Sample>{sample}; });
}

}  // namespace service::metrics
