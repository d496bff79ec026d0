/*
 * Starts a set of local Redis servers, joins them into a cluster with redis-cli and moves hash
 * slots between them on demand. Construction returns only when every node reports a working
 * cluster. After that, nodes are named by their index in the node list, and the slot operations
 * send CLUSTER commands to those nodes. A full move runs in a fixed order: mark the slot on both
 * sides, copy its keys, then announce the new owner.
 */
#include "test/support/redis_cluster.h"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// Blank lines are dropped and a trailing carriage return is cut, so the number of results can be
// compared with the number of nodes.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

RedisCluster::RedisCluster(std::string password)
    : RedisCluster(Options{.password = std::move(password)}) {}

RedisCluster::RedisCluster(Options options) : password_(std::move(options.password)) {
  // Each master comes with its own replicas: 3 masters with 1 replica each make 3 * (1 + 1) = 6
  // servers.
  for (int i = 0; i < options.masters * (1 + options.replicas); ++i) {
    // The cluster bus gets a reserved port of its own (the default, port+10000, may be taken
    // or out of range).
    std::vector<std::string> args = {"--cluster-enabled",      "yes",
                                     "--cluster-config-file",  "nodes.conf",
                                     "--cluster-node-timeout", std::to_string(options.node_timeout_ms)};
    if (!password_.empty()) {
      // A replica logs in to its master with this password; without it replication would be
      // refused and the cluster would never count as ready.
      args.push_back("--masterauth");
      args.push_back(password_);
    }
    nodes_.push_back(std::make_unique<RedisServer>(password_, args, /*cluster_bus=*/true));
  }
  std::vector<std::string> create = {"/usr/bin/redis-cli", "--cluster", "create"};
  for (const auto& a : Addrs()) create.push_back(a);
  create.insert(create.end(),
                {"--cluster-replicas", std::to_string(options.replicas), "--cluster-yes"});
  if (!password_.empty()) {
    create.insert(create.end(), {"--no-auth-warning", "-a", password_});
  }
  Process p(Process::Options{create});
  auto status = p.Wait(std::chrono::seconds(60));
  if (!status || *status != 0) {
    throw std::runtime_error("redis-cli --cluster create failed: " + p.Stdout() + p.Stderr());
  }
  // The create command can finish before all nodes share the same view, so each one is asked.
  WaitUntilReady();
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

std::string RedisCluster::NodeId(int i) const { return nodes_[i]->Cli({"CLUSTER", "MYID"}); }

void RedisCluster::WaitUntilReady() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ready = true;
    for (const auto& n : nodes_) {
      // Each node answers from its own view, so all are asked, and each must list as many nodes as
      // were started.
      if (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos ||
          Lines(n->Cli({"CLUSTER", "NODES"})).size() != nodes_.size()) {
        ready = false;
      }
      // A replica counts once it has its master's data (and so may take over).
      std::string repl = n->Cli({"INFO", "replication"});
      if (repl.find("role:slave") != std::string::npos &&
          repl.find("master_link_status:up") == std::string::npos) {
        ready = false;
      }
    }
    if (ready) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("redis cluster did not become ready");
}

// Asks node `view`, whose answer may lag behind the others during a move. Returns an index into
// the node list, or -1 when no healthy master there claims the slot.
int RedisCluster::OwnerOf(int slot, int view) const {
  for (const std::string& line : Lines(nodes_[view]->Cli({"CLUSTER", "NODES"}))) {
    auto w = Words(line);
    // A line holds id, address, flags, master, ping, pong, epoch and link state, then the slots.
    // "fail" also matches the suspected state "fail?".
    if (w.size() < 8 || w[2].find("master") == std::string::npos ||
        w[2].find("fail") != std::string::npos) {
      continue;
    }
    for (size_t i = 8; i < w.size(); ++i) {
      if (w[i].empty() || w[i][0] == '[') continue;  // migration markers
      auto dash = w[i].find('-');
      // "5461-10922" gives lo 5461 and hi 10922; a lone "42" has no dash and gives 42 for both.
      int lo = std::stoi(w[i].substr(0, dash));
      int hi = dash == std::string::npos ? lo : std::stoi(w[i].substr(dash + 1));
      if (slot < lo || slot > hi) continue;
      // The address reads "host:port@busport", and only the part before the "@" can equal a
      // server's address.
      std::string addr = w[1].substr(0, w[1].find('@'));
      for (int n = 0; n < size(); ++n) {
        if (nodes_[n]->addr() == addr) return n;
      }
    }
  }
  return -1;
}

void RedisCluster::BeginMigration(int slot, int from, int to) {
  std::string s = std::to_string(slot);
  // The target is prepared first: once the source is migrating, it redirects clients to the target
  // for keys it lacks, and the target must be ready to take them.
  nodes_[to]->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(from)});
  nodes_[from]->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(to)});
}

void RedisCluster::MigrateKeys(int from, int to, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  // The empty string stands where a single key would go, as the KEYS form requires; then come
  // database 0 and a timeout of 5000 ms.
  std::vector<std::string> args = {"MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->port()),
                                   "",        "0",         "5000"};
  if (!password_.empty()) {
    args.push_back("AUTH");
    args.push_back(password_);
  }
  args.push_back("KEYS");
  args.insert(args.end(), keys.begin(), keys.end());
  std::string out = nodes_[from]->Cli(args);
  // A reply of NOKEY, given when none of the keys exist, throws as well.
  if (out != "OK") throw std::runtime_error("MIGRATE failed: " + out);
}

void RedisCluster::FinishMigration(int slot, int to) {
  std::string s = std::to_string(slot), id = NodeId(to);
  // The new owner claims the slot before the old one lets go, so the slot is not left without an
  // owner in between.
  nodes_[to]->Cli({"CLUSTER", "SETSLOT", s, "NODE", id});
  for (int i = 0; i < size(); ++i) {
    if (i != to) nodes_[i]->Cli({"CLUSTER", "SETSLOT", s, "NODE", id});
  }
}

void RedisCluster::MoveSlot(int slot, int to) {
  int from = OwnerOf(slot);
  if (from < 0) throw std::runtime_error("no owner of slot " + std::to_string(slot));
  if (from == to) return;
  BeginMigration(slot, from, to);
  std::string s = std::to_string(slot);
  // The keys are listed after the slot is marked, so a key the source lacks is by then redirected
  // to the target and not created behind the listing.
  auto keys = Lines(nodes_[from]->Cli({"CLUSTER", "GETKEYSINSLOT", s, "100000"}));
  MigrateKeys(from, to, keys);
  FinishMigration(slot, to);
}

}  // namespace test_support
