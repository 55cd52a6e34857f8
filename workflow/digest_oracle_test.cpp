// Digest and comparable JSON checked against an independent python3 encoder that
// generates random definitions in loose JSON forms (testdata/definition_oracle.py).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "workflow/definition.h"
#include "workflow/validate.h"

namespace workflow {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// TESSIVA_ORACLE_SEED / TESSIVA_ORACLE_COUNT widen a local run; the defaults keep CI short.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

TEST(DigestOracle, AgreesOnRandomDefinitions) {
  ASSERT_TRUE(std::filesystem::exists(kPython)) << "the oracle needs " << kPython;
  base::ProcessOptions options;
  options.program = kPython;
  const std::string seed = EnvOr("TESSIVA_ORACLE_SEED", "20261215");
  const std::string count = EnvOr("TESSIVA_ORACLE_COUNT", "400");
  options.args = {std::string(TESSIVA_TESTDATA_DIR) + "/definition_oracle.py", seed, count};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto run = base::RunProcess(options, ctx);
  ASSERT_TRUE(run.has_value()) << run.error().text();
  ASSERT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data;

  size_t cases = 0;
  std::string_view out = run->stdout_data;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.empty()) continue;
    auto c = base::json::Read(line);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    const std::string& input = *c->AsObject().FindString("input");
    const std::string& digest = *c->AsObject().FindString("digest");
    const std::string& comparable = *c->AsObject().FindString("comparable");
    ++cases;

    auto def = DecodeDefinition(input);
    ASSERT_TRUE(def.has_value()) << def.error().text() << "\n" << input;
    auto d = Digest(*def);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*d, digest) << "case " << cases << "\n" << input << "\nrecord: " << *EncodeDefinition(*def);
    auto cj = PreparedDefinitionComparableJSON(*def);
    ASSERT_TRUE(cj.has_value()) << cj.error().text();
    EXPECT_EQ(*cj, comparable) << "case " << cases << "\n" << input;
    // Random definitions are mostly invalid; validation must still finish cleanly.
    const ValidationResult r = Validate(*def);
    EXPECT_EQ(r.valid, r.issues.empty());
    if (HasFailure()) break;
  }
  EXPECT_EQ(std::to_string(cases), count);
}

}  // namespace
}  // namespace workflow
