// The engine of ArrayStream: ArrayScanner follows the arriving text with a small byte scanner
// (SSE2 where there is one) to find where its array's elements end, decodes each run of
// complete elements with the fast parser, and has the grammar check (Checker) place faults.
#include <simdjson.h>

#include <array>
#include <memory>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "service/util/json/decode_internal.h"
#include "service/util/json/json.h"

namespace service::util::json::detail {

namespace {

// Byte classes of the scanner.
enum : unsigned char { kPlain = 0, kQuote, kBackslash, kOpen, kClose, kComma, kSpace };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  t[','] = kComma;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  return t;
}
constexpr auto kClass = MakeClasses();

inline unsigned char ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

constexpr std::string_view kFirstPrefix = "[";
constexpr std::string_view kLaterPrefix = "[0,";

}  // namespace

ArrayScanner::ArrayScanner(ListOps ops, void* list, size_t expected_bytes)
    : ops_(ops), list_(list), expected_(expected_bytes) {}

ArrayScanner::~ArrayScanner() = default;

void ArrayScanner::Settle(Error err) {
  phase_ = Phase::kSettled;
  err_ = std::move(err);
  checker_.reset();
  std::string().swap(buf_);
  std::string().swap(text_);
}

void ArrayScanner::TrailingFault(char c, size_t offset) {
  if (early_) return Settle(early_);
  if (checker_) {  // an earlier fault, not placed yet
    phase_ = Phase::kChecking;
    return;
  }
  Settle(TrailingContent(c, offset));
}

// From the first element not yet decoded on, the text is checked with the grammar to name
// its first fault, reading on if it lies further than what has arrived.
void ArrayScanner::StartChecking() {
  if (early_) return Settle(early_);
  if (checker_) {  // already checking from an earlier element, whose fault comes first
    phase_ = Phase::kChecking;
    std::string().swap(buf_);
    return;
  }
  const std::string_view prefix = region_first_ ? kFirstPrefix : kLaterPrefix;
  checker_ = std::make_unique<Checker>(static_cast<long long>(region_) -
                                       static_cast<long long>(prefix.size()));
  if (checker_->Feed(prefix.data(), prefix.size()) ||
      checker_->Feed(buf_.data() + 1, buf_.size() - 1)) {
    return Settle(checker_->error());
  }
  phase_ = Phase::kChecking;
  std::string().swap(buf_);
}

// The positions, among the 16 bytes at p, of the bytes the scanner acts on: quotes,
// backslashes, brackets and commas. Everything else is skipped without a look.
inline uint32_t Interesting(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));  // "[" as "{", "]" as "}"
  const __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                   _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('{')),
                                _mm_cmpeq_epi8(lower, _mm_set1_epi8('}')))));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
#else
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) {
    const unsigned char k = ClassOf(p[i]);
    if (k != kPlain && k != kSpace) m |= 1u << i;
  }
  return m;
#endif
}

// Follows the text from buf_[from] on. Reads up to 15 bytes past the end of buf_, within its
// capacity (Feed keeps the parser's padding there), and ignores them.
void ArrayScanner::Scan(size_t from) {
  const char* const base = buf_.data();
  const char* p = base + from;
  const char* const end = base + buf_.size();
  while (p < end) {
    switch (phase_) {
      case Phase::kFirst:
      case Phase::kNext: {
        const unsigned char k = ClassOf(*p);
        if (k == kSpace) {
          ++p;
          continue;
        }
        if (k == kComma || (k == kClose && (*p == '}' || phase_ == Phase::kNext))) {
          fault_ = true;  // a missing element
          return;
        }
        if (k == kClose) {  // "[]"
          run_end_ = static_cast<size_t>(p - base);
          phase_ = Phase::kAfter;
          ++p;
          continue;
        }
        phase_ = Phase::kElement;
        continue;
      }
      case Phase::kElement: {
        bool left = false;  // the element ended
        while (!left && p < end) {
          const size_t avail = static_cast<size_t>(end - p);
          const size_t width = avail < 16 ? avail : 16;
          uint32_t mask = Interesting(p);
          if (width < 16) mask &= (1u << width) - 1;
          if (escape_) {  // the byte after a backslash at the end of the last block
            escape_ = false;
            mask &= ~1u;
          }
          while (mask != 0) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            const char c = p[i];
            if (in_string_) {
              if (c == '"') {
                in_string_ = false;
              } else if (c == '\\') {
                if (i + 1 < width) {
                  mask &= ~(1u << (i + 1));
                } else {
                  escape_ = true;
                }
              }
              continue;  // brackets and commas inside strings are text
            }
            if (c == '"') {
              in_string_ = true;
            } else if (c == '[' || c == '{') {
              ++depth_;
            } else if (c == ']' || c == '}') {
              if (depth_ > 0) {
                --depth_;
                continue;
              }
              if (c == '}') {
                fault_ = true;  // closes what was not opened
                return;
              }
              run_end_ = static_cast<size_t>(p + i - base);
              phase_ = Phase::kAfter;
              p += i + 1;
              left = true;
              break;
            } else if (c == ',' && depth_ == 0) {
              run_end_ = static_cast<size_t>(p + i - base);
              phase_ = Phase::kNext;
              p += i + 1;
              left = true;
              break;
            }
          }
          if (!left) p += width;
        }
        continue;
      }
      case Phase::kAfter:
        if (!IsSpace(*p)) {
          fault_ = true;
          return;
        }
        ++p;
        continue;
      default:
        return;
    }
  }
}

// Decodes the complete elements of the region, buf_[1, run_end_), as one bracketed run.
void ArrayScanner::DecodeRun() {
  const size_t len = run_end_ + 1;
  const char saved = buf_[run_end_];
  buf_[run_end_] = ']';
  bool stray = !simdjson::validate_utf8(buf_.data() + 1, run_end_ - 1);
  const size_t before = ops_.size(list_);
  DecodeState st("");
  const error_code e =
      WalkText(std::string_view(buf_.data(), len), buf_.capacity(), ops_.append, st);
  buf_[run_end_] = saved;
  if (e) {
    code_ = e;
    StartChecking();
    return;
  }
  if (st.err && !mismatch_) mismatch_ = st.err;
  if ((stray || st.grammar_refuses) && !early_ && !checker_) {
    // The run decodes (stray bytes read as U+FFFD, say), but the whole text's grammar check
    // stops in it: should a fault follow, that is the one reported. It is placed from here
    // on, with the bytes that follow.
    const std::string_view prefix = region_first_ ? kFirstPrefix : kLaterPrefix;
    checker_ = std::make_unique<Checker>(static_cast<long long>(region_) -
                                         static_cast<long long>(prefix.size()));
    if (checker_->Feed(prefix.data(), prefix.size()) ||
        checker_->Feed(buf_.data() + 1, buf_.size() - 1)) {
      early_ = checker_->error();
      checker_.reset();
    }
  }
  if (!sized_ && expected_ > 0) {
    // Size the list once from the first run's element length; the slack is address space
    // that is never touched unless the elements arrive.
    sized_ = true;
    const size_t n = ops_.size(list_) - before;
    if (n > 0 && expected_ > region_ + run_end_) {
      const double per = static_cast<double>(run_end_) / static_cast<double>(n);
      const auto est = static_cast<size_t>(static_cast<double>(expected_) / per * 1.125) + 16;
      if (est > ops_.size(list_)) ops_.reserve(list_, est);
    }
  }
  buf_.erase(1, run_end_);
  region_ += run_end_;
  region_first_ = false;
  run_end_ = 0;
}

Error ArrayScanner::Feed(std::string_view chunk) {
  const size_t at = received_;
  received_ += chunk.size();
  switch (phase_) {
    case Phase::kSettled:
      return err_;
    case Phase::kWhole:
      text_.append(chunk);
      return {};
    case Phase::kChecking:
      if (checker_->Feed(chunk.data(), chunk.size())) Settle(checker_->error());
      return err_;
    case Phase::kAfter:
      FeedEarly(chunk);
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (!IsSpace(chunk[i])) {
          TrailingFault(chunk[i], at + i);
          break;
        }
      }
      return err_;
    case Phase::kStart: {
      size_t i = 0;
      while (i < chunk.size() && IsSpace(chunk[i])) ++i;
      if (i == chunk.size()) {
        text_.append(chunk);
        return {};
      }
      if (chunk[i] != '[') {
        phase_ = Phase::kWhole;
        text_.append(chunk);
        return {};
      }
      std::string().swap(text_);
      phase_ = Phase::kFirst;
      region_ = at + i + 1;
      buf_.reserve(chunk.size() - i + simdjson::SIMDJSON_PADDING);
      buf_.assign(1, '[');  // not `= "["`, on which GCC 12 warns falsely (-Wrestrict)
      chunk.remove_prefix(i + 1);
      break;
    }
    default:
      FeedEarly(chunk);
      break;
  }
  const size_t from = buf_.size();
  buf_.reserve(from + chunk.size() + simdjson::SIMDJSON_PADDING);
  buf_.append(chunk);
  Scan(from);
  if (fault_) {
    code_ = simdjson::TAPE_ERROR;
    StartChecking();
    return err_;
  }
  if (run_end_ > 0) DecodeRun();
  if (phase_ == Phase::kAfter) std::string().swap(buf_);
  // A long run of bytes was held for one element; give the room back.
  if (buf_.capacity() > (size_t{4} << 20) && buf_.size() < buf_.capacity() / 4) {
    buf_.shrink_to_fit();
  }
  return err_;
}

void ArrayScanner::FeedEarly(std::string_view chunk) {
  if (checker_ && checker_->Feed(chunk.data(), chunk.size())) {
    early_ = checker_->error();
    checker_.reset();
  }
}

Error ArrayScanner::Finish() {
  switch (phase_) {
    case Phase::kSettled:
    case Phase::kWhole:
      return err_;
    case Phase::kStart:
      phase_ = Phase::kWhole;  // only whitespace: reported as the whole text would be
      return {};
    case Phase::kAfter:
      return mismatch_;
    case Phase::kChecking:
      Settle(checker_->Verdict(static_cast<error_code>(code_)));
      return err_;
    default:
      // The array never closed.
      code_ = simdjson::TAPE_ERROR;
      StartChecking();
      if (phase_ == Phase::kChecking) {
        Settle(checker_->Verdict(static_cast<error_code>(code_)));
      }
      return err_;
  }
}

}  // namespace service::util::json::detail
