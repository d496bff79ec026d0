/*
 * Passes a state text to the socket named in the environment, keeping nothing between calls. The
 * address is checked and turned into a socket address first; then a socket is opened, used for one
 * datagram and closed before the result is judged. An empty Error means either sent or nothing to
 * do.
 */
#include "service/notify/notify.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace service::notify {

util::Error Notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string address = env;

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address[0] != '/' && address[0] != '@') {
    return util::Error::Format(
        "NOTIFY_SOCKET \"{}\": neither an absolute path nor an abstract "
        "socket name",
        address);
  }
  // A path needs its terminating NUL inside sun_path; an abstract name takes the leading NUL
  // in place of the '@' and is exactly as long as the length given.
  const size_t room = sizeof(sa.sun_path) - (address[0] == '/' ? 1 : 0);
  // With the 108 bytes Linux gives sun_path, a path may have 107 characters and an abstract name
  // 108, counting its '@'.
  if (address.size() > room) {
    return util::Error::Format("NOTIFY_SOCKET \"{}\": longer than a socket address allows",
                               address);
  }
  // The structure was zeroed, so the byte after a path is already its NUL.
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') sa.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (address[0] == '/' ? 1 : 0));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return util::Error::Format("NOTIFY_SOCKET \"{}\": socket: {}", address, std::strerror(errno));
  }
  ssize_t sent;
  // A signal may interrupt the call before anything is sent, so that case is tried again.
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&sa), len);
  } while (sent < 0 && errno == EINTR);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) {
    return util::Error::Format("NOTIFY_SOCKET \"{}\": send: {}", address, std::strerror(err));
  }
  if (static_cast<size_t>(sent) != state.size()) {
    return util::Error::Format("NOTIFY_SOCKET \"{}\": sent {} of {} bytes", address, sent,
                               state.size());
  }
  return {};
}

}  // namespace service::notify
