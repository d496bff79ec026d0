// The order the codec writes an object's members in, for every text made of a JSON object
// (the wire form, and the "%v" form in gofmt.h): ascending byte order of the keys.
#pragma once

#include <boost/json/object.hpp>
#include <vector>

namespace service::util::json {

// The members of `obj` in ascending byte order of their keys (valid while `obj` lives).
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& obj);

}  // namespace service::util::json
