// Shared fixture of the platform client's tests: a real redis-server holding the tokens
// and a capture server standing in for every platform service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/api/api.h"
#include "service/api/testing/capture_server.h"
#include "service/init/redisdb/client.h"
#include "test/support/scoped_env.h"
#include "test/support/support.h"

namespace service::api::testing {

// A small record for decoding and encoding checks.
struct Item {
  std::string Id;
  std::string Name;
};

}  // namespace service::api::testing

template <>
struct service::util::json::Record<service::api::testing::Item> {
  using T = service::api::testing::Item;
  static constexpr auto fields =
      std::make_tuple(Field("Id", "id", &T::Id), Field("Name", "name", &T::Name));
};

namespace service::api::testing {

// A JSON answer holding one Item {"7", "seven"}.
inline Reply ItemReply() {
  return Reply{
      200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"id":"7","name":"seven"})"};
}

// A far-future expiry.
inline constexpr int64_t kFar = 4'000'000'000;

class ApiFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The exchanges go straight to loopback whatever the environment says; the variables
    // come back after the suite.
    env_ = new test_support::ScopedEnv;
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_->Unset(v);
    }
    redis_ = new test_support::RedisServer();
    redisdb::Config cfg;
    cfg.Addrs = {redis_->addr()};
    auto [cli, cleanup, err] = redisdb::NewRedisDB(cfg);
    ASSERT_FALSE(err) << err.Message();
    rcli_ = new std::shared_ptr<redisdb::Client>(cli);
    cleanup_ = new std::function<void()>(cleanup);
  }
  static void TearDownTestSuite() {
    (*cleanup_)();
    delete cleanup_;
    delete rcli_;
    delete redis_;
    delete env_;
    env_ = nullptr;
  }

  void SetUp() override {
    redis_->Cli({"FLUSHALL"});
    srv = std::make_unique<CaptureServer>();
    api = NewRecord(srv->host(), 5);
    SetToken("default", "Bearer", kFar, "tok");
  }

  std::shared_ptr<client> NewRecord(std::string host, int timeout) {
    Config cfg;
    cfg.Host = std::move(host);
    cfg.Timeout = timeout;
    return std::make_shared<client>(*rcli_, cfg);
  }

  static void SetToken(const std::string& project, const std::string& type, int64_t expires,
                       const std::string& access) {
    redis_->Cli({"HSET", "authToken", project,
                 "{\"tokenType\":\"" + type + "\",\"expiresAt\":" + std::to_string(expires) +
                     ",\"accessToken\":\"" + access + "\"}"});
  }

  static inline test_support::ScopedEnv* env_ = nullptr;
  static inline test_support::RedisServer* redis_ = nullptr;
  static inline std::shared_ptr<redisdb::Client>* rcli_ = nullptr;
  static inline std::function<void()>* cleanup_ = nullptr;
  std::unique_ptr<CaptureServer> srv;
  std::shared_ptr<client> api;
};

}  // namespace service::api::testing
