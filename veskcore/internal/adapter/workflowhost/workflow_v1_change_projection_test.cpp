// Applied production changes projected to a fake cloud over HTTP: the answers that count as
// delivered and the refusals, the events recorded for each outcome, the retry that resends
// only what was never projected (past the first page of events too), and the resend at a
// restart from the state file.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;

const rt::Identity kProjectionID{"ent", "u1"};
constexpr std::string_view kProjectionPath = "/api/v1/core/video-production/changes/applied";

coreChangeAppliedProjection ProjectionOf(const std::string& instance, const std::string& change,
                                         int64_t rev) {
  return {.change_request_id = change,
          .base_record_revision = rev,
          .application_evidence = testing::AppliedChangeEvidence(instance)};
}

class ChangeProjection : public ::testing::Test {
 protected:
  // A finished instance: the restart recovery asks for no run of it.
  void Insert(const std::string& id) {
    rt::InstanceRecord r =
        rt::testing::PlainInstance(kProjectionID.enterprise_code, kProjectionID.user_id, id);
    r.status = "succeeded";
    ASSERT_TRUE(rig_.service().InsertInstance(r));
  }
  // The event the control route records when it applies a change.
  void Applied(const std::string& instance, const std::string& change, json::Value revision) {
    testing::AppendAppliedChangeEvent(rig_.service(), kProjectionID, instance, change, std::move(revision));
  }
  void Filler(const std::string& instance, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rig_.service().AppendEvent(kProjectionID, {.instance_id = instance, .type = "node.ready"}));
    }
  }
  std::vector<std::string> SentChanges() {
    std::vector<std::string> out;
    for (const auto& rq : rig_.cloud.Requests("POST", kProjectionPath)) {
      out.push_back(testing::StringMember(testing::ObjectOf(rq.body), "change_request_id"));
    }
    return out;
  }

  testing::CloudServerRig rig_{"change-projection"};
};

TEST_F(ChangeProjection, SendOutcomes) {
  rig_.Start();
  const std::string big(70000, ' ');
  struct Row {
    const char* name;
    Answer answer;
    const char* error;  // "" when delivered
  };
  const Row rows[] = {
      {"200 with a refusal in the body is delivered", Answer::Json(200, R"({"code":1,"msg":"no"})"), ""},
      {"204 without a body", Answer::Text(204, ""), ""},
      {"2xx whose body is no JSON", Answer::Text(299, "ok"), ""},
      {"2xx longer than the read limit", Answer::Text(200, "{\"a\":\"" + big + "\"}"), ""},
      {"409 with a blank msg", Answer::Json(409, R"({"msg":"  "})"), "cloud_change_projection_rejected"},
      {"409 with a msg, trimmed", Answer::Json(409, R"({"msg":" change_stale ","code":7})"), "change_stale"},
      {"500 whose msg is no string", Answer::Json(500, R"({"msg":5})"), "cloud_change_projection_rejected"},
      {"500 without JSON", Answer::Text(500, "boom"), "cloud_change_projection_rejected"},
      {"502 longer than the read limit", Answer::Json(502, "{\"msg\":\"x" + big + "\"}"),
       "cloud_change_projection_rejected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig_.cloud.On("POST", std::string(kProjectionPath), row.answer);
    auto st = sendCoreChangeApplied(*rig_.server, ProjectionOf("wfi_x", "chg-1", 3));
    if (std::string(row.error).empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.error);
    }
  }
  // No answer at all: the transport's own error.
  rig_.cloud.On("POST", std::string(kProjectionPath), Answer::Drop());
  auto dropped = sendCoreChangeApplied(*rig_.server, ProjectionOf("wfi_x", "chg-1", 3));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().text(), "cloud_change_projection_rejected");

  // What went over the wire: the path below the base URL without its slashes, the trimmed
  // token, JSON with every key.
  auto calls = rig_.cloud.Requests("POST", kProjectionPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, kProjectionPath);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  json::Object body = testing::ObjectOf(calls[0].body);
  EXPECT_EQ(testing::StringMember(body, "change_request_id"), "chg-1");
  ASSERT_NE(body.FindNumber("base_record_revision"), nullptr);
  EXPECT_EQ(body.FindNumber("base_record_revision")->AsInt64().value_or(-1), 3);
  const json::Object* evidence = body.FindObject("application_evidence");
  ASSERT_NE(evidence, nullptr);
  for (const char* key :
       {"applied", "core_instance_code", "workflow_instance_id", "workflow_id", "workflow_version",
        "workflow_content_hash", "provider_policy_hash", "base_manifest_revision",
        "base_manifest_content_hash", "applied_manifest_revision", "applied_manifest_content_hash",
        "authoritative_anchor_node_ids", "invalidated_node_ids", "applied_at"}) {
    EXPECT_TRUE(evidence->Contains(key)) << key;
  }
  EXPECT_EQ(testing::StringMember(*evidence, "applied_at"), "2026-12-15T10:20:30.5Z");
}

TEST_F(ChangeProjection, ProjectedAndPendingEventsSurviveARestart) {
  rig_.cloud.On("POST", std::string(kProjectionPath), {Answer::Json(200, "{}"), Answer::Json(503, "{}")});
  rig_.Start();
  Insert("wfi_a");
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_a", ProjectionOf("wfi_a", "chg-ok", 3));
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_a", ProjectionOf("wfi_a", "chg-down", 4));

  auto check = [&] {
    auto projected = rig_.EventsOf("wfi_a", "instance.change_request_projected");
    ASSERT_EQ(projected.size(), 1u);
    EXPECT_EQ(projected[0].status, "succeeded");
    EXPECT_TRUE(projected[0].node_id.empty());
    EXPECT_EQ(*json::Write(json::Value(projected[0].payload)), R"({"change_request_id":"chg-ok"})");
    auto pending = rig_.EventsOf("wfi_a", "instance.change_request_projection_pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].status, "pending");
    EXPECT_TRUE(pending[0].node_id.empty());
    // The reason of the failure stays out; only the fixed code is recorded.
    EXPECT_EQ(*json::Write(json::Value(pending[0].payload)),
              R"({"change_request_id":"chg-down","error_code":"video_change_request_projection_failed"})");
  };
  check();
  // Both were written with the state file. (No applied event exists, so nothing is resent.)
  rig_.Stop();
  rig_.Start();
  check();
  EXPECT_EQ(rig_.cloud.Count("POST", kProjectionPath), 2u);
}

TEST_F(ChangeProjection, WithoutTokenNothingIsSentAndTheChangeStaysPending) {
  rig_.cfg.InstanceToken = "  ";
  rig_.Start();
  Insert("wfi_b");
  auto st = sendCoreChangeApplied(*rig_.server, ProjectionOf("wfi_b", "chg-1", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cloud_change_projection_not_configured");
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_b", ProjectionOf("wfi_b", "chg-1", 1));
  EXPECT_EQ(rig_.EventsOf("wfi_b", "instance.change_request_projection_pending").size(), 1u);
  EXPECT_TRUE(rig_.EventsOf("wfi_b", "instance.change_request_projected").empty());
  EXPECT_EQ(rig_.cloud.Requests().size(), 0u);
  // An unknown instance takes no event, and the call still returns.
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_none", ProjectionOf("wfi_none", "chg-1", 1));
}

TEST_F(ChangeProjection, RetrySendsOnlyWhatWasNeverProjected) {
  rig_.cloud.On("POST", std::string(kProjectionPath), Answer::Json(503, R"({"msg":"down"})"));
  rig_.Start();
  Insert("wfi_c");
  Applied("wfi_c", " chg-pending ", json::Value(int64_t{7}));
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_c", ProjectionOf("wfi_c", "chg-pending", 7));
  ASSERT_EQ(rig_.EventsOf("wfi_c", "instance.change_request_projection_pending").size(), 1u);
  Applied("wfi_c", "chg-done", json::Value(int64_t{8}));
  ASSERT_TRUE(rig_.service().AppendEvent(kProjectionID,
                                         {.instance_id = "wfi_c",
                                          .type = "instance.change_request_projected",
                                          .status = "succeeded",
                                          .payload = json::Object{{"change_request_id", " chg-done "}}}));
  Applied("wfi_c", "  ", json::Value(int64_t{9}));                          // blank id: never sent
  Applied("wfi_c", "chg-string-revision", json::Value(std::string("10")));  // not a projection
  Filler("wfi_c", 600);  // the next change lies past the first page of events
  Applied("wfi_c", "chg-late", json::Value(int64_t{11}));

  rig_.cloud.Reset();
  rig_.cloud.On("POST", std::string(kProjectionPath), Answer::Json(200, "{}"));
  retryCoreChangeAppliedProjections(*rig_.server, kProjectionID, "wfi_c");
  EXPECT_EQ(SentChanges(), (std::vector<std::string>{"chg-pending", "chg-late"}));
  auto calls = rig_.cloud.Requests("POST", kProjectionPath);
  ASSERT_EQ(calls.size(), 2u);
  json::Object first = testing::ObjectOf(calls[0].body);
  EXPECT_EQ(first.FindNumber("base_record_revision")->AsInt64().value_or(-1), 7);
  ASSERT_NE(first.FindObject("application_evidence"), nullptr);
  EXPECT_EQ(testing::StringMember(*first.FindObject("application_evidence"), "workflow_instance_id"),
            "wfi_c");
  EXPECT_EQ(rig_.EventsOf("wfi_c", "instance.change_request_projected").size(), 3u);

  // Everything delivered: the next retry sends nothing; unknown instances are silent.
  retryCoreChangeAppliedProjections(*rig_.server, kProjectionID, "wfi_c");
  retryCoreChangeAppliedProjections(*rig_.server, {"ent", "u2"}, "wfi_c");
  retryCoreChangeAppliedProjections(*rig_.server, kProjectionID, "wfi_none");
  EXPECT_EQ(rig_.cloud.Count("POST", kProjectionPath), 2u);
}

TEST_F(ChangeProjection, RestartResendsAPendingChange) {
  rig_.cloud.On("POST", std::string(kProjectionPath), Answer::Json(500, "{}"));
  rig_.Start();
  Insert("wfi_d");
  Applied("wfi_d", "chg-1", json::Value(int64_t{2}));
  projectCoreChangeApplied(*rig_.server, kProjectionID, "wfi_d", ProjectionOf("wfi_d", "chg-1", 2));
  ASSERT_EQ(rig_.EventsOf("wfi_d", "instance.change_request_projection_pending").size(), 1u);
  rig_.Stop();

  rig_.cloud.On("POST", std::string(kProjectionPath), Answer::Json(200, "{}"));
  rig_.Build();  // the restart recovery resends in a task of its own
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", kProjectionPath, 2, std::chrono::seconds(30)));
  // The projected event follows the answer; wait for it through the server's tasks.
  rig_.server->tasks().Stop();
  EXPECT_EQ(SentChanges(), (std::vector<std::string>{"chg-1", "chg-1"}));
  EXPECT_EQ(rig_.EventsOf("wfi_d", "instance.change_request_projected").size(), 1u);
  rig_.Stop();

  // Delivered once: the next start sends nothing more.
  rig_.Start();
  rig_.server->tasks().Stop();
  EXPECT_EQ(rig_.cloud.Count("POST", kProjectionPath), 2u);
}

}  // namespace
}  // namespace veskcore::adapter
