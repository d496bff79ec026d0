// Start-up and shutdown notifications to the service manager. A unit of Type=notify starts
// quorv with NOTIFY_SOCKET naming a datagram socket; the manager counts the service as
// started when "READY=1" arrives there, and learns from "STOPPING=1" that it is shutting
// down. Without NOTIFY_SOCKET (started by hand, by a test, by another supervisor) nothing
// is sent.
#pragma once

#include <string_view>

#include "service/util/error.h"

namespace service::notify {

// Sends `state` ("READY=1", "STOPPING=1", or several such lines) as one datagram on an
// AF_UNIX SOCK_DGRAM socket to the address in NOTIFY_SOCKET: a file system path starting
// with '/', or an abstract socket name when it starts with '@' (the '@' stands for the
// leading NUL byte). Does nothing, successfully, when NOTIFY_SOCKET is unset or empty. The
// error names the address: one of another form, one too long for a socket address, or a
// send the socket refused (nobody bound there, a full queue: the send never blocks).
// Thread-safe.
util::Error Notify(std::string_view state);

}  // namespace service::notify
