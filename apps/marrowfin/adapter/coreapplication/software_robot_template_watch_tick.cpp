// The template watch tick: the polled query run through the tool-call path, the baseline,
// new records by key, and the next node run at once or held as an orchestration session
// awaiting the user's confirmation, which "orchestrate" can continue.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/http/server.h"
#include "base/lock_map.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

// One tick at a time per identity and template: two overlapping ticks would both take the
// same rows as new and both run the next capability.
base::LockMap<>& tickLocks() {
  // A separate map from the one behind lockTemplateWatchState, although the key text is the same.
  // A tick holds its tick lock while it takes the state lock, and with one shared map it would
  // wait for itself.
  static base::LockMap<> locks;
  return locks;
}

std::string tickLockKey(const Service& svc, std::string_view template_id) {
  // The path contains enterprise, user and template id, so ticks of different users or templates
  // do not block each other.
  return templateWatchStateFilePath(svc, template_id);
}

// The arguments must match the printf pattern, which is why callers pass c_str() and cast counts
// to long long. The buffer holds 2047 bytes of text, and anything longer is cut.
std::string format(const char* pattern, auto... args) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, pattern, args...);
  return buf;
}

// Gives JSON null for a missing member, so the turn views can be filled without a check.
json::Value valueOr(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v ? *v : json::Value();
}

// All or nothing: a single row that is not an object, or a single value that is not text, empties
// the whole sample.
std::vector<json::Object> sampleRows(const json::Object& result) {
  std::vector<json::Object> out;
  const json::Array* list = result.FindArray("extracted_sample");
  if (!list) return out;
  for (const auto& v : *list) {
    if (!v.IsObject()) return {};
    for (const auto& m : v.AsObject()) {
      if (!m.value.IsString()) return {};
    }
    out.push_back(v.AsObject());
  }
  return out;
}

int64_t durationOf(const json::Object& result) {
  const json::Number* n = result.FindNumber("duration_ms");
  if (!n) return 0;
  return n->AsInt64().value_or(0);
}

json::Object textParameters(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

json::Value recordsValue(const std::vector<json::Object>& records) {
  json::Array a;
  for (const auto& r : records) a.push_back(r);
  return a;
}

json::Value columnsValue(const std::vector<std::string>& columns) {
  json::Array a;
  for (const auto& c : columns) a.push_back(c);
  return a;
}

// Local wall-clock time without a date, padded to two digits, such as "09:05:03".
std::string watchTime(const Service& svc) {
  const auto c = svc.now().Local().ToCivil();
  return format("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

}  // namespace

base::KeyLock tryLockTemplateWatchTick(const Service& svc, std::string_view template_id) {
  return tickLocks().TryLock(tickLockKey(svc, template_id));
}

templateWatchTickOutcome runTemplateWatchTick(Service& svc, const base::Context& ctx,
                                              const softwareRobotRunGrantRequest& req) {
  templateWatchTickOutcome out;
  auto* store = svc.definitions();
  if (!store || !svc.runtime()) {
    out.error = base::Error(std::string(kErrStoreUnavailable));
    return out;
  }
  // Stays empty when the request has no parameters or no "template_id", and then ends as
  // "work_template_not_found" unless a listed template has an empty id.
  std::string id;
  templateWatchTickOptions options;
  if (req.Parameters) {
    if (const std::string* s = req.Parameters->FindString("template_id")) id = base::TrimSpace(*s);
    options.ForceTriggerLatest = req.Parameters->FindBool("force_trigger_latest").value_or(false);
    options.ShowBrowser = req.Parameters->FindBool("show_browser").value_or(false);
  }
  // This local list owns the template that is passed on by reference below, so it must live until
  // the tick has returned.
  const auto visible = listWorkTemplates(svc);
  auto found =
      std::find_if(visible.begin(), visible.end(), [&](const auto& t) { return t.TemplateID == id; });
  if (found == visible.end()) {
    out.error = base::Error(std::string(kErrWorkTemplateNotFound));
    return out;
  }
  if (found->Nodes.empty()) {
    out.error = base::Error(std::string(kErrWorkTemplateNodesEmpty));
    return out;
  }
  const Config current = svc.currentConfig();
  auto listed = store->List(current.EnterpriseCode, current.UserID);
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  return runTemplateWatchTickOver(svc, ctx, *found, *listed, options);
}

namespace {

// The session's record of a turn: who ran and with what, as the turn's view shows it.
CapabilityOrchestrationTurnRecord turnRecordOf(const softwareRobotOrchestrationTurnView& turn, int64_t step) {
  CapabilityOrchestrationTurnRecord record;
  record.Step = step;
  record.RobotID = turn.RobotID;
  record.QualifiedTitle = turn.QualifiedTitle;
  record.RobotName = turn.RobotName;
  record.AppRobotName = turn.AppRobotName;
  record.ModuleName = turn.ModuleName;
  record.CapabilityType = turn.CapabilityType;
  // Copied as they stand in the view, so the caller must have put the masked form there. Status,
  // row counts and error text are left for the caller to set.
  record.Parameters = turn.DispatchedParameters;
  return record;
}

}  // namespace

// Works in stages: index the listing, run the polled query, compare its rows with the stored keys,
// then finish in one of four ways: nothing to report, notify only, wait for confirmation, or run
// the next node. The row comparison and the template update come before the choice of ending, so
// those endings share the same counts and time.
templateWatchTickOutcome runTemplateWatchTickOver(
    Service& svc, const base::Context& ctx, const WorkTemplate& tpl,
    const std::vector<software_robot::DefinitionSyncEnvelope>& listed,
    const templateWatchTickOptions& options) {
  templateWatchTickOutcome out;
  // Returns a copy of the outcome, including whatever the answer holds by then; a missing
  // downstream robot is therefore reported together with the new records already set.
  auto fail = [&](std::string text) {
    out.error = base::Error(text);
    return out;
  };
  if (tpl.Nodes.empty()) return fail(std::string(kErrWorkTemplateNodesEmpty));
  const std::string& id = tpl.TemplateID;
  const bool force = options.ForceTriggerLatest, show_browser = options.ShowBrowser;
  // Held until the function returns, so it also covers the downstream run. A second tick gives up
  // at once instead of queueing behind a slow browser run.
  auto tick_lock = tryLockTemplateWatchTick(svc, id);
  if (!tick_lock.owns_lock()) return fail(std::string(kErrTemplateWatchTickInProgress));

  const Config current = svc.currentConfig();
  // The listing comes newest version first: the first entry per robot id is the one a call runs.
  std::map<std::string, softwareRobotShellCatalogItem> items;
  std::map<std::string, MCPToolDefinition> tools;
  std::vector<CapabilityOrchestrationSpec> specs;
  for (const auto& envelope : listed) {
    auto item = catalogItemFromEnvelope(envelope);
    auto tool = buildMCPToolDefinition(item);
    // Refers into the tool, so the spec must be complete before the tool is moved into the map
    // below.
    const auto& ns = tool.Annotations.XRobotNamespace;
    CapabilityOrchestrationSpec spec;
    spec.RobotID = item.RobotID;
    spec.Version = item.Version;
    spec.AppRobotID = item.AppRobotID;
    spec.Name = item.Name;
    spec.ModuleCode = item.ModuleCode;
    spec.ModuleName = item.ModuleName;
    spec.CapabilityType = item.CapabilityType;
    spec.AppRobotName = ns.AppRobotName;
    spec.TargetOrigin = ns.TargetOrigin;
    spec.QualifiedTitle = tool.Title;
    spec.HasSideEffect = ns.HasSideEffect;
    // Every listed version gets a spec, while the two maps keep one entry per robot id.
    specs.push_back(std::move(spec));
    if (items.contains(item.RobotID)) continue;
    // The id is copied first because the item it belongs to is moved away two lines later.
    const std::string robot = item.RobotID;
    tools.emplace(robot, std::move(tool));
    items.emplace(robot, std::move(item));
  }

  // Takes the first polled "query" node. Without one it falls back to node 0. For nodes A, B, C
  // with B polled, the index is 1 and C is the downstream node.
  size_t up_index = 0;
  for (size_t i = 0; i < tpl.Nodes.size(); ++i) {
    if (tpl.Nodes[i].PollEnabled && tpl.Nodes[i].CapabilityType == "query") {
      up_index = i;
      break;
    }
  }
  const WorkTemplateNode& up_node = tpl.Nodes[up_index];
  auto up_item_it = items.find(up_node.RobotID);
  if (up_item_it == items.end()) return fail("upstream_capability_not_found:" + up_node.RobotID);
  const auto& up_item = up_item_it->second;
  // Cannot miss: both maps are filled for the same ids in the same loop step.
  const auto& up_tool = tools.at(up_node.RobotID);
  const auto& up_ns = up_tool.Annotations.XRobotNamespace;

  json::Object up_args{{"show_browser", show_browser}};
  for (const auto& [name, expression] : up_node.InputBindings) {
    const std::string e = base::TrimSpace(expression);
    // The watched node starts the chain and has no earlier record to read from, so references are
    // skipped and only literal values become arguments.
    if (e.empty() || e.starts_with("$node_") || e.starts_with("【")) continue;
    up_args.Set(name, e);
  }
  auto [called, call_status] =
      callMCPTool(svc, ctx, up_node.RobotID, up_args, false, up_node.TargetOrigin, "");
  const json::Object up_result = called ? *called : json::Object{};
  // Leaves before the state is touched, so a failed query changes neither the baseline nor the
  // time and count of the last watch.
  if (!call_status) {
    out.answer = up_result;
    out.error = call_status.error();
    return out;
  }
  const auto read = extractQueryRecordsFromCallResult(up_result);

  std::vector<json::Object> fresh;
  bool baseline = false;
  {
    // Covers the load, compare and save as one step, so a concurrent reset cannot fall in between.
    // The block ends before the template list is updated: configureTemplateWatch takes this lock
    // and then updates that list, and nesting them the other way round here could deadlock if the
    // update locks too.
    auto state_lock = lockTemplateWatchState(svc, id);
    TemplateWatchState state = loadTemplateWatchState(svc, id);
    // Views into the state's keys: the room reserved for this read's keys keeps them from
    // moving (short keys live inside the string itself).
    state.SeenRowKeys.reserve(state.SeenRowKeys.size() + read.Records.size());
    std::unordered_set<std::string_view> seen(state.SeenRowKeys.begin(), state.SeenRowKeys.end());
    std::vector<std::string> current_keys;
    for (const auto& record : read.Records) {
      std::string key = computeWatchRecordKey(record, up_item.Contract.key_columns);
      // A record without a key could never be recognised again, so it counts neither as new nor
      // towards the stored keys.
      if (key.empty()) continue;
      // On the first run the keys are just collected, and no row counts as new.
      if (!state.Initialized) {
        current_keys.push_back(std::move(key));
        continue;
      }
      // The key joins the set at once, so two rows with the same key in one read count as one new
      // record. Keys of rows that later disappear stay stored, and such a row is not new when it
      // returns.
      if (!seen.contains(key)) {
        fresh.push_back(record);
        state.SeenRowKeys.push_back(std::move(key));
        seen.insert(state.SeenRowKeys.back());
      }
    }
    if (state.Initialized) {
      if (!fresh.empty()) {
        (void)saveTemplateWatchState(svc, &state);
      } else if (force && !read.Records.empty()) {
        // With nothing new, a forced tick treats the first row read as new. The stored keys do not
        // change, and the new count becomes 1.
        fresh.push_back(read.Records.front());
      }
    } else {
      state.Initialized = true;
      // The rows seen now become the baseline even when the tick is forced, so a forced first run
      // triggers one row and later ticks still compare against all the others.
      state.SeenRowKeys = std::move(current_keys);
      (void)saveTemplateWatchState(svc, &state);
      if (force && !read.Records.empty())
        fresh.push_back(read.Records.front());
      else
        baseline = true;
    }
  }
  // Taken once, so the stored template and the answer show the same time.
  const std::string at = watchTime(svc);
  const int64_t new_count = static_cast<int64_t>(fresh.size());
  (void)updateStoredWorkTemplates(svc, [&](std::vector<WorkTemplate>& list) {
    auto t = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.TemplateID == id; });
    // The template may have been removed while the query ran; then nothing is written and the tick
    // carries on with its own copy.
    if (t == list.end()) return false;
    t->LastWatchAt = at;
    t->LastNewCount = new_count;
    // A read that found no columns keeps those known from earlier. Nodes are matched by id, since
    // the stored list may have changed during the query.
    if (!read.Columns.empty()) {
      for (auto& n : t->Nodes) {
        if (n.NodeID == up_node.NodeID) n.OutputColumns = read.Columns;
      }
    }
    return true;
  });

  json::Object& a = out.answer;
  a.Set("template_id", tpl.TemplateID);
  a.Set("template_name", tpl.Name);
  const int64_t read_count = static_cast<int64_t>(read.Records.size());
  // Reads the templates when called, after the update above, so the answer shows the new watch
  // time and count. Each ending without an error passes through here.
  auto finish = [&] {
    a.Set("extracted_columns", columnsValue(read.Columns));
    a.Set("last_watch_at", at);
    auto list = workTemplatesValue(listWorkTemplates(svc));
    a.Set("templates", list ? std::move(*list) : json::Value(json::Array{}));
    return out;
  };
  if (baseline || fresh.empty()) {
    a.Set("watch_status", baseline ? "baseline_initialized" : "no_new_records");
    // This is the number of rows read, not of stored keys: 12 rows of which 2 have no key still
    // give 12.
    a.Set("baseline_count", read_count);
    a.Set("new_count", 0);
    if (baseline) {
      a.Set("notification_title", format("「%s」已开启值守基准", tpl.Name.c_str()));
      a.Set("notification_body",
            format("已完成首次巡检并记录当前 %lld 条基准数据，后续发现新增记录将自动触发下游处理。",
                   static_cast<long long>(read_count)));
    }
    return finish();
  }

  // From here on there is at least one new record, and the tick is presented as an orchestration
  // whose first step, the query, has already succeeded.
  const std::string orchestration_id = newWebGrantID("orch");
  softwareRobotOrchestrationTurnView turn1;
  turn1.Step = 1;
  turn1.RobotID = up_node.RobotID;
  turn1.QualifiedTitle = up_tool.Title;
  turn1.RobotName = up_item.Name;
  turn1.AppRobotID = up_item.AppRobotID;
  turn1.AppRobotName = up_ns.AppRobotName;
  turn1.TargetOrigin = up_ns.TargetOrigin;
  turn1.ModuleName = up_item.ModuleName;
  turn1.CapabilityType = up_item.CapabilityType;
  turn1.VerificationSummary = format("巡检读取到 %lld 条新数据（总计 %lld 条记录）",
                                     static_cast<long long>(new_count), static_cast<long long>(read_count));
  turn1.Reasoning =
      format("定时巡检「%s」发现 %lld 条新记录", up_item.Name.c_str(), static_cast<long long>(new_count));
  turn1.DecisionSource = "template_watch";
  // The call above received the real arguments. What goes into the session and the answer passes
  // through maskedLoginSecrets first.
  turn1.DispatchedParameters = maskedLoginSecrets(up_args);
  turn1.ExecutionStatus = "succeeded";
  // Counts every row read, while the texts of this turn also mention the new ones.
  turn1.ExtractedRowCount = read_count;
  turn1.ExtractedColumns = read.Columns;
  turn1.ExtractedSample = sampleRows(up_result);
  turn1.ExtractedData = valueOr(up_result, "extracted_data");
  turn1.QueryOutput = valueOr(up_result, "query_output");
  turn1.DurationMS = durationOf(up_result);
  // Copies from the turn, so the turn's fields must be set before this line.
  CapabilityOrchestrationTurnRecord record1 = turnRecordOf(turn1, 1);
  record1.Status = "succeeded";
  record1.ExtractedRowCount = read_count;
  record1.ExtractedColumns = read.Columns;
  record1.ExtractedSample = turn1.ExtractedSample;

  // The session is what gets saved and the summary is what the caller receives. Both describe the
  // same run, so a change to status or steps in one belongs in the other too.
  persistedOrchestrationSession session;
  session.OrchestrationID = orchestration_id;
  session.EnterpriseCode = current.EnterpriseCode;
  session.UserID = current.UserID;
  session.UpdatedAt = svc.now().UTC().FormatRFC3339Nano().value_or("");
  json::Object summary;
  summary.Set("orchestration_id", orchestration_id);
  a.Set("new_count", new_count);
  a.Set("new_records", recordsValue(fresh));
  // Takes the turns as an argument because each ending has its own list; the id, specs, items and
  // tools are shared by reference.
  auto dagValue = [&](std::string_view goal, std::string_view status,
                      const std::vector<softwareRobotOrchestrationTurnView>& turns) {
    auto v = workflowDAGValue(
        buildOrchestrationWorkflowDAG(orchestration_id, goal, status, turns, specs, items, tools));
    return v ? std::move(*v) : json::Value();
  };
  auto turnsValue = [](const std::vector<softwareRobotOrchestrationTurnView>& turns) {
    json::Array arr;
    for (const auto& t : turns) {
      // A turn that cannot be encoded is left out, and the others still reach the answer.
      if (auto v = turnViewValue(t)) arr.push_back(std::move(*v));
    }
    return arr;
  };

  // The polled node is the last one, so there is nothing to feed and the run ends as a completed
  // one-step notification. With 2 nodes and index 1, 1 + 1 >= 2 holds.
  if (up_index + 1 >= tpl.Nodes.size()) {
    const std::string goal = format("定时监测「%s」", up_item.Name.c_str());
    const std::string final_summary = format("🔔 监测「%s」发现 %lld 条新数据，已同步至数据表。",
                                             up_item.Name.c_str(), static_cast<long long>(new_count));
    session.AppRobotID = up_item.AppRobotID;
    session.AppRobotName = up_ns.AppRobotName;
    session.TargetOrigin = up_ns.TargetOrigin;
    session.StartURL = up_item.StartURL;
    session.TaskGoal = goal;
    session.MaxSteps = 1;
    session.Status = "completed";
    session.History = {record1};
    session.Turns = {turn1};
    (void)saveOrchestrationSession(svc, session);
    summary.Set("app_robot_id", up_item.AppRobotID);
    summary.Set("app_robot_name", up_ns.AppRobotName);
    summary.Set("target_origin", up_ns.TargetOrigin);
    summary.Set("task_goal", goal);
    summary.Set("status", "completed");
    summary.Set("total_steps", 1);
    summary.Set("succeeded_steps", 1);
    summary.Set("total_extracted_rows", read_count);
    summary.Set("final_summary", final_summary);
    summary.Set("turns", turnsValue(session.Turns));
    summary.Set("workflow_dag", dagValue(goal, "completed", session.Turns));
    a.Set("watch_status", "triggered_query_notification");
    a.Set("notification_title", format("发现 %lld 条新数据", static_cast<long long>(new_count)));
    a.Set("notification_body", format("「%s」发现 %lld 条新记录，已更新数据表。", up_item.Name.c_str(),
                                      static_cast<long long>(new_count)));
    a.Set("orchestration", std::move(summary));
    return finish();
  }

  // Just the node directly after the polled one is handled; with nodes A, B, C and A polled, this
  // tick goes as far as B.
  const WorkTemplateNode& down_node = tpl.Nodes[up_index + 1];
  auto down_item_it = items.find(down_node.RobotID);
  if (down_item_it == items.end()) return fail("downstream_capability_not_found:" + down_node.RobotID);
  const auto& down_item = down_item_it->second;
  const auto& down_tool = tools.at(down_node.RobotID);
  const auto& down_ns = down_tool.Annotations.XRobotNamespace;
  // The parameters come from the first new record. With three new records the count and
  // "new_records" show three, while the downstream step is filled from one.
  const json::Object down_params = textParameters(
      resolveDownstreamMappedParameters(fresh.front(), down_node, down_item, svc.now().UnixSeconds()));
  const std::string goal =
      format("执行工作流「%s」：%s → %s", tpl.Name.c_str(), up_item.Name.c_str(), down_item.Name.c_str());
  softwareRobotOrchestrationTurnView turn2;
  turn2.Step = 2;
  turn2.RobotID = down_node.RobotID;
  turn2.QualifiedTitle = down_tool.Title;
  turn2.RobotName = down_item.Name;
  turn2.AppRobotID = down_item.AppRobotID;
  turn2.AppRobotName = down_ns.AppRobotName;
  turn2.TargetOrigin = down_ns.TargetOrigin;
  turn2.ModuleName = down_item.ModuleName;
  turn2.CapabilityType = down_item.CapabilityType;
  turn2.DispatchedParameters = maskedLoginSecrets(down_params);
  session.AppRobotID = down_item.AppRobotID;
  session.AppRobotName = down_ns.AppRobotName;
  session.TargetOrigin = down_ns.TargetOrigin;
  session.TaskGoal = goal;
  session.MaxSteps = 2;
  summary.Set("app_robot_id", down_item.AppRobotID);
  summary.Set("app_robot_name", down_ns.AppRobotName);
  summary.Set("target_origin", down_ns.TargetOrigin);
  summary.Set("task_goal", goal);
  summary.Set("total_steps", 2);
  summary.Set("total_extracted_rows", read_count);
  a.Set("mapped_parameters", maskedLoginSecrets(down_params));

  // The next capability is not called in this branch. Its parameters are prepared, and the session
  // is saved in a waiting state for the user's decision.
  if (down_node.RequiresConfirmation) {
    const std::string reasoning =
        format("从「%s」发现 %lld 条新数据，已按字段映射自动填入「%s」待您确认", up_item.Name.c_str(),
               static_cast<long long>(new_count), down_item.Name.c_str());
    // Built once and used twice, in the waiting turn and as "pending_tool_call", so both show the
    // same request.
    auto pending = buildPendingToolCallConfirmation(down_item, down_params, reasoning);
    turn2.VerificationSummary = reasoning;
    turn2.Reasoning = reasoning;
    turn2.DecisionSource = "template_watch";
    turn2.ExecutionStatus = "waiting_confirmation";
    turn2.PendingConfirmation = pending;
    // The first non-blank address wins: the contract's target page, then the robot's start page,
    // then the root of its origin.
    session.StartURL = base::TrimSpace(down_item.Contract.target_page_url);
    if (session.StartURL.empty()) session.StartURL = base::TrimSpace(down_item.StartURL);
    if (session.StartURL.empty()) session.StartURL = down_ns.TargetOrigin + "/";
    session.Status = "waiting_confirmation";
    // The pending robot, parameters and reasoning describe the step that waits; the status alone
    // would not say what is to be confirmed.
    session.PendingRobotID = down_node.RobotID;
    session.PendingParameters = maskedLoginSecrets(down_params);
    session.PendingReasoning = reasoning;
    // The history holds executed steps, so it has the query alone, while the turns also show the
    // step that waits.
    session.History = {record1};
    session.Turns = {turn1, turn2};
    (void)saveOrchestrationSession(svc, session);
    const std::string final_summary = format("🔔 发现 %lld 条新数据，已自动将字段填入「%s」，请确认后执行。",
                                             static_cast<long long>(new_count), down_item.Name.c_str());
    summary.Set("status", "waiting_confirmation");
    summary.Set("requires_confirmation", true);
    summary.Set("pending_confirmation_robot_id", down_node.RobotID);
    summary.Set("pending_confirmation_parameters", maskedLoginSecrets(down_params));
    if (auto v = json::ToValue(pending)) summary.Set("pending_tool_call", std::move(*v));
    // One of two steps is done: the query has succeeded and the second step has not run.
    summary.Set("succeeded_steps", 1);
    summary.Set("final_summary", final_summary);
    summary.Set("turns", turnsValue(session.Turns));
    summary.Set("workflow_dag", dagValue(goal, "waiting_confirmation", session.Turns));
    a.Set("watch_status", "triggered_confirmation");
    a.Set("notification_title", format("发现 %lld 条新数据 · 待确认填入「%s」",
                                       static_cast<long long>(new_count), down_item.Name.c_str()));
    a.Set("notification_body", format("已从「%s」提取新数据并自动填入「%s」表单，请点击确认提交。",
                                      up_item.Name.c_str(), down_item.Name.c_str()));
    a.Set("orchestration", std::move(summary));
    return finish();
  }

  // No confirmation is required, so the downstream capability runs within this tick, under the
  // same tick lock.
  json::Object down_args{{"show_browser", show_browser}};
  for (const auto& m : down_params) down_args.Set(m.key, m.value);
  auto [down_called, down_status] =
      callMCPTool(svc, ctx, down_node.RobotID, down_args, true, down_node.TargetOrigin, "");
  // A failed call may bring no result. The empty object lets the lookups below give null, 0 and
  // false.
  const json::Object down_result = down_called ? *down_called : json::Object{};
  // A downstream failure does not make the tick fail: the outcome's error stays unset, and the
  // failure appears as status "failed" with its text in the turn, the record and the summary.
  const bool ok = down_status.has_value();
  const std::string error_text = ok ? "" : down_status.error().text();
  turn2.VerificationSummary =
      format("已将「%s」新数据自动写入「%s」", up_item.Name.c_str(), down_item.Name.c_str());
  turn2.Reasoning = format("定时值守发现 %lld 条新记录，自动触发下游能力「%s」",
                           static_cast<long long>(new_count), down_item.Name.c_str());
  // Differs from "template_watch" on the first turn, so a step that ran without confirmation can
  // be told apart later.
  turn2.DecisionSource = "template_watch_auto";
  turn2.ExecutionStatus = ok ? "succeeded" : "failed";
  turn2.ErrorMessage = error_text;
  turn2.ExtractedData = valueOr(down_result, "extracted_data");
  turn2.QueryOutput = valueOr(down_result, "query_output");
  turn2.PostconditionVerified = down_result.FindBool("postcondition_verified").value_or(false);
  turn2.VerificationDetails = valueOr(down_result, "verification_details");
  turn2.DurationMS = durationOf(down_result);
  CapabilityOrchestrationTurnRecord record2 = turnRecordOf(turn2, 2);
  // Taken from the turn, so the view and the history cannot disagree on how the step ended.
  record2.Status = turn2.ExecutionStatus;
  record2.ErrorMessage = error_text;
  const std::string status = ok ? "completed" : "failed";
  const std::string final_summary =
      ok ? format("✅ 定时值守在「%s」发现 %lld 条新数据，已自动调用「%s」完成填入与核验。",
                  up_item.Name.c_str(), static_cast<long long>(new_count), down_item.Name.c_str())
         : format("⚠️ 定时值守在「%s」发现 %lld 条新数据，调用「%s」时未通过：%s",
                  up_item.Name.c_str(), static_cast<long long>(new_count), down_item.Name.c_str(),
                  error_text.c_str());
  session.StartURL = down_item.StartURL;
  session.Status = status;
  session.History = {record1, record2};
  session.Turns = {turn1, turn2};
  (void)saveOrchestrationSession(svc, session);
  summary.Set("status", status);
  // The query has succeeded in either case, so a failed downstream call still counts 1.
  summary.Set("succeeded_steps", ok ? 2 : 1);
  summary.Set("final_summary", final_summary);
  summary.Set("turns", turnsValue(session.Turns));
  summary.Set("workflow_dag", dagValue(goal, status, session.Turns));
  // Set on success and on failure alike; a reader has to look at the orchestration's status to
  // tell them apart.
  a.Set("watch_status", "triggered_auto_executed");
  a.Set("notification_title", format("发现 %lld 条新数据 · 已自动填入「%s」",
                                     static_cast<long long>(new_count), down_item.Name.c_str()));
  // Reuses the summary text, so on failure the notification carries the error text as well.
  a.Set("notification_body", final_summary);
  a.Set("orchestration", std::move(summary));
  return finish();
}

bool answerTemplateWatchTick(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                             base::http::Response& rs) {
  // Compared after trimming, and false leaves the response untouched for another handler.
  if (base::TrimSpace(req.Action) != "run_template_watch_tick") return false;
  auto outcome = runTemplateWatchTick(svc, ctx, req);
  // The answer map is sent along with the error. After a failed query it is that call's own
  // result; for an early refusal such as a running tick it is empty.
  if (outcome.error) {
    writeJSON(
        rs, 409,
        json::Object{{"code", 4095}, {"msg", outcome.error->text()}, {"data", std::move(outcome.answer)}});
    return true;
  }
  writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(outcome.answer)}});
  return true;
}

}  // namespace apps::marrowfin::adapter::coreapplication
