// UTF-8 encoding of one code point, shared by the formatters and the text readers.
#pragma once

#include <string>

namespace service::util::gofmt {

// Appends r as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace service::util::gofmt
