// Synchronous reads and writes on a socket the listener keeps non-blocking, for the workers
// that read a request body or send an answer from the handler's thread.
#pragma once

#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>

namespace service::init::httpserver {

// Whether a non-blocking operation found the socket not ready.
inline bool WouldBlock(const boost::beast::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Blocks until `fd` is ready for `events`, for at most `timeout` (zero: no limit); false
// when the time passed first.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout);

// Synchronous reads and writes, for a worker, on a plain socket the listener keeps
// non-blocking. Each call waits at most `timeout` for the socket and then fails with
// timed_out.
class BlockingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  BlockingSocket(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds timeout)
      : s_(s), timeout_(timeout) {}
  executor_type get_executor() { return s_.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::beast::error_code& ec) {
    return Retry(POLLIN, ec, [&](boost::beast::error_code& e) { return s_.read_some(b, e); });
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return Throwing([&](boost::beast::error_code& e) { return read_some(b, e); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::beast::error_code& ec) {
    return Retry(POLLOUT, ec, [&](boost::beast::error_code& e) { return s_.write_some(b, e); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return Throwing([&](boost::beast::error_code& e) { return write_some(b, e); });
  }

 private:
  // Runs `op` until it neither is interrupted nor would block, waiting for `events`.
  template <class Op>
  size_t Retry(short events, boost::beast::error_code& ec, Op op) {
    for (;;) {
      size_t n = op(ec);
      if (ec == boost::asio::error::interrupted) continue;
      if (!WouldBlock(ec)) return n;
      if (!WaitReady(s_.native_handle(), events, timeout_)) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class Op>
  static size_t Throwing(Op op) {
    boost::beast::error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

  boost::asio::ip::tcp::socket& s_;
  std::chrono::milliseconds timeout_;
};

}  // namespace service::init::httpserver
