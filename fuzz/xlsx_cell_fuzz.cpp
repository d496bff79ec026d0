// Arbitrary bytes as a cell's text (the first byte sets the size of the output pieces). The
// escaped form is the same written whole or piece by piece into a small output; it is text
// XML carries as it stands (UTF-8, no character XML forbids, no markup but the entities
// &lt; &gt; &amp;); and read back as a reader of the format reads it (entities, then the
// _xHHHH_ escapes) it is the text itself when that is UTF-8, else UTF-8 text of as many
// characters as CellCharacters counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/xlsx/cell_text.h"
#include "service/xlsx/sheet_writer.h"

namespace x = service::xlsx;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendUtf8(std::string& s, unsigned cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text a reader of the format finds in the element's content `xml`.
std::string ReadBack(std::string_view xml) {
  std::string text;
  for (std::size_t i = 0; i < xml.size();) {
    if (xml[i] == '&') {
      for (auto [entity, c] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}) {
        if (xml.substr(i).starts_with(entity)) {
          text += c;
          i += std::string_view(entity).size();
          break;
        }
      }
      continue;
    }
    text += xml[i++];
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && Hex(text[i + 2]) &&
        Hex(text[i + 3]) && Hex(text[i + 4]) && Hex(text[i + 5]) && text[i + 6] == '_') {
      AppendUtf8(out, static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16)));
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = x::kEscapedPerCharacter + data[0] % 32;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole(in.size() * x::kEscapedPerCharacter, '\0');
  auto done = x::EscapeCellText(in, whole.data(), whole.data() + whole.size());
  Check(done.read == in.size());
  whole.resize(static_cast<std::size_t>(done.end - whole.data()));

  std::string pieces;
  std::vector<char> buf(piece);
  for (std::string_view rest = in; !rest.empty();) {
    auto part = x::EscapeCellText(rest, buf.data(), buf.data() + buf.size());
    Check(part.read > 0);
    pieces.append(buf.data(), part.end);
    rest.remove_prefix(part.read);
  }
  Check(pieces == whole);

  Check(x::WellFormedUtf8(whole));
  Check(whole.find('<') == std::string::npos && whole.find('>') == std::string::npos);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto c = static_cast<unsigned char>(whole[i]);
    Check(c >= 0x20 || c == '\t' || c == '\n');
    const bool nonchar = whole.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                         whole.compare(i, 3, "\xEF\xBF\xBF") == 0;  // U+FFFE, U+FFFF
    Check(!nonchar);
  }

  const std::string back = ReadBack(whole);
  if (x::WellFormedUtf8(in)) {
    Check(back == in);
  } else {
    Check(x::WellFormedUtf8(back));
    Check(x::CellCharacters(back) == x::CellCharacters(in));
  }
  return 0;
}
