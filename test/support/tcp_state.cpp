#include "test/support/tcp_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test/support/wait.h"

namespace test_support {

namespace {

// An address as /proc/net/tcp prints it: the raw 32-bit address in hex (so 127.0.0.1 reads
// 0100007F on this little-endian machine), a colon, the port in hex.
std::string ProcAddr(const sockaddr_in& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return buf;
}

}  // namespace

std::optional<long> PeerUnread(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      self.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  // The peer's socket: its local address is our peer, its remote address is us.
  const std::string local = ProcAddr(peer), remote = ProcAddr(self);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;  // queues: tx_queue:rx_queue in hex
    if (l != local || r != remote) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool WaitForPeerToRead(int fd, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [fd] {
        auto unread = PeerUnread(fd);
        return unread && *unread == 0;
      },
      timeout);
}

}  // namespace test_support
