#include "service/init/redisdb/redis_cluster.h"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/pool.h"
#include "service/init/redisdb/slot.h"

namespace service::init::redisdb {

namespace {

using namespace std::chrono_literals;

struct Redirect {
  bool ask = false;
  int slot = -1;
  std::string addr;
};

// Reads "MOVED <slot> <host:port>" or "ASK <slot> <host:port>". A missing host (":port")
// means the host of the node that answered.
std::optional<Redirect> ParseRedirect(const Reply& r, const Addr& from) {
  if (r.type != Reply::Type::kError) return std::nullopt;
  Redirect red;
  std::string rest;
  if (r.str.rfind("MOVED ", 0) == 0) {
    rest = r.str.substr(6);
  } else if (r.str.rfind("ASK ", 0) == 0) {
    red.ask = true;
    rest = r.str.substr(4);
  } else {
    return std::nullopt;
  }
  auto sp = rest.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + sp, red.slot);
  if (ec != std::errc() || red.slot < 0 || red.slot >= kSlotCount) return std::nullopt;
  red.addr = rest.substr(sp + 1);
  if (!red.addr.empty() && red.addr[0] == ':') red.addr = from.host + red.addr;
  if (!ParseAddr(red.addr).ok()) return std::nullopt;
  return red;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// An error the cluster answers while a slot moves or goes unserved: nothing ran, and the
// same command may be sent again a little later.
bool Unstable(const std::string& error) {
  return StartsWith(error, "TRYAGAIN") || StartsWith(error, "CLUSTERDOWN");
}

bool IsMultiKey(const std::string& name) {
  return name == "del" || name == "exists" || name == "unlink" || name == "touch";
}

// The keys a command touches: every argument of the multi-key commands, otherwise the first
// argument after the name (none for PING and the like).
std::vector<const std::string*> KeysOf(const Cmd& cmd) {
  const auto& a = cmd.Args();
  std::vector<const std::string*> keys;
  if (a.size() < 2) return keys;
  std::string name = cmd.Name();
  if (name == "ping" || name == "multi" || name == "exec" || name == "cluster" || name == "info" ||
      name == "asking") {
    return keys;
  }
  if (IsMultiKey(name)) {
    for (size_t i = 1; i < a.size(); ++i) keys.push_back(&a[i]);
  } else {
    keys.push_back(&a[1]);
  }
  return keys;
}

// -1 for a keyless command, -2 when the keys span several slots.
int SlotOf(const Cmd& cmd) {
  int slot = -1;
  for (const std::string* k : KeysOf(cmd)) {
    int s = KeySlot(*k);
    if (slot == -1) {
      slot = s;
    } else if (s != slot) {
      return -2;
    }
  }
  return slot;
}

class ClusterBackend : public Backend {
 public:
  explicit ClusterBackend(const Options& opts) : opts_(opts), slot_addr_(kSlotCount) {
    opts_.MaxRedirects = std::max(opts_.MaxRedirects, 1);
    for (const auto& a : opts.Addrs) {
      auto addr = ParseAddr(a);
      if (!addr.ok()) {
        bad_ = addr.error();
        return;
      }
      seeds_.push_back(addr->String());
    }
    if (seeds_.empty()) bad_ = util::Error::New("redis: no cluster address configured");
  }

  void Process(const contextx::Context& ctx, Cmd& cmd) override {
    if (util::Error err = Precheck(ctx)) return cmd.SetErr(err);
    int slot = SlotOf(cmd);
    if (slot != -2) return Route(ctx, cmd, slot);
    // A multi-key command over several slots: one command per slot, counts summed.
    std::map<int, std::vector<std::string>> by_slot;
    for (const std::string* k : KeysOf(cmd)) by_slot[KeySlot(*k)].push_back(*k);
    int64_t sum = 0;
    for (auto& [s, keys] : by_slot) {
      keys.insert(keys.begin(), cmd.Args()[0]);
      IntCmd part(std::move(keys));
      Route(ctx, part, s);
      if (part.Err()) return cmd.SetErr(part.Err());
      sum += part.Val();
    }
    Reply total;
    total.type = Reply::Type::kInteger;
    total.integer = sum;
    cmd.SetReply(total);
  }

  util::Error ExecPipeline(const contextx::Context& ctx,
                           const std::vector<std::shared_ptr<Cmd>>& cmds, bool tx) override {
    auto fail = [&](const util::Error& err) {
      for (auto& c : cmds) c->SetErr(err);
      return err;
    };
    if (util::Error err = Precheck(ctx)) return fail(err);
    if (tx) return ExecTx(ctx, cmds);

    std::map<std::string, std::vector<size_t>> by_node;
    std::vector<size_t> alone;
    for (size_t i = 0; i < cmds.size(); ++i) {
      int slot = SlotOf(*cmds[i]);
      if (slot == -2) {
        alone.push_back(i);
        continue;
      }
      auto addr = AddrFor(ctx, slot);
      if (!addr.ok()) {
        cmds[i]->SetErr(addr.error());
        continue;
      }
      by_node[*addr].push_back(i);
    }
    for (const auto& [addr, idx] : by_node) {
      uint64_t gen = gen_.load();
      auto pool = PoolFor(addr);
      util::Result<std::unique_ptr<Conn>> conn =
          pool.ok() ? (*pool)->Get(ctx) : util::Result<std::unique_ptr<Conn>>(pool.error());
      if (!conn.ok()) {
        for (size_t i : idx) cmds[i]->SetErr(conn.error());
        if (pool.ok()) Relearn(ctx, gen);
        continue;
      }
      PooledConn c(pool->get(), std::move(conn).value());
      std::vector<const std::vector<std::string>*> args;
      for (size_t i : idx) args.push_back(&cmds[i]->Args());
      std::vector<Reply> replies;
      if (util::Error err = c->RoundTrip(args, &replies, ctx.Deadline())) {
        for (size_t i : idx) cmds[i]->SetErr(err);
        Relearn(ctx, gen);
        continue;
      }
      for (size_t j = 0; j < idx.size(); ++j) {
        if (ParseRedirect(replies[j], c->addr())) {
          alone.push_back(idx[j]);  // resent on its own, following the redirect
        } else {
          cmds[idx[j]]->SetReply(replies[j]);
        }
      }
    }
    for (size_t i : alone) Process(ctx, *cmds[i]);
    return commands::FirstErr(cmds);
  }

  util::Error Close() override {
    std::map<std::string, std::shared_ptr<Pool>> pools;
    {
      std::lock_guard lock(pools_mu_);
      if (closed_) return ErrClosed;
      closed_ = true;
      pools.swap(pools_);
    }
    util::Error first;
    for (auto& [_, p] : pools) {
      if (util::Error err = p->Close(); err && !first) first = err;
    }
    return first;
  }

  StatusCmd PingAll(const contextx::Context& ctx) {
    StatusCmd ping({"PING"});
    if (util::Error err = Precheck(ctx)) {
      ping.SetErr(err);
      return ping;
    }
    if (util::Error err = Reload(ctx, gen_.load())) {
      ping.SetErr(err);
      return ping;
    }
    for (const std::string& addr : Masters()) {
      StatusCmd one({"PING"});
      Send(ctx, one, addr, false);
      if (one.Err()) return one;
      ping = std::move(one);
    }
    return ping;
  }

  // After an attempt that failed or was redirected: a reload that fails too leaves the old
  // map, and the next attempt's failure tries again.
  void Relearn(const contextx::Context& ctx, uint64_t seen_gen) {
    static_cast<void>(Reload(ctx, seen_gen));
  }

  // Relearns the slot map unless it was reloaded since generation `seen_gen` was read
  // (concurrent callers that saw the same failure share one reload); `force` always reloads.
  util::Error Reload(const contextx::Context& ctx, uint64_t seen_gen, bool force = false) {
    std::lock_guard lock(reload_mu_);
    if (!force && gen_.load() != seen_gen) return {};
    std::vector<std::string> candidates = Masters();
    for (const auto& s : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
        candidates.push_back(s);
      }
    }
    util::Error last = util::Error::New("redis: no cluster node answered CLUSTER SLOTS");
    for (const std::string& addr : candidates) {
      GenericCmd slots({"CLUSTER", "SLOTS"});
      Send(ctx, slots, addr, false);
      if (slots.Err()) {
        last = slots.Err();
        continue;
      }
      auto map = ParseSlots(slots.Val(), addr);
      if (!map.ok()) {
        last = map.error();
        continue;
      }
      {
        std::unique_lock w(slots_mu_);
        slot_addr_ = std::move(map).value();
      }
      gen_.fetch_add(1);
      return {};
    }
    return last;
  }

  std::string NodeFor(const std::string& key) const {
    std::shared_lock r(slots_mu_);
    return slot_addr_[KeySlot(key)];
  }

 private:
  util::Error Precheck(const contextx::Context& ctx) {
    if (bad_) return bad_;
    {
      std::lock_guard lock(pools_mu_);
      if (closed_) return ErrClosed;
    }
    return commands::ContextErr(ctx);
  }

  // The distinct master addresses of the current slot map.
  std::vector<std::string> Masters() const {
    std::set<std::string> seen;
    std::vector<std::string> out;
    std::shared_lock r(slots_mu_);
    for (const auto& a : slot_addr_) {
      if (!a.empty() && seen.insert(a).second) out.push_back(a);
    }
    return out;
  }

  static util::Result<std::vector<std::string>> ParseSlots(const Reply& r,
                                                           const std::string& from) {
    auto bad = util::Error::New("redis: malformed CLUSTER SLOTS reply from " + from);
    if (r.type != Reply::Type::kArray || r.elements.empty()) {
      return util::Error::New("redis: " + from + " serves no slots (is the cluster set up?)");
    }
    auto from_addr = ParseAddr(from);
    std::vector<std::string> map(kSlotCount);
    for (const Reply& range : r.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) return bad;
      const Reply& lo = range.elements[0];
      const Reply& hi = range.elements[1];
      const Reply& master = range.elements[2];
      if (lo.type != Reply::Type::kInteger || hi.type != Reply::Type::kInteger ||
          master.type != Reply::Type::kArray || master.elements.size() < 2 ||
          master.elements[1].type != Reply::Type::kInteger || lo.integer < 0 ||
          hi.integer >= kSlotCount || lo.integer > hi.integer) {
        return bad;
      }
      Addr a;
      a.host = master.elements[0].str;
      if (a.host.empty() || a.host == "?") a.host = from_addr.ok() ? from_addr->host : "";
      a.port = static_cast<int>(master.elements[1].integer);
      std::string addr = a.String();
      if (!ParseAddr(addr).ok()) return bad;
      for (int64_t s = lo.integer; s <= hi.integer; ++s) map[s] = addr;
    }
    return map;
  }

  util::Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr) {
    std::lock_guard lock(pools_mu_);
    if (closed_) return ErrClosed;
    auto it = pools_.find(addr);
    if (it != pools_.end()) return it->second;
    auto parsed = ParseAddr(addr);
    if (!parsed.ok()) return parsed.error();
    auto pool = std::make_shared<Pool>(*parsed, opts_);
    pools_.emplace(addr, pool);
    return pool;
  }

  // Where a slot's commands go; a keyless command (-1) goes to any master.
  util::Result<std::string> AddrFor(const contextx::Context& ctx, int slot) {
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t gen = gen_.load();
      {
        std::shared_lock r(slots_mu_);
        if (slot >= 0 && !slot_addr_[slot].empty()) return slot_addr_[slot];
        if (slot < 0) {
          for (const auto& a : slot_addr_) {
            if (!a.empty()) return a;
          }
        }
      }
      if (pass == 0) {
        if (util::Error err = Reload(ctx, gen)) {
          if (slot < 0) return seeds_.front();
          return err;
        }
      }
    }
    return util::Error::New("redis: no cluster node serves slot " + std::to_string(slot));
  }

  // One attempt on one node. Gives the redirect found in the reply, if any; otherwise the
  // command has its reply or error.
  std::optional<Redirect> Send(const contextx::Context& ctx, Cmd& cmd, const std::string& addr,
                               bool asking, bool* conn_failed = nullptr) {
    auto pool = PoolFor(addr);
    if (!pool.ok()) {
      cmd.SetErr(pool.error());
      return std::nullopt;
    }
    auto conn = (*pool)->Get(ctx);
    if (!conn.ok()) {
      cmd.SetErr(conn.error());
      if (conn_failed) *conn_failed = !conn.error().Is(ErrClosed);
      return std::nullopt;
    }
    PooledConn c(pool->get(), std::move(conn).value());
    static const std::vector<std::string> kAsking{"ASKING"};
    std::vector<const std::vector<std::string>*> args;
    if (asking) args.push_back(&kAsking);
    args.push_back(&cmd.Args());
    std::vector<Reply> replies;
    if (util::Error err = c->RoundTrip(args, &replies, ctx.Deadline())) {
      cmd.SetErr(err);
      if (conn_failed) *conn_failed = true;
      return std::nullopt;
    }
    const Reply& reply = replies.back();
    if (auto red = ParseRedirect(reply, c->addr())) {
      cmd.SetReply(reply);  // kept as the error should the redirects run out
      return red;
    }
    cmd.SetReply(reply);
    return std::nullopt;
  }

  // Goes where a redirect sends the next try: after ASK to the importing node, for that try
  // only; after MOVED, where the slot lives now, noted in the map after relearning it.
  void Follow(const contextx::Context& ctx, const Redirect& red, uint64_t& gen, std::string& addr,
              bool& asking) {
    if (!red.ask) {
      Relearn(ctx, gen);
      gen = gen_.load();
      std::unique_lock w(slots_mu_);
      slot_addr_[red.slot] = red.addr;
    }
    addr = red.addr;
    asking = red.ask;
  }

  void Route(const contextx::Context& ctx, Cmd& cmd, int slot) {
    uint64_t gen = gen_.load();
    auto first = AddrFor(ctx, slot);
    if (!first.ok()) return cmd.SetErr(first.error());
    std::string addr = *first;
    bool asking = false;
    bool retried_conn = false;
    for (int attempt = 0; attempt <= opts_.MaxRedirects; ++attempt) {
      bool conn_failed = false;
      auto red = Send(ctx, cmd, addr, asking, &conn_failed);
      if (conn_failed) {
        // The node may have gone or handed its slots over: relearn the map, and try once
        // more when it now names another node (nothing was sent to the old one, or its
        // connection died before a reply, for which resending is the usual risk).
        Relearn(ctx, gen);
        gen = gen_.load();
        if (retried_conn || slot < 0) return;
        auto now = AddrFor(ctx, slot);
        if (!now.ok() || *now == addr) return;
        retried_conn = true;
        addr = *now;
        asking = false;
        continue;
      }
      if (!red) {
        const std::string& e = cmd.Err().Message();
        if (cmd.Err() && Unstable(e)) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        return;
      }
      Follow(ctx, *red, gen, addr, asking);
    }
    cmd.SetErr(
        util::Error::New("redis: too many cluster redirects (last: " + cmd.Err().Message() + ")"));
  }

  util::Error ExecTx(const contextx::Context& ctx, const std::vector<std::shared_ptr<Cmd>>& cmds) {
    auto fail = [&](const util::Error& err) {
      for (auto& c : cmds) c->SetErr(err);
      return err;
    };
    int slot = -1;
    for (const auto& c : cmds) {
      for (const std::string* k : KeysOf(*c)) {
        int s = KeySlot(*k);
        if (slot == -1) slot = s;
        if (s != slot) {
          return fail(util::Error::New(
              "redis: a transaction's keys must all hash to one slot in a cluster (CROSSSLOT); "
              "give them a common {hash tag}"));
        }
      }
    }
    uint64_t gen = gen_.load();
    auto first = AddrFor(ctx, slot);
    if (!first.ok()) return fail(first.error());
    std::string addr = *first;
    bool asking = false;
    static const std::vector<std::string> kAsking{"ASKING"};
    for (int attempt = 0; attempt <= opts_.MaxRedirects; ++attempt) {
      auto pool = PoolFor(addr);
      if (!pool.ok()) return fail(pool.error());
      auto conn = (*pool)->Get(ctx);
      if (!conn.ok()) {
        Relearn(ctx, gen);
        return fail(conn.error());
      }
      PooledConn c(pool->get(), std::move(conn).value());
      // After ASK the whole transaction goes to the importing node: ASKING holds until EXEC.
      std::vector<const std::vector<std::string>*> args;
      if (asking) args.push_back(&kAsking);
      for (const auto* a : commands::TxArgs(cmds)) args.push_back(a);
      std::vector<Reply> replies;
      if (util::Error err = c->RoundTrip(args, &replies, ctx.Deadline())) {
        Relearn(ctx, gen);
        return fail(err);
      }
      if (asking && !replies.empty()) replies.erase(replies.begin());
      // A command refused while queueing, or EXEC itself, may redirect; nothing ran then.
      std::optional<Redirect> red;
      bool unstable = false;
      for (size_t i = 1; i < replies.size() && !red; ++i) {
        red = ParseRedirect(replies[i], c->addr());
        const Reply& r = replies[i];
        unstable = unstable || (r.type == Reply::Type::kError && Unstable(r.str));
      }
      if (!red && unstable) {
        // Keys split by a migration, or the slot unserved: nothing ran. Ask the owner
        // again a little later.
        std::this_thread::sleep_for(20ms);
        auto owner = AddrFor(ctx, slot);
        if (!owner.ok()) return fail(owner.error());
        addr = *owner;
        asking = false;
        continue;
      }
      if (!red) {
        commands::ApplyTxReplies(cmds, replies);
        return commands::FirstErr(cmds);
      }
      Follow(ctx, *red, gen, addr, asking);
    }
    return fail(util::Error::New("redis: too many cluster redirects for a transaction"));
  }

  Options opts_;
  std::vector<std::string> seeds_;
  util::Error bad_;

  mutable std::shared_mutex slots_mu_;
  std::vector<std::string> slot_addr_;  // slot -> master "host:port"; empty when unknown
  std::atomic<uint64_t> gen_{0};        // bumped by every successful reload
  std::mutex reload_mu_;

  std::mutex pools_mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;
};

}  // namespace

RedisClusterClient::RedisClusterClient(const Options& opts)
    : BaseClient(std::make_shared<ClusterBackend>(opts)) {}

StatusCmd RedisClusterClient::Ping(const contextx::Context& ctx) {
  return static_cast<ClusterBackend&>(*backend_).PingAll(ctx);
}

util::Error RedisClusterClient::ReloadSlots(const contextx::Context& ctx) {
  auto& b = static_cast<ClusterBackend&>(*backend_);
  return b.Reload(ctx, 0, /*force=*/true);
}

std::string RedisClusterClient::NodeFor(const std::string& key) const {
  return static_cast<ClusterBackend&>(*backend_).NodeFor(key);
}

}  // namespace service::init::redisdb
