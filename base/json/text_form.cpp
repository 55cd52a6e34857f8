/*
 * Renders a value by recursive descent into one output string: DefaultText starts it and Append
 * adds each piece in turn. Numbers are split by origin, some going through the float form and the
 * rest out as their stored text. Strings and keys go in without quotes or escapes, so the result
 * is for reading and can't be parsed back.
 */
#include "base/json/text_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace base::json {

std::string DefaultFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over: "1e+06" is read from the 0
  // and gives 6, "1e-05" from the minus and gives -5.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (d != 0 && (exp < -4 || exp >= 6)) return std::string(sci);  // at least two exponent digits already
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

void Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("<nil>");
      return;
    case Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case Kind::kNumber: {
      const Number& n = v.AsNumber();
      // A number read from JSON counts as a float, so 1000000 comes out as "1e+06", while the same
      // number built as an integer stays "1000000".
      if (n.origin() == Number::Origin::kText || n.origin() == Number::Origin::kDouble) {
        out.append(DefaultFloatText(n.AsDouble()));
      } else {
        out.append(n.text());
      }
      return;
    }
    case Kind::kString:
      out.append(v.AsString());
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      // Pointers are sorted instead of members, so nothing is copied and the object keeps its own
      // order.
      std::vector<const Member*> ms;
      for (const Member& m : v.AsObject()) ms.push_back(&m);
      std::sort(ms.begin(), ms.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      out.append("map[");
      bool first = true;
      for (const Member* m : ms) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(m->key);
        out.push_back(':');
        Append(out, m->value);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string DefaultText(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string DefaultText(const Value* value) { return value ? DefaultText(*value) : "<nil>"; }

}  // namespace base::json
