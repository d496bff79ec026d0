/*
 * Picks a media type from the leading bytes of a body through a fixed series of tests in which the
 * first match decides. DetectContentType cuts the view to the sniffing window, then tries markup,
 * document prefixes, byte order marks, masked patterns, exact signatures, the MP4 box and finally
 * plain text. The order matters: signatures such as "%PDF-" or "GIF89a" are printable, so the text
 * test has to come after them.
 */
#include "service/api/sniff.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace service::api {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
// The byte required right after a tag name. It keeps "<A" from matching "<ABBR>", and it also
// means that "<BR/>" is not recognised.
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// A byte pattern under a mask, optionally after leading white space.
struct Masked {
  // mask must be at least as long as pat, since matching indexes both by the position in pat.
  // Where both hold a zero byte, any input byte is accepted.
  std::string_view mask, pat;
  bool skip_ws;
  std::string_view type;
};

bool MatchMasked(const Masked& m, std::string_view data) {
  if (m.skip_ws) {
    while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  }
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag opener, case-blind, after white space, followed by a space or ">".
bool MatchHTML(std::string_view tag, std::string_view data) {
  while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  // The extra byte is the terminator read at the end, so "<html" with nothing after it is no
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 folds a letter to upper case: 'd' (0x64) becomes 'D' (0x44). Other tag
    // characters, such as '<' or '1', must match exactly, and table entries have to be written in
    // upper case.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

bool StartsWith(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The box has to lie within the view, which DetectContentType has already cut, so one larger
  // than 512 bytes fails here.
  if (d.size() < box || box % 4 != 0 || box < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8. A box size of 24 compares offsets 8, 16 and 20;
  // three bytes are enough, so "mp41" and "mp42" both pass.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a binary control byte occurs.
bool IsText(std::string_view d) {
  for (unsigned char b : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, as is everything
    // from 0x20 up, so UTF-8 passes without being validated. Empty input counts as text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  for (auto tag : kHTMLTags) {
    if (MatchHTML(tag, data)) return "text/html; charset=utf-8";
  }
  {
    // A separate view, because the signature tests below are anchored at the first byte of data,
    // white space included.
    std::string_view d = data;
    while (!d.empty() && IsWS(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
    if (d.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xFE\xFF"sv) || StartsWith(data, "\xFF\xFE"sv)) {
    return "text/plain; charset=utf-16" + std::string(data[0] == '\xFE' ? "be" : "le");
  }
  if (StartsWith(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  // The sv suffix keeps zero bytes in the length; a plain literal converted to a string_view would
  // end at the first one. \x41 spells the letter A because a hex escape swallows every hex digit
  // after it. In the RIFF and FORM rows the four zero mask bytes step over the chunk size.
  static const Masked kMasked[] = {
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
       "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
       false, "application/vnd.ms-fontobject"},
  };
  struct Exact {
    std::string_view sig, type;
  };
  static const Exact kExact[] = {
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
  };
  for (const auto& m : kMasked) {
    if (MatchMasked(m, data)) return std::string(m.type);
  }
  for (const auto& e : kExact) {
    if (StartsWith(data, e.sig)) return std::string(e.type);
  }
  if (IsMP4(data)) return "video/mp4";
  if (IsText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace service::api
