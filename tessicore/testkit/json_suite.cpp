#include "tessicore/testkit/json_suite.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"

namespace tessicore::testkit {

namespace fs = std::filesystem;

std::string JsonTestSuiteDir(const std::string& source_dir) {
  return (fs::path(source_dir) / "../shared/testdata/json-test-suite").lexically_normal().string();
}

std::vector<JsonSuiteDocument> ReadJsonTestSuite(const std::string& suite_dir) {
  std::vector<JsonSuiteDocument> out;
  for (const char* folder : {"test_parsing", "test_transform"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(suite_dir) / folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
      auto text = base::ReadFile(entry.path().string());
      if (!text) return {};
      const bool parsing = std::string_view(folder) == "test_parsing";
      const char verdict = parsing && name.size() > 2 && name[1] == '_' ? name[0] : 'i';
      out.push_back(JsonSuiteDocument{name, std::move(*text), verdict});
    }
    if (ec) return {};
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string TrimJsonWhiteSpace(const std::string& text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace tessicore::testkit
