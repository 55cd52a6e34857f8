// One capability orchestration decision: the model turn on its own reasoning session and
// the governance that holds its answer to the request.
#include "apps/marrowfin/domain/software_robot_authoring/orchestration_decision.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// Asks a model for the next step of a multi-step task and holds its answer to what the request
// permits. The service entry point fills in step defaults, runs one model turn on a fresh session,
// then passes the parsed answer through governance with the same request copy, so both see equal
// limits. Governance may end the task, ask which capability is meant, drop parameters, replace
// references to earlier outputs, or hold a write for confirmation. Nothing here executes a
// capability; the result is a decision for the caller, or an error code.
constexpr std::string_view kBindingPrefix = "$step.";
constexpr std::string_view kInputPrefix = "ORCHESTRATION INPUT JSON:\n";

// Fills the first "%s" and the first "%d" with the same value, so each pattern passed here carries
// a single placeholder. A pattern without one comes back unchanged.
std::string formatted(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Callers get a stable code before the colon and the offending text after it, as in
// software_robot_orchestration_invalid_binding_step:$step.0.output.id.
std::string codeWith(std::string_view code, std::string_view detail) {
  return std::string(code) + ":" + std::string(detail);
}

// Either the flag or the type is enough, so a "delete" capability whose flag was left false still
// counts as a write. The types are matched exactly, case included.
bool writes(const CapabilityOrchestrationSpec& s) {
  return s.HasSideEffect || s.CapabilityType == "create" || s.CapabilityType == "update" ||
         s.CapabilityType == "delete";
}

// An empty part must give false: find("") succeeds at 0, and a capability with a blank module name
// would then count as named by every goal.
bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// A binding's source step: "prev" or a whole number above 0.
base::Result<const CapabilityOrchestrationTurnRecord*> bindingSource(
    std::string_view ref, std::string_view binding,
    const std::vector<CapabilityOrchestrationTurnRecord>& history) {
  // Null is a success value meaning "well-formed reference, no such record"; the caller turns it
  // into the source-unavailable error. A non-null pointer points into history and lasts only as
  // long as that vector is left alone.
  if (ref == "prev") return history.empty() ? nullptr : &history.back();
  int64_t step = 0;
  const auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), step);
  // The whole reference has to be consumed: "2x" stops early, "0" and "-1" are out of range, and a
  // number too large for 64 bits sets ec. "3" passes.
  if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size() || step <= 0) {
    return base::Fail(codeWith(kErrOrchestrationInvalidBindingStep, binding));
  }
  // Matches the recorded step number, not the position in the vector; with duplicate numbers the
  // earliest record wins.
  for (const auto& r : history) {
    if (r.Step == step) return &r;
  }
  return nullptr;
}

// The binding must already start with the prefix, which resolveStepOutputBindings checks. The
// selector's shape is tested before its step, so a binding wrong in both ways reports the selector
// error.
base::Result<json::Value> resolvedBinding(const std::string& binding,
                                          const std::vector<CapabilityOrchestrationTurnRecord>& history) {
  const std::string_view rest = std::string_view(binding).substr(kBindingPrefix.size());
  std::vector<std::string_view> parts;
  size_t from = 0;
  // Splits at the first two dots only, so a column name may itself contain dots: "2.output.a.b"
  // gives "2", "output" and "a.b".
  while (parts.size() < 2) {
    const size_t dot = rest.find('.', from);
    if (dot == std::string_view::npos) break;
    parts.push_back(rest.substr(from, dot - from));
    from = dot + 1;
  }
  parts.push_back(rest.substr(from));
  const std::string field = parts.size() == 3 ? base::TrimSpace(parts[2]) : std::string();
  // The step and the column are trimmed, but the middle part must be exactly "output". A blank
  // column is rejected here rather than looked up.
  if (parts.size() != 3 || parts[1] != "output" || field.empty()) {
    return base::Fail(codeWith(kErrOrchestrationInvalidBindingSelector, binding));
  }
  auto source = bindingSource(base::TrimSpace(parts[0]), binding, history);
  if (!source) return base::Fail(source.error());
  const auto* record = *source;
  // A missing record, a step that did not succeed and a step without sample rows share one error,
  // since none of them has a value to offer.
  if (!record || record->Status != "succeeded" || record->ExtractedSample.empty()) {
    return base::Fail(codeWith(kErrOrchestrationBindingSourceUnavailable, binding));
  }
  const json::Value* value = record->ExtractedSample.front().Find(field);
  if (!value) return base::Fail(codeWith(kErrOrchestrationBindingFieldMissing, binding));
  // Text is passed on as it is; anything else becomes its JSON text, so the number 42 arrives as
  // "42". A bound parameter is therefore always a string, and an empty one if the value cannot be
  // written.
  if (value->IsString()) return *value;
  return json::Value(json::Write(*value).value_or(""));
}

}  // namespace

// All eight members are required and no others are allowed. Parameter names differ per capability,
// so they travel as JSON text in one string member. "waiting_confirmation" is absent from the
// status list because only governance sets it.
json::Object capabilityOrchestrationDecisionOutputSchema() {
  auto text = [] { return json::Object{{"type", "string"}}; };
  return json::Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::Array{"schema", "status", "verification_summary", "governance_note", "reasoning",
                               "next_robot_id", "next_parameters_json", "final_summary"}},
      {"properties",
       json::Object{
           {"schema", json::Object{{"type", "string"}, {"const", std::string(kOrchestrationDecisionSchema)}}},
           {"status", json::Object{{"type", "string"},
                                   {"enum", json::Array{"dispatch", "waiting_disambiguation", "completed",
                                                        "blocked"}}}},
           {"verification_summary", text()},
           {"governance_note", text()},
           {"reasoning", text()},
           {"next_robot_id", text()},
           {"next_parameters_json", text()},
           {"final_summary", text()}}}};
}

base::Result<json::Object> resolveStepOutputBindings(
    const json::Object& parameters, const std::vector<CapabilityOrchestrationTurnRecord>& history) {
  // Keys in ascending byte order: of several bad bindings the first is always the same one.
  std::map<std::string, json::Value> resolved;
  for (const auto& m : parameters) {
    if (!m.value.IsString()) continue;
    const std::string binding = base::TrimSpace(m.value.AsString());
    // Only a whole value is a binding: " $step.prev.output.id " is resolved after trimming, while
    // "id=$step.prev.output.id" stays literal text.
    if (!binding.starts_with(kBindingPrefix)) continue;
    resolved.emplace(m.key, json::Value(binding));
  }
  for (auto& [key, value] : resolved) {
    auto v = resolvedBinding(value.AsString(), history);
    // One bad binding fails the whole set, so no caller receives partly resolved parameters.
    if (!v) return base::Fail(v.error());
    value = std::move(*v);
  }
  // A second pass over the input rebuilds the object in the input's own order, since the map above
  // is sorted by key. Unbound values are copied unchanged.
  json::Object out;
  for (const auto& m : parameters) {
    auto it = resolved.find(m.key.str());
    out.Set(m.key, it != resolved.end() ? it->second : m.value);
  }
  return out;
}

base::Result<CapabilityOrchestrationDecision> validateAndGovernOrchestrationDecision(
    CapabilityOrchestrationDecision decision, const CapabilityOrchestrationRequest& request) {
  decision.Schema = std::string(kOrchestrationDecisionSchema);
  // The step equal to the limit may still dispatch: with MaxSteps 5, step 5 goes on and step 6
  // becomes completed. Other statuses pass this check, as they start nothing.
  if (request.Step > request.MaxSteps && decision.Status == kOrchestrationDispatch) {
    decision.Status = std::string(kOrchestrationCompleted);
    decision.GovernanceNote = formatted("已达单次任务最大受控步数上限（%d 步），治理引擎自动终止继续派发。",
                                        std::to_string(request.MaxSteps));
    decision.NextRobotID.clear();
    return decision;
  }
  // The pointers refer into request.Capabilities, which must outlive the map. If two capabilities
  // share an id, the later one is used.
  std::map<std::string, const CapabilityOrchestrationSpec*> catalog;
  for (const auto& c : request.Capabilities) catalog[c.RobotID] = &c;

  // For this status NextRobotID is read as a comma-separated list. Ids outside the catalogue are
  // dropped without an error: "r1, r9" with only r1 offered leaves r1.
  if (decision.Status == kOrchestrationWaitingDisambiguation) {
    std::string_view ids = decision.NextRobotID;
    while (true) {
      const size_t comma = ids.find(',');
      const std::string part = base::TrimSpace(ids.substr(0, comma));
      if (catalog.contains(part)) decision.AmbiguousCandidateIDs.push_back(part);
      // Has to come before remove_prefix, because npos + 1 wraps to 0 and the loop would never
      // advance.
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
    return decision;
  }
  // What follows concerns a capability about to run, so every other status returns here with its
  // remaining fields as given.
  if (decision.Status != kOrchestrationDispatch) return decision;

  const std::string chosen_id = base::TrimSpace(decision.NextRobotID);
  auto found = catalog.find(chosen_id);
  if (found == catalog.end())
    return base::Fail(codeWith(kErrOrchestrationUnauthorizedCapability, decision.NextRobotID));
  const CapabilityOrchestrationSpec& chosen = *found->second;

  // The same-name check applies only while no step has been executed; later steps skip it.
  if (request.History.empty()) {
    const std::string name = base::ToLowerASCII(base::TrimSpace(chosen.Name));
    std::vector<std::string> others;
    for (const auto& c : request.Capabilities) {
      if (c.RobotID == chosen.RobotID || base::ToLowerASCII(base::TrimSpace(c.Name)) != name) continue;
      // A namesake in the same app robot and the same module is not treated as a rival; one that
      // differs in either is.
      if (c.AppRobotID == chosen.AppRobotID && c.ModuleCode == chosen.ModuleCode) continue;
      if (std::find(others.begin(), others.end(), c.RobotID) == others.end()) others.push_back(c.RobotID);
    }
    const std::string goal = base::ToLowerASCII(request.TaskGoal);
    // The goal settles the choice if it mentions the chosen capability's module, app robot or id.
    // With "Create Order" in both Sales and Purchasing, the goal "add a sales order" lets a Sales
    // choice through, while "add an order" leads to a question. Case is folded for ASCII letters
    // only.
    const bool named = contains(goal, base::ToLowerASCII(chosen.ModuleName)) ||
                       contains(goal, base::ToLowerASCII(chosen.AppRobotName)) ||
                       contains(goal, base::ToLowerASCII(chosen.RobotID));
    if (!others.empty() && !named) {
      decision.Status = std::string(kOrchestrationWaitingDisambiguation);
      // The model's own choice stays first in the list, followed by its rivals in catalogue order.
      decision.AmbiguousCandidateIDs = {chosen.RobotID};
      decision.AmbiguousCandidateIDs.insert(decision.AmbiguousCandidateIDs.end(), others.begin(),
                                            others.end());
      decision.GovernanceNote = formatted(
          "检测到多个机器人或业务模块存在同名能力「%s」，请在工作区确认具体要调用的目标能力。", chosen.Name);
      return decision;
    }
  }

  auto allowed = [&](const std::string& key) {
    // These three keys pass for every capability, whether or not it declares them.
    if (key == "target" || key == "patch" || key == "request_id") return true;
    if (std::find(chosen.ParameterNames.begin(), chosen.ParameterNames.end(), key) !=
        chosen.ParameterNames.end())
      return true;
    for (const auto& d : chosen.ParameterDefinitions) {
      const std::string n = base::TrimSpace(d.Name);
      // The empty check keeps a definition with a blank name from admitting a parameter with an
      // empty key.
      if (!n.empty() && n == key) return true;
    }
    return false;
  };
  // Undeclared parameters are dropped silently, not rejected. This runs before bindings are
  // resolved, so a broken binding under an undeclared key cannot fail the decision.
  json::Object kept;
  for (const auto& m : decision.NextParameters) {
    if (allowed(m.key.str())) kept.Set(m.key, m.value);
  }
  auto bound = resolveStepOutputBindings(kept, request.History);
  if (!bound) return base::Fail(bound.error());
  decision.NextParameters = std::move(*bound);

  // The robot id and the resolved parameters stay in place, so the confirmation can show exactly
  // what would run. A note from the model is kept; the default text fills only a blank one.
  if (writes(chosen) && !request.AllowScopedCommit) {
    decision.Status = std::string(kOrchestrationWaitingConfirmation);
    decision.RequiresConfirmation = true;
    if (base::IsBlank(decision.GovernanceNote)) {
      decision.GovernanceNote =
          formatted("MCP Tool「%s」包含写操作副作用，已在工作区暂停等待您确认目标与变更明细。",
                    chosen.QualifiedTitle.empty() ? chosen.Name : chosen.QualifiedTitle);
    }
  }
  return decision;
}

// One model turn on a reasoning session of its own, closed on every way out.
base::Result<CapabilityOrchestrationDecision> runProviderOrchestrationDecision(
    const base::Context& ctx, const Service& service, const CapabilityOrchestrationRequest& request) {
  const fs::path dir = fs::path(service.config().WorkspaceDirectory) / "orchestration";
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Fail(st.error());
  const auto& provider = service.explorationProvider();
  std::string provider_id = provider->ID(), provider_type = provider->ProviderType();
  // With a cloud post function present, the session starts under the cloud ids instead of the
  // provider's own.
  if (const auto& codex = service.codexResources(); codex && codex->CloudPost) {
    provider_id = std::string(kCloudCodexProviderID);
    provider_type = std::string(kCloudProviderType);
  }
  auto started = provider->Start(ctx, {.ProviderID = provider_id,
                                       .ProviderType = provider_type,
                                       .Model = "",
                                       .WorkingDirectory = dir.string(),
                                       .Instructions = std::string(orchestrationInstructions())});
  if (!started) return base::Fail(started.error());
  std::unique_ptr<ExplorationReasoningSession> session = std::move(*started);
  // Declared after session, so it is destroyed first and Close runs while the session object still
  // exists. Its result is discarded because a destructor has no way to return it.
  struct closer {
    ExplorationReasoningSession* s;
    ~closer() { (void)s->Close(); }
  } close_on_exit{session.get()};

  auto encoded = orchestrationRecordValue(request);
  if (!encoded) return base::Fail(encoded.error());
  const json::Object& record = encoded->AsObject();
  json::Object input;
  for (std::string_view key : {"app_robot_id", "app_robot_name", "target_origin", "task_goal", "step",
                               "max_steps", "allow_scoped_commit", "capabilities"}) {
    const json::Value* v = record.Find(key);
    input.Set(std::string(key), v ? *v : json::Value());
  }
  // The record codec omits an empty history, so on a first step Find returns nothing; setting a
  // default value keeps the key in the input.
  const json::Value* history = record.Find("history");
  input.Set("history", history ? *history : json::Value());
  auto text = json::Write(json::Value(std::move(input)));
  if (!text) return base::Fail(text.error());

  auto turn = runExplorationDecisionTurnWithImages(ctx, service.config(), session.get(),
                                                   std::string(kInputPrefix) + *text,
                                                   capabilityOrchestrationDecisionOutputSchema(), {});
  if (!turn) return base::Fail(turn.error());

  auto object_text = jsonObjectText(turn->FinalMessage);
  if (!object_text)
    return base::Fail(codeWith(kErrOrchestrationDecisionJSONInvalid, object_text.error().text()));
  auto raw = decodeRawOrchestrationDecision(*object_text);
  if (!raw) return base::Fail(codeWith(kErrOrchestrationDecisionJSONInvalid, raw.error().text()));

  json::Object parameters;
  const std::string params_text = base::TrimSpace(raw->NextParametersJSON);
  // Blank text and "null" both mean no parameters. Any other non-object, such as "[1]", is an
  // error.
  if (!params_text.empty() && params_text != "null") {
    auto parsed = json::Read(params_text);
    if (!parsed) return base::Fail(codeWith(kErrOrchestrationParametersJSONInvalid, parsed.error().text()));
    if (!parsed->IsObject())
      return base::Fail(codeWith(kErrOrchestrationParametersJSONInvalid, "not_an_object"));
    parameters = parsed->AsObject();
  }

  const ExplorationReasoningSessionInfo info = session->Info();
  CapabilityOrchestrationDecision d;
  // The schema name is set from the constant; the one the model wrote is not used.
  d.Schema = std::string(kOrchestrationDecisionSchema);
  d.DecisionSource = std::string(kOrchestrationDecisionSource);
  // Trimming matters because governance compares statuses exactly: "dispatch\n" would otherwise
  // not count as a dispatch.
  d.Status = base::TrimSpace(raw->Status);
  d.VerificationSummary = base::TrimSpace(raw->VerificationSummary);
  d.GovernanceNote = base::TrimSpace(raw->GovernanceNote);
  d.Reasoning = base::TrimSpace(raw->Reasoning);
  d.NextRobotID = base::TrimSpace(raw->NextRobotID);
  d.FinalSummary = base::TrimSpace(raw->FinalSummary);
  d.NextParameters = std::move(parameters);
  d.ProviderID = info.ProviderID;
  d.SessionID = info.SessionID;
  d.TurnID = turn->TurnID;
  return d;
}

base::Result<CapabilityOrchestrationDecision> Service::DecideCapabilityOrchestration(
    const base::Context& ctx, const CapabilityOrchestrationRequest& request) const {
  if (base::IsBlank(request.TaskGoal)) return base::Fail(kErrOrchestrationGoalRequired);
  if (request.Capabilities.empty()) return base::Fail(kErrOrchestrationCatalogEmpty);
  // The request is const, so defaults go into a copy, and that copy serves both the model turn and
  // governance.
  CapabilityOrchestrationRequest r = request;
  if (r.MaxSteps <= 0) r.MaxSteps = 5;
  // Without a step number, the next one follows from the history: three executed steps give step
  // 4.
  if (r.Step <= 0) r.Step = static_cast<int64_t>(r.History.size()) + 1;
  // Must precede the readiness call, which dereferences the provider. Both checks come before the
  // turn, so an unready provider fails without a session being started.
  if (!provider_) return base::Fail(kErrOrchestrationProviderNotConfigured);
  if (auto st = provider_->Readiness(); !st) return base::Fail(st.error());
  auto decision = runProviderOrchestrationDecision(ctx, *this, r);
  if (!decision) return base::Fail(decision.error());
  return validateAndGovernOrchestrationDecision(std::move(*decision), r);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
