// Author and repair runs sent to the real tessiadapter's invoke route without an
// idempotency key: each run gets a dispatch id of its own, so two author runs of one
// user record apart and repairs, one after the other or side by side, work in folders
// of their own. Real chromium on the fixture pages, the fake app-server answering over
// the cloud Codex route as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;
namespace at = apps::marrowfin::domain::software_robot_authoring::authoringtest;
namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

// Sends the request as raw text and returns the body as an object. The HTTP status isn't checked
// here, so callers judge by the body. Content-Length is the body's size in bytes, and the token is
// the one the adapter process is started with.
json::Object keylessPost(const std::string& addr, const std::string& path, const std::string& body) {
  auto a = proc::RawHttp(addr, "POST " + path + " HTTP/1.1\r\nHost: " + addr +
                                   "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  return testing::ObjectOf(a.body);
}

// One tool dispatch with no "idempotency_key"; the answer's tool result.
json::Object keylessDispatch(const std::string& addr, const std::string& tool, const std::string& task,
                             json::Object arguments) {
  // Enterprise, user and instance repeat the values in the adapter's environment. Between two
  // calls with equal arguments only the task id differs.
  json::Object d{{"protocol_version", "orvanta.ai_task_tool_dispatch.v1"},
                 {"enterprise_code", "ent"},
                 {"user_id", "u1"},
                 {"instance_code", "inst-1"},
                 {"task_id", task},
                 {"domain_code", "robot"},
                 {"task_code", "robot"},
                 {"tool_name", tool},
                 {"executor_type", "local_skill"},
                 {"arguments", std::move(arguments)}};
  json::Object answer =
      keylessPost(addr, "/orvanta/v1/skills/invoke", json::Write(json::Value(std::move(d))).value_or(""));
  // An answer without "data" is returned whole, so that a failed status check can print what the
  // adapter said.
  const json::Object* data = answer.FindObject("data");
  return data ? *data : answer;
}

// The steps build on each other: a stored report feeds the author runs, and the first author
// result supplies the proposal, definition and receipts for the repairs.
TEST(AuthoringKeylessProcess, RunsWithoutAKeyGetDispatchIDsOfTheirOwn) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
  et::FixturePages pages;
  base::testkit::FakeCloud cloud;
  // Both author runs draw on this one script, so the successful turns are put in twice, one set
  // after the other.
  std::vector<json::Value> turns = at::SuccessfulTurns();
  for (json::Value& t : at::SuccessfulTurns()) turns.push_back(std::move(t));
  auto author_model = base::testkit::FakeAppServer::FromScript(et::turnScript(std::move(turns)));
  ASSERT_TRUE(author_model);
  base::testkit::ServeCloudCodexRpc(cloud,
                                    std::shared_ptr<base::testkit::FakeAppServer>(std::move(*author_model)));
  // The cloud is already serving the model, as the process gets its URL at the start.
  auto adapter = proc::AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", "tok"},
       {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
       {"TESSI_DESKTOP_USER_ID", "u1"},
       {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
       {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
       {"TESSI_SOFTWARE_ROBOT_BROWSER", et::AuthoringTestdata() + "/chromium-window.sh"}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  // Opens the adapter's own recordings folder from the test process, to place a report there and
  // later to read what the runs have stored.
  auto store = rec::Store::New((*adapter)->runtime_dir + "/data/software_robot_recordings");
  ASSERT_TRUE(store) << store.error().text();
  // Must be stored before the first author run, whose arguments refer to it.
  const at::StoredReport report = at::StoreReport(**store, "ent", "u1", pages.origin());
  ASSERT_FALSE(report.ReportRef.empty());

  // Asks for a new grant on each call, because a grant binds to one run only and a reused one
  // would be refused.
  auto author = [&](const std::string& task) {
    json::Object grant =
        keylessPost(addr, "/orvanta/v1/software-robot/web-authoring/grant",
                    json::Write(json::Value(json::Object{{"target_origin", pages.origin()},
                                                         {"start_url", pages.origin() + "/index.html"},
                                                         {"control_authorized", true}}))
                        .value_or(""));
    const json::Object* data = grant.FindObject("data");
    // EXPECT, as the lambda returns a value. Without "data" the dispatch goes out with an empty
    // grant id.
    EXPECT_NE(data, nullptr) << json::Write(json::Value(grant)).value_or("");
    json::Object args = at::AuthorArguments(pages.origin(), report,
                                            data ? json::DefaultText(data->Find("target_grant_id")) : "");
    // The run has to rest on the grant and not on the caller's own claim.
    args.Erase("authorization_verified");
    return keylessDispatch(addr, "software_robot_codex_author", task, std::move(args));
  };
  std::set<std::string> recordings;
  json::Object first;
  for (const char* task : {"t-author-1", "t-author-2"}) {
    SCOPED_TRACE(task);
    json::Object r = author(task);
    ASSERT_EQ(json::DefaultText(r.Find("status")), "success") << json::Write(json::Value(r)).value_or("");
    const json::Object* result = r.FindObject("result");
    ASSERT_NE(result, nullptr);
    const std::string id = json::DefaultText(result->Find("recording_id"));
    // This is the id that an empty dispatch id would give. Both runs would then hash the same
    // text, "ent:u1:", and end up on one recording.
    EXPECT_NE(id, "software-robot-ai-" + sra::shortID("ent:u1:"));
    EXPECT_EQ((*store)->Read(id, "ent", "u1")->status, "stopped") << id;
    recordings.insert(id);
    // Keeps the first result only; one is enough to build the repairs from.
    if (first.empty()) first = *result;
  }
  // A set drops repeats, so a size of two proves that the ids differ.
  EXPECT_EQ(recordings.size(), 2u);

  const json::Object* proposal = first.FindObject("proposal");
  ASSERT_NE(proposal, nullptr);
  // The repair model answers with the proposal the first author run has just produced, so its
  // answer fits the definition under repair.
  const std::string answer = json::Write(json::Value(*proposal)).value_or("{}");
  auto repair_model = base::testkit::FakeAppServer::FromScript(et::turnScript({at::MessageTurn(answer)}));
  ASSERT_TRUE(repair_model);
  // Matchers are asked newest first: the repairs reach this model.
  base::testkit::ServeCloudCodexRpc(cloud,
                                    std::shared_ptr<base::testkit::FakeAppServer>(std::move(*repair_model)));
  // All four repairs send exactly these arguments, attempt number included, so nothing in them
  // could keep the working folders apart.
  const json::Object repair_args{{"repair_attempt", 1},
                                 {"failure_code", "software_robot_element_not_found"},
                                 {"failure_step_id", "transition_2"},
                                 {"candidate_definition", *proposal->FindObject("definition")},
                                 {"tool_receipts", *first.FindArray("tool_receipts")}};
  auto repair = [&](const std::string& task) {
    return keylessDispatch(addr, "software_robot_codex_repair", task, repair_args);
  };
  // A braced list is evaluated from left to right, so the second repair starts only after the
  // first has answered.
  std::vector<json::Object> repairs{repair("t-repair-1"), repair("t-repair-2")};
  // Declared outside the block so that they outlive the threads; each is written by one thread
  // only.
  json::Object c, d;
  {
    // A jthread joins in its destructor, so the closing brace waits for both repairs, and their
    // results are complete before they are read.
    std::jthread tc([&] { c = repair("t-repair-3"); });
    std::jthread td([&] { d = repair("t-repair-4"); });
  }
  repairs.push_back(c);
  repairs.push_back(d);
  for (const json::Object& r : repairs)
    EXPECT_EQ(json::DefaultText(r.Find("status")), "success") << json::Write(json::Value(r)).value_or("");
  std::size_t folders = 0;
  for (const auto& e :
       std::filesystem::directory_iterator((*adapter)->runtime_dir + "/codex_app_server/workspaces/repair")) {
    // The name a folder would get from an empty dispatch id, the same trap as with the recording
    // ids above.
    EXPECT_NE(e.path().filename(), sra::shortID(""));
    ++folders;
  }
  // Two repairs in turn and two side by side make four; any shared folder would lower the count.
  EXPECT_EQ(folders, 4u) << "one working folder a repair";
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
