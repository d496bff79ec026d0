// The cluster client against a real three-master cluster on loopback.
#include "service/init/redisdb/redis_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/init/redisdb/slot.h"
#include "test/support/ports.h"
#include "test/support/redis_cluster.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

contextx::Context bg;

// The cluster outlives each test, and tests leave keys and moved slots behind. Each one therefore
// uses its own key names and asks the cluster who owns a slot instead of assuming it.
class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new test_support::RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  Options Opts(int pool = 4) const {
    Options o;
    o.Addrs = cluster_->Addrs();
    o.PoolSize = pool;
    return o;
  }
  // One key per slot, found by counting up; every name starts with `prefix`.
  static std::vector<std::string> KeyPerSlot(const std::string& prefix) {
    // Indexed by slot: keys[i] hashes to slot i. An empty entry means no name has been found for
    // that slot yet, which is unambiguous because every candidate ends in a digit.
    std::vector<std::string> keys(kSlotCount);
    int left = kSlotCount;
    // The prefix must not hold a complete "{tag}": only the tag would be hashed, every candidate
    // would fall in one slot and the loop would never end.
    for (int i = 0; left > 0; ++i) {
      std::string k = prefix + std::to_string(i);
      auto& slot = keys[KeySlot(k)];
      if (slot.empty()) {
        slot = k;
        --left;
      }
    }
    return keys;
  }
  // How many keys matching `pattern` node `n` holds. The cluster is shared by the suite's
  // tests, so a test counts its own keys, never the whole database.
  static int CountKeys(int n, const std::string& pattern) {
    // The script declares 0 keys and gets the pattern as an argument, so the node runs it on its
    // own data instead of redirecting. Counting on the server also keeps the reply to one number.
    return std::stoi(
        cluster_->node(n).Cli({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", pattern}));
  }
  static test_support::RedisCluster* cluster_;
};
test_support::RedisCluster* Cluster::cluster_ = nullptr;

TEST_F(Cluster, KeySlotMatchesTheServer) {
  // The well-known XMODEM check value, which tests the checksum without relying on the server.
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  // Covers the empty key, empty, nested, unclosed and reversed braces, and a byte above 0x7F,
  // which must index the CRC table as an unsigned value.
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "foo",
                                         "{user1000}.following",
                                         "{user1000}.followers",
                                         "foo{}{bar}",
                                         "foo{{bar}}zap",
                                         "foo{bar}{zap}",
                                         "{",
                                         "}{",
                                         "x{y",
                                         "authToken",
                                         "\xff\x01"};
  for (const auto& k : keys) {
    // Hash tags: the first {...} with something inside decides; "{}" does not count.
    std::string want = cluster_->node(0).Cli({"CLUSTER", "KEYSLOT", k});
    EXPECT_EQ(std::to_string(KeySlot(k)), want) << k;
  }
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
}

TEST_F(Cluster, KeysInEverySlotAreWrittenAndRead) {
  RedisClusterClient c(Opts());
  ASSERT_FALSE(c.Ping(bg).Err()) << c.Ping(bg).Err().Message();
  const std::string prefix = "every-slot:";
  auto keys = KeyPerSlot(prefix);

  auto p = c.Pipeline();
  for (const auto& k : keys) p.Set(bg, k, "v-" + k, Duration::zero());
  auto w = p.Exec(bg);
  ASSERT_FALSE(w.err) << w.err.Message();

  // The same pipeline is used again after Exec, so r.cmds below must hold these reads only,
  // without the earlier writes.
  for (const auto& k : keys) p.Get(bg, k);
  auto r = p.Exec(bg);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (size_t i = 0; i < keys.size(); ++i) {
    // Replies come back from several nodes, yet cmds must keep the order of queuing for index i to
    // match keys[i]. The cast holds because only Get was queued.
    EXPECT_EQ(static_cast<StringCmd&>(*r.cmds[i]).Val(), "v-" + keys[i]);
  }
  // The keys really are spread over the three masters.
  int total = 0;
  for (int n = 0; n < cluster_->size(); ++n) {
    int here = CountKeys(n, prefix + "*");
    EXPECT_GT(here, 0);
    total += here;
  }
  // One key per slot was written, so a sum of exactly 16384 means no key is missing and none is
  // held by two masters.
  EXPECT_EQ(total, kSlotCount);

  // Single commands over every node, and the nil reply.
  for (int i = 0; i < kSlotCount; i += 1000) {
    EXPECT_EQ(c.Get(bg, keys[i]).Val(), "v-" + keys[i]);
    // HSet counts new fields, so 1 also shows that the hash did not exist before.
    EXPECT_EQ(c.HSet(bg, "h" + keys[i], {{"f", "x"}}).Val(), 1);
    EXPECT_EQ(c.HGet(bg, "h" + keys[i], "f").Val(), "x");
    EXPECT_TRUE(c.HGet(bg, "h" + keys[i], "nope").Err().Is(Nil));
  }
  // No two of these keys share a slot, so no single DEL could carry two of them; the result has to
  // be a sum over many commands.
  EXPECT_EQ(c.Del(bg, keys).Val(), kSlotCount);
  std::vector<std::string> hashes;
  for (int i = 0; i < kSlotCount; i += 1000) hashes.push_back("h" + keys[i]);
  EXPECT_EQ(c.Del(bg, hashes).Val(), static_cast<int64_t>(hashes.size()));
}

TEST_F(Cluster, MultiKeyCommandsAreSplitBySlotAndSummed) {
  RedisClusterClient c(Opts());
  std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "{t}1", "{t}2"};
  for (const auto& k : keys) c.Set(bg, k, "1", Duration::zero());
  // A repeated key counts each time: a, b and c give 3, the second "a" makes 4, and "missing" adds
  // nothing.
  EXPECT_EQ(c.Exists(bg, {"a", "b", "c", "missing", "a"}).Val(), 4);
  EXPECT_EQ(c.Del(bg, {"a", "b", "missing", "{t}1", "{t}2"}).Val(), 4);
  // Of the eight keys the Del above removed a, b, {t}1 and {t}2, which leaves c, d, e and f.
  EXPECT_EQ(c.Exists(bg, keys).Val(), 4);
  EXPECT_EQ(c.Del(bg, keys).Val(), 4);
}

TEST_F(Cluster, TxPipelineNeedsOneSlot) {
  RedisClusterClient c(Opts());
  {
    auto tx = c.TxPipeline();
    auto a = tx.Set(bg, "{acct}:a", "1", Duration::zero());
    auto b = tx.Do(bg, {"INCR", "{acct}:b"});
    auto r = tx.Exec(bg);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(a->Val(), "OK");
    EXPECT_EQ(b->Val().integer, 1);
  }
  {
    auto tx = c.TxPipeline();
    auto a = tx.Set(bg, "tx-a", "1", Duration::zero());
    tx.Set(bg, "tx-b", "1", Duration::zero());
    // Guards the premise: if both names fell in one slot, the transaction would be valid and the
    // checks below would mean nothing.
    ASSERT_NE(KeySlot("tx-a"), KeySlot("tx-b"));
    auto r = tx.Exec(bg);
    EXPECT_THAT(r.err.Message(), HasSubstr("one slot"));
    // The refusal must reach each queued command too, since a caller may look only at the command
    // it kept.
    EXPECT_THAT(a->Err().Message(), HasSubstr("one slot"));
    EXPECT_EQ(c.Exists(bg, {"tx-a", "tx-b"}).Val(), 0);  // nothing was sent
  }
}

TEST_F(Cluster, FollowsASlotMovedWhileRunning) {
  RedisClusterClient c(Opts());
  const std::string key = "{moving}k";
  const int slot = KeySlot(key);
  // Must come before the move: it makes the client learn the old slot map. A client that first
  // read the map afterwards would go straight to the new owner and never meet MOVED.
  ASSERT_FALSE(c.Set(bg, key, "v", Duration::zero()).Err());
  int from = cluster_->OwnerOf(slot);
  int to = (from + 1) % cluster_->size();
  ASSERT_EQ(c.NodeFor(key), cluster_->node(from).addr());

  cluster_->MoveSlot(slot, to);
  // The client still routes to the old owner, which answers MOVED.
  StringCmd got = c.Get(bg, key);
  ASSERT_FALSE(got.Err()) << got.Err().Message();
  EXPECT_EQ(got.Val(), "v");
  EXPECT_EQ(c.NodeFor(key), cluster_->node(to).addr());
  EXPECT_EQ(c.Set(bg, key, "w", Duration::zero()).Val(), "OK");
  // Asks the node directly, so the check does not depend on the client's own routing.
  EXPECT_EQ(cluster_->node(to).Cli({"GET", key}), "w");

  // Moved back: a pipelined command meeting MOVED is resent where it belongs.
  cluster_->MoveSlot(slot, from);
  auto p = c.Pipeline();
  auto piped = p.Get(bg, key);
  // A second command in the batch shows that resending one leaves each reply with its own command:
  // "w" for the read, "OK" for the write.
  auto other = p.Set(bg, "elsewhere", "x", Duration::zero());
  auto r = p.Exec(bg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(piped->Val(), "w");
  EXPECT_EQ(other->Val(), "OK");
  EXPECT_EQ(c.NodeFor(key), cluster_->node(from).addr());
}

TEST_F(Cluster, HonoursAskDuringAMigration) {
  RedisClusterClient c(Opts());
  // The shared tag puts all three in one slot, in three states: already moved, still on the old
  // owner, and not yet created.
  const std::string moved = "{asking}moved", stays = "{asking}stays", fresh = "{asking}new";
  const int slot = KeySlot(moved);
  ASSERT_FALSE(c.Set(bg, moved, "m", Duration::zero()).Err());
  ASSERT_FALSE(c.Set(bg, stays, "s", Duration::zero()).Err());
  int from = cluster_->OwnerOf(slot);
  int to = (from + 1) % cluster_->size();

  cluster_->BeginMigration(slot, from, to);
  cluster_->MigrateKeys(from, to, {moved});
  // The old owner answers ASK for the key it no longer has, and the new one serves it
  // only after ASKING.
  StringCmd got = c.Get(bg, moved);
  ASSERT_FALSE(got.Err()) << got.Err().Message();
  EXPECT_EQ(got.Val(), "m");
  EXPECT_EQ(c.Get(bg, stays).Val(), "s");
  EXPECT_EQ(c.Set(bg, fresh, "n", Duration::zero()).Val(), "OK");  // created on the target
  EXPECT_EQ(c.NodeFor(moved), cluster_->node(from).addr());        // ASK does not change the map

  cluster_->MigrateKeys(from, to, {stays});
  cluster_->FinishMigration(slot, to);
  // Three keys means that `fresh` was created on the importing node; had it been written to the
  // old owner, it would not be counted here.
  EXPECT_EQ(cluster_->node(to).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "3");
  // The client's map still names the old owner, so these reads also cover the change from ASK to
  // MOVED once the migration is over.
  for (const auto& [k, v] : {std::pair{moved, "m"}, {stays, "s"}, {fresh, "n"}}) {
    EXPECT_EQ(c.Get(bg, k).Val(), v) << k;
  }
}

TEST_F(Cluster, ConcurrentUseStaysWithinEachNodesPool) {
  constexpr int kPool = 3;
  RedisClusterClient c(Opts(kPool));
  std::atomic<int> errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 300; ++j) {
        // Names never overlap between threads, as j stays below 1000: thread 2 uses cc:2000 to
        // cc:2299. Each read must therefore see its own thread's write.
        std::string k = "cc:" + std::to_string(i * 1000 + j);
        if (c.Set(bg, k, "v", Duration::zero()).Err() || c.Get(bg, k).Val() != "v") ++errors;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors, 0);
  for (int n = 0; n < cluster_->size(); ++n) {
    // Ours only: not redis-cli's own, nor the link a node keeps open after MIGRATE.
    std::string list = cluster_->node(n).Cli({"CLIENT", "LIST", "TYPE", "normal"});
    // Each connection is one line of the list, showing its last command. Ours end on get or set,
    // so adding the two counts each connection once.
    int conns = 0;
    for (size_t at = 0; (at = list.find("cmd=get", at)) != std::string::npos; ++at) ++conns;
    for (size_t at = 0; (at = list.find("cmd=set", at)) != std::string::npos; ++at) ++conns;
    // Without this, a node that was never used, or a list format that no longer matches, would
    // pass the upper limit unnoticed.
    EXPECT_GT(conns, 0) << list;
    EXPECT_LE(conns, kPool) << list;
  }
}

TEST_F(Cluster, UnreachableSeedsAndNonClusterServers) {
  Options o;
  o.Addrs = {"127.0.0.1:" + std::to_string(test_support::ReservePort())};
  EXPECT_THAT(RedisClusterClient(o).Ping(bg).Err().Message(), HasSubstr("Connection refused"));
  // One dead seed among live ones is enough to start.
  o.Addrs.push_back(cluster_->Addrs()[1]);
  // The dead seed is still first in the list, so the client has to get past it.
  EXPECT_FALSE(RedisClusterClient(o).Ping(bg).Err());

  // This server is reachable but not in cluster mode, so it has no slot map to give; the error
  // must say so rather than look like a failed connection.
  test_support::RedisServer plain;
  o.Addrs = {plain.addr()};
  EXPECT_THAT(RedisClusterClient(o).Ping(bg).Err().Message(), HasSubstr("cluster support"));
}

}  // namespace
}  // namespace service::init::redisdb
