// Test helper: the JSON object a literal holds, for building inputs and expectations.
// Text that is not one JSON object fails the calling test and gives an empty object.
//   auto params = base::testkit::JsonObject(R"({"show_browser":true})");
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/reader.h"

namespace base::testkit {

inline base::json::Object JsonObject(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}

}  // namespace base::testkit
