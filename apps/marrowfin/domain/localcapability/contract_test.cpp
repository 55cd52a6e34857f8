/*
 * Checks contract extraction, completion and lookup on definitions built in memory. Two helpers
 * prepare the input: one parses metadata from JSON text, the other appends a transition carrying a
 * parameter reference. The extraction tests cover fallback and metadata overrides, the derivation
 * tests cover kind inference and field synthesis, and the accessor tests build contracts directly
 * without a definition. Table-driven tests use SCOPED_TRACE so that a failure names its case.
 */
#include "apps/marrowfin/domain/localcapability/contract.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using software_robot::Definition;

// Text that does not parse is reported through EXPECT_TRUE, which lets the helper go on and return
// a definition with empty metadata. The preset robot_id matters only to tests that infer a kind;
// others may replace it.
Definition WithMetadata(std::string_view metadata_json) {
  Definition d;
  d.robot_id = "orders_query";
  auto v = json::Read(metadata_json);
  EXPECT_TRUE(v.has_value()) << metadata_json;
  if (v && v->IsObject()) d.metadata = v->AsObject();
  return d;
}

// Takes a JSON value rather than a string so that tests can also pass references that are not
// text. The transitions are optional and must be created before the first append.
void AddParameterRef(Definition& d, json::Value ref) {
  if (!d.transitions) d.transitions.emplace();
  software_robot::Transition t;
  t.action.arguments.Set("parameter_ref", std::move(ref));
  d.transitions->push_back(std::move(t));
}

TEST(ExtractCapabilityContract, UnusableContractsGiveTheSkeleton) {
  // In turn: no contract, a null one, one whose kind is usable but whose fields have the wrong
  // type, one with an empty kind, and one that is not an object. The third shows that a single
  // undecodable member discards the whole contract.
  const std::string_view cases[] = {
      R"({})",
      R"({"capability_contract":null})",
      R"({"capability_contract":{"contract_kind":"query","fields":"not a list"}})",
      R"({"capability_contract":{"contract_kind":""}})",
      R"({"capability_contract":"text"})",
  };
  for (std::string_view meta : cases) {
    SCOPED_TRACE(meta);
    CapabilityContract c = ExtractCapabilityContract(WithMetadata(meta));
    EXPECT_EQ(c.contract_kind, kKindCandidate);
    EXPECT_EQ(c.verification_status, kStatusCandidate);
    EXPECT_EQ(c.schema, kContractSchema);
    EXPECT_TRUE(c.fields.empty());
  }
}

TEST(ExtractCapabilityContract, MetadataOverridesVerificationState) {
  // The unknown member "extra" must not make decoding fail. The schema is left out of the JSON, so
  // the value checked below comes from the default.
  CapabilityContract c = ExtractCapabilityContract(WithMetadata(
      R"({"capability_contract":{"contract_kind":"create","verification_status":"candidate","extra":1},
          "verification_status":"verified","last_verified_at":"","last_acceptance_report_ref":"report-1"})"));
  EXPECT_EQ(c.contract_kind, "create");
  EXPECT_EQ(c.verification_status, "verified");
  EXPECT_EQ(c.last_verified_at, "");
  EXPECT_EQ(c.last_acceptance_report_ref, "report-1");
  EXPECT_EQ(c.schema, kContractSchema);

  // A non-text override counts as empty; the skeleton never takes the report reference.
  CapabilityContract s = ExtractCapabilityContract(WithMetadata(
      R"({"verification_status":7,"last_acceptance_report_ref":"report-1","last_verified_receipt_ref":"r",
          "target_page_url":"  ","start_url":" https://erp.example/orders ","module_name":" 订单 "})"));
  EXPECT_EQ(s.verification_status, kStatusCandidate);
  EXPECT_EQ(s.last_acceptance_report_ref, "");
  EXPECT_EQ(s.last_verified_receipt_ref, "r");
  // The blank target_page_url is trimmed to nothing, so start_url takes over, itself trimmed.
  EXPECT_EQ(s.target_page_url, "https://erp.example/orders");
  EXPECT_EQ(s.navigation_menu_text, "订单");
}

TEST(DeriveExecutableContract, InfersKindFromIdThenName) {
  // The cases pin the rule order as well as the words. "a_update" with "新增客户" is create because
  // create words are tried before update suffixes, and "ORDERS_DISABLE" with "查看" is query for the
  // same reason. "a_query" with "编辑客户" stops at its suffix.
  struct Case {
    std::string robot_id, name, kind;
  } cases[] = {
      {"  Orders_LIST ", "", "query"},
      {"orders_delete", "", "update"},
      {"a_update", "新增客户", "create"},
      {"a_query", "编辑客户", "query"},
      {"orders", "", "query"},
      {"orders_publish", "", "update"},
      {"orders", "客户导入", "create"},
      {"ORDERS_DISABLE", "查看", "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.robot_id + " / " + c.name);
    Definition d;
    d.robot_id = c.robot_id;
    if (!c.name.empty()) d.metadata.Set("name", c.name);
    CapabilityContract base_contract;
    // Only a candidate or empty kind is inferred; another value here would be returned as it is.
    base_contract.contract_kind = std::string(kKindCandidate);
    EXPECT_EQ(DeriveExecutableContractFromDefinition(d, base_contract).contract_kind, c.kind);
  }
}

TEST(DeriveExecutableContract, CreateFieldsFromParameterRefs) {
  Definition d;
  d.robot_id = "customer_create";
  // Six references shrink to two: the login name is excluded, " customer " repeats "customer" once
  // trimmed, 5 is not text and the last is blank.
  for (json::Value ref : {json::Value("login_account"), json::Value("customer"), json::Value(" customer "),
                          json::Value(5), json::Value("phone"), json::Value("  ")})
    AddParameterRef(d, ref);
  // An empty base contract has no kind, so it is inferred from the "_create" suffix just as for a
  // candidate.
  CapabilityContract c = DeriveExecutableContractFromDefinition(d, {});
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[0].name, "customer");
  EXPECT_TRUE(c.fields[0].required && c.fields[0].is_unique_key && !c.fields[0].allow_empty);
  EXPECT_EQ(c.fields[0].readback_column, "customer");
  EXPECT_EQ(c.fields[1].name, "phone");
  EXPECT_TRUE(!c.fields[1].required && !c.fields[1].is_unique_key && c.fields[1].allow_empty);
  EXPECT_EQ(c.key_columns, std::vector<std::string>{"ID"});
  EXPECT_EQ(c.verification_status, kStatusCandidate);
}

TEST(DeriveExecutableContract, UpdateAndQueryFields) {
  Definition u;
  u.robot_id = "customer_update";
  // "Target" matches the built-in target field without regard to case and is skipped, leaving
  // target and status.
  AddParameterRef(u, "Target");
  AddParameterRef(u, "status");
  CapabilityContract c = DeriveExecutableContractFromDefinition(u, {});
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[0].name, "target");
  EXPECT_EQ(c.fields[0].role, kRoleTargetKey);
  EXPECT_TRUE(c.fields[0].required);
  EXPECT_EQ(c.fields[1].name, "status");
  EXPECT_EQ(c.fields[1].role, kRoleMutation);
  EXPECT_TRUE(c.fields[1].allow_empty);

  Definition only_target;
  only_target.robot_id = "x_update";
  AddParameterRef(only_target, "TARGET");
  // The parameter list is not empty, so the stand-by "value" field is not added even though its
  // only entry is skipped.
  EXPECT_EQ(DeriveExecutableContractFromDefinition(only_target, {}).fields.size(), 1u);

  // No transitions at all: the query gets its single stand-by keyword field.
  Definition q;
  q.robot_id = "orders_list";
  CapabilityContract qc = DeriveExecutableContractFromDefinition(q, {});
  ASSERT_EQ(qc.fields.size(), 1u);
  EXPECT_EQ(qc.fields[0].name, "keyword");
  EXPECT_EQ(qc.fields[0].label, "关键词");
  EXPECT_EQ(qc.fields[0].compare_rule, kCompareContains);
}

TEST(DeriveExecutableContract, ConfiguredContractKeepsItsFieldsAndKind) {
  Definition d = WithMetadata(R"({"start_url":" https://erp.example/a ","module_name":"客户"})");
  // The id suggests update and the transition offers a parameter, yet neither may displace the
  // configured kind and fields. The page and menu text are empty in the base and so do come from
  // the metadata.
  d.robot_id = "customer_update";
  AddParameterRef(d, "other");
  CapabilityContract base_contract;
  base_contract.contract_kind = "create";
  // Designated initialisers must follow the declaration order of the members; moving members in
  // the struct can stop these lines compiling.
  base_contract.fields.push_back({.name = "n", .label = "名称", .role = std::string(kRoleMutation)});
  base_contract.commit_button_text = "保存";
  CapabilityContract c = DeriveExecutableContractFromDefinition(d, base_contract);
  EXPECT_EQ(c.contract_kind, "create");
  ASSERT_EQ(c.fields.size(), 1u);
  EXPECT_EQ(c.fields[0].name, "n");
  EXPECT_EQ(c.target_page_url, "https://erp.example/a");
  EXPECT_EQ(c.navigation_menu_text, "客户");
  EXPECT_EQ(c.commit_button_text, "保存");
  EXPECT_EQ(c.schema, kContractSchema);
}

TEST(ContractAccessors, LookupsAndColumns) {
  CapabilityContract c;
  // The padded and the plain "ID" collapse into one match column, and the empty entry disappears.
  c.key_columns = {" ID ", "ID", ""};
  // A field without a name is mapped by its label only, which is why the map must have no empty
  // key.
  c.fields.push_back({.name = "", .label = "x"});
  c.fields.push_back({.name = "code",
                      .label = "编号",
                      .aliases = {"Order_No"},
                      .is_unique_key = true,
                      .readback_column = "编号"});
  c.fields.push_back({.name = "phone", .label = "手机号"});
  EXPECT_FALSE(c.ContractFieldByName("   ").has_value());
  // ASSERT stops the test here if the lookup finds nothing, before the next line dereferences a
  // result.
  ASSERT_TRUE(c.ContractFieldByName(" order_no ").has_value());
  EXPECT_EQ(c.ContractFieldByName("ORDER_NO")->name, "code");
  EXPECT_EQ(c.TargetMatchColumns(), (std::vector<std::string>{"ID", "编号"}));
  auto m = c.BusinessKeyColumnMap();
  // phone has no readback column, so its label serves as the column. Indexing with [] inserts an
  // empty string for a missing key, so a lost entry shows up as a failed comparison.
  EXPECT_EQ(m["phone"], "手机号");
  EXPECT_EQ(m["手机号"], "手机号");
  EXPECT_EQ(m["x"], "x");
  EXPECT_FALSE(m.contains(""));
  // phone is not marked unique and joins only through this list; it comes second because the order
  // of the fields counts.
  c.business_key_fields = {"phone"};
  auto unique = c.UniqueKeyFields();
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[1].name, "phone");
}

TEST(ContractAccessors, ResolveTargetColumnForKey) {
  // Covers the id pattern, the code pattern, a key that fits nothing, a direct match that keeps
  // the stored spelling "Id", a Chinese key finding an English column, a blank key, and an id key
  // with no id column to point to.
  struct Case {
    std::vector<std::string> key_columns;
    std::string key, want;
  } cases[] = {
      {{"客户名称", "客户ID"}, "customer_id", "客户ID"},
      {{"单号", "订单编码"}, "order_code", "订单编码"},
      {{"单号", "订单编码"}, "unrelated", ""},
      {{"Id", "Name"}, " id ", "Id"},
      {{"Name", "Order Code"}, "产品编号", "Order Code"},
      {{"a"}, "  ", ""},
      {{"客户名称"}, "customer_id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CapabilityContract k;
    k.key_columns = c.key_columns;
    EXPECT_EQ(k.ResolveTargetColumnForKey(c.key), c.want);
  }
  CapabilityContract f;
  f.key_columns = {"ID"};
  f.fields.push_back({.name = "sn", .label = "序号", .readback_column = "序列"});
  // The label leads to the field's readback column, which is returned although it is not among the
  // key columns.
  EXPECT_EQ(f.ResolveTargetColumnForKey("序号"), "序列");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
