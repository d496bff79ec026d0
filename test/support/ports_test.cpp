#include "test/support/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "test/support/scoped_env.h"
#include "test/support/support.h"

namespace {

using test_support::Process;
using namespace std::chrono_literals;

int EphemeralLow() {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low;
}

// Reservations are distinct, lie outside the range outgoing connections draw from, and
// nothing listens on them, so a server can bind each one.
TEST(ReservePort, DistinctOutsideTheEphemeralRangeAndBindable) {
  const int low = EphemeralLow();
  ASSERT_GT(low, 21000);  // this machine leaves room below it
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    const int port = test_support::ReservePort();
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, low);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ::close(fd);
  }
}

// Another process sees the reservation: the C++ side and the shell helper of the scripts
// lock the same file, and the shell helper never hands out a port this process holds.
TEST(ReservePort, HeldAgainstOtherProcessesAndTheShellHelper) {
  test_support::TempDir locks;
  test_support::ScopedEnv env{{"QUORV_PORT_LOCK_DIR", locks.path().string()}};
  const int port = test_support::ReservePort();
  const std::string file = (locks.path() / std::to_string(port)).string();

  Process flock({{"/usr/bin/flock", "-xn", file, "true"}});
  EXPECT_EQ(flock.Wait(10s), std::optional<int>(1)) << "the lock on " << file << " is not held";

  // The shell helper reserves 200 ports; the one held here is never among them.
  const std::string script = "set -euo pipefail; source scripts/lib/local.sh; "
                             "for i in $(seq 200); do reserve_port p; echo $p; done";
  Process shell({.args = {"/bin/bash", "-c", script},
                 .env_set = {{"QUORV_PORT_LOCK_DIR", locks.path().string()}},
                 .cwd = test_support::SourceDir()});
  ASSERT_EQ(shell.Wait(60s), std::optional<int>(0)) << shell.Stderr();
  std::set<std::string> ports;
  std::istringstream out(shell.Stdout());
  for (std::string line; std::getline(out, line);) ports.insert(line);
  EXPECT_EQ(ports.size(), 200u) << "the shell helper handed a port out twice";
  EXPECT_EQ(ports.count(std::to_string(port)), 0u);

  // Once the shell has ended, its reservations are given up.
  EXPECT_EQ(Process({{"/usr/bin/flock", "-xn", (locks.path() / *ports.begin()).string(), "true"}}).Wait(10s),
            std::optional<int>(0));
}

}  // namespace
