// The capability acceptance suite over a scripted runtime: the contract precheck, the
// query, create and update cases with their verdicts, the made-up inputs and patches,
// and the update target discovery restricted to the run's own robot and user.
#include "apps/marrowfin/domain/localcapability/acceptance.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
namespace fs = std::filesystem;

using base::testkit::JsonObject;

// Reads the text through the same JSON codec as the production records. A text that doesn't decode
// is recorded as a failure, and the test goes on with whatever was filled in.
CapabilityContract Contract(std::string_view text) {
  CapabilityContract c;
  EXPECT_TRUE(json::FromValue(json::Value(JsonObject(text)), c));
  return c;
}

// Answers by case id (the part of the dispatch id after the acceptance id).
class ScriptedRuntime : public SoftwareRobotRuntimeAdapter {
 public:
  skill::Result Execute(const base::Context&, const skill::Dispatch& d,
                        const sr::DefinitionSyncEnvelope&) override {
    // The search starts at index 4 to pass over a hyphen in the id's own prefix. In an id shaped
    // like acc-12-query_default it finds the hyphen at index 6 and leaves query_default. With no
    // hyphen from there on, npos + 1 wraps to 0 and the whole id is kept.
    const std::string case_id = d.dispatch_id.substr(d.dispatch_id.find('-', 4) + 1);
    // Recorded before the answer is looked up, so unscripted runs count too.
    calls.push_back({case_id, *d.arguments});
    auto it = answers.find(case_id);
    // The fallback has no error code, so a case that expects a particular refusal doesn't pass by
    // accident when its answer was not scripted.
    return it == answers.end() ? skill::Result{.status = "failed", .error_message = "unscripted"}
                               : it->second;
  }
  base::Status Readiness() const override { return base::Ok(); }
  // Answers stay in place between suite runs within a test; a later run changes only those it
  // needs to.
  std::map<std::string, skill::Result> answers;
  // Grows across suite runs as well, so indexes and sizes refer to the first run unless the test
  // clears it.
  std::vector<std::pair<std::string, json::Object>> calls;
};

// Adds the postcondition flag to every scripted success, so a test spells out only the part of the
// result it is about.
skill::Result Verified(std::string_view result) {
  json::Object r = JsonObject(result);
  r.Set("postcondition_verified", true);
  return skill::Result{.status = "success", .result = std::move(r)};
}
// The message starts with the code and a colon, followed by text for the reader.
skill::Result Refused(std::string code) {
  return skill::Result{.status = "failed", .error_code = code, .error_message = code + ":拒绝"};
}

// The request may leave out the origin and operation because the definition has exactly one of
// each; the query test checks that op-1 is picked up. The robot id must stay equal to the one in
// the receipts of the discovery test.
sr::DefinitionSyncEnvelope Envelope(std::string_view contract) {
  sr::DefinitionSyncEnvelope env;
  env.definition.robot_id = "crm.customer";
  env.definition.version = 2;
  env.definition.application_binding.origins = {"http://crm.test"};
  env.definition.operations = std::vector<sr::Operation>{sr::Operation{.operation_id = "op-1"}};
  env.definition.metadata.Set("capability_contract", JsonObject(contract));
  return env;
}

// The rows go from kind to key columns to the fields of each kind. "Query" with a capital is
// refused, so the kind is compared exactly.
TEST(AcceptancePrecheck, FirstFailingRuleWins) {
  struct Case {
    const char* contract;
    const char* code;
  } cases[] = {
      {R"({"contract_kind":"Query","key_columns":["ID"]})", "contract_not_configured"},
      {R"({"contract_kind":"query"})", "missing_key_columns"},
      {R"({"contract_kind":"query","key_columns":["ID"]})", ""},
      {R"({"contract_kind":"create","key_columns":["ID"]})", "missing_mutation_fields"},
      {R"({"contract_kind":"update","key_columns":["ID"],"fields":[{"name":"n","label":"n","role":"mutation_field","control_type":"text"}]})",
       "missing_target_key_field"},
  };
  for (const auto& c : cases) {
    auto st = ValidateContractForAcceptance(Contract(c.contract));
    // A row without a code expects the contract to be accepted.
    if (!*c.code) {
      EXPECT_TRUE(st.has_value()) << c.contract;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.contract;
    // Including the colon makes the whole code match, not just the beginning of a longer one.
    EXPECT_TRUE(st.error().text().starts_with(std::string(c.code) + ":")) << st.error().text();
  }
  // This contract lacks key columns too, yet the message quotes the kind, so the kind is judged
  // first.
  EXPECT_NE(ValidateContractForAcceptance(Contract(R"({"contract_kind":"Query"})"))
                .error()
                .text()
                .find("「Query」"),
            std::string::npos);
}

class AcceptanceTest : public ::testing::Test {
 protected:
  // The enterprise "ent" and user "u1" given here are the owner under which receipts are looked
  // up, and the temporary directory stands in as the runtime directory.
  CapabilityAcceptanceReport Run(std::string_view contract, std::string_view request = "{}") {
    CapabilityAcceptanceRequest req;
    EXPECT_TRUE(json::FromValue(json::Value(JsonObject(request)), req));
    return ExecuteCapabilityAcceptanceSuite(ctx_, runtime_, dir_.path().string(), "ent", "u1",
                                            Envelope(contract), req);
  }
  void WriteReceipt(const std::string& name, std::string_view body, int age_seconds) {
    const fs::path path = dir_.path() / "artifacts" / "software_robot_receipts" / name;
    ASSERT_TRUE(statefile::Write(path, body));
    // Discovery goes by modification time, and files written within moments of each other could
    // tie. Setting the age explicitly fixes the order: a larger value means an older receipt.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  statefile::testing::TempDir dir_;
  ScriptedRuntime runtime_;
  base::Context ctx_;
};

TEST_F(AcceptanceTest, ABadContractIsOneFailedCaseWithoutARun) {
  CapabilityAcceptanceReport r = Run(R"({"contract_kind":"update","key_columns":["编号"],
      "fields":[{"name":"n","label":"名","role":"mutation_field","control_type":"text"}]})");
  // The contract has a mutation field but no target_key, so the precheck ends the suite before
  // anything reaches the runtime.
  EXPECT_TRUE(runtime_.calls.empty());
  ASSERT_EQ(r.cases.size(), 1u);
  EXPECT_EQ(r.cases[0].case_id, "contract_schema_validation");
  EXPECT_EQ(r.total_cases, 1);
  EXPECT_EQ(r.failed_cases, 1);
  // Here the summary is the precheck error itself, without the bracketed case id that failed run
  // cases get.
  EXPECT_TRUE(r.failure_summary.starts_with("missing_target_key_field:"));
  EXPECT_EQ(r.gate_status, "failed");
  // Even a suite stopped by the precheck leaves its report on disk, filed under its acceptance id.
  EXPECT_TRUE(
      fs::exists(dir_.path() / "artifacts" / "software_robot_acceptance" / (r.acceptance_id + ".json")));
}

TEST_F(AcceptanceTest, QueryCasesCheckCompletenessKeysAndTheFilter) {
  // The receipt reference is padded with blanks on purpose: the report must hold it trimmed. Only
  // the first record has a 区域, which is the value the filter case picks up.
  runtime_.answers["query_default"] =
      Verified(R"({"receipt_ref":" local-artifact://software_robot_receipts/a.json ",
      "result":{"completeness":"complete","returned_count":2,"total_count":2,"records":[{"编号":"A-1","区域":"华东"},{"编号":"A-2"}]}})");
  runtime_.answers["query_filtered"] =
      Verified(R"({"result":{"completeness":"complete","returned_count":1,"total_count":1,
      "filter_execution_mode":"page_query"}})");
  // No value is given for the filter, so it has to be discovered. The password is a number, to
  // show that login values which aren't strings are dropped rather than converted.
  CapabilityAcceptanceReport r = Run(R"({"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"region","label":"区域","role":"filter","control_type":"text"}]})",
                                     R"({"seed_inputs":{"login_account":"zhang","login_password":7}})");
  ASSERT_EQ(r.cases.size(), 2u);
  EXPECT_TRUE(r.cases[0].passed) << r.cases[0].actual_error;
  EXPECT_EQ(r.cases[0].receipt_ref, "local-artifact://software_robot_receipts/a.json");
  EXPECT_EQ(r.cases[0].assertions[0], "completeness=complete, returned_count=2, total_count=2");
  EXPECT_EQ(r.cases[1].title, "按筛选条件「区域=华东」查询与结果范围核验");  // from the sample record
  EXPECT_EQ(r.gate_status, "passed");
  EXPECT_EQ(r.verification_status, "verified");
  EXPECT_EQ(r.primary_receipt_ref, "local-artifact://software_robot_receipts/a.json");
  // Case parameters and the fixed ones: no commit, the case's own grant, login values only as filled texts.
  const json::Object& params = *runtime_.calls[0].second.FindObject("parameters");
  EXPECT_EQ(*params.FindString("side_effect_policy"), "stop_before_commit");
  // Grants are built as acceptance id, hyphen, case id, so no two cases share one.
  EXPECT_EQ(*params.FindString("target_grant_id"), r.acceptance_id + "-query_default");
  EXPECT_EQ(*params.FindString("login_account"), "zhang");
  EXPECT_FALSE(params.Contains("login_password"));
  EXPECT_EQ(*params.FindString("operation_id"), "op-1");
  // The value was read from the column 区域 but is sent under the field's name, region.
  EXPECT_EQ(*runtime_.calls[1].second.FindObject("parameters")->FindString("region"), "华东");

  // A returned count that disagrees with the records fails with no key missing.
  runtime_.answers["query_default"] =
      Verified(R"({"result":{"completeness":"partial","returned_count":3,"records":[{"编号":"A-1"}]}})");
  // Three records are claimed and one is delivered. That record does have its key, so missing_key
  // stays blank in the message and the count alone fails the case.
  CapabilityAcceptanceReport bad = Run(R"({"contract_kind":"query","key_columns":["编号"]})");
  EXPECT_EQ(bad.cases[0].actual_error, "查询完整性或主键列校验未通过（completeness=partial, missing_key=）");
  // The case id in the summary, query_default_completeness, is longer than the query_default used
  // for the dispatch; scripted answers go by the shorter one.
  EXPECT_EQ(bad.failure_summary,
            "[query_default_completeness] 默认列表查询与范围/完整性契约核验: " + bad.cases[0].actual_error);
}

TEST(AcceptanceInputs, CreateValuesAreMadeUpAndUniqueKeysMarked) {
  const CapabilityContract c =
      Contract(R"({"contract_kind":"create","key_columns":["单号"],"business_key_fields":["order"],
    "fields":[{"name":"order","label":"单号","role":"mutation_field","control_type":"text"},
              {"name":"on","label":"启用","role":"mutation_field","control_type":"switch"},
              {"name":"mobile_phone","label":"电话","role":"mutation_field","control_type":"text"},
              {"name":"note","label":"备注","role":"mutation_field","control_type":"text","compare_rule":"optional_if_column_hidden"},
              {"name":"kind","label":"类型","role":"mutation_field","control_type":"select","enum_options":["甲","乙"]},
              {"name":"title","label":"","role":"mutation_field","control_type":"text"},
              {"name":"q","label":"查","role":"filter","control_type":"text"}]})");
  // The seed ORDER_AC9F00 loses its old mark and gets the new suffix: ORDER_ACA1B2. The select
  // takes its first option, and `title`, having no label, is filled from its name. The optional
  // note, the filter field and login_account, which is no field of the contract, are left out.
  json::Object got =
      synthesizeCreateInputs(c, JsonObject(R"({"order":"ORDER_AC9F00","login_account":"x"})"), "A1B2");
  EXPECT_EQ(
      got,
      JsonObject(
          R"({"order":"ORDER_ACA1B2","on":"启用","mobile_phone":"13800138000","kind":"甲","title":"月岚验收_title"})"));
  // With the preserve flag set, the given key is used as it is, which lets a caller send a chosen
  // value.
  EXPECT_EQ(*synthesizeCreateInputs(
                 c, JsonObject(R"({"order":"ORDER_AC9F00","_preserve_exact_unique_key":"yes"})"), "A1B2")
                 .FindString("order"),
            "ORDER_AC9F00");
  // Here the _AC1 is not taken for an old mark: it is kept whole and the new suffix is added after
  // it.
  EXPECT_EQ(*synthesizeCreateInputs(c, JsonObject(R"({"order":"_AC1"})"), "A1B2").FindString("order"),
            "_AC1_ACA1B2");
}

TEST_F(AcceptanceTest, CreateCasesWriteReplayRefuseTamperAndDuplicates) {
  runtime_.answers["create_guard"] = Refused("parameter_missing");
  runtime_.answers["create_normal"] =
      Verified(R"({"receipt_ref":"r-create","verified_record":{"编号":"C-1","名称":"x"},
      "server_ids":{"编号":"C-1"}})");
  // Built by hand because a replay answers with the flag and the earlier receipt, not with a newly
  // verified postcondition.
  runtime_.answers["create_replay"] = skill::Result{
      .status = "success", .result = JsonObject(R"({"idempotent_replay":true,"receipt_ref":"r-create"})")};
  runtime_.answers["create_tamper"] = Refused("idempotency_request_conflict");
  runtime_.answers["create_dup"] = Refused("duplicate_record");
  CapabilityAcceptanceReport r =
      Run(R"({"contract_kind":"create","key_columns":["编号"],"business_key_fields":["name"],
      "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true}]})");
  ASSERT_EQ(r.cases.size(), 4u);
  for (const auto& c : r.cases) EXPECT_TRUE(c.passed) << c.case_id << ": " << c.actual_error;
  EXPECT_EQ(r.gate_status, "passed");
  EXPECT_EQ(r.cases[0].title, "必填字段缺失前置拦截（名称）");
  // The runs come in the order guard, normal, replay, tamper, duplicate, which the indexes below
  // depend on. Five runs make up only four cases.
  ASSERT_EQ(runtime_.calls.size(), 5u);
  const json::Object& guard = *runtime_.calls[0].second.FindObject("parameters");
  EXPECT_FALSE(guard.Contains("name"));
  // The guard run is allowed to commit, so its refusal has to come from the absent name and not
  // from the policy.
  EXPECT_EQ(*guard.FindString("side_effect_policy"), "allow_scoped_commit");
  EXPECT_EQ(*guard.FindString("side_effect_grant_id"), r.acceptance_id + "-create_guard-commit");
  const json::Object& normal = *runtime_.calls[1].second.FindObject("parameters");
  const std::string name = *normal.FindString("name");
  EXPECT_TRUE(name.starts_with("月岚验收_名称_AC")) << name;
  EXPECT_EQ(*normal.FindString("request_id"), "accept-create-" + r.acceptance_id);
  // The tampered run changes the name of the normal one, which is what must lead to the
  // idempotency conflict.
  EXPECT_EQ(*runtime_.calls[3].second.FindObject("parameters")->FindString("name"), name + "_TAMPERED");
  // A fresh request id keeps the idempotency check out of play, so only the repeated business key
  // can stop this run.
  EXPECT_EQ(*runtime_.calls[4].second.FindObject("parameters")->FindString("request_id"),
            "accept-dup-" + r.acceptance_id);

  // A duplicate that goes through, and a write without its server id, fail their cases.
  runtime_.answers["create_dup"] = skill::Result{.status = "success"};
  // The run still reports success and a verified postcondition; the case fails because neither
  // server_ids nor the read-back record has 编号.
  runtime_.answers["create_normal"] = Verified(R"({"verified_record":{"名称":"x"}})");
  CapabilityAcceptanceReport bad =
      Run(R"({"contract_kind":"create","key_columns":["编号"],"business_key_fields":["name"],
      "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true}]})");
  EXPECT_EQ(bad.cases[1].actual_error, "缺少必取服务端标识列「编号」或回读记录为空");
  EXPECT_EQ(bad.cases[3].actual_status, "success");
  EXPECT_EQ(bad.cases[3].actual_error, "重复业务键未被拦截");
  EXPECT_EQ(bad.gate_status, "failed");
}

// Has one field for each way of making a patch: free text, a select with a second option, and
// fields that may be emptied. Two of the last kind are needed to show that only one is cleared.
constexpr char kUpdateContract[] = R"({"contract_kind":"update","key_columns":["编号"],
  "fields":[{"name":"customer_no","label":"编号","role":"target_key","control_type":"text","readback_column":"编号"},
            {"name":"name","label":"名称","role":"mutation_field","control_type":"text","readback_column":"名称"},
            {"name":"level","label":"等级","role":"mutation_field","control_type":"select","enum_options":["A","B"],"readback_column":"等级"},
            {"name":"memo","label":"备注","role":"mutation_field","control_type":"text","allow_empty":true},
            {"name":"memo2","label":"备注2","role":"mutation_field","control_type":"text","allow_empty":true}]})";

TEST_F(AcceptanceTest, UpdateDiscoveryReadsOnlyThisRobotsOwnReceiptsNewestFirst) {
  const CapabilityContract c = Contract(kUpdateContract);
  // Enterprise, user and robot must all match; the first two receipts below each differ from this
  // owner in just one of them.
  const ReceiptOwner owner{"ent", "u1", "crm.customer"};
  // Someone else's newer receipts are never a target.
  WriteReceipt(
      "other-robot.json",
      R"({"status":"succeeded","enterprise_code":"ent","user_id":"u1","robot_id":"crm.other","verified_record":{"编号":"X-1"}})",
      1);
  WriteReceipt(
      "other-user.json",
      R"({"status":"succeeded","enterprise_code":"ent","user_id":"u2","robot_id":"crm.customer","verified_record":{"编号":"X-2"}})",
      2);
  // Right owner but a failed run, so its record must not be offered as a target either.
  WriteReceipt(
      "failed.json",
      R"({"status":"failed","enterprise_code":"ent","user_id":"u1","robot_id":"crm.customer","verified_record":{"编号":"X-3"}})",
      3);
  // Holds only extracted rows and is newer than the verified receipt. Its rows fill `records`, yet
  // the target still comes from the older verified_record: V-1, not E-1.
  WriteReceipt("newer.json",
               R"({"status":"succeeded","enterprise_code":"ent","user_id":"u1","robot_id":"crm.customer",
      "extracted_data":{"records":[{"编号":"E-1","名称":"甲"},{"编号":"E-2","名称":"乙"}]}})",
               4);
  WriteReceipt(
      "older.json",
      R"({"status":"succeeded","enterprise_code":"ent","user_id":"u1","robot_id":"crm.customer","verified_record":{"编号":"V-1","名称":"丙","等级":"A"}})",
      5);
  // The newest file of all can't be parsed; it has to be skipped without ending the search.
  WriteReceipt("junk.json", "not json", 0);
  UpdateTargetDiscovery found = discoverTargetAndRecordsForUpdate(dir_.path().string(), owner, c, {});
  EXPECT_EQ(found.target, "V-1");
  ASSERT_TRUE(found.record);
  EXPECT_EQ(*found.record->FindString("名称"), "丙");
  EXPECT_EQ(found.records.size(), 2u);
  // Request values come first.
  CapabilityAcceptanceRequest req;
  // Seed inputs go by field name, and the blanks around the value are trimmed.
  req.seed_inputs = JsonObject(R"({"customer_no":" S-9 "})");
  EXPECT_EQ(discoverTargetAndRecordsForUpdate(dir_.path().string(), owner, c, req).target, "S-9");
  // The target record goes by column name and wins over the seed value, which is still set.
  req.target_record = JsonObject(R"({"编号":"T-1"})");
  EXPECT_EQ(discoverTargetAndRecordsForUpdate(dir_.path().string(), owner, c, req).target, "T-1");
  // A user without receipts gets an empty target, not an error.
  EXPECT_TRUE(discoverTargetAndRecordsForUpdate(dir_.path().string(),
                                                ReceiptOwner{"ent", "u9", "crm.customer"}, c, {})
                  .target.empty());
}

using Pair = std::pair<std::string, std::string>;

TEST(AcceptanceInputs, AmbiguousPartialTargetsAndPatches) {
  const CapabilityContract c = Contract(kUpdateContract);
  const json::Object sample = JsonObject(R"({"编号":"ABC123","名称":"Foo_UPD1A2B","等级":"A"})");
  // A keyword from the request is taken first, trimmed, and is expected to match several rows.
  EXPECT_EQ(discoverAmbiguousOrPartialTarget(c, " 张 ", nullptr, {}), (Pair("张", "target_not_unique")));
  // With one known record the key is cut by its last character, ABC123 to ABC12, which should
  // match nothing exactly.
  EXPECT_EQ(discoverAmbiguousOrPartialTarget(c, "", &sample, {sample}), (Pair("ABC12", "target_not_found")));
  EXPECT_EQ(discoverAmbiguousOrPartialTarget(c, "", nullptr, {}),
            (Pair("__PARTIAL_NON_EXACT_KEY__", "target_not_found")));
  const std::vector<json::Object> two{JsonObject(R"({"编号":"泵站甲"})"), JsonObject(R"({"编号":"泵站乙"})")};
  // Two different keys that share a beginning give a partial value that fits both, hence the other
  // expected code.
  EXPECT_EQ(discoverAmbiguousOrPartialTarget(c, "", nullptr, two), (Pair("泵站", "target_not_unique")));
  // Two equal short keys offer no shared part that would tell of an ambiguous target, so the
  // expected code falls back to not found.
  const std::vector<json::Object> shorts{JsonObject(R"({"编号":"ab"})"), JsonObject(R"({"编号":"ab"})")};
  EXPECT_EQ(discoverAmbiguousOrPartialTarget(c, "", nullptr, shorts).second, "target_not_found");

  // The old mark is replaced, not stacked: Foo_UPD1A2B becomes Foo_UPD3C4D. The level moves from A
  // to the other option, only the first field that may be empty is cleared, and the target key
  // stays out of the patch.
  EXPECT_EQ(synthesizeUpdatePatch(c, {}, &sample, "3C4D"),
            JsonObject(R"({"name":"Foo_UPD3C4D","level":"B","memo":""})"));
  // A patch from the request is returned untouched, even though `x` is no field of this contract.
  EXPECT_EQ(synthesizeUpdatePatch(c, JsonObject(R"({"x":1})"), &sample, "3C4D"), JsonObject(R"({"x":1})"));
  const CapabilityContract hidden = Contract(R"({"contract_kind":"update","key_columns":["编号"],
    "fields":[{"name":"n","label":"n","role":"mutation_field","control_type":"text","compare_rule":"optional_if_column_hidden"}]})");
  // A field that may be hidden is still used when it is the only one to edit, since an update
  // needs something to change. Without a sample there is no old value to extend, so the text is
  // made from the suffix alone.
  EXPECT_EQ(synthesizeUpdatePatch(hidden, {}, nullptr, "3C4D"), JsonObject(R"({"n":"UPD_3C4D"})"));
}

TEST_F(AcceptanceTest, UpdateCasesRefuseUnknownAndAmbiguousTargetsThenEdit) {
  runtime_.answers["update_not_found"] = Refused("target_not_found");
  runtime_.answers["update_ambiguous"] = Refused("target_not_unique");
  // The name differs before and after while 编号 stays T-1: the edit took effect, and on the same
  // record.
  runtime_.answers["update_positive"] =
      Verified(R"({"receipt_ref":"r-up","before_record":{"编号":"T-1","名称":"旧"},
      "verified_record":{"编号":"T-1","名称":"新"},"server_ids":{"编号":"T-1"}})");
  CapabilityAcceptanceReport r =
      Run(kUpdateContract, R"({"target_record":{"编号":"T-1","名称":"旧"},"ambiguous_keyword":"泵站"})");
  ASSERT_EQ(r.cases.size(), 3u);
  for (const auto& c : r.cases) EXPECT_TRUE(c.passed) << c.case_id << ": " << c.actual_error;
  EXPECT_EQ(r.cases[1].title, "目标不唯一或模糊子串拦截（测试值：泵站）");
  EXPECT_EQ(r.cases[2].title, "唯一目标(T-1)补丁修改/清空与稳定主键写后回读核验");
  // The target was given by its column, 编号, and reaches the robot under the target field's name.
  EXPECT_EQ(*runtime_.calls[2].second.FindObject("parameters")->FindString("customer_no"), "T-1");
  EXPECT_EQ(*runtime_.calls[0].second.FindObject("parameters")->FindString("customer_no"),
            "__NON_EXISTENT_TARGET_999999__");
  EXPECT_EQ(r.gate_status, "passed");

  // No target anywhere: the edit is not run and fails the suite.
  runtime_.calls.clear();
  CapabilityAcceptanceReport none = Run(kUpdateContract);
  EXPECT_EQ(runtime_.calls.size(), 2u);
  // The edit keeps its place as the third case and is reported as failed, so a suite without a
  // target can't pass on its two refusals alone.
  EXPECT_FALSE(none.cases[2].passed);
  EXPECT_EQ(none.cases[2].duration_ms, 0);
  EXPECT_TRUE(none.cases[2].actual_error.starts_with("未提供待编辑目标标识"));
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
