#include "service/util/gofmt/gofmt.h"

#include <charconv>
#include <cmath>

namespace service::util::gofmt::detail {

namespace {

// The shortest digits that read back to `v`, in exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.0001").
template <typename F>
void AppendShortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci);
    return;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fend);
}

}  // namespace

void AppendDouble(std::string& out, double v) { AppendShortest(out, v); }
void AppendFloat(std::string& out, float v) { AppendShortest(out, v); }

void AppendValue(std::string& out, const json::Value& v, bool plus) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    // A generic value holds decoded JSON, whose numbers are all 64-bit floats to the
    // formatter: 1000000 prints as 1e+06, as it does for any decoded answer.
    case boost::json::kind::int64:
      AppendDouble(out, static_cast<double>(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      AppendDouble(out, static_cast<double>(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      out.append(v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::sort(items.begin(), items.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key());
        out.push_back(':');
        AppendValue(out, kv->value(), plus);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace service::util::gofmt::detail
