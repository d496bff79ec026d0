// The listener. All Boost.Asio/Beast code of the service lives in this file: connections
// are coroutines on strands of a small io_context, handler chains run on a worker pool.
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

// What the shutdown needs to know about one connection. `reading` (waiting for a request)
// and `alive` are only touched on the connection's strand or under the server's lock.
struct Conn {
  std::function<void()> close;  // runs on the connection's strand
  bool reading = false;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::shared_ptr<web::engine::Engine> engine;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::thread_pool workers;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;

  Impl(ServerOptions o, std::shared_ptr<web::engine::Engine> e)
      : opt(std::move(o)), engine(std::move(e)), workers(std::max(1, opt.workers)) {}

  ~Impl() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    workers.join();
  }

  awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      socket.set_option(tcp::no_delay(true));
      auto exec = socket.get_executor();
      if (tls) {
        asio::co_spawn(exec, Session(ssl::stream<beast::tcp_stream>(std::move(socket), *tls)),
                       asio::detached);
      } else {
        asio::co_spawn(exec, Session(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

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
  // Marks the connection as waiting for a request; false when it must close instead.
  bool SetReading(Conn& c, bool reading) {
    std::lock_guard<std::mutex> lock(mu);
    if (reading && shutting_down) return false;
    c.reading = reading;
    return true;
  }
  bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(mu);
    return shutting_down;
  }

  template <class Stream>
  static auto& Lowest(Stream& s) {
    return beast::get_lowest_layer(s);
  }

  template <class Stream>
  awaitable<void> Session(Stream stream) {
    auto conn = std::make_shared<Conn>();
    auto alive = std::make_shared<bool>(true);
    std::string peer;
    {
      beast::error_code ec;
      auto ep = Lowest(stream).socket().remote_endpoint(ec);
      if (!ec) peer = EndpointText(ep);
    }
    auto* sock = &Lowest(stream).socket();
    auto exec = Lowest(stream).get_executor();
    conn->close = [sock, alive, exec] {
      asio::post(exec, [sock, alive] {
        if (!*alive) return;
        beast::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
      });
    };
    conn->reading = true;
    auto id = Register(conn);
    if (id) {
      co_await Serve(stream, *conn, peer);
      Unregister(*id);
    }
    *alive = false;
  }

  template <class Stream>
  awaitable<void> Serve(Stream& stream, Conn& conn, const std::string& peer) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      if (!SetReading(conn, true)) break;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      SetReading(conn, false);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await SendPlain(stream, http::status::request_header_fields_too_large,
                             "431 Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await SendPlain(stream, http::status::bad_request, "400 Bad Request");
        }
        break;
      }
      auto& hdr = parser.get();
      web::engine::Request req;
      req.method = std::string(hdr.method_string());
      req.target = std::string(hdr.target());
      req.version = hdr.version();
      for (const auto& f : hdr) req.headers.Add(f.name_string(), f.value());
      req.remote_addr = peer;
      if (auto len = parser.content_length()) {
        req.content_length = static_cast<int64_t>(*len);
        req.has_body = *len > 0;
      } else if (parser.chunked()) {
        req.has_body = true;
      }
      if (req.target.empty() ||
          (req.target.front() != '/' && req.target != "*" && !req.target.starts_with("http://") &&
           !req.target.starts_with("https://"))) {
        co_await SendPlain(stream, http::status::bad_request, "400 Bad Request");
        break;
      }
      if (req.has_body && beast::iequals(hdr[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
        if (wec) break;
      }
      // The body, up to the limit; what lies beyond is not read and the connection closes
      // after the answer.
      bool body_complete = true;
      bool read_failed = false;
      if (!parser.is_done()) {
        // Sized to the declared body when it is small, so short bodies cost no big buffer.
        size_t want = kReadChunk;
        if (req.content_length > 0) {
          want = std::min<size_t>(kReadChunk, static_cast<size_t>(req.content_length));
        }
        std::string chunk(want, '\0');
        while (!parser.is_done()) {
          if (static_cast<int64_t>(req.body.size()) >= opt.body_limit) {
            body_complete = false;
            break;
          }
          parser.get().body().data = chunk.data();
          parser.get().body().size = chunk.size();
          auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
          if (rec && rec != http::error::need_buffer) {
            // A malformed body is answered; a client that went away is not.
            if (rec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                rec != http::error::partial_message) {
              co_await SendPlain(stream, http::status::bad_request, "400 Bad Request");
            }
            read_failed = true;
            break;
          }
          req.body.append(chunk.data(), chunk.size() - parser.get().body().size);
        }
        if (static_cast<int64_t>(req.body.size()) > opt.body_limit) {
          req.body.resize(static_cast<size_t>(opt.body_limit));
        }
      }
      if (read_failed) break;
      const bool keep_alive = parser.keep_alive() && body_complete;
      const bool head = req.method == "HEAD";

      // The handler chain blocks (platform calls, files): run it on the worker pool.
      web::engine::Response res = co_await asio::co_spawn(
          workers.get_executor(), RunChain(engine, std::move(req)), use_awaitable);

      http::response<http::string_body> out{static_cast<http::status>(res.status), hdr.version()};
      for (const auto& [k, v] : res.headers.fields()) {
        if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
            beast::iequals(k, "Transfer-Encoding")) {
          continue;
        }
        out.insert(k, v);
      }
      if (!res.body.empty() && !res.headers.Has("Content-Type")) {
        out.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
      const bool closing = !keep_alive || ShuttingDown();
      out.keep_alive(!closing);
      if (head) {
        std::string declared = res.headers.Get("Content-Length");
        if (!declared.empty()) out.set(http::field::content_length, declared);
      } else if (!no_body) {
        out.body() = std::move(res.body);
        out.prepare_payload();
      }
      http::serializer<false, http::string_body> sr{out};
      if (head) sr.split(true);
      auto [wec, wn] = head ? co_await http::async_write_header(stream, sr, kTuple)
                            : co_await http::async_write(stream, sr, kTuple);
      if (wec || closing) break;
    }
    co_await Close(stream);
  }

  // Runs on the worker pool. Arguments are taken by value so the coroutine owns them.
  static awaitable<web::engine::Response> RunChain(std::shared_ptr<web::engine::Engine> engine,
                                                   web::engine::Request req) {
    web::engine::Context c(std::move(req));
    try {
      engine->ServeHTTP(c);
    } catch (...) {
      // Only the recovery middleware answers exceptions; without it the client gets a bare
      // 500.
      c.MutableResponse() = {};
      c.Status(500);
    }
    co_return std::move(c.MutableResponse());
  }

  template <class Stream>
  awaitable<void> SendPlain(Stream& stream, http::status status, std::string body) {
    http::response<http::string_body> r{status, 11};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.keep_alive(false);
    r.body() = std::move(body);
    r.prepare_payload();
    co_await http::async_write(stream, r, kTuple);
  }

  template <class Stream>
  awaitable<void> Close(Stream& stream) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      Lowest(stream).expires_after(std::chrono::seconds(5));
      co_await stream.async_shutdown(kTuple);
    }
    beast::error_code ec;
    Lowest(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    Lowest(stream).socket().close(ec);
  }
};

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
  for (auto& [id, c] : s.conns) {
    if (c->reading) c->close();
  }
  if (!s.cv.wait_until(lock, deadline, [&s] { return s.conns.empty(); })) {
    return util::Error::New("context deadline exceeded");
  }
  return {};
}

}  // namespace service::httpserver
