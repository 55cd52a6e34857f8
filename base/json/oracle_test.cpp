// Compares the record form with an independent python3 encoder over random values.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/process.h"

namespace base::json {
namespace {

// Turns two hex digits at a time into one byte, so "4a7" gives the single byte 0x4a and the odd
// last digit is dropped. A pair that does not start with a hex digit becomes a zero byte, because
// from_chars then leaves b as it was.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    unsigned b = 0;
    std::from_chars(h.data() + i, h.data() + i + 2, b, 16);
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte from 0x80 on would give a negative index
  // into kDigits.
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Builds the value that a description stands for, where a description is an array of a tag and,
// except for "z", a payload. Containers recurse: ["a",[["z"],["b",true]]] becomes [null,true].
Value Build(const Value& d) {
  const Array& a = d.AsArray();
  const std::string& tag = a[0].AsString();
  if (tag == "z") return Value();
  if (tag == "b") return Value(a[1].AsBool());
  // The integer travels as a string and is parsed straight into 64 bits, so it never passes
  // through a double on its way to Value.
  if (tag == "i") {
    int64_t i = 0;
    const std::string& s = a[1].AsString();
    std::from_chars(s.data(), s.data() + s.size(), i);
    return Value(i);
  }
  // This number is built from a double, while the "t" case below hands the literal's text to
  // Number.
  if (tag == "d") return Value(std::strtod(a[1].AsString().c_str(), nullptr));
  if (tag == "t") return Value(Number::FromText(a[1].AsString()));
  if (tag == "s") return Value(Unhex(a[1].AsString()));
  if (tag == "a") {
    Array out;
    for (const Value& e : a[1].AsArray()) out.push_back(Build(e));
    return Value(std::move(out));
  }
  // Reached by every tag not matched above. The payload is a list of pairs, each a name in hex and
  // the description of its value.
  Object out;
  for (const Value& m : a[1].AsArray())
    out.AppendUnique(Unhex(m.AsArray()[0].AsString()), Build(m.AsArray()[1]));
  return Value(std::move(out));
}

// Runs the python3 oracle with (seed, count, mode...) and hands back what it printed.
::testing::AssertionResult RunOracle(std::vector<std::string> args, std::string* out) {
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python))
    return ::testing::AssertionFailure()
           << "python3 is needed at " << python << " (scripts/setup installs it)";
  ProcessOptions o;
  o.program = python;
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/record_form_oracle.py"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = RunProcess(o, Context::Background());
  if (!r) return ::testing::AssertionFailure() << r.error().text();
  if (!r->Success()) return ::testing::AssertionFailure() << r->Describe() << "\n" << r->stderr_data;
  *out = std::move(r->stdout_data);
  return ::testing::AssertionSuccess();
}

TEST(OracleTest, RecordFormAgreesWithPythonEncoder) {
  std::string printed;
  ASSERT_TRUE(RunOracle({"20261215", "4000"}, &printed));

  std::istringstream lines(printed);
  std::string line;
  int n = 0, mismatches = 0;
  while (std::getline(lines, line)) {
    // A line holds the description, a tab and the expected bytes in hex. Hex keeps tabs and
    // newlines in the expected text from breaking the split.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    auto desc = Read(std::string_view(line).substr(0, tab));
    ASSERT_TRUE(desc) << desc.error().text();
    const Value v = Build(*desc);
    auto got = Write(v);
    ASSERT_TRUE(got) << got.error().text();
    const std::string want = Unhex(std::string_view(line).substr(tab + 1));
    // The count goes up on each difference, but only the first five are printed; the check after
    // the loop still sees the total.
    if (*got != want && ++mismatches <= 5) {
      ADD_FAILURE() << "description " << line.substr(0, tab) << "\n ours:   " << *got
                    << "\n python: " << want;
    }
    // Write → read → write is byte-stable once invalid bytes have become U+FFFD and
    // integers built in memory have been read back as 64-bit floats.
    auto back = Read(*got);
    ASSERT_TRUE(back) << back.error().text() << " in " << *got;
    auto again = Write(*back);
    ASSERT_TRUE(again);
    // Both searches look at plain text: the six characters of the escape in the output, and the
    // integer tag at any depth of the description.
    if (got->find("\\ufffd") == std::string::npos && line.find("[\"i\"") == std::string::npos) {
      EXPECT_EQ(*again, *got) << Hex(*got);
    }
    // Holds for the lines skipped above too: after one read and write, the form must stop
    // changing.
    auto third = Write(*Read(*again));
    EXPECT_EQ(*third, *again);
    ++n;
  }
  // Without this, an oracle that printed nothing would pass with zero mismatches.
  EXPECT_EQ(n, 4000);
  EXPECT_EQ(mismatches, 0);
}

// Canonical form and raw compaction of random JSON texts (white space, escapes, number
// literals, repeated keys, invalid UTF-8).
TEST(OracleTest, CanonicalAndRawFormsAgreeWithPython) {
  std::string printed;
  ASSERT_TRUE(RunOracle({"4242", "3000", "texts"}, &printed));
  std::istringstream lines(printed);
  std::string line;
  int n = 0, mismatches = 0;
  while (std::getline(lines, line)) {
    // One check on t2 covers both tabs: if the first is missing, t1 + 1 wraps to 0 and the second
    // search fails as well.
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos);
    const std::string text = Unhex(std::string_view(line).substr(0, t1));
    const std::string canonical = Unhex(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    const std::string compact = Unhex(std::string_view(line).substr(t2 + 1));
    auto c = Canonicalize(text);
    ASSERT_TRUE(c) << c.error().text() << " in " << text;
    auto raw = CompactRaw(text);
    ASSERT_TRUE(raw) << raw.error().text() << " in " << text;
    if ((*c != canonical || *raw != compact) && ++mismatches <= 5) {
      ADD_FAILURE() << "text " << text << "\n ours canonical:   " << *c
                    << "\n python canonical: " << canonical << "\n ours compact:     " << *raw
                    << "\n python compact:   " << compact;
    }
    // Compacting must not alter the canonical form, and canonicalizing twice must equal doing it
    // once.
    EXPECT_EQ(*Canonicalize(*raw), *c);
    EXPECT_EQ(*Canonicalize(*c), *c);
    ++n;
  }
  EXPECT_EQ(n, 3000);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace base::json
