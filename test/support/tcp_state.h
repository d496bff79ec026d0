// The kernel's view of a loopback TCP connection, read from /proc/net/tcp: a test sees that
// the program at the other end has taken what was sent to it, instead of sleeping and hoping
// it has. IPv4 connections only.
#pragma once

#include <chrono>
#include <optional>

namespace test_support {

// Bytes sent on connected socket `fd` that the process at the other end has not read yet
// (its socket's receive queue); nullopt when that socket is not found.
std::optional<long> PeerUnread(int fd);

// Waits until the other end of `fd` has read everything sent to it; false on time-out.
bool WaitForPeerToRead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test_support
