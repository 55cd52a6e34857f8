// Applied production changes projected to a fake cloud over HTTP: the answers that count as
// delivered and the refusals, the events recorded for each outcome, the retry that resends
// only what was never projected (past the first page of events too), and the resend at a
// restart from the state file.
#include "veskcore/internal/adapter/workflow_v1_change_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/workflow_v1_host.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using base::testkit::FakeCloud;

// Instances and events of these tests are written under this identity, and ProjectionConfig copies
// both codes, so the recovery at a restart works for the owner of the instances. {"ent", "u2"}
// further down is a stranger to them.
const rt::Identity kProjectionID{"ent", "u1"};
constexpr std::string_view kProjectionPath = "/api/v1/core/video-production/changes/applied";

// A text that is no JSON object fails the test but still yields an empty object, so the caller can
// go on; a later ProjectionStr on it reads "<absent>".
json::Object ProjectionParse(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// The marker keeps a key that is absent apart from one that is present with an empty string.
std::string ProjectionStr(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string("<absent>");
}

// Fixed values except for the instance. The direct sends and the applied event both use it, so a
// resend rebuilt from the event log carries the same evidence as a first send. Its manifest
// revisions, 4 and 5, agree with those Applied writes into the payload.
workflow::VideoChangeApplicationEvidence ProjectionEvidence(const std::string& instance) {
  workflow::VideoChangeApplicationEvidence e;
  e.applied = true;
  e.core_instance_code = "desk-1";
  e.workflow_instance_id = instance;
  e.workflow_id = "wf";
  e.workflow_version = 1;
  e.workflow_content_hash = "sha256:wf";
  e.provider_policy_hash = "sha256:pp";
  e.base_manifest_revision = 4;
  e.base_manifest_content_hash = "sha256:m4";
  e.applied_manifest_revision = 5;
  e.applied_manifest_content_hash = "sha256:m5";
  e.authoritative_anchor_node_ids = {"s1"};
  e.invalidated_node_ids = {"s1", "end"};
  // The half second is there for the wire format: SendOutcomes expects the text back as 30.5Z,
  // with neither the fraction dropped nor zeros added.
  e.applied_at = *base::ParseRFC3339("2026-12-15T10:20:30.5Z");
  return e;
}

// rev is the revision of the change record. It is a different count from the manifest revisions 4
// and 5 inside the evidence, and the two must not be mixed up.
coreChangeAppliedProjection ProjectionOf(const std::string& instance, const std::string& change,
                                         int64_t rev) {
  return {.change_request_id = change,
          .base_record_revision = rev,
          .application_evidence = ProjectionEvidence(instance)};
}

class ChangeProjection : public ::testing::Test {
 protected:
  Config ProjectionConfig() {
    // The lookup answers nullopt for every name, so the settings start from the defaults and do
    // not depend on the environment of the machine that runs the test.
    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_.path();
    // The extra slashes here and the blanks around the token below are deliberate. SendOutcomes
    // checks that the request still goes to exactly kProjectionPath and carries "Bearer inst-tok".
    cfg.VeskCloudBaseURL = cloud_.url() + "//";
    cfg.InstanceToken = " inst-tok ";
    cfg.EnterpriseCode = kProjectionID.enterprise_code;
    cfg.UserID = kProjectionID.user_id;
    cfg.InstanceCode = "desk-1";
    // The tests count requests exactly, one of them across every path, so the sync at start stays
    // off.
    cfg.AutoSyncOnStart = false;
    return cfg;
  }
  // An ASSERT in here leaves this helper and not the test that called it, so a failed start is
  // reported while the test body runs on.
  void Start(Config cfg) {
    server_ = NewServer(cfg);
    host_ = server_->workflowV1();
    ASSERT_NE(host_, nullptr);
    // The restart recovery goes first, so it races nothing below.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait ends when no task is running or after 30 seconds, whichever comes first.
    while (server_->tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  void Start() { Start(ProjectionConfig()); }
  // A finished instance: the restart recovery asks for no run of it.
  void Insert(const std::string& id) {
    rt::InstanceRecord r =
        rt::testing::PlainInstance(kProjectionID.enterprise_code, kProjectionID.user_id, id);
    r.status = "succeeded";
    ASSERT_TRUE(host_->service().InsertInstance(r));
  }
  // The event the control route records when it applies a change.
  void Applied(const std::string& instance, const std::string& change, json::Value revision) {
    // The evidence is stored in the event as a JSON object, because a retry has nothing else to
    // rebuild the request from: neither retry nor restart is handed a projection.
    auto evidence = json::ToValue(ProjectionEvidence(instance));
    ASSERT_TRUE(evidence);
    rt::Event ev;
    ev.instance_id = instance;
    ev.type = "instance.change_request_applied";
    ev.status = "queued";
    // change_record_revision is what a resend puts into base_record_revision, so 7 stored here is
    // 7 on the wire. It is passed in as a JSON value so that a test can also store one of the
    // wrong type, such as the string "10".
    ev.payload = json::Object{{"change_request_id", change},
                              {"base_manifest_revision", int64_t{4}},
                              {"manifest_revision", int64_t{5}},
                              {"change_record_revision", std::move(revision)},
                              {"application_evidence", std::move(*evidence)}};
    ASSERT_TRUE(host_->service().AppendEvent(kProjectionID, std::move(ev)));
  }
  // These events have nothing to do with changes. They push the next applied event to a higher
  // sequence number, beyond what one page of events holds.
  void Filler(const std::string& instance, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          host_->service().AppendEvent(kProjectionID, {.instance_id = instance, .type = "node.ready"}));
    }
  }
  // Reads the log in pages of up to 500 events until an empty page comes back, so a match behind
  // the 600 filler events is found as well. The result keeps the order of the log.
  std::vector<rt::Event> EventsOf(const std::string& instance, std::string_view type) {
    std::vector<rt::Event> out;
    int64_t after = 0;
    while (true) {
      auto page = host_->service().Events(kProjectionID, instance, after, 500);
      EXPECT_TRUE(page);
      if (!page || page->empty()) break;
      for (auto& ev : *page) {
        // Moves on for events of other types too. If it moved at a match alone, a page without one
        // would be read again without end.
        after = ev.sequence;
        if (ev.type == type) out.push_back(ev);
      }
    }
    return out;
  }
  // Taken from the recorded request bodies, with repeats kept, so a change that was sent twice
  // appears twice.
  std::vector<std::string> SentChanges() {
    std::vector<std::string> out;
    for (const auto& rq : cloud_.Requests("POST", kProjectionPath)) {
      out.push_back(ProjectionStr(ProjectionParse(rq.body), "change_request_id"));
    }
    return out;
  }
  // The host is reached through the server, so the pointer is cleared together with it. The
  // directory stays, which is what lets the next Start read the state file again.
  void Stop() {
    server_.reset();
    host_ = nullptr;
  }

  // Members are destroyed in reverse order, so the server goes while its cloud and its directory
  // still exist. Keep these two above server_.
  FakeCloud cloud_;
  base::testkit::TempDir dir_{"change-projection"};
  std::shared_ptr<Server> server_;
  // Borrowed from server_ and valid between a start and the next Stop.
  WorkflowV1Host* host_ = nullptr;
};

// The status code alone decides: a 2xx counts as delivered whatever its body says, and another
// status yields the trimmed msg or, where that is blank or unreadable, a fixed code. The instance
// wfi_x is never inserted, so sending does not depend on one.
TEST_F(ChangeProjection, SendOutcomes) {
  Start();
  // Makes the body longer than the read limit. Cut off inside the string it is no longer complete
  // JSON, so the 200 must pass without its body being understood and the 502 must fall back to the
  // fixed code.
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
    cloud_.On("POST", std::string(kProjectionPath), row.answer);
    auto st = sendCoreChangeApplied(*server_, ProjectionOf("wfi_x", "chg-1", 3));
    if (std::string(row.error).empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.error);
    }
  }
  // No answer at all: the transport's own error.
  cloud_.On("POST", std::string(kProjectionPath), Answer::Drop());
  auto dropped = sendCoreChangeApplied(*server_, ProjectionOf("wfi_x", "chg-1", 3));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().text(), "cloud_change_projection_rejected");

  // What went over the wire: the path below the base URL without its slashes, the trimmed
  // token, JSON with every key.
  auto calls = cloud_.Requests("POST", kProjectionPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, kProjectionPath);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  json::Object body = ProjectionParse(calls[0].body);
  EXPECT_EQ(ProjectionStr(body, "change_request_id"), "chg-1");
  ASSERT_NE(body.FindNumber("base_record_revision"), nullptr);
  // A number that is no integer turns into -1 and fails the comparison.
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
  EXPECT_EQ(ProjectionStr(*evidence, "applied_at"), "2026-12-15T10:20:30.5Z");
}

// The two answers are used up in order: the first projection gets the 200 and the second the 503,
// which gives one projected and one pending event.
TEST_F(ChangeProjection, ProjectedAndPendingEventsSurviveARestart) {
  cloud_.On("POST", std::string(kProjectionPath), {Answer::Json(200, "{}"), Answer::Json(503, "{}")});
  Start();
  Insert("wfi_a");
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_a", ProjectionOf("wfi_a", "chg-ok", 3));
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_a", ProjectionOf("wfi_a", "chg-down", 4));

  // Run before and after the restart with the same expectations. The second time the events can
  // come from the state file alone.
  auto check = [&] {
    auto projected = EventsOf("wfi_a", "instance.change_request_projected");
    ASSERT_EQ(projected.size(), 1u);
    EXPECT_EQ(projected[0].status, "succeeded");
    EXPECT_TRUE(projected[0].node_id.empty());
    EXPECT_EQ(*json::Write(json::Value(projected[0].payload)), R"({"change_request_id":"chg-ok"})");
    auto pending = EventsOf("wfi_a", "instance.change_request_projection_pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].status, "pending");
    EXPECT_TRUE(pending[0].node_id.empty());
    // The reason of the failure stays out; only the fixed code is recorded.
    EXPECT_EQ(*json::Write(json::Value(pending[0].payload)),
              R"({"change_request_id":"chg-down","error_code":"video_change_request_projection_failed"})");
  };
  check();
  // Both were written with the state file. (No applied event exists, so nothing is resent.)
  Stop();
  Start();
  check();
  EXPECT_EQ(cloud_.Count("POST", kProjectionPath), 2u);
}

TEST_F(ChangeProjection, WithoutTokenNothingIsSentAndTheChangeStaysPending) {
  Config cfg = ProjectionConfig();
  cfg.InstanceToken = "  ";
  Start(cfg);
  Insert("wfi_b");
  // A token of blanks counts as none, and the refusal comes before any request is made.
  auto st = sendCoreChangeApplied(*server_, ProjectionOf("wfi_b", "chg-1", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cloud_change_projection_not_configured");
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_b", ProjectionOf("wfi_b", "chg-1", 1));
  EXPECT_EQ(EventsOf("wfi_b", "instance.change_request_projection_pending").size(), 1u);
  EXPECT_TRUE(EventsOf("wfi_b", "instance.change_request_projected").empty());
  // Counts requests to any path, not just the projection's.
  EXPECT_EQ(cloud_.Requests().size(), 0u);
  // An unknown instance takes no event, and the call still returns.
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_none", ProjectionOf("wfi_none", "chg-1", 1));
}

// The event log decides what is resent: an applied change is left out once a projected event names
// it, while a pending event does not count as done. Change ids are compared and sent trimmed, so
// the projected " chg-done " settles "chg-done" and the applied " chg-pending " goes out as
// "chg-pending".
TEST_F(ChangeProjection, RetrySendsOnlyWhatWasNeverProjected) {
  cloud_.On("POST", std::string(kProjectionPath), Answer::Json(503, R"({"msg":"down"})"));
  Start();
  Insert("wfi_c");
  Applied("wfi_c", " chg-pending ", json::Value(int64_t{7}));
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_c", ProjectionOf("wfi_c", "chg-pending", 7));
  ASSERT_EQ(EventsOf("wfi_c", "instance.change_request_projection_pending").size(), 1u);
  Applied("wfi_c", "chg-done", json::Value(int64_t{8}));
  ASSERT_TRUE(host_->service().AppendEvent(kProjectionID,
                                           {.instance_id = "wfi_c",
                                            .type = "instance.change_request_projected",
                                            .status = "succeeded",
                                            .payload = json::Object{{"change_request_id", " chg-done "}}}));
  Applied("wfi_c", "  ", json::Value(int64_t{9}));                          // blank id: never sent
  Applied("wfi_c", "chg-string-revision", json::Value(std::string("10")));  // not a projection
  Filler("wfi_c", 600);  // the next change lies past the first page of events
  Applied("wfi_c", "chg-late", json::Value(int64_t{11}));

  // Forgets the request that got the 503 above, so the counts below cover the retries alone.
  cloud_.Reset();
  cloud_.On("POST", std::string(kProjectionPath), Answer::Json(200, "{}"));
  retryCoreChangeAppliedProjections(*server_, kProjectionID, "wfi_c");
  // The order is that of the applied events in the log, not of their ids.
  EXPECT_EQ(SentChanges(), (std::vector<std::string>{"chg-pending", "chg-late"}));
  auto calls = cloud_.Requests("POST", kProjectionPath);
  ASSERT_EQ(calls.size(), 2u);
  json::Object first = ProjectionParse(calls[0].body);
  EXPECT_EQ(first.FindNumber("base_record_revision")->AsInt64().value_or(-1), 7);
  ASSERT_NE(first.FindObject("application_evidence"), nullptr);
  EXPECT_EQ(ProjectionStr(*first.FindObject("application_evidence"), "workflow_instance_id"), "wfi_c");
  // One was appended by hand for chg-done, and two come from the deliveries just made.
  EXPECT_EQ(EventsOf("wfi_c", "instance.change_request_projected").size(), 3u);

  // Everything delivered: the next retry sends nothing; unknown instances are silent.
  retryCoreChangeAppliedProjections(*server_, kProjectionID, "wfi_c");
  // The instance exists but belongs to u1, so asking as u2 finds nothing to send.
  retryCoreChangeAppliedProjections(*server_, {"ent", "u2"}, "wfi_c");
  retryCoreChangeAppliedProjections(*server_, kProjectionID, "wfi_none");
  EXPECT_EQ(cloud_.Count("POST", kProjectionPath), 2u);
}

TEST_F(ChangeProjection, RestartResendsAPendingChange) {
  cloud_.On("POST", std::string(kProjectionPath), Answer::Json(500, "{}"));
  Start();
  Insert("wfi_d");
  Applied("wfi_d", "chg-1", json::Value(int64_t{2}));
  projectCoreChangeApplied(*server_, kProjectionID, "wfi_d", ProjectionOf("wfi_d", "chg-1", 2));
  ASSERT_EQ(EventsOf("wfi_d", "instance.change_request_projection_pending").size(), 1u);
  Stop();

  // The answer has to be in place before the server is built, because the recovery starts sending
  // without being asked.
  cloud_.On("POST", std::string(kProjectionPath), Answer::Json(200, "{}"));
  server_ = NewServer(ProjectionConfig());  // the restart recovery resends in a task of its own
  host_ = server_->workflowV1();
  // The cloud was not reset, so the refused send from before the restart is the first of the two
  // requests.
  ASSERT_TRUE(cloud_.WaitForRequests("POST", kProjectionPath, 2, std::chrono::seconds(30)));
  // The projected event follows the answer; wait for it through the server's tasks.
  server_->tasks().Stop();
  EXPECT_EQ(SentChanges(), (std::vector<std::string>{"chg-1", "chg-1"}));
  EXPECT_EQ(EventsOf("wfi_d", "instance.change_request_projected").size(), 1u);
  Stop();

  // Delivered once: the next start sends nothing more.
  Start();
  server_->tasks().Stop();
  EXPECT_EQ(cloud_.Count("POST", kProjectionPath), 2u);
}

}  // namespace
}  // namespace veskcore::adapter
