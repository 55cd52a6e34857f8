// A small sequential workflow run inside the native core: each step invokes one
// skill with its own fixed input, and the run stops at the first failed step.
// The framed socket's workflow_run command is its caller.
//   WorkflowSnapshot s = RunLocalWorkflow(skills, {"w", "t", "task", {{"a", "desktop.echo", "{}"}}});
//   std::string json = WorkflowSnapshotJson(s);  // "veskcore.workflow_snapshot.v1"
#pragma once

#include <string>
#include <vector>

#include "tessicore/skills/skill_call_service.h"

namespace tessicore {

struct LocalWorkflowStep {
  std::string step_id;
  std::string skill_name;
  std::string input = "{}";  // raw JSON object text
};

struct LocalWorkflowRequest {
  std::string workflow_id;
  std::string tenant_id;
  std::string task_id;
  std::vector<LocalWorkflowStep> steps;
};

struct WorkflowStepRecord {
  std::string step_id;
  std::string skill_name;
  std::string status;
  std::string message;
  std::string output;
};

struct WorkflowSnapshot {
  std::string workflow_id;
  std::string tenant_id;
  std::string task_id;
  std::string status;   // "success" or "failed"
  std::string message;  // "ok", "workflow_id_required", "workflow_steps_required", "step_failed:<id>"
  std::vector<WorkflowStepRecord> steps;  // the steps that ran, the failed one included

  bool IsSuccess() const { return status == "success"; }
};

// Never fails as such: every problem ends in a snapshot with status "failed". Each
// step's input is handed to its invocation and let go once the step has run.
WorkflowSnapshot RunLocalWorkflow(const SkillCallService& skills, LocalWorkflowRequest request);

std::string WorkflowSnapshotJson(const WorkflowSnapshot& snapshot);
// The same text; a snapshot of one step whose output is JSON is written around that
// output in its own buffer when it has the room, so a large output is not copied.
std::string WorkflowSnapshotJson(WorkflowSnapshot&& snapshot);

}  // namespace tessicore
