// The checkpoint grant: the cloud's permission for one attempt of a workflow step to keep
// (and take over) an execution checkpoint. Shared by the skill runtime, which resolves
// grants before a run, and the workflow side, which validates re-execution grants.
//   auto g = base::json::Decode<executioncheckpoint::Grant>(bytes);
//   if (auto st = g->Validate(); !st) return st;   // "execution_checkpoint_..." texts
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace cloudcontracts::executioncheckpoint {

inline constexpr std::string_view kSchemaV1 = "tessiva.managed_execution_checkpoint.v1";
inline constexpr std::string_view kSchemaV2 = "tessiva.managed_execution_checkpoint.v2";

inline constexpr std::string_view kGrantInvalid = "execution_checkpoint_grant_invalid";
inline constexpr std::string_view kReexecutionInvalid = "execution_checkpoint_reexecution_invalid";
inline constexpr std::string_view kReexecutionRequired = "execution_checkpoint_reexecution_required";
inline constexpr std::string_view kSourceRequired = "execution_checkpoint_source_required";
inline constexpr std::string_view kSourceInvalid = "execution_checkpoint_source_invalid";

// 1 to 512 characters: an ASCII letter or digit, then letters, digits or "._:@-".
bool IsStableIdentifier(std::string_view s);

// One run of a governed tool call at the provider.
struct Attempt {
  std::string invocation_id;
  std::string provider_task_id;
  int64_t attempt_no = 0;
  std::string session_generation;
  std::string authorization_epoch;

  bool Valid() const;
  bool operator==(const Attempt&) const = default;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Attempt;
    return j::Fields(
        j::Field("invocation_id", &R::invocation_id), j::Field("provider_task_id", &R::provider_task_id),
        j::Field("attempt_no", &R::attempt_no), j::Field("session_generation", &R::session_generation),
        j::Field("authorization_epoch", &R::authorization_epoch));
  }
};
BASE_JSON_RECORD_CODEC(Attempt);

struct Reexecution {
  std::string revision_id;
  int64_t revision_no = 0;
  std::string preflight_id;
  std::string confirmation_ref;

  bool operator==(const Reexecution&) const = default;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Reexecution;
    return j::Fields(j::Field("revision_id", &R::revision_id), j::Field("revision_no", &R::revision_no),
                     j::Field("preflight_id", &R::preflight_id),
                     j::Field("confirmation_ref", &R::confirmation_ref));
  }
};
BASE_JSON_RECORD_CODEC(Reexecution);

struct Grant {
  std::string schema;
  std::string reference;
  std::string enterprise_code;
  std::string user_id;
  std::string desktop_instance_code;
  std::string application_id;
  std::string workflow_instance_id;
  std::string governed_invocation_id;
  std::string graph_run_id;
  std::string node_instance_id;
  std::string tool_code;
  std::string skill_code;
  std::string binding_id;
  int64_t binding_version = 0;
  Attempt target;
  std::optional<Attempt> source;
  std::string recovery_preflight_id;
  std::optional<Reexecution> reexecution;

  // The first failing rule's text; ok for the three admitted shapes.
  [[nodiscard]] base::Status Validate() const;
  // Same enterprise, user, desktop, application, workflow, step, graph run, node, tool,
  // skill and binding (with version).
  bool SameScope(const Grant& other) const;
  bool operator==(const Grant&) const = default;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Grant;
    return j::Fields(j::Field("schema", &R::schema), j::Field("reference", &R::reference),
                     j::Field("enterprise_code", &R::enterprise_code), j::Field("user_id", &R::user_id),
                     j::Field("desktop_instance_code", &R::desktop_instance_code),
                     j::Field("application_id", &R::application_id),
                     j::Field("workflow_instance_id", &R::workflow_instance_id),
                     j::Field("governed_invocation_id", &R::governed_invocation_id),
                     j::Field("graph_run_id", &R::graph_run_id),
                     j::Field("node_instance_id", &R::node_instance_id), j::Field("tool_code", &R::tool_code),
                     j::Field("skill_code", &R::skill_code), j::Field("binding_id", &R::binding_id),
                     j::Field("binding_version", &R::binding_version), j::Field("target", &R::target),
                     j::Field("source", &R::source, j::kOmitEmpty),
                     j::Field("recovery_preflight_id", &R::recovery_preflight_id, j::kOmitEmpty),
                     j::Field("reexecution", &R::reexecution, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Grant);

}  // namespace cloudcontracts::executioncheckpoint
