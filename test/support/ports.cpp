#include "test/support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace {

// [first, last] of the ports we hand out: below the ephemeral range when there is room,
// else above it.
std::pair<int, int> Range() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;
  constexpr int kFirst = 20000, kMinSpan = 1000;
  if (low - kFirst >= kMinSpan) return {kFirst, low - 1};
  if (65535 - high >= kMinSpan) return {high + 1, 65535};
  throw std::runtime_error("ReservePort: the ephemeral port range " + std::to_string(low) + "-" +
                           std::to_string(high) +
                           " leaves no room for test servers; narrow it "
                           "(/proc/sys/net/ipv4/ip_local_port_range)");
}

// True when nothing holds 127.0.0.1:port, a connection in TIME_WAIT included.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = LoopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

std::string PortLockDir() {
  const char* d = std::getenv("QUORV_PORT_LOCK_DIR");
  if (d && *d) return d;
  // Ports are one resource of the whole machine, so their reservations are kept in one place
  // for every build and clone, not per build tree.
  return "/tmp/quorv-ports-" + std::to_string(::getuid());
}

int ReservePort() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const auto [first, last] = Range();
  const std::string dir = PortLockDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("ReservePort: cannot create " + dir + ": " + std::strerror(errno));
  }
  const int span = last - first + 1;
  std::random_device rd;
  const int start = static_cast<int>(std::mt19937(rd())() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    const std::string file = dir + "/" + std::to_string(port);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw std::runtime_error("ReservePort: cannot open " + file + ": " + std::strerror(errno));
    }
    // Another process (or another open of this one) holds it, or something already listens.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return port;
  }
  throw std::runtime_error("ReservePort: every port of " + std::to_string(first) + "-" +
                           std::to_string(last) + " is reserved or in use");
}

}  // namespace test_support
