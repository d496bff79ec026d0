// Loopback ports for the servers tests and benchmarks start, reserved so that nothing else
// takes one between its choice and the server's bind.
//
// A port is drawn from below the kernel's range for outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range), so no connection the suite makes can hold it;
// it is locked across processes (an exclusive flock on a file named after the port in one
// directory per user and machine, held until the process ends); and it is bound once, then
// released, before it is handed out, so nothing listens there either. The shell scripts
// take part in the same protocol through `reserve_port` in scripts/lib/local.sh.
//
// Servers that can bind port 0 and tell the port they got (the platform simulator, quorv
// itself, the in-process test servers) need none of this; it is for servers that take their
// port on the command line, and for addresses where nothing must listen.
//
// Thread-safe.
#pragma once

#include <netinet/in.h>

#include <string>

namespace test_support {

// A port reserved for the rest of this process's life; throws when none is left.
int ReservePort();

// The address 127.0.0.1:port.
struct sockaddr_in LoopbackAddress(int port);

// The directory that holds the lock files: $QUORV_PORT_LOCK_DIR, else
// /tmp/quorv-ports-<uid>.
std::string PortLockDir();

}  // namespace test_support
