/*
 * Runs a small HTTP/1.1 server on loopback that records requests and answers them through a
 * replaceable handler. The constructor starts one accepting thread, which starts a further thread
 * for each connection; that thread reads one request, stores it, calls the handler, writes the
 * reply and closes. mu_ guards the handler, the recorded requests, the open descriptors and the
 * stop flag, which test code and connection threads share.
 */
#include "service/api/testing/capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace service::api::testing {

namespace {

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. send may take fewer bytes than asked, hence the loop.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// The first match wins when a field is repeated. An absent field and an empty one both give "", so
// use HasHeader to tell them apart.
std::string Captured::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool Captured::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

CaptureServer::CaptureServer() {
  handler_ = [](const Captured&) {
    return Reply{200, {{"Content-Type", "application/json"}}, "{}"};
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back after the bind, so
  // several servers can run at once.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("capture server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CaptureServer::~CaptureServer() {
  {
    // The shutdowns wake threads blocked in recv. The lock must be released before the joins,
    // because Serve takes mu_ to finish and would otherwise deadlock with this destructor.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

void CaptureServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

void CaptureServer::Answer(Reply reply) {
  SetHandler([reply](const Captured&) { return reply; });
}

std::vector<Captured> CaptureServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Captured CaptureServer::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? Captured{} : requests_.back();
}

void CaptureServer::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void CaptureServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Catches a connection accepted while the destructor was already running: its descriptor
    // missed the shutdown pass over conns_.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void CaptureServer::Serve(int fd) {
  std::string buf;
  char tmp[65536];
  auto fill = [&]() {
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
    return true;
  };
  // One request per connection: the client never reuses one.
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return ::close(fd), void();
  }
  Captured c;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  c.method = request_line.substr(0, sp1);
  // For "POST /a?b=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters from
  // 5, giving path "/a" and query "b=1".
  c.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = c.target.find('?');
  c.path = c.target.substr(0, q);
  if (q != std::string::npos) c.query = c.target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      c.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (strcasecmp(c.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (!fill()) return ::close(fd), void();
      }
      size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", le is 1 and n
      // is 5, so 10 bytes are needed.
      while (buf.size() < le + 2 + n + 2) {
        if (!fill()) return ::close(fd), void();
      }
      c.body += buf.substr(le + 2, n);
      buf.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
  } else if (std::string cl = c.Header("Content-Length"); !cl.empty()) {
    size_t n = std::stoul(cl);
    while (buf.size() < n) {
      if (!fill()) return ::close(fd), void();
    }
    c.body = buf.substr(0, n);
  }

  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the handler runs, so a client that has its answer can already find its request
    // here. The handler is copied and called without the lock, so a slow one does not hold up
    // other connections and it may itself call methods that take mu_.
    requests_.push_back(c);
    h = handler_;
  }
  Reply r = h(c);
  if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
  const std::string& body = r.shared_body ? *r.shared_body : r.body;
  uint64_t length = r.generated_bytes > 0 ? r.generated_bytes : body.size();
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (r.status != 204) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  bool ok = SendAll(fd, out.data(), out.size());
  if (ok && r.generated_bytes == 0) {
    SendAll(fd, body.data(), body.size());
  } else if (ok) {
    std::string chunk(1 << 16, 'a');
    // The alphabet restarts with each 65536-byte chunk: the byte at offset i is 'a' + (i % 65536)
    // % 26.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    uint64_t left = r.generated_bytes;
    while (left > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!SendAll(fd, chunk.data(), k)) break;
      left -= k;
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Reads until the client closes. Closing a socket with unread input can reset the connection and
  // destroy a reply still on its way.
  while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(conns_, fd);
  }
  ::close(fd);
}

}  // namespace service::api::testing
