// Settings of a client, fixed at construction.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace service::init::redisdb {

struct Options {
  std::vector<std::string> Addrs;  // host:port; a single server uses the first only
  std::string Password;            // AUTH on every new connection; empty: none
  int PoolSize = 0;                // connections per node; 0 or less: DefaultPoolSize()
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(10)};
  // Cluster only: how many MOVED/ASK redirects one command may follow.
  int MaxRedirects = 8;
};

}  // namespace service::init::redisdb
