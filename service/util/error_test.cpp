#include "service/util/error.h"

#include <gtest/gtest.h>

namespace service::util {
namespace {

struct Payload {
  int code;
};

TEST(ErrorTest, EmptyWrapIsAndPayload) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");

  Error nil = Error::New("redis: nil");
  Error same_text = Error::New("redis: nil");
  Error wrapped = Error::Wrap(nil, "lookup: redis: nil");
  EXPECT_TRUE(wrapped.Is(nil));
  EXPECT_FALSE(same_text.Is(nil));  // identity, not text
  EXPECT_EQ(wrapped.Cause(), nil);

  Error p = Error::WithPayload("bad", Payload{404});
  Error outer = Error::Wrap(p, "outer");
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 404);
  EXPECT_EQ(nil.As<Payload>(), nullptr);
}

TEST(ErrorTest, VerboseShowsRecordedStack) {
  Error e = Error::WithStack("boom");
  std::string v = e.Verbose();
  EXPECT_EQ(v.rfind("boom\n", 0), 0u) << v;
  EXPECT_NE(v.find("\n\t"), std::string::npos) << v;
  EXPECT_NE(v.find("error_test.cpp:"), std::string::npos) << v;  // resolved to source lines
  EXPECT_EQ(Error::New("plain").Verbose(), "plain");
  EXPECT_EQ(ErrorWithStackText("x", "f\n\ta.cpp:1").Verbose(), "x\nf\n\ta.cpp:1");
}

// An empty error makes no successful Result without a value: it used to report ok() and
// then fail on reading the value.
TEST(ResultTest, AnEmptyErrorIsNoSuccess) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "a result made of no error");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "no");
}

}  // namespace
}  // namespace service::util
