// Writing JSON in the adapter's forms. The record form is the one every digest, seal and
// fingerprint rests on (see README.md): free-form object keys in ascending byte order at
// every depth, the HTML and line-separator escapes, \ufffd per invalid UTF-8 byte and
// numbers in their shortest round-trip form. The canonical form sorts every object and
// keeps number literals.
//   auto bytes = base::json::Write(value);            // record form
//   auto canon = base::json::Canonicalize(*bytes);    // canonical form of those bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace base::json {

// Record form of a free-form value (no white space, no trailing newline). Objects that
// keep their order (a record carried in the value, see ToValue) are written as they
// stand; every other object sorted.
[[nodiscard]] Result<std::string> Write(const Value& value);
// As Write, appended to out; on failure out holds a partial text.
[[nodiscard]] Status WriteTo(std::string& out, const Value& value);

// Members in their stored order and numbers as their literal text; strings by the record
// form's escapes. Used where a value must be given back as it was (raw members built in
// memory). Fails only on a non-finite double.
[[nodiscard]] Result<std::string> WriteAsIs(const Value& value);

// Canonical form: record form, read back keeping number literals, written again with the
// members of every object in ascending byte order of their keys.
[[nodiscard]] Result<std::string> WriteCanonical(const Value& value);
// Canonical form of JSON text (one value; escapes normalised, literals kept).
[[nodiscard]] Result<std::string> Canonicalize(std::string_view json);

// Two-space indented form of a value's record form ("key": value, one member a line).
[[nodiscard]] Result<std::string> WriteIndented(const Value& value);
// Indents compact or spaced JSON text of one value the same way.
[[nodiscard]] Result<std::string> Indent(std::string_view json, std::string_view indent = "  ");

// A raw JSON member in the record form: white space between tokens removed, \u003c \u003e
// \u0026 \u2028 \u2029 applied inside strings, everything else kept. Invalid JSON fails
// with kRawInvalid.
[[nodiscard]] Result<std::string> CompactRaw(std::string_view raw);
[[nodiscard]] Status AppendRaw(std::string& out, std::string_view raw);

// Building blocks for record codecs; each appends to out.
// A quoted string with the record form's escapes.
void AppendString(std::string& out, std::string_view s);
// A 64-bit float: shortest round trip, plain for 0 and 1e-6 <= |x| < 1e21, else
// exponent form (1e-7, 1e+21, 1.5e-7); -0 is "-0". Non-finite fails (kNumberNotFinite).
[[nodiscard]] Status AppendDouble(std::string& out, double d);
void AppendInt(std::string& out, int64_t i);
void AppendUint(std::string& out, uint64_t u);
// A free-form value / object in the record form as a record's field holds it: every
// object sorted, kept order or not, so a record's bytes (and a digest over them) depend
// on its values alone.
[[nodiscard]] Status AppendValue(std::string& out, const Value& v);
[[nodiscard]] Status AppendObject(std::string& out, const Object& o);
// A number by its origin (see Number): kText and kDouble as a 64-bit float, integers in
// decimal, kLiteral as its text (checked).
[[nodiscard]] Status AppendNumber(std::string& out, const Number& n);

}  // namespace base::json
