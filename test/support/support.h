// Shared test support: temporary directories, child processes, a real redis-server on
// loopback, and a small HTTP client (loopback ports: test/support/ports.h). Everything here starts
// real programs and talks only to 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The build and source trees (set by ctest; fall back to the working directory).
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

// The path of the program `name` on $PATH; empty when there is none.
std::string FindProgram(const std::string& name);

// The processes still running (zombies aside) whose command line holds `needle`.
std::vector<pid_t> ProcessesNaming(const std::string& needle);

// A child process with standard output and error captured into files.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;               // args[0] is the program path
    std::map<std::string, std::string> env_set;  // added to (or replacing in) our environment
    std::vector<std::string> env_unset;
    std::filesystem::path cwd;  // empty: ours
    // The child leads a process group of its own, which what it forks joins. Once the child
    // has exited (Wait) or when it is destroyed, whatever is left of the group is killed
    // (SIGKILL) before the child is reaped, while the group's id is certainly still its own.
    bool own_group = false;
  };
  explicit Process(Options options);
  ~Process();  // kills (SIGKILL) and reaps the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; the exit status (128+signal when killed), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` shows up in standard output or error; false on time-out.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  TempDir dir_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// Starts the platform simulator (BinaryDir()/platform-sim) into *sim, serving the test data
// set (tools/platform-sim/testdata/ledger.json) with `extra` arguments after it, on a port it
// chooses; that port, or 0 when it did not say one within 10 s. Its port file goes to `dir`.
int StartSimulator(std::optional<Process>& sim, const std::filesystem::path& dir,
                   const std::vector<std::string>& extra = {});

// The port a quorv started with HTTP.Port 0 bound, from its line "HTTP server is listening on
// HOST:PORT." on standard output or error; 0 when the process ended or time ran out first.
int ListeningPort(Process& quorv, std::chrono::milliseconds timeout);

// A real redis-server on a reserved loopback port (ReservePort), with persistence off. With
// `cluster_bus` it also gets a reserved port for its cluster bus. When the server cannot bind
// all the same ("Address already in use": something outside the suite took the port), it is
// started again on new ports, a few times, saying so on standard error.
class RedisServer {
 public:
  explicit RedisServer(std::string password = "", std::vector<std::string> extra_args = {},
                       bool cluster_bus = false);
  ~RedisServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs redis-cli against this server and returns its standard output (trimmed).
  std::string Cli(const std::vector<std::string>& args) const;
  void Stop();
  void Start();  // starts again on the same port

 private:
  // Starts the process and waits until it accepts connections; what it printed when it
  // ended first, or did not listen in time.
  std::optional<std::string> Launch();

  int port_ = 0;
  int bus_port_ = 0;
  std::string password_;
  std::vector<std::string> extra_args_;
  TempDir dir_;
  std::optional<Process> proc_;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  std::string error;  // transport failure, empty on success
};

// One HTTP exchange over loopback through libcurl (no proxy, no redirects followed).
HttpResponse Http(const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = "", long timeout_ms = 30000);

// Inflates a gzip body with the system's gzip tool; "<broken>" when it does not inflate.
std::string Gunzip(const std::string& in);

}  // namespace test_support
