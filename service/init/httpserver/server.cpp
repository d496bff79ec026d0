// The listener. All Boost.Asio/Beast code of the service lives in this file.
//
// A connection is a small state machine with at most one operation in progress. The I/O
// threads read and parse requests; the handler chain runs on the worker pool, and the worker
// that ran it also sends the answer (a plain non-blocking send; only what the socket does not
// take at once goes out asynchronously) and starts reading the next request. So a request
// costs one hand-over between threads, not two.
//
// Whoever holds the connection (the I/O thread that completed its read, or the worker running
// its chain) is the only thread touching it; `mu_` guards only the hand-over with a shutdown
// closing idle connections.
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "service/init/httpserver/httpserver.h"
#include "service/init/httpserver/response_head.h"
#include "service/init/httpserver/worker_pool.h"
#include "service/web/engine/engine.h"

namespace service::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;  // the usual default of HTTP servers
constexpr size_t kReadChunk = 64 * 1024;
// Per-connection buffers above this size are let go between requests, so that thousands of
// idle connections do not each keep the largest request they ever read.
constexpr size_t kKeepBuffer = 16 * 1024;

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// What the shutdown needs of a connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the connection when it is waiting for a request; a busy one finishes its answer
  // (with keep-alive off) and closes itself.
  virtual void CloseIfIdle() = 0;
};

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::shared_ptr<web::engine::Engine> engine;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  WorkerPool workers;

  std::atomic<bool> shutting_down{false};
  std::mutex mu;  // guards conns and next_id
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;

  Impl(ServerOptions o, std::shared_ptr<web::engine::Engine> e)
      : opt(std::move(o)), engine(std::move(e)), workers(std::max(1, opt.workers)) {}

  ~Impl() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    workers.Stop();
  }

  template <class Stream>
  class Connection;

  awaitable<void> Accept();

  // Registers a connection; nullopt when the server is shutting down.
  std::optional<uint64_t> Register(std::shared_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu);
    if (shutting_down) return std::nullopt;
    uint64_t id = next_id++;
    conns[id] = std::move(c);
    return id;
  }
  void Unregister(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
};

template <class Stream>
class Server::Impl::Connection : public Conn,
                                 public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  Connection(Impl& server, Stream stream) : s_(server), stream_(std::move(stream)) {
    beast::error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) peer_ = EndpointText(ep);
  }

  // On an I/O thread, right after the accept.
  void Start() {
    auto id = s_.Register(this->shared_from_this());
    if (!id) {
      CloseSocket();
      return;
    }
    id_ = *id;
    if constexpr (kTLS) {
      // Waiting for the handshake counts as idle; a shutdown may already have closed the
      // socket, and must not while the handshake is being set up.
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) {
        lock.unlock();
        return CloseSocket();
      }
      // A failed handshake leaves no TLS session to shut down.
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->CloseSocket();
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  void CloseIfIdle() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reading_ || closed_) return;
    closed_ = true;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

 private:
  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return beast::get_lowest_layer(stream_).socket();
    } else {
      return stream_;
    }
  }

  // Any thread that holds the connection: waits for the next request.
  void ReadHeader() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || s_.shutting_down) {
      lock.unlock();
      return Close();
    }
    reading_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    // Initiated under the lock, so a shutdown cannot close the socket while the read is
    // being set up; its completion never runs inside this call.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        return SendPlainAndClose(http::status::request_header_fields_too_large,
                                 "431 Request Header Fields Too Large");
      }
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return SendPlainAndClose(http::status::bad_request, "400 Bad Request");
      }
      return Close();
    }
    auto& hdr = parser_->get();
    req_ = {};
    req_.method = std::string(hdr.method_string());
    req_.target = std::string(hdr.target());
    req_.version = static_cast<int>(hdr.version());
    for (const auto& f : hdr) req_.headers.Add(f.name_string(), f.value());
    req_.remote_addr = peer_;
    if (auto len = parser_->content_length()) {
      req_.content_length = static_cast<int64_t>(*len);
      req_.has_body = *len > 0;
    } else if (parser_->chunked()) {
      req_.has_body = true;
    }
    const std::string& t = req_.target;
    if (t.empty() ||
        (t.front() != '/' && t != "*" && !t.starts_with("http://") && !t.starts_with("https://"))) {
      return SendPlainAndClose(http::status::bad_request, "400 Bad Request");
    }
    if (req_.has_body && beast::iequals(hdr[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont,
                        [self = this->shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->Close();
                          self->StartBody();
                        });
      return;
    }
    StartBody();
  }

  // The body, up to the limit; what lies beyond is not read and the connection closes
  // after the answer.
  void StartBody() {
    body_complete_ = true;
    if (parser_->is_done()) return Dispatch();
    // Sized to the declared body when it is small, so short bodies cost no big buffer.
    chunk_size_ = kReadChunk;
    if (req_.content_length > 0) {
      chunk_size_ = std::min<size_t>(kReadChunk, static_cast<size_t>(req_.content_length));
    }
    if (chunk_.size() < chunk_size_) chunk_.resize(chunk_size_);
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    if (static_cast<int64_t>(req_.body.size()) >= s_.opt.body_limit) {
      body_complete_ = false;
      return Dispatch();
    }
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_size_;
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec && ec != http::error::need_buffer) {
      // A malformed body is answered; a client that went away is not.
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
          ec != http::error::partial_message) {
        return SendPlainAndClose(http::status::bad_request, "400 Bad Request");
      }
      return Close();
    }
    req_.body.append(chunk_.data(), chunk_size_ - parser_->get().body().size);
    ReadBody();
  }

  // The handler chain blocks (platform calls, files): it runs on the worker pool.
  void Dispatch() {
    if (static_cast<int64_t>(req_.body.size()) > s_.opt.body_limit) {
      req_.body.resize(static_cast<size_t>(s_.opt.body_limit));
    }
    keep_alive_ = parser_->keep_alive() && body_complete_;
    if (chunk_.size() > kKeepBuffer) std::string().swap(chunk_);
    // The job holds the connection through `self_`: a job capturing only `this` is stored
    // without an allocation of its own.
    self_ = this->shared_from_this();
    s_.workers.Post([this] {
      auto self = std::move(self_);
      Run();
    });
  }

  // On a worker: the chain, then the answer.
  void Run() {
    const bool head = req_.method == "HEAD";
    const int version = req_.version;
    web::engine::Context c(std::move(req_));
    try {
      s_.engine->ServeHTTP(c);
    } catch (...) {
      // Only the recovery middleware answers exceptions; without it the client gets a bare
      // 500.
      c.MutableResponse() = {};
      c.Status(500);
    }
    web::engine::Response& res = c.MutableResponse();
    closing_ = !keep_alive_ || s_.shutting_down;
    const bool with_body = WriteResponseHead(res, version, head, closing_, &out_head_);
    out_body_.clear();
    if (with_body) out_body_.swap(res.body);
    Send();
  }

  // Sends out_head_ and out_body_: at once when the socket takes them, else the rest
  // asynchronously. TLS streams always write asynchronously.
  void Send() {
    using Buffers = std::array<asio::const_buffer, 2>;
    beast::buffers_suffix<Buffers> rest(Buffers{asio::buffer(out_head_), asio::buffer(out_body_)});
    if constexpr (!kTLS) {
      beast::error_code ec;
      while (beast::buffer_bytes(rest) > 0) {
        size_t n = stream_.write_some(rest, ec);
        // A signal handler of the embedding program may interrupt the call: send again.
        if (ec == asio::error::interrupted) continue;
        if (ec) break;
        rest.consume(n);
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) return OnSent(ec);
    }
    asio::async_write(
        stream_, rest,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnSent(ec); });
  }

  void OnSent(beast::error_code ec) {
    out_head_.clear();
    if (out_body_.capacity() > kKeepBuffer) std::string().swap(out_body_);
    if (out_head_.capacity() > kKeepBuffer) std::string().swap(out_head_);
    if (ec || closing_) return Close();
    if (buffer_.capacity() > kKeepBuffer && buffer_.size() == 0) buffer_.shrink_to_fit();
    ReadHeader();
  }

  void SendPlainAndClose(http::status status, std::string body) {
    auto r = std::make_shared<http::response<http::string_body>>(status, 11);
    r->set(http::field::content_type, "text/plain; charset=utf-8");
    r->keep_alive(false);
    r->body() = std::move(body);
    r->prepare_payload();
    http::async_write(stream_, *r, [self = this->shared_from_this(), r](beast::error_code, size_t) {
      self->Close();
    });
  }

  void Close() {
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
    } else {
      CloseSocket();
    }
  }

  void CloseSocket() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
      if (!closed_) {
        closed_ = true;
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Socket().close(ignored);
      }
    }
    if (id_) s_.Unregister(*id_);
    id_.reset();
  }

  Impl& s_;
  std::shared_ptr<Connection> self_;  // while a job for this connection is queued
  Stream stream_;
  std::string peer_;
  std::optional<uint64_t> id_;

  std::mutex mu_;
  bool reading_ = true;  // waiting for a request (or a TLS handshake)
  bool closed_ = false;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  web::engine::Request req_;
  std::string chunk_;
  size_t chunk_size_ = 0;
  bool body_complete_ = true;
  bool keep_alive_ = true;
  bool closing_ = false;
  std::string out_head_, out_body_;
};

awaitable<void> Server::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ioc, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      using S = ssl::stream<beast::tcp_stream>;
      std::make_shared<Connection<S>>(*this, S(beast::tcp_stream(std::move(socket)), *tls))
          ->Start();
    } else {
      // Sends from the workers must never block them.
      socket.non_blocking(true, ignored);
      std::make_shared<Connection<tcp::socket>>(*this, std::move(socket))->Start();
    }
  }
}

Server::Server(ServerOptions options, std::shared_ptr<web::engine::Engine> handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

// Stops the I/O threads and waits for handler chains still running; connections still
// open are dropped with the io_context.
Server::~Server() = default;

std::string Server::Address() const {
  return impl_->opt.host + ":" + std::to_string(impl_->opt.port);
}

util::Result<int> Server::Start() {
  Impl& s = *impl_;
  try {
    if (!s.opt.cert_file.empty() && !s.opt.key_file.empty()) {
      s.tls.emplace(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(s.tls->native_handle(), TLS1_2_VERSION);
      s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      s.tls->use_certificate_chain_file(s.opt.cert_file);
      s.tls->use_private_key_file(s.opt.key_file, ssl::context::pem);
    }
    tcp::endpoint ep;
    if (s.opt.host.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(s.opt.port));
      s.acceptor.open(ep.protocol());
      s.acceptor.set_option(asio::ip::v6_only(false));
    } else {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(s.opt.host, std::to_string(s.opt.port));
      ep = *results.begin();
      s.acceptor.open(ep.protocol());
    }
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    return util::Error::New(std::string("listen tcp ") + Address() + ": " + e.code().message());
  } catch (const std::exception& e) {
    return util::Error::New(e.what());
  }
  int port = s.acceptor.local_endpoint().port();
  s.work.emplace(s.ioc.get_executor());
  asio::co_spawn(s.ioc, s.Accept(), asio::detached);
  for (int i = 0; i < std::max(1, s.opt.io_threads); ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  return port;
}

util::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  std::unique_lock<std::mutex> lock(s.mu);
  s.shutting_down = true;
  // Idle connections close now; busy ones answer with keep-alive off and then close.
  for (auto& [id, c] : s.conns) c->CloseIfIdle();
  if (!s.cv.wait_until(lock, deadline, [&s] { return s.conns.empty(); })) {
    return util::Error::New("context deadline exceeded");
  }
  return {};
}

}  // namespace service::httpserver
