// Fuzzes what a workflow request carries from outside: the definition parser over any
// parsed document, and the parameter resolution of its steps' parameters against a
// runtime with one successful step.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/workflow/parameters.h"
#include "legacy/workflow/records.h"
#include "legacy/xmbs/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::workflow;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Reader reader;
  Json::Value root;
  if (!legacy::xmbs::ParseJsonDocument(reader, text, root, false)) return 0;
  WorkflowDefinition d;
  std::string error;
  const bool ok = ParseWorkflowDefinition(root, d, error);
  if (!ok && error.empty()) __builtin_trap();  // a refusal always says why

  auto runtime = std::make_shared<WorkflowRuntime>();
  TaskState read;
  read.status = "success";
  read.output["data"]["temp"] = 21;
  read.output["text"] = "a${read.output}b";
  runtime->tasks["read"] = read;
  (void)ResolveParameterValue(root, runtime);
  if (ok)
    for (const TaskDefinition& t : d.tasks) (void)ResolveParameterValue(t.parameters, runtime);
  if (root.isString()) {
    Json::Value v;
    (void)ResolveOutputReference(runtime, root.asString(), v);
  }
  return 0;
}
