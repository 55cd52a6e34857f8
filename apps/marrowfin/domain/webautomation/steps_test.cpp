#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/json/reader.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/testkit/json_object.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::FixtureApp;
using testing::Text;

using base::testkit::JsonObject;

// member is "key=value"; empty checks nothing.
void ExpectMember(const json::Object& answer, std::string_view member) {
  if (member.empty()) return;
  const auto eq = member.find('=');
  EXPECT_EQ(Text(answer, member.substr(0, eq)), member.substr(eq + 1))
      << json::Write(json::Value(answer)).value_or("");
}

constexpr std::string_view kConsoleReady =
    "document.readyState === 'complete' && document.title === '设备台账' && "
    "document.querySelectorAll('#rows tr').length > 0";

class Steps : public testing::BrowserTest {
 protected:
  void Start(std::string_view path, bool commits) { StartSession(AppConfig(path, commits)); }
  Session::StepOutcome Step(std::string_view locator, std::string_view action, std::string_view args,
                            std::string_view value, bool commit) {
    return session_->ExecuteProgrammaticStep(ctx_, JsonObject(locator), action, JsonObject(args),
                                             json::Value(std::string(value)), commit);
  }
  // One row of a step table: refused with code (empty: it succeeds), member in the answer,
  // and never_shown (when given) nowhere in it.
  void ExpectStep(std::string_view locator, std::string_view action, std::string_view args,
                  std::string_view value, bool commit, std::string_view code, std::string_view member,
                  std::string_view never_shown = "") {
    auto out = Step(locator, action, args, value, commit);
    const std::string answer = json::Write(json::Value(out.answer)).value_or("");
    if (!never_shown.empty()) {
      EXPECT_EQ(answer.find(never_shown), std::string::npos) << answer;
    }
    if (!code.empty()) {
      ASSERT_FALSE(out.status.has_value()) << answer;
      EXPECT_EQ(out.status.error().code(), code);
    } else {
      ASSERT_TRUE(out.status.has_value()) << out.status.error().text();
    }
    ExpectMember(out.answer, member);
  }
};

// Record handlers on a fresh ledger page: 23 devices over three pages behind a loading mask.
TEST_F(Steps, RecordHandlersScanEveryPageAndNeverGuess) {
  Start("/console.html", false);
  struct Case {
    const char* name;
    const char* args;
    const char* value;
    const char* status;  // expected "status" on success
    const char* code;    // expected error code on refusal
    const char* member;  // "key=value" expected in the answer
  };
  const Case cases[] = {
      {"duplicate on the last page", R"({"step_kind":"precheck_duplicate","business_key_column":"名称"})",
       "设备22", "", "duplicate_record", "matched_page=3"},
      {"no duplicate over all pages", R"({"step_kind":"precheck_duplicate","business_key_column":"名称"})",
       "新设备", "succeeded", "", "scanned_pages=3"},
      {"page limit reached with more pages",
       R"({"step_kind":"precheck_duplicate","business_key_column":"名称","max_pages":2})", "新设备", "",
       "precheck_range_incomplete", ""},
      {"key column missing", R"({"step_kind":"precheck_duplicate","business_key_column":"型号"})", "x", "",
       "table_column_not_found", ""},
      {"no key column", R"({"step_kind":"precheck_duplicate"})", "x", "", "missing_business_key_column", ""},
      {"exact match beside a partial one", R"({"step_kind":"locate_unique_row","key_columns":["名称"]})",
       "泵站甲", "succeeded", "", "clicked=编辑"},
      {"only partial matches", R"({"step_kind":"locate_unique_row","key_columns":["名称"]})", "泵站", "",
       "target_not_unique", "matched_count=2"},
      {"one partial match is not the target", R"({"step_kind":"locate_unique_row","key_columns":["名称"]})",
       "泵站甲二号", "", "target_not_found", ""},
      {"two exact matches", R"({"step_kind":"locate_unique_row","key_columns":["名称"]})", "阀门", "",
       "target_not_unique", "matched_count=2"},
      {"match on the last page re-found by its stable id",
       R"({"step_kind":"locate_unique_row","key_columns":["名称"],"stable_id_columns":["编号"]})", "设备21",
       "succeeded", "", "matched_page=3"},
      {"no key columns", R"({"step_kind":"locate_unique_row"})", "x", "", "missing_contract_key_columns", ""},
      {"read-back by stable id with masked phone and switch",
       R"({"step_kind":"verify_record","stable_identity":{"编号":"D-001"},"expected_fields":[
          {"readback_column":"名称","expected_value":"设备1"},
          {"readback_column":"电话","expected_value":"13800001001","compare_rule":"phone_masked_or_exact"},
          {"readback_column":"状态","expected_value":"true","compare_rule":"switch_status"},
          {"readback_column":"备注","expected_value":"x","compare_rule":"optional_if_column_hidden"}]})",
       "", "succeeded", "", "postcondition_verified=true"},
      {"read-back value differs",
       R"({"step_kind":"verify_record","stable_identity":{"编号":"D-001"},"expected_fields":[
          {"readback_column":"电话","expected_value":"13800001002","compare_rule":"phone_masked_or_exact"}]})",
       "", "", "postcondition_verification_failed", ""},
      {"stable id never falls back to the business key",
       R"({"step_kind":"verify_record","stable_identity":{"编号":"D-999"},"business_key":{"名称":"设备1"}})",
       "", "", "stable_identity_not_found", ""},
      {"business key matching two rows", R"({"step_kind":"verify_record","business_key":{"名称":"水泵"}})",
       "", "", "verified_record_not_unique", ""},
      {"no identity", R"({"step_kind":"verify_record"})", "", "", "missing_verification_identity", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open("/console.html", kConsoleReady);
    auto out = Step("{}", "invoke", c.args, c.value, false);
    if (*c.code) {
      ASSERT_FALSE(out.status.has_value());
      EXPECT_EQ(out.status.error().code(), c.code);
      EXPECT_TRUE(out.status.error().text().starts_with(std::string(c.code) + ":"))
          << out.status.error().text();
      EXPECT_EQ(Text(out.answer, "error_code"), c.code);
    } else {
      ASSERT_TRUE(out.status.has_value()) << out.status.error().text();
      EXPECT_EQ(Text(out.answer, "status"), c.status);
    }
    ExpectMember(out.answer, c.member);
  }
}

// One dialog walked through field by field, then committed; a password never comes back.
TEST_F(Steps, DialogFieldsAndCommit) {
  Start("/console.html", true);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, kConsoleReady));
  auto stopped = Step("{}", "invoke", R"({"step_kind":"modal_commit"})", "", false);
  ASSERT_TRUE(stopped.status.has_value());
  EXPECT_EQ(Text(stopped.answer, "status"), "stopped_before_commit");
  EXPECT_EQ(Text(stopped.answer, "reason"), "side_effect_policy_stop_before_commit");

  auto open = Step("{}", "invoke", R"({"step_kind":"open_modal"})", "", true);
  ASSERT_TRUE(open.status.has_value()) << open.status.error().text();
  EXPECT_EQ(Text(open.answer, "clicked"), "新增");

  struct Case {
    const char* name;
    const char* locator;
    const char* action;
    const char* args;
    const char* value;
    bool commit;
    const char* code;    // expected error code, empty for success
    const char* member;  // "key=value" in the answer
  };
  const Case cases[] = {
      {"text field by its label", R"({"field_label":"名称"})", "set_value", "{}", "新泵", true, "",
       "value=新泵"},
      {"select takes the one exact option", R"({"field_label":"类型"})", "select", "{}", "控制器", true, "",
       "selected=控制器"},
      {"select never guesses among partial options", R"({"field_label":"类型"})", "select", "{}", "控", true,
       "option_not_found", "available_options=[传感器 控制器 控制器Pro]"},
      {"select only verified without commits", R"({"field_label":"类型"})", "select", "{}", "传感器", false,
       "", "verified_without_fill=true"},
      {"switch turned on", R"({"field_label":"启用状态"})", "set_value", "{}", "开启", true, "",
       "switch_state=启用"},
      {"switch value outside the list", R"({"field_label":"启用状态"})", "set_value", "{}", "maybe", true,
       "invalid_enum_value", ""},
      {"two fields with one label", R"({"field_label":"联系人"})", "set_value", "{}", "x", true,
       "field_ambiguous", ""},
      {"read-only field", R"({"field_label":"编号"})", "set_value", "{}", "D-9", true, "field_read_only", ""},
      {"password is filled but masked", R"({"field_label":"登录密码"})", "set_value", "{}", "pw-123", true,
       "", "value=******"},
      {"patch leaving a field out", R"({"field_label":"电话","field_provided":false})", "set_value",
       R"({"step_kind":"form_patch"})", "", true, "", "status=omitted_kept_existing"},
      {"patch clearing a field refused", R"({"field_label":"电话"})", "set_value",
       R"({"step_kind":"form_patch","allow_empty":false})", "", true, "field_cannot_be_empty", ""},
      {"missing field", R"({"field_label":"不存在的字段"})", "set_value", "{}", "x", true, "field_not_found",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStep(c.locator, c.action, c.args, c.value, c.commit, c.code, c.member, "pw-123");
  }
  EXPECT_EQ(Eval("document.getElementById('f-pass').value"), "pw-123");

  auto commit = Step("{}", "invoke", R"({"step_kind":"modal_commit"})", "", true);
  ASSERT_TRUE(commit.status.has_value()) << commit.status.error().text();
  EXPECT_EQ(Text(commit.answer, "signal"), "dialog_closed");
  EXPECT_EQ(Eval("document.getElementById('log').textContent"), "commits=1 type=控制器 pass=pw-123");

  // An update: the one row located, its edit dialog filled and committed, then read back.
  auto locate = Step("{}", "invoke", R"({"step_kind":"locate_unique_row","key_columns":["名称"],
                      "stable_id_columns":["编号"]})",
                     "设备2", true);
  ASSERT_TRUE(locate.status.has_value()) << locate.status.error().text();
  EXPECT_EQ(Text(*locate.answer.FindObject("stable_identity"), "编号"), "D-002");
  auto rename = Step(R"({"field_label":"名称"})", "set_value", R"({"form_scope":"dialog"})", "设备2改", true);
  ASSERT_TRUE(rename.status.has_value()) << rename.status.error().text();
  ASSERT_TRUE(Step("{}", "invoke", R"({"step_kind":"modal_commit"})", "", true).status.has_value());
  const std::string readback = R"({"step_kind":"verify_record","stable_identity":{"编号":"D-002"},
      "expected_fields":[{"readback_column":"名称","expected_value":"设备2改"}]})";
  auto verify = Step("{}", "invoke", readback, "", true);
  ASSERT_TRUE(verify.status.has_value()) << verify.status.error().text();
  EXPECT_EQ(Text(*verify.answer.FindObject("verified_record"), "名称"), "设备2改");

  // Committing with a required field left empty shows the form's error.
  ASSERT_TRUE(Step("{}", "invoke", R"({"step_kind":"open_modal"})", "", true).status.has_value());
  auto empty = Step("{}", "invoke", R"({"step_kind":"modal_commit"})", "", true);
  ASSERT_FALSE(empty.status.has_value());
  EXPECT_EQ(empty.status.error().text(), "commit_validation_failed:页面校验或提交未通过：请输入名称");

  // A result dialog after the save is read and acknowledged; a save that never answers
  // is left to the read-back.
  struct Commit {
    const char* name;
    const char* status;
    const char* signal;
  };
  for (const Commit& c : {Commit{"回执", "succeeded", "result_dialog_acknowledged"},
                          Commit{"挂起", "pending_verification", "dialog_still_open_timeout"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Step("{}", "invoke", R"({"step_kind":"open_modal"})", "", true).status.has_value());
    ASSERT_TRUE(Step(R"({"field_label":"名称"})", "set_value", "{}", c.name, true).status.has_value());
    auto out = Step("{}", "invoke", R"({"step_kind":"modal_commit"})", "", true);
    ASSERT_TRUE(out.status.has_value()) << out.status.error().text();
    EXPECT_EQ(Text(out.answer, "status"), c.status);
    EXPECT_EQ(Text(out.answer, "signal"), c.signal);
    if (const auto* receipt = out.answer.FindObject("commit_receipt")) {
      EXPECT_EQ(Text(*receipt, "编号"), "D-025");
    }
  }
  EXPECT_EQ(Eval("document.getElementById('result').classList.contains('hidden')"), "true");
}

TEST_F(Steps, ResolutionRules) {
  Start("/console.html", false);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, kConsoleReady));
  struct Case {
    const char* name;
    const char* locator;
    const char* resolved_by;  // empty: element_not_found
    const char* matched;
  };
  const Case cases[] = {
      {"skipped on an authenticated page", R"({"skip_if_authenticated":true})", "skip_if_authenticated",
       "<nil>"},
      {"commit guard", R"({"step_kind":"modal_commit","allow_commit":false})", "stop_before_commit_guard",
       "body"},
      {"record steps use the table", R"({"step_kind":" verify_record "})", "verify_record",
       ".el-table,table,body"},
      {"omitted patch field", R"({"step_kind":"form_patch","field_provided":false})", "patch_field_omitted",
       "body"},
      {"optional field", R"({"optional":true})", "optional_field", "<nil>"},
      {"field by exact label", R"({"field_label":"名称："})", "field_label_exact", ".el-form-item"},
      {"button by its text", R"({"button_text":"新增"})", "button_text", "button"},
      {"button synonym", R"({"button_text":"新建"})", "button_text_synonym", "button"},
      {"recorded selector", R"({"selector":"#query"})", "css_selector", "#query"},
      {"shifted recorded selector", R"({"selector":"body>div:nth-of-type(9)>main>form>button"})",
       "css_selector", "body>div:nth-of-type(9)>main>form>button"},
      {"nothing matches", R"({"selector":"#missing","allow_commit":true})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = session_->ResolveProgrammaticElement(ctx_, JsonObject(c.locator));
    if (!*c.resolved_by) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "element_not_found");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Text(*r, "resolved_by"), c.resolved_by);
    EXPECT_EQ(Text(*r, "matched_selector"), c.matched);
  }
  // The page's two "联系人" fields keep the resolver retrying until it gives up.
  ASSERT_TRUE(Step("{}", "invoke", R"({"step_kind":"open_modal"})", "", true).status.has_value());
  auto ambiguous = session_->ResolveProgrammaticElement(
      ctx_, JsonObject(R"({"field_label":"联系人","allow_commit":true})"));
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().text(), "element_not_found");

  // The origin guard comes first.
  FixtureApp elsewhere;
  ASSERT_TRUE(
      session_->Call(ctx_, "Page.navigate", json::Object{{"url", elsewhere.url("/other.html")}}).has_value());
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.title === 'Other'"));
  auto outside = session_->ResolveProgrammaticElement(ctx_, JsonObject(R"({"optional":true})"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), kErrNavigationOutOfScope);
}

TEST_F(Steps, RowActionsQueriesAndPostconditions) {
  Start("/console.html", true);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, kConsoleReady));
  auto dry = Step(R"({"row_key_parameter":"name","action_text":"删除"})", "invoke", R"({"side_effect":true})",
                  "设备3", false);
  ASSERT_TRUE(dry.status.has_value()) << dry.status.error().text();
  EXPECT_EQ(Text(dry.answer, "status"), "stopped_before_commit");
  EXPECT_EQ(Eval("document.getElementById('msgbox').classList.contains('hidden')"), "true");

  auto twice = Step(R"({"row_key_parameter":"name","action_text":"删除"})", "invoke", "{}", "阀门", true);
  ASSERT_FALSE(twice.status.has_value());
  EXPECT_EQ(twice.status.error().code(), "target_not_unique");

  auto removed = Step(R"({"row_key_parameter":"name","action_text":"删除"})", "invoke",
                      R"({"side_effect":true})", "设备3", true);
  ASSERT_TRUE(removed.status.has_value()) << removed.status.error().text();
  EXPECT_EQ(Text(removed.answer, "action"), "删除");
  EXPECT_EQ(Eval("data.some(function (d) { return d.name === '设备3'; })"), "false");

  // A filtered query settles before the extraction that follows the step.
  auto query =
      Step("{}", "invoke",
           R"({"step_kind":"table_extract","extract_table":true,"query_filters":{"名称":"泵站"}})", "", true);
  ASSERT_TRUE(query.status.has_value()) << query.status.error().text();
  EXPECT_EQ(Text(query.answer, "clicked"), "查询");
  EXPECT_EQ(Text(query.answer, "page_filter_applied"), "true");
  const auto* data = query.answer.FindObject("extracted_data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Text(data->FindArray("tables")->front().AsObject(), "row_count"), "2");

  auto here =
      Step("{}", "invoke", R"({"step_kind":"navigation","target_page_url":"/console.html"})", "", true);
  ASSERT_TRUE(here.status.has_value());
  EXPECT_EQ(Text(here.answer, "status"), "already_on_target_page");

  auto moved = Step(R"({"button_text":"合同列表"})", "invoke", R"({"step_kind":"navigation"})", "", true);
  ASSERT_TRUE(moved.status.has_value()) << moved.status.error().text();
  EXPECT_TRUE(Text(moved.answer, "navigated_to").ends_with("/table.html"))
      << Text(moved.answer, "navigated_to");
  EXPECT_EQ(Eval("document.title"), "Contracts");

  struct Case {
    const char* selector;
    bool no_error, dialog_close;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"", false, false, ""},
      {"body", false, false, ""},
      {".el-pagination", false, false, ""},
      {"#nowhere", false, false, "postcondition_element_not_present"},
      {"#nowhere", true, false, "后置锚点元素未出现：#nowhere"},
      {".el-table, table", true, true, ""},
      {"[[bad", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto st = session_->VerifyProgrammaticPostcondition(ctx_, c.selector, c.no_error, c.dialog_close);
    if (*c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
  }
}

TEST_F(Steps, LoginAndAccountIsolation) {
  Start("/signin.html", false);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.title === '登录'"));
  auto skipped =
      Step(R"({"skip_if_authenticated":true})", "invoke", R"({"step_kind":"auth_submit"})", "", false);
  ASSERT_TRUE(skipped.status.has_value());
  EXPECT_EQ(Text(skipped.answer, "status"), "succeeded") << "the login page is not authenticated";
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, kConsoleReady));
  EXPECT_EQ(session_->DetectLoggedInIdentity(ctx_), "李四");

  ASSERT_TRUE(session_->ClearAuthSession(ctx_).has_value());
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.title === '登录'"));
  EXPECT_EQ(Eval("localStorage.length"), "0");

  const auto login = [&](std::string_view account) {
    auto user = Step("{}", "set_value", R"({"step_kind":"auth_fill","parameter_ref":"login_account"})",
                     account, false);
    ASSERT_TRUE(user.status.has_value()) << user.status.error().text();
    auto pass =
        Step("{}", "set_value", R"({"step_kind":"auth_fill","parameter_ref":"login_password"})", "pw", false);
    ASSERT_TRUE(pass.status.has_value()) << pass.status.error().text();
    EXPECT_EQ(Text(pass.answer, "value"), "******");
    auto submit = Step("{}", "invoke", R"({"step_kind":"auth_submit"})", "", false);
    ASSERT_TRUE(submit.status.has_value()) << submit.status.error().text();
  };
  login("alice");
  EXPECT_EQ(session_->toolStateCopy().authenticated_account, "alice");
  EXPECT_EQ(Eval("document.cookie"), "sid=alice");
  EXPECT_TRUE(session_->IsAuthenticated(ctx_));

  // The same account in other letters keeps the login.
  session_->EnsureAccountIsolation(ctx_, "ALICE");
  EXPECT_TRUE(session_->IsAuthenticated(ctx_));
  EXPECT_EQ(session_->toolStateCopy().authenticated_account, "alice");

  // Another account starts from a clean profile on the start page.
  auto user =
      Step("{}", "set_value", R"({"step_kind":"auth_fill","parameter_ref":"login_account"})", "bob", false);
  ASSERT_TRUE(user.status.has_value()) << user.status.error().text();
  EXPECT_EQ(Eval("document.title + ' ' + document.cookie"), "登录 ");
  EXPECT_EQ(Eval("document.getElementById('account').value + '|' + document.getElementById('tenant').value"),
            "bob|");
  EXPECT_EQ(session_->toolStateCopy().authenticated_account, "");
}

TEST_F(Steps, BusinessParametersCommitOnlyUnderTheGrant) {
  Start("/console.html", true);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, kConsoleReady));
  const auto params =
      JsonObject(R"({"名称":"批量一","类型":"传感器","密码":"never","login_password":"never"})");
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "granted" : "not granted");
    ASSERT_TRUE(Step("{}", "invoke", R"({"step_kind":"open_modal"})", "", true).status.has_value());
    auto out = session_->ApplyBusinessParameters(ctx_, "grant-1", granted ? "commit-1" : "", params, true);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(Text(out->value->AsObject(), "applied"), "[名称=批量一 类型=传感器]");
    EXPECT_EQ(out->receipt.side_effect, granted);
    EXPECT_EQ(out->receipt.authorization_ref, granted ? "commit-1" : "");
    EXPECT_EQ(Eval("document.getElementById('log').textContent"),
              granted ? "commits=1 type=传感器 pass=" : "");
    EXPECT_EQ(Eval("document.getElementById('dialog').classList.contains('hidden')"),
              granted ? "true" : "false");
  }
  auto wrong = session_->ApplyBusinessParameters(ctx_, "grant-2", "commit-1", params, true);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), kErrTargetGrantInvalid);
}

TEST_F(Steps, DeviceEntryUnitProductAndRadio) {
  Start("/devices.html", true);
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_,
                                   "document.readyState === 'complete' && document.title === '设备录入'"));
  struct Case {
    const char* name;
    const char* locator;
    const char* action;
    const char* args;
    const char* value;
    const char* code;    // empty: success
    const char* member;  // "key=value" in the answer
  };
  const Case cases[] = {
      {"unit choice never guesses", "{}", "invoke", R"({"step_kind":"prerequisite_select"})", "分公司",
       "option_not_found", "error=选择所属单位失败：分公司"},
      {"unit by its one partial match", R"({"field_label":"所属单位"})", "invoke", "{}", "华南", "",
       "selected=华南分公司"},
      {"entry dialog opened", "{}", "invoke", R"({"step_kind":"open_modal"})", "", "",
       "opened=device_entry_product_dialog"},
      {"product row picked", R"({"field_label":"产品名称"})", "set_value", "{}", "温度", "",
       "selected_product=温度传感器 T-2 选择"},
      {"product missing", R"({"field_label":"产品名称"})", "set_value", "{}", "湿度", "option_not_found", ""},
      {"radio by its text", R"({"field_label":"级别"})", "set_value", "{}", "二级", "", "selected=二级"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStep(c.locator, c.action, c.args, c.value, true, c.code, c.member);
  }
  EXPECT_EQ(Eval("document.getElementById('picked').textContent"), "level 二级");
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
