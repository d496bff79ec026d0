/*
 * Opens connections to a Redis server through hiredis and runs batches of commands over them. Dial
 * connects, sets the socket time-outs and authenticates; RoundTrip then queues a whole batch,
 * reads one reply for each command in order, and copies each into a Reply that no longer depends
 * on hiredis memory. Failures reported by hiredis go through IOError, which sets broken_. From
 * then on RoundTrip refuses to run and Healthy returns false, because leftover replies could be
 * matched to the wrong commands.
 */
#include "service/init/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "service/util/sigpipe.h"

namespace service::init::redisdb {

namespace {

// Raises anything below 1 us to 1 us, since a zero timeval means "no time-out" to SO_RCVTIMEO and
// SO_SNDTIMEO. 1500000 us becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 1) d = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

// Deep copy: arrays recurse, so the caller can free `r` as soon as this returns. Text is copied by
// length, not up to a NUL, which keeps binary values whole.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // Nil replies end here, as does any reply type not listed above.
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

}  // namespace

// A host containing a colon is an IPv6 literal and gets brackets, so that ParseAddr can read the
// result back.
std::string Addr::String() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

util::Result<Addr> ParseAddr(const std::string& s) {
  auto bad = [&] {
    return util::Error::New("redis: invalid address \"" + s + "\", want host:port");
  };
  Addr a;
  std::string port;
  // For "[::1]:6379" the bracket closes at index 4, the host is the 3 characters from index 1, and
  // the port starts at index 6.
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return bad();
    a.host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // Exactly one colon is allowed here: in a bare "::1:6379" the split between host and port
    // would be ambiguous.
    auto colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return bad();
    a.host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (a.host.empty()) return bad();
  // The number must use up the whole text: "6x" stops early, an empty port sets ec, and 99999
  // parses but fails the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || a.port < 1 || a.port > 65535) {
    return bad();
  }
  return a;
}

Conn::Conn(redisContext* ctx, Addr addr, const Options& opts)
    : ctx_(ctx),
      addr_(std::move(addr)),
      read_timeout_(opts.ReadTimeout),
      write_timeout_(opts.WriteTimeout) {}

Conn::~Conn() { redisFree(ctx_); }

util::Result<std::unique_ptr<Conn>> Conn::Dial(const Addr& addr, const Options& opts) {
  // Must precede any write: writing to a socket the server has closed would otherwise raise
  // SIGPIPE and end the process.
  util::IgnoreSigpipe();
  redisContext* c =
      redisConnectWithTimeout(addr.host.c_str(), addr.port, ToTimeval(opts.DialTimeout));
  if (c == nullptr) return util::Error::New("redis: dial " + addr.String() + ": out of memory");
  if (c->err) {
    // Copied first, because errstr lives inside the context that redisFree releases.
    std::string why = c->errstr;
    redisFree(c);
    if (why.find("temporarily unavailable") != std::string::npos) why = "i/o timeout";
    return util::Error::New("redis: dial " + addr.String() + ": " + why);
  }
  redisEnableKeepAlive(c);
  // The Conn owns the context from here on, so the early returns below free it through the
  // destructor.
  std::unique_ptr<Conn> conn(new Conn(c, addr, opts));
  // Set before AUTH, so that a server that accepts but does not answer cannot hold up the dial
  // forever.
  if (util::Error err = conn->SetTimeouts(conn->read_timeout_, conn->write_timeout_)) return err;
  if (!opts.Password.empty()) {
    Reply r;
    // The password travels only on the wire; it is never part of an error text.
    if (util::Error err = conn->Do({"AUTH", opts.Password}, &r)) return err;
    // A refused AUTH arrives as an ordinary reply, not as a failure of Do, so it has to be checked
    // separately.
    if (r.type == Reply::Type::kError) return util::Error::New(r.str);
  }
  return conn;
}

// Skips the system call when the socket already has the wanted value. cur_read_ and cur_write_
// start at -1, so the first call sets both, and they change only after setsockopt succeeds.
util::Error Conn::SetTimeouts(std::chrono::microseconds read, std::chrono::microseconds write) {
  if (read != cur_read_) {
    timeval tv = ToTimeval(read);
    if (setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      broken_ = true;
      return util::Error::New("redis: " + addr_.String() + ": " + std::strerror(errno));
    }
    cur_read_ = read;
  }
  if (write != cur_write_) {
    timeval tv = ToTimeval(write);
    if (setsockopt(ctx_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      broken_ = true;
      return util::Error::New("redis: " + addr_.String() + ": " + std::strerror(errno));
    }
    cur_write_ = write;
  }
  return {};
}

// Call it right after a hiredis failure, while ctx_ still holds the error. A socket time-out
// surfaces there as the EAGAIN text, which is reworded to "i/o timeout".
util::Error Conn::IOError() {
  broken_ = true;
  std::string why;
  switch (ctx_->err) {
    case REDIS_ERR_EOF:
      why = "connection closed by server";
      break;
    case REDIS_ERR_IO:
      why = ctx_->errstr;
      if (why.find("temporarily unavailable") != std::string::npos) why = "i/o timeout";
      break;
    case REDIS_ERR_PROTOCOL:
      why = std::string("protocol error: ") + ctx_->errstr;
      break;
    default:
      why = ctx_->errstr;
  }
  return util::Error::New("redis: " + addr_.String() + ": " + why);
}

util::Error Conn::RoundTrip(const std::vector<const std::vector<std::string>*>& cmds,
                            std::vector<Reply>* replies,
                            std::optional<Clock::time_point> deadline) {
  if (broken_) return util::Error::New("redis: " + addr_.String() + ": connection is broken");
  std::chrono::microseconds rt = read_timeout_, wt = write_timeout_;
  if (deadline) {
    // Truncated to whole microseconds, so less than 1 us left counts as expired. With 2 s left and
    // a 10 s read time-out, rt becomes 2 s.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return util::Error::New("context deadline exceeded");
    rt = std::min(rt, left);
    wt = std::min(wt, left);
  }
  if (util::Error err = SetTimeouts(rt, wt)) return err;

  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto* args : cmds) {
    argv.clear();
    lens.clear();
    for (const auto& a : *args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // hiredis formats the command into its own output buffer, so argv and lens can be reused for
    // the next one. Nothing is sent yet.
    if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return IOError();
    }
  }
  replies->clear();
  replies->reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    // The first call flushes the buffered commands before it reads; later calls pick up the
    // following replies in command order.
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) return IOError();
    auto* r = static_cast<redisReply*>(raw);
    replies->push_back(Convert(r));
    freeReplyObject(r);
  }
  return {};
}

util::Error Conn::Do(const std::vector<std::string>& args, Reply* reply,
                     std::optional<Clock::time_point> deadline) {
  std::vector<Reply> replies;
  // On success there is exactly one reply per command, so replies[0] exists.
  if (util::Error err = RoundTrip({&args}, &replies, deadline)) return err;
  *reply = std::move(replies[0]);
  return {};
}

bool Conn::Healthy() const {
  if (broken_) return false;
  pollfd p{ctx_->fd, POLLIN, 0};
  // An idle connection has nothing to read: readable means EOF, a reset, or stray data.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace service::init::redisdb
