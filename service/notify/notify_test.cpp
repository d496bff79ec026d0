/*
 * Checks Notify against real AF_UNIX sockets: a Listener takes the manager's place, NOTIFY_SOCKET
 * is set to its address, and the datagrams or the returned error are compared. The Listener has to
 * be bound before Notify runs, since a datagram to an address nobody holds is refused. What was
 * sent then waits in the socket's queue until Receive takes it.
 */
#include "service/notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "test/support/scoped_env.h"
#include "test/support/support.h"

namespace service::notify {
namespace {

using ::testing::HasSubstr;

// A datagram socket bound where a service manager would listen: `address` is a path or, with
// a leading '@', an abstract name.
class Listener {
 public:
  // The address must be non-empty and fit in sun_path. A failure is kept in bound_ and not thrown,
  // so a test can assert on it and print errno.
  explicit Listener(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    // The length decides the name: "@ab" counts 3 bytes, while the path "/ab" counts 4 with its
    // NUL. An abstract name bound with another length would be a different address from the one
    // Notify sends to.
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
    if (address[0] == '@') {
      sa.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next datagram, or nullopt when none comes within 5 s.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error; both end as nullopt.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    char buf[4096];
    // One recv takes exactly one datagram, so two states merged or one split would show in the
    // comparison.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Abstract names have no file and no directory to keep them apart, so the process id keeps test
// runs side by side from colliding.
std::string AbstractName(const char* what) {
  return "@quorv-notify-test-" + std::to_string(::getpid()) + "-" + what;
}

TEST(NotifyTest, EachStateArrivesAsOneDatagram) {
  test_support::TempDir dir;
  for (const std::string& address :
       {(dir.path() / "notify.sock").string(), AbstractName("delivery")}) {
    SCOPED_TRACE(address);
    Listener manager(address);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    test_support::ScopedEnv env{{"NOTIFY_SOCKET", address}};

    // Both states are sent before either is read, so the reads below also check that they stay
    // separate and in order. The second holds a line break and must still arrive whole.
    for (const char* state : {"READY=1", "STOPPING=1\nSTATUS=stopping"}) {
      util::Error err = Notify(state);
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=stopping");
  }
}

TEST(NotifyTest, NothingToDoWithoutTheVariable) {
  // Runs once with no value and once with an empty one; neither may give an error.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional(std::string())}) {
    test_support::ScopedEnv env{{"NOTIFY_SOCKET", value}};
    EXPECT_FALSE(Notify("READY=1"));
  }
}

TEST(NotifyTest, AddressesItCannotReach) {
  test_support::TempDir dir;
  // The long addresses are each one byte over the limit: with a sun_path of 108 bytes, the path
  // has 108 characters where 107 fit, and the abstract name 109 where 108 fit. The last two are
  // well formed and fail only at the send: a missing file gives "No such file", an unbound
  // abstract name "Connection refused".
  struct Case {
    std::string address, error;
  } cases[] = {
      {"notify.sock", "neither an absolute path nor an abstract socket name"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'),
       "longer than a socket address allows"},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
       "longer than a socket address allows"},
      {(dir.path() / "nobody.sock").string(), "send: No such file or directory"},
      {AbstractName("nobody"), "send: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    test_support::ScopedEnv env{{"NOTIFY_SOCKET", c.address}};
    util::Error err = Notify("READY=1");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("NOTIFY_SOCKET \"" + c.address + "\": " + c.error));
  }
}

}  // namespace
}  // namespace service::notify
