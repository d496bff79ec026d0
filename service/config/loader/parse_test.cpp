/*
 * Checks the configuration parsers, both through Parse() with a format name and by direct calls,
 * by comparing the trees they build with JSON literals. The comparison is made on json::value,
 * where the order of an object's keys does not count but 8080 and "8080" differ, so the literals
 * also pin down which formats yield typed numbers. The tables of malformed input look for a part
 * of the message only. In the looped tables SCOPED_TRACE names the row that failed.
 */
#include "service/config/loader/parse.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace service::config::loader {
namespace {

namespace json = boost::json;

struct Case {
  const char* format;
  const char* text;
  const char* want;  // JSON of the tree after LowerKeys
};

// Each flat format yields strings; the decoder types them later.
TEST(Parse, FormatsYieldTheSameSections) {
  // JSON, TOML and HCL keep 8080 a number, while YAML, INI, properties and dotenv yield the text
  // "8080", so the wanted JSON differs by row. The last three have no list in their rows.
  const Case cases[] = {
      {"json", R"({"RunMode":"debug","HTTP":{"Port":8080,"Host":"h"},"L":["a","b"]})",
       R"({"runmode":"debug","http":{"port":8080,"host":"h"},"l":["a","b"]})"},
      {"yaml", "RunMode: debug\nHTTP:\n  Port: 8080\n  Host: 'h'\nL: [a, b]\n",
       R"({"runmode":"debug","http":{"port":"8080","host":"h"},"l":["a","b"]})"},
      {"toml", "RunMode = \"debug\"\nL = [\"a\", \"b\"]\n[HTTP]\nPort = 8080\nHost = \"h\"\n",
       R"({"runmode":"debug","l":["a","b"],"http":{"port":8080,"host":"h"}})"},
      {"ini", "RunMode = debug\n; comment\n[HTTP]\nPort = 8080\nHost = h\n",
       R"({"runmode":"debug","http":{"port":"8080","host":"h"}})"},
      {"properties", "# c\n! c\nRunMode=debug\nHTTP.Port : 8080\nHTTP.Host h\n",
       R"({"runmode":"debug","http":{"port":"8080","host":"h"}})"},
      {"dotenv", "# c\nRUNMODE=debug\nexport HTTP.PORT=8080 # note\nHTTP.HOST=\"h\"\n",
       R"({"runmode":"debug","http":{"port":"8080","host":"h"}})"},
      {"hcl",
       "RunMode = \"debug\"\nHTTP {\n  Port = 8080\n  Host = \"h\"\n}\nL = [\"a\", \"b\",]\n",
       R"({"runmode":"debug","http":{"port":8080,"host":"h"},"l":["a","b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto tree = Parse(c.format, c.text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(json::value(LowerKeys(*tree)), json::parse(c.want));

    // The same file as saved by editors elsewhere: byte order mark and CRLF line ends.
    std::string crlf = "\xEF\xBB\xBF";
    // Rewrites "\n" as "\r\n". The wanted tree stays the same, so a "\r" left at the end of a
    // value, as in "debug\r", would fail the comparison below.
    for (const char* p = c.text; *p; ++p)
      crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    auto again = Parse(c.format, crlf);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(json::value(LowerKeys(*again)), json::parse(c.want));
  }
}

TEST(Parse, MalformedFilesGiveOneLineNamingFormatAndPlace) {
  const struct {
    const char* format;
    const char* text;
    const char* want;  // part of the message
  } cases[] = {
      {"json", "{\"a\": 1,\n \"b\" 2}", "json: "},
      {"json", "{\"a\": 1,\n \"b\" 2}", "line 2"},
      {"json", "[1, 2]", "top level"},
      {"json", "", "json: "},
      {"json", "{\"a\": 1} x", "json: "},
      {"yaml", "a: [1, 2\nb: 3\n", "yaml: line"},
      {"yaml", "- a\n- b\n", "top level"},
      {"yaml", "a: b: c\n", "yaml: "},
      {"yaml", "? [a, b]\n: c\n", "key must be plain text"},
      {"toml", "a = \n", "toml: line 1"},
      {"toml", "[a]\nb = 1\n[a]\n", "toml: line 3"},
      {"ini", "[http\nport=1\n", "ini: syntax error at line 1"},
      {"ini", "no equals sign here\n", "ini: syntax error at line 1"},
      {"properties", "a=\\u12x4\n", "malformed \\uXXXX"},
      {"dotenv", "A=\"open\nB=1\n", "not closed"},
      {"dotenv", "A='x' y\n", "after the closing quote"},
      {"hcl", "HTTP {\n Port = 8080\n", "expected '}'"},
      {"hcl", "Port = eighty\n", "line 1, column 8: unquoted word"},
      {"hcl", "a = \"x\" b = 1\n", "expected a new line"},
      {"hcl", "a = [1 2]\n", "expected ',' or ']'"},
      {"hcl", "a = \"x\n\"\n", "not closed on its line"},
      {"hcl", "/* open", "comment is not closed"},
      {"hcl", "b = 1\na = <<EOF\nx\n\n", "line 2, column 5: heredoc is not closed by EOF"},
      {"hcl", "a = 0x\n", "malformed number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + ": " + c.text);
    auto tree = Parse(c.format, c.text);
    ASSERT_FALSE(tree.ok());
    EXPECT_NE(tree.error().Message().find(c.want), std::string::npos) << tree.error().Message();
  }
}

// Trees this deep would exhaust the stack in the parsers or in the walks after them.
TEST(Parse, AbsurdNestingIsRefused) {
  // Builds a key with the given number of parts: dotted(3) is "a.a.a". In the INI row neither the
  // section nor the key passes 64 parts by itself; the refusal comes from the two joined, 50 + 50
  // = 100.
  auto dotted = [](int parts) {
    std::string k = "a";
    for (int i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  // One block name followed by 100 quoted labels; labels nest like sections, so they need a limit
  // of their own.
  std::string labels = "a";
  for (int i = 0; i < 100; ++i) labels += " \"b\"";
  const struct {
    const char* format;
    std::string text;
    const char* want;
  } cases[] = {
      {"properties", dotted(100) + "=1\n", "more than 64 parts"},
      {"dotenv", dotted(100) + "=1\n", "more than 64 parts"},
      {"ini", "[" + dotted(50) + "]\n" + dotted(50) + "=1\n", "more than 64 parts"},
      {"toml", dotted(200000) + " = 1\n", "toml: line 1: key has more than 1000 parts"},
      {"toml", "x = \"" + dotted(2000) + "\"\n[\"" + dotted(2000) + "\"]\n", ""},  // quoted: fine
      {"hcl", labels + " {}\n", "too many block labels"},
      {"hcl", "a = " + std::string(1000, '[') + "\n", "nested too deeply"},
      {"json", "{\"a\": " + std::string(1000, '[') + "}", "json: "},
      {"yaml", "a: " + std::string(1000, '[') + "\n", "yaml: "},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because the longest key here, dotted(200000), runs to
    // 399,999.
    SCOPED_TRACE(std::string(c.format) + ": " + c.text.substr(0, 60));
    auto tree = Parse(c.format, c.text);
    // An empty `want` marks the text that must parse. Its 1,999 dots per line would pass the TOML
    // limit of 1000, but dots after "=" or inside a quoted name are not counted.
    if (*c.want == '\0') {
      EXPECT_TRUE(tree.ok()) << tree.error().Message();
      continue;
    }
    ASSERT_FALSE(tree.ok());
    EXPECT_NE(tree.error().Message().find(c.want), std::string::npos) << tree.error().Message();
  }
}

// Labels become nested sections, so `service "web" "a"` ends up at service.web.a. A "<<" heredoc
// keeps its indentation, while "<<-" drops the four blanks its lines share and leaves "b" indented
// by two.
TEST(Parse, HCLBlocksLabelsHeredocsAndComments) {
  auto tree = ParseHCL(R"(# comment
// comment
/* multi
   line */
HTTP { Port = 8080 }
HTTP { Host = "0.0.0.0" }   # repeated blocks merge
service "web" "a" { on = true, off = false }
Obj = { x = 1, y = { z = -2.5 } }
Text = <<EOF
  two
 lines
EOF
Trim = <<-EOT
    a
      b
    EOT
Esc = "tab\tq\"\u00e9\U0001F600"
Hex = 0x1F
Nothing = null
)");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({
    "HTTP": {"Port": 8080, "Host": "0.0.0.0"},
    "service": {"web": {"a": {"on": true, "off": false}}},
    "Obj": {"x": 1, "y": {"z": -2.5}},
    "Text": "  two\n lines\n",
    "Trim": "a\n  b\n",
    "Esc": "tab\tq\"\u00e9\ud83d\ude00",
    "Hex": 31,
    "Nothing": null})"));
}

TEST(Parse, PropertiesContinuationsAndEscapes) {
  auto tree = ParseProperties(
      "list = a,\\\n     b,\\\r\n  c\nkey\\ with\\=odd = v\\tw\\u00e9\\uD83D\\uDE00\nempty\n"
      "path = C:\\\\dir\\\\\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"list":"a,b,c","key with=odd":"v\twé😀",
                                                  "empty":"","path":"C:\\dir\\"})"));
}

// Escapes count inside double quotes only: \n in B becomes a line break, while C keeps its
// backslash and its $X. The "#" in D has no blank before it and so belongs to the value. A
// double-quoted value may span lines, as E does, and the "\r" after G= must not become its value.
TEST(Parse, DotenvQuotesCommentsAndExport) {
  auto tree = ParseDotenv(
      "A=plain value # comment\nB=\"x\\ny \\\"q\\\"\" # c\nC='lit $X \\n'\nD=a#b\n"
      "E=\"multi\nline\"\n  export F = spaced  \nG=\r\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree), json::parse(R"({"A":"plain value","B":"x\ny \"q\"",
      "C":"lit $X \\n","D":"a#b","E":"multi\nline","F":"spaced","G":""})"));
}

// The first row continues k with an indented line, whose "; note" is cut off before the join. In
// the long row the first "=" divides, so the later "=y" stays in the value. "x;y" keeps its ";"
// for want of a blank before it, whereas "b = ;z" has one and yields empty text.
TEST(Parse, INIContinuationRepeatsAndLongLines) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"[a]\nk = one\n  two ; note\n[b.c]\nd: x ; comment\n",
       R"({"a":{"k":"one\ntwo"},"b":{"c":{"d":"x"}}})"},
      // A key set again takes the later value, as in every other format.
      {"k = 1\nk = 2\n[s]\nv = a\nv = b\n", R"({"k":"2","s":{"v":"b"}})"},
      // Lines of any length, which the reader used to cut apart or refuse.
      {"k = " + std::string(300, 'x') + "=y\n", R"({"k":")" + std::string(300, 'x') + R"(=y"})"},
      {"[" + std::string(80, 's') + "]\n" + std::string(80, 'n') + " = v",
       R"({")" + std::string(80, 's') + R"(":{")" + std::string(80, 'n') + R"(":"v"}})"},
      {"a = x;y\nb = ;z\n# c\n; c\n\n  \n", R"({"a":"x;y","b":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = ParseINI(c.text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(json::value(*tree), json::parse(c.want));
  }
  // The explicit length 8 keeps the bytes after the NUL; a string built from the bare literal
  // would stop at "a=1" and parse. The indented line has no key before it to continue, so it is
  // read as a key line and fails for lack of a separator.
  for (const std::string& bad : {std::string("a=1\0b=2\n", 8), std::string("  indented first\n"),
                                 std::string("[s]\nk=1\n[t\n")}) {
    EXPECT_FALSE(ParseINI(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseINI("[s]\nk=1\n[t\n").error().Message(), "ini: syntax error at line 3");
}

// "0123" and yes stay text rather than becoming a number and a boolean; a missing value and "~"
// both give null.
TEST(Parse, YAMLKeepsScalarsAsWrittenAndNullsEmpty) {
  auto tree = ParseYAML("a: 0123\nb: \"x\"\nc:\nd: ~\ne: [1, yes]\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(json::value(*tree),
            json::parse(R"({"a":"0123","b":"x","c":null,"d":null,"e":["1","yes"]})"));
  // A document of comments alone loads as a null root, which counts as an empty configuration and
  // not as a wrong top level.
  auto empty = ParseYAML("# nothing\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Every list after a0 holds ten aliases of the one before, so a0 converts to 11 nodes, a1 to 111,
// a2 to 1,111. The root and a0 to a4 come to 123,456 nodes; a5 would add 1,111,111 and crosses the
// limit of 1,000,000 on the way.
TEST(Parse, YAMLAliasBombIsRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  auto tree = ParseYAML(doc);
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().Message().find("too many values"), std::string::npos);
}

TEST(Parse, TOMLDatesBecomeText) {
  auto tree = ParseTOML("d = 2024-01-02\nt = 1979-05-27T07:32:00Z\nf = 1.5\nb = true\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  // operator[] inserts null for a missing key, so an absent entry fails the comparison instead of
  // throwing.
  EXPECT_EQ((*tree)["d"], json::value("2024-01-02"));
  EXPECT_EQ((*tree)["t"], json::value("1979-05-27T07:32:00Z"));
  EXPECT_EQ((*tree)["f"], json::value(1.5));
  EXPECT_EQ((*tree)["b"], json::value(true));
}

TEST(Parse, LowerKeysIsDeepAndSetDottedGuardsSections) {
  Tree t = LowerKeys(json::parse(R"({"A":{"B":[{"C":1}]},"x":2})").as_object());
  EXPECT_EQ(json::value(t), json::parse(R"({"a":{"b":[{"c":1}]},"x":2})"));

  // Spellings of one section merge; a section stays against a bare value of its name.
  Tree m = LowerKeys(json::parse(R"({"HTTP":{"Port":1,"TLS":{"A":1}},"Log":"debug",
      "http":{"host":"h","tls":{"b":2}},"LOG":{"Level":4},"log":"info","X":1,"x":2})")
                         .as_object());
  // "HTTP" and "http" merge at both levels. The section "LOG" wins over the bare "debug" before it
  // and the bare "info" after it, while for plain values the later one wins, so x is 2.
  EXPECT_EQ(json::value(m), json::parse(R"({"http":{"port":1,"tls":{"a":1,"b":2},"host":"h"},
      "log":{"level":4},"x":2})"));

  Tree d;
  EXPECT_TRUE(SetDotted(d, "http.port", "1").ok());
  EXPECT_TRUE(SetDotted(d, "http.port", "2").ok());  // last one wins
  EXPECT_TRUE(SetDotted(d, "http", "x").ok());       // the section stays
  EXPECT_TRUE(SetDotted(d, "log", "debug").ok());
  EXPECT_TRUE(SetDotted(d, "log.level", "4").ok());  // the bare value gives way
  // A key with an empty part is reported as success but sets nothing; the comparison below would
  // show any stray entry.
  for (const char* empty_part : {"http.", ".http", "a..b", ""}) {
    EXPECT_TRUE(SetDotted(d, empty_part, "x").ok()) << empty_part;  // left out
  }
  EXPECT_EQ(json::value(d), json::parse(R"({"http":{"port":"2"},"log":{"level":"4"}})"));
  // "a" and 64 dots make 65 parts, one over the limit. The key is refused although its empty parts
  // alone would only have it left out.
  std::string deep(64, '.');
  EXPECT_FALSE(SetDotted(d, "a" + deep, "x").ok());
  EXPECT_FALSE(Parse("xml", "").ok());
}

}  // namespace
}  // namespace service::config::loader
