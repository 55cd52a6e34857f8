// Test helper: the public JSON parsing suite (base/testkit/json_suite.h reads it where it
// lies), and the suite documents whose verdict the legacy runtime's readers give otherwise
// than the suite's name says, each with the reader's rule that explains it. Shared by the readers' own tests
// and the shell socket's.
//   const auto suite = LoadJsonSuite();
//   if (suite.empty()) GTEST_SKIP() << kJsonSuiteAbsent;
//   for (const auto& d : suite) if (d.Valid()) EXPECT_TRUE(Read(d.text)) << d.name;
#pragma once

#include <string_view>
#include <vector>

#include "base/testkit/json_suite.h"

namespace legacy::xmbs::jsonsuite {

using SuiteDocument = base::testkit::JsonSuiteDocument;
inline constexpr std::string_view kJsonSuiteAbsent = base::testkit::kJsonSuiteAbsent;

// The documents of one folder of the suite (test_parsing or test_transform) in name
// order; empty when the suite is not there.
inline std::vector<SuiteDocument> LoadJsonSuite(std::string_view folder = "test_parsing") {
  return base::testkit::LoadJsonSuiteFolder(folder);
}

// How a reader is handed a document.
enum ReadAs : unsigned {
  kAlone = 1,         // the document by itself, with its length
  kAloneUpToNul = 2,  // the document by itself, as a NUL-terminated text
  kAsMember = 4,      // as a member's value inside a shell command's object
  kAsFrameBody = 8,   // as the whole body of a shell frame, where only an object is a command
};

struct SuiteException {
  std::string_view name;  // an n_ document that the reader takes
  std::string_view rule;  // the reader's rule that takes it
  unsigned read_as;       // the ways of handing it over in which the rule applies
};

// The library reader (Json::Reader with all its features, behind the bracket pre-check
// and the depth bound), and LightJson with it: n_ documents it takes. No y_ document is
// refused: none is nested past 512 levels.
inline constexpr std::string_view kAfterFirstValue = "the reader reads one value and nothing after it";
inline constexpr std::string_view kNumbers =
    "the reader takes a number's digits, point and exponent as they come (leading zeros, a bare minus, a "
    "point "
    "without digits)";
inline constexpr std::string_view kControlBytes = "the reader takes raw control bytes inside strings";
inline constexpr std::string_view kComments = "the reader takes comments";
inline constexpr SuiteException kLibraryReaderTakes[] = {
    {"n_array_comma_after_close.json", kAfterFirstValue, kAlone},
    {"n_multidigit_number_then_00.json", kAfterFirstValue, kAlone},
    {"n_object_trailing_comment_open.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_object_trailing_comment_slash_open.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_object_trailing_comment_slash_open_incomplete.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_object_with_trailing_garbage.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_string_with_trailing_garbage.json", kAfterFirstValue, kAlone},
    {"n_structure_array_trailing_garbage.json", kAfterFirstValue, kAlone},
    {"n_structure_double_array.json", kAfterFirstValue, kAlone},
    {"n_structure_number_with_trailing_garbage.json", kAfterFirstValue, kAlone},
    {"n_structure_object_with_trailing_garbage.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_structure_trailing_#.json", kAfterFirstValue, kAlone | kAsFrameBody},
    {"n_array_just_minus.json", kNumbers, kAlone | kAsMember},
    {"n_number_-01.json", kNumbers, kAlone | kAsMember},
    {"n_number_-2..json", kNumbers, kAlone | kAsMember},
    {"n_number_0.e1.json", kNumbers, kAlone | kAsMember},
    {"n_number_2.e+3.json", kNumbers, kAlone | kAsMember},
    {"n_number_2.e-3.json", kNumbers, kAlone | kAsMember},
    {"n_number_2.e3.json", kNumbers, kAlone | kAsMember},
    {"n_number_neg_int_starting_with_zero.json", kNumbers, kAlone | kAsMember},
    {"n_number_neg_real_without_int_part.json", kNumbers, kAlone | kAsMember},
    {"n_number_real_without_fractional_part.json", kNumbers, kAlone | kAsMember},
    {"n_number_with_leading_zero.json", kNumbers, kAlone | kAsMember},
    {"n_string_unescaped_newline.json", kControlBytes, kAlone | kAsMember},
    {"n_string_unescaped_tab.json", kControlBytes, kAlone | kAsMember},
    {"n_object_trailing_comment.json", kComments, kAlone | kAsMember | kAsFrameBody},
    {"n_structure_object_with_comment.json", kComments, kAlone | kAsMember | kAsFrameBody},
};

// RapidJSON as the legacy modules call it (Document::Parse, any of their flags): n_
// documents it takes, by rules of the library itself that the modules keep; harmless, as
// the bytes it passes over carry no value.
inline constexpr SuiteException kRapidJsonTakes[] = {
    {"n_multidigit_number_then_00.json", "the library reads a NUL byte as the end of the text",
     kAlone | kAloneUpToNul},
    {"n_structure_incomplete_UTF8_BOM.json",
     "given a length, the library drops each byte of a UTF-8 byte-order mark at the start on its own, so a "
     "partial mark too",
     kAlone},
};

// The rule by which reader takes an n_ document handed over as read_as, or empty.
template <size_t N>
std::string_view TakenBy(const SuiteException (&exceptions)[N], std::string_view name, ReadAs read_as) {
  for (const SuiteException& e : exceptions)
    if (e.name == name && (e.read_as & read_as) != 0) return e.rule;
  return {};
}

}  // namespace legacy::xmbs::jsonsuite
