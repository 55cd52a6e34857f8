// Records of the step-list workflow runtime: the cloud's catalog items and definitions,
// the run request, and the snapshot and sync results it returns.
//   Definition def{.workflow_id = "wf-1", .steps = {{.step_id = "s1", .skill_name = "demo"}}};
//   auto text = base::json::Encode(def);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"

namespace veskcore::workflowruntime {

inline constexpr std::string_view kSnapshotSchema = "veskcore.workflow_snapshot.v1";
inline constexpr std::string_view kSyncResultSchema = "veskcore.workflow_runtime_sync.v1";

struct Step {
  std::string step_id;
  std::string skill_name;
  std::vector<std::string> depends_on;  // kept, never used to order the run
  base::json::Object parameters;
  int64_t timeout_seconds = 0;  // kept, sets no limit
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Step;
    return j::Fields(j::Field("step_id", &R::step_id), j::Field("skill_name", &R::skill_name),
                     j::Field("depends_on", &R::depends_on, j::kOmitEmpty),
                     j::Field("parameters", &R::parameters, j::kOmitEmpty),
                     j::Field("timeout_seconds", &R::timeout_seconds, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Step);

struct Definition {
  std::string schema, workflow_id, workflow_name, workflow_model, task_type, status;
  std::vector<Step> steps;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Definition;
    return j::Fields(j::Field("schema", &R::schema), j::Field("workflow_id", &R::workflow_id),
                     j::Field("workflow_name", &R::workflow_name),
                     j::Field("workflow_model", &R::workflow_model), j::Field("task_type", &R::task_type),
                     j::Field("status", &R::status), j::Field("steps", &R::steps));
  }
};
BASE_JSON_RECORD_CODEC(Definition);

// One catalog item.
struct Reference {
  std::string user_id, home_id, workflow_id, job_id, workflow_name, status;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Reference;
    return j::Fields(j::Field("user_id", &R::user_id, j::kOmitEmpty),
                     j::Field("home_id", &R::home_id, j::kOmitEmpty),
                     j::Field("workflow_id", &R::workflow_id, j::kOmitEmpty),
                     j::Field("job_id", &R::job_id, j::kOmitEmpty),
                     j::Field("workflow_name", &R::workflow_name, j::kOmitEmpty),
                     j::Field("status", &R::status, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Reference);

struct RunRequest {
  std::string user_id, enterprise_code, instance_code, workflow_id, job_id, workflow_name;
  base::json::Object arguments;
  // In-process only, never written: the authorization the workflow dispatch carried,
  // handed on to each step so that the skill runtime's epoch check can pass.
  std::string session_generation, authorization_epoch;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RunRequest;
    return j::Fields(j::Field("user_id", &R::user_id, j::kOmitEmpty),
                     j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
                     j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
                     j::Field("workflow_id", &R::workflow_id, j::kOmitEmpty),
                     j::Field("job_id", &R::job_id, j::kOmitEmpty),
                     j::Field("workflow_name", &R::workflow_name, j::kOmitEmpty),
                     j::Field("arguments", &R::arguments, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RunRequest);

struct SyncRequest {
  std::string UserID, HomeID;
  int64_t Limit = 0;
};

struct StepResult {
  std::string step_id, skill_name, status;
  std::optional<base::json::Object> result;
  std::string error_code, error_message;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = StepResult;
    return j::Fields(j::Field("step_id", &R::step_id), j::Field("skill_name", &R::skill_name),
                     j::Field("status", &R::status), j::Field("result", &R::result, j::kOmitEmpty),
                     j::Field("error_code", &R::error_code, j::kOmitEmpty),
                     j::Field("error_message", &R::error_message, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(StepResult);

struct Snapshot {
  std::string schema, workflow_id, status;
  std::vector<StepResult> steps;
  base::Timestamp completed_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Snapshot;
    return j::Fields(j::Field("schema", &R::schema), j::Field("workflow_id", &R::workflow_id),
                     j::Field("status", &R::status), j::Field("steps", &R::steps),
                     j::Field("completed_at", &R::completed_at));
  }
};
BASE_JSON_RECORD_CODEC(Snapshot);

struct SyncResult {
  std::string schema, user_id, home_id;
  int64_t catalog_count = 0, definitions = 0;
  std::vector<std::string> failed_workflows;
  std::string completed_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SyncResult;
    return j::Fields(j::Field("schema", &R::schema), j::Field("user_id", &R::user_id),
                     j::Field("home_id", &R::home_id, j::kOmitEmpty),
                     j::Field("catalog_count", &R::catalog_count), j::Field("definitions", &R::definitions),
                     j::Field("failed_workflows", &R::failed_workflows, j::kOmitEmpty),
                     j::Field("completed_at", &R::completed_at));
  }
};
BASE_JSON_RECORD_CODEC(SyncResult);

}  // namespace veskcore::workflowruntime
