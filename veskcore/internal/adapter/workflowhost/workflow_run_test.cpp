// Step-list workflows over real HTTP against the real tessiadapter binary: a synced
// definition of two real python3 skills run through the invoke route, its steps in
// order with the first one's result handed to the second; a failing second step; and
// a dispatch whose authorization the steps cannot present.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace sk = skillruntime::testing;
using testing::AdapterProcess;

// Appends its name to the log; the second one also reads the first one's count.
constexpr const char* kFirstSkill =
    "def run(log, **kw):\n"
    "    open(log, 'a').write('first\\n')\n"
    "    return {'count': 1}\n";
constexpr const char* kSecondSkill =
    "def run(log, _previous_steps, **kw):\n"
    "    open(log, 'a').write('second\\n')\n"
    "    return {'count': _previous_steps['s1']['count'] + 10, 'mode': kw.get('mode')}\n";
constexpr const char* kFailingSkill =
    "def run(log, **kw):\n"
    "    open(log, 'a').write('failing\\n')\n"
    "    return {'status': 'failed', 'error_code': 'too_cold', 'error_message': 'ice'}\n";

class WorkflowRunProcess : public ::testing::Test {
 protected:
  WorkflowRunProcess() {
    fx_.AddSkill("first", kFirstSkill);
    fx_.AddSkill("second", kSecondSkill);
    fx_.AddSkill("failing", kFailingSkill);
    log_ = (fx_.dir() / "steps.log").string();
  }

  // The definition cache file a workflow sync writes.
  void CacheDefinition(const std::string& id, const std::string& second_skill) {
    sk::WriteText(
        fx_.dir() / "data/workflows" / (id + ".json"),
        R"({"definition":{"schema":"","workflow_id":")" + id +
            R"(","workflow_name":"two steps","workflow_model":"","task_type":"","status":"active",)"
            R"("steps":[{"step_id":"s1","skill_name":"first"},)"
            R"({"step_id":"s2","skill_name":")" +
            second_skill +
            R"(","parameters":{"mode":"fixed"}}]},)"
            R"("request":{"workflow_id":")" +
            id +
            R"("},"schema":"veskcore.workflow_definition_cache.v1",)"
            R"("source":"http://127.0.0.1:1/api/v1/vesk/workflow/detail","synced_at":"2026-01-01T00:00:00Z"})"
            "\n");
  }

  std::string Dispatch(const std::string& executor, const std::string& tool, const std::string& workflow_id,
                       const std::string& epoch = sk::kEpoch) {
    return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","user_id":"user-7",)"
           R"("instance_code":"desk-01","session_generation":"gen-3","authorization_epoch":")" +
           epoch + R"(","task_id":"task-1","domain_code":"office","task_code":"t","tool_name":")" + tool +
           R"(","executor_type":")" + executor + R"(","arguments":{"workflow_id":" )" + workflow_id +
           R"( ","parameters":{"log":")" + log_ + R"(","mode":"argument"}}})";
  }

  // The envelope of one invoke.
  json::Object Invoke(const std::string& body) {
    if (!process_) {
      auto p = AdapterProcess::Start(
          {{"TESSI_DESKTOP_RUNTIME_DIR", fx_.dir().string()}, {"TESSI_DESKTOP_PYTHON", "python3"}});
      if (!p) return {};
      process_ = std::move(*p);
    }
    auto rs =
        testing::RawHttp(process_->http_addr,
                         "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    auto v = json::Read(rs.body);
    return v && v->IsObject() ? v->AsObject() : json::Object{};
  }

  static const json::Array& Steps(const json::Object& env) {
    static const json::Array kNone;
    const json::Object* data = env.FindObject("data");
    const json::Object* result = data ? data->FindObject("result") : nullptr;
    const json::Array* steps = result ? result->FindArray("steps") : nullptr;
    return steps ? *steps : kNone;
  }
  static std::string Str(const json::Object* o, std::string_view key) {
    const std::string* s = o ? o->FindString(key) : nullptr;
    return s ? *s : std::string();
  }

  sk::SkillFixture fx_;
  std::string log_;
  std::unique_ptr<AdapterProcess> process_;
};

TEST_F(WorkflowRunProcess, ASyncedStepListRunsInOrderThroughInvoke) {
  CacheDefinition("wf-1", "second");
  json::Object env = Invoke(Dispatch("local_skill", "desktop.workflow.run", "wf-1"));
  ASSERT_NE(process_, nullptr);
  ASSERT_EQ(env.FindNumber("code") ? env.FindNumber("code")->AsInt64() : -1, 0) << process_->Log();
  const json::Object* data = env.FindObject("data");
  EXPECT_EQ(Str(data, "status"), "success");
  const json::Object* result = data ? data->FindObject("result") : nullptr;
  EXPECT_EQ(Str(result, "schema"), "veskcore.workflow_snapshot.v1");
  EXPECT_EQ(Str(result, "workflow_id"), "wf-1");
  const json::Array& steps = Steps(env);
  ASSERT_EQ(steps.size(), 2u);
  const json::Object& second = steps[1].AsObject();
  EXPECT_EQ(Str(&steps[0].AsObject(), "step_id"), "s1");
  EXPECT_EQ(Str(&second, "status"), "success");
  const json::Object* answer = second.FindObject("result");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->FindNumber("count")->AsInt64(), 11);
  EXPECT_EQ(Str(answer, "mode"), "fixed");  // the step's parameter wins over the argument
  EXPECT_EQ(sk::ReadText(log_), "first\nsecond\n");
  auto last = sk::ParseObject(sk::ReadText(fx_.dir() / "data/workflow_last_snapshot.json"));
  EXPECT_EQ(Str(last.FindObject("snapshot"), "status"), "success");
}

TEST_F(WorkflowRunProcess, AFailingSecondStepFailsTheRun) {
  CacheDefinition("wf-2", "failing");
  // The executor type alone routes to the workflow runtime, whatever the tool name.
  json::Object env = Invoke(Dispatch("workflow", "some.tool", "wf-2"));
  ASSERT_NE(process_, nullptr);
  ASSERT_EQ(env.FindNumber("code") ? env.FindNumber("code")->AsInt64() : -1, 0) << process_->Log();
  EXPECT_EQ(Str(env.FindObject("data"), "status"), "failed");
  const json::Array& steps = Steps(env);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(Str(&steps[0].AsObject(), "status"), "success");
  EXPECT_EQ(Str(&steps[1].AsObject(), "status"), "failed");
  EXPECT_EQ(Str(&steps[1].AsObject(), "error_code"), "too_cold");
  EXPECT_EQ(sk::ReadText(log_), "first\nfailing\n");

  // Steps carry the dispatch's authorization: a stale epoch stops the first step.
  env = Invoke(Dispatch("workflow", "desktop.workflow.run", "wf-2", "epoch-41"));
  EXPECT_EQ(Str(env.FindObject("data"), "status"), "failed");
  ASSERT_EQ(Steps(env).size(), 1u);
  const json::Object& refused = Steps(env)[0].AsObject();
  EXPECT_EQ(Str(&refused, "error_code"), "workflow_step_failed");
  EXPECT_NE(Str(&refused, "error_message").find("authorization_epoch_mismatch"), std::string::npos);
  EXPECT_EQ(sk::ReadText(log_), "first\nfailing\n");

  // A workflow that was never synced is an executor error.
  env = Invoke(Dispatch("workflow", "desktop.workflow.run", "absent"));
  EXPECT_EQ(env.FindNumber("code") ? env.FindNumber("code")->AsInt64() : -1, 5001);
  EXPECT_EQ(Str(&env, "msg"), "workflow_snapshot_not_installed");
}

}  // namespace
}  // namespace veskcore::adapter
