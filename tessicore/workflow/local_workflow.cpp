#include "tessicore/workflow/local_workflow.h"

#include <string_view>
#include <utility>

#include "tessicore/json/json_text.h"

namespace tessicore {

WorkflowSnapshot RunLocalWorkflow(const SkillCallService& skills, LocalWorkflowRequest request) {
  WorkflowSnapshot snapshot{request.workflow_id, request.tenant_id, request.task_id, "", "", {}};
  if (request.workflow_id.empty()) {
    snapshot.status = "failed";
    snapshot.message = "workflow_id_required";
    return snapshot;
  }
  if (request.steps.empty()) {
    snapshot.status = "failed";
    snapshot.message = "workflow_steps_required";
    return snapshot;
  }
  for (LocalWorkflowStep& step : request.steps) {
    const std::string call_id = request.workflow_id + "." + step.step_id;
    SkillInvocation invocation{request.tenant_id, request.task_id, call_id,
                               call_id,           step.skill_name, std::move(step.input)};
    SkillResult result = skills.Invoke(invocation);
    std::string().swap(invocation.input);
    const bool ok = result.IsSuccess();
    snapshot.steps.push_back(WorkflowStepRecord{step.step_id, step.skill_name, std::move(result.status),
                                                std::move(result.message), std::move(result.output)});
    if (!ok) {
      snapshot.status = "failed";
      snapshot.message = "step_failed:" + step.step_id;
      return snapshot;
    }
  }
  snapshot.status = "success";
  snapshot.message = "ok";
  return snapshot;
}

namespace {

// The snapshot's members before "steps", and the opening of the array.
void AppendSnapshotHead(std::string& out, const WorkflowSnapshot& snapshot) {
  using json::WriteJsonStringMember;
  out += "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.workflow_snapshot.v1", first);
  WriteJsonStringMember(out, "workflow_id", snapshot.workflow_id, first);
  WriteJsonStringMember(out, "tenant_id", snapshot.tenant_id, first);
  WriteJsonStringMember(out, "task_id", snapshot.task_id, first);
  WriteJsonStringMember(out, "status", snapshot.status, first);
  WriteJsonStringMember(out, "message", snapshot.message, first);
  out += ",\"steps\":[";
}

// One step record's members before its output, and the output's key.
void AppendStepHead(std::string& out, const WorkflowStepRecord& step) {
  using json::WriteJsonStringMember;
  out += "{";
  bool first = true;
  WriteJsonStringMember(out, "step_id", step.step_id, first);
  WriteJsonStringMember(out, "skill_name", step.skill_name, first);
  WriteJsonStringMember(out, "status", step.status, first);
  WriteJsonStringMember(out, "message", step.message, first);
  out += ",\"output\":";
}

}  // namespace

std::string WorkflowSnapshotJson(WorkflowSnapshot&& snapshot) {
  if (snapshot.steps.size() != 1 || !json::IsJsonContainerText(snapshot.steps[0].output)) {
    return WorkflowSnapshotJson(std::as_const(snapshot));
  }
  std::string head;
  AppendSnapshotHead(head, snapshot);
  AppendStepHead(head, snapshot.steps[0]);
  return json::WrapText(head, std::move(snapshot.steps[0].output), "}]}");
}

std::string WorkflowSnapshotJson(const WorkflowSnapshot& snapshot) {
  std::string out;
  AppendSnapshotHead(out, snapshot);
  for (size_t i = 0; i < snapshot.steps.size(); ++i) {
    const WorkflowStepRecord& step = snapshot.steps[i];
    if (i > 0) out.push_back(',');
    AppendStepHead(out, step);
    json::AppendJsonValueText(out, step.output.empty() ? std::string_view("{}") : step.output);
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace tessicore
