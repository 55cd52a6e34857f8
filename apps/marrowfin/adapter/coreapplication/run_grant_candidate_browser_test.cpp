// An explored capability runs: a stored exploration report of the device ledger is
// materialised into a candidate definition, and its "query" candidate is run at once
// through run/grant in real headless chromium.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/browser_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

class ExploredCandidateRunTest : public testing::LedgerBrowserTest {
 protected:
  ExploredCandidateRunTest() : LedgerBrowserTest("explored-candidate") {}
  // A stopped recording holding the ledger's exploration report, written through the store.
  void StoreReport(const std::string& recording) {
    auto* store = svc_->recordings();
    ASSERT_NE(store, nullptr);
    const rec::TargetScope scope{.native_window = 1, .process_id = 1, .authorization_receipt = "g"};
    ASSERT_TRUE(store->Start(recording, "ent", "u1", "run", "web:" + origin_, scope, {}));
    software_robot::RecordedEvent e;
    e.sequence = 1;
    e.type = "click";
    ASSERT_TRUE(
        store->Append(recording, "ent", "u1", scope, e, {rec::Screenshot{2, 2, std::string(16, 'l'), "s"}}));
    ASSERT_TRUE(store->Stop(recording, "ent", "u1", {}));
    const std::vector<explorationReportState> states = {
        {.StateID = "s1", .URL = origin_ + "/console.html", .Title = "设备台账"}};
    const std::vector<explorationReportCandidate> candidates = {{.CapabilityID = "devices",
                                                                 .Name = "设备台账 - 查询设备",
                                                                 .Category = "query",
                                                                 .EntryStateIDs = {"s1"},
                                                                 .Risk = "low",
                                                                 .Status = "candidate"}};
    json::Object report{{"target_origin", origin_},
                        {"states", json::ToValue(states).value()},
                        {"edges", json::Array{}},
                        {"capability_candidates", json::ToValue(candidates).value()}};
    auto put = store->PersistDerivedArtifact(recording, "ent", "u1", kExplorationReportArtifact,
                                             json::Value(std::move(report)));
    ASSERT_TRUE(put) << put.error().text();
  }
};

TEST_F(ExploredCandidateRunTest, MaterialisedQueryCandidateRunsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StoreReport("rec-ledger"));
  // What the explorations route's "materialize_report" does once an explorer is hosted.
  auto items = materializePersistedExplorationReport(*svc_, "rec-ledger", "", "");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  const std::string robot = items->front().RobotID;
  auto installed = svc_->definitions()->Get("ent", "u1", robot, 1);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed->definition.metadata.FindString("verification_status"), "candidate");

  auto [status, body] = Post(json::Object{{"robot_id", robot},
                                          {"robot_version", 1},
                                          {"control_authorized", true},
                                          {"target_origin", origin_},
                                          {"start_url", origin_ + "/console.html"},
                                          {"execute_now", true}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const json::Object& data = *body.FindObject("data");
  const json::Object& execution = *data.FindObject("execution");
  std::vector<std::string> stages;
  for (const auto& s : *execution.FindArray("workflow_stages"))
    stages.push_back(*s.AsObject().FindString("status"));
  EXPECT_EQ(stages, (std::vector<std::string>{"succeeded", "succeeded", "succeeded", "succeeded"}))
      << json::Write(execution).value();
  // The candidate read the ledger's rows off the page.
  const std::string text = json::Write(execution).value();
  EXPECT_NE(text.find("extracted_data"), std::string::npos) << text;
  EXPECT_EQ(*execution.FindString("verification_status"), "verified");
  auto after = svc_->definitions()->Get("ent", "u1", robot, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after->definition.metadata.FindString("verification_status"), "verified");
  EXPECT_EQ(*data.FindObject("item")->FindString("robot_id"), robot);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
