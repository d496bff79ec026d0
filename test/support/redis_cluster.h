// A real Redis Cluster on loopback (three masters unless told otherwise): redis-server
// processes with cluster mode on, joined by `redis-cli --cluster create`, each in its own
// temporary directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test/support/support.h"

namespace test_support {

class RedisCluster {
 public:
  struct Options {
    std::string password;
    int masters = 3;
    int replicas = 0;  // of each master; the first `masters` nodes need not be the masters
    int node_timeout_ms = 5000;
  };
  explicit RedisCluster(std::string password = "");
  explicit RedisCluster(Options options);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  RedisServer& node(int i) { return *nodes_[i]; }
  std::vector<std::string> Addrs() const;
  std::string NodeId(int i) const;
  // The index of the node that owns `slot` in node `view`'s view, or -1.
  int OwnerOf(int slot, int view = 0) const;

  // Moving a slot by hand, step by step, as a resharding tool does.
  void BeginMigration(int slot, int from, int to);  // IMPORTING / MIGRATING
  void MigrateKeys(int from, int to, const std::vector<std::string>& keys);  // MIGRATE
  void FinishMigration(int slot, int to);  // SETSLOT NODE everywhere
  // All three steps, moving every key of the slot.
  void MoveSlot(int slot, int to);

 private:
  void WaitUntilReady() const;

  std::string password_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace test_support
