/*
 * Compares the text from V, PlusV, Quote and Sprintf with literal expected strings. Two sample
 * records each get a json::Record specialization, whose field table lets the formatter walk their
 * members. The scalar, Quote and Sprintf tests loop over tables of cases, while the container and
 * record tests check call by call. The tests share no state, so their order does not matter.
 */
#include "service/util/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

namespace json = service::util::json;
using service::util::gofmt::PlusV;
using service::util::gofmt::Sprintf;
using service::util::gofmt::V;

namespace gofmttest {
struct Point {
  int64_t X = 0;
  double Y = 0;
};
struct Shape {
  std::string Name;
  std::vector<Point> Points;
  std::map<std::string, int> Tags;
  // Tells an absent list from an empty one: unset prints "<nil>", set but empty prints "[]".
  std::optional<std::vector<std::string>> Labels;
  std::shared_ptr<Point> Center;
  bool Closed = false;
};
}  // namespace gofmttest

// Must be declared before the first V or PlusV call on a Point, because those calls instantiate
// the templates that use it.
template <>
struct service::util::json::Record<gofmttest::Point> {
  // The first name of each field is the one "%+v" prints, as in "{X:1 Y:0.5}"; the lower-case one
  // stays out of the text.
  static constexpr auto fields =
      std::make_tuple(Field("X", "x", &gofmttest::Point::X), Field("Y", "y", &gofmttest::Point::Y));
};
template <>
struct service::util::json::Record<gofmttest::Shape> {
  using S = gofmttest::Shape;
  static constexpr auto fields =
      std::make_tuple(Field("Name", "name", &S::Name), Field("Points", "points", &S::Points),
                      Field("Tags", "tags", &S::Tags), Field("Labels", "labels", &S::Labels),
                      Field("Center", "center", &S::Center), Field("Closed", "closed", &S::Closed));
};

namespace {

TEST(Gofmt, Scalars) {
  struct Case {
    std::string got, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows straddle both switches to exponent form: 100000.0 has exponent 5 and stays plain, 1e6
  // does not; 0.0001 has exponent -4 and stays plain, 0.00001 does not. 0.1f needs the float
  // overload, since its shortest digits as a double would be 0.10000000149011612.
  const Case cases[] = {
      {V(std::string("a b")), "a b"},
      {V("lit"), "lit"},
      {V(-42), "-42"},
      {V(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {V(true), "true"},
      {V(false), "false"},
      {V(0.5), "0.5"},
      {V(0.0), "0"},
      {V(-0.0), "-0"},
      {V(100000.0), "100000"},
      {V(1e6), "1e+06"},
      {V(1234567.0), "1.234567e+06"},
      {V(1e21), "1e+21"},
      {V(0.0001), "0.0001"},
      {V(0.00001), "1e-05"},
      {V(1.0 / 3), "0.3333333333333333"},
      {V(0.1f), "0.1"},
      {V(inf), "+Inf"},
      {V(-inf), "-Inf"},
      {V(std::nan("")), "NaN"},
      {V(std::optional<int>{}), "<nil>"},
      {V(std::optional<int>{3}), "3"},
      {V(service::util::Error()), "<nil>"},
      {V(service::util::Error::New("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Gofmt, ContainersAndValues) {
  EXPECT_EQ(V(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::map<std::string, int>{{"k2", 2}, {"k", 1}}), "map[k:1 k2:2]");
  // An unordered_map has no fixed iteration order, so Append sorts the entries first. Keys compare
  // as ints, which puts 2 before 10; compared as text, 10 would come first.
  EXPECT_EQ(V(std::unordered_map<int, bool>{{10, true}, {2, false}}), "map[2:false 10:true]");
  EXPECT_EQ(V(std::map<std::string, std::vector<int>>{{"a", {1, 2}}}), "map[a:[1 2]]");
  // The value of "u" is the largest uint64, which rounds to 2^64 as a double, hence the exponent
  // form expected below; V of a plain uint64_t keeps all its digits.
  const json::Value v = boost::json::parse(
      R"({"z":[1,2.5,"s",null,true],"a":{"y":1e21,"b":-3},"n":null,"u":18446744073709551615})");
  EXPECT_EQ(V(v),
            "map[a:map[b:-3 y:1e+21] n:<nil> u:1.8446744073709552e+19 z:[1 2.5 s <nil> true]]");
  EXPECT_EQ(PlusV(boost::json::parse(R"({"url":null,"size":1000000,"ts":1700000000123})")),
            "map[size:1e+06 ts:1.700000000123e+12 url:<nil>]");
  EXPECT_EQ(V(json::Value()), "<nil>");
  EXPECT_EQ(V(json::RawMessage{"{}"}), "[123 125]");
}

TEST(Gofmt, Records) {
  gofmttest::Shape s;
  s.Name = "tri";
  s.Points = {{1, 0.5}, {2, 1e6}};
  s.Tags = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(V(s), "{tri [{1 0.5} {2 1e+06}] map[a:1 b:2] <nil> <nil> false}");
  EXPECT_EQ(PlusV(s),
            "{Name:tri Points:[{X:1 Y:0.5} {X:2 Y:1e+06}] Tags:map[a:1 b:2] Labels:<nil> "
            "Center:<nil> Closed:false}");
  // Labels is now present but empty and Center is set, so both "<nil>" texts change.
  s.Labels = std::vector<std::string>{};
  s.Center = std::make_shared<gofmttest::Point>(gofmttest::Point{3, 4});
  s.Closed = true;
  EXPECT_EQ(V(s), "{tri [{1 0.5} {2 1e+06}] map[a:1 b:2] [] &{3 4} true}");
  EXPECT_EQ(PlusV(s.Center), "&{X:3 Y:4}");
  const gofmttest::Point p{5, 6};
  EXPECT_EQ(V(&p), "&{5 6}");
  EXPECT_EQ(PlusV(std::vector<gofmttest::Point>{p}), "[{X:5 Y:6}]");
  EXPECT_EQ(V(std::shared_ptr<gofmttest::Point>()), "<nil>");
}

}  // namespace

namespace service::util::gofmt {
namespace {

TEST(Gofmt, Quote) {
  // The raw strings spell out the escapes, so the result for the byte 0xff is six characters long,
  // quotes included. U+2028 is valid UTF-8 yet still escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"台账", "\"台账\""},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(Gofmt, SprintfVerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each "*" takes its argument just before the value it applies to: 4 then 7, 3 then 7, 1 then
  // 2.25, where the exact tie rounds to the even digit, 2.2. String width and precision count code
  // points, so the six bytes of "台账" still get four spaces under "%6s". An empty Error becomes a
  // kNil argument, which "%v" prints but "%s" marks as a fault.
  const Case cases[] = {
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("项目%s已存在(%d)", std::string("p1"), 3), "项目p1已存在(3)"},
      {Sprintf("%v|%+v", std::vector<int>{1, 2}, std::map<std::string, int>{{"a", 1}}),
       "[1 2]|map[a:1]"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d|%.3d|%.0d", 42, 42, -42, 42, 42, 7, 0),
       "   42|42   |-0042|+42| 42|007|"},
      {Sprintf("%x|%X|%#x|%o|%#o|%O|%b|%08b", 255, 255, 255, 8, 8, 8, 5, 5),
       "ff|FF|0xff|10|010|0o10|101|00000101"},
      {Sprintf("%d|%x", int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615ull}),
       "-9223372036854775808|ffffffffffffffff"},
      {Sprintf("%c|%q|%U|%#U", 0x53F0, 'a', 0x1F600, 0x41), "台|'a'|U+1F600|U+0041 'A'"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%v|%g|%G|%f|%.2f|%8.3f|%-8.1e|%+.1E", 1e6, 0.5, 1e-7, 3.25, 3.14159, -2.5, 1234.5,
               0.001),
       "1e+06|0.5|1E-07|3.250000|3.14|  -2.500|1.2e+03 |+1.0E-03"},
      {Sprintf("%v|%f|%5.1f|%v", inf, -inf, std::nan(""), 0.1f), "+Inf|-Inf|  NaN|0.1"},
      {Sprintf("%s|%q|%x|% X|%.2s|%6s|%-6s|", "ab", "a\"b\n", "hi", "hi", "台账文件", "台账", "ab"),
       "ab|\"a\\\"b\\n\"|6869|68 69|台账|    台账|ab    |"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 7, 1, 2.25), "   7|7  |2.2"},
      {Sprintf("%v|%s", service::util::Error::New("boom"), service::util::Error()),
       "boom|%!s(<nil>)"},
      {Sprintf("%v|%v", nullptr, static_cast<const char*>(nullptr)), "<nil>|<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Whatever the pattern, the text comes back, with the fault marked where it is.
TEST(Gofmt, SprintfBrokenPatterns) {
  struct Case {
    std::string got, want;
  };
  // A "*" uses up its argument even when that is no integer: "w" is consumed, and "%d" still
  // prints the 1 after it. An oversized width ends the formatting, so "|tail" is dropped and the
  // unread 1 is listed as EXTRA. A nullptr left over appears there as a bare "<nil>", without a
  // type name.
  const Case cases[] = {
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
      {Sprintf("%-+ #0"), "%!(NOVERB)"},
      {Sprintf("%5.2"), "%!(NOVERB)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("x", 1, "a", nullptr), "x%!(EXTRA int=1, string=a, <nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%f", true), "%!f(bool=true)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%\xff", 1), "%!\uFFFD(int=1)"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", 1.5, 1), "%!(BADPREC)1"},
      {Sprintf("%99999999999d|tail", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace service::util::gofmt
