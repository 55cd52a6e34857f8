// Step parameter resolution: "${step.output.path}" placeholders name the output of a
// finished step. A whole-value placeholder takes the referenced value itself; one inside
// a longer text inserts the value's text. Unresolved placeholders stay as written.
//   Json::Value p = ResolveParameterValue(task.parameters, runtime);
//   // {"t": "${read.output.data.temp}"} -> {"t": 21} once step read succeeded
#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace legacy::workflow {

struct WorkflowRuntime;

// The parts of an output reference "step.output[.path]": the step id (letters, digits,
// "_" and "-") and the path after ".output." (empty when none). None when the text is
// not of that form.
struct OutputReference {
  std::string step_id, path;
};
std::optional<OutputReference> ParseOutputReference(std::string_view text);

// A new value with every placeholder resolved against the runtime; objects (null
// included) become objects with their members in name order. The input is unchanged.
Json::Value ResolveParameterValue(const Json::Value& value, const std::shared_ptr<WorkflowRuntime>& runtime);

// True with value set when the reference names a successful step's output (walking
// object members of the path, empty pieces skipped) or a step that failed under
// "ignore_and_continue" (null). Takes the runtime mutex, also when the caller holds it.
bool ResolveOutputReference(const std::shared_ptr<WorkflowRuntime>& runtime, const std::string& reference,
                            Json::Value& value);

}  // namespace legacy::workflow
