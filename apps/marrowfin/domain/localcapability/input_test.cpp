#include "apps/marrowfin/domain/localcapability/input.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

json::Object Raw(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object();
}

ContractFieldSpec Field(std::string name, std::string label, std::string_view role) {
  ContractFieldSpec f;
  f.name = std::move(name);
  f.label = std::move(label);
  f.role = std::string(role);
  f.control_type = "text";
  return f;
}

// An update of a customer: a required target, a phone that may be cleared, a status with
// options that may not.
CapabilityContract UpdateContract() {
  CapabilityContract c;
  c.contract_kind = "update";
  c.key_columns = {"客户ID"};
  ContractFieldSpec target = Field("target", "目标记录标识", kRoleTargetKey);
  target.required = true;
  target.aliases = {"customer_id"};
  ContractFieldSpec phone = Field("phone", "手机号", kRoleMutation);
  phone.allow_empty = true;
  phone.readback_column = "手机号";
  ContractFieldSpec status = Field("status", "状态", kRoleMutation);
  status.enum_options = {"启用", "停用"};
  status.readback_column = "状态";
  status.control_type = "switch";
  status.compare_rule = "contains";
  ContractFieldSpec remark = Field("remark", "备注", kRoleMutation);
  remark.readback_column = "备注";
  c.fields = {target, phone, status, remark};
  return c;
}

CapabilityContract CreateContract() {
  CapabilityContract c;
  c.contract_kind = "create";
  ContractFieldSpec name = Field("name", "名称", kRoleMutation);
  name.required = true;
  name.is_unique_key = true;
  ContractFieldSpec level = Field("level", "等级", kRoleMutation);
  level.enum_options = {"A", "B"};
  ContractFieldSpec region = Field("region", "区域", kRoleMutation);
  c.business_key_fields = {"region"};
  c.fields = {name, level, region};
  return c;
}

CapabilityContract QueryContract() {
  CapabilityContract c;
  c.contract_kind = "query";
  ContractFieldSpec status = Field("status", "状态", kRoleFilter);
  status.aliases = {"state", "s"};
  status.enum_options = {"启用", "停用"};
  ContractFieldSpec keyword = Field("keyword", "关键词", kRoleFilter);
  c.fields = {status, keyword};
  return c;
}

struct RefusalCase {
  std::string name;
  CapabilityContract contract;
  std::string raw;
  std::string code, message;
};

TEST(ParseAndValidateCapabilityInput, RefusalsCarryCodeAndMessage) {
  CapabilityContract lenient_target = UpdateContract();
  lenient_target.fields[0].required = false;
  const RefusalCase cases[] = {
      {"no target", UpdateContract(), R"({"phone":"1"})", "target_key_required",
       "缺少必填的目标定位标识「目标记录标识(target)」，拒绝盲目操作列表第一行"},
      {"absent input, optional target", lenient_target, "", "patch_fields_required",
       "编辑能力至少需要提供一项要修改的字段（patch）"},
      {"create without name", CreateContract(), R"({"level":"A"})", "parameter_missing",
       "新建能力缺少必填业务参数「名称(name)」"},
      {"create name as number", CreateContract(), R"({"name":5})", "parameter_missing",
       "新建能力缺少必填业务参数「名称(name)」"},
      {"create option", CreateContract(), R"({"name":"n","等级":"C"})", "option_not_found",
       "字段「等级(level)」值「C」不在允许的枚举范围 [A B] 内"},
      {"filter option", QueryContract(), R"({"s":"删除"})", "option_not_found",
       "筛选参数「状态(status)」值「删除」不在可选范围 [启用 停用] 内"},
      {"clear a field that may not be empty", UpdateContract(), R"({"target":"A-1","remark":"__CLEAR__"})",
       "field_cannot_be_empty", "字段「备注(remark)」不允许被清空"},
      {"provided list names a missing field", UpdateContract(),
       R"({"target":"A-1","provided_fields":["remark"]})", "field_cannot_be_empty",
       "字段「备注(remark)」不允许被清空"},
      {"provided list as a number", UpdateContract(), R"({"target":"A-1","provided_fields":3,"phone":"1"})",
       "patch_fields_required", "编辑能力至少需要提供一项要修改的字段（patch）"},
      {"update option", UpdateContract(), R"({"target":"A-1","patch":{"status":"x"}})", "option_not_found",
       "字段「状态(status)」值「x」不在允许的枚举范围 [启用 停用] 内"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object raw = c.raw.empty() ? json::Object() : Raw(c.raw);
    CapabilityInputCheck got = ParseAndValidateCapabilityInput(c.contract, c.raw.empty() ? nullptr : &raw);
    EXPECT_EQ(got.error_code, c.code);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text(), c.message);
  }
}

TEST(ParseAndValidateCapabilityInput, AbsentInputAgainstAQuery) {
  CapabilityInputCheck got = ParseAndValidateCapabilityInput(QueryContract(), nullptr);
  EXPECT_EQ(got.error_code, "");
  EXPECT_FALSE(got.error.has_value());
  auto bytes = json::Encode(got.input);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{}");
}

TEST(ParseAndValidateCapabilityInput, UpdateNormalisesValues) {
  struct Case {
    std::string raw;
    StringMap patch;
  } cases[] = {
      {R"({"target":"A-1","patch":{"status":true," phone ":"FALSE"}})",
       {{"status", "启用"}, {"phone", "停用"}}},
      {R"({"target":"A-1","patch":{"phone":1000000}})", {{"phone", "1e+06"}}},
      {R"({"target":"A-1","patch":{"phone":100000}})", {{"phone", "100000"}}},
      {R"({"target":"A-1","patch":{"phone":"__CLEAR__"}})", {{"phone", "__CLEAR__"}}},
      {R"({"target":"A-1","patch":{"手机号":"139"}})", {{"phone", "139"}}},
      {R"({"target":"A-1","phone":"__CLEAR__"})", {{"phone", ""}}},
      {R"({"target":"A-1","phone":"（清空）","remark":"  "})", {{"phone", ""}}},
      {R"({"target":"A-1","provided_fields":"phone, ,状态","phone":"1","status":false,"remark":"r"})",
       {{"phone", "1"}, {"status", "停用"}}},
      {R"({"target":"A-1","provided_fields":["phone"]})", {{"phone", ""}}},
      {R"({"target":"A-1","status":"true","remark":"新"})", {{"status", "启用"}, {"remark", "新"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    json::Object raw = Raw(c.raw);
    CapabilityInputCheck got = ParseAndValidateCapabilityInput(UpdateContract(), &raw);
    ASSERT_EQ(got.error_code, "") << (got.error ? got.error->text() : "");
    EXPECT_EQ(got.input.patch_values, c.patch);
    EXPECT_EQ(got.input.provided_patch_fields.size(), c.patch.size());
    EXPECT_EQ(got.input.target_key_value, "A-1");
  }
}

TEST(ParseAndValidateCapabilityInput, TargetLocation) {
  json::Object text_target = Raw(R"({"target":" A-100 ","customer_id":"other","phone":"1"})");
  auto got = ParseAndValidateCapabilityInput(UpdateContract(), &text_target);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.target_key, (StringMap{{"target", "A-100"}}));
  EXPECT_EQ(got.input.target_key_value, "A-100");
  EXPECT_EQ(got.input.target_column, "");

  json::Object alias = Raw(R"({"customer_id":"C-7","phone":"1"})");
  got = ParseAndValidateCapabilityInput(UpdateContract(), &alias);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.target_key, (StringMap{{"target", "C-7"}}));
  EXPECT_EQ(got.input.target_column, "客户ID");

  json::Object by_name = Raw(R"({"目标记录标识":"C-8","phone":"1"})");
  got = ParseAndValidateCapabilityInput(UpdateContract(), &by_name);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.target_key_value, "C-8");
  EXPECT_EQ(got.input.target_column, "");

  json::Object object_target =
      Raw(R"({"target":{"order_code":"O-1","blank":"  ","n":3,"customer_id":"C-9"},"phone":"1"})");
  got = ParseAndValidateCapabilityInput(UpdateContract(), &object_target);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.target_key, (StringMap{{"customer_id", "C-9"}, {"order_code", "O-1"}}));
  EXPECT_EQ(got.input.target_key_value, "C-9");
  EXPECT_EQ(got.input.target_column, "客户ID");
}

TEST(ParseAndValidateCapabilityInput, CreateAndQueryValues) {
  json::Object create =
      Raw(R"({"request_id":" r-1 ","名称":" 华东仓 ","level":"B","region":"east","patch":{"x":"y"}})");
  auto got = ParseAndValidateCapabilityInput(CreateContract(), &create);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.request_id, "r-1");
  EXPECT_EQ(got.input.business_key, (StringMap{{"name", "华东仓"}, {"region", "east"}}));
  EXPECT_EQ(got.input.patch_values,
            (StringMap{{"level", "B"}, {"name", "华东仓"}, {"region", "east"}, {"x", "y"}}));

  json::Object patched = Raw(R"({"patch":{"name":5}})");
  got = ParseAndValidateCapabilityInput(CreateContract(), &patched);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.patch_values.at("name"), "5");

  json::Object query = Raw(R"({"status":"  ","state":7,"s":"停用","keyword":" abc "})");
  got = ParseAndValidateCapabilityInput(QueryContract(), &query);
  ASSERT_EQ(got.error_code, "");
  EXPECT_EQ(got.input.filter_values, (StringMap{{"keyword", "abc"}, {"status", "停用"}}));
}

TEST(BuildExpectedFieldsForVerification, UnchangedFieldsKeepTheirOldValues) {
  json::Object raw = Raw(R"({"target":"A-1","patch":{"phone":"139"}})");
  auto checked = ParseAndValidateCapabilityInput(UpdateContract(), &raw);
  ASSERT_EQ(checked.error_code, "");
  json::Object before = Raw(R"({"手机号":"138","状态":" 启用 ","备注":null})");
  auto expected = BuildExpectedFieldsForVerification(UpdateContract(), checked.input, &before);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], (StringMap{{"input_field", "phone"},
                                    {"readback_column", "手机号"},
                                    {"expected_value", "139"},
                                    {"compare_rule", "exact"}}));
  EXPECT_EQ(expected[1], (StringMap{{"input_field", "status"},
                                    {"readback_column", "状态"},
                                    {"expected_value", "启用"},
                                    {"compare_rule", "switch_status"}}));

  json::Object with_remark = Raw(R"({"手机号":"138","状态":"启用","备注":"r"})");
  EXPECT_EQ(BuildExpectedFieldsForVerification(UpdateContract(), checked.input, &with_remark).size(), 3u);
  json::Object empty;
  EXPECT_EQ(BuildExpectedFieldsForVerification(UpdateContract(), checked.input, &empty).size(), 1u);
  EXPECT_EQ(BuildExpectedFieldsForVerification(UpdateContract(), checked.input, nullptr).size(), 1u);
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
