// Test support: the public JSON parsing test suite, read where it lies beside the
// project (../shared/testdata/json-test-suite). Each document carries its verdict: 'y'
// must be accepted, 'n' refused, 'i' either, but never a crash or a hang; the
// test_transform documents (big numbers, duplicate keys, odd escapes) count as 'i'.
//   const auto suite = ReadJsonTestSuite(JsonTestSuiteDir(TESSIVA_SOURCE_DIR));
//   if (suite.empty()) GTEST_SKIP() << "no JSON test suite at " << JsonTestSuiteDir(TESSIVA_SOURCE_DIR);
#pragma once

#include <string>
#include <vector>

namespace tessicore::testkit {

struct JsonSuiteDocument {
  std::string name;  // the file name, e.g. "n_structure_incomplete_UTF8_BOM.json"
  std::string text;  // its bytes, exactly
  char verdict = 'i';
};

// The suite's folder for a checkout at `source_dir`.
std::string JsonTestSuiteDir(const std::string& source_dir);

// Every document of test_parsing and test_transform, ordered by name; empty when the
// folder is absent or unreadable.
std::vector<JsonSuiteDocument> ReadJsonTestSuite(const std::string& suite_dir);

// The document with JSON white space (space, tab, CR, LF) cut from both ends.
std::string TrimJsonWhiteSpace(const std::string& text);

}  // namespace tessicore::testkit
