/*
 * Runs real programs for tests and collects what they print or answer. Process is the base: it
 * forks a child, captures its output in files of its own temporary directory, and kills and reaps
 * it at the latest on destruction. The simulator and redis-server helpers build on it, polling
 * against a steady-clock deadline until the child is reachable or has ended. The HTTP and gzip
 * helpers are independent of it and finish their work within one call.
 */
#include "test/support/support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test/support/ports.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

fs::path BinaryDir() {
  const char* d = std::getenv("QUORV_BINARY_DIR");
  return d ? fs::path(d) : fs::current_path();
}

fs::path SourceDir() {
  const char* d = std::getenv("QUORV_SOURCE_DIR");
  return d ? fs::path(d) : fs::current_path();
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside tmpl itself, so path_
// is taken only after the call.
TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/quorv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// `name` may contain subdirectories, which are created as needed, and an existing file is
// overwritten. The stream is a temporary, so the content is flushed and closed before the path is
// returned.
fs::path TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Reads up to end of file without asking for the size first, which matters for /proc files, whose
// reported size is 0. A file that cannot be opened reads as empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    // Directories usually carry the execute bit too, so access alone would accept one.
    if (::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p)) return p.string();
  }
  return "";
}

// Scans the numeric entries of /proc. A process that ends during the scan reads as empty text and
// drops out at the stat check or the search, so the result is only a snapshot.
std::vector<pid_t> ProcessesNaming(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: pid (comm) state ...; comm may hold blanks and parentheses.
    std::string stat = ReadFile(e.path() / "stat");
    // The last parenthesis ends the name whatever the name holds. In "42 (sh) S 1" it is at index
    // 5 and the state letter two further on, at 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    std::string cmdline = ReadFile(e.path() / "cmdline");
    // Arguments are separated by NUL bytes; with blanks in their place a needle may span several
    // arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Everything that allocates, such as the environment, the paths and the pointer arrays, is
// prepared before the fork, so the child only makes system calls on finished data. A variable in
// both env_set and env_unset ends up set, because the set values are appended after the filtering.
Process::Process(Options options) : own_group_(options.own_group) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (options.env_set.count(key) || std::find(options.env_unset.begin(), options.env_unset.end(),
                                                key) != options.env_unset.end()) {
      continue;
    }
    env.push_back(kv);
  }
  for (const auto& [k, v] : options.env_set) env.push_back(k + "=" + v);
  std::string out = (dir_.path() / "stdout").string();
  std::string err = (dir_.path() / "stderr").string();

  // These arrays point into options.args and env, so neither may change from here until execve.
  std::vector<char*> argv, envp;
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A signal mask survives execve. Without this reset, a signal blocked in the calling thread,
    // SIGTERM for instance, would stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.own_group) ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The child cannot throw to the caller, so failures surface as exit statuses through Wait: 126
    // when the directory change fails, 127 when the program cannot be executed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // In both processes, so that the group exists whichever runs first.
  if (own_group_) ::setpgid(pid_, pid_);
}

Process::~Process() {
  // With status_ set the child is already reaped and its pid may belong to another process, so
  // nothing is signalled. Otherwise the kills come before waitpid, which is what releases the pid.
  if (!status_ && pid_ > 0) {
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// Reaches the child alone, not its group, and does nothing once the child has been reaped.
void Process::Signal(int sig) const {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// Polls every 10 ms and remembers the status, since a child can be reaped only once. The state is
// checked before the deadline, so a zero timeout still gets one real look. A time-out leaves the
// child running.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (own_group_) {
      // Exited but not yet reaped: the group's id cannot have passed to anyone else.
      siginfo_t info{};
      // WNOWAIT peeks at the exit without reaping, which leaves room to kill the rest of the group
      // before waitpid below.
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        ::kill(-pid_, SIGKILL);
      }
    }
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Not a pure query: if the child has exited, this reaps it and stores its status.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stdout() const { return ReadFile(dir_.path() / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.path() / "stderr"); }

// Searches the whole captured output on each round, so text printed before the call counts as
// well. The child's exit does not end the wait early.
bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a new socket, as one whose connect failed is not reliably usable again. The
    // server sees the successful probe as a connection closed at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = LoopbackAddress(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A sim.port already in `dir` would be taken for the new answer, so each start needs a directory
// without one. A process still held in `sim` is ended by emplace.
int StartSimulator(std::optional<Process>& sim, const fs::path& dir,
                   const std::vector<std::string>& extra) {
  const fs::path port_file = dir / "sim.port";
  std::vector<std::string> args = {
      (BinaryDir() / "platform-sim").string(),
      "serve",
      "--data",
      (SourceDir() / "tools/platform-sim/testdata/ledger.json").string(),
      "--port-file",
      port_file.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  sim.emplace(Process::Options{args});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The simulator writes the file whole and renames it into place.
    if (fs::exists(port_file)) return std::stoi(ReadFile(port_file));
    if (!sim->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int ListeningPort(Process& quorv, std::chrono::milliseconds timeout) {
  // The greedy part runs to the last colon, so "[::1]:8080." gives 8080. The closing dot shows
  // that the number was written out in full, should the file be read in the middle of a line.
  static const std::regex kLine("HTTP server is running at [^ \"]*:([0-9]+)\\.");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool ended = !quorv.Running();  // before reading, so no last line is missed
    std::smatch m;
    for (const std::string& out : {quorv.Stderr(), quorv.Stdout()}) {
      if (std::regex_search(out, m, kLine)) return std::stoi(m[1]);
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Only a bind failure is worth another try, with freshly reserved ports each time. Any other
// failure, or the fourth bind failure, throws with the server's own output.
RedisServer::RedisServer(std::string password, std::vector<std::string> extra_args,
                         bool cluster_bus)
    : password_(std::move(password)), extra_args_(std::move(extra_args)) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    port_ = ReservePort();
    if (cluster_bus) bus_port_ = ReservePort();
    auto failure = Launch();
    if (!failure) return;
    if (attempt == kAttempts || failure->find("Address already in use") == std::string::npos) {
      throw std::runtime_error("redis-server did not start: " + *failure);
    }
    std::cerr << "test support: redis-server could not bind port " << port_
              << (bus_port_ ? " or its bus port " + std::to_string(bus_port_) : "")
              << " (Address already in use); starting it again on new ports\n";
  }
}

RedisServer::~RedisServer() { Stop(); }

// Unlike the constructor, does not retry on a failure: the port has to stay the one that clients
// already know.
void RedisServer::Start() {
  if (auto failure = Launch()) throw std::runtime_error("redis-server did not start: " + *failure);
}

// Returns nullopt on success and the server's output on failure. The port is probed in slices of
// 50 ms with a look at the process in between, so a server that dies early is reported without
// waiting the full 10 s.
std::optional<std::string> RedisServer::Launch() {
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path().string()};
  if (bus_port_ != 0) {
    args.push_back("--cluster-port");
    args.push_back(std::to_string(bus_port_));
  }
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  proc_.emplace(Process::Options{args});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForPort(port_, std::chrono::milliseconds(50))) return std::nullopt;
    if (!proc_->Running()) break;
  }
  // The output is read before reset, which deletes the files holding it.
  std::string out = proc_->Stdout() + proc_->Stderr();
  proc_.reset();
  return out;
}

// SIGTERM gives the server 10 s to shut down by itself. The reset then reaps it through ~Process
// if Wait has not. Calling this on a stopped server does nothing, so the destructor may follow an
// explicit Stop.
void RedisServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (!proc_->Wait(std::chrono::seconds(10))) proc_->Signal(SIGKILL);
  proc_.reset();
}

// Arguments go to redis-cli one by one, with no shell in between, so blanks and quotes need no
// escaping. The exit status is not looked at: after 30 s, or on a failure, the caller gets
// whatever reached standard output.
std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  TempDir d;
  std::vector<std::string> all = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p",
                                  std::to_string(port_)};
  if (!password_.empty()) {
    all.push_back("--no-auth-warning");
    all.push_back("-a");
    all.push_back(password_);
  }
  all.insert(all.end(), args.begin(), args.end());
  Process p(Process::Options{all});
  p.Wait(std::chrono::seconds(30));
  std::string out = p.Stdout();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

namespace {
// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// it passed in would abort the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}
// libcurl calls this once per header line. "Content-Type: text/html" is stored as content-type
// with the value text/html; only the first colon splits, so a value may contain more of them.
size_t WriteHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(ptr, size * n);
  auto colon = line.find(':');
  if (line.rfind("HTTP/", 0) == 0) h->clear();  // a new answer (after 100-continue)
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    (*h)[name] = b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  return size * n;
}
}  // namespace

// An HTTP error status such as 404 is a normal result here; `error` reports only a failed
// transfer, where status stays 0 if no response arrived.
HttpResponse Http(const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers, const std::string& body,
                  long timeout_ms) {
  HttpResponse r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // CUSTOMREQUEST changes only the method word. NOBODY tells libcurl not to wait for a body that a
  // HEAD response never carries.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so `body` must outlive the transfer. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// The input goes through a file, so popen's single direction is enough to read the result. A
// non-zero exit of gzip discards whatever was inflated up to then.
std::string Gunzip(const std::string& in) {
  TempDir dir;
  auto file = dir.Write("body.gz", in);
  std::string out;
  FILE* p = ::popen(("gzip -dc " + file.string()).c_str(), "r");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<broken>";
}

}  // namespace test_support
