#include "service/util/strings/strings.h"

#include <gtest/gtest.h>

#include "service/util/strings/escapes.h"

namespace service::util::strings {
namespace {

TEST(StringsTest, CanonicalHeaderKey) {
  const std::pair<std::string, std::string> names[] = {
      {"x-request-project", "X-Request-Project"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_request.id", "X_request.id"},  // only '-' starts a word
      {"a1-2b", "A1-2b"},
      // Not a token: left as it is.
      {"bad name", "bad name"},
      {"x-\xc3\xa9t\xc3\xa9", "x-\xc3\xa9t\xc3\xa9"},
      {"x:y", "x:y"},
      {"", ""},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(StringsTest, LetterEscapesBothWays) {
  constexpr LetterEscapes set("\nn\tt\\\\$$");
  const struct {
    char byte, letter;
  } pairs[] = {{'\n', 'n'}, {'\t', 't'}, {'\\', '\\'}, {'$', '$'}};
  for (const auto& p : pairs) {
    EXPECT_EQ(set.LetterOf(p.byte), p.letter) << p.letter;
    EXPECT_EQ(set.ByteOf(p.letter), p.byte) << p.letter;
  }
  // A byte is never taken for a letter, nor a letter for a byte.
  EXPECT_EQ(set.LetterOf('n'), 0);
  EXPECT_EQ(set.ByteOf('\n'), std::nullopt);
  EXPECT_EQ(set.LetterOf('\r'), 0);
  EXPECT_EQ(set.ByteOf('r'), std::nullopt);
  EXPECT_EQ(LetterEscapes("").ByteOf('n'), std::nullopt);
}

TEST(StringsTest, TrimFoldAndCompare) {
  EXPECT_EQ(Trim(" \t\v\f\r\nx y\n "), "x y");
  EXPECT_EQ(Trim(" \f x \f ", kHTTPSpace), "\f x \f");
  EXPECT_EQ(Trim("\r\n\tx\v\r\n", kLineSpace), "x\v");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(ToLower("MiXeD-ÄÖ-123"), "mixed-ÄÖ-123");
  EXPECT_EQ(ToUpper("MiXeD-äö-123"), "MIXED-äö-123");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
  EXPECT_TRUE(EqualFold("", ""));
}

}  // namespace
}  // namespace service::util::strings
