// Fixture loading shared by the module's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "software_robot/model.h"

namespace software_robot::testing {

inline std::string ReadTestdata(const std::string& name) {
  return base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/" + name).value_or("");
}

// The valid invoice robot: three states, six elements, three transitions, one operation.
inline Definition InvoiceRobot() {
  auto def = DecodeDefinition(ReadTestdata("invoice_robot.json"), base::json::Members::kStrict);
  EXPECT_TRUE(def.has_value()) << def.error().text();
  return def.value_or(Definition{});
}

// An empty want means success; otherwise the error's whole text.
template <class T>
void ExpectOutcome(const base::Result<T>& got, std::string_view want) {
  if (want.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().text();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), want);
  }
}

}  // namespace software_robot::testing
