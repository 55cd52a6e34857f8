#include "veskcore/protocol/tool/dispatch.h"

#include <gtest/gtest.h>

#include "veskcore/protocol/tool/delegation.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::tool {
namespace {

ToolDispatch Valid() {
  ToolDispatch d;
  d.protocol_version = std::string(kDispatchProtocol);
  d.task_id = "T1";
  d.domain_code = "dom";
  d.task_code = "code";
  d.tool_name = "tool";
  d.executor_type = "local_skill";
  d.arguments = base::json::Object{};
  return d;
}

TEST(ValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(ToolDispatch&);
    std::string_view want;  // empty: valid
  } cases[] = {
      {"valid", [](ToolDispatch&) {}, ""},
      {"protocol with surrounding blanks",
       [](ToolDispatch& d) { d.protocol_version = " orvanta.ai_task_tool_dispatch.v1 "; }, ""},
      {"protocol with unicode blanks",
       [](ToolDispatch& d) { d.protocol_version = "\u3000orvanta.ai_task_tool_dispatch.v1\n"; }, ""},
      {"protocol other", [](ToolDispatch& d) { d.protocol_version = "orvanta.ai_task_tool_dispatch.v2"; },
       kProtocolUnsupported},
      {"protocol empty", [](ToolDispatch& d) { d.protocol_version.clear(); }, kProtocolUnsupported},
      {"protocol case", [](ToolDispatch& d) { d.protocol_version = "ORVANTA.ai_task_tool_dispatch.v1"; },
       kProtocolUnsupported},
      {"task id blank", [](ToolDispatch& d) { d.task_id = " \t"; }, kTaskIDRequired},
      {"task id and tool blank",
       [](ToolDispatch& d) {
         d.task_id = "";
         d.tool_name = " ";
       },
       kTaskIDRequired},
      {"domain blank", [](ToolDispatch& d) { d.domain_code = "\u00a0"; }, kIdentityRequired},
      {"task code blank", [](ToolDispatch& d) { d.task_code = ""; }, kIdentityRequired},
      {"tool blank", [](ToolDispatch& d) { d.tool_name = "\n"; }, kIdentityRequired},
      {"executor blank", [](ToolDispatch& d) { d.executor_type = " "; }, kExecutorTypeRequired},
      {"arguments absent", [](ToolDispatch& d) { d.arguments.reset(); }, kArgumentsRequired},
      {"callback protocol empty", [](ToolDispatch& d) { d.result_callback.protocol_version = "  "; }, ""},
      {"callback protocol result",
       [](ToolDispatch& d) { d.result_callback.protocol_version = " orvanta.ai_task_tool_result.v1"; }, ""},
      {"callback protocol dispatch",
       [](ToolDispatch& d) { d.result_callback.protocol_version = std::string(kDispatchProtocol); },
       kResultCallbackProtocolUnsupported},
      {"confirmation missing", [](ToolDispatch& d) { d.requires_confirmation = true; },
       kConfirmationRequired},
      {"confirmed", [](ToolDispatch& d) { d.requires_confirmation = d.confirmed = true; }, ""},
      {"confirmed without request", [](ToolDispatch& d) { d.confirmed = true; }, ""},
      {"callback before confirmation",
       [](ToolDispatch& d) {
         d.requires_confirmation = true;
         d.result_callback.protocol_version = "x";
       },
       kResultCallbackProtocolUnsupported},
  };
  for (const auto& c : cases) {
    ToolDispatch d = Valid();
    c.edit(d);
    const ToolDispatch before = d;
    auto st = Validate(d);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(d, before) << c.name;
  }
}

TEST(ValidateTest, ArgumentsNullOrMissingInJsonFail) {
  const std::string head =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"T","domain_code":"d","task_code":"c",)"
      R"("tool_name":"t","executor_type":"e")";
  struct Case {
    std::string tail;
    bool valid;
  } cases[] = {{R"(,"arguments":{}})", true}, {R"(,"arguments":null})", false}, {"}", false}};
  for (const auto& c : cases) {
    auto d = base::json::Decode<ToolDispatch>(head + c.tail);
    ASSERT_TRUE(d) << d.error().text();
    auto st = Validate(*d);
    EXPECT_EQ(st.has_value(), c.valid) << c.tail;
    if (!c.valid) {
      EXPECT_EQ(st.error().text(), kArgumentsRequired);
    }
  }
}

TEST(IdentifiersTest, DispatchAndInvocationIds) {
  struct Case {
    std::string key;
    std::string dispatch, invocation;
  } cases[] = {
      {"", "T1.dispatch", "T1.invoke"},
      {"K", "K", "K"},
      {"   ", "T1.dispatch", "T1.invoke"},
      {" K ", " K ", " K "},  // taken unchanged
  };
  for (const auto& c : cases) {
    ToolDispatch d = Valid();
    d.idempotency_key = c.key;
    EXPECT_EQ(DispatchID(d), c.dispatch) << "[" << c.key << "]";
    EXPECT_EQ(InvocationID(d), c.invocation) << "[" << c.key << "]";
  }
  EXPECT_EQ(FirstNonBlank("\u2003", "", " b ", "c"), " b ");
  EXPECT_EQ(FirstNonBlank(" ", "\t"), "");
}

TEST(ToolDispatchJsonTest, FieldOrderOmissionsAndCallbackObject) {
  ToolDispatch d = Valid();
  d.arguments->Set("z", 1.0);
  d.arguments->Set("a", base::json::Object{{"y", "<&>"}, {"x", base::json::Array{}}});
  EXPECT_EQ(
      *base::json::Encode(d),
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"T1","domain_code":"dom",)"
      R"("task_code":"code","tool_name":"tool","executor_type":"local_skill",)"
      R"("arguments":{"a":{"x":[],"y":"\u003c\u0026\u003e"},"z":1},"result_callback":{"protocol_version":""}})");
  d.tenant_id = -5;
  d.idempotency_key = "K";
  d.invocation_policy.Set("background", true);
  d.requires_confirmation = true;
  d.result_callback.method = "POST";
  auto bytes = base::json::Encode(d);
  EXPECT_EQ(
      *bytes,
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","tenant_id":-5,"task_id":"T1","domain_code":"dom",)"
      R"("task_code":"code","tool_name":"tool","executor_type":"local_skill",)"
      R"("arguments":{"a":{"x":[],"y":"\u003c\u0026\u003e"},"z":1},"invocation_policy":{"background":true},)"
      R"("requires_confirmation":true,"idempotency_key":"K","result_callback":{"protocol_version":"","method":"POST"}})");
  // Unknown keys are ignored when reading; the record reads back to itself.
  std::string with_extra = bytes->substr(0, bytes->size() - 1) + R"(,"unknown":{"deep":1}})";
  auto back = base::json::Decode<ToolDispatch>(with_extra);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*base::json::Encode(*back), *bytes);
}

TEST(ToolResultJsonTest, NeverCarriesDispatchOnlyKeys) {
  ToolResult r;
  r.protocol_version = std::string(kResultProtocol);
  r.task_id = "T1";
  r.status = "success";
  EXPECT_EQ(
      *base::json::Encode(r),
      R"({"protocol_version":"orvanta.ai_task_tool_result.v1","domain_code":"","task_id":"T1","task_code":"",)"
      R"("tool_name":"","status":"success"})");
  r.tenant_id = 3;
  r.dispatch_id = "T1.dispatch";
  r.result = base::json::Object{{"ok", true}};
  r.completed_at = "2026-01-02T03:04:05Z";
  auto bytes = *base::json::Encode(r);
  EXPECT_EQ(
      bytes,
      R"({"protocol_version":"orvanta.ai_task_tool_result.v1","tenant_id":3,"domain_code":"","task_id":"T1",)"
      R"("dispatch_id":"T1.dispatch","task_code":"","tool_name":"","status":"success","result":{"ok":true},)"
      R"("completed_at":"2026-01-02T03:04:05Z"})");
  for (const char* key : {"session_generation", "authorization_epoch", "executor_type", "arguments"}) {
    EXPECT_EQ(bytes.find(key), std::string::npos) << key;
  }
}

TEST(DelegationViewJsonTest, AllMembersAlwaysWrittenDefinitionKeptAsIs) {
  NativeResourceDelegationView v;
  EXPECT_EQ(
      *base::json::Encode(v),
      R"({"schema":"","delegation_ref":"","run_id":"","application_id":"","adapter_id":"","tool_name":"",)"
      R"("native_window":0,"expected_process_id":0,"operations":null,"expires_at":"0001-01-01T00:00:00Z",)"
      R"("definition_ref":"","operation_id":"","definition":null})");
  const std::string in =
      R"({"schema":"veskcore.native_resource_delegation.v1","delegation_ref":"d","run_id":"K","application_id":"a",)"
      R"("adapter_id":"ad","tool_name":"t","native_window":18446744073709551615,"expected_process_id":4294967295,)"
      R"("operations":["click"],"expires_at":"2026-01-02T03:04:05.250+08:00","definition_ref":"r","operation_id":"o",)"
      R"("definition":{ "b" : 1.0, "a" : "<" }})";
  auto d = base::json::Decode<NativeResourceDelegationView>(in, {.members = base::json::Members::kStrict});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->native_window, 18446744073709551615u);
  EXPECT_EQ(d->expected_process_id, 4294967295u);
  EXPECT_EQ(d->definition.text, R"({ "b" : 1.0, "a" : "<" })");
  EXPECT_EQ(
      *base::json::Encode(*d),
      R"({"schema":"veskcore.native_resource_delegation.v1","delegation_ref":"d","run_id":"K","application_id":"a",)"
      R"("adapter_id":"ad","tool_name":"t","native_window":18446744073709551615,"expected_process_id":4294967295,)"
      R"("operations":["click"],"expires_at":"2026-01-02T03:04:05.25+08:00","definition_ref":"r","operation_id":"o",)"
      R"("definition":{"b":1.0,"a":"\u003c"}})");
  auto bad = base::json::Decode<NativeResourceDelegationView>(R"({"expected_process_id":4294967296})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), base::json::kIntegerInvalid);
}

}  // namespace
}  // namespace veskcore::tool
