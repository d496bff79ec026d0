// A plain TCP connection to 127.0.0.1, for requests no HTTP client would send.
#pragma once

#include <chrono>
#include <string>

namespace test_support {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Sends all of `s`; false when the peer stopped taking it.
  bool Send(const std::string& s);
  // Shuts the sending side: the peer reads the end of the input.
  void ShutdownSend();
  // Ends the connection with a reset (RST), as a client that gives up abruptly does.
  void Reset();
  // Reads until the peer closes or `idle` passes without data.
  std::string ReadAll(std::chrono::milliseconds idle = std::chrono::seconds(5));
  // Reads until `n` bytes have come, the peer closes, or 10 s pass without data.
  std::string ReadUpTo(size_t n);
  // Whether a read saw the peer close (or reset) the connection.
  bool closed() const { return closed_; }

 private:
  std::string Read(size_t n, std::chrono::milliseconds idle);

  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace test_support
