/*
 * Runs commands for the single-server client by borrowing one pooled connection per command or per
 * pipeline. Precheck comes first, then Pool::Get, then the round trip; the outcome, reply or
 * error, is stored in the commands themselves. PooledConn gives the connection back on each return
 * path.
 */
#include "service/init/redisdb/redis_client.h"

#include <atomic>

#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/pool.h"

namespace service::init::redisdb {

namespace {

class SingleBackend : public Backend {
 public:
  explicit SingleBackend(const Options& opts) {
    // Configuration errors are kept in bad_ rather than thrown, and pool_ stays null.
    if (opts.Addrs.empty()) {
      bad_ = util::Error::New("redis: no server address configured");
      return;
    }
    auto addr = ParseAddr(opts.Addrs.front());
    if (!addr.ok()) {
      bad_ = addr.error();
      return;
    }
    pool_ = std::make_unique<Pool>(*addr, opts);
  }

  void Process(const contextx::Context& ctx, Cmd& cmd) override {
    if (util::Error err = Precheck(ctx)) return cmd.SetErr(err);
    auto conn = pool_->Get(ctx);
    if (!conn.ok()) return cmd.SetErr(conn.error());
    PooledConn c(pool_.get(), std::move(conn).value());
    Reply reply;
    // If the failure broke the connection, Put drops it when `c` goes out of scope.
    if (util::Error err = c->Do(cmd.Args(), &reply, ctx.Deadline())) return cmd.SetErr(err);
    cmd.SetReply(reply);
  }

  util::Error ExecPipeline(const contextx::Context& ctx,
                           const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) override {
    // A failure of the whole batch is recorded in every command, so no queued result is left
    // without an error.
    auto fail = [&](const util::Error& err) {
      for (auto& c : cmds) c->SetErr(err);
      return err;
    };
    if (util::Error err = Precheck(ctx)) return fail(err);
    auto conn = pool_->Get(ctx);
    if (!conn.ok()) return fail(conn.error());
    PooledConn c(pool_.get(), std::move(conn).value());
    std::vector<Reply> replies;
    if (tx) {
      if (util::Error err = c->RoundTrip(commands::TxArgs(cmds), &replies, ctx.Deadline())) {
        return fail(err);
      }
      commands::ApplyTxReplies(cmds, replies);
    } else {
      // Pointers into the commands, which must therefore stay alive and unchanged during the round
      // trip.
      std::vector<const std::vector<std::string>*> args;
      args.reserve(cmds.size());
      for (const auto& cmd : cmds) args.push_back(&cmd->Args());
      if (util::Error err = c->RoundTrip(args, &replies, ctx.Deadline())) return fail(err);
      for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply(replies[i]);
    }
    return commands::FirstErr(cmds);
  }

  util::Error Close() override {
    // There is no pool to close, so closed_ gives the same first-and-repeated Close behaviour.
    if (bad_) {
      if (closed_.exchange(true)) return ErrClosed;
      return {};
    }
    return pool_->Close();
  }

  int Open() const { return pool_ ? pool_->Open() : 0; }
  int Waiting() const { return pool_ ? pool_->Waiting() : 0; }

 private:
  util::Error Precheck(const contextx::Context& ctx) {
    // Tested before anything touches pool_, which is null when bad_ is set.
    if (bad_) return closed_ ? ErrClosed : bad_;
    return commands::ContextErr(ctx);
  }

  util::Error bad_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Pool> pool_;
};

}  // namespace

RedisClient::RedisClient(const Options& opts) : BaseClient(std::make_shared<SingleBackend>(opts)) {}

// The cast holds because the constructor passes a SingleBackend to the base.
int RedisClient::PoolOpen() const { return static_cast<SingleBackend&>(*backend_).Open(); }

int RedisClient::PoolWaiting() const { return static_cast<SingleBackend&>(*backend_).Waiting(); }

}  // namespace service::init::redisdb
