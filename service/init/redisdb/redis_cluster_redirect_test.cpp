// The cluster client while the cluster changes under it: slots moved and half-migrated
// during transactions, TRYAGAIN and CLUSTERDOWN answers, a redirect loop, and a master that
// dies and is replaced by its replica. All against real clusters on loopback; the tests that
// break a cluster start one of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/redis_cluster.h"
#include "service/init/redisdb/slot.h"
#include "test/support/redis_cluster.h"
#include "test/support/wait.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using test_support::RedisCluster;
using test_support::RedisServer;

contextx::Context bg;

// Cluster state changes (a failover, a slot in motion) take seconds to spread.
constexpr std::chrono::milliseconds kSlow{30000};

// How many errors of the kind `code` (TRYAGAIN, CLUSTERDOWN, ...) the node has answered.
int Errors(const RedisServer& node, const std::string& code) {
  const std::string info = node.Cli({"INFO", "errorstats"});
  const std::string field = "errorstat_" + code + ":count=";
  auto at = info.find(field);
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + field.size()));
}

int Errors(RedisCluster& cluster, const std::string& code) {
  int n = 0;
  for (int i = 0; i < cluster.size(); ++i) n += Errors(cluster.node(i), code);
  return n;
}

Options Opts(const RedisCluster& cluster, int max_redirects = 8) {
  Options o;
  o.Addrs = cluster.Addrs();
  o.PoolSize = 2;
  o.MaxRedirects = max_redirects;
  return o;
}

// One shared three-master cluster; each test works on slots of its own hash tags.
class ClusterRedirect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static RedisCluster* cluster_;
};
RedisCluster* ClusterRedirect::cluster_ = nullptr;

TEST_F(ClusterRedirect, TransactionFollowsASlotMovedAway) {
  RedisClusterClient c(Opts(*cluster_));
  const std::string a = "{tx-moved}a", b = "{tx-moved}b";
  const int slot = KeySlot(a);
  ASSERT_FALSE(c.Set(bg, a, "1", Duration::zero()).Err());
  const int from = cluster_->OwnerOf(slot), to = (from + 1) % cluster_->size();
  ASSERT_EQ(c.NodeFor(a), cluster_->node(from).addr());

  cluster_->MoveSlot(slot, to);
  // Sent to the old owner, which refuses every queued command with MOVED and aborts EXEC.
  auto tx = c.TxPipeline();
  auto incr = tx.Do(bg, {"INCR", a});
  auto set = tx.Set(bg, b, "x", Duration::zero());
  auto r = tx.Exec(bg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(incr->Val().integer, 2);  // ran once, on the new owner
  EXPECT_EQ(set->Val(), "OK");
  EXPECT_EQ(c.NodeFor(a), cluster_->node(to).addr());
  EXPECT_EQ(cluster_->node(to).Cli({"GET", a}), "2");
  EXPECT_EQ(cluster_->node(to).Cli({"GET", b}), "x");
}

// While a slot migrates, the old owner answers ASK for a key it no longer has (or does not
// have yet); the transaction then runs whole on the importing node, after ASKING.
TEST_F(ClusterRedirect, TransactionFollowsAskDuringAMigration) {
  RedisClusterClient c(Opts(*cluster_));
  const std::string moved = "{tx-ask}moved", stays = "{tx-ask}stays", fresh = "{tx-ask}new";
  const int slot = KeySlot(moved);
  ASSERT_FALSE(c.Set(bg, moved, "1", Duration::zero()).Err());
  ASSERT_FALSE(c.Set(bg, stays, "s", Duration::zero()).Err());
  const int from = cluster_->OwnerOf(slot), to = (from + 1) % cluster_->size();
  cluster_->BeginMigration(slot, from, to);
  cluster_->MigrateKeys(from, to, {moved});

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> cmds;
    std::vector<std::string> want;  // each reply as text
  };
  const Case cases[] = {
      {"a key already moved", {{"INCR", moved}, {"GET", moved}}, {"2", "2"}},
      {"a key made during the migration", {{"SET", fresh, "n"}, {"GET", fresh}}, {"OK", "n"}},
      {"a key not moved yet", {{"APPEND", stays, "!"}, {"GET", stays}}, {"2", "s!"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tx = c.TxPipeline();
    std::vector<std::shared_ptr<GenericCmd>> cmds;
    for (const auto& args : tc.cmds) cmds.push_back(tx.Do(bg, args));
    auto r = tx.Exec(bg);
    ASSERT_FALSE(r.err) << r.err.Message();
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Reply& v = cmds[i]->Val();
      EXPECT_EQ(v.type == Reply::Type::kInteger ? std::to_string(v.integer) : v.str, tc.want[i])
          << i;
    }
  }
  EXPECT_EQ(c.NodeFor(moved), cluster_->node(from).addr());  // ASK does not change the map

  cluster_->MigrateKeys(from, to, {stays});
  cluster_->FinishMigration(slot, to);
  EXPECT_EQ(cluster_->node(to).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "3");
}

// Keys of one slot split between two nodes by a migration: a command or transaction over
// several of them gets TRYAGAIN, and is tried again until the migration ends. When it does
// not end in time, the last answer is in the error.
TEST_F(ClusterRedirect, TryAgainWhileKeysAreSplitByAMigration) {
  struct Case {
    const char* name;
    std::string tag;
    // Runs over keys `moved` and `stays`; the error, or the reply as text.
    std::function<std::string(RedisClusterClient&, const std::string&, const std::string&)> run;
    std::string want_done, want_stuck;
  };
  auto exists = [](RedisClusterClient& c, const std::string& moved, const std::string& stays) {
    IntCmd n = c.Exists(bg, {moved, stays});
    return n.Err() ? n.Err().Message() : std::to_string(n.Val());
  };
  auto tx = [](RedisClusterClient& c, const std::string& moved, const std::string& stays) {
    auto p = c.TxPipeline();
    auto a = p.Do(bg, {"INCR", moved});
    auto b = p.Do(bg, {"INCR", stays});
    auto r = p.Exec(bg);
    return r.err ? r.err.Message()
                 : std::to_string(a->Val().integer) + "," + std::to_string(b->Val().integer);
  };
  const Case cases[] = {
      {"a multi-key command", "{try-cmd}", exists, "2",
       "redis: too many cluster redirects (last: TRYAGAIN Multiple keys request during "
       "rehashing of slot)"},
      {"a transaction", "{try-tx}", tx, "2,2",
       "redis: too many cluster redirects for a transaction"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string moved = tc.tag + "moved", stays = tc.tag + "stays";
    const int slot = KeySlot(moved);
    RedisClusterClient patient(Opts(*cluster_, 100000)), hasty(Opts(*cluster_, 3));
    ASSERT_FALSE(patient.Set(bg, moved, "1", Duration::zero()).Err());
    ASSERT_FALSE(patient.Set(bg, stays, "1", Duration::zero()).Err());
    ASSERT_FALSE(hasty.Ping(bg).Err());
    const int from = cluster_->OwnerOf(slot), to = (from + 1) % cluster_->size();
    cluster_->BeginMigration(slot, from, to);
    cluster_->MigrateKeys(from, to, {moved});

    EXPECT_EQ(tc.run(hasty, moved, stays), tc.want_stuck);
    // Ends the migration once the client has met TRYAGAIN.
    const int before = Errors(*cluster_, "TRYAGAIN");
    auto done = std::async(std::launch::async, [&] { return tc.run(patient, moved, stays); });
    EXPECT_TRUE(
        test_support::WaitUntil([&] { return Errors(*cluster_, "TRYAGAIN") > before; }, kSlow));
    cluster_->MigrateKeys(from, to, {stays});
    cluster_->FinishMigration(slot, to);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), tc.want_done);
  }
}

// Two nodes that each say the other owns a slot send a command back and forth: it fails
// after MaxRedirects redirects with the last MOVED in the error.
TEST_F(ClusterRedirect, TooManyRedirects) {
  const std::string key = "{loop}k";
  const std::string slot = std::to_string(KeySlot(key));
  const int a = cluster_->OwnerOf(KeySlot(key)), b = (a + 1) % cluster_->size();
  const std::string moved_to_a = "MOVED " + slot + " " + cluster_->node(a).addr();
  const std::string moved_to_b = "MOVED " + slot + " " + cluster_->node(b).addr();
  ASSERT_EQ(cluster_->node(a).Cli({"CLUSTER", "SETSLOT", slot, "NODE", cluster_->NodeId(b)}), "OK");
  // b still believes a owns the slot.
  ASSERT_EQ(cluster_->node(b).Cli({"GET", key}), moved_to_a);
  struct Restore {
    RedisCluster& cluster;
    int a;
    std::string slot;
    ~Restore() { cluster.node(a).Cli({"CLUSTER", "SETSLOT", slot, "NODE", cluster.NodeId(a)}); }
  } restore{*cluster_, a, slot};

  // Each redirect followed is one more attempt, alternating between the two nodes (the map
  // names either, as the node it was read from believes), and the client remembers where
  // the last MOVED sent it: after an odd MaxRedirects the last answer names the node the
  // command began at, after an even one the other.
  for (const int max_redirects : {1, 4}) {
    SCOPED_TRACE(max_redirects);
    RedisClusterClient c(Opts(*cluster_, max_redirects));
    ASSERT_FALSE(c.Ping(bg).Err());
    auto want = [&] {
      const bool at_a = c.NodeFor(key) == cluster_->node(a).addr();
      return "redis: too many cluster redirects (last: " +
             (at_a == (max_redirects % 2 == 1) ? moved_to_a : moved_to_b) + ")";
    };
    std::string expected = want();
    EXPECT_EQ(c.Get(bg, key).Err().Message(), expected);
    expected = want();
    EXPECT_EQ(c.Set(bg, key, "v", Duration::zero()).Err().Message(), expected);
    expected = want();
    auto p = c.Pipeline();
    p.Get(bg, key);
    EXPECT_EQ(p.Exec(bg).err.Message(), expected);
    auto tx = c.TxPipeline();
    tx.Get(bg, key);
    EXPECT_EQ(tx.Exec(bg).err.Message(), "redis: too many cluster redirects for a transaction");
  }
}

// A slot nobody serves answers CLUSTERDOWN, and so does every slot while the cluster's state
// is fail (it is when a slot is unserved and full coverage is required). The client tries
// again until the slot is served. Each case breaks a cluster of its own.
TEST(ClusterDown, RetriedUntilTheSlotIsServedAgain) {
  struct Case {
    const char* full_coverage;  // cluster-require-full-coverage
    bool ask_the_unserved_slot;
    std::string want_stuck;
  };
  const Case cases[] = {
      {"no", true, "redis: too many cluster redirects (last: CLUSTERDOWN Hash slot not served)"},
      {"yes", false, "redis: too many cluster redirects (last: CLUSTERDOWN The cluster is down)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.full_coverage);
    RedisCluster cluster;
    const std::string gone = "{down}k", served = "{up}k";
    const std::string key = tc.ask_the_unserved_slot ? gone : served;
    const std::string slot = std::to_string(KeySlot(gone));
    RedisClusterClient patient(Opts(cluster, 100000)), hasty(Opts(cluster, 2));
    ASSERT_FALSE(patient.Set(bg, key, "v", Duration::zero()).Err());
    ASSERT_FALSE(hasty.Ping(bg).Err());
    const int owner = cluster.OwnerOf(KeySlot(gone)), asked = cluster.OwnerOf(KeySlot(key));
    // Forgotten by every node, the owner first: a node only learns a slot from the heartbeat
    // of the node that claims it, so once the owner has let it go no other node takes it back.
    for (int n = 0; n < cluster.size(); ++n) {
      const int i = (owner + n) % cluster.size();
      cluster.node(i).Cli({"CONFIG", "SET", "cluster-require-full-coverage", tc.full_coverage});
      ASSERT_EQ(cluster.node(i).Cli({"CLUSTER", "DELSLOTS", slot}), "OK");
    }
    if (!tc.ask_the_unserved_slot) {
      ASSERT_TRUE(test_support::WaitUntil(
          [&] {
            return cluster.node(asked).Cli({"CLUSTER", "INFO"}).find("cluster_state:fail") !=
                   std::string::npos;
          },
          kSlow));
    }
    EXPECT_EQ(hasty.Get(bg, key).Err().Message(), tc.want_stuck);
    auto tx = hasty.TxPipeline();
    tx.Get(bg, key);
    EXPECT_EQ(tx.Exec(bg).err.Message(), "redis: too many cluster redirects for a transaction");

    // Served again once the client has met CLUSTERDOWN.
    const int before = Errors(cluster.node(asked), "CLUSTERDOWN");
    auto got = std::async(std::launch::async, [&] { return patient.Get(bg, key); });
    auto tx_got = std::async(std::launch::async, [&] {
      auto p = patient.TxPipeline();
      auto g = p.Get(bg, key);
      auto r = p.Exec(bg);
      return r.err ? r.err.Message() : g->Val();
    });
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return Errors(cluster.node(asked), "CLUSTERDOWN") >= before + 2; }, kSlow));
    ASSERT_EQ(cluster.node(owner).Cli({"CLUSTER", "ADDSLOTS", slot}), "OK");
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
    StringCmd g = got.get();
    EXPECT_FALSE(g.Err()) << g.Err().Message();
    EXPECT_EQ(g.Val(), "v");
    ASSERT_EQ(tx_got.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(tx_got.get(), "v");
  }
}

// A master dies; once its replica has taken over, the client relearns the slot map from the
// nodes still alive and its commands, pipelines and transactions work again.
TEST(ClusterFailover, RelearnsTheSlotMapAfterAMasterDies) {
  RedisCluster cluster(RedisCluster::Options{.replicas = 1, .node_timeout_ms = 1000});
  RedisClusterClient c(Opts(cluster));
  const std::string key = "{failover}k";
  const int slot = KeySlot(key);
  ASSERT_FALSE(c.Set(bg, key, "before", Duration::zero()).Err());
  const int dead = cluster.OwnerOf(slot);
  ASSERT_GE(dead, 0);
  ASSERT_EQ(c.NodeFor(key), cluster.node(dead).addr());
  const int view = (dead + 1) % cluster.size();

  cluster.node(dead).Stop();
  int heir = -1;
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        heir = cluster.OwnerOf(slot, view);
        if (heir < 0 || heir == dead) return false;
        for (int i = 0; i < cluster.size(); ++i) {
          if (i != dead && cluster.node(i).Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") ==
                               std::string::npos) {
            return false;
          }
        }
        return true;
      },
      kSlow))
      << cluster.node(view).Cli({"CLUSTER", "NODES"});

  // The first command still goes to the dead master; the client relearns the map and
  // sends it to the heir.
  StatusCmd set = c.Set(bg, key, "after", Duration::zero());
  ASSERT_FALSE(set.Err()) << set.Err().Message();
  EXPECT_EQ(c.NodeFor(key), cluster.node(heir).addr());
  EXPECT_EQ(c.Get(bg, key).Val(), "after");

  auto p = c.Pipeline();
  auto piped = p.Get(bg, key);
  auto other = p.Set(bg, "{failover}other", "x", Duration::zero());
  auto r = p.Exec(bg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(piped->Val(), "after");
  EXPECT_EQ(other->Val(), "OK");
  auto tx = c.TxPipeline();
  auto incr = tx.Do(bg, {"INCR", "{failover}n"});
  auto tr = tx.Exec(bg);
  ASSERT_FALSE(tr.err) << tr.err.Message();
  EXPECT_EQ(incr->Val().integer, 1);
  EXPECT_FALSE(c.Ping(bg).Err()) << c.Ping(bg).Err().Message();
}

}  // namespace
}  // namespace service::init::redisdb
