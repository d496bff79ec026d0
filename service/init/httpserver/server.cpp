// The listener: the acceptor, the connections and the shutdown. The rest of the module's
// Boost.Asio/Beast code is the request parser, the blocking socket the workers use
// (blocking_socket.h) and the TLS files (tls_files.h).
//
// A connection is a small state machine with at most one operation in progress. The I/O
// threads read and parse request heads; the handler chain runs on the worker pool and reads
// the body from the socket only as far as it asks; the worker that ran the chain also sends
// the answer (plain non-blocking sends; only what the socket does not take at once goes out
// asynchronously) and starts reading the next request. So a request costs one hand-over
// between threads, not two. A body the chain left unread is discarded as it arrives when
// little is left, or the connection closes after the answer.
//
// Ownership: whoever holds the connection (the I/O thread completing its operation, or the
// worker running its chain) is the only thread touching it. Every operation completes on the
// connection's strand, and a shutdown closes idle connections on that strand; `mu_` orders
// that close against a worker starting the next read.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "service/init/httpserver/blocking_socket.h"
#include "service/init/httpserver/body_pace.h"
#include "service/init/httpserver/gate.h"
#include "service/init/httpserver/httpserver.h"
#include "service/init/httpserver/request_parser.h"
#include "service/init/httpserver/response_head.h"
#include "service/init/httpserver/tls_files.h"
#include "service/metrics/metrics.h"
#include "service/util/fdlimit.h"
#include "service/util/sigpipe.h"
#include "service/util/strings/strings.h"
#include "service/web/engine/engine.h"
#include "service/workers/worker_pool.h"

namespace service::init::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr uint32_t kHeaderLimit = 1 << 20;  // the usual default of HTTP servers
// Per-connection buffers above this size are let go between requests, so that thousands of
// idle connections do not each keep the largest request they ever read.
constexpr size_t kKeepBuffer = 16 * 1024;
// An unread body with at most this much left is read and dropped, keeping the connection;
// a longer one (or one of unknown length) closes the connection after the answer.
constexpr uint64_t kDiscardLimit = 256 * 1024;
constexpr size_t kDiscardChunk = 16 * 1024;
// This much of a body (all of a shorter one) is read before the chain runs.
constexpr uint64_t kEarlyBody = 64 * 1024;
// Before closing a connection whose client may still be sending, its input is drained for
// this long, so that the close does not reset the answer away before the client reads it.
constexpr auto kLinger = std::chrono::seconds(1);
// How long a shutdown past its deadline waits for the requests it cancelled to end.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// The answer to a body that fell behind its pace.
constexpr const char* kTooSlow = "408 Request Timeout";
// Connections closed since their peak before freed memory is given back (Impl::Closed).
constexpr int kTrimAfter = 256;
// TLS sends a file through memory, this much at a time.
constexpr size_t kFileChunk = 64 * 1024;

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
  // On the connection's strand: closes the connection when it waits for a request; a busy
  // one finishes its answer (with keep-alive off) and closes itself. Then calls `done`.
  virtual void PostCloseIfIdle(std::function<void()> done) = 0;
  // Cancels the context of the limited request (ServerOptions::gate_for) whose chain runs
  // now, if any.
  virtual void CancelRequest() = 0;
  // Once no thread runs for the server any more: drops the reference the connection holds
  // to itself while a job for it is queued, so that a server torn down with a request
  // waiting for a worker frees it.
  virtual void Release() = 0;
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
  service::workers::WorkerPool workers;

  std::atomic<bool> shutting_down{false};
  // Held shared while an answer is being written and its request counted done, so that a
  // shutdown never takes a request whose answer the client already has for one in progress.
  std::shared_mutex writing;
  std::mutex mu;  // guards conns, next_id, busy
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  int busy = 0;     // requests from their head until their answer is sent
  int limited = 0;  // chains of limited requests running now
  // Connections open now, and how many may be; at the cap a new one is closed at once.
  std::atomic<int> open{0};
  int max_open = 0;
  // The most connections open at once since the allocator last gave memory back.
  std::atomic<int> open_peak{0};
  // Held in reserve: when the process runs out of descriptors, closing it makes room to take
  // a waiting connection off the queue and close it, instead of leaving the client hanging.
  int spare_fd = -1;

  void Opened() {
    const int now = open.fetch_add(1, std::memory_order_relaxed) + 1;
    int peak = open_peak.load(std::memory_order_relaxed);
    while (now > peak && !open_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  // The one place where the process hands freed memory back to the system. The allocator
  // keeps the pages a thread freed in that thread's arena, and the workers and I/O threads
  // each have one, so every arena would keep the peak of the heaviest work it ever did: after
  // rounds of four exports of 100,000 wells, 140 MiB stayed resident without this against
  // 32 MiB with it (bench/idle_memory.sh). It runs after each limited request (an export;
  // see ServerOptions::gate_for) and after a burst of connections has gone (Closed).
  static void GiveBackMemory() { ::malloc_trim(0); }

  // Connections end by the hundred after a burst (stalled handshakes and idle ones at their
  // deadlines), and the allocator keeps what they held unless told otherwise: once the open
  // connections have fallen to a quarter of their peak, and by at least kTrimAfter, the free
  // memory goes back to the system.
  void Closed() {
    const int now = open.fetch_sub(1, std::memory_order_relaxed) - 1;
    int peak = open_peak.load(std::memory_order_relaxed);
    if (peak - now >= kTrimAfter && now <= peak / 4 &&
        open_peak.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
      GiveBackMemory();
    }
  }

  void AddLimited() {
    std::lock_guard<std::mutex> lock(mu);
    ++limited;
  }
  void LimitedDone() {
    std::lock_guard<std::mutex> lock(mu);
    if (--limited == 0) cv.notify_all();
  }

  Impl(ServerOptions o, std::shared_ptr<web::engine::Engine> e)
      : opt(std::move(o)),
        engine(std::move(e)),
        workers(service::workers::WorkerPool::Options{.min_threads = opt.min_workers,
                                                      .max_threads = opt.max_workers,
                                                      .idle = opt.worker_idle}) {}

  ~Impl() {
    if (spare_fd >= 0) ::close(spare_fd);
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    workers.Stop();
    std::map<uint64_t, std::shared_ptr<Conn>> left;
    {
      std::lock_guard<std::mutex> lock(mu);
      left.swap(conns);
    }
    for (auto& [id, c] : left) c->Release();
  }

  template <class Stream>
  class Connection;

  awaitable<void> Accept();
  util::Error Listen();
  static void Refused() {
    static auto& refused =
        metrics::Default()
            .Counters("quorv_http_connections_refused_total",
                      "Connections closed at once on accepting: the listener was at its cap.")
            .Get();
    refused.Inc();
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
  }
  void BusyDone() {
    std::lock_guard<std::mutex> lock(mu);
    if (--busy == 0) cv.notify_all();
  }
};

template <class Stream>
class Server::Impl::Connection : public Conn,
                                 public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;

  Connection(Impl& server, Stream stream)
      : s_(server), stream_(std::move(stream)), timer_(stream_.get_executor()) {
    s_.Opened();
    beast::error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) peer_ = EndpointText(ep);
  }
  ~Connection() override { s_.Closed(); }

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
      if (phase_ == Phase::kClosed) {
        lock.unlock();
        return CloseSocket();
      }
      // A failed handshake leaves no TLS session to shut down.
      ArmLocked(s_.opt.handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->CloseSocket();
                                self->ReadHeader();
                              });
    } else {
      ReadHeader();
    }
  }

  void PostCloseIfIdle(std::function<void()> done) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), done = std::move(done)] {
      self->CloseIfIdle();
      // A request waiting for its turn would get none before the deadline: refused now.
      if (self->waiting_turn_ && self->gate_->Withdraw(self->ticket_)) {
        self->wait_timer_->cancel();
        self->Refuse();
      }
      done();
    });
  }

 private:
  // The body as the chain reads it, straight from the socket, on the worker.
  class WireBody : public web::engine::BodyReader {
   public:
    explicit WireBody(Connection& c) : c_(c) {}
    util::Result<size_t> Read(char* buf, size_t n) override { return c_.ReadBody(buf, n); }

   private:
    Connection& c_;
  };

  // A TLS stream as a worker blocks on it: each operation runs asynchronously on the
  // connection's strand under the I/O deadline while the worker waits for it.
  class AwaitedTLS {
   public:
    AwaitedTLS(Connection& c, std::chrono::milliseconds timeout) : c_(c), timeout_(timeout) {}
    template <class Buffers>
    size_t read_some(const Buffers& b, beast::error_code& ec) {
      return Await(ec, [&](auto done) { c_.stream_.async_read_some(b, std::move(done)); });
    }
    template <class Buffers>
    size_t read_some(const Buffers& b) {
      beast::error_code ec;
      size_t n = read_some(b, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& b, beast::error_code& ec) {
      return Await(ec, [&](auto done) { c_.stream_.async_write_some(b, std::move(done)); });
    }

   private:
    template <class Start>
    size_t Await(beast::error_code& ec, Start start) {
      std::promise<std::pair<beast::error_code, size_t>> promise;
      auto result = promise.get_future();
      c_.Arm(timeout_);
      start([p = std::move(promise)](beast::error_code e, size_t n) mutable {
        p.set_value({e, n});
      });
      auto [e, n] = result.get();
      const bool timed_out = c_.Disarm();
      ec = e == asio::error::operation_aborted && timed_out ? asio::error::timed_out : e;
      return n;
    }

    Connection& c_;
    std::chrono::milliseconds timeout_;
  };

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return beast::get_lowest_layer(stream_).socket();
    } else {
      return stream_;
    }
  }

  // Runs `op` with a stream a worker may block on, each wait for the peer at most `timeout`.
  template <class Op>
  auto Blocking(std::chrono::milliseconds timeout, Op&& op) {
    if constexpr (kTLS) {
      AwaitedTLS s(*this, timeout);
      return op(s);
    } else {
      BlockingSocket s(stream_, timeout);
      return op(s);
    }
  }

  // ---- deadlines --------------------------------------------------------------------------

  // One deadline at a time guards the connection's current wait on its peer: a request head
  // (and the TLS handshake), a send the socket does not take, a body read on TLS, a dropped
  // body. The timer is lazy: arming moves `deadline_` and starts the timer only when none is
  // pending or the pending one is set for later, so a quick request costs no timer
  // operation. A timer that fires early waits again for the rest; once the deadline has
  // passed, the socket's operations are cancelled and complete with operation_aborted, and
  // `timing_` turns kPassed to tell why. Under mu_.
  void ArmLocked(std::chrono::milliseconds timeout) {
    timing_ = Timing::kOff;
    if (phase_ == Phase::kClosed || timeout.count() <= 0) return;
    timing_ = Timing::kArmed;
    deadline_ = std::chrono::steady_clock::now() + timeout;
    if (!timer_pending_ || deadline_ < timer_at_) StartTimerLocked();
  }
  void Arm(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mu_);
    ArmLocked(timeout);
  }
  // The deadline of a send: it measures the peer's progress, not the wait for the socket to
  // take more. The kernel tells a full socket is writable only once about a third of its
  // buffer (up to megabytes) has drained, which a slow reader that keeps up may take longer
  // than the deadline to do; so at the deadline the bytes still unsent in the socket are
  // counted, and fewer than before push the deadline on.
  void ArmSend() {
    std::lock_guard<std::mutex> lock(mu_);
    ArmLocked(s_.opt.io_timeout);
    if (timing_ == Timing::kArmed) timing_ = Timing::kArmedSend;
    unsent_ = Unsent();
  }
  // Bytes the socket holds that the peer has not taken yet; -1 when unknown.
  int Unsent() {
    int n = -1;
    if (::ioctl(Socket().native_handle(), SIOCOUTQ, &n) != 0) return -1;
    return n;
  }
  // Ends the current deadline; whether it had passed.
  bool Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    const bool passed = timing_ == Timing::kPassed;
    timing_ = Timing::kOff;
    return passed;
  }
  void StartTimerLocked() {
    timer_pending_ = true;
    timer_at_ = deadline_;
    const uint64_t wait = ++timer_wait_;
    timer_.expires_at(deadline_);  // cancels a wait set for later
    timer_.async_wait([self = this->shared_from_this(), wait](beast::error_code ec) {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (wait != self->timer_wait_) return;  // replaced by a wait for an earlier deadline
      self->timer_pending_ = false;
      if (ec || self->phase_ == Phase::kClosed ||
          (self->timing_ != Timing::kArmed && self->timing_ != Timing::kArmedSend)) {
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now < self->deadline_) return self->StartTimerLocked();
      if (self->timing_ == Timing::kArmedSend) {
        const int unsent = self->Unsent();
        if (unsent >= 0 && unsent < self->unsent_) {
          self->unsent_ = unsent;
          self->deadline_ = now + self->s_.opt.io_timeout;
          return self->StartTimerLocked();
        }
      }
      self->timing_ = Timing::kPassed;
      beast::error_code ignored;
      self->Socket().cancel(ignored);
    });
  }

  void CloseIfIdle() {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  // Marks the connection idle and starts `op` under mu_, so that a shutdown cannot close the
  // socket while the read is being set up; its completion never runs inside this call.
  // False when the connection is closed or the server shutting down.
  template <class Op>
  bool StartIdleRead(Op&& op) {
    std::unique_lock<std::mutex> lock(mu_);
    if (phase_ == Phase::kClosed || s_.shutting_down) return false;
    phase_ = Phase::kIdle;
    op();
    return true;
  }

  // Any thread that holds the connection: waits for the next request.
  void ReadHeader() {
    req_ = {};
    parser_.emplace(&req_, kHeaderLimit);
    bool started = StartIdleRead([this] {
      ArmLocked(s_.opt.header_timeout);
      http::async_read_header(
          stream_, buffer_, *parser_,
          [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    });
    if (!started) Close();
  }

  void OnHeader(beast::error_code ec) {
    bool timed_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (phase_ == Phase::kIdle) phase_ = Phase::kBusy;
      timed_out = timing_ == Timing::kPassed;
      timing_ = Timing::kOff;
      // Counted in the same step that ends idleness, so a shutdown sees one or the other.
      if (!ec) CountBusy();
    }
    if (ec) {
      if (ec == asio::error::operation_aborted && timed_out) {
        // Silence after an answer just ends the connection; a head left half-sent is told.
        if (!kTLS && (buffer_.size() > 0 || parser_->got_some())) {
          return SendPlainAndClose(http::status::request_timeout, "408 Request Timeout");
        }
        return Close();
      }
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
    const std::string& t = req_.target;
    if (t.empty() ||
        (t.front() != '/' && t != "*" && !t.starts_with("http://") && !t.starts_with("https://"))) {
      return SendPlainAndClose(http::status::bad_request, "400 Bad Request");
    }
    if (auto status = FramingError(req_)) {
      if (*status == 501)
        return SendPlainAndClose(http::status::not_implemented, "501 Not Implemented");
      return SendPlainAndClose(http::status::bad_request, "400 Bad Request");
    }
    req_.remote_addr = peer_;
    if (auto len = parser_->content_length()) {
      req_.content_length = static_cast<int64_t>(*len);
      req_.has_body = *len > 0;
    } else if (parser_->chunked()) {
      req_.has_body = true;
    }
    body_error_ = {};
    body_cut_ = false;
    pace_ = BodyPace(body_limits_, std::chrono::steady_clock::now());
    continue_sent_ = false;
    expect_continue_ =
        req_.has_body && util::strings::EqualFold(req_.headers.Get("Expect"), "100-continue");
    keep_alive_ = parser_->keep_alive();
    early_.clear();
    early_taken_ = 0;
    // A client that asked to be told first sends nothing before the chain reads.
    if (req_.has_body && !expect_continue_) return ReadEarlyBody();
    Admit();
  }

  // ---- admission --------------------------------------------------------------------------

  // Runs the chain now, or, for a request its gate limits, once the gate gives it a turn.
  // Waiting for a turn, the connection is only parked: no worker, no read. Refused (the
  // queue is full, or the wait ran out), the chain still runs, to answer 503.
  void Admit() {
    gate_ = s_.opt.gate_for ? s_.opt.gate_for(req_) : nullptr;
    if (gate_ == nullptr) return RunChain();
    auto resume = [self = this->shared_from_this()] {
      asio::post(self->stream_.get_executor(), [self] { self->OnTurn(); });
    };
    switch (gate_->Enter(std::move(resume), &ticket_)) {
      case Gate::Entry::kRun:
        has_turn_ = true;
        return RunChain();
      case Gate::Entry::kRefused:
        return Refuse();
      case Gate::Entry::kWait:
        break;
    }
    waiting_turn_ = true;
    wait_timer_.emplace(stream_.get_executor());
    wait_timer_->expires_after(gate_->options().wait);
    wait_timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && self->waiting_turn_ && self->gate_->Withdraw(self->ticket_)) self->Refuse();
    });
  }
  void OnTurn() {
    if (wait_timer_) wait_timer_->cancel();
    waiting_turn_ = false;
    has_turn_ = true;
    RunChain();
  }
  // On the strand; `waiting_turn_` ends with the wait.
  void Refuse() {
    waiting_turn_ = false;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(gate_->options().wait);
    req_.retry_after = static_cast<int>(std::max<int64_t>(1, wait.count()));
    RunChain();
  }

  // While a limited request's chain runs, the end of its connection cancels its context: a
  // client that resets or closes the connection does not leave its export running. Watched
  // on a duplicate of the descriptor, so that the wait never touches the stream the chain
  // may write to. Data that comes instead (a pipelined request) ends the watch.
  void WatchPeer(const contextx::Context& ctx) {
    int fd = ::dup(Socket().native_handle());
    if (fd < 0) return;
    watch_ = std::make_shared<asio::posix::stream_descriptor>(stream_.get_executor(), fd);
    watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                       [w = watch_, ctx](beast::error_code ec) {
                         if (ec) return;
                         char b;
                         ssize_t n = ::recv(w->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ctx.Cancel();
                       });
  }
  void EndWatch() {
    if (!watch_) return;
    asio::post(stream_.get_executor(), [w = std::move(watch_)] {
      beast::error_code ignored;
      w->cancel(ignored);
      w->close(ignored);
    });
  }

  // Cancels the context of the limited request whose chain runs now, if any.
  void CancelRequest() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (chain_ctx_) chain_ctx_->Cancel();
  }

  // The handler chain blocks (platform calls, files, the body): it runs on the worker pool.
  // The job holds the connection through `self_`: a job capturing only `this` is stored
  // without an allocation of its own.
  void RunChain() {
    self_ = this->shared_from_this();
    const bool posted = s_.workers.TryPost(
        [this] {
          auto self = std::move(self_);
          Run();
        },
        static_cast<size_t>(std::max(0, s_.opt.max_waiting)));
    if (posted) return;
    // Every worker is inside a chain and the queue is full: answered here, at once.
    self_.reset();
    if (has_turn_) {
      has_turn_ = false;
      gate_->Leave();
    }
    SendAndClose(http::status::service_unavailable, "application/json; charset=utf-8",
                 R"({"code":503,"message":"服务繁忙，请稍后重试"})");
  }

  // Reads the start of the body (all of a short one) on the I/O threads before the chain
  // runs, so that a client stalling in its upload holds no worker while it stalls there.
  // What came, and an error after it, are what the chain's reads get first.
  void ReadEarlyBody() {
    const uint64_t whole = parser_->content_length().value_or(kEarlyBody);
    early_.resize(static_cast<size_t>(std::min<uint64_t>(whole, kEarlyBody)));
    early_got_ = 0;
    ReadMoreEarlyBody();
  }
  void ReadMoreEarlyBody() {
    parser_->SetBodyWindow(early_.data() + early_got_, early_.size() - early_got_);
    if (buffer_.size() > 0) {
      // Bytes that came with the head are parsed where they are.
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == http::error::need_more) ec = {};
      if (ec || parser_->is_done() || parser_->BodyBytes() > 0) return OnEarlyBody(ec, false);
    }
    wait_from_ = std::chrono::steady_clock::now();
    wait_ = pace_.Next(wait_from_);
    Arm(wait_.timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            self->OnEarlyBody(ec, true);
                          });
  }
  void OnEarlyBody(beast::error_code ec, bool waited) {
    const bool timed_out = waited && Disarm();
    if (ec == http::error::need_buffer) ec = {};
    const auto now = std::chrono::steady_clock::now();
    pace_.Waited(waited ? wait_from_ : now, now, parser_->BodyBytes());
    early_got_ += parser_->BodyBytes();
    if (ec == asio::error::operation_aborted && timed_out) {
      // Too slow before any handler ran: told at once, and nothing runs for it.
      if (wait_.too_slow) return SendPlainAndClose(http::status::request_timeout, kTooSlow);
      ec = asio::error::timed_out;
    }
    if (ec) body_error_ = util::Error::New(ec.message());
    if (ec || parser_->is_done() || early_got_ == early_.size()) {
      early_.resize(early_got_);
      return Admit();
    }
    ReadMoreEarlyBody();
  }

  // On the worker running the chain: the next bytes of the body.
  util::Result<size_t> ReadBody(char* buf, size_t n) {
    if (early_taken_ < early_.size()) {
      const size_t k = std::min(n, early_.size() - early_taken_);
      std::memcpy(buf, early_.data() + early_taken_, k);
      early_taken_ += k;
      return k;
    }
    if (body_error_) return body_error_;
    if (parser_->is_done() || n == 0) return size_t{0};
    beast::error_code ec;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before it sends the body.
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Blocking(s_.opt.io_timeout,
               [&](auto& s) { return asio::write(s, asio::buffer(kContinue), ec); });
      if (ec) return body_error_ = util::Error::New(ec.message());
    }
    parser_->SetBodyWindow(buf, n);
    for (;;) {
      const auto from = std::chrono::steady_clock::now();
      const BodyPace::Wait wait = pace_.Next(from);
      Blocking(wait.timeout, [&](auto& s) { return http::read_some(s, buffer_, *parser_, ec); });
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = parser_->BodyBytes();
      pace_.Waited(from, std::chrono::steady_clock::now(), got);
      if (ec == asio::error::timed_out && wait.too_slow) {
        // The client falls behind: the handler gets the error, whatever it answers the
        // client is told 408, and a limited request's work is cancelled.
        body_cut_ = true;
        body_error_ = util::Error::New("request body arrived too slowly");
        CancelRequest();
        if (got > 0) return got;
        return body_error_;
      }
      // An error after some bytes is reported by the next call.
      if (ec) body_error_ = util::Error::New(ec.message());
      if (got > 0 || parser_->is_done()) return got;
      if (ec) return body_error_;
    }
  }

  // On a worker: the chain, then the answer.
  void Run() {
    const bool head = req_.method == "HEAD";
    const int version = req_.version;
    const bool has_body = req_.has_body;
    // A limited request runs under a context of its own, cancelled when its client leaves
    // or when a shutdown's deadline passes.
    contextx::Context ctx;
    const bool limited = has_turn_;
    if (limited) {
      ctx = contextx::Context().WithCancel();
      if (!has_body || parser_->is_done()) WatchPeer(ctx);
      std::lock_guard<std::mutex> lock(mu_);
      chain_ctx_ = ctx;
      s_.AddLimited();
    }
    // The chain reads through the connection itself, which outlives the request. Given only
    // here: a body held by the connection's own request would keep the connection alive
    // after it closed without running the chain (a body cut off, a client gone, a refusal).
    if (has_body) req_.body = std::shared_ptr<WireBody>(this->shared_from_this(), &wire_);
    web::engine::Context c(std::move(req_), ctx);
    try {
      s_.engine->ServeHTTP(c);
    } catch (...) {
      // Only the recovery middleware answers exceptions; without it the client gets a bare
      // 500.
      c.MutableResponse() = {};
      c.Status(500);
    }
    if (limited) {
      EndWatch();
      {
        std::lock_guard<std::mutex> lock(mu_);
        chain_ctx_.reset();
      }
      has_turn_ = false;
      gate_->Leave();  // before the answer is sent: a slow download holds no turn
      s_.LimitedDone();
      Impl::GiveBackMemory();  // what the heavy chain freed, before the answer is sent
    }
    after_ = After::kNextRequest;
    if (has_body && !parser_->is_done()) after_ = AfterUnreadBody();
    web::engine::Response& res = c.MutableResponse();
    if (body_cut_) {
      res = {};
      res.status = 408;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = kTooSlow;
    }
    closing_ = !keep_alive_ || s_.shutting_down;
    const bool with_body = WriteResponseHead(res, version, head, closing_, &out_head_);
    out_body_.clear();
    if (with_body) {
      out_body_.swap(res.body);
      out_file_ = std::move(res.file);
    }
    Send();
  }

  // What follows the answer when the chain left part of the body unread.
  enum class After { kNextRequest, kDiscard, kLinger };
  After AfterUnreadBody() {
    auto left = parser_->content_length_remaining();
    if (!body_error_ && !(expect_continue_ && !continue_sent_) && left && *left <= kDiscardLimit) {
      return After::kDiscard;
    }
    // Too much, of unknown length, broken, or never asked for: not worth reading.
    keep_alive_ = false;
    return After::kLinger;
  }

  // ---- sending ----------------------------------------------------------------------------

  // A piece of the answer: bytes in memory, or a range of the file.
  struct Segment {
    const char* data;  // nullptr for a file range
    int64_t offset, length;
  };

  void Send() {
    segments_.clear();
    auto text = [this](const std::string& s) {
      if (!s.empty()) segments_.push_back({s.data(), 0, static_cast<int64_t>(s.size())});
    };
    text(out_head_);
    text(out_body_);
    if (out_file_) {
      for (const auto& p : out_file_->parts) {
        text(p.text);
        if (p.length > 0) segments_.push_back({nullptr, p.offset, p.length});
      }
      text(out_file_->trailer);
    }
    segment_ = 0;
    segment_sent_ = 0;
    Pump();
  }

  // Up to four memory segments from the current one on, for one gathering write.
  std::array<asio::const_buffer, 4> MemoryBuffers() const {
    std::array<asio::const_buffer, 4> b{};
    for (size_t i = segment_, k = 0; i < segments_.size() && k < b.size(); ++i, ++k) {
      const Segment& s = segments_[i];
      if (s.data == nullptr) break;
      const int64_t skip = i == segment_ ? segment_sent_ : 0;
      b[k] = asio::buffer(s.data + skip, static_cast<size_t>(s.length - skip));
    }
    return b;
  }

  void Advance(size_t n) {
    int64_t left = static_cast<int64_t>(n);
    while (left > 0 && segment_ < segments_.size()) {
      const int64_t take = std::min(left, segments_[segment_].length - segment_sent_);
      segment_sent_ += take;
      left -= take;
      if (segment_sent_ == segments_[segment_].length) {
        ++segment_;
        segment_sent_ = 0;
      }
    }
  }

  // Sends what is left of the answer. Plain sockets take non-blocking writes (and sendfile for
  // file ranges) from whichever thread holds the connection and wait asynchronously only when
  // the socket is full; TLS streams always write asynchronously.
  void Pump() {
    std::shared_lock<std::shared_mutex> writing(s_.writing);
    if constexpr (!kTLS) {
      beast::error_code ec;
      while (segment_ < segments_.size()) {
        const Segment& s = segments_[segment_];
        size_t n = 0;
        if (s.data != nullptr) {
          n = stream_.write_some(MemoryBuffers(), ec);
        } else {
          off_t off = static_cast<off_t>(s.offset + segment_sent_);
          const size_t want =
              static_cast<size_t>(std::min<int64_t>(s.length - segment_sent_, 1 << 30));
          ssize_t sent = ::sendfile(stream_.native_handle(), out_file_->file->fd(), &off, want);
          if (sent < 0) {
            ec = beast::error_code(errno, asio::error::get_system_category());
          } else if (sent == 0) {
            ec = asio::error::eof;  // the file is shorter than the answer announced
          }
          n = sent > 0 ? static_cast<size_t>(sent) : 0;
        }
        // A signal handler of the embedding program may interrupt the call: send again.
        if (ec == asio::error::interrupted) {
          ec = {};
          continue;
        }
        if (WouldBlock(ec)) {
          ArmSend();
          return stream_.async_wait(tcp::socket::wait_write,
                                    [self = this->shared_from_this()](beast::error_code wec) {
                                      if (wec) return self->OnSent(wec);
                                      self->Pump();
                                    });
        }
        if (ec) return OnSent(ec);
        Advance(n);
      }
      OnSent({});
    } else {
      if (segment_ == segments_.size()) return OnSent({});
      const Segment& s = segments_[segment_];
      auto next = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->OnSent(ec);
        self->Advance(n);
        self->Pump();
      };
      // A piece at a time, each under the deadline, so that a slow reader that keeps up is
      // never cut off.
      ArmSend();
      if (s.data != nullptr) return stream_.async_write_some(MemoryBuffers(), next);
      if (chunk_.size() < kFileChunk) chunk_.resize(kFileChunk);
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(s.length - segment_sent_, kFileChunk));
      ssize_t got;
      do {
        got = ::pread(out_file_->file->fd(), chunk_.data(), want, s.offset + segment_sent_);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return OnSent(asio::error::eof);
      asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<size_t>(got)), next);
    }
  }

  void OnSent(beast::error_code ec) {
    Disarm();
    out_head_.clear();
    out_file_.reset();
    segments_.clear();
    if (out_body_.capacity() > kKeepBuffer) std::string().swap(out_body_);
    if (out_head_.capacity() > kKeepBuffer) std::string().swap(out_head_);
    if (chunk_.capacity() > kKeepBuffer) std::string().swap(chunk_);
    if (early_.capacity() > kKeepBuffer) std::string().swap(early_);
    EndBusy();
    if (ec) return Close();
    if (closing_) return after_ == After::kLinger ? Linger() : Close();
    if (buffer_.capacity() > kKeepBuffer && buffer_.size() == 0) buffer_.shrink_to_fit();
    if (after_ == After::kDiscard) return Discard();
    ReadHeader();
  }

  // Reads and drops the rest of a short unread body, then waits for the next request.
  void Discard() {
    if (chunk_.size() < kDiscardChunk) chunk_.resize(kDiscardChunk);
    parser_->SetBodyWindow(chunk_.data(), chunk_.size());
    bool started = StartIdleRead([this] {
      ArmLocked(s_.opt.io_timeout);
      http::async_read_some(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              {
                                std::lock_guard<std::mutex> lock(self->mu_);
                                if (self->phase_ == Phase::kIdle) self->phase_ = Phase::kBusy;
                              }
                              if (ec && ec != http::error::need_buffer) return self->Close();
                              if (self->parser_->is_done()) return self->ReadHeader();
                              self->Discard();
                            });
    });
    if (!started) Close();
  }

  // Closes after the answer, while the client may still be sending: input is drained for a
  // moment first, as closing a socket with unread input resets the connection, and the
  // reset may destroy the answer before the client has read it.
  void Linger() {
    if constexpr (kTLS) {
      return Close();
    } else {
      beast::error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (chunk_.size() < kDiscardChunk) chunk_.resize(kDiscardChunk);
      linger_timer_.emplace(stream_.get_executor());
      linger_timer_->expires_after(kLinger);
      linger_timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        std::lock_guard<std::mutex> lock(self->mu_);
        beast::error_code ignored;
        if (self->phase_ != Phase::kClosed) self->Socket().cancel(ignored);
      });
      DrainInput();
    }
  }

  void DrainInput() {
    bool started = StartIdleRead([this] {
      stream_.async_read_some(asio::buffer(chunk_),
                              [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                if (!ec) return self->DrainInput();
                                self->linger_timer_->cancel();
                                self->CloseSocket();
                              });
    });
    if (!started) {
      linger_timer_->cancel();
      CloseSocket();
    }
  }

  void SendPlainAndClose(http::status status, std::string body) {
    SendAndClose(status, "text/plain; charset=utf-8", std::move(body));
  }
  void SendAndClose(http::status status, const char* type, std::string body) {
    auto r = std::make_shared<http::response<http::string_body>>(status, 11);
    r->set(http::field::date, HttpDate());
    r->set(http::field::content_type, type);
    r->keep_alive(false);
    r->body() = std::move(body);
    r->prepare_payload();
    Arm(s_.opt.io_timeout);
    // The client may still be sending what made the request bad: drain it before closing.
    http::async_write(stream_, *r,
                      [self = this->shared_from_this(), r](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->EndBusy();
                        self->Linger();
                      });
  }

  void Close() {
    EndBusy();
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
    } else {
      CloseSocket();
    }
  }

  void CloseSocket() {
    EndBusy();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timing_ != Timing::kPassed) timing_ = Timing::kOff;
      if (timer_pending_) timer_.cancel();  // lets go of the connection
      if (phase_ != Phase::kClosed) {
        phase_ = Phase::kClosed;
        beast::error_code ignored;
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Socket().close(ignored);
      }
    }
    if (id_) s_.Unregister(*id_);
    id_.reset();
  }

  void Release() override { self_.reset(); }

  // A request is in progress from its head until its answer is sent (or the connection ends).
  void CountBusy() {
    busy_ = true;
    std::lock_guard<std::mutex> lock(s_.mu);
    ++s_.busy;
  }
  void EndBusy() {
    if (!busy_) return;
    busy_ = false;
    s_.BusyDone();
  }

  Impl& s_;
  std::shared_ptr<Connection> self_;  // while a job for this connection is queued
  Stream stream_;
  std::string peer_;
  std::optional<uint64_t> id_;

  std::mutex mu_;
  // Where the connection is, under mu_:
  //   kIdle   waiting for the peer with nothing in progress: the TLS handshake, a request
  //           head, the rest of a body being dropped, input drained before the close.
  //           A shutdown closes an idle connection at once (CloseIfIdle).
  //   kBusy   a request is in progress, from its head to its answer; a shutdown lets it
  //           finish with keep-alive off.
  //   kClosed the socket is closed; nothing starts again.
  // kIdle -> kBusy when the awaited input came (OnHeader, a dropped body's read);
  // kBusy -> kIdle when the connection waits again (StartIdleRead); either -> kClosed
  // (CloseSocket, CloseIfIdle), for good.
  enum class Phase { kIdle, kBusy, kClosed };
  Phase phase_ = Phase::kIdle;
  bool busy_ = false;  // counted in the server's requests in progress (CountBusy)

  beast::flat_buffer buffer_;
  web::engine::Request req_;
  std::optional<RequestParser> parser_;
  WireBody wire_{*this};
  util::Error body_error_;
  bool body_cut_ = false;  // the body fell behind its pace while the chain read it
  const BodyLimits body_limits_{s_.opt.io_timeout, s_.opt.min_body_rate, s_.opt.body_grace,
                                s_.opt.body_timeout};
  BodyPace pace_;
  BodyPace::Wait wait_;  // the current early-body wait, which began at wait_from_
  std::chrono::steady_clock::time_point wait_from_;
  bool expect_continue_ = false;
  std::string early_;  // the body's start, read before the chain ran (ReadEarlyBody)
  size_t early_got_ = 0, early_taken_ = 0;
  bool continue_sent_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;

  Gate* gate_ = nullptr;  // the gate limiting the current request, if any
  uint64_t ticket_ = 0;   // its place in the gate's queue
  bool has_turn_ = false;
  bool waiting_turn_ = false;  // parked in the gate's queue; on the strand
  std::optional<asio::steady_timer> wait_timer_;
  std::shared_ptr<asio::posix::stream_descriptor> watch_;
  std::optional<contextx::Context> chain_ctx_;  // under mu_
  After after_ = After::kNextRequest;

  std::string out_head_, out_body_;
  std::optional<web::engine::FileBody> out_file_;
  std::vector<Segment> segments_;
  size_t segment_ = 0;
  int64_t segment_sent_ = 0;
  std::string chunk_;  // file bytes for TLS; dropped input
  std::optional<asio::steady_timer> linger_timer_;

  // The deadline of the current wait on the peer (see ArmLocked); under mu_.
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  // kOff -> kArmed (ArmLocked) or kArmedSend (ArmSend, which moves the deadline while the
  // peer takes bytes) -> kPassed when the deadline passes and the socket's operations are
  // cancelled; the operation's completion (OnHeader, Disarm) reads it and turns it kOff.
  enum class Timing { kOff, kArmed, kArmedSend, kPassed };
  Timing timing_ = Timing::kOff;
  int unsent_ = 0;  // bytes unsent in the socket when the send's deadline last moved
  bool timer_pending_ = false;
  std::chrono::steady_clock::time_point timer_at_;  // when the pending wait ends
  uint64_t timer_wait_ = 0;                         // numbers the waits; the last one counts
};

awaitable<void> Server::Impl::Accept() {
  for (;;) {
    // Each connection completes on a strand of its own.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare_fd >= 0) {
        ::close(spare_fd);
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          Refused();
        }
        spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(ioc, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    if (open.load(std::memory_order_relaxed) >= max_open) {
      // At the cap: the client hears at once, and the descriptors left stay for the work in
      // progress (its platform calls, Redis, its files) and the operator endpoints.
      socket.close(ignored);
      Refused();
      continue;
    }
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

// Binds the acceptor. An empty host listens on every interface of both families, or of
// IPv4 alone on a kernel without IPv6.
util::Error Server::Impl::Listen() {
  auto fail = [this](const beast::error_code& ec) {
    return util::Error::New("listen tcp " + opt.host + ":" + std::to_string(opt.port) + ": " +
                            ec.message());
  };
  auto bind = [this](const tcp::endpoint& ep, bool dual) {
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec && dual) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acceptor.is_open()) {
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    return ec;
  };
  const auto port = static_cast<unsigned short>(opt.port);
  if (opt.host.empty()) {
    beast::error_code ec = bind(tcp::endpoint(tcp::v6(), port), true);
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      ec = bind(tcp::endpoint(tcp::v4(), port), false);
    }
    return ec ? fail(ec) : util::Error{};
  }
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(opt.host, std::to_string(opt.port), ec);
  if (ec) return fail(ec);
  ec = bind(*results.begin(), false);
  return ec ? fail(ec) : util::Error{};
}

Server::Server(ServerOptions options, std::shared_ptr<web::engine::Engine> handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

// Stops the I/O threads and waits for handler chains still running; connections still
// open are dropped with the io_context.
Server::~Server() {
  if (impl_->opt.load) impl_->opt.load->Bind({});
}

bool Load::WorkersFull() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_ && full_();
}
void Load::Bind(std::function<bool()> full) {
  std::lock_guard<std::mutex> lock(mu_);
  full_ = std::move(full);
}

std::string Server::Address() const {
  return impl_->opt.host + ":" + std::to_string(impl_->opt.port);
}

int Server::Workers() const { return impl_->workers.Threads(); }

int DefaultMaxConnections(long fd_limit) {
  const long reserve = std::max<long>(64, fd_limit / 8);
  return static_cast<int>(std::max<long>(16, fd_limit - reserve));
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
      // TLS 1.2 offers authenticated encryption only (no CBC suites); TLS 1.3 has nothing
      // else. Buffers of an idle connection (one stalled in its handshake, or waiting for
      // its next request) are given back.
      SSL_CTX_set_cipher_list(s.tls->native_handle(),
                              "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL");
      SSL_CTX_set_mode(s.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      if (util::Error err = LoadTLSFiles(*s.tls, s.opt.cert_file, s.opt.key_file)) {
        return util::Error::New("listen tcp " + Address() + ": " + err.Message());
      }
    }
  } catch (const boost::system::system_error& e) {
    return util::Error::New("listen tcp " + Address() + ": " + e.code().message());
  } catch (const std::exception& e) {
    return util::Error::New(e.what());
  }
  if (util::Error err = s.Listen()) return err;
  s.max_open = s.opt.max_connections > 0 ? s.opt.max_connections
                                         : DefaultMaxConnections(util::OpenFileLimit());
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The pool lives as long as the server, which unbinds it first.
  if (s.opt.load) s.opt.load->Bind([pool = &s.workers] { return pool->Full(); });
  // sendfile(2) to a client that went away would otherwise end the process.
  util::IgnoreSigpipe();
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
  // Idle connections close now, each on its own strand; busy ones answer with keep-alive
  // off and then close. Waiting for the closes to have run makes `busy` exact: each
  // connection was either idle (and is closed) or had its request counted.
  auto pending = std::make_shared<int>(static_cast<int>(s.conns.size()));
  for (auto& [id, c] : s.conns) {
    c->PostCloseIfIdle([&s, pending] {
      std::lock_guard<std::mutex> l(s.mu);
      if (--*pending == 0) s.cv.notify_all();
    });
  }
  // The I/O threads never block, so this takes no longer than their queue.
  s.cv.wait(lock, [&] { return *pending == 0; });
  lock.unlock();
  // An answer being written when the shutdown began is counted done with its last bytes.
  { std::unique_lock<std::shared_mutex> no_writer(s.writing); }
  lock.lock();
  if (s.cv.wait_until(lock, deadline, [&s] { return s.busy == 0; })) return {};
  // Past the deadline: the limited requests still running are cancelled, and waited for a
  // little longer, so that they clean up (their files removed) before the process ends.
  // (A connection's lock is taken before the server's elsewhere, so not under it here.)
  std::vector<std::shared_ptr<Conn>> open;
  for (auto& [id, c] : s.conns) open.push_back(c);
  lock.unlock();
  for (auto& c : open) c->CancelRequest();
  lock.lock();
  s.cv.wait_for(lock, kCancelGrace, [&s] { return s.limited == 0; });
  return util::Error::New("context deadline exceeded");
}

}  // namespace service::init::httpserver
