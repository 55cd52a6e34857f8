// The public JSON Schema Test Suite, every case outside the optional/ folders, with its
// remote schemas served from the suite's own folder and the 2019-09 and 2020-12
// meta-schemas from copies beside the tests (no network).
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"

namespace base::jsonschema {
namespace {

namespace fs = std::filesystem;

// Each dialect becomes one parameterized test, which hands its folders to RunDraft and judges the
// tallies that come back. RunDraft compiles each group's schema once, with a RemotesFolder
// answering references from disk, then validates the group's cases against it. A refused schema
// goes through RefusedForNetwork, which decides whether its cases count as passes or failures.
// Drafts 4, 6 and 7 come from this system folder, the two later dialects from the shared folder
// beside the source tree.
const fs::path kDebianSuite = "/usr/share/json-schema-test-suite";
const fs::path kSharedSuite = fs::path(TESSIVA_SOURCE_DIR) / "../shared/testdata/json-schema-test-suite";
constexpr std::string_view kRemoteBase = "http://localhost:1234/";

// Drops the reason for a failed read, since Load can only answer with text or nothing.
std::optional<std::string> ReadFile(const fs::path& p) {
  auto text = base::ReadFile(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The dialects' published meta-schemas, kept beside the tests.
const fs::path kMetaSchemas = fs::path(TESSIVA_SOURCE_DIR) / "base/jsonschema/testdata/metaschemas";
constexpr std::string_view kMetaSchemaBase = "https://json-schema.org/draft/";

// The rest of uri after base, or nothing when it lies elsewhere or climbs out.
std::optional<std::string> PathUnder(std::string_view uri, std::string_view base) {
  if (!uri.starts_with(base)) return std::nullopt;
  std::string rest(uri.substr(base.size()));
  // The test is for two dots anywhere, so a name like a..b.json is turned away too. An empty rest
  // would name the folder itself.
  if (rest.empty() || rest.find("..") != std::string::npos) return std::nullopt;
  return rest;
}

// Answers http://localhost:1234/<path> from the suite's remotes folder, and the 2019-09
// and 2020-12 meta-schemas from their copies.
class RemotesFolder : public DocumentSource {
 public:
  explicit RemotesFolder(fs::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> Load(std::string_view uri) const override {
    // A remote that is not on disk ends the lookup here as nullopt.
    if (auto rest = PathUnder(uri, kRemoteBase)) return ReadFile(dir_ / *rest);
    if (auto rest = PathUnder(uri, kMetaSchemaBase)) {
      // The rest 2020-12/schema becomes draft2020-12/schema.json under kMetaSchemas.
      if (rest->starts_with("2019-09/") || rest->starts_with("2020-12/"))
        return ReadFile(kMetaSchemas / ("draft" + *rest + ".json"));
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
};

// A schema refused only for naming a document on the network passes: nothing is fetched.
bool RefusedForNetwork(const Error& e) {
  const std::string& t = e.text();
  auto at = t.find("reference to another document \"");
  if (at == std::string::npos) return false;
  // 31 is the length of the searched phrase with its opening quote, so the comparison starts at
  // the URI. The number must change with the phrase. A localhost:1234 URI gives false, so a
  // missing suite remote is reported as a failure.
  return t.compare(at + 31, kRemoteBase.size(), kRemoteBase) != 0;
}

struct SuiteResult {
  size_t cases = 0;
  size_t network = 0;  // passed because their schema names a document on the network
  std::vector<std::string> failures;
};

// Problems are gathered in the result instead of stopping the run, so one bad file or schema does
// not hide the others.
SuiteResult RunDraft(const fs::path& tests, const fs::path& remotes, Draft draft) {
  SuiteResult r;
  RemotesFolder source(remotes);
  std::vector<fs::path> files;
  // The iterator does not descend, which is what leaves out the optional/ folder.
  for (const auto& e : fs::directory_iterator(tests)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps the failure list in the same order between runs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = ReadFile(f);
    auto groups = text ? base::json::Read(*text) : Result<base::json::Value>(Fail("unreadable"));
    if (!groups || !groups->IsArray()) {
      r.failures.push_back(f.filename().string() + ": cannot be read");
      continue;
    }
    for (const auto& g : groups->AsArray()) {
      const auto* go = g.IfObject();
      const auto* schema = go ? go->Find("schema") : nullptr;
      const auto* cases = go ? go->FindArray("tests") : nullptr;
      const auto* gdesc = go ? go->FindString("description") : nullptr;
      if (!schema || !cases) continue;
      std::string where = f.filename().string() + " / " + (gdesc ? *gdesc : "?");
      // A refused schema is kept, not reported here, so that it is charged to each case of the
      // group below. The source is passed by pointer and outlives every compiled schema in the
      // loop.
      auto compiled = CompileValue(*schema, {.default_draft = draft, .documents = &source});
      for (const auto& c : *cases) {
        const auto* co = c.IfObject();
        const auto* data = co ? co->Find("data") : nullptr;
        auto valid = co ? co->FindBool("valid") : std::nullopt;
        const auto* desc = co ? co->FindString("description") : nullptr;
        // This asks whether "valid" is present, not whether it is true; cases expecting false
        // still run.
        if (!data || !valid) continue;
        // Counted before the refusal check, so cases includes those in network.
        ++r.cases;
        std::string name = where + " / " + (desc ? *desc : "?");
        if (!compiled) {
          if (RefusedForNetwork(compiled.error())) {
            ++r.network;
          } else {
            r.failures.push_back(name + ": schema refused: " + compiled.error().text());
          }
          continue;
        }
        auto st = compiled->ValidateValue(*data);
        // On a mismatch, an expected true means validation failed and there is an error to print;
        // an expected false means it succeeded and there is none.
        if (st.has_value() != *valid) {
          r.failures.push_back(name + (*valid ? ": refused: " + st.error().text() : ": accepted"));
        }
      }
    }
  }
  return r;
}

struct DraftDir {
  const char* name;
  fs::path tests;
  fs::path remotes;
  Draft draft;
  bool meta_schemas_here = false;  // no case may pass by naming the network
};

class SuiteTest : public testing::TestWithParam<DraftDir> {};

TEST_P(SuiteTest, EveryRequiredCasePasses) {
  const DraftDir& d = GetParam();
  // Skipping also leaves the test before RunDraft, whose directory_iterator would throw on a
  // missing folder.
  if (!fs::is_directory(d.tests)) GTEST_SKIP() << "JSON Schema Test Suite not found at " << d.tests.string();
  SuiteResult r = RunDraft(d.tests, d.remotes, d.draft);
  // Without this, a folder holding no usable cases would pass with an empty failure list.
  EXPECT_GT(r.cases, 0u);
  if (d.meta_schemas_here) {
    EXPECT_EQ(r.network, 0u);
  }
  std::cout << d.name << ": " << r.cases << " cases, " << r.network
            << " passed as refused for naming a document on the network\n";
  std::string list;
  for (const auto& f : r.failures) list += "  " + f + "\n";
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " of " << r.cases << " cases fail:\n" << list;
}

// The names use underscores, as in draft2019_09, because GoogleTest allows only letters, digits
// and underscores in a parameter name.
INSTANTIATE_TEST_SUITE_P(
    Drafts, SuiteTest,
    testing::Values(DraftDir{"draft4", kDebianSuite / "tests/draft4", kDebianSuite / "remotes", Draft::k4},
                    DraftDir{"draft6", kDebianSuite / "tests/draft6", kDebianSuite / "remotes", Draft::k6},
                    DraftDir{"draft7", kDebianSuite / "tests/draft7", kDebianSuite / "remotes", Draft::k7},
                    DraftDir{"draft2019_09", kSharedSuite / "tests/draft2019-09", kSharedSuite / "remotes",
                             Draft::k2019_09, true},
                    DraftDir{"draft2020_12", kSharedSuite / "tests/draft2020-12", kSharedSuite / "remotes",
                             Draft::k2020_12, true}),
    [](const testing::TestParamInfo<DraftDir>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace base::jsonschema
