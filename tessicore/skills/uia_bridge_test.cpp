#include "tessicore/skills/uia_bridge.h"

#include <gtest/gtest.h>

#include "tessicore/desktop/fixture_desktop.h"

namespace tessicore {
namespace {

const std::string kFixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";
constexpr char kScope[] =
    R"("scope":{"native_window":1001,"expected_process_id":4242,"authorization_receipt":"r"})";

class UiaBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = desktop::FixtureDesktop::LoadFile(kFixture);
    ASSERT_TRUE(desktop) << desktop.error().text();
    adapter_ = std::make_shared<uia::SoftwareRobotUiaAdapter>(*desktop);
  }
  // The failure code, or "ok:" + output.
  std::string Call(const std::string& input, const std::string& token = "tok",
                   uia::SoftwareRobotUiaAdapter* adapter = nullptr) {
    SkillInvocation inv;
    inv.input = input;
    const SkillResult r = HandleUiaBridgeOperation(inv, token, adapter ? adapter : adapter_.get());
    if (r.status == "success") {
      EXPECT_EQ(r.message, "ok");
      return "ok:" + r.output;
    }
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.output, R"({"error_code":")" + r.message + "\"}");
    return r.message;
  }
  std::shared_ptr<uia::SoftwareRobotUiaAdapter> adapter_;
};

TEST_F(UiaBridgeTest, CheckOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::string token;
    std::string expected;
  } cases[] = {
      {"not json", "{", "tok", "software_robot_uia_bridge_input_invalid"},
      {"array", "[]", "tok", "software_robot_uia_bridge_input_invalid"},
      {"number", "7", "tok", "software_robot_uia_bridge_input_invalid"},
      {"trailing text", "{} x", "tok", "software_robot_uia_bridge_input_invalid"},
      {"malformed without token", "[]", "", "software_robot_uia_bridge_input_invalid"},
      {"no token configured", R"({"bridge_token":"","operation":"readiness"})", "",
       "software_robot_uia_bridge_token_not_configured"},
      {"empty input", "", "tok", "software_robot_uia_bridge_unauthorized"},
      {"number token", R"({"bridge_token":7,"operation":"readiness"})", "tok",
       "software_robot_uia_bridge_unauthorized"},
      {"case differs", R"({"bridge_token":"TOK","operation":"readiness"})", "tok",
       "software_robot_uia_bridge_unauthorized"},
      {"spaces", R"({"bridge_token":" tok","operation":"readiness"})", "tok",
       "software_robot_uia_bridge_unauthorized"},
      {"readiness", " {\"bridge_token\":\"tok\",\"operation\":\"readiness\"}\n", "tok",
       R"(ok:{"ready":true,"adapter":"windows_uia"})"},
      {"status without scope", R"({"bridge_token":"tok","operation":"recording_status"})", "tok",
       R"(ok:{"recording":false})"},
      {"capitalised name", R"({"bridge_token":"tok","operation":"Readiness"})", "tok",
       "software_robot_target_scope_invalid"},
      {"no name", R"({"bridge_token":"tok"})", "tok", "software_robot_target_scope_invalid"},
      {"no locator", std::string(R"({"bridge_token":"tok","operation":"x",)") + kScope + "}", "tok",
       "software_robot_uia_locator_required"},
      {"unknown", std::string(R"({"bridge_token":"tok","operation":"x","locator":{},)") + kScope + "}", "tok",
       "software_robot_uia_bridge_operation_unsupported"},
      {"drain checks the scope", R"({"bridge_token":"tok","operation":"recording_drain"})", "tok",
       "software_robot_target_scope_invalid"},
      {"drain without recording",
       std::string(R"({"bridge_token":"tok","operation":"recording_drain",)") + kScope + "}", "tok",
       "software_robot_recording_not_active"},
      {"observe without elements",
       std::string(R"({"bridge_token":"tok","operation":"observe","elements":{},)") + kScope + "}", "tok",
       "software_robot_observation_elements_required"},
      {"observe empty",
       std::string(R"({"bridge_token":"tok","operation":"observe","elements":[],)") + kScope + "}", "tok",
       R"(ok:{"present_elements":{}})"},
      // Nesting within the cap is an ordinary input; beyond it the input is refused
      // before the token is looked at.
      {"nested 500 deep",
       R"({"bridge_token":"tok","operation":"readiness","x":)" + std::string(500, '[') +
           std::string(500, ']') + "}",
       "tok", R"(ok:{"ready":true,"adapter":"windows_uia"})"},
      {"nested 513 deep", R"({"x":)" + std::string(512, '[') + std::string(512, ']') + "}", "tok",
       "software_robot_uia_bridge_input_invalid"},
      {"nested a million deep", R"({"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       "", "software_robot_uia_bridge_input_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.input, c.token), c.expected) << c.name;
  uia::SoftwareRobotUiaAdapter unavailable(nullptr);
  EXPECT_EQ(Call(R"({"bridge_token":"tok","operation":"readiness"})", "tok", &unavailable),
            "software_robot_uia_service_unavailable");
}

TEST_F(UiaBridgeTest, ScopeAndLocatorDecoding) {
  struct Case {
    const char* scope;
    bool valid;
  } cases[] = {
      {R"({"native_window":1001,"expected_process_id":4242,"authorization_receipt":"r"})", true},
      {R"({"native_window":"1001","expected_process_id":4242,"authorization_receipt":"r"})", false},
      {R"({"native_window":-1,"expected_process_id":4242,"authorization_receipt":"r"})", false},
      {R"({"native_window":1001.0,"expected_process_id":4242,"authorization_receipt":"r"})", false},
      {R"({"native_window":1e3,"expected_process_id":4242,"authorization_receipt":"r"})", false},
      {R"({"native_window":1001,"expected_process_id":4294967296,"authorization_receipt":"r"})", false},
      {R"({"native_window":1001,"expected_process_id":4242,"authorization_receipt":""})", false},
      {R"({"native_window":1001,"expected_process_id":4242,"authorization_receipt":"\u0000x"})", false},
  };
  for (const Case& c : cases) {
    const std::string out =
        Call(std::string(R"({"bridge_token":"tok","operation":"capture_window","scope":)") + c.scope + "}");
    EXPECT_EQ(out == "software_robot_target_scope_invalid", !c.valid) << c.scope << " " << out;
  }
  const std::string resolve =
      std::string(R"({"bridge_token":"tok","operation":"verify_element_exists",)") + kScope;
  EXPECT_EQ(Call(resolve + R"(,"locator":{"automation_id":"saveButton","control_type":50000}})"),
            R"(ok:{"exists":true})");
  // A control type given as text or beyond 32 bits is no control type.
  EXPECT_EQ(Call(resolve + R"(,"locator":{"automation_id":"saveButton","control_type":"50004"}})"),
            R"(ok:{"exists":true})");
  EXPECT_EQ(Call(resolve + R"(,"locator":{"automation_id":"saveButton","control_type":4294967296}})"),
            R"(ok:{"exists":true})");
  EXPECT_EQ(Call(resolve + R"(,"locator":{"automation_id":"saveButton","control_type":50004}})"),
            R"(ok:{"exists":false,"error_code":"software_robot_element_not_found"})");
}

// The input is read as a document of only the members the bridge looks at, each its
// first occurrence, as a whole document would answer them.
TEST_F(UiaBridgeTest, OnlyTheFirstOccurrenceOfEachMemberReadCounts) {
  const std::string observe = std::string(R"({"bridge_token":"tok","operation":"observe",)") + kScope;
  const std::string verify =
      std::string(R"({"bridge_token":"tok","operation":"verify_element_exists",)") + kScope;
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"later token ignored", R"({"bridge_token":"x","bridge_token":"tok","operation":"readiness"})",
       "software_robot_uia_bridge_unauthorized"},
      {"first token counts", R"({"bridge_token":"tok","bridge_token":"x","operation":"readiness"})",
       R"(ok:{"ready":true,"adapter":"windows_uia"})"},
      {"a container operation is no name", R"({"bridge_token":"tok","operation":["readiness"]})",
       "software_robot_target_scope_invalid"},
      {"first operation is not a string", R"({"bridge_token":"tok","operation":1,"operation":"readiness"})",
       "software_robot_target_scope_invalid"},
      {"scope fields nested or padded",
       R"({"bridge_token":"tok","operation":"recording_drain","pad":[{},{"scope":1}],)"
       R"("scope":{"x":{"native_window":1},"native_window":1001,"native_window":7,"expected_process_id":4242,)"
       R"("authorization_receipt":"r","y":[1,2]},"scope":{}})",
       "software_robot_recording_not_active"},
      {"scope field given as an object",
       R"({"bridge_token":"tok","operation":"recording_drain","scope":{"native_window":{"a":1001},)"
       R"("expected_process_id":4242,"authorization_receipt":"r"}})",
       "software_robot_target_scope_invalid"},
      {"scope given as an array", R"({"bridge_token":"tok","operation":"recording_drain","scope":[1001]})",
       "software_robot_target_scope_invalid"},
      {"locator given as an array", verify + R"(,"locator":[{}]})", "software_robot_uia_locator_required"},
      {"first locator counts", verify + R"(,"locator":{"automation_id":"missing"},"locator":{}})",
       R"(ok:{"exists":false,"error_code":"software_robot_element_not_found"})"},
      {"locator field first occurrence",
       verify + R"(,"locator":{"automation_id":"saveButton","automation_id":"x"}})", R"(ok:{"exists":true})"},
      {"first elements is not an array", observe + R"(,"elements":{},"elements":[]})",
       "software_robot_observation_elements_required"},
      {"observe items of every kind",
       observe + R"(,"elements":[{"locators":[{"automation_id":"saveButton"}],"element_id":"late"},)"
                 R"({"element_id":"first","element_id":"second","locators":[{"automation_id":"nope"}],)"
                 R"("locators":[{}]},{"element_id":7,"locators":[{}]},"text",[1],{"element_id":"arr",)"
                 R"("locators":["x"]},{"element_id":"a\u0000b","locators":[{"x":{"automation_id":"n"}}]},)"
                 R"({"element_id":"typed","locators":[{"automation_id":"saveButton","control_type":50004},)"
                 R"({"automation_id":"saveButton","control_type":50000}]}],"elements":[{"element_id":"x"}]})",
       R"(ok:{"present_elements":{"late":true,"first":false,"":false,"":false,"":false,"arr":true,"a":true,)"
       R"("typed":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.input), c.expected) << c.name;
}

TEST(Base64EncodeTest, Padding) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {{{}, ""},
               {{'a'}, "YQ=="},
               {{'a', 'b'}, "YWI="},
               {{'a', 'b', 'c'}, "YWJj"},
               {{'a', 'b', 'c', 'd'}, "YWJjZA=="},
               {{'a', 'b', 'c', 'd', 'e'}, "YWJjZGU="},
               {{0xFB, 0xFF}, "+/8="}};
  for (const Case& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.text);
}

TEST(RecordingEventsJsonTest, MembersInOrder) {
  uia::RecordedUiaEvent e;
  e.sequence = 4;
  e.action_type = "set_value";
  e.locator.automation_id = "a\"b";
  e.locator.control_type = 50004;
  e.value = "x\ny";
  e.occurred_at_unix_ms = 1767225600000;
  EXPECT_EQ(
      RecordingEventsJson({e}),
      R"({"events":[{"sequence":4,"action_type":"set_value","locator":{"automation_id":"a\"b","name":"",)"
      R"("control_type":50004},"value":"x\ny","value_redacted":false,"occurred_at_unix_ms":1767225600000}]})");
  EXPECT_EQ(RecordingEventsJson({}), R"({"events":[]})");
}

}  // namespace
}  // namespace tessicore
