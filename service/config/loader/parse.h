// Parsers of the configuration file formats. Every parser yields the same tree: a JSON
// object whose nested objects are sections, with arrays and scalars as leaves. Formats
// without types of their own (ini, properties, dotenv) yield strings; the decoder converts
// them leniently. Keys keep the file's spelling; LowerKeys makes matching case-blind.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/error.h"

namespace service::config::loader {

using Tree = boost::json::object;

// The formats in the order in which their extensions are tried when finding a file.
const std::vector<std::string>& SupportedFormats();
bool IsSupportedFormat(std::string_view format);

// Parses `text` as `format` (one of SupportedFormats()). Errors name the line where known.
util::Result<Tree> Parse(std::string_view format, std::string_view text);

util::Result<Tree> ParseJSON(std::string_view text);
util::Result<Tree> ParseYAML(std::string_view text);
util::Result<Tree> ParseTOML(std::string_view text);
util::Result<Tree> ParseINI(std::string_view text);
util::Result<Tree> ParseProperties(std::string_view text);
util::Result<Tree> ParseDotenv(std::string_view text);
util::Result<Tree> ParseHCL(std::string_view text);

// Returns `tree` with every object key lower-cased (ASCII), at every depth. Keys that
// differ only in case are one key: two sections merge, key by key; a section stays against
// a bare value; otherwise the later value wins.
Tree LowerKeys(const Tree& tree);

// Stores `value` under a dotted key ("http.port"), creating sections on the way. A name
// that is both a bare value and a section stays a section (the bare value is dropped,
// whichever comes first); a key with an empty part ("a..b", ".a", "a.") is left out. Fails
// only for a key of too many parts.
util::Error SetDotted(Tree& tree, std::string_view dotted_key, boost::json::value value);

}  // namespace service::config::loader
