// Test support only (included by *_test.cpp files): the public JSON parsing suite where it
// lies (../shared/testdata/json-test-suite from the project root) and what a reader must
// do with each of its documents: "y_" read, "n_" refuse, "i_" either, never crash or hang;
// the transform documents are all read.
//   auto suite = base::json::suite::Load();
//   if (suite.empty()) GTEST_SKIP() << base::json::suite::kAbsent;
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.h"

#ifndef TESSIVA_SOURCE_DIR
#error "json_suite_testing.h is for tests only"
#endif

namespace base::json::suite {

inline constexpr std::string_view kAbsent =
    "the JSON parsing suite is not at ../shared/testdata/json-test-suite: skipped";

enum class Verdict { kAccept, kRefuse, kEither };

struct Document {
  std::string name;  // "test_parsing/y_array_empty.json"
  std::string path;
  std::string text;
  Verdict verdict = Verdict::kEither;
};

inline std::filesystem::path Dir() {
  return std::filesystem::path(TESSIVA_SOURCE_DIR) / "../shared/testdata/json-test-suite";
}

// Every document of test_parsing and test_transform, in name order; empty when the suite
// is not there.
inline std::vector<Document> Load() {
  std::vector<Document> out;
  for (const char* folder : {"test_parsing", "test_transform"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir() / folder, ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      auto text = base::ReadFile(e.path().string());
      if (!text) continue;
      const std::string file = e.path().filename().string();
      Verdict v = Verdict::kAccept;  // the transform documents are all JSON
      if (std::string_view(folder) == "test_parsing") {
        v = file.starts_with("y_")   ? Verdict::kAccept
            : file.starts_with("n_") ? Verdict::kRefuse
                                     : Verdict::kEither;
      }
      out.push_back({std::string(folder) + "/" + file, e.path().string(), std::move(*text), v});
    }
  }
  std::sort(out.begin(), out.end(), [](const Document& a, const Document& b) { return a.name < b.name; });
  return out;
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
