#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/crypto.h"
#include "base/json/reader.h"
#include "software_robot/compiler.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotrecording {
namespace {

namespace fs = std::filesystem;
using software_robot::RecordedEvent;
using statefile::testing::Put;
using statefile::testing::Slurp;
using statefile::testing::TempDir;

const TargetScope kScope{.native_window = 9, .process_id = 3, .authorization_receipt = "grant-1"};
constexpr std::string_view kPassword = "Secr3t-Passw0rd!";

software_robot::EvidenceDisclosurePolicy Policy() {
  software_robot::EvidenceDisclosurePolicy p;
  p.cloud_model_policy = std::string(software_robot::kCloudDisclosurePolicyMinimal);
  p.maximum_events = 10;
  p.maximum_artifacts = 10;
  p.allowed_artifact_kinds = std::vector<std::string>{"screenshot_region"};
  p.require_redactions = true;
  return p;
}

struct Fixture {
  TempDir dir;
  std::unique_ptr<Store> store;
  Fixture() {
    auto s = Store::New(dir.path());
    EXPECT_TRUE(s);
    if (s) store = std::move(*s);
  }
  // A stopped session with three events; the second one types the password.
  Session Stopped(std::string id, std::string user = "u1", int64_t captured = 1767225600) {
    EXPECT_TRUE(
        store->Start(id, "ent", user, "run", "app://erp", kScope, base::Timestamp::FromUnix(captured)));
    for (int64_t seq = 1; seq <= 3; ++seq) {
      RecordedEvent e;
      e.sequence = seq;
      e.type = seq == 2 ? "type" : "click";
      e.target_hint.Set("name", "field-" + std::to_string(seq));
      if (seq == 2) e.arguments.Set("text", std::string(kPassword));
      Screenshot shot{2, 2, std::string(16, '\x7f'), "after_step"};
      EXPECT_TRUE(store->Append(id, "ent", user, kScope, e, {shot}));
    }
    auto s = store->Stop(id, "ent", user, {});
    EXPECT_TRUE(s) << s.error().text();
    return s.value_or(Session{});
  }
};

TEST(RecordingReview, ReorderRelabelAndDelete) {
  Fixture f;
  const Session stopped = f.Stopped("r1");
  auto revised = f.store->ReviseSteps("r1", "ent", "u1", {{3, "  保存客户  "}, {1, ""}});
  ASSERT_TRUE(revised) << revised.error().text();
  const auto& events = *revised->bundle.events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sequence, 1);
  EXPECT_EQ(*events[0].target_hint.FindString("name"), "field-3");
  EXPECT_EQ(*events[0].target_hint.FindString("display_name"), "保存客户");
  EXPECT_EQ(events[1].sequence, 2);
  EXPECT_FALSE(events[1].target_hint.Contains("display_name"));
  EXPECT_EQ(revised->bundle.artifacts.size(), 3u);
  EXPECT_NE(revised->content_hash, stopped.content_hash);
  EXPECT_EQ(revised->status, kStatusStopped);
  ASSERT_EQ(revised->bundle.redactions.size(), 1u);
  EXPECT_EQ(revised->bundle.redactions[0].rule, "user_reviewed_order_labels_and_deletions");

  // A second review clears the label again.
  auto again = f.store->ReviseSteps("r1", "ent", "u1", {{1, ""}});
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again->bundle.events)[0].target_hint.Contains("display_name"));
  EXPECT_EQ(again->bundle.redactions.size(), 2u);
}

TEST(RecordingReview, RefusedEditsLeaveTheSession) {
  Fixture f;
  f.Stopped("r1");
  const std::string before = Slurp(f.dir.path() / "r1" / "session.json");
  const std::string name120(120, 'x');
  struct Case {
    std::string name;
    std::vector<StepEdit> edits;
    std::string code;
  } cases[] = {
      {"empty", {}, std::string(kStepEditInvalid)},
      {"same source twice", {{1, ""}, {1, ""}}, std::string(kStepEditInvalid)},
      {"more edits than events", {{1, ""}, {2, ""}, {3, ""}, {3, ""}}, std::string(kStepEditInvalid)},
      {"unknown source", {{9, ""}}, std::string(kStepEditInvalid)},
      {"121 characters", {{1, name120 + "y"}}, std::string(kStepNameTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.store->ReviseSteps("r1", "ent", "u1", c.edits).error().text(), c.code);
    EXPECT_EQ(Slurp(f.dir.path() / "r1" / "session.json"), before);
  }
  EXPECT_TRUE(f.store->ReviseSteps("r1", "ent", "u1", {{1, "  " + name120 + " "}}));
  ASSERT_TRUE(f.store->Start("open", "ent", "u1", "run", "app", kScope, {}));
  EXPECT_EQ(f.store->ReviseSteps("open", "ent", "u1", {{1, ""}}).error().text(), kScopeMismatch);
}

TEST(RecordingReview, NormalizeNeverDisclosesTypedValues) {
  Fixture f;
  const Session stopped = f.Stopped("r1");
  auto revised = f.store->ReviseSteps("r1", "ent", "u1", {{2, "password"}, {3, ""}, {1, ""}});
  ASSERT_TRUE(revised);
  EXPECT_EQ(f.store->Normalize("r1", "ent", "u1", stopped.content_hash, "consent-1", Policy()).error().text(),
            kContentHashMismatch);
  EXPECT_EQ(f.store->Normalize("r1", "ent", "u1", "", "consent-1", Policy()).error().text(),
            kContentHashMismatch);

  software_robot::EvidenceDisclosurePolicy refused = Policy();
  refused.cloud_model_policy = "full";
  EXPECT_FALSE(f.store->Normalize("r1", "ent", "u1", revised->content_hash, "consent-1", refused));
  EXPECT_FALSE(fs::exists(f.dir.path() / "r1" / "normalized-evidence.json"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "r1" / "redaction-report.json"));

  auto normalized = f.store->Normalize("r1", "ent", "u1", revised->content_hash, "consent-1", Policy());
  ASSERT_TRUE(normalized) << normalized.error().text();
  EXPECT_EQ(normalized->normalized_evidence_ref,
            "local://software-robot-recordings/r1/normalized-evidence.json");
  EXPECT_EQ(normalized->redaction_report_ref, "local://software-robot-recordings/r1/redaction-report.json");

  auto request = json::Encode(normalized->compiler_request);
  ASSERT_TRUE(request);
  const std::string evidence = Slurp(f.dir.path() / "r1" / "normalized-evidence.json");
  const std::string report = Slurp(f.dir.path() / "r1" / "redaction-report.json");
  const std::string request_text = *request;
  for (const std::string* text : {&request_text, &evidence, &report}) {
    EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
    EXPECT_EQ(text->find("\"arguments\""), std::string::npos);
  }
  // The password is still in the session's own evidence, which never leaves the machine.
  EXPECT_NE(Slurp(f.dir.path() / "r1" / "session.json").find(kPassword), std::string::npos);
  EXPECT_EQ(normalized->content_hash, "sha256:" + base::Sha256Hex(evidence));
  EXPECT_EQ(normalized->compiler_request.evidence_content_hash, normalized->content_hash);
  EXPECT_EQ(report,
            R"({"bundle_id":"r1","content_hash":")" + normalized->content_hash +
                R"(","records":[{"field_path":"events","rule":"user_reviewed_order_labels_and_deletions"},)"
                R"({"field_path":"events[*].arguments","rule":"drop"}],)"
                R"("schema":"tessiva.software_robot_redaction_report.v1"})");
  auto rerun = f.store->Normalize("r1", "ent", "u1", revised->content_hash, "consent-1", Policy());
  ASSERT_TRUE(rerun);
  EXPECT_EQ(Slurp(f.dir.path() / "r1" / "normalized-evidence.json"), evidence);
}

TEST(RecordingReview, DerivedArtifactsByNameAcrossSessions) {
  Fixture f;
  f.Stopped("old", "u1", 1767225600);
  f.Stopped("new", "u1", 1767225600 + 3600);
  f.Stopped("other-user", "u2", 1767225600 + 7200);
  ASSERT_TRUE(f.store->Start("aborted", "ent", "u1", "run", "app", kScope, {}));
  ASSERT_TRUE(f.store->Abort("aborted", "ent", "u1", "", {}));
  std::ofstream(f.dir.path() / "aborted" / "replay-report.json") << "{}";

  json::Object report{{"passed", true}, {"b", 1}, {"a", "<x>"}};
  for (const char* id : {"old", "new"}) {
    auto put = f.store->PersistDerivedArtifact(id, "ent", "u1", "replay-report", json::Value(report));
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(put->content_hash,
              "sha256:" + base::Sha256Hex(Slurp(f.dir.path() / id / "replay-report.json")));
  }
  ASSERT_TRUE(
      f.store->PersistDerivedArtifact("other-user", "ent", "u2", "replay-report", json::Value(report)));
  auto spaced = f.store->PersistDerivedArtifact("old", "ent", "u1", "gate a/b", json::Value(1));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->artifact_ref, "local://software-robot-recordings/old/gate_a_b.json");
  EXPECT_EQ(f.store->PersistDerivedArtifact("old", "ent", "u1", "   ", json::Value(1)).error().text(),
            kArtifactNameRequired);
  EXPECT_EQ(f.store->PersistDerivedArtifact("aborted", "ent", "u1", "x", json::Value(1)).error().text(),
            kScopeMismatch);

  auto listed = f.store->ListDerivedArtifacts("ent", "u1", "replay-report");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].session_id, "new");
  EXPECT_EQ((*listed)[1].session_id, "old");
  EXPECT_EQ((*listed)[0].content.text, R"({"a":"\u003cx\u003e","b":1,"passed":true})");
  EXPECT_EQ(f.store->ListDerivedArtifacts(" ", "u1", "replay-report").error().text(), kArtifactScopeInvalid);
  EXPECT_EQ(f.store->ListDerivedArtifacts("ent", "u1", "").error().text(), kArtifactScopeInvalid);

  std::ofstream(f.dir.path() / "new" / "broken.json") << "{not json";
  EXPECT_EQ(f.store->ListDerivedArtifacts("ent", "u1", "broken").error().text(), kDerivedArtifactInvalid);
}

}  // namespace
}  // namespace apps::marrowfin::domain::softwarerobotrecording
