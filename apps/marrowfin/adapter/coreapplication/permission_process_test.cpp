// The permission and template actions of the run/grant route through the real tessiadapter
// over loopback: each action's answer and failure code, the stored snapshot files behind
// them, and a probe's password kept out of every answer, file and log line.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
namespace proc = veskcore::adapter::testing;

// Builds the smallest definition these tests need: one state, one element, one click transition
// and one operation. The id and name are spliced into the JSON as they are, without escaping, so
// they must hold no quotes or backslashes.
std::string permissionRobotText(const std::string& robot_id, const std::string& name) {
  return R"({
    "schema": "tessiva.software_robot_definition.v1", "robot_id": ")" +
         robot_id + R"(", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp",
                            "origins": ["https://erp.example.test"]},
    "states": [{"state_id": "list", "name": "List",
                "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go"}, "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": ")" +
         name + R"(", "module_name": "订单"}
  })";
}

// Members are destroyed in reverse order, so the process handle goes before the temporary folder
// its adapter works in. Keep dir declared first.
struct permissionAdapter {
  base::testkit::TempDir dir{"perm-process"};
  std::unique_ptr<proc::AdapterProcess> process;
};

std::unique_ptr<permissionAdapter> startPermissionAdapter() {
  auto a = std::make_unique<permissionAdapter>();
  const std::string runtime = a->dir.path().string();
  // Enterprise, user and runtime folder must equal the environment given to the process below. The
  // store path is derived from them, and with other values the adapter would not find the robots
  // installed here.
  Config cfg{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = runtime};
  {
    // The inner block closes this store before the adapter starts on the same file.
    auto store =
        apps::marrowfin::domain::softwarerobotstore::Store::New(softwareRobotDefinitionStatePath(cfg));
    EXPECT_TRUE(store.has_value());
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and
    // reported to the caller as a null pointer.
    if (!store) return nullptr;
    // The id suffixes matter: _query makes a reading robot and _create a writing one, and the
    // probe treats the two differently.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"erp.order_query", "订单查询"}, {"erp.order_create", "新增订单"}}) {
      EXPECT_TRUE(
          (*store)->Install(testing::Envelope(testing::SealedDefinition(permissionRobotText(id, name))), {}));
    }
  }
  // The token must match the X-Vesk-Token header that permissionPost sends.
  auto started = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", runtime}});
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
  if (!started) return nullptr;
  a->process = std::move(*started);
  return a;
}

// Writes the request by hand. Content-Length is the size of the string in bytes, which stays right
// for UTF-8 bodies, and Connection: close limits the connection to this one exchange.
proc::HttpAnswer permissionPost(const std::string& addr, const std::string& body) {
  std::string rq =
      "POST " + std::string(kRunGrantPath) + " HTTP/1.1\r\nHost: " + addr +
      "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

// Lets a missing member show up as "<absent>" in a failed comparison instead of dereferencing a
// null pointer.
std::string textOf(const std::string* s) { return s ? *s : "<absent>"; }

// A body that does not parse or is no object becomes an empty object, so the comparison that
// follows fails and prints the raw text instead of crashing.
json::Object permissionBody(const proc::HttpAnswer& a) {
  auto v = json::Read(a.body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// One process serves the whole test and its state carries over, so the order counts: refusals that
// need an empty store come first, then the probe, the grant on its snapshot, the switch to its
// account file, and last the edit that spoils that file.
TEST(PermissionProcess, TheNineActionsOverHTTP) {
  auto adapter = startPermissionAdapter();
  ASSERT_TRUE(adapter && adapter->process);
  const std::string addr = adapter->process->http_addr;
  // Every answer sent through the post lambda is kept for the password search at the end. A
  // request that calls permissionPost directly would escape that search.
  std::vector<std::string> answers;
  auto post = [&](const std::string& body) {
    auto a = permissionPost(addr, body);
    answers.push_back(a.body);
    return a;
  };

  struct Row {
    std::string name, body;
    int status;
    int code;
    std::string msg;
  };
  // Probe and switch refusals carry 4095, grant refusals 4096. The blanks around
  // switch_business_account show that the action name is trimmed, and the last row holds only as
  // long as nothing has been probed.
  const std::vector<Row> failures = {
      {"probe of an unknown system",
       R"({"action":"probe_business_permissions","target_origin":"https://none.example.test"})", 409, 4095,
       "business_permission_probe_target_not_found"},
      {"switch to an unknown system",
       R"({"action":" switch_business_account ","target_origin":"https://none.example.test","parameters":{"business_account":"x"}})",
       409, 4095, "business_permission_probe_target_not_found"},
      {"grant without robot",
       R"({"action":"admin_grant_capability","target_origin":"https://erp.example.test"})", 409, 4096,
       "robot_id_required"},
      {"grant before any probe",
       R"({"action":"admin_grant_capability","target_origin":"https://erp.example.test","robot_id":"erp.order_create"})",
       409, 4096, "business_permission_snapshot_not_found"},
  };
  for (const auto& r : failures) {
    auto a = post(r.body);
    EXPECT_EQ(a.status, r.status) << r.name;
    // Comparing whole objects also proves that these refusals carry no data member.
    EXPECT_EQ(permissionBody(a), (json::Object{{"code", r.code}, {"msg", r.msg}}))
        << r.name << ": " << a.body;
  }
  // The template actions: no robot here is verified, so nothing is listed; a save without a
  // template or a watch configuration without parameters is refused with 4002, a tick of
  // no visible template with 4095.
  for (const auto* action : {"list_work_templates", "delete_work_template"}) {
    auto a = post(std::string(R"({"action":")") + action + R"("})");
    EXPECT_EQ(a.status, 200) << action;
    // The raw text is compared here, so key order and the final newline are part of the
    // expectation.
    EXPECT_EQ(a.body, "{\"code\":0,\"data\":{\"items\":[],\"templates\":[]},\"msg\":\"ok\"}\n") << action;
  }
  for (const auto& [action, msg] : std::vector<std::pair<std::string, std::string>>{
           {"save_work_template", "work_template_payload_required"},
           {"configure_template_watch", "template_watch_params_required"}}) {
    auto a = post(R"({"action":")" + action + R"("})");
    EXPECT_EQ(a.status, 400) << action;
    EXPECT_EQ(permissionBody(a), (json::Object{{"code", 4002}, {"msg", msg}})) << a.body;
  }
  {
    auto a = post(R"({"action":"run_template_watch_tick"})");
    EXPECT_EQ(a.status, 409);
    // Unlike the refusals above, this one does carry data, as an empty object.
    EXPECT_EQ(permissionBody(a),
              (json::Object{{"code", 4095}, {"msg", "work_template_not_found"}, {"data", json::Object{}}}))
        << a.body;
  }

  // The refused calls above must have stored nothing, so both maps are still empty.
  auto empty = post(R"({"action":"get_business_permissions"})");
  EXPECT_EQ(empty.status, 200);
  const auto empty_body = permissionBody(empty);
  ASSERT_NE(empty_body.FindObject("data"), nullptr);
  EXPECT_EQ(empty_body.FindObject("data")->FindObject("snapshots")->size(), 0u);
  EXPECT_EQ(empty_body.FindObject("data")->FindObject("all_snapshots")->size(), 0u);

  // The capital scheme and the trailing slash are deliberate: the stored origin is expected in
  // normalized form. The two raw literals join into one body.
  auto probed = post(R"({"action":"probe_business_permissions","target_origin":"HTTPS://erp.example.test/",)"
                     R"("parameters":{"business_account":"alice","login_password":"pw-never-shown-7"}})");
  ASSERT_EQ(probed.status, 200) << probed.body;
  const auto probed_body = permissionBody(probed);
  const auto* data = probed_body.FindObject("data");
  ASSERT_NE(data, nullptr);
  const auto* snapshot = data->FindObject("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(textOf(snapshot->FindString("business_account")), "alice");
  // A password was sent, but no live login came about, so the mode is the one without live
  // evidence.
  EXPECT_EQ(textOf(snapshot->FindString("probe_mode")), "module_action_probe");
  EXPECT_EQ(textOf(snapshot->FindString("target_origin")), "https://erp.example.test");
  ASSERT_NE(data->FindObject("snapshots"), nullptr);
  EXPECT_EQ(*data->FindObject("snapshots"), *data->FindObject("all_snapshots"));
  EXPECT_EQ(data->FindObject("snapshots")->size(), 2u) << "origin key and application robot";

  auto granted = post(
      R"({"action":"admin_grant_capability","target_origin":"https://erp.example.test","robot_id":"erp.order_create"})");
  ASSERT_EQ(granted.status, 200) << granted.body;
  const auto granted_body = permissionBody(granted);
  const auto* gdata = granted_body.FindObject("data");
  ASSERT_NE(gdata, nullptr);
  ASSERT_NE(gdata->FindObject("snapshot"), nullptr);
  const auto* allowed = gdata->FindObject("snapshot")->Find("allowed_robot_ids");
  ASSERT_NE(allowed, nullptr);
  // The grant adds the create robot to the query robot the probe had allowed, and the list comes
  // back sorted.
  EXPECT_EQ(json::Write(*allowed).value_or(""), R"(["erp.order_create","erp.order_query"])");
  // No robot with this id is installed, so even an existing snapshot cannot take it in.
  auto foreign = post(
      R"({"action":"admin_grant_capability","target_origin":"https://erp.example.test","robot_id":"crm.anything"})");
  EXPECT_EQ(permissionBody(foreign),
            (json::Object{{"code", 4096}, {"msg", "business_permission_capability_not_found"}}));

  auto switched = post(
      R"({"action":"switch_business_account","target_origin":"https://erp.example.test","parameters":{"business_account":"alice"}})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  auto switched_body = permissionBody(switched);
  const auto* sdata = switched_body.FindObject("data");
  ASSERT_NE(sdata, nullptr);
  // The probe above left a file for alice, so the switch answers from it without probing again.
  EXPECT_EQ(sdata->FindBool("cached"), std::optional<bool>(true));

  // A hand-edited account file: the switch shows it tampered, a grant is refused.
  const fs::path dir = adapter->dir.path() / "data" / "software_robot_permissions";
  // In the name, the colon, both slashes and each dot of the origin turn into underscores, giving
  // https___erp_example_test between the identity and the account.
  const std::string file = (dir / "ent_u1_https___erp_example_test_alice_perm.json").string();
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text.has_value());
  // The quotes are part of the search, so a whole JSON string is matched. The result stays valid
  // JSON, and only the signature can give the edit away.
  const auto at = text->find("\"erp.order_query\"");
  ASSERT_NE(at, std::string::npos);
  std::string edited = *text;
  edited.replace(at, std::string_view("\"erp.order_query\"").size(), "\"erp.order_queryx\"");
  ASSERT_TRUE(base::WriteFile(file, edited).has_value());
  switched = post(
      R"({"action":"switch_business_account","target_origin":"https://erp.example.test","parameters":{"business_account":"alice"}})");
  switched_body = permissionBody(switched);
  // The old pointer led into the body that was just replaced, so it has to be fetched again.
  sdata = switched_body.FindObject("data");
  ASSERT_NE(sdata, nullptr);
  ASSERT_NE(sdata->FindObject("snapshot"), nullptr);
  EXPECT_EQ(sdata->FindObject("snapshot")->FindBool("tampered"), std::optional<bool>(true));
  auto refused = post(
      R"({"action":"admin_grant_capability","target_origin":"https://erp.example.test","robot_id":"erp.order_query"})");
  EXPECT_EQ(permissionBody(refused), (json::Object{{"code", 4096}, {"msg", "permission_file_tampered"}}));
  // The same message comes with 4095 from a probe and 4096 from a grant. Asking for the cached
  // result must not quietly fall back to a new probe.
  auto cached_tampered =
      post(R"({"action":"probe_business_permissions","target_origin":"https://erp.example.test",)"
           R"("parameters":{"business_account":"alice","use_cached_if_available":true}})");
  EXPECT_EQ(permissionBody(cached_tampered),
            (json::Object{{"code", 4095}, {"msg", "permission_file_tampered"}}));

  // The probe's password is in no answer, no permission file and no log line.
  for (const auto& body : answers) EXPECT_EQ(body.find("pw-never-shown-7"), std::string::npos) << body;
  // Covers every file in the folder, whichever action wrote it.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(base::ReadFile(entry.path().string()).value_or("").find("pw-never-shown-7"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(adapter->process->Log().find("pw-never-shown-7"), std::string::npos);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
