/*
 * Byte-wise text helpers for trimming, ASCII case changes, header names and spelling hints. Case
 * folding goes through the single-character overloads, which leave bytes outside A-Z and a-z alone
 * and ignore the locale. The hint search lower-cases both sides, skips names of hopeless length
 * and ranks the rest by edit distance.
 */
#include "service/util/strings/strings.h"

#include <algorithm>
#include <vector>

namespace service::util::strings {

std::string_view Trim(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  // An input made only of set bytes gives an empty view at the end of s.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

bool IsTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
  return out;
}

namespace {

// Edits between a and b (insert, delete, replace, swap of neighbours), both lower-cased.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j of b; row and column 0
  // are pure inserts and deletes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost 1: "ab" to "ba" takes d[0][0] + 1, where two replacements would
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestName(std::string_view key, const std::vector<std::string_view>& names) {
  std::string k = ToLower(key);
  std::string best;
  size_t best_d = std::min<size_t>(3, k.size());  // farther than this is no suggestion
  for (std::string_view n : names) {
    // Lengths further apart than the bound cannot be close; a long key costs nothing.
    if (k.size() > n.size() + 2 || n.size() > k.size() + 2) continue;
    size_t d = EditDistance(k, ToLower(n));
    // The strict test keeps the earlier name on a tie, and lets a one-byte key match only at
    // distance 0.
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

}  // namespace service::util::strings
