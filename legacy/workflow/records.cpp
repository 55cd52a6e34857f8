/*
 * Reads a workflow's JSON document into a WorkflowDefinition and tells whether a cron job answers
 * to one of several aliases. Parsing is strict about structure (the root, agentic_workflow, the
 * task list and its items, step ids and dependencies) and lenient about the rest, where a section
 * of the wrong type reads as empty. The first structural error ends it with false and a text. Both
 * public overloads share one parser and keep the whole document in definition_root, which the
 * alias check searches for ids that have no field of their own.
 */
#include "legacy/workflow/records.h"

#include <set>
#include <utility>

#include "legacy/workflow/json_rules.h"

namespace legacy::workflow {

namespace {

// One shared object for the helpers below, which return references and so need something that
// outlives the call.
const Json::Value& EmptyObject() {
  static const Json::Value empty(Json::objectValue);
  return empty;
}

// The member as it is when present, else an empty object; the caller type-checks.
const Json::Value& MemberOrEmptyObject(const Json::Value& holder, const char* name) {
  // find gives a null pointer for an absent member, while a member holding JSON null is found and
  // returned as it is.
  if (!holder.isObject()) return EmptyObject();
  const Json::Value* m = holder.find(name, name + std::char_traits<char>::length(name));
  return m != nullptr ? *m : EmptyObject();
}

// A member that is no object reads as empty; only the structure members are checked.
const Json::Value& LenientObject(const Json::Value& holder, const char* name) {
  // For example "sys_meta": 5 reads as {}, so its text fields come out empty and parsing goes on.
  const Json::Value& m = MemberOrEmptyObject(holder, name);
  return m.isObject() ? m : EmptyObject();
}

std::string Text(const Json::Value& holder, const char* name) { return GetStringField(holder, name, ""); }

// Checks nothing itself: a missing step_id is left empty for the caller to reject, and a null item
// ends the same way. Optional members that are absent or null leave the defaults of TaskDefinition
// in place.
bool ReadTask(const Json::Value& item, TaskDefinition& t) {
  t.step_id = Text(item, "step_id");
  t.skill_domain = Text(item, "skill_domain");
  t.skill_name = Text(item, "skill_name");
  t.execution_node = Text(item, "execution_node");
  // The null singleton gives the reference something lasting to bind to when item is no object.
  // Entries that are not strings are skipped: ["a", 3] yields just "a".
  const Json::Value& deps = item.isObject() ? item["depends_on"] : Json::Value::nullSingleton();
  if (deps.isArray())
    for (const Json::Value& d : deps)
      if (d.isString()) t.depends_on.push_back(d.asString());
  const Json::Value& auth = item.isObject() ? item["auth_requirement"] : Json::Value::nullSingleton();
  if (auth.isObject()) t.requires_user_confirmation = Truthy(auth["requires_user_confirmation"]);
  t.on_fail_strategy = GetStringField(item, "on_fail_strategy", "abort");
  if (item.isObject()) {
    if (!item["compensation"].isNull()) t.compensation = item["compensation"];
    if (!item["parameters"].isNull()) t.parameters = item["parameters"];
    (void)ReadInt32(item["timeout_seconds"], t.timeout_seconds);
  }
  return true;
}

bool Fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Every member but definition_root.
bool ParseDefinitionFields(const Json::Value& root, WorkflowDefinition& out, std::string& error) {
  // A null root passes and gives a definition without tasks. After a false return out may be
  // partly filled, so its content counts only on true.
  if (!IsObjectOrNull(root)) return Fail(error, kErrRootNotObject);
  const Json::Value& sys = LenientObject(root, "sys_meta");
  const Json::Value& trigger = LenientObject(root, "workflow_trigger");
  const Json::Value& interaction = LenientObject(root, "interaction");
  const Json::Value& shell_ui = LenientObject(root, "shell_ui");
  // Fetched without the lenient helper so that a wrong type is noticed: an array here is an error,
  // while an absent or null member means no tasks.
  const Json::Value& agentic = MemberOrEmptyObject(root, "agentic_workflow");
  if (!IsObjectOrNull(agentic)) return Fail(error, kErrAgenticWorkflowMissing);

  out.sys_meta.protocol_version = Text(sys, "protocol_version");
  out.sys_meta.trace_id = Text(sys, "trace_id");
  out.sys_meta.timestamp = 0;
  out.sys_meta.target_gateway_id = Text(sys, "target_gateway_id");
  out.sys_meta.intent_domain = Text(sys, "intent_domain");
  out.workflow_trigger.trigger_type = Text(trigger, "trigger_type");
  out.workflow_trigger.trigger_rule = Text(trigger, "trigger_rule");
  out.workflow_trigger.timezone = Text(trigger, "timezone");
  // out may hold an earlier definition, so optional members get their default before the document
  // is looked at.
  out.workflow_trigger.is_active = false;
  if (!trigger["is_active"].isNull()) out.workflow_trigger.is_active = Truthy(trigger["is_active"]);
  out.interaction.text_reply = Text(interaction, "text_reply");
  out.interaction.tts_audio_url = Text(interaction, "tts_audio_url");
  out.interaction.emotion_tag = Text(interaction, "emotion_tag");
  out.shell_ui.render_type = Text(shell_ui, "render_type");
  out.shell_ui.layout_template = Text(shell_ui, "layout_template");
  out.shell_ui.data_binding = Json::Value();
  if (!shell_ui["data_binding"].isNull()) out.shell_ui.data_binding = shell_ui["data_binding"];
  out.workflow_id = Text(agentic, "workflow_id");
  out.global_timeout_seconds = 0;
  (void)ReadInt32(agentic.isObject() ? agentic["global_timeout_seconds"] : Json::Value::nullSingleton(),
                  out.global_timeout_seconds);
  out.on_fail_strategy = GetStringField(agentic, "on_fail_strategy", "stop_and_notify");

  const Json::Value& tasks = agentic.isObject() ? agentic["tasks"] : Json::Value::nullSingleton();
  if (!IsArrayOrNull(tasks)) return Fail(error, kErrTasksMissing);
  out.tasks.clear();
  out.tasks.reserve(tasks.size());
  std::set<std::string> seen;
  for (const Json::Value& item : tasks) {
    if (!IsObjectOrNull(item)) return Fail(error, kErrTaskItemNotObject);
    TaskDefinition t;
    (void)ReadTask(item, t);
    // Tested before the insert, so an empty id is reported as missing and not as a duplicate.
    if (t.step_id.empty()) return Fail(error, kErrStepIdMissing);
    // For the ids a, b, a the third insert fails and the error ends in "a".
    if (!seen.insert(t.step_id).second) return Fail(error, kErrDuplicateStepId + t.step_id);
    out.tasks.push_back(std::move(t));
  }
  // A second pass, since a step may depend on one listed after it. Only the existence of the named
  // step is checked here.
  for (const TaskDefinition& t : out.tasks)
    for (const std::string& d : t.depends_on)
      if (seen.count(d) == 0) return Fail(error, kErrUnknownDependency + d);
  return true;
}

}  // namespace

bool ParseWorkflowDefinition(const Json::Value& root, WorkflowDefinition& out, std::string& error) {
  if (!ParseDefinitionFields(root, out, error)) return false;
  // Set only after a successful parse; the caller keeps its own document.
  out.definition_root = root;
  return true;
}

bool ParseWorkflowDefinition(Json::Value&& root, WorkflowDefinition& out, std::string& error) {
  if (!ParseDefinitionFields(root, out, error)) return false;
  // Moved last, because the fields above are read from root; on failure the caller's document is
  // still whole.
  out.definition_root = std::move(root);
  return true;
}

// Compares each alias with the job's own ids, then with those in schedule_config and in the task
// parameters; the first match decides. The job_id of a source counts too, so the alias "p1" finds
// a job that reads the output of p1, and several jobs may match one alias.
bool CronJobMatchesAlias(const std::vector<std::string>& aliases, const CronJob& job) {
  const Json::Value& root = job.definition.definition_root;
  const Json::Value& schedule = root.isObject() ? root["schedule_config"] : Json::Value::nullSingleton();
  for (const std::string& alias : aliases) {
    // An empty alias would otherwise match a job whose workflow_id is empty.
    if (alias.empty()) continue;
    if (alias == job.job_id || alias == job.definition.workflow_id) return true;
    if (StringFieldEquals(schedule, "job_id", alias)) return true;
    // The type test comes first because JsonCpp does not allow a member lookup by name on an array
    // or a string.
    if (schedule.isObject() && StringFieldEquals(schedule["source"], "job_id", alias)) return true;
    const Json::Value& agentic = root.isObject() ? root["agentic_workflow"] : Json::Value::nullSingleton();
    const Json::Value& tasks = agentic.isObject() ? agentic["tasks"] : Json::Value::nullSingleton();
    // Ends only this alias; the next one is still compared with the ids above.
    if (!tasks.isArray()) continue;
    for (const Json::Value& task : tasks) {
      if (!task.isObject()) continue;
      const Json::Value& params = task["parameters"];
      // These are the members PreparePipelineInput reads from a pipeline step's parameters.
      if (StringFieldEquals(params, "schedule_job_id", alias)) return true;
      if (params.isObject() && StringFieldEquals(params["source"], "job_id", alias)) return true;
    }
  }
  return false;
}

}  // namespace legacy::workflow
