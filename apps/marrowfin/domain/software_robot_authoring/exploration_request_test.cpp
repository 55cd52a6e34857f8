#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

systemExplorationRequest requestValid() {
  systemExplorationRequest r;
  r.Schema = std::string(kSystemExplorationRequestSchema);
  r.ApplicationID = "lunari_software_robot";
  r.TargetOrigin = "http://127.0.0.1:8080";
  r.StartURL = "http://127.0.0.1:8080/login?next=/orders";
  r.TargetGrantID = "grant-1";
  r.Parameters = j::Object{{"account", "alice"}, {"start_url", "x"}};
  r.ParameterDefinitions = std::vector<webParameterDefinition>{{"account", "login account"}};
  r.MaximumSteps = 40;
  r.MaximumStates = 2400;
  r.ExplorationScope = "orders";
  return r;
}

TEST(ExplorationRequest, Rules) {
  struct Case {
    const char* name;
    std::function<void(systemExplorationRequest&)> change;
    std::string code;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"empty parameters without definitions",
       [](auto& r) {
         r.Parameters = j::Object{};
         r.ParameterDefinitions.reset();
       },
       ""},
      {"other schema", [](auto& r) { r.Schema = "v0"; }, std::string(kExplorationRequestInvalid)},
      {"other application", [](auto& r) { r.ApplicationID = "x"; }, std::string(kExplorationRequestInvalid)},
      {"blank scope", [](auto& r) { r.ExplorationScope = "  "; }, std::string(kExplorationRequestInvalid)},
      {"blank grant", [](auto& r) { r.TargetGrantID = ""; }, std::string(kExplorationRequestInvalid)},
      {"no parameters", [](auto& r) { r.Parameters.reset(); }, std::string(kExplorationRequestInvalid)},
      {"origin without scheme", [](auto& r) { r.TargetOrigin = "127.0.0.1:8080"; },
       std::string(kExplorationOriginInvalid)},
      {"start on another port", [](auto& r) { r.StartURL = "http://127.0.0.1:8081/"; },
       std::string(kExplorationOriginInvalid)},
      {"start on another scheme", [](auto& r) { r.StartURL = "https://127.0.0.1:8080/"; },
       std::string(kExplorationOriginInvalid)},
      {"relative start", [](auto& r) { r.StartURL = "/login"; }, std::string(kExplorationOriginInvalid)},
      {"scheme case differs", [](auto& r) { r.StartURL = "HTTP://127.0.0.1:8080/"; }, ""},
      {"user information before the host", [](auto& r) { r.StartURL = "http://u@127.0.0.1:8080/"; }, ""},
      {"steps 0", [](auto& r) { r.MaximumSteps = 0; }, std::string(kExplorationLimitInvalid)},
      {"states 2401", [](auto& r) { r.MaximumStates = 2401; }, std::string(kExplorationLimitInvalid)},
      {"parameter without definition", [](auto& r) { r.ParameterDefinitions->clear(); },
       std::string(kExplorationParameterDefinitionsInvalid)},
      {"definition of a missing parameter",
       [](auto& r) {
         r.ParameterDefinitions->push_back({"password", "login password"});
       },
       std::string(kExplorationParameterDefinitionsInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemExplorationRequest r = requestValid();
    c.change(r);
    auto st = validateSystemExplorationRequest(r);
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.code);
    }
  }
  // A value of the wrong type makes the request undecodable.
  systemExplorationRequest decoded;
  EXPECT_FALSE(j::DecodeInto(R"({"schema":"x","maximum_steps":"40"})", decoded).has_value());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
