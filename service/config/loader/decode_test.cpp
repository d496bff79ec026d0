#include "service/config/loader/decode.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace decode_test {

struct Inner {
  uint32_t Count = 0;
  std::optional<std::vector<std::string>> Items;
};

struct Outer {
  std::string Name;
  bool On = false;
  int Small = 0;
  int64_t Big = 0;
  std::optional<std::vector<std::string>> List;
  Inner Sub;
};

}  // namespace decode_test

template <>
struct service::util::json::Record<decode_test::Inner> {
  using T = decode_test::Inner;
  static constexpr auto fields =
      std::make_tuple(Field("Count", "Count", &T::Count), Field("Items", "Items", &T::Items));
};

template <>
struct service::util::json::Record<decode_test::Outer> {
  using T = decode_test::Outer;
  static constexpr auto fields =
      std::make_tuple(Field("Name", "Name", &T::Name), Field("On", "On", &T::On),
                      Field("Small", "Small", &T::Small), Field("Big", "Big", &T::Big),
                      Field("List", "List", &T::List), Field("Sub", "Sub", &T::Sub));
};

namespace service::config::loader {
namespace {

using decode_test::Outer;

util::Result<Outer> DecodeJSON(const char* text) {
  Outer out;
  auto err = Decode(boost::json::parse(text).as_object(), out);
  if (err) return err;
  return out;
}

TEST(Decode, LenientConversions) {
  auto o = DecodeJSON(R"({"name": 123, "on": "TRUE", "small": " 8080 ", "big": "-9000000000",
                          "list": "a,b,,c", "sub": {"count": "7", "items": 5}, "other": [1]})");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->Name, "123");
  EXPECT_TRUE(o->On);
  EXPECT_EQ(o->Small, 8080);
  EXPECT_EQ(o->Big, -9000000000);
  EXPECT_EQ(o->List, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(o->Sub.Count, 7u);
  EXPECT_EQ(o->Sub.Items, std::vector<std::string>{"5"});

  auto typed = DecodeJSON(R"({"name": true, "on": 1, "small": 12.0, "big": false,
                              "list": ["x", 2, 1.5, null], "sub": {"count": 0}})");
  ASSERT_TRUE(typed.ok()) << typed.error().Message();
  EXPECT_EQ(typed->Name, "true");
  EXPECT_TRUE(typed->On);
  EXPECT_EQ(typed->Small, 12);
  EXPECT_EQ(typed->Big, 0);
  EXPECT_EQ(typed->List, (std::vector<std::string>{"x", "2", "1.5", ""}));
}

TEST(Decode, UnsetEmptyAndNull) {
  auto none = DecodeJSON(R"({"list": null, "sub": null, "small": null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->List.has_value());  // not set: prints as null
  EXPECT_EQ(none->Small, 0);

  auto empty = DecodeJSON(R"({"list": "", "on": "", "small": ""})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->List.has_value());  // set, and empty
  EXPECT_TRUE(empty->List->empty());
  EXPECT_FALSE(empty->On);
  EXPECT_EQ(empty->Small, 0);

  for (const char* b : {"1", "t", "yes", "On", "true"}) {
    EXPECT_TRUE(DecodeJSON((std::string(R"({"on":")") + b + "\"}").c_str())->On) << b;
  }
  for (const char* b : {"0", "F", "no", "off", "false"}) {
    EXPECT_FALSE(DecodeJSON((std::string(R"({"on":")") + b + "\"}").c_str())->On) << b;
  }
}

TEST(Decode, ValuesThatDoNotFitNameTheirField) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"small": "eighty"})", "Small: cannot parse \"eighty\" as an integer"},
      {R"({"small": "80 80"})", "Small: cannot parse"},
      {R"({"small": "0x50"})", "Small: cannot parse"},
      {R"({"small": 1.5})", "Small: expected a whole number"},
      {R"({"small": 3000000000})", "Small: the number 3000000000 is out of range"},
      {R"({"small": "-2147483649"})", "out of range [-2147483648, 2147483647]"},
      {R"({"big": "99999999999999999999"})", "Big: \"99999999999999999999\" is out of range"},
      {R"({"sub": {"count": -1}})", "Sub.Count: the number -1 is out of range [0, 4294967295]"},
      {R"({"sub": {"count": 4294967296}})", "Sub.Count: the number 4294967296 is out of range"},
      {R"({"on": "maybe"})", "On: cannot parse \"maybe\" as a boolean"},
      {R"({"on": [true]})", "On: expected a boolean, got a list"},
      {R"({"name": {"a": 1}})", "Name: expected text, got a section"},
      {R"({"list": [[1]]})", "List: list item: expected text, got a list"},
      {R"({"list": {"a": 1}})", "List: expected a list, got a section"},
      {R"({"sub": "x"})", "Sub: expected a section, got text \"x\""},
      {R"({"small": "x", "on": "y"})", "On: cannot parse \"y\" as a boolean; Small: cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = DecodeJSON(c.text);
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().Message().find(c.want), std::string::npos) << o.error().Message();
  }
}

}  // namespace
}  // namespace service::config::loader
