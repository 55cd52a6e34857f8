// Tests only: a bounded video instance as an application start leaves it: the application
// start action, no creation request or scoped preferences, and a closed input schema of
// one "topic" string with the input "launch".
//   InstanceRecord r = testing::ApplicationBoundedInstance();
#pragma once

#include "workflow/runtimev1/test_fixture.h"

namespace workflow::runtimev1::testing {

inline InstanceRecord ApplicationBoundedInstance(InstanceRecord r = VideoBoundedInstance()) {
  r.application_prepare_action = "application.workflow.start";
  r.creation_request.reset();
  r.scoped_execution_preferences.clear();
  r.preference_scope_declarations.clear();
  r.definition.input_schema.text =
      R"({"type":"object","additionalProperties":false,"properties":{"topic":{"type":"string"}}})";
  r.input.Set("topic", "launch");
  return r;
}

}  // namespace workflow::runtimev1::testing
