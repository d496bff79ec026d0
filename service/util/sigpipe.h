// Writes to a peer that went away must fail with EPIPE instead of ending the process: the
// Redis client writes with write(2) and the listener sends files with sendfile(2), and
// neither call can ask for that by itself.
#pragma once

namespace service::util {

// Ignores SIGPIPE for the whole process, the first time it is called, unless the program
// installed a handler of its own.
void IgnoreSigpipe();

}  // namespace service::util
