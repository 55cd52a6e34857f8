// The native adapter against the real tessicore program on a fixture desktop (a customer
// form with edits, a combo box, check boxes and buttons): list, observe, resolve,
// invoke, capture, record, and whole definition runs through the interpreter.
#include "apps/marrowfin/domain/localcapability/native_uia_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/runtime.h"
#include "software_robot/validate.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;

const std::string kFixture = std::string(TESSIVA_TESTDATA_DIR) + "/form_desktop.json";
constexpr uint64_t kForm = 3001;
constexpr uint32_t kPid = 7100;

std::string ReadTestdata(const std::string& name) {
  return base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/" + name).value_or("");
}

sr::Definition CustomerFormRobot() {
  auto def = sr::DecodeDefinition(ReadTestdata("customer_form_robot.json"), json::Members::kStrict);
  EXPECT_TRUE(def.has_value()) << def.error().text();
  if (!def) return {};
  for (const auto& issue : sr::ValidateDefinition(*def).issues)
    ADD_FAILURE() << issue.code << " at " << issue.path;
  return *def;
}

using tessicore::testkit::DesktopControl;

class NativeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path().string();
    control_ = dir_ + "/control.sock";
    core_ = tessicore::testkit::ChildProcess::Start(
        std::string(TESSIVA_BIN_DIR) + "/tessicore",
        {"--http-listen", std::string("--desktop-fixture=") + kFixture, "--desktop-control=" + control_,
         "--serve"},
        {"TESSI_NATIVE_CORE_TOKEN=tok-7"});
    ASSERT_TRUE(core_) << "cannot start " << TESSIVA_BIN_DIR << "/tessicore";
    auto boot = tessicore::testkit::ReadBootReport(*core_);
    ASSERT_TRUE(boot.ok) << boot.json;
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(NativeRuntimeOptions{
        .base_url = "http://127.0.0.1:" + std::to_string(boot.http_port), .bridge_token = "tok-7"});
  }
  void TearDown() override { core_.reset(); }

  static nativeTargetScope Scope(std::string receipt = "receipt-1") {
    return {kForm, kPid, std::move(receipt)};
  }

  base::testkit::TempDir temp_{"lc-desktop"};  // removed when the test ends
  std::string dir_, control_;
  std::unique_ptr<tessicore::testkit::ChildProcess> core_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
};

TEST_F(NativeCoreTest, ListsWindowsAndCapturesTheForm) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(runtime_->Readiness());
  auto windows = runtime_->ListRecordingWindows(ctx);
  ASSERT_TRUE(windows.has_value()) << windows.error().text();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].title, "About");
  EXPECT_EQ((*windows)[1].native_window, kForm);
  EXPECT_EQ((*windows)[1].process_id, kPid);
  EXPECT_EQ((*windows)[1].process_path, "/opt/crm/crm.exe");

  auto shot = runtime_->CaptureRecordingWindow(ctx, {kForm, kPid, "receipt-1"});
  ASSERT_TRUE(shot.has_value()) << shot.error().text();
  EXPECT_EQ(shot->Width, 8);
  EXPECT_EQ(shot->Height, 4);
  ASSERT_EQ(shot->BGRA.size(), 8u * 4 * 4);
  EXPECT_EQ(shot->BGRA.substr(0, 4), std::string("\x0a\x14\x1e\xff", 4));

  auto mismatch = runtime_->CaptureRecordingWindow(ctx, {kForm, kPid + 1, "receipt-1"});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().text(), "software_robot_target_process_mismatch");
}

TEST_F(NativeCoreTest, AdapterOperationsAgainstTheFixture) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  const sr::Definition def = CustomerFormRobot();
  nativeUIAAdapter adapter(*runtime_, def, Scope());
  ASSERT_TRUE(adapter.StartSession(ctx));

  auto seen = adapter.Observe(ctx);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  const sr::FlagMap want{{"customer", true}, {"region", true}, {"vip", true},   {"next", true},
                         {"notes", false},   {"save", false},  {"saved", false}};
  EXPECT_EQ(seen->present_elements.value_or(sr::FlagMap{}), want);
  EXPECT_EQ(sr::RecognizeState(def, *seen).state_id, "form");

  struct Case {
    const char* name;
    sr::Locator locator;
    std::string want;
  } resolves[] = {
      {"by id", {"l1", "uia", 1, 0.6, json::Object{{"automation_id", "region"}}}, ""},
      {"id and control type",
       {"l2", "windows_uia", 1, 0.6, json::Object{{"automation_id", "vip"}, {"control_type", 50002}}},
       ""},
      {"wrong control type",
       {"l3", "uia", 1, 0.6, json::Object{{"automation_id", "vip"}, {"control_type", 50000}}},
       "software_robot_element_not_found"},
      {"upper-case type",
       {"l4", "UIA", 1, 0.6, json::Object{{"automation_id", "vip"}}},
       std::string(kLocatorTypeUnsupported)},
      {"no uia keys",
       {"l5", "uia", 1, 0.6, json::Object{{"class_name", "Edit"}}},
       std::string(kLocatorTypeUnsupported)},
  };
  for (const auto& c : resolves) {
    SCOPED_TRACE(c.name);
    auto r = adapter.ResolveElement(ctx, c.locator);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->element_id, "");
      EXPECT_EQ(r->locator_id, c.locator.locator_id);
      EXPECT_EQ(r->confidence, 0.6);
      EXPECT_EQ(r->metadata.FindObject("native_locator")->size(), c.locator.properties.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    }
  }

  // Actions: only invoke, and the core's own codes come back unchanged.
  sr::ResolvedElement vip;
  vip.metadata.Set("native_locator", json::Object{{"automation_id", "vip"}});
  auto fill = adapter.Execute(ctx, {"set_value", "vip", {}}, vip);
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(fill.error().text(), kActionTypeUnsupported);
  auto toggle = adapter.Execute(ctx, {"invoke", "vip", {}}, vip);
  ASSERT_FALSE(toggle.has_value());
  EXPECT_EQ(toggle.error().text(), "software_robot_action_pattern_unsupported");

  auto rules = [&](sr::ValidationRule rule) { return adapter.Verify(ctx, rule); };
  auto exists = rules({.type = "element_exists", .element_ref = "next"});
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(exists->success);
  EXPECT_EQ(*exists->details.FindString("locator_id"), "uia.next");
  auto absent = rules({.type = "element_exists", .element_ref = "saved"});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->success);
  EXPECT_TRUE(absent->details.empty());
  auto state = rules({.type = "state", .state_ref = "form"});
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->success);
  EXPECT_EQ(*state->details.FindString("state_id"), "form");
  EXPECT_EQ(rules({.type = "element_exists", .element_ref = "nope"}).error().text(),
            kValidationElementMissing);
  EXPECT_EQ(rules({.type = "text_equals", .element_ref = "next"}).error().text(), kValidationTypeUnsupported);
  EXPECT_TRUE(adapter.StopSession(ctx));
}

TEST_F(NativeCoreTest, DefinitionRunsEndToEndThroughTheInterpreter) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  const sr::Definition def = CustomerFormRobot();
  auto outcome = runtime_->ReplayCandidate(ctx, def, "submit-customer", {kForm, kPid, "receipt-1"});
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  const sr::ExecutionTrace& trace = outcome.trace;
  EXPECT_EQ(trace.status, "succeeded");
  ASSERT_TRUE(trace.steps);
  ASSERT_EQ(trace.steps->size(), 2u);
  const sr::StepTrace& next = (*trace.steps)[0];
  EXPECT_EQ(next.state_before.state_id, "form");
  EXPECT_EQ(next.locator_attempts, (std::vector<std::string>{"uia.next-class", "upper.next", "uia.next"}));
  ASSERT_TRUE(next.resolved_element);
  EXPECT_EQ(next.resolved_element->locator_id, "uia.next");
  const sr::StepTrace& save = (*trace.steps)[1];
  EXPECT_EQ(save.state_before.state_id, "details");
  EXPECT_EQ(save.locator_attempts, (std::vector<std::string>{"uia.save-gone", "windows_uia.save"}));
  ASSERT_EQ(save.validation_results.size(), 2u);
  EXPECT_EQ(*save.validation_results[0].details.FindString("locator_id"), "uia.saved");
  EXPECT_EQ(*save.validation_results[1].details.FindString("state_id"), "saved");

  // The form is now saved: a second run is refused at its first step.
  auto again = runtime_->ReplayCandidate(ctx, def, "submit-customer", {kForm, kPid, "receipt-1"});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.trace.error_code, sr::kStateNotAccepted);
}

TEST_F(NativeCoreTest, RunFailuresCarryTheCoresCodes) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // Without a receipt the core refuses the first observation.
  auto unscoped = runtime_->ReplayCandidate(ctx, CustomerFormRobot(), "submit-customer", {kForm, kPid, ""});
  ASSERT_TRUE(unscoped.error);
  EXPECT_EQ(unscoped.trace.error_code, sr::kObservationFailed);
  EXPECT_EQ(unscoped.error->text(), "software_robot_observation_failed: software_robot_target_scope_invalid");

  // A button whose invoke fails in the application.
  sr::Definition def = CustomerFormRobot();
  (*def.transitions)[0].action.target_element_ref = "cancel";
  sr::Element fail{.element_id = "cancel", .name = "Fail", .state_refs = std::vector<std::string>{"form"}};
  fail.locators =
      std::vector<sr::Locator>{{"uia.fail", "uia", 1, 0.9, json::Object{{"automation_id", "cancelButton"}}}};
  def.elements->push_back(fail);
  auto run = runtime_->ReplayCandidate(ctx, def, "submit-customer", {kForm, kPid, "receipt-1"});
  // Cancel answers the invoke but leaves the form: the state check fails afterwards.
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.trace.error_code, sr::kPostconditionFailed);
}

TEST_F(NativeCoreTest, LargeDefinitionsAreObservedInSeveralCalls) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  sr::Definition def = CustomerFormRobot();
  // 120 elements of about 100 bytes each: one observe request would be cut by the core.
  for (int i = 0; i < 120; ++i) {
    sr::Element e{.element_id = "filler-" + std::to_string(i), .name = "Filler"};
    e.locators = std::vector<sr::Locator>{
        {"f", "uia", 1, 0.5, json::Object{{"automation_id", "missing-automation-id-" + std::to_string(i)}}}};
    def.elements->push_back(e);
  }
  sr::Element last{.element_id = "region-again", .name = "Region"};
  last.locators = std::vector<sr::Locator>{{"r", "uia", 1, 0.5, json::Object{{"automation_id", "region"}}}};
  def.elements->push_back(last);
  nativeUIAAdapter adapter(*runtime_, def, Scope());
  auto seen = adapter.Observe(ctx);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  ASSERT_EQ(seen->present_elements->size(), def.elements->size());
  EXPECT_TRUE(seen->present_elements->at("region-again"));
  EXPECT_TRUE(seen->present_elements->at("next"));
  EXPECT_FALSE(seen->present_elements->at("filler-7"));
}

TEST_F(NativeCoreTest, RecordsAnInvokeAndTheUsersActions) {
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto rec = runtime_->RecordInvoke(ctx, Scope(), json::Object{{"automation_id", "cancelButton"}});
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_TRUE(rec->BeforePresent);
  EXPECT_TRUE(rec->AfterPresent);
  EXPECT_EQ(rec->AfterWidth, 8);
  EXPECT_EQ(rec->AfterBGRA.size(), 8u * 4 * 4);

  const SoftwareRobotRecordingTarget target{kForm, kPid, "receipt-1"};
  ASSERT_TRUE(runtime_->StartActionRecording(ctx, target));
  EXPECT_EQ(runtime_->StartActionRecording(ctx, target).error().text(),
            "software_robot_recording_already_active");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"click","element":"cancelButton"})"), R"({"ok":true})");
  std::vector<SoftwareRobotRecordedAction> events;
  // The recorder hands the click over on its own thread: drain until it is there.
  for (int i = 0; i < 200 && events.empty(); ++i) {
    auto drained = runtime_->DrainActionRecording(ctx, target);
    ASSERT_TRUE(drained.has_value()) << drained.error().text();
    events = std::move(*drained);
    if (events.empty()) ctx.WaitFor(std::chrono::milliseconds(50));
  }
  auto rest = runtime_->StopActionRecording(ctx, target);
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  events.insert(events.end(), rest->begin(), rest->end());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].sequence, 1);
  EXPECT_EQ(events[0].action_type, "invoke");
  EXPECT_EQ(*events[0].locator.FindString("automation_id"), "cancelButton");
  EXPECT_EQ(runtime_->StopActionRecording(ctx, target).error().text(), "software_robot_recording_not_active");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
