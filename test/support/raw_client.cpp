/*
 * Opens one blocking IPv4 loopback connection and moves raw bytes over it, with no knowledge of
 * HTTP. The constructor connects, the send side can be shut on its own, and both public reads go
 * through one poll loop that also records whether the peer ended the connection.
 */
#include "test/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect does not throw; the caller learns of it from ok().
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; a SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};  // closing with a zero linger time sends a reset
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // file.
  fd_ = -1;
}

std::string RawClient::ReadAll(std::chrono::milliseconds idle) {
  return Read(std::string::npos, idle);
}

std::string RawClient::ReadUpTo(size_t n) { return Read(n, std::chrono::seconds(10)); }

std::string RawClient::Read(size_t n, std::chrono::milliseconds idle) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    // The idle time starts afresh with each wait, so it limits the gap between pieces and not the
    // whole read.
    int ready = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // A piece is kept whole, so the result can be longer than `n`: asked for 10 bytes, it may
    // return up to 65536.
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace test_support
