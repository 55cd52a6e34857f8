// Test support only (included by *_test.cpp files): what base/json's readers do with the
// public JSON parsing suite (base/testkit/json_suite.h loads it) beyond the verdicts of its
// names: the "n_" documents that a reader of the first value only takes.
//   for (const auto& d : base::testkit::LoadJsonSuite())
//     if (base::json::suite::WholeFirstValue(d.Path())) EXPECT_TRUE(ReadFirst(d.text));
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/testkit/json_suite.h"

namespace base::json::suite {

using Document = base::testkit::JsonSuiteDocument;
using Verdict = base::testkit::JsonVerdict;
inline constexpr std::string_view kAbsent = base::testkit::kJsonSuiteAbsent;

// Every document of both folders; the transform documents are all JSON, which the
// readers here take (a value they would change is compared with python3's reading).
inline std::vector<Document> Load() {
  auto docs = base::testkit::LoadJsonSuite();
  for (auto& d : docs)
    if (d.folder == "test_transform") d.verdict = Verdict::kAccept;
  return docs;
}

// The "n_" documents a reader of the first value only reads: a whole value stands first,
// and the suite refuses them for what follows it (a second value, a stray bracket, a
// comment, garbage, a NUL), which such a reader leaves alone.
inline constexpr std::string_view kWholeFirstValue[] = {
    "test_parsing/n_array_comma_after_close.json",
    "test_parsing/n_array_extra_close.json",
    "test_parsing/n_multidigit_number_then_00.json",
    "test_parsing/n_object_trailing_comment.json",
    "test_parsing/n_object_trailing_comment_open.json",
    "test_parsing/n_object_trailing_comment_slash_open.json",
    "test_parsing/n_object_trailing_comment_slash_open_incomplete.json",
    "test_parsing/n_object_with_trailing_garbage.json",
    "test_parsing/n_string_with_trailing_garbage.json",
    "test_parsing/n_structure_array_trailing_garbage.json",
    "test_parsing/n_structure_array_with_extra_array_close.json",
    "test_parsing/n_structure_close_unopened_array.json",
    "test_parsing/n_structure_double_array.json",
    "test_parsing/n_structure_number_with_trailing_garbage.json",
    "test_parsing/n_structure_object_followed_by_closing_object.json",
    "test_parsing/n_structure_object_with_trailing_garbage.json",
    "test_parsing/n_structure_trailing_#.json",
};

inline bool WholeFirstValue(std::string_view name) {
  return std::find(std::begin(kWholeFirstValue), std::end(kWholeFirstValue), name) !=
         std::end(kWholeFirstValue);
}

}  // namespace base::json::suite
