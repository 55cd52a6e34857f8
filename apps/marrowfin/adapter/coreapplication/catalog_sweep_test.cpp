// The contract sweep over installed definitions, the module target map from stored
// exploration reports, and the catalogue read with its grouping and noise clean-up.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/file.h"
#include "base/json/record.h"
#include "software_robot/compiler.h"
#include "software_robot/validate.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;
using software_robot::Definition;

constexpr std::string_view kSweepOrigin = "https://crm.example.test";

softwareRobotStepView sweepStep(std::string title, std::string selector, std::string kind = "click") {
  softwareRobotStepView s;
  s.StepTitle = std::move(title);
  s.Selector = std::move(selector);
  s.StepKind = std::move(kind);
  s.ActionType = "click";
  return s;
}

// A sealed web definition of the test origin with these steps and exactly this metadata.
Definition sweepDefinition(std::string robot_id, std::string_view metadata,
                           std::vector<softwareRobotStepView> steps = {sweepStep("打开", "#open")}) {
  Definition base;
  base.schema = std::string(software_robot::kDefinitionSchema);
  base.robot_id = std::move(robot_id);
  base.version = 1;
  base.application_binding = {.platform = "web",
                              .managed_app_ref = "managed-app://web/crm",
                              .origins = {std::string(kSweepOrigin) + "/"}};
  auto built = applyEditedStepPipeline(steps, base);
  EXPECT_TRUE(built) << built.error().text();
  Definition d = built.value_or(base);
  d.metadata = testing::ObjectOf(metadata);
  d.content_hash.clear();
  d.content_hash = software_robot::DefinitionContentHash(d).value_or("");
  return d;
}

std::string sweepStoreBytes(testing::ServiceRig& rig) {
  return base::ReadFile(rig.svc->definitions()->path()).value_or("");
}

Definition sweepStored(testing::ServiceRig& rig, const std::string& id, int64_t version = 1) {
  auto e = rig.svc->definitions()->Get("ent", "u1", id, version);
  EXPECT_TRUE(e) << id << ": " << (e ? "" : e.error().text());
  return e ? e->definition : Definition{};
}

// A stopped recording of the rig's user holding one exploration report.
void sweepStoreReport(testing::ServiceRig& rig, const std::string& id, int64_t captured,
                      const json::Object& report) {
  auto* store = rig.svc->recordings();
  ASSERT_NE(store, nullptr);
  const rec::TargetScope scope{.native_window = 9, .process_id = 3, .authorization_receipt = "grant-1"};
  ASSERT_TRUE(store->Start(id, "ent", "u1", "run", "app://crm", scope, base::Timestamp::FromUnix(captured)));
  software_robot::RecordedEvent e;
  e.sequence = 1;
  e.type = "click";
  ASSERT_TRUE(store->Append(id, "ent", "u1", scope, e,
                            {rec::Screenshot{2, 2, std::string(16, '\x7f'), "after_step"}}));
  auto stopped = store->Stop(id, "ent", "u1", {});
  ASSERT_TRUE(stopped) << stopped.error().text();
  auto put = store->PersistDerivedArtifact(id, "ent", "u1", "system-exploration-report", json::Value(report));
  ASSERT_TRUE(put) << put.error().text();
}

base::http::Response sweepGet(testing::ServiceRig& rig, std::string query = "", std::string method = "GET",
                              bool token = true) {
  base::http::Request rq;
  rq.method = std::move(method);
  rq.path = "/orvanta/v1/software-robot/catalog";
  rq.raw_query = std::move(query);
  if (token) rq.headers.Set("X-Desktop-Token", "tok");
  rq.context = base::Context::Background();
  base::http::Response rs;
  rig.svc->ServeHTTP(rs, rq);
  return rs;
}

TEST(CatalogTargets, ModuleTargetMapFromExplorationReports) {
  testing::ServiceRig rig;
  // The newer report (listed first) says one thing; the older one wins.
  sweepStoreReport(rig, "newer", 1767225600 + 3600,
                   testing::ObjectOf(R"({"target_origin":" HTTPS://CRM.example.test// ",
      "states":[{"state_id":"s1","url":" https://crm.example.test/new ","title":"客户 - 系统"},
                {"state_id":"s2","url":"https://crm.example.test/orders","title":"订单 - 系统"}],
      "capability_candidates":[{"module_name":"客户","entry_state_ids":["s1"]}]})"));
  sweepStoreReport(rig, "older", 1767225600, testing::ObjectOf(R"({"target_origin":"https://crm.example.test",
      "states":[{"state_id":"a","url":"https://crm.example.test/old","title":"无分隔"},
                {"state_id":"b","url":"https://crm.example.test/title","title":"发票 - 系统"},
                {"state_id":"c","url":"  ","title":"空 - 系统"},
                {"state_id":"d","url":"https://crm.example.test/blank","title":"  - 系统"}],
      "capability_candidates":[{"module_name":"客户","entry_state_ids":["a"]},
                               {"module_name":"发票","entry_state_ids":["a"]},
                               {"module_name":"  ","entry_state_ids":["a"]},
                               {"module_name":"无入口","entry_state_ids":[]},
                               {"module_name":"未知","entry_state_ids":["zz"]}]})"));
  const auto map = resolveExplorationModuleTargetURLs(*rig.svc, "ent", "u1");
  const std::map<std::string, std::string> want = {
      {"https://crm.example.test::客户", "https://crm.example.test/old"},
      {"https://crm.example.test::订单", "https://crm.example.test/orders"},
      {"https://crm.example.test::发票", "https://crm.example.test/old"},  // candidate over the title entry
  };
  EXPECT_EQ(map, want);
  EXPECT_TRUE(resolveExplorationModuleTargetURLs(*rig.svc, "ent", "u2").empty());
}

TEST(CatalogSweep, BringsDefinitionsInLineOnceAndTheyValidate) {
  testing::ServiceRig rig;
  sweepStoreReport(rig, "explore", 1767225600,
                   testing::ObjectOf(R"({"target_origin":"https://crm.example.test",
      "states":[{"state_id":"o","url":"https://crm.example.test/orders","title":"订单 - 系统"}],
      "capability_candidates":[]})"));
  const std::vector<Definition> defs = {
      sweepDefinition("crm.customer_query", R"({"name":"客户查询","module_name":"客户",
          "start_url":"https://crm.example.test/customers",
          "capability_contract":{"contract_kind":"query","key_columns":["编号"]}})"),
      sweepDefinition("crm.customer_create", R"({"name":"新建客户","module_name":"客户",
          "capability_contract":{"contract_kind":"create","key_columns":["编号"],"business_key_fields":["a"],
            "fields":[{"name":"a","label":"甲","role":"mutation_field"},
                      {"name":"b","label":"乙","role":"mutation_field","required":true},
                      {"name":"c","label":"丙","role":"mutation_field","compare_rule":"optional_if_column_hidden"}]}})"),
      sweepDefinition("crm.customer_update", R"({"name":"编辑客户","verification_status":"verified",
          "capability_contract":{"contract_kind":"update","key_columns":["编号"],
            "fields":[{"name":"code","role":"target_key"},{"name":"n","label":"名称","role":"mutation_field"}]}})"),
      sweepDefinition("crm.order_query", R"({"name":"订单查询","module_name":"订单"})"),
      sweepDefinition("crm.invoice_query", R"({"name":"发票查询","module_name":"发票"})"),
      sweepDefinition(
          "crm.open_customers",
          R"({"name":"客户页面","module_name":"客户","source_mode":"live_system_exploration",
                          "description":"打开客户管理入口"})",
          {sweepStep("进入页面（客户）", "#m1"), sweepStep("进入页面（客户列表）", "#m2"),
           sweepStep("点击搜索", "body>div>#search"), sweepStep("提交", "#search", "modal_commit")}),
      sweepDefinition("crm.recorded", R"({"name":"记录","recording_id":"rec-1"})"),
      sweepDefinition("crm.marked",
                      R"({"name":"已编译","contract_compiler_rev":" generic_contract_compiler.v3 ",
          "capability_contract":{"contract_kind":"query","key_columns":["x"]}})"),
  };
  for (const auto& d : defs) rig.Install(d);

  ensureConfiguredCapabilityContracts(*rig.svc);
  const std::string after_first = sweepStoreBytes(rig);

  const auto kinds = [](const Definition& d) {
    std::vector<std::string> out;
    for (const auto& s : buildStepPipelineFromDefinition(d)) out.push_back(s.StepKind);
    return out;
  };
  const std::vector<std::string> login = {"auth_fill", "auth_fill", "auth_submit", "navigation"};
  const auto with = [&](std::vector<std::string> tail) {
    auto all = login;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };

  const Definition query = sweepStored(rig, "crm.customer_query");
  EXPECT_EQ(kinds(query), with({"table_extract"}));
  EXPECT_EQ(*query.metadata.FindString("contract_compiler_rev"), "generic_contract_compiler.v3");
  EXPECT_EQ(*query.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(query.metadata.FindArray("parameter_definitions")->size(), 2u);
  EXPECT_EQ(buildStepPipelineFromDefinition(query)[3].TargetPageURL, "https://crm.example.test/customers");
  auto envelope = rig.svc->definitions()->Get("ent", "u1", "crm.customer_query", 1);
  EXPECT_EQ(envelope->workflow_content_hash, query.content_hash);
  EXPECT_EQ(envelope->provider_policy_hash, query.content_hash);

  EXPECT_EQ(kinds(sweepStored(rig, "crm.customer_create")),
            with({"precheck_duplicate", "open_modal", "form_field", "form_field", "modal_commit",
                  "verify_record"}));
  const Definition update = sweepStored(rig, "crm.customer_update");
  EXPECT_EQ(kinds(update), with({"locate_unique_row", "form_patch", "modal_commit", "verify_record"}));
  EXPECT_EQ(*update.metadata.FindString("verification_status"), "verified");
  EXPECT_EQ(catalogItemFromEnvelope(*rig.svc->definitions()->Get("ent", "u1", "crm.customer_update", 1))
                .ParameterNames,
            (std::vector<std::string>{"login_account", "login_password", "code", "n"}));

  // Promoted: a query by name whose module the exploration report placed.
  const Definition promoted = sweepStored(rig, "crm.order_query");
  EXPECT_EQ(*promoted.metadata.FindString("target_page_url"), "https://crm.example.test/orders");
  EXPECT_EQ(kinds(promoted), with({"table_extract"}));
  const auto contract = apps::marrowfin::domain::localcapability::ExtractCapabilityContract(promoted);
  EXPECT_EQ(contract.contract_kind, "query");
  EXPECT_EQ(contract.key_columns, std::vector<std::string>{"ID"});
  EXPECT_EQ(contract.query_filter_mode, "page_or_extracted");
  ASSERT_EQ(contract.fields.size(), 1u);
  EXPECT_EQ(contract.fields[0].name, "keyword");
  EXPECT_EQ(contract.fields[0].compare_rule, "contains");

  // Left as they were: no target URL, not an exploration candidate; already compiled.
  EXPECT_EQ(json::Encode(sweepStored(rig, "crm.invoice_query")).value(), json::Encode(defs[4]).value());
  EXPECT_EQ(json::Encode(sweepStored(rig, "crm.marked")).value(), json::Encode(defs[7]).value());

  // The exploration candidate: menu walks collapsed, click merged into the commit.
  const Definition explored = sweepStored(rig, "crm.open_customers");
  EXPECT_EQ(kinds(explored), (std::vector<std::string>{"navigation", "modal_commit"}));
  EXPECT_EQ(buildStepPipelineFromDefinition(explored)[0].ButtonText, "客户");
  EXPECT_EQ(*explored.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(explored.metadata.FindBool("user_customized"), std::optional<bool>(true));
  EXPECT_EQ(*explored.metadata.FindString("description"),
            "【候选辅助动作·仅打开入口，待补全字段合同与复演验收】打开客户管理入口");
  const Definition recorded = sweepStored(rig, "crm.recorded");
  EXPECT_EQ(*recorded.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(buildStepPipelineFromDefinition(recorded).size(), 1u);

  for (const auto& d : defs) {
    SCOPED_TRACE(d.robot_id);
    const Definition stored = sweepStored(rig, d.robot_id);
    const auto validation = software_robot::ValidateDefinition(stored);
    EXPECT_TRUE(validation.valid) << (validation.issues.empty() ? "" : validation.issues[0].code);
    EXPECT_TRUE(software_robot::VerifyDefinitionContentHash(stored));
  }

  // Everything is in line now: the next sweep and two catalogue reads rewrite nothing.
  ensureConfiguredCapabilityContracts(*rig.svc);
  EXPECT_EQ(sweepStoreBytes(rig), after_first);
  for (int read = 0; read < 2; ++read) {
    auto rs = sweepGet(rig);
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(sweepStoreBytes(rig), after_first) << "read " << read;
  }
}

// The definition fixtures of the robot model and the local runtime, as they are and with
// contracts or recording marks added, through the sweep and then the definition validation.
TEST(CatalogSweep, EarlierFixturesThroughTheSweep) {
  const auto fixture = [](std::string_view rel, std::string id, std::string_view metadata) {
    auto text = base::ReadFile(std::string(TESSIVA_SOURCE_DIR) + "/" + std::string(rel));
    EXPECT_TRUE(text) << rel;
    Definition d = testing::SealedDefinition(text.value_or("{}"), id, 1);
    for (const auto& m : testing::ObjectOf(metadata)) d.metadata.Set(m.key, m.value);
    d.content_hash.clear();
    d.content_hash = software_robot::DefinitionContentHash(d).value_or("");
    return d;
  };
  constexpr std::string_view kInvoice = "software_robot/testdata/invoice_robot.json";
  constexpr std::string_view kCustomer =
      "apps/marrowfin/domain/localcapability/testdata/customer_form_robot.json";
  testing::ServiceRig rig;
  const Definition plain = fixture(kInvoice, "invoice.entry-robot", "{}");
  const Definition recorded = fixture(kInvoice, "invoice.recorded", R"({"recording_id":"rec-9"})");
  const Definition created = fixture(kInvoice, "invoice.create", R"({"name":"新增发票","module_name":"发票",
      "capability_contract":{"contract_kind":"create","key_columns":["单号"],
        "fields":[{"name":"amount","label":"金额","role":"mutation_field","required":true,"is_unique_key":true}]}})");
  const Definition updated = fixture(kCustomer, "crm.customer-form", R"({"name":"编辑客户",
      "capability_contract":{"contract_kind":"update","key_columns":["客户"],
        "fields":[{"name":"customer","role":"target_key"},{"name":"notes","role":"mutation_field"}]}})");
  for (const auto* d : {&plain, &recorded, &created, &updated}) rig.Install(*d);

  const auto item = catalogItemFromEnvelope(testing::Envelope(plain));
  EXPECT_EQ(item.AppRobotID, "app.web.erp.example.test");
  EXPECT_EQ(item.CapabilityType, "workflow");
  ASSERT_EQ(item.StepPipeline.size(), 3u);
  EXPECT_EQ(item.StepPipeline[1].StepKind, "form_field");
  EXPECT_FALSE(item.StepPipeline[2].SideEffect) << "risk \"High\" is not \"high\"";
  EXPECT_EQ(catalogItemFromEnvelope(testing::Envelope(updated)).AppRobotID, "app.windows.desktop");

  ensureConfiguredCapabilityContracts(*rig.svc);
  EXPECT_EQ(json::Encode(sweepStored(rig, "invoice.entry-robot")).value(), json::Encode(plain).value());
  const Definition marked = sweepStored(rig, "invoice.recorded");
  EXPECT_EQ(*marked.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(marked.metadata.FindBool("user_customized"), std::optional<bool>(true));
  EXPECT_EQ(json::Encode(*marked.transitions).value(), json::Encode(*recorded.transitions).value())
      << "nothing to collapse: the steps stay";
  EXPECT_EQ(buildStepPipelineFromDefinition(sweepStored(rig, "invoice.create")).size(), 9u);
  EXPECT_EQ(buildStepPipelineFromDefinition(sweepStored(rig, "crm.customer-form")).size(), 8u);
  for (const char* id : {"invoice.entry-robot", "invoice.recorded", "invoice.create", "crm.customer-form"}) {
    SCOPED_TRACE(id);
    const auto validation = software_robot::ValidateDefinition(sweepStored(rig, id));
    EXPECT_TRUE(validation.valid) << (validation.issues.empty()
                                          ? ""
                                          : validation.issues[0].code + " " + validation.issues[0].path);
  }
}

TEST(CatalogSweep, FailedRebuildLeavesTheDefinitionAsItWas) {
  testing::ServiceRig rig;
  // A second operation naming a transition no rebuild keeps makes every rebuild fail to seal.
  Definition d = sweepDefinition("crm.two_query", R"({"name":"查询","start_url":"https://crm.example.test/q",
      "capability_contract":{"contract_kind":"query","key_columns":["编号"]}})");
  d.operations->push_back({.operation_id = "second",
                           .name = "second",
                           .entry_states = std::vector<std::string>{"state_01"},
                           .steps = std::vector<software_robot::Step>{{"step_gone"}}});
  d.content_hash = software_robot::DefinitionContentHash(d).value();
  rig.Install(d);
  const std::string before = sweepStoreBytes(rig);
  ensureConfiguredCapabilityContracts(*rig.svc);
  EXPECT_EQ(sweepStoreBytes(rig), before);
}

TEST(CatalogNoise, StaticAssetsEndAWord) {
  struct Case {
    std::string name, module, start_url, target;
    bool noise;
  };
  const std::vector<Case> cases = {
      {"下载报表.xlsx", "", "", "", true},
      {"年报", "", "https://crm.example.test/a.pdf?x=1", "", true},
      {"附件(b.zip)", "", "", "", true},
      {"封面", "", "", "https://crm.example.test/logo.PNG", true},
      {"合同.DOCX", "", "", "", true},
      {"镜像", "", "https://hub.docker.com/r/x", "", false},
      {"帮助", "", "https://crm.example.test/.docs/index", "", false},
      {"查询 .pdfs", "", "", "", false},
      {"导出", "a.rar", "", "", true},
      {"照片.jpg2", "", "", "", false},
      {"客户查询", "客户", "https://crm.example.test/list", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.start_url + " " + c.target);
    softwareRobotShellCatalogItem item;
    item.Name = c.name;
    item.ModuleName = c.module;
    item.StartURL = c.start_url;
    item.Contract.target_page_url = c.target;
    EXPECT_EQ(isStaticAssetNoiseItem(item), c.noise);
  }
}

TEST(CatalogGrouping, ApplicationsAndModulesInOrderOfFirstAppearance) {
  const auto item = [](std::string id, std::string app, std::string app_name, std::string module_code,
                       std::string module_name, std::vector<std::string> origins = {},
                       std::string start = "") {
    softwareRobotShellCatalogItem i;
    i.RobotID = std::move(id);
    i.AppRobotID = std::move(app);
    i.AppRobotName = std::move(app_name);
    i.ModuleCode = std::move(module_code);
    i.ModuleName = std::move(module_name);
    i.Origins = std::move(origins);
    i.StartURL = std::move(start);
    i.Platform = "web";
    return i;
  };
  const auto groups = groupCatalogItemsByApplication({
      item("a", "app.web.crm", "CRM", "mod_客户", "客户", {" https://crm.example.test//"}),
      item("b", "", " 通用 ", "", ""),
      item("c", "app.web.crm", "other name", "", ""),
      item("d", "app.web.crm", "CRM", "mod_客户", "客户"),
      item("e", "app.default", "", "mod_x", "", {}, ""),
      item("f", "app.web.oa", "OA", "mod_a", "A", {"https://oa.example.test"},
           " https://oa.example.test/login "),
  });
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].AppRobotID, "app.web.crm");
  EXPECT_EQ(groups[0].CapabilityCount, 3);
  EXPECT_EQ(groups[0].Description,
            "统一管理 https://crm.example.test// 的登录凭证、受控浏览器会话与全部业务模块能力。");
  EXPECT_EQ(groups[0].TargetOrigin, " https://crm.example.test//");
  EXPECT_EQ(groups[0].LoginURL, " https://crm.example.test/")
      << "the origin as stored, less trailing slashes";
  ASSERT_EQ(groups[0].Modules.size(), 2u);
  EXPECT_EQ(groups[0].Modules[0].Capabilities.size(), 2u);
  EXPECT_EQ(groups[0].Modules[1].ModuleCode, "mod_general");
  EXPECT_EQ(groups[0].Modules[1].ModuleName, "通用业务模块");
  EXPECT_EQ(groups[1].AppRobotID, "app.default");
  EXPECT_EQ(groups[1].Name, " 通用 ");
  EXPECT_EQ(groups[1].Description, "统一管理 通用 的登录凭证、受控浏览器会话与全部业务模块能力。");
  EXPECT_TRUE(groups[1].TargetOrigin.empty());
  EXPECT_TRUE(groups[1].LoginURL.empty());
  EXPECT_EQ(groups[1].Capabilities.size(), 2u);
  EXPECT_EQ(groups[2].LoginURL, "https://oa.example.test/login");
  auto text = json::Encode(groups[1]);
  EXPECT_EQ(text->find("target_origin"), std::string::npos);
  EXPECT_EQ(text->find("login_url"), std::string::npos);
  EXPECT_TRUE(groupCatalogItemsByApplication({}).empty());
}

TEST(CatalogRoute, ReadsCleansAndRefreshes) {
  int pulls = 0;
  HostResources host;
  host.CloudPost = [&pulls](const base::Context&, const std::string&, const json::Value&, json::Value*) {
    ++pulls;
    return base::Status(base::Fail("software_robot_cloud_request_rejected"));
  };
  testing::ServiceRig rig(std::move(host));
  const auto data = [](const base::http::Response& rs) {
    auto o = testing::ObjectOf(rs.body);
    const json::Object* d = o.FindObject("data");
    return d ? *d : json::Object{};
  };

  auto refused = sweepGet(rig, "", "POST");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(sweepGet(rig, "", "GET", false).status, 401);

  auto empty = sweepGet(rig);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(data(empty), testing::ObjectOf(R"({"schema":"veskcore.software_robot_shell_catalog.v1","items":[],
      "count":0,"application_robots":[],"application_count":0,"sync_warning":""})"));
  for (const char* q : {"refresh=1", "refresh=TRUE", "refresh=", "x=true"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(sweepGet(rig, q).status, 200);
  }
  EXPECT_EQ(pulls, 0);
  auto failed = sweepGet(rig, "refresh=true&refresh=false");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(testing::ObjectOf(failed.body),
            testing::ObjectOf(R"({"code":5033,"msg":"software_robot_cloud_request_rejected"})"));
  EXPECT_EQ(pulls, 1);

  rig.Install(sweepDefinition("crm.report", R"({"name":"报表下载.XLSX"})"));
  rig.Install(
      sweepDefinition("crm.report_ok", R"({"name":"报表下载.XLSX","verification_status":"verified"})"));
  rig.Install(sweepDefinition("crm.docker", R"({"name":"镜像","start_url":"https://hub.docker.com/r/x"})"));
  Definition docker_v2 = sweepDefinition("crm.docker", R"({"name":"镜像 v2"})");
  docker_v2.version = 2;
  docker_v2.content_hash.clear();
  docker_v2.content_hash = software_robot::DefinitionContentHash(docker_v2).value();
  rig.Install(docker_v2);
  auto read = sweepGet(rig, "refresh=true");
  ASSERT_EQ(read.status, 200) << read.body;
  const json::Object d = data(read);
  EXPECT_EQ(*d.FindString("sync_warning"), "software_robot_cloud_request_rejected");
  std::vector<std::string> ids;
  for (const auto& i : *d.FindArray("items")) {
    ids.push_back(*i.AsObject().FindString("robot_id") + "@" +
                  std::to_string(*i.AsObject().FindNumber("version")->AsInt64()));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"crm.docker@2", "crm.docker@1", "crm.report_ok@1"}));
  EXPECT_EQ(d.FindNumber("count")->AsInt64(), std::optional<int64_t>(3));
  EXPECT_EQ(d.FindNumber("application_count")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_FALSE(rig.svc->definitions()->Get("ent", "u1", "crm.report", 1))
      << "noise is deleted from the store";
  // Items keep their declared field order.
  EXPECT_LT(read.body.find("\"robot_id\""), read.body.find("\"capability_contract\""));

  // The clean-up action alone: only the named application robot, unverified noise only.
  rig.Install(sweepDefinition("crm.photo", R"({"name":"照片.png"})"));
  EXPECT_EQ(cleanInvalidCandidateCapabilities(*rig.svc, "app.web.other").value(), 0);
  EXPECT_EQ(cleanInvalidCandidateCapabilities(*rig.svc, "app.web.crm.example.test").value(), 1);
  EXPECT_EQ(cleanInvalidCandidateCapabilities(*rig.svc, "").value(), 0);
  EXPECT_TRUE(rig.svc->definitions()->Get("ent", "u1", "crm.report_ok", 1));
}

TEST(CatalogRoute, StoreThatDoesNotOpen) {
  base::testkit::TempDir dir{"catalog-store"};
  Config cfg{
      .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
  const std::string store_path = softwareRobotDefinitionStatePath(cfg);
  ASSERT_TRUE(base::MakeDirs(std::filesystem::path(store_path).parent_path()));
  ASSERT_TRUE(base::WriteFile(store_path, "{not json"));
  HostResources host;
  host.Authorized = [](const base::http::Request&) { return true; };
  auto svc = New(cfg, std::move(host));
  ASSERT_TRUE(svc->storeInitError().has_value());
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    base::http::Request rq;
    rq.method = method;
    rq.path = std::string("/orvanta/v1/software-robot/") +
              (method == std::string("GET") ? "catalog" : "definitions");
    rq.body = R"({"robot_id":"a","robot_version":1,"step_pipeline":[{}]})";
    rq.context = base::Context::Background();
    base::http::Response rs;
    svc->ServeHTTP(rs, rq);
    const json::Object want = method == std::string("GET")
                                  ? json::Object{{"code", 5031}, {"msg", "software_robot_store_unavailable"}}
                                  : json::Object{{"code", 4002}, {"msg", "software_robot_store_unavailable"}};
    EXPECT_EQ(rs.status, method == std::string("GET") ? 503 : 400);
    EXPECT_EQ(testing::ObjectOf(rs.body), want);
  }
  ensureConfiguredCapabilityContracts(*svc);  // nothing to sweep, nothing fails
  EXPECT_EQ(cleanInvalidCandidateCapabilities(*svc, "").error().text(), "software_robot_store_unavailable");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
