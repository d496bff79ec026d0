// Decoding of XML answers into the destinations that JSON answers fill (records with a
// field table, lists, maps, json::Value, RawMessage and the scalars), so that a caller's
// result does not depend on the media type the platform chose.
//
// The root element stands for the whole value; its name is not checked. An element
// becomes, by the type of its destination:
//  - a string: its text (character data and CDATA sections, references resolved), as is;
//  - a number or a boolean: its text without surrounding white space, a number written
//    as JSON writes one, a boolean as true, false, 1 or 0; an empty element leaves the
//    value unchanged, as a JSON null does;
//  - a record: each attribute and child element whose name is a field's key (exactly, else
//    ignoring case, as for JSON) fills that field; other names and loose text are ignored.
//    A list field takes every element of its name, in order, one element each; for any
//    other field a repeated name is decoded again into the same field, like a repeated
//    JSON key;
//  - a map: an entry per distinct attribute or child element name, filled as a record's
//    field of that name would be;
//  - a list (the root, or an element of a list): one element per child element, whatever
//    its name;
//  - a json::Value: a string for an element with neither attributes nor child elements,
//    otherwise an object of its attributes and child elements by name (a repeated name gives
//    an array) with non-blank loose text under "#text"; a RawMessage gets that value's JSON.
// Names are compared without their namespace prefix; xmlns attributes are not data.
//
// Hostile input: a document type declaration is refused (so no entity is ever defined,
// let alone fetched), as is nesting deeper than kMaxXMLDepth elements; the body's size is
// bounded by the caller, as for JSON.
#pragma once

#include <string>
#include <string_view>

#include "service/util/error.h"
#include "service/util/json/target.h"

namespace service::api {

inline constexpr int kMaxXMLDepth = 1000;

// Decodes the XML document `body` into the destination behind `root`; `root_name` names the
// top record in messages. Like the JSON codec, a value that does not fit its destination is
// reported ("xml: cannot unmarshal ... into field R.key of type T") after the rest has been
// decoded; a document that does not parse, or is refused, fills nothing and sets *parsed to
// false (when given).
util::Error UnmarshalXML(std::string_view body, util::json::Target root,
                         const std::string& root_name, bool* parsed = nullptr);

}  // namespace service::api
