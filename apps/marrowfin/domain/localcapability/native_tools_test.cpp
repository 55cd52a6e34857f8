// The robot tools against the real native core with its fixture desktop: a demonstration
// recorded with before and after screenshots stored as PNG files, its evidence
// normalised, and an installed native robot run through "software_robot_execute" with
// its trace and receipt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/robot_tools_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"
#include "software_robot/compiler.h"
#include "tessicore/testkit/child_process.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
namespace fs = std::filesystem;

const std::string kFixture = std::string(TESSIVA_TESTDATA_DIR) + "/form_desktop.json";

using base::testkit::JsonObject;

class NativeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = tessicore::testkit::ChildProcess::Start(
        std::string(TESSIVA_BIN_DIR) + "/tessicore",
        {"--http-listen", std::string("--desktop-fixture=") + kFixture,
         "--desktop-control=" + (dir_.path() / "control.sock").string(), "--serve"},
        {"TESSI_NATIVE_CORE_TOKEN=tok-7"});
    ASSERT_TRUE(core_) << "cannot start " << TESSIVA_BIN_DIR << "/tessicore";
    auto boot = tessicore::testkit::ReadBootReport(*core_);
    ASSERT_TRUE(boot.ok) << boot.json;
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(
        NativeRuntimeOptions{.runtime_dir = (dir_.path() / "rt").string(),
                             .base_url = "http://127.0.0.1:" + std::to_string(boot.http_port),
                             .bridge_token = "tok-7"});
    auto recordings =
        softwarerobotrecording::Store::New(dir_.path() / "rt" / "data" / "software_robot_recordings");
    ASSERT_TRUE(recordings.has_value()) << recordings.error().text();
    recordings_ = std::move(*recordings);
    auto store = softwarerobotstore::Store::New((dir_.path() / "defs.json").string());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    definitions_ = std::move(*store);
  }
  skill::Result Tool(std::string tool, const json::Object& args, std::string dispatch_id = "d-1") {
    return ExecuteWithAuthoringServices(ctx_,
                                        testing::ToolDispatch(std::move(tool), args, std::move(dispatch_id)),
                                        definitions_.get(), runtime_.get(), recordings_.get(), nullptr)
        .first;
  }

  statefile::testing::TempDir dir_;
  std::unique_ptr<tessicore::testkit::ChildProcess> core_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
  std::unique_ptr<softwarerobotrecording::Store> recordings_;
  std::unique_ptr<softwarerobotstore::Store> definitions_;
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
};

TEST_F(NativeToolsTest, ADemonstrationIsRecordedWithBeforeAndAfterScreenshots) {
  const json::Object args =
      JsonObject(R"({"native_window":3001,"expected_process_id":7100,"authorization_receipt":"receipt-1",
      "managed_app_ref":"managed-app://windows/crm","demonstration_locator":{"automation_id":"cancelButton"}})");
  skill::Result r = Tool("software_robot_record_demonstration", args);
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  const std::string id = *r.result->FindString("recording_id");
  auto session = recordings_->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->status, "stopped");
  EXPECT_EQ(session->content_hash, *r.result->FindString("content_hash"));
  EXPECT_EQ(session->scope.native_window, 3001u);
  ASSERT_EQ(session->bundle.events->size(), 1u);
  const sr::RecordedEvent& event = session->bundle.events->front();
  EXPECT_EQ(event.type, "invoke");
  EXPECT_EQ(*event.target_hint.FindString("automation_id"), "cancelButton");
  EXPECT_EQ(event.observed_before, std::vector<std::string>{"demonstration_target"});
  EXPECT_EQ(event.observed_after, std::vector<std::string>{"demonstration_target"});
  const json::Array* shots = event.arguments.FindArray("screenshot_refs");
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->size(), 2u);
  for (const json::Value& ref : *shots) {
    auto png = recordings_->ReadArtifact(id, "ent", "u1", ref.AsString());
    ASSERT_TRUE(png.has_value()) << png.error().text();
    EXPECT_EQ(png->content_type, "image/png");
    ASSERT_GT(png->bytes.size(), 24u);
    EXPECT_EQ(png->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: the fixture window is 8 by 4 pixels.
    EXPECT_EQ(png->bytes.substr(16, 8), std::string("\0\0\0\x08\0\0\0\x04", 8));
  }
  EXPECT_EQ(Tool("software_robot_record_demonstration", args).error_message,
            "software_robot_recording_session_exists");

  // The stopped demonstration is evidence for the compiler.
  skill::Result normalized =
      Tool("software_robot_normalize_evidence",
           json::Object{{"submission_approved", true},
                        {"recording_id", id},
                        {"disclosure_consent_id", "consent-1"},
                        {"recording_content_hash", session->content_hash},
                        {"cloud_model_policy", std::string(sr::kCloudDisclosurePolicyMinimal)}});
  ASSERT_EQ(normalized.status, "success") << normalized.error_code << " " << normalized.error_message;
  EXPECT_EQ(*normalized.result->FindString("normalized_evidence_ref"),
            "local://software-robot-recordings/" + id + "/normalized-evidence.json");

  // An element the window does not have: the session stays open.
  json::Object missing = args;
  missing.Set("demonstration_locator", JsonObject(R"({"automation_id":"nowhere"})"));
  skill::Result failed = Tool("software_robot_record_demonstration", missing, "d-2");
  EXPECT_EQ(failed.error_code, "software_robot_recording_action_failed");
  EXPECT_EQ(recordings_->Read("software-robot-recording-" + shortID("ent:u1:d-2"), "ent", "u1")->status,
            "recording");
}

TEST_F(NativeToolsTest, AnInstalledNativeRobotRunsWithTraceAndReceipt) {
  auto text = base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/customer_form_robot.json");
  ASSERT_TRUE(text) << text.error().text();
  auto def = sr::DecodeDefinition(*text);
  ASSERT_TRUE(def.has_value());
  def->content_hash = sr::DefinitionContentHash(*def).value_or("");
  ASSERT_TRUE(testing::InstallDefinition(*definitions_, *def,
                                         {.application_version = "1.0.0",
                                          .workflow_version = 2,
                                          .workflow_content_hash = "sha256:wf",
                                          .provider_policy_hash = "sha256:pp"}));
  json::Object args{
      {"definition_ref", "software-robot://crm.customer-form@1"},
      {"definition_content_hash", def->content_hash},
      {"_workflow_content_hash", "sha256:wf"},
      {"provider_policy_hash", "sha256:pp"},
      {"parameters",
       JsonObject(R"({"operation_id":"submit-customer","native_window":3001,"expected_process_id":7100,
                        "authorization_receipt":"receipt-1","minimum_state_confidence":"0.9"})")}};
  skill::Result r = Tool("software_robot_execute", args);
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  EXPECT_EQ(r.result->FindObject("result")->FindNumber("step_count")->AsDouble(), 2);
  const std::string receipt_ref = *r.result->FindString("receipt_ref");
  const fs::path receipt_path = dir_.path() / "rt" / "artifacts" / "software_robot_receipts" /
                                receipt_ref.substr(receipt_ref.rfind('/') + 1);
  auto bytes = statefile::Read(receipt_path);
  ASSERT_TRUE(bytes && *bytes) << receipt_path;
  const json::Object receipt = JsonObject(**bytes);
  EXPECT_EQ(*receipt.FindString("status"), "succeeded");
  EXPECT_EQ(*receipt.FindString("operation_id"), "submit-customer");
  EXPECT_FALSE(receipt.Contains("contract_kind"));  // web runs only
  EXPECT_EQ((fs::status(receipt_path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // The form is saved now: the next run fails at its first step and says so in its trace.
  skill::Result again = Tool("software_robot_execute", args, "d-2");
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.error_code, "software_robot_state_not_accepted");
  ASSERT_TRUE(again.result);
  EXPECT_EQ(*again.result->FindString("status"), "failed");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
