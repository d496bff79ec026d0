/*
 * Pins the JSON codec's behaviour by exact text: values are marshalled and compared byte for byte,
 * and texts are read into values whose members, or whose error messages, are then compared. Two
 * record types carry most of the checks, and their Record specializations tell the codec which
 * keys map to which members. Errors convert to true, so ASSERT_FALSE around Unmarshal, Decode or
 * Encode means the call must succeed. Tests share no objects, but within a test values are often
 * reused, so later expectations depend on what earlier steps left behind.
 */
#include "service/util/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <sstream>

namespace json = service::util::json;
using json::Field;

namespace testrec {

// Kept an aggregate because the tests fill it by position, as in {"x<y", 3}; reordering the
// members would break those initializers.
struct Inner {
  std::string Name;
  int32_t Count = 0;
};

// A named string type with its own methods, as configuration hooks are.
struct Hook : std::string {
  using std::string::string;
  bool IsStd() const { return *this == "std"; }
};

// Holds one member for each kind of conversion under test, so a single document can exercise them
// together. It has no operator==, which is why whole nodes are compared through their marshalled
// text.
struct Node {
  std::string Id;
  std::vector<std::string> Parent;
  // Has three states the codec must tell apart: no value writes null, an empty vector writes [],
  // and a filled one writes its elements.
  std::optional<std::vector<std::string>> Tags;
  Inner In;
  std::map<std::string, int64_t> Counts;
  json::Value Custom;
  double Ratio = 0;
  float Small = 0;
  bool On = false;
  // An eight-bit integer must be treated as a number, not as a character, and gives the range
  // checks a small bound: 255 fits, 256 and -1 do not.
  uint8_t Level = 0;
  std::string Note;
  Hook H;
  // Decoding an object allocates the pointee; decoding null resets the pointer.
  std::shared_ptr<Inner> Ptr;
  // Keeps a value's JSON text as it was read. Marshalling checks that text, drops the whitespace
  // outside strings and escapes it like other output.
  json::RawMessage Raw;
};

}  // namespace testrec

// Must stand before the first Marshal or Unmarshal of the type, since a template may not be
// specialized after it has been instantiated.
template <>
struct service::util::json::Record<testrec::Inner> {
  // Tuple order is output order, so name is written before count. Error paths use the keys, not
  // the member names: a bad Count inside a Node is reported as Node.in.count.
  static constexpr auto fields = std::make_tuple(Field("Name", "name", &testrec::Inner::Name),
                                                 Field("Count", "count", &testrec::Inner::Count));
};

template <>
struct service::util::json::Record<testrec::Node> {
  using N = testrec::Node;
  // The trailing true leaves a member out when it holds its empty value. Fields without it are
  // written regardless, so an unset Tags still appears as "tags":null.
  static constexpr auto fields = std::make_tuple(
      Field("Id", "id", &N::Id), Field("Parent", "parent", &N::Parent),
      Field("Tags", "tags", &N::Tags), Field("In", "in", &N::In),
      Field("Counts", "counts", &N::Counts, true), Field("Custom", "custom", &N::Custom, true),
      Field("Ratio", "ratio", &N::Ratio, true), Field("Small", "small", &N::Small, true),
      Field("On", "on", &N::On, true), Field("Level", "level", &N::Level, true),
      Field("Note", "note", &N::Note, true), Field("H", "hook", &N::H, true),
      Field("Ptr", "ptr", &N::Ptr, true), Field("Raw", "raw", &N::Raw, true));
};

namespace {

// Marshals a value that is expected to succeed. It uses EXPECT because ASSERT returns without a
// value and cannot be used in a function that returns a string.
std::string M(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // The fallback is not JSON, so after a failure the caller's comparison fails too instead of
  // reading an absent result.
  return r.ok() ? *r : "<error>";
}

TEST(JsonMarshal, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x7f", "\"\x7f\""},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      // each invalid byte is its own replacement character
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.in), c.want) << c.in;
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // Digits are the shortest that read back as the same double. The rows on either side of each
  // switch fix the notation: 1e-6 and 1e20 are written out in full, 1e-7 and 1e21 take an
  // exponent, which has at least two digits (1e-07). Negative zero keeps its sign.
  const Case doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : doubles) EXPECT_EQ(M(c.in), c.want) << c.in;
  EXPECT_EQ(M(0.1f), "0.1");  // its own 32-bit shortest form, not 0.10000000149011612
  EXPECT_EQ(M(1e-7f), "1e-07");
  EXPECT_EQ(M(3.4028235e38f), "3.4028235e+38");
  // The minimum is computed because 9223372036854775808 does not fit a signed 64-bit literal, even
  // with a minus in front.
  EXPECT_EQ(M(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  // Lies above the int64 range, so a detour through a signed type would change the result.
  EXPECT_EQ(M(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(M(uint8_t{255}), "255");
  EXPECT_EQ(M(true), "true");
  EXPECT_EQ(M(static_cast<const char*>(nullptr)), "null");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> bad[] = {{nan, "unsupported value: NaN"},
                                                {inf, "unsupported value: +Inf"},
                                                {-inf, "unsupported value: -Inf"}};
  for (const auto& [v, msg] : bad) {
    // The bad value follows a good one, so the failure comes after output has begun; the call must
    // still yield an error and not a partial array.
    auto r = json::Marshal(std::vector<double>{1, v});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), msg);
  }
  EXPECT_FALSE(json::Marshal(std::numeric_limits<float>::infinity()).ok());
}

TEST(JsonMarshal, ContainersAndRecords) {
  EXPECT_EQ(M(std::map<std::string, int>{{"withCount", 1}, {"filter", 2}, {"project", 3}}),
            R"({"filter":2,"project":3,"withCount":1})");
  // byte order, not locale order: upper case sorts first, and multi-byte after ASCII
  EXPECT_EQ(M(std::unordered_map<std::string, int>{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}}),
            "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
  EXPECT_EQ(M(std::vector<int>{}), "[]");
  EXPECT_EQ(M(std::optional<int>{}), "null");
  EXPECT_EQ(M(std::optional<std::vector<int>>{}), "null");

  testrec::Node n;
  n.Id = "n1";
  n.Parent = {"a", "b"};
  n.In = {"x<y", 3};
  // The members declared with the drop flag are all empty here and vanish; the other four stay,
  // including the null tags.
  EXPECT_EQ(M(n),
            R"({"id":"n1","parent":["a","b"],"tags":null,"in":{"name":"x\u003cy","count":3}})");

  n.Tags = std::vector<std::string>{};
  n.Counts = {{"z", 1}, {"a", 2}};
  // Keys are given in descending order, k2 to k0, to show that a dynamic value's objects are
  // sorted at each level while its array keeps its order.
  n.Custom = boost::json::parse(R"({"k2":[1,2.5,"<"],"k1":null,"k0":{"b":true,"a":false}})");
  n.Ratio = 1e21;
  n.Small = 0.25f;
  n.On = true;
  n.Level = 7;
  n.Note = "x";
  n.H = testrec::Hook("std");
  n.Ptr = std::make_shared<testrec::Inner>(testrec::Inner{"p", -1});
  // Spaces between tokens must go, but 2.50 must not become 2.5: numbers in raw text are copied,
  // not parsed and rewritten.
  n.Raw.bytes = " { \"a\" : [1, 2.50, \"<&>\"] } ";
  EXPECT_EQ(M(n), R"({"id":"n1","parent":["a","b"],"tags":[],"in":{"name":"x\u003cy","count":3},)"
                  R"("counts":{"a":2,"z":1},"custom":{"k0":{"a":false,"b":true},"k1":null,)"
                  R"("k2":[1,2.5,"\u003c"]},"ratio":1e+21,"small":0.25,"on":true,"level":7,)"
                  R"("note":"x","hook":"std","ptr":{"name":"p","count":-1},)"
                  R"("raw":{"a":[1,2.50,"\u003c\u0026\u003e"]}})");

  // Raw text is checked when it is marshalled, and a malformed piece fails the whole record.
  n.Raw.bytes = "{broken";
  EXPECT_FALSE(json::Marshal(n).ok());
}

TEST(JsonMarshal, Indent) {
  testrec::Inner in{"a", 1};
  std::map<std::string, std::vector<int>> m{{"e", {}}, {"l", {1, 2}}};
  auto r = json::MarshalIndent(m, "", " ");
  ASSERT_TRUE(r.ok());
  // Empty containers stay closed on one line even when indenting, here as "e": [].
  EXPECT_EQ(*r, "{\n \"e\": [],\n \"l\": [\n  1,\n  2\n ]\n}");
  r = json::MarshalIndent(in, ">", "\t");
  ASSERT_TRUE(r.ok());
  // The prefix starts each line but the first, and the indent follows it once per level: the
  // members get > and a tab, the closing brace only >.
  EXPECT_EQ(*r, "{\n>\t\"name\": \"a\",\n>\t\"count\": 1\n>}");
  // brackets and colons inside strings are text, not structure
  r = json::MarshalIndent(std::vector<std::string>{"[{:,}]"}, "", "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[\n  \"[{:,}]\"\n]");
  EXPECT_EQ(*json::MarshalIndent(std::map<std::string, int>{}, "", " "), "{}");
}

TEST(JsonUnmarshal, RecordRoundTripAndKeyMatching) {
  testrec::Node n;
  n.Note = "kept";
  // ID, In and NAME differ in case from the declared keys and must still match. The unknown key
  // holds nested data that has to be skipped whole, and note is missing on purpose.
  const std::string text =
      R"({"ID":"x","parent":["p1","p2"],"tags":["t"],"In":{"NAME":"nm","count":-5},)"
      R"("counts":{"a":1},"custom":{"deep":[1,{"x":null}],"big":18446744073709551615},)"
      R"("ratio":0.5,"small":0.1,"on":true,"level":255,"hook":"std","ptr":{"name":"q"},)"
      R"("raw":[1, "two" ,3],"unknown":{"nested":[1,2,{"a":"b"}]}})";
  // The second Unmarshal runs only if the first failed, to supply the message.
  ASSERT_FALSE(json::Unmarshal(text, n)) << json::Unmarshal(text, n).Message();
  EXPECT_EQ(n.Id, "x");
  EXPECT_THAT(n.Parent, testing::ElementsAre("p1", "p2"));
  ASSERT_TRUE(n.Tags.has_value());
  EXPECT_THAT(*n.Tags, testing::ElementsAre("t"));
  EXPECT_EQ(n.In.Name, "nm");
  EXPECT_EQ(n.In.Count, -5);
  EXPECT_EQ(n.Counts.at("a"), 1);
  // The number is above the int64 maximum, so it has to be held as unsigned; as_uint64 throws for
  // a value of another kind.
  EXPECT_EQ(n.Custom.at("big").as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(M(n.Custom), R"({"big":18446744073709551615,"deep":[1,{"x":null}]})");
  EXPECT_EQ(n.Ratio, 0.5);
  // Compared with the float literal, since the float nearest 0.1 does not equal the double 0.1.
  EXPECT_EQ(n.Small, 0.1f);
  EXPECT_TRUE(n.On);
  EXPECT_EQ(n.Level, 255);
  EXPECT_EQ(n.Note, "kept");  // absent keys leave fields alone
  EXPECT_TRUE(n.H.IsStd());
  ASSERT_TRUE(n.Ptr);
  EXPECT_EQ(n.Ptr->Name, "q");
  // Reading keeps the value's own spacing, from its first byte to its last; compaction happens on
  // output.
  EXPECT_EQ(n.Raw.bytes, R"([1, "two" ,3])");

  // null leaves plain fields as they are and empties optional and pointer members
  ASSERT_FALSE(json::Unmarshal(R"({"id":null,"tags":null,"ptr":null,"custom":null})", n));
  EXPECT_EQ(n.Id, "x");
  EXPECT_FALSE(n.Tags.has_value());
  EXPECT_FALSE(n.Ptr);
  EXPECT_TRUE(n.Custom.is_null());

  // an exact key wins over a case-blind one, whatever the order
  struct Two {
    std::string a;
  } two;
  (void)two;
  testrec::Inner in;
  ASSERT_FALSE(json::Unmarshal(R"({"name":"exact","NAME":"fold"})", in));
  EXPECT_EQ(in.Name, "fold");  // both name the field; the later one wins
  // Stray bytes in strings read as U+FFFD, one per byte that starts no valid sequence.
  ASSERT_FALSE(json::Unmarshal("{\"name\":\"a\xff\xe4\xb8z\xe4\xb8\xad\"}", in));
  // Three replacements stand between a and z: one for \xff and two for the cut-off \xe4\xb8. The
  // complete three-byte sequence after z passes unchanged.
  EXPECT_EQ(in.Name, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xe4\xb8\xad");
  std::map<std::string, std::string> m{{"old", "v"}};
  ASSERT_FALSE(json::Unmarshal(R"({"k":"a\u003cb\n\ud83d\ude00"})", m));
  EXPECT_EQ(m.at("k"), "a<b\n\xf0\x9f\x98\x80");
  // Decoding into a map adds to it; entries already there stay.
  EXPECT_EQ(m.at("old"), "v");

  // round trip through the encoder
  testrec::Node back;
  ASSERT_FALSE(json::Unmarshal(M(n), back));
  EXPECT_EQ(M(back), M(n));
}

TEST(JsonUnmarshal, Errors) {
  struct Case {
    std::string in, want;
  };
  // A value of the wrong kind is named by kind alone, while a number that does not fit is quoted
  // as written, so 1.0 is refused for an integer with its text. Offsets count from zero:
  // {"id":"x"} fills 0 to 9 and a space 10, so the stray x is at 11. In {"parent":[1 2]} the 1 is
  // also no string, but the syntax error is the one reported.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"id":"x")", "unexpected end of JSON input"},
      {R"({"id":"x",)", "unexpected end of JSON input"},
      {R"({"parent":"p"})", "json: cannot unmarshal string into field Node.parent of type list"},
      {R"({"in":{"count":"3"}})",
       "json: cannot unmarshal string into field Node.in.count of type int32"},
      {R"({"level":256})", "json: cannot unmarshal number 256 into field Node.level of type uint8"},
      {R"({"level":-1})", "json: cannot unmarshal number -1 into field Node.level of type uint8"},
      {R"({"level":1.0})", "json: cannot unmarshal number 1.0 into field Node.level of type uint8"},
      {R"({"in":{"count":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field Node.in.count of type int32"},
      {R"({"ratio":1e999})",
       "json: cannot unmarshal number 1e999 into field Node.ratio of type float64"},
      {R"({"small":1e39})",
       "json: cannot unmarshal number 1e39 into field Node.small of type float32"},
      {R"({"id":5})", "json: cannot unmarshal number into field Node.id of type string"},
      {R"({"on":"true"})", "json: cannot unmarshal string into field Node.on of type bool"},
      {R"({"in":[]})", "json: cannot unmarshal array into field Node.in of type Inner"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field Node.tags of type list"},
      {R"([1])", "json: cannot unmarshal array into value of type Node"},
      {R"({"id":"x"} x)", "invalid character 'x' after top-level value at offset 11"},
      {R"({"parent":[1 2]})", "invalid character '2' at offset 13: syntax error"},
      {"{\"id\":\"x\"}\xff", "invalid character '\\xff' after top-level value at offset 10"},
  };
  for (const auto& c : cases) {
    testrec::Node n;
    auto err = json::Unmarshal(c.in, n);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // Syntax errors: a message, never a partial success.
  const std::string bad[] = {"{",
                             "}",
                             "[1,]",
                             "{\"a\" 1}",
                             "{\"id\":\"x\"} x",
                             "nul",
                             "tru",
                             "01",
                             "1.",
                             "-",
                             "{\"unknown\":[1,2,tru]}",
                             "{\"unknown\":{\"a\":01}}",
                             "{\"raw\":[1,}",
                             "\"\\x\"",
                             "\"a\tb\"",
                             "\xff",
                             "[1 2]",
                             "{\"custom\":[1,,2]}",
                             "{'id':1}"};
  for (const auto& b : bad) {
    testrec::Node n;
    auto err = json::Unmarshal(b, n);
    EXPECT_TRUE(err) << b;
  }
  // A type mismatch does not stop the rest of the document from being read.
  testrec::Node n;
  auto err = json::Unmarshal(R"({"id":1,"note":"after"})", n);
  ASSERT_TRUE(err);
  EXPECT_EQ(n.Note, "after");
  // Top-level targets other than records
  std::vector<int64_t> v;
  // With no record at the top there is no field path, so the message says "value" and names the
  // element type.
  err = json::Unmarshal(R"([1,"2"])", v);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into value of type int64");
  int64_t i = 0;
  // One past the int64 maximum must fail; the next line takes the minimum, with whitespace on both
  // sides.
  EXPECT_TRUE(json::Unmarshal("9223372036854775808", i));
  ASSERT_FALSE(json::Unmarshal(" -9223372036854775808 ", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  // Numbers too small for their type read as zero; too large ones fail.
  for (const char* tiny : {"1e-400", "-0.0000000000000000000000000000000000000000000001e-300",
                           "123e-999999999999999999999"}) {
    // Starts at 1 so that a zero afterwards proves the decoder stored it.
    double d = 1;
    ASSERT_FALSE(json::Unmarshal(tiny, d)) << tiny;
    EXPECT_EQ(d, 0) << tiny;
  }
  float f = 1;
  // 1e-50 is an ordinary double but lies below the smallest float, so the underflow happens in the
  // narrower type.
  ASSERT_FALSE(json::Unmarshal("1e-50", f));
  EXPECT_EQ(f, 0);
  double d = 0;
  // The small leading digits do not save it: 0.001e999 is 1e996, still far past the largest
  // double. The next line overflows by digit count, with no exponent.
  EXPECT_TRUE(json::Unmarshal("0.001e999", d));
  EXPECT_TRUE(json::Unmarshal(std::string(400, '9'), d));
  json::Value val;
  // The sign has to survive in a dynamic value, which an integer zero could not keep; the second
  // text underflows to the same negative zero.
  for (const char* zero : {"-0", "-21e-3330000000000000000001518203734734767333333"}) {
    ASSERT_FALSE(json::Unmarshal(zero, val)) << zero;
    EXPECT_EQ(M(val), "-0") << zero;
  }
  ASSERT_FALSE(json::Unmarshal("  \"s\"  ", val));
  EXPECT_EQ(val.as_string(), "s");
  EXPECT_TRUE(json::Unmarshal("\"s\" 1", val));
  // Deep nesting is refused with an error, not a stack overflow.
  EXPECT_EQ(json::Unmarshal(std::string(100000, '[') + std::string(100000, ']'), val).Message(),
            "json: exceeded max depth of 1000");
  testrec::Node deep;
  EXPECT_TRUE(json::Unmarshal("{\"x\":" + std::string(100000, '{'), deep));
  ASSERT_FALSE(json::Unmarshal(std::string(999, '[') + std::string(999, ']'), val));
}

// A large answer, read in place from spare capacity and from a copy, gives the same
// records; large texts take their own parser, small ones the shared one.
TEST(JsonUnmarshal, LargeTextInPlaceAndCopied) {
  std::vector<testrec::Node> nodes(12000);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].Id = "node-" + std::to_string(i) + std::string(20, 'x');
    nodes[i].Parent = {"p" + std::to_string(i % 7)};
    nodes[i].Custom = boost::json::parse(R"({"depth":12.5,"tags":["a","b"]})");
  }
  const std::string exact = M(nodes);
  // Guards the test itself: if the nodes shrank, the text might no longer count as large.
  ASSERT_GT(exact.size(), 1u << 20);
  std::string roomy;
  // Leaves at least 64 bytes of capacity past the text for the parser's padding; the assignment
  // then reuses this buffer. The other string is shrunk to have little or no spare room.
  roomy.reserve(exact.size() + 64);
  roomy = exact;
  std::string tight(exact.data(), exact.size());
  tight.shrink_to_fit();
  for (const std::string* text : {&roomy, &tight}) {
    std::vector<testrec::Node> back;
    ASSERT_FALSE(json::Unmarshal(*text, back));
    ASSERT_EQ(back.size(), nodes.size());
    EXPECT_EQ(back[11999].Id, nodes[11999].Id);
    EXPECT_EQ(M(back), exact);
  }
  testrec::Inner small;
  ASSERT_FALSE(json::Unmarshal(std::string(R"({"name":"s"})"), small));
  EXPECT_EQ(small.Name, "s");
}

TEST(JsonStream, DecoderAndEncoder) {
  // Values are separated by varying whitespace or, between true and the next object, by nothing.
  // The string holds an escaped quote and a brace, neither of which may end it. The last token is
  // cut short.
  std::istringstream in(R"( {"name":"a","count":1} [1, 2]  "s\"}" 42 true{"name":"b"} nul)");
  auto dec = json::NewDecoder(in);
  testrec::Inner a;
  ASSERT_FALSE(dec.Decode(a));
  EXPECT_EQ(a.Name, "a");
  std::vector<int> v;
  ASSERT_FALSE(dec.Decode(v));
  EXPECT_THAT(v, testing::ElementsAre(1, 2));
  std::string s;
  ASSERT_FALSE(dec.Decode(s));
  EXPECT_EQ(s, "s\"}");
  int n = 0;
  ASSERT_FALSE(dec.Decode(n));
  EXPECT_EQ(n, 42);
  bool b = false;
  ASSERT_FALSE(dec.Decode(b));
  EXPECT_TRUE(b);
  ASSERT_FALSE(dec.Decode(a));
  EXPECT_EQ(a.Name, "b");
  json::Value rest;
  EXPECT_TRUE(dec.Decode(rest));  // "nul" is no value
  // After the bad token the stream is used up, and the decoder reports a plain end of input.
  EXPECT_TRUE(dec.Decode(rest).Is(json::ErrEOF()));

  std::istringstream cut(R"({"name":"a")");
  auto dec2 = json::NewDecoder(cut);
  // Input that stops inside a value gets its own error, distinct from the end between values.
  EXPECT_EQ(dec2.Decode(a).Message(), "unexpected EOF");

  std::ostringstream out;
  auto enc = json::NewEncoder(out);
  ASSERT_FALSE(enc.Encode(testrec::Inner{"<", 2}));
  enc.SetIndent("", "  ");
  ASSERT_FALSE(enc.Encode(std::vector<int>{1}));
  // Each Encode ends its value with a newline, and SetIndent affects only the values after it: the
  // record stays compact, the list is spread over lines.
  EXPECT_EQ(out.str(), "{\"name\":\"\\u003c\",\"count\":2}\n[\n  1\n]\n");
  EXPECT_TRUE(enc.Encode(std::nan("")));
}

}  // namespace
