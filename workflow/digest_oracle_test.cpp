// Digest and comparable JSON checked against an independent python3 encoder that
// generates random definitions in loose JSON forms (testdata/definition_oracle.py).
#include <gtest/gtest.h>

#include <string>

#include "workflow/definition.h"
#include "workflow/oracle_test_fixture.h"
#include "workflow/validate.h"

namespace workflow {
namespace {

// TESSIVA_ORACLE_SEED / TESSIVA_ORACLE_COUNT widen a local run; the defaults keep CI short.
TEST(DigestOracle, AgreesOnRandomDefinitions) {
  const std::string count = oraclefix::Count("400");
  size_t cases = 0;
  oraclefix::ForEachCase("definition_oracle.py", "20261215", count, {}, [&](const base::json::Object& c) {
    const std::string& input = *c.FindString("input");
    const std::string& digest = *c.FindString("digest");
    const std::string& comparable = *c.FindString("comparable");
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
  });
  EXPECT_EQ(std::to_string(cases), count);
}

}  // namespace
}  // namespace workflow
