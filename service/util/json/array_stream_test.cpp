#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/json/testing/stream_check.h"

namespace service::util::json {
namespace {

using testing::Outcome;
using testing::RandomSizes;
using testing::Rec;
using testing::Streamed;
using testing::Whole;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Text whose records hold a generic value nested `levels` arrays deep (the list and the
// record add two levels of their own).
std::string Nested(size_t levels) {
  return R"([{"id":"a"},{"custom":)" + Repeat("[", levels) + Repeat("]", levels) + "}]";
}

std::vector<std::string> TrickyBodies() {
  const std::string full =
      R"({"id":"a","model":{"name":"m","small":1,"f":2.5},"parent":[{"name":"p"},{"name":"q"}],)"
      R"("tags":["x"],"counts":{"a":1,"b":-2},"child":{"id":"c","child":null},)"
      R"("custom":{"k":[1,2,{"z":null}],"s":"\u00e9"},"raw":{"a": [1, 2]},"on":true,"n":7})";
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) many += ",";
    many += R"({"id":"n)" + std::to_string(i) + R"(","parent":[{"name":"p"}]})";
  }
  many += "]";
  return {
      // not an array, or nothing
      "",
      "   ",
      "null",
      " null ",
      "{}",
      R"({"id":"x"})",
      R"("str")",
      "123",
      "true",
      "nul",
      // plain arrays
      "[]",
      " [ ] ",
      "[null]",
      "[{}]",
      "[" + full + "]",
      "[" + full + "," + full + "]",
      many,
      "\n[ \t{ \"id\" : \"a\" } ,\r\n { } , null ]\n ",
      // delimiters and escapes inside strings
      R"([{"id":"[,]{,}"},{"id":"a\"],{\\"},{"id":"\\\\"},{"id":"\u005d\u002c\""}])",
      R"([{"zz":{"a":[1,{"b":"]"}],"c":"}"},"id":"k"},{"id":"k","id":"dup"}])",
      // cut short
      "[",
      "[ ",
      R"([{"id":"a"})",
      R"([{"id":"a"},)",
      R"([{"id":"a"},{"id)",
      R"([{"id":"a\)",
      "[1",
      "[{\"n\":1",
      "[{\"f\":1.",
      "[tr",
      // after the array
      "[{}] x",
      "[{}],",
      "[{}]]",
      "[] []",
      "[{}] \n\t",
      "[{}]\"open",
      // values that do not fit, alone and before a syntax fault
      R"([{"id":1},{"n":-1},{"id":"ok"}])",
      R"([1,{"id":"a"}])",
      R"(["x",{"n":4294967296}])",
      R"([{"small":-129},{"f":1e400},{"tags":"no"}])",
      R"([{"id":1},{"id":"a"} x])",
      R"([{"id":1},{"id":"a"},{"id"}])",
      // faults inside or between elements
      R"([{"id":"a"},{"id":}])",
      R"([{"id":"a"} {"id":"b"}])",
      "[1 2]",
      "[,]",
      "[{},]",
      "[{},,{}]",
      "[{}}",
      "[{]}",
      "[[1},2]",
      R"([{"id":"a",}])",
      "[tru]",
      "[nul]",
      "[{\"id\":\"a\x01\"}]",
      R"([{"id":"\q"}])",
      R"([{"id":"\ud800"}])",
      R"([{"id":"\u12"}])",
      "[{\"n\":01}]",
      "[{\"n\":-}]",
      "[{\"raw\":[1,]}]",
      // a scalar followed by more than a comma, in a bracket-balanced text
      R"([{"raw":"{a":[1]},"on":true}])",
      R"([{"n":1:[1]},"on":true}])",
      R"([{"custom":1:[1]},"on":true}])",
      R"([{"raw":true:[1]},"on":true}])",
      R"([{"raw":"a" , "n" : 1 }])",
      // exponents too large to count
      "[0E2222222222]2",
      R"([{"f":1e99999999999},{}] x)",
      R"([{"f":1.5e-2147483649}])",
      "[{},{\"custom\":[1,}]",
      // stray bytes: read as U+FFFD, but the first fault of the text if any follows
      "[{\"id\":\"\xff\"}]",
      "[{\"id\":\"\xff\"},{\"id\":}]",
      "[{\"id\":\"a\"},\xff]",
      "[{\"id\":\"\xe2\x82\"},{}",
      "[{\"id\":\"ok\"},{\"id\":\"\xc3\"},{\"n\":\"x\"}]",
      "[{\"id\":\"\xff\"}] x",
      // nesting around the limit
      Nested(997),
      Nested(998),
      Nested(999),
      Nested(1200),
      Repeat("[", 1001),
      Repeat("[", 5000),
      "[" + Repeat("[", 1000) + Repeat("]", 1000) + "]",
      // long strings
      R"([{"id":")" + std::string(100000, 'a') + R"("}])",
      R"([{"id":")" + Repeat("\\\"\\\\\\n\\u00e9", 20000) + R"("},{}])",
      R"([{"id":")" + std::string(70000, 'b'),
  };
}

TEST(ArrayStream, EndsAsUnmarshalDoesHoweverTheTextIsCut) {
  for (const std::string& text : TrickyBodies()) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
    const Outcome want = Whole(text);
    EXPECT_EQ(Streamed(text, {text.size()}), want) << "whole";
    EXPECT_EQ(Streamed(text, {1}), want) << "byte by byte";
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      EXPECT_EQ(Streamed(text, RandomSizes(seed, text.size())), want) << "seed " << seed;
    }
  }
}

TEST(ArrayStream, OutcomesReadAsExpected) {
  struct Case {
    std::string text;
    std::string error;
    size_t records;  // the list afterwards; the prefilled list holds 1
  };
  const Case cases[] = {
      {R"([{"id":"a"},{"id":"b"}])", "", 2},
      {"null", "", 1},  // null leaves a list alone
      {R"([{"id":"a"},{"id)", "unexpected end of JSON input", 1},
      {R"([{"id":1},{"id":"b"}])", "json: cannot unmarshal number into field id of type string", 2},
      {R"([{"id":"a"},{"id":"b"}] x)", "invalid character 'x' after top-level value at offset 24",
       1},
      {R"([{"id":"a"},{"id":}])", "invalid character '}' at offset 18: syntax error", 1},
      {Nested(999), "json: exceeded max depth of 1000", 1},
      {R"([{"n":1:[1]},"on":true}])", "invalid character ':' at offset 7: syntax error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::vector<Rec> list = testing::Prefilled();
    Error err;
    {
      ArrayStream<Rec> s(&list);
      for (char ch : c.text) {
        if ((err = s.Feed(std::string_view(&ch, 1)))) break;
      }
      if (!err) err = s.Finish();
    }
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(list.size(), c.records);
  }
}

// A fault settles the outcome a few dozen bytes after it: the client stops reading there.
TEST(ArrayStream, AFaultSettlesBeforeTheRestArrives) {
  std::vector<Rec> list;
  ArrayStream<Rec> s(&list);
  EXPECT_FALSE(s.Feed(R"([{"id":"a"},)"));
  Error err = s.Feed(R"({"id":"b"} {"id":"c"},)" + Repeat(R"({"id":"d"},)", 8));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid character '{' at offset 23: syntax error");
  EXPECT_EQ(s.Feed(R"({"id":"d"}])").Message(), err.Message());
  EXPECT_EQ(s.Finish().Message(), err.Message());
  EXPECT_TRUE(list.empty());
}

// The list is sized from the expected length once the first elements are in, so that it is
// not regrown (and copied) as it fills.
TEST(ArrayStream, SizesTheListFromTheExpectedLength) {
  std::string text = "[";
  for (int i = 0; i < 10000; ++i) text += std::string(i ? "," : "") + R"({"id":"abcdefgh"})";
  text += "]";
  std::vector<Rec> list;
  ArrayStream<Rec> s(&list, text.size());
  for (size_t i = 0; i < text.size(); i += 4096) {
    ASSERT_FALSE(s.Feed(std::string_view(text).substr(i, 4096)));
  }
  ASSERT_FALSE(s.Finish());
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_GE(list.capacity(), 10000u);
  EXPECT_LE(list.capacity(), 10000u * 5 / 4 + 16);
}

}  // namespace
}  // namespace service::util::json
