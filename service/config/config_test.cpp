#include "service/config/config.h"

#include <gtest/gtest.h>

namespace service::config {
namespace {

TEST(SectionOperations, BrokerAddressesAndHookKinds) {
  EXPECT_EQ((MQTT{"broker", 1883, "u", "p"}).DNS(), "tcp://broker:1883");
  EXPECT_EQ((MQTT{}).DNS(), "tcp://:0");
  EXPECT_EQ((RabbitMQ{"mq", 5672, "guest", "pw", "vh", "ex", "q"}).DNS(),
            "amqp://guest:pw@mq:5672/vh");

  EXPECT_TRUE(IsGorm("gorm"));
  EXPECT_FALSE(IsGorm("Gorm"));
  EXPECT_FALSE(IsGorm(""));
  EXPECT_TRUE(IsMongo("mongo"));
  EXPECT_FALSE(IsMongo("gorm"));
}

}  // namespace
}  // namespace service::config
