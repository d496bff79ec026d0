// The single-server client against a real redis-server on loopback.
#include "service/init/redisdb/redis_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "service/init/redisdb/commands.h"
#include "test/support/ports.h"
#include "test/support/support.h"
#include "test/support/wait.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using test_support::RedisServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

contextx::Context bg;

// Leaves the time-outs at their 10 s defaults; tests that need other settings change the returned
// copy.
Options OptionsFor(const RedisServer& s, int pool = 4) {
  Options o;
  o.Addrs = {s.addr()};
  o.PoolSize = pool;
  return o;
}

// Walks through the typed operations on one shared data set, so the later expectations depend on
// the earlier writes.
TEST(RedisClient, EveryOperationAndItsReply) {
  RedisServer server;
  RedisClient c(OptionsFor(server));

  EXPECT_EQ(c.Set(bg, "s", "v1", Duration::zero()).Val(), "OK");
  EXPECT_EQ(c.Get(bg, "s").Val(), "v1");
  // The key exists, so SETNX answers 0; that is a false value, not an error.
  EXPECT_TRUE(c.SetNX(bg, "s", "v2", Duration::zero()).Val() == false);
  EXPECT_TRUE(c.SetNX(bg, "n", "v2", Duration::zero()).Val());

  IntCmd hset = c.HSet(bg, "h", {{"a", "1"}, {"b", "2"}});
  ASSERT_FALSE(hset.Err()) << hset.Err().Message();
  EXPECT_EQ(hset.Val(), 2);
  EXPECT_EQ(c.HSet(bg, "h", {{"a", "10"}, {"c", "3"}}).Val(), 1);  // only c is new
  BoolCmd hmset = c.HMSet(bg, "h", {{"d", "4"}});
  EXPECT_FALSE(hmset.Err());
  // HMSET replies with a status rather than a count, and the client turns it into true.
  EXPECT_TRUE(hmset.Val());
  EXPECT_TRUE(c.HSetNX(bg, "h", "e", "5").Val());
  EXPECT_FALSE(c.HSetNX(bg, "h", "e", "6").Val());
  EXPECT_EQ(c.HGet(bg, "h", "a").Val(), "10");
  EXPECT_EQ(c.HGet(bg, "h", "e").Val(), "5");

  SliceCmd hm = c.HMGet(bg, "h", {"a", "missing", "d"});
  ASSERT_FALSE(hm.Err());
  // Values come back in the order of the requested fields, with an empty optional holding the
  // place of the missing one.
  EXPECT_EQ(hm.Val(), (std::vector<std::optional<std::string>>{"10", std::nullopt, "4"}));

  auto all = c.HGetAll(bg, "h");
  ASSERT_FALSE(all.Err());
  EXPECT_EQ(all.Val(), (std::map<std::string, std::string>{
                           {"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
  // Redis answers HGETALL on an absent key with an empty collection, so unlike HGet there is no
  // Nil here.
  auto none = c.HGetAll(bg, "nohash");
  EXPECT_FALSE(none.Err());
  EXPECT_TRUE(none.Val().empty());

  // Two of the three fields exist; the missing one is not counted.
  EXPECT_EQ(c.HDel(bg, "h", {"a", "b", "missing"}).Val(), 2);
  // Three keys exist and "s" is asked for twice, which makes 4.
  EXPECT_EQ(c.Exists(bg, {"s", "n", "h", "missing", "s"}).Val(), 4);  // repeats count
  EXPECT_EQ(c.Del(bg, {"s", "n", "missing"}).Val(), 2);
  EXPECT_EQ(c.Exists(bg, {"s", "n"}).Val(), 0);

  // Binary-safe values.
  std::string bin("a\0b\r\n", 5);
  // The value holds a NUL and the protocol's own line ending, so it survives only if lengths are
  // used in both directions.
  c.Set(bg, "bin", bin, Duration::zero());
  EXPECT_EQ(c.Get(bg, "bin").Val(), bin);
}

// Nil is how callers tell "not there" from a failure, so a missing key, a missing field and a
// missing hash must all report it.
TEST(RedisClient, MissingKeyOrFieldIsNilNotEmpty) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  c.HSet(bg, "authToken", {{"default", "tok"}});

  StringCmd get = c.Get(bg, "nokey");
  EXPECT_TRUE(get.Err().Is(Nil));
  EXPECT_EQ(get.Err().Message(), "redis: nil");
  EXPECT_TRUE(c.HGet(bg, "authToken", "other").Err().Is(Nil));
  EXPECT_TRUE(c.HGet(bg, "nohash", "default").Err().Is(Nil));

  StringCmd ok = c.HGet(bg, "authToken", "default");
  EXPECT_FALSE(ok.Err());
  EXPECT_EQ(ok.Val(), "tok");
  // An empty stored value is a value, not nil.
  c.HSet(bg, "authToken", {{"empty", ""}});
  EXPECT_FALSE(c.HGet(bg, "authToken", "empty").Err());
}

// An error reply is a complete answer: it lands in the command's result and leaves the connection
// in step for the next command.
TEST(RedisClient, ServerErrorsTravelInTheResult) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  c.Set(bg, "str", "x", Duration::zero());
  StringCmd wrong = c.HGet(bg, "str", "f");
  EXPECT_THAT(wrong.Err().Message(), StartsWith("WRONGTYPE"));
  // A wrong type must not pass for an absent value.
  EXPECT_FALSE(wrong.Err().Is(Nil));
  // With no pairs the command goes out as it is and the server rejects it.
  EXPECT_THAT(c.HSet(bg, "h", {}).Err().Message(), HasSubstr("wrong number of arguments"));
  // The connection stays usable after an error reply.
  EXPECT_EQ(c.Get(bg, "str").Val(), "x");
}

// Whole seconds use EX and anything finer uses PX in milliseconds. Fractions are cut off, so
// 1999999 us gives 1999, but the result is at least 1: 1 ns gives PX 1, since Redis rejects an
// expiry of 0. Zero means no expiry argument, and only then does SetNX use the plain SETNX
// command.
TEST(Expiration, ArgumentForms) {
  struct Case {
    Duration exp;
    std::vector<std::string> set, setnx;
  } cases[] = {
      {Duration::zero(), {"SET", "k", "v"}, {"SETNX", "k", "v"}},
      {KeepTTL, {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL", "NX"}},
      {2s, {"SET", "k", "v", "EX", "2"}, {"SET", "k", "v", "EX", "2", "NX"}},
      {1500ms, {"SET", "k", "v", "PX", "1500"}, {"SET", "k", "v", "PX", "1500", "NX"}},
      {1999999us, {"SET", "k", "v", "PX", "1999"}, {"SET", "k", "v", "PX", "1999", "NX"}},
      {1ns, {"SET", "k", "v", "PX", "1"}, {"SET", "k", "v", "PX", "1", "NX"}},
      {3600s, {"SET", "k", "v", "EX", "3600"}, {"SET", "k", "v", "EX", "3600", "NX"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::Set("k", "v", c.exp), c.set) << c.exp.count();
    EXPECT_EQ(commands::SetNX("k", "v", c.exp), c.setnx) << c.exp.count();
  }
}

TEST(Expiration, SeenByTheServer) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  // Reads the remaining lifetime through the generic Do, as an integer reply.
  auto ttl = [&](const char* cmd, const std::string& key) {
    return c.Do(bg, {cmd, key}).Val().integer;
  };

  c.Set(bg, "none", "v", Duration::zero());
  // TTL answers -1 for a key that exists without an expiry.
  EXPECT_EQ(ttl("TTL", "none"), -1);

  ASSERT_FALSE(c.Set(bg, "ex", "v", 2s).Err());
  // A range, because the clock runs between the write and the query.
  EXPECT_GT(ttl("TTL", "ex"), 0);
  EXPECT_LE(ttl("TTL", "ex"), 2);

  ASSERT_FALSE(c.Set(bg, "px", "v", 1500ms).Err());
  // More than 1000 ms left shows that the 1500 ms were not cut to one second.
  EXPECT_GT(ttl("PTTL", "px"), 1000);
  EXPECT_LE(ttl("PTTL", "px"), 1500);

  // KEEPTTL keeps the 100 s the key already has while replacing the value.
  c.Set(bg, "keep", "old", 100s);
  ASSERT_FALSE(c.Set(bg, "keep", "new", KeepTTL).Err());
  EXPECT_EQ(c.Get(bg, "keep").Val(), "new");
  // A plain SET would have removed the expiry and made this -1.
  EXPECT_GT(ttl("TTL", "keep"), 90);

  BoolCmd nx = c.SetNX(bg, "nx", "v", 1500ms);
  EXPECT_FALSE(nx.Err());
  EXPECT_TRUE(nx.Val());
  // The value and its expiry are set by one command, so the key cannot be left without a lifetime.
  EXPECT_GT(ttl("PTTL", "nx"), 1000);
  BoolCmd again = c.SetNX(bg, "nx", "w", 1500ms);  // SET ... NX answers nil: not set
  EXPECT_FALSE(again.Err());
  EXPECT_FALSE(again.Val());
  EXPECT_TRUE(c.SetNX(bg, "nx0", "v", Duration::zero()).Val());
  EXPECT_EQ(ttl("TTL", "nx0"), -1);
}

// Queued calls return pointers to results that are filled in only by Exec, each from the reply at
// its own position.
TEST(RedisClient, PipelineSendsTogetherAndReturnsEachResult) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  Pipeliner p = c.Pipeline();
  auto set = p.Set(bg, "a", "1", Duration::zero());
  auto hset = p.HSet(bg, "h", {{"f", "v"}});
  auto get = p.Get(bg, "a");
  auto miss = p.HGet(bg, "h", "nofield");
  auto all = p.HGetAll(bg, "h");
  EXPECT_EQ(p.Len(), 5u);
  // Sent outside the pipeline, this would find the key if the queued Set had already gone out.
  EXPECT_TRUE(c.Get(bg, "a").Err().Is(Nil));  // nothing sent before Exec

  auto r = p.Exec(bg);
  ASSERT_EQ(r.cmds.size(), 5u);
  EXPECT_TRUE(r.err.Is(Nil));  // the first failure: the missing field
  // The commands around the missing field keep their own results, although Exec reports Nil for
  // the batch.
  EXPECT_EQ(set->Val(), "OK");
  EXPECT_EQ(hset->Val(), 1);
  EXPECT_EQ(get->Val(), "1");
  EXPECT_TRUE(miss->Err().Is(Nil));
  EXPECT_EQ(all->Val().at("f"), "v");
  // Exec empties the queue, so a second Exec has nothing to send.
  EXPECT_EQ(p.Len(), 0u);
  EXPECT_TRUE(p.Exec(bg).cmds.empty());
}

TEST(RedisClient, TxPipelineRunsAsOneTransaction) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  {
    Pipeliner tx = c.TxPipeline();
    auto incr = tx.Do(bg, {"INCR", "counter"});
    auto set = tx.Set(bg, "k", "v", Duration::zero());
    auto get = tx.Get(bg, "k");
    auto r = tx.Exec(bg);
    ASSERT_FALSE(r.err) << r.err.Message();
    // The results come from the EXEC reply, not from the acknowledgements given while queueing.
    EXPECT_EQ(incr->Val().integer, 1);
    EXPECT_EQ(set->Val(), "OK");
    EXPECT_EQ(get->Val(), "v");
  }
  {
    // A command refused while queueing aborts the whole transaction: nothing runs.
    Pipeliner tx = c.TxPipeline();
    auto set = tx.Set(bg, "k2", "v", Duration::zero());
    // HSET without a field and value is refused as it is queued, before EXEC.
    auto bad = tx.Do(bg, {"HSET", "h"});
    auto r = tx.Exec(bg);
    EXPECT_TRUE(r.err);
    EXPECT_THAT(bad->Err().Message(), HasSubstr("wrong number of arguments"));
    // The valid command reports EXECABORT, while the faulty one keeps its more specific error.
    EXPECT_THAT(set->Err().Message(), StartsWith("EXECABORT"));
    EXPECT_TRUE(c.Get(bg, "k2").Err().Is(Nil));
  }
}

// AUTH belongs to a connection, not to the client, so one unauthenticated connection would show up
// as a failed command. The space in the password needs no quoting, as arguments are sent with
// their lengths.
TEST(RedisClient, PasswordIsSentOnEveryNewConnection) {
  RedisServer server("s3cret pass");
  // As many places as threads, so the pool itself does not force them to share connections.
  Options o = OptionsFor(server, 8);
  o.Password = "s3cret pass";
  RedisClient c(o);
  // Several threads force several connections; each must authenticate.
  std::vector<std::thread> ts;
  // Atomic because all eight threads add to it; the main thread checks it after the joins.
  std::atomic<int> errors{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        if (c.Set(bg, "k" + std::to_string(i), "v", Duration::zero()).Err()) ++errors;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors, 0);

  o.Password = "wrong";
  RedisClient bad(o);
  StatusCmd ping = bad.Ping(bg);
  EXPECT_THAT(ping.Err().Message(), HasSubstr("WRONGPASS"));
  // The match is case-sensitive, so WRONGPASS in the server's text does not trip it.
  EXPECT_THAT(ping.Err().Message(), Not(HasSubstr("wrong")));  // never the password itself

  o.Password = "";
  EXPECT_THAT(RedisClient(o).Ping(bg).Err().Message(), StartsWith("NOAUTH"));
}

// Covers a failed dial as well as addresses rejected before one. A rejected address is remembered,
// so no command reaches a pool.
TEST(RedisClient, UnreachableAndBadAddresses) {
  struct Case {
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {{"127.0.0.1:" + std::to_string(test_support::ReservePort())}, "Connection refused"},
      {{}, "redis: no server address configured"},
      {{"localhost"}, "want host:port"},
      {{"127.0.0.1:99999"}, "want host:port"},
      {{"127.0.0.1:6x"}, "want host:port"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Addrs = c.addrs;
    RedisClient cli(o);
    EXPECT_THAT(cli.Ping(bg).Err().Message(), HasSubstr(c.error));
    // The second command must fail with the same cause; the first failure must not change the
    // client's state.
    EXPECT_THAT(cli.Get(bg, "k").Err().Message(), HasSubstr(c.error));
  }
}

// The same client object has to work again without being rebuilt.
TEST(RedisClient, RecoversAfterTheServerRestarts) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  ASSERT_FALSE(c.Set(bg, "k", "v", Duration::zero()).Err());

  server.Stop();
  // The idle connection is found closed and dropped, and the new dial fails because nothing is
  // listening.
  StringCmd down = c.Get(bg, "k");
  EXPECT_TRUE(down.Err());
  // An outage must not look like a missing key.
  EXPECT_FALSE(down.Err().Is(Nil));

  // The client still dials the address it was built with, so the server has to return there.
  server.Start();
  // The pooled connections died with the old server; the very next command gets a new one.
  StatusCmd up = c.Set(bg, "k", "again", Duration::zero());
  EXPECT_FALSE(up.Err()) << up.Err().Message();
  EXPECT_EQ(c.Get(bg, "k").Val(), "again");
}

TEST(RedisClient, ServerClosingIdleConnectionsIsHarmless) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  ASSERT_FALSE(c.Ping(bg).Err());
  // SKIPME yes spares the redis-cli connection that sends the command, leaving the pooled one to
  // be killed.
  server.Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // Get sees the closed socket in its health check and dials again, so the caller notices nothing.
  EXPECT_FALSE(c.Ping(bg).Err());
}

TEST(RedisClient, TimeoutsAndContexts) {
  // Servers may refuse DEBUG unless it is enabled; the test needs it to make the server stall.
  RedisServer server("", {"--enable-debug-command", "yes"});
  Options o = OptionsFor(server, 2);
  // Well below the 1 s sleep, so the reply cannot arrive in time.
  o.ReadTimeout = 300ms;
  RedisClient c(o);

  GenericCmd slow = c.Do(bg, {"DEBUG", "SLEEP", "1"});
  EXPECT_THAT(slow.Err().Message(), HasSubstr("i/o timeout"));
  // redis-cli's PING is answered once the sleep is over, so the late reply has been sent.
  ASSERT_EQ(server.Cli({"PING"}), "PONG");
  // The timed-out connection (its late reply waiting in it) was dropped, not reused.
  EXPECT_EQ(c.Set(bg, "k", "v", Duration::zero()).Val(), "OK");
  // A reused connection would give the late reply of DEBUG to the next command and shift every
  // answer after it.
  EXPECT_EQ(c.Get(bg, "k").Val(), "v");

  contextx::Context cancelled = bg.WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(c.Get(cancelled, "k").Err().Message(), "context canceled");
  // Already past its deadline, so it is refused before a connection is borrowed.
  auto past = bg.WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(c.Get(past, "k").Err().Message(), "context deadline exceeded");
  auto p = c.Pipeline();
  auto queued = p.Get(cancelled, "k");
  EXPECT_EQ(p.Exec(cancelled).err.Message(), "context canceled");
  // The queued command carries the error too, not only the result of Exec.
  EXPECT_EQ(queued->Err().Message(), "context canceled");
}

// With a single connection, one blocked command makes every other caller wait.
TEST(RedisClient, CallersWaitForAFreeConnection) {
  RedisServer server;
  RedisClient c(OptionsFor(server, 1));
  // The only connection blocks on a list the test fills when it chooses; the server shows
  // the blocked command, so the test knows the connection is taken.
  std::optional<GenericCmd> popped;
  // A time-out of 0 lets BLPOP block without limit on the server, but the client's 10 s read
  // time-out still applies, so the gate has to open before that.
  std::thread busy([&] { popped = c.Do(bg, {"BLPOP", "gate", "0"}); });
  // (No ASSERT before the join: the busy thread must be let go whatever fails.)
  EXPECT_TRUE(test_support::WaitUntil([&] {
    return server.Cli({"CLIENT", "LIST"}).find("cmd=blpop") != std::string::npos;
  })) << server.Cli({"CLIENT", "LIST"});
  // A short deadline runs out while waiting for the connection...
  auto soon = bg.WithDeadline(std::chrono::steady_clock::now() + 50ms);
  // The pool waits until the earlier of its own 10 s limit and the context's 50 ms.
  EXPECT_EQ(c.Get(soon, "k").Err().Message(), "context deadline exceeded");
  // ...and without one the caller waits, then succeeds on the same connection once it is
  // given back.
  auto set = std::async(std::launch::async, [&] { return c.Set(bg, "k", "v", Duration::zero()); });
  // Makes sure the caller really is queued before the gate opens; otherwise it might simply find
  // the connection free.
  EXPECT_TRUE(test_support::WaitUntil([&] { return c.PoolWaiting() == 1; }));
  server.Cli({"RPUSH", "gate", "open"});
  EXPECT_EQ(set.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(set.get().Val(), "OK");
  // Joined before `popped` is read, as the busy thread writes it.
  busy.join();
  ASSERT_FALSE(popped->Err()) << popped->Err().Message();
  // BLPOP answers with the key and then the value.
  ASSERT_EQ(popped->Val().elements.size(), 2u);
  EXPECT_EQ(popped->Val().elements[1].str, "open");
  // No second connection was opened for the waiting caller.
  EXPECT_EQ(c.PoolOpen(), 1);
  EXPECT_EQ(c.PoolWaiting(), 0);
}

// Counts the lines of CLIENT LIST, one per connection, as the server sees them, independently of
// the pool's own counters.
int ClientConnections(const RedisServer& s) {
  std::istringstream in(s.Cli({"CLIENT", "LIST"}));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("cmd=client") == std::string::npos) ++n;  // not redis-cli itself
  }
  return n;
}

// 64 threads with 1000 reads each share 5 connections: 64000 replies must each reach the right
// caller while the server sees no more than 5 clients.
TEST(RedisClient, SixtyFourThreadsStayWithinThePool) {
  RedisServer server;
  constexpr int kPool = 5;
  RedisClient c(OptionsFor(server, kPool));
  c.HSet(bg, "authToken", {{"default", "token-value"}});

  std::atomic<bool> done{false};
  std::atomic<int> errors{0}, max_seen{0};
  std::thread watcher([&] {
    while (!done) {
      int n = ClientConnections(server);
      // Only this thread writes max_seen, so comparing and storing in two steps loses nothing.
      if (n > max_seen) max_seen = n;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        StringCmd r = c.HGet(bg, "authToken", "default");
        if (r.Err() || r.Val() != "token-value") ++errors;
      }
    });
  }
  // The workers end first, so the watcher samples during the whole load before it is told to stop.
  for (auto& t : ts) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(errors, 0);
  // Guards the next check, which would also pass if the watcher had seen no connection at all.
  EXPECT_GT(max_seen, 0);
  EXPECT_LE(max_seen, kPool);
  EXPECT_LE(c.PoolOpen(), kPool);
}

TEST(RedisClient, CloseEndsTheClient) {
  RedisServer server;
  RedisClient c(OptionsFor(server));
  ASSERT_FALSE(c.Ping(bg).Err());
  // An empty error: the first Close succeeds, and only the repeat below reports that the client is
  // closed.
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(c.Get(bg, "k").Err().Message(), "redis: client is closed");
  EXPECT_EQ(c.Close().Message(), "redis: client is closed");
  // The connection left idle by the ping was closed, not just forgotten.
  EXPECT_EQ(ClientConnections(server), 0);
}

}  // namespace
}  // namespace service::init::redisdb
