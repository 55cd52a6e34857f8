// Test support (for *_test.cpp files): the public JSON parsing suite, read where it lies
// beside the checkout (../shared/testdata/json-test-suite). A test_parsing document's
// verdict is in its name: "y_" a reader must take it, "n_" refuse it, "i_" either, never
// with a crash or a hang. The test_transform documents (big numbers, duplicate keys, odd
// escapes) are "either" here; a reader that promises more says so in its own test.
//   const auto suite = base::testkit::LoadJsonSuite();
//   if (suite.empty()) GTEST_SKIP() << base::testkit::kJsonSuiteAbsent;
//   for (const auto& d : suite) if (d.Valid()) EXPECT_TRUE(Read(d.text)) << d.Path();
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef TESSIVA_SOURCE_DIR
#error "base/testkit/json_suite.h is for tests only"
#endif

namespace base::testkit {

inline constexpr std::string_view kJsonSuiteAbsent =
    "the public JSON parsing suite is not at ../shared/testdata/json-test-suite: skipped";

enum class JsonVerdict { kAccept, kRefuse, kEither };

struct JsonSuiteDocument {
  std::string folder;  // "test_parsing" or "test_transform"
  std::string name;    // the file's name, "y_array_empty.json"
  std::string text;    // its bytes, exactly
  JsonVerdict verdict = JsonVerdict::kEither;

  std::string Path() const { return folder + "/" + name; }  // "test_parsing/y_array_empty.json"
  bool Valid() const { return verdict == JsonVerdict::kAccept; }
  bool Invalid() const { return verdict == JsonVerdict::kRefuse; }
};

inline std::filesystem::path JsonSuiteDir() {
  return (std::filesystem::path(TESSIVA_SOURCE_DIR) / "../shared/testdata/json-test-suite")
      .lexically_normal();
}

// The documents of one folder ("test_parsing" or "test_transform") in name order; empty
// when the folder is not there or a document cannot be read.
inline std::vector<JsonSuiteDocument> LoadJsonSuiteFolder(std::string_view folder) {
  std::vector<JsonSuiteDocument> out;
  const bool parsing = folder == "test_parsing";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(JsonSuiteDir() / folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return {};
    JsonVerdict verdict = JsonVerdict::kEither;
    if (parsing && name.starts_with("y_")) verdict = JsonVerdict::kAccept;
    if (parsing && name.starts_with("n_")) verdict = JsonVerdict::kRefuse;
    out.push_back({std::string(folder), name, std::move(text), verdict});
  }
  if (ec) return {};
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Both folders, test_parsing first; empty when either is missing.
inline std::vector<JsonSuiteDocument> LoadJsonSuite() {
  auto out = LoadJsonSuiteFolder("test_parsing");
  auto transform = LoadJsonSuiteFolder("test_transform");
  if (out.empty() || transform.empty()) return {};
  std::move(transform.begin(), transform.end(), std::back_inserter(out));
  return out;
}

// The text with JSON white space (space, tab, CR, LF) cut from both ends.
inline std::string TrimJsonWhiteSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

}  // namespace base::testkit
