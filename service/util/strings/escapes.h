// One-letter backslash escapes ("\n" for a line feed), as a text format defines them. The
// formats differ in which bytes have a letter; the lookups both ways are the same for all.
#pragma once

#include <optional>
#include <string_view>

namespace service::util::strings {

class LetterEscapes {
 public:
  // `pairs`: each byte followed by the letter written after the backslash for it, e.g.
  // "\nn\tt\\\\" for line feed, tab and backslash.
  explicit constexpr LetterEscapes(std::string_view pairs) : pairs_(pairs) {}

  // The letter that stands for `byte`, or 0 when the format has none.
  constexpr char LetterOf(char byte) const {
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
      if (pairs_[i] == byte) return pairs_[i + 1];
    }
    return 0;
  }

  // The byte that "\<letter>" stands for, or nothing when the format has no such escape.
  constexpr std::optional<char> ByteOf(char letter) const {
    for (std::size_t i = 0; i + 1 < pairs_.size(); i += 2) {
      if (pairs_[i + 1] == letter) return pairs_[i];
    }
    return std::nullopt;
  }

 private:
  std::string_view pairs_;
};

}  // namespace service::util::strings
