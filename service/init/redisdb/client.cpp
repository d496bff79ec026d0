/*
 * Turns Redis operations into argument lists and decodes the replies into typed result objects. A
 * BaseClient call builds its arguments, passes the command to the backend at once, counts the
 * outcome and returns the result by value. A Pipeliner call with the same argument list only
 * queues a shared command object, which Exec later hands to the same backend in one batch. Either
 * way the outcome enters through SetReply or SetErr, and SetReply leaves the typed value to the
 * subclass's Decode. The transaction helpers wrap a batch in MULTI and EXEC and deal EXEC's
 * replies back out by position.
 */
#include "service/init/redisdb/client.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "service/init/redisdb/base_client.h"
#include "service/init/redisdb/commands.h"
#include "service/metrics/metrics.h"
#include "service/util/strings/strings.h"

namespace service::init::redisdb {

// The decoders return this value for a missing key, and Count tests for it to keep such misses
// apart from real errors.
const util::Error Nil = util::Error::New("redis: nil");

namespace {

// The names are indexed by the numeric value of Reply::Type, so their order must follow that enum;
// a new type needs a new name at the same position. An array in answer to GET gives "redis:
// unexpected array reply to get".
util::Error UnexpectedReply(const Cmd& cmd, const Reply& reply) {
  static const char* const kNames[] = {"nil", "status", "string", "integer", "array", "error"};
  return util::Error::New("redis: unexpected " + std::string(kNames[static_cast<int>(reply.type)]) +
                          " reply to " + cmd.Name());
}

// A scalar reply as text (integers as decimal), or nullopt for nil and arrays.
std::optional<std::string> ScalarText(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return r.str;
    case Reply::Type::kInteger:
      return std::to_string(r.integer);
    default:
      return std::nullopt;
  }
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; that is taken as one CPU so the
// pool is never empty. Eight CPUs give 80 connections, an unknown count gives 10.
int DefaultPoolSize() {
  unsigned n = std::thread::hardware_concurrency();
  return 10 * static_cast<int>(n == 0 ? 1 : n);
}

// ---- Result objects ----------------------------------------------------------------------

std::string Cmd::Name() const {
  // A command may be built from an empty list, for instance through Do, and then has no first
  // argument to read.
  if (args_.empty()) return "";
  return util::strings::ToLower(args_[0]);
}

// Error replies stop here, so the Decode overrides need not handle them. The value keeps what it
// held before, which is why callers must look at Err() first. In the other case err_ is replaced
// by Decode's result, so a good reply also clears an earlier error.
void Cmd::SetReply(const Reply& reply) {
  if (reply.type == Reply::Type::kError) {
    err_ = util::Error::New(reply.str);
    return;
  }
  err_ = Decode(reply);
}

util::Error GenericCmd::Decode(const Reply& reply) {
  // Stored before the nil test, so Val() shows the reply even when Err() is Nil. An array counts
  // as success here; its elements are not examined.
  val_ = reply;
  return reply.type == Reply::Type::kNil ? Nil : util::Error();
}

util::Error StatusCmd::Decode(const Reply& reply) {
  if (reply.type == Reply::Type::kNil) return Nil;
  // Text is accepted in either form, status or string. An integer is refused rather than
  // converted, unlike in StringCmd.
  if (reply.type != Reply::Type::kStatus && reply.type != Reply::Type::kString) {
    return UnexpectedReply(*this, reply);
  }
  val_ = reply.str;
  return {};
}

util::Error StringCmd::Decode(const Reply& reply) {
  if (reply.type == Reply::Type::kNil) return Nil;
  auto s = ScalarText(reply);
  // Nil has been handled above, so what ends here is an array. An integer passes as text: 42
  // becomes "42".
  if (!s) return UnexpectedReply(*this, reply);
  val_ = std::move(*s);
  return {};
}

util::Error IntCmd::Decode(const Reply& reply) {
  // Nil is an unexpected shape here, not Nil: counting commands such as DEL and EXISTS answer 0
  // for a missing key.
  if (reply.type != Reply::Type::kInteger) return UnexpectedReply(*this, reply);
  val_ = reply.integer;
  return {};
}

// Accepts three shapes because the commands behind it answer differently: SETNX and HSETNX with 1
// or 0, HMSET with "OK", and SET with NX with "OK" or nil. Nil is therefore a plain false and
// leaves Err() empty.
util::Error BoolCmd::Decode(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::kNil:  // SET ... NX that did not set
      val_ = false;
      return {};
    case Reply::Type::kInteger:
      val_ = reply.integer != 0;
      return {};
    case Reply::Type::kStatus:
      val_ = reply.str == "OK";
      return {};
    default:
      return UnexpectedReply(*this, reply);
  }
}

util::Error SliceCmd::Decode(const Reply& reply) {
  if (reply.type != Reply::Type::kArray) return UnexpectedReply(*this, reply);
  val_.clear();
  val_.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) {
    // Fields are scalars, so a nested array fails the whole command, and the message describes
    // that element. Nil elements are kept as nullopt, so position i in Val() still belongs to the
    // i-th requested field.
    if (e.type == Reply::Type::kArray) return UnexpectedReply(*this, e);
    val_.push_back(ScalarText(e));
  }
  return {};
}

util::Error StringStringMapCmd::Decode(const Reply& reply) {
  // The reply is a flat list of alternating fields and values: a, 1, b, 2 becomes {a: 1, b: 2}. An
  // odd count would leave a field without its value, and the i + 1 below would read past the end.
  // An empty array passes and gives an empty map.
  if (reply.type != Reply::Type::kArray || reply.elements.size() % 2 != 0) {
    return UnexpectedReply(*this, reply);
  }
  val_.clear();
  for (size_t i = 0; i < reply.elements.size(); i += 2) {
    auto k = ScalarText(reply.elements[i]);
    auto v = ScalarText(reply.elements[i + 1]);
    // A nil or nested element on either side fails the command; pairs decoded before it stay in
    // val_, so the map is meaningful only without an error.
    if (!k || !v) return UnexpectedReply(*this, reply);
    val_[std::move(*k)] = std::move(*v);
  }
  return {};
}

// ---- Argument lists ----------------------------------------------------------------------

namespace commands {

// An empty key list is not refused here; it yields the bare command name and leaves the verdict to
// the server.
std::vector<std::string> WithKeys(const char* name, const std::vector<std::string>& keys) {
  std::vector<std::string> a;
  a.reserve(keys.size() + 1);
  a.emplace_back(name);
  a.insert(a.end(), keys.begin(), keys.end());
  return a;
}

std::vector<std::string> KeyFields(const char* name, const std::string& key,
                                   const std::vector<std::string>& fields) {
  std::vector<std::string> a;
  a.reserve(fields.size() + 2);
  a.emplace_back(name);
  a.push_back(key);
  a.insert(a.end(), fields.begin(), fields.end());
  return a;
}

std::vector<std::string> KeyPairs(const char* name, const std::string& key,
                                  const FieldValues& values) {
  std::vector<std::string> a;
  // Two entries per pair, plus the name and the key: two pairs need 6. Pairs keep the caller's
  // order, and repeated fields are all sent.
  a.reserve(values.size() * 2 + 2);
  a.emplace_back(name);
  a.push_back(key);
  for (const auto& [f, v] : values) {
    a.push_back(f);
    a.push_back(v);
  }
  return a;
}

namespace {
// Appends the expiry option: nothing for 0 (or any other negative span), KEEPTTL for -1,
// EX for whole seconds, else PX in milliseconds rounded down and at least 1.
void AppendExpiry(std::vector<std::string>& a, Duration expiration) {
  using namespace std::chrono;
  // KeepTTL is a marker of exactly -1 nanosecond, not a span, so it must be matched by equality.
  if (expiration == KeepTTL) {
    a.emplace_back("KEEPTTL");
  } else if (expiration > Duration::zero()) {
    // 2 s goes as EX 2, while 1500 ms leaves a remainder and goes as PX 1500, since EX would lose
    // the half second.
    if (expiration % seconds(1) == Duration::zero()) {
      a.emplace_back("EX");
      a.push_back(std::to_string(duration_cast<seconds>(expiration).count()));
    } else {
      // A span under a millisecond, say 300 microseconds, rounds down to 0, which Redis rejects as
      // an expiry; the lower bound of 1 keeps the command valid.
      a.emplace_back("PX");
      a.push_back(
          std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(expiration).count())));
    }
  }
}
}  // namespace

std::vector<std::string> Set(const std::string& key, const std::string& value,
                             Duration expiration) {
  std::vector<std::string> a{"SET", key, value};
  AppendExpiry(a, expiration);
  return a;
}

std::vector<std::string> SetNX(const std::string& key, const std::string& value,
                               Duration expiration) {
  // SETNX takes no expiry, so it serves only the zero case. Other spans use SET with options: 10 s
  // gives SET key value EX 10 NX. The two forms answer with different reply types, and BoolCmd
  // decodes both.
  if (expiration == Duration::zero()) return {"SETNX", key, value};
  std::vector<std::string> a{"SET", key, value};
  AppendExpiry(a, expiration);
  a.emplace_back("NX");
  return a;
}

// Gives an empty error while the context is live. Once it is done, the clock decides the text: a
// deadline already passed reads as exceeded, even if the context was cancelled earlier, and
// anything else as canceled.
util::Error ContextErr(const contextx::Context& ctx) {
  if (!ctx.Done()) return {};
  if (auto d = ctx.Deadline(); d && std::chrono::steady_clock::now() >= *d) {
    return util::Error::New("context deadline exceeded");
  }
  return util::Error::New("context canceled");
}

// Returns pointers, not copies: they lead into the commands' own argument lists, so `cmds` must
// outlive the result. MULTI and EXEC are static for the same reason.
std::vector<const std::vector<std::string>*> TxArgs(const std::vector<std::shared_ptr<Cmd>>& cmds) {
  static const std::vector<std::string> kMulti{"MULTI"}, kExec{"EXEC"};
  std::vector<const std::vector<std::string>*> out;
  out.reserve(cmds.size() + 2);
  out.push_back(&kMulti);
  for (const auto& c : cmds) out.push_back(&c->Args());
  out.push_back(&kExec);
  return out;
}

// Expects one reply per list from TxArgs: MULTI's first, then one queueing reply per command, then
// EXEC's. Three commands need 5 replies, with command i's queueing reply at i + 1. On every path
// each command ends up with a reply or an error.
void ApplyTxReplies(const std::vector<std::shared_ptr<Cmd>>& cmds,
                    const std::vector<Reply>& replies) {
  // With another count the replies cannot be matched to commands, so all of them fail. The check
  // also guarantees that front() and back() exist.
  if (replies.size() != cmds.size() + 2) {
    for (auto& c : cmds) c->SetErr(util::Error::New("redis: malformed transaction reply"));
    return;
  }
  if (replies.front().type == Reply::Type::kError) {
    for (auto& c : cmds) c->SetReply(replies.front());
    return;
  }
  const Reply& exec = replies.back();
  // EXEC's array holds the real results in queue order. One element may be an error while the
  // others succeeded; SetReply gives it to its own command alone.
  if (exec.type == Reply::Type::kArray && exec.elements.size() == cmds.size()) {
    for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply(exec.elements[i]);
    return;
  }
  // An EXEC reply that is neither an error nor an array of the right length, such as the nil Redis
  // sends for an aborted transaction, has no text of its own and gets the general message.
  util::Error err = exec.type == Reply::Type::kError
                        ? util::Error::New(exec.str)
                        : util::Error::New("redis: transaction failed");
  for (size_t i = 0; i < cmds.size(); ++i) {
    // A command refused while queueing keeps its own reason; the others share EXEC's.
    if (replies[i + 1].type == Reply::Type::kError) {
      cmds[i]->SetReply(replies[i + 1]);
    } else {
      cmds[i]->SetErr(err);
    }
  }
}

// Goes by queue order, and Nil counts as an error: a batch whose first GET misses reports Nil even
// if a later command failed outright.
util::Error FirstErr(const std::vector<std::shared_ptr<Cmd>>& cmds) {
  for (const auto& c : cmds) {
    if (c->Err()) return c->Err();
  }
  return {};
}

}  // namespace commands

// ---- Pipeliner ---------------------------------------------------------------------------

std::shared_ptr<IntCmd> Pipeliner::Del(const contextx::Context&,
                                       const std::vector<std::string>& keys) {
  // The context is unused because queueing does no I/O; the one given to Exec governs the batch.
  // The queue and the caller share the command object, which is how the caller's pointer shows the
  // reply later.
  return Queue<IntCmd>(commands::WithKeys("DEL", keys));
}
std::shared_ptr<IntCmd> Pipeliner::Exists(const contextx::Context&,
                                          const std::vector<std::string>& keys) {
  return Queue<IntCmd>(commands::WithKeys("EXISTS", keys));
}
std::shared_ptr<StringCmd> Pipeliner::Get(const contextx::Context&, const std::string& key) {
  return Queue<StringCmd>({"GET", key});
}
std::shared_ptr<IntCmd> Pipeliner::HDel(const contextx::Context&, const std::string& key,
                                        const std::vector<std::string>& fields) {
  return Queue<IntCmd>(commands::KeyFields("HDEL", key, fields));
}
std::shared_ptr<StringCmd> Pipeliner::HGet(const contextx::Context&, const std::string& key,
                                           const std::string& field) {
  return Queue<StringCmd>({"HGET", key, field});
}
std::shared_ptr<StringStringMapCmd> Pipeliner::HGetAll(const contextx::Context&,
                                                       const std::string& key) {
  return Queue<StringStringMapCmd>({"HGETALL", key});
}
std::shared_ptr<SliceCmd> Pipeliner::HMGet(const contextx::Context&, const std::string& key,
                                           const std::vector<std::string>& fields) {
  return Queue<SliceCmd>(commands::KeyFields("HMGET", key, fields));
}
std::shared_ptr<BoolCmd> Pipeliner::HMSet(const contextx::Context&, const std::string& key,
                                          const FieldValues& values) {
  // The server answers HMSET with "OK", hence a bool; HSET below answers with the number of fields
  // added, hence an integer.
  return Queue<BoolCmd>(commands::KeyPairs("HMSET", key, values));
}
std::shared_ptr<IntCmd> Pipeliner::HSet(const contextx::Context&, const std::string& key,
                                        const FieldValues& values) {
  return Queue<IntCmd>(commands::KeyPairs("HSET", key, values));
}
std::shared_ptr<BoolCmd> Pipeliner::HSetNX(const contextx::Context&, const std::string& key,
                                           const std::string& field, const std::string& value) {
  return Queue<BoolCmd>({"HSETNX", key, field, value});
}
std::shared_ptr<StatusCmd> Pipeliner::Set(const contextx::Context&, const std::string& key,
                                          const std::string& value, Duration expiration) {
  return Queue<StatusCmd>(commands::Set(key, value, expiration));
}
std::shared_ptr<BoolCmd> Pipeliner::SetNX(const contextx::Context&, const std::string& key,
                                          const std::string& value, Duration expiration) {
  return Queue<BoolCmd>(commands::SetNX(key, value, expiration));
}
std::shared_ptr<GenericCmd> Pipeliner::Do(const contextx::Context&, std::vector<std::string> args) {
  return Queue<GenericCmd>(std::move(args));
}

Pipeliner::ExecResult Pipeliner::Exec(const contextx::Context& ctx) {
  ExecResult r;
  // Emptying the queue before anything can fail means a failed batch is not sent again by the next
  // Exec, and the Pipeliner can be reused at once.
  r.cmds.swap(cmds_);
  if (r.cmds.empty()) return r;
  // A context that is already done sends nothing. Each command gets the error, so callers holding
  // only a command object see it too; these commands are not counted in the metric.
  if (util::Error err = commands::ContextErr(ctx)) {
    for (auto& c : r.cmds) c->SetErr(err);
    r.err = err;
    return r;
  }
  r.err = exec_->ExecPipeline(ctx, r.cmds, tx_);
  // Counted after the executor has set the outcomes. In a transaction the queued commands count,
  // MULTI and EXEC do not.
  for (const auto& c : r.cmds) BaseClient::Count(*c);
  return r;
}

// ---- BaseClient --------------------------------------------------------------------------

void BaseClient::Count(const Cmd& c) {
  // The function-local statics are initialised once, thread-safely, on first use; later calls go
  // straight to the three counters without a label lookup.
  static auto& commands = metrics::Default().Counters(
      "quorv_redis_commands_total",
      "Redis commands run, by result: ok, nil (no such key) or error.", {"result"});
  static auto& ok = commands.With({"ok"});
  static auto& nil = commands.With({"nil"});
  static auto& error = commands.With({"error"});
  if (!c.Err()) {
    // Nil is itself an error value, so it has to be tested before the general case or misses would
    // count as errors.
    ok.Inc();
  } else if (c.Err().Is(Nil)) {
    nil.Inc();
  } else {
    error.Inc();
  }
}

// Like the other single commands, goes through Run, which returns even when the command failed;
// the failure is found in the result's Err().
IntCmd BaseClient::Del(const contextx::Context& ctx, const std::vector<std::string>& keys) {
  return Run<IntCmd>(ctx, commands::WithKeys("DEL", keys));
}
IntCmd BaseClient::Exists(const contextx::Context& ctx, const std::vector<std::string>& keys) {
  return Run<IntCmd>(ctx, commands::WithKeys("EXISTS", keys));
}
StringCmd BaseClient::Get(const contextx::Context& ctx, const std::string& key) {
  return Run<StringCmd>(ctx, {"GET", key});
}
IntCmd BaseClient::HDel(const contextx::Context& ctx, const std::string& key,
                        const std::vector<std::string>& fields) {
  return Run<IntCmd>(ctx, commands::KeyFields("HDEL", key, fields));
}
StringCmd BaseClient::HGet(const contextx::Context& ctx, const std::string& key,
                           const std::string& field) {
  return Run<StringCmd>(ctx, {"HGET", key, field});
}
StringStringMapCmd BaseClient::HGetAll(const contextx::Context& ctx, const std::string& key) {
  return Run<StringStringMapCmd>(ctx, {"HGETALL", key});
}
SliceCmd BaseClient::HMGet(const contextx::Context& ctx, const std::string& key,
                           const std::vector<std::string>& fields) {
  return Run<SliceCmd>(ctx, commands::KeyFields("HMGET", key, fields));
}
BoolCmd BaseClient::HMSet(const contextx::Context& ctx, const std::string& key,
                          const FieldValues& values) {
  return Run<BoolCmd>(ctx, commands::KeyPairs("HMSET", key, values));
}
IntCmd BaseClient::HSet(const contextx::Context& ctx, const std::string& key,
                        const FieldValues& values) {
  return Run<IntCmd>(ctx, commands::KeyPairs("HSET", key, values));
}
BoolCmd BaseClient::HSetNX(const contextx::Context& ctx, const std::string& key,
                           const std::string& field, const std::string& value) {
  return Run<BoolCmd>(ctx, {"HSETNX", key, field, value});
}
// The Pipeliner shares ownership of the backend, so it stays usable after this client object is
// gone. The flag selects a plain batch; TxPipeline passes true for a transaction.
Pipeliner BaseClient::Pipeline() { return Pipeliner(backend_, false); }
StatusCmd BaseClient::Set(const contextx::Context& ctx, const std::string& key,
                          const std::string& value, Duration expiration) {
  return Run<StatusCmd>(ctx, commands::Set(key, value, expiration));
}
BoolCmd BaseClient::SetNX(const contextx::Context& ctx, const std::string& key,
                          const std::string& value, Duration expiration) {
  return Run<BoolCmd>(ctx, commands::SetNX(key, value, expiration));
}
Pipeliner BaseClient::TxPipeline() { return Pipeliner(backend_, true); }
// Pipeliners handed out earlier use this same backend, so closing it affects them as well.
util::Error BaseClient::Close() { return backend_->Close(); }

StatusCmd BaseClient::Ping(const contextx::Context& ctx) { return Run<StatusCmd>(ctx, {"PING"}); }
GenericCmd BaseClient::Do(const contextx::Context& ctx, std::vector<std::string> args) {
  return Run<GenericCmd>(ctx, std::move(args));
}

}  // namespace service::init::redisdb
