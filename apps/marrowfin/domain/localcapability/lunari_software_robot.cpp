/*
 * Runs the software robot tools. ExecuteWithAuthoringServices picks a handler by tool name, and
 * the handler reads the dispatch arguments through Args, checks the services it needs and answers
 * through ok or fail. Candidate definitions are materialized, validated and replayed here, with
 * reports kept in the recording store; a passed replayAcceptance can install the candidate in the
 * definition store, where the execute, readiness, resolve and acceptance tools look it up. Nothing
 * is kept in this code between calls: state lives in those stores and the runtime, which arrive as
 * pointers that may be null.
 */
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>

#include "apps/marrowfin/domain/localcapability/acceptance.h"
#include "apps/marrowfin/domain/localcapability/execution.h"
#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/integer.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "software_robot/compiler.h"
#include "software_robot/runtime.h"
#include "software_robot/validate.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;
using DefinitionStore = softwarerobotstore::Store;
using RecordingStore = softwarerobotrecording::Store;

namespace {

// Codes are part of the tool results, and several also serve as the message when there is nothing
// more precise to say.
constexpr std::string_view kRuntimeNotReady = "software_robot_runtime_adapter_not_ready";
constexpr std::string_view kDefinitionNotReady = "software_robot_definition_not_ready";
constexpr std::string_view kDefinitionStoreUnavailable = "software_robot_definition_store_unavailable";
constexpr std::string_view kPinMismatch = "software_robot_definition_pin_mismatch";
constexpr std::string_view kDefinitionInvalid = "software_robot_definition_invalid";
constexpr std::string_view kHashMismatch = "software_robot_definition_content_hash_mismatch";
constexpr std::string_view kRecordingStoreUnavailable = "software_robot_recording_store_unavailable";
constexpr std::string_view kPolicyHashMismatch = "software_robot_provider_policy_hash_mismatch";
// Marker in an envelope's hash or application version for something not pinned to a published
// value. The comparisons in requireOrResolveEnvelope, checkReadiness and resolveDefinition are
// skipped when they meet it, so the exact spelling matters.
constexpr std::string_view kLocal = "local";

skill::Result ok(json::Object result) {
  return skill::Result{.status = std::string(kResultSuccess), .result = std::move(result)};
}
// The optional object travels with the failure, letting callers return traces or issues next to
// the code.
skill::Result fail(std::string_view code, std::string_view message,
                   std::optional<json::Object> result = std::nullopt) {
  return failedResult(code, message, std::move(result));
}
skill::Result fail(std::string_view code) { return fail(code, code); }

// The argument readers shared by every robot tool.
struct Args {
  // Points into the dispatch, so an Args must not outlive it. It is null when the dispatch has no
  // arguments, and the readers below then give an empty or zero value.
  const json::Object* o;
  explicit Args(const skill::Dispatch& d) : o(d.arguments ? &*d.arguments : nullptr) {}
  const json::Value* raw(std::string_view key) const { return o ? o->Find(key) : nullptr; }
  // A missing key reads as an empty string, so callers cannot tell absent from blank and test for
  // empty only.
  std::string text(std::string_view key) const {
    const std::string* s = o ? o->FindString(key) : nullptr;
    return s ? base::TrimSpace(*s) : std::string();
  }
  // Keeps surrounding spaces, so an adapter_kind of " replay" does not equal "replay" in
  // executeRobot.
  std::string unchanged(std::string_view key) const {
    const std::string* s = o ? o->FindString(key) : nullptr;
    return s ? *s : std::string();
  }
  // Only a JSON true counts; the string "true" and the number 1 read as false. Approvals and test
  // mode rest on this.
  bool flag(std::string_view key) const {
    const json::Value* v = raw(key);
    return v && v->IsBool() && v->AsBool();
  }
  // Absent or non-numeric values become 0, so each caller decides what 0 means: replayAcceptance
  // refuses it as an attempt but accepts it as codex_invocation_count.
  int64_t integer(std::string_view key) const { return int64Value(raw(key)); }
  const json::Object* object(std::string_view key) const { return o ? o->FindObject(key) : nullptr; }
};

// A record that cannot be converted, or does not convert to an object, becomes an empty object
// without an error.
json::Object toObject(const auto& record) {
  auto v = json::ToValue(record);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// Per-definition readiness is an optional interface of the runtime. A runtime without it answers
// for itself as a whole, whatever the definition needs.
base::Status readinessFor(SoftwareRobotRuntimeAdapter& runtime, const sr::Definition& def) {
  if (auto* per = dynamic_cast<softwareRobotDefinitionReadiness*>(&runtime))
    return per->ReadinessForDefinition(def);
  return runtime.Readiness();
}

base::Result<sr::DefinitionSyncEnvelope> requireOrResolveEnvelope(
    const DefinitionStore& store, std::string_view ent, std::string_view user, std::string_view robot_id,
    int64_t version, std::string_view def_hash, std::string_view wf_hash, std::string_view policy_hash) {
  // The plain Get comes first because a kLocal marker has to be seen before the pins are compared.
  // An envelope with either hash marked local is returned here without using the three caller
  // hashes; in all other cases, a failed Get included, Require decides.
  if (auto env = store.Get(ent, user, robot_id, version);
      env && (env->provider_policy_hash == kLocal || env->workflow_content_hash == kLocal))
    return env;
  return store.Require(ent, user, robot_id, version, def_hash, wf_hash, policy_hash);
}

// --- the test replay over a scripted adapter ---

struct replayScript {
  // Consumed in order, one per Observe call; decodeReplay insists on at least one.
  std::vector<sr::Observation> observations{};
  std::map<std::string, sr::ResolvedElement> resolved_locators{};
  // A locator listed with false is not failed; it goes on to the resolved entries.
  std::map<std::string, bool> failed_locators{};
  std::vector<sr::ActionResult> action_results{};
  std::vector<sr::ValidationResult> validation_results{};
  static constexpr auto JsonFields() {
    using R = replayScript;
    return json::Fields(json::Field("observations", &R::observations),
                        json::Field("resolved_locators", &R::resolved_locators, json::kOmitEmpty),
                        json::Field("failed_locators", &R::failed_locators, json::kOmitEmpty),
                        json::Field("action_results", &R::action_results, json::kOmitEmpty),
                        json::Field("validation_results", &R::validation_results, json::kOmitEmpty));
  }
};

// Feeds a real sr::Runtime from a script, so an execution can be tested without touching an
// application. Observations must be scripted, whereas locators, actions and validations fall back
// to success when the script says nothing about them.
class replayAdapter : public sr::Adapter {
 public:
  explicit replayAdapter(replayScript script) : s_(std::move(script)) {}
  base::Status StartSession(const base::Context&) override { return base::Ok(); }
  base::Status StopSession(const base::Context&) override { return base::Ok(); }
  base::Result<sr::Observation> Observe(const base::Context&) override {
    // Running out is an error rather than a repeat of the last one: with two scripted observations
    // the third call fails.
    if (observation_ >= s_.observations.size()) return base::Fail("replay_observation_exhausted");
    return s_.observations[observation_++];
  }
  base::Result<sr::ResolvedElement> ResolveElement(const base::Context&,
                                                   const sr::Locator& locator) override {
    // Failure is looked up before resolution, so a locator present in both maps fails.
    if (auto it = s_.failed_locators.find(locator.locator_id); it != s_.failed_locators.end() && it->second)
      return base::Fail("replay_locator_failed");
    if (auto it = s_.resolved_locators.find(locator.locator_id); it != s_.resolved_locators.end())
      return it->second;
    // An unscripted locator resolves to itself with the confidence the definition gave it.
    return sr::ResolvedElement{.locator_id = locator.locator_id, .confidence = locator.confidence};
  }
  base::Result<sr::ActionResult> Execute(const base::Context&, const sr::RuntimeAction&,
                                         const sr::ResolvedElement&) override {
    // Scripted results cover the first calls and later ones succeed: with one result given, the
    // second action reports success. Verify works the same way.
    if (action_ >= s_.action_results.size())
      return sr::ActionResult{.status = std::string(sr::kStatusSucceeded)};
    return s_.action_results[action_++];
  }
  base::Result<sr::ValidationResult> Verify(const base::Context&, const sr::ValidationRule&) override {
    if (validation_ >= s_.validation_results.size()) return sr::ValidationResult{.success = true};
    return s_.validation_results[validation_++];
  }

 private:
  replayScript s_;
  // The three cursors move independently and StartSession does not rewind them, so one adapter
  // serves one execution.
  size_t observation_ = 0, action_ = 0, validation_ = 0;
};

// Failures keep a readable prefix in the text; the caller supplies the result code.
base::Result<replayScript> decodeReplay(const json::Value* value) {
  replayScript script;
  if (auto st = transcode(value, script); !st)
    return base::Fail("replay_contract_invalid:" + st.error().text());
  if (script.observations.empty()) return base::Fail("replay_observation_required");
  return script;
}

skill::Result executeReplay(const base::Context& ctx, const skill::Dispatch& d,
                            DefinitionStore* definitions) {
  const Args a(d);
  // Declared out here because def_value may point at it until decodeDefinition has run.
  json::Value value;
  const json::Value* def_value = a.raw("definition");
  // An inline definition wins and needs no store. The reference is resolved only when the argument
  // is absent altogether; an explicit null counts as given and goes to decodeDefinition.
  if (!def_value && definitions) {
    auto ref = parseDefinitionRef(a.text("definition_ref"));
    if (!ref) return fail(kDefinitionInvalid, ref.error().text());
    // Goes to Require directly, without the kLocal shortcut that executeRobot uses.
    auto env = definitions->Require(d.enterprise_code, d.user_id, ref->robot_id, ref->version,
                                    a.text("definition_content_hash"), a.text("_workflow_content_hash"),
                                    a.text("provider_policy_hash"));
    if (!env) return fail(kPinMismatch, env.error().text());
    if (auto v = json::ToValue(env->definition)) value = std::move(*v);
    def_value = &value;
  }
  auto def = decodeDefinition(def_value);
  if (!def) return fail(kDefinitionInvalid, def.error().text());
  auto script = decodeReplay(a.raw("replay"));
  if (!script) return fail(kRuntimeNotReady, script.error().text());
  sr::ExecutionPolicy policy;
  // Absent means the default policy. A key that is present must decode, and null is refused rather
  // than taken as the default.
  if (a.o && a.o->Contains("execution_policy")) {
    const json::Value* p = a.raw("execution_policy");
    if (p->IsNull() || !transcode(p, policy)) return fail(kDefinitionInvalid, "execution_policy_invalid");
  }
  replayAdapter adapter(std::move(*script));
  sr::ExecutionOutcome outcome =
      sr::Runtime{}.Execute(ctx, adapter, *def, a.unchanged("operation_id"), policy);
  // The trace is built before the error check because a failed run returns it too. The failure
  // code is then the one the trace recorded.
  json::Object result{{"execution_trace", toObject(outcome.trace)}};
  if (outcome.error) return fail(outcome.trace.error_code, outcome.error->text(), std::move(result));
  return ok(std::move(result));
}

// --- the tools of installed definitions ---

skill::Result executeRobot(const base::Context& ctx, const skill::Dispatch& d, DefinitionStore* definitions,
                           SoftwareRobotRuntimeAdapter* runtime) {
  const Args a(d);
  // Comes before the runtime check, so a scripted replay works with no runtime configured. Both
  // the adapter kind and a true test_mode are needed; with only one of them the call goes on to
  // the live path.
  if (a.unchanged("adapter_kind") == "replay" && a.flag("test_mode"))
    return executeReplay(ctx, d, definitions);
  if (!runtime) return fail(kRuntimeNotReady);
  if (!definitions) {
    // The code depends on what is lacking: with a ready runtime the definition store is the
    // obstacle, otherwise the runtime is reported first.
    if (runtime->Readiness()) return fail(kDefinitionNotReady, kDefinitionStoreUnavailable);
    return fail(kRuntimeNotReady);
  }
  auto ref = parseDefinitionRef(a.text("definition_ref"));
  if (!ref) return fail(kDefinitionNotReady, ref.error().text());
  auto env = requireOrResolveEnvelope(*definitions, d.enterprise_code, d.user_id, ref->robot_id, ref->version,
                                      a.text("definition_content_hash"), a.text("_workflow_content_hash"),
                                      a.text("provider_policy_hash"));
  if (!env) return fail(kPinMismatch, env.error().text());
  // Asked after the envelope is resolved, since the answer may depend on the definition. Only then
  // does the live runtime get control.
  if (auto st = readinessFor(*runtime, env->definition); !st)
    return fail(kRuntimeNotReady, st.error().text());
  return runtime->Execute(ctx, d, *env);
}

skill::Result checkReadiness(const skill::Dispatch& d, DefinitionStore* definitions,
                             SoftwareRobotRuntimeAdapter* runtime) {
  const Args a(d);
  if (!definitions) return fail(kRuntimeNotReady, kDefinitionStoreUnavailable);
  const std::string robot_id = a.text("robot_id");
  const int64_t version = a.integer("robot_version");
  // Reads with Get so that the policy and version mismatches below can each have their own code.
  auto env = definitions->Get(d.enterprise_code, d.user_id, robot_id, version);
  if (!env) return fail(kDefinitionNotReady, env.error().text());
  const std::string policy = a.text("_provider_policy_hash");
  // An omitted hash is a mismatch, not a wildcard, unless the envelope is marked kLocal. The
  // version test below follows the same rule.
  if (env->provider_policy_hash != kLocal && (policy.empty() || policy != env->provider_policy_hash))
    return fail(kPolicyHashMismatch);
  const std::string app_version = a.text("_application_version");
  if (env->application_version != kLocal && (app_version.empty() || app_version != env->application_version))
    return fail("software_robot_application_version_mismatch");
  if (!runtime) return fail(kRuntimeNotReady, "software_robot_runtime_adapter_not_configured");
  if (auto st = readinessFor(*runtime, env->definition); !st)
    return fail(kRuntimeNotReady, st.error().text());
  // A kLocal envelope has no hash of its own to report, so the caller's is echoed: "local" with a
  // caller hash h1 returns h1. With no caller hash the result stays "local", and a pinned envelope
  // returns its own.
  const std::string effective =
      env->provider_policy_hash == kLocal && !policy.empty() ? policy : env->provider_policy_hash;
  return ok(json::Object{{"status", "ready"},
                         {"provider_policy_hash", effective},
                         {"definition_ref", definitionRef(robot_id, version)}});
}

skill::Result resolveDefinition(const skill::Dispatch& d, DefinitionStore* definitions) {
  const Args a(d);
  if (!definitions) return fail(kDefinitionNotReady, kDefinitionStoreUnavailable);
  auto ref = parseDefinitionRef(a.text("definition_ref"));
  if (!ref) return fail(kDefinitionNotReady, ref.error().text());
  auto env = definitions->Get(d.enterprise_code, d.user_id, ref->robot_id, ref->version);
  if (!env) return fail(kDefinitionNotReady, env.error().text());
  // The argument here is provider_policy_hash without the leading underscore that checkReadiness
  // reads, so the two tools do not accept each other's key.
  const std::string policy = a.text("provider_policy_hash");
  if (env->provider_policy_hash != kLocal && (policy.empty() || policy != env->provider_policy_hash))
    return fail(kPolicyHashMismatch);
  return ok(json::Object{{"robot_id", ref->robot_id},
                         {"version", ref->version},
                         {"content_hash", env->definition.content_hash},
                         {"definition_ref", definitionRef(ref->robot_id, ref->version)}});
}

// --- candidate definitions and evidence ---

json::Array issueList(const std::vector<sr::ValidationIssue>& issues) {
  json::Array out;
  for (const sr::ValidationIssue& i : issues) out.emplace_back(toObject(i));
  return out;
}

skill::Result validateDefinition(const skill::Dispatch& d, RecordingStore* recordings) {
  const Args a(d);
  const json::Value* v = a.raw("candidate_definition");
  // A null candidate_definition counts as absent and the older of the two arguments' slots,
  // definition, is tried.
  if (!v || v->IsNull()) v = a.raw("definition");
  auto def = decodeDefinition(v);
  if (!def) return fail(kDefinitionInvalid, def.error().text());
  const std::string expected = a.text("definition_content_hash");
  // Compares what the caller expects with what the definition claims. The claim itself is checked
  // against the content below, and a definition that claims no hash skips that second check.
  if (!expected.empty() && expected != def->content_hash) return fail(kHashMismatch);
  if (!def->content_hash.empty()) {
    if (auto st = sr::VerifyDefinitionContentHash(*def); !st) return fail(kHashMismatch, st.error().text());
  }
  sr::DefinitionValidation checked = sr::ValidateDefinition(*def);
  // The full issue list goes back with the failure so that a caller can correct the candidate in
  // one round.
  if (!checked.valid)
    return fail(kDefinitionInvalid, "software_robot_definition_validation_failed",
                json::Object{{"issues", issueList(checked.issues)}});
  const std::string recording_id = a.text("recording_id");
  // With a store and a recording id the report is persisted and the answer holds its reference and
  // hash. Without either, the answer is just valid plus the issues, so callers must expect two
  // shapes.
  if (recordings && !recording_id.empty()) {
    const json::Object report{{"schema", "tessiva.software_robot_validation_report.v1"},
                              {"status", "passed"},
                              {"definition_content_hash", def->content_hash},
                              {"issues", issueList(checked.issues)}};
    auto stored = recordings->PersistDerivedArtifact(recording_id, d.enterprise_code, d.user_id,
                                                     "validation-report", json::Value(report));
    if (!stored) return fail("software_robot_validation_report_persist_failed", stored.error().text());
    return ok(json::Object{{"status", "passed"},
                           {"validation_report_ref", stored->artifact_ref},
                           {"validation_report_hash", stored->content_hash},
                           {"definition_content_hash", def->content_hash}});
  }
  return ok(json::Object{{"schema", def->schema}, {"valid", true}, {"issues", issueList(checked.issues)}});
}

skill::Result materializeDefinition(const skill::Dispatch& d, RecordingStore* recordings) {
  const Args a(d);
  if (!recordings) return fail(kRecordingStoreUnavailable);
  sr::CompilerProposal proposal;
  // The proposal and receipts come from the caller, so they are decoded and checked before
  // anything is compiled or stored.
  if (auto st = transcode(a.raw("proposal"), proposal); !st)
    return fail("software_robot_materialization_input_invalid", st.error().text());
  constexpr std::string_view kReceiptsInvalid = "software_robot_materialization_receipts_invalid";
  std::vector<sr::ExecutedToolReceipt> receipts;
  if (!transcode(a.raw("tool_receipts"), receipts) || receipts.empty()) return fail(kReceiptsInvalid);
  std::set<std::string> executed;
  // Receipts must form an unbroken run in list order: index 0 carries sequence 1, index 1 carries
  // 2, and so on. One gap, duplicate, failed step or blank reference rejects the whole list. The
  // accepted references are collected for the evidence check.
  for (size_t i = 0; i < receipts.size(); ++i) {
    const sr::ExecutedToolReceipt& r = receipts[i];
    if (r.sequence != static_cast<int64_t>(i + 1) || r.status != sr::kStatusSucceeded ||
        base::IsBlank(r.receipt_ref))
      return fail(kReceiptsInvalid);
    executed.insert(r.receipt_ref);
  }
  // Every inference may cite only receipts from that set. References are compared exactly, without
  // trimming, and the first unknown one is named in the result.
  for (const sr::InferenceDecision& inference : sr::ItemsOf(proposal.inferences)) {
    for (const std::string& ref : sr::ItemsOf(inference.evidence_refs)) {
      if (!executed.contains(ref))
        return fail("software_robot_materialization_evidence_not_executed",
                    "software_robot_materialization_evidence_not_executed",
                    json::Object{{"evidence_ref", ref}});
    }
  }
  auto def = sr::FinalizeCompilerProposal(proposal);
  if (!def) return fail("software_robot_materialization_failed", def.error().text());
  const json::Object report{{"schema", "tessiva.software_robot_materialization_report.v1"},
                            {"status", "passed"},
                            {"recording_id", a.text("recording_id")},
                            {"evidence_content_hash", a.text("evidence_content_hash")},
                            {"definition_content_hash", def->content_hash},
                            {"tool_receipt_count", static_cast<int64_t>(receipts.size())}};
  // The candidate is returned only once its report is stored, so a successful answer always has a
  // report behind it.
  auto stored = recordings->PersistDerivedArtifact(a.text("recording_id"), d.enterprise_code, d.user_id,
                                                   "materialization-report", json::Value(report));
  if (!stored) return fail("software_robot_materialization_report_persist_failed", stored.error().text());
  return ok(json::Object{{"candidate_definition", toObject(*def)},
                         {"content_hash", def->content_hash},
                         {"materialization_report_ref", stored->artifact_ref},
                         {"materialization_report_hash", stored->content_hash}});
}

skill::Result normalizeEvidence(const skill::Dispatch& d, RecordingStore* recordings) {
  const Args a(d);
  if (!recordings) return fail(kRecordingStoreUnavailable);
  // Approval is tested before the recording is read; without a true flag nothing is normalized.
  if (!a.flag("submission_approved")) return fail("software_robot_evidence_disclosure_not_authorized");
  // The caller chooses only the cloud model policy. The limits, the single permitted artifact kind
  // and the redaction requirement are fixed here and cannot be widened through the arguments.
  const sr::EvidenceDisclosurePolicy policy{
      .cloud_model_policy = a.text("cloud_model_policy"),
      .maximum_events = 100,
      .maximum_artifacts = 20,
      .allowed_artifact_kinds = std::vector<std::string>{"screenshot_region"},
      .require_redactions = true};
  auto normalized =
      recordings->Normalize(a.text("recording_id"), d.enterprise_code, d.user_id,
                            a.text("recording_content_hash"), a.text("disclosure_consent_id"), policy);
  if (!normalized) return fail("software_robot_evidence_normalize_failed", normalized.error().text());
  return ok(toObject(*normalized));
}

// Checks and echoes; nothing is stored. The references are tested by prefix alone, and result must
// be an object, though it may be an empty one.
skill::Result finalizeExecution(const skill::Dispatch& d) {
  const Args a(d);
  const std::string execution_id = a.text("execution_id"), status = a.text("status");
  const std::string trace_ref = a.text("trace_ref"), receipt_ref = a.text("receipt_ref");
  const json::Object* result = a.object("result");
  if (execution_id.empty() || status.empty() || !trace_ref.starts_with(kTraceRefPrefix) ||
      !receipt_ref.starts_with(kReceiptRefPrefix) || !result)
    return fail("software_robot_execution_result_invalid");
  return ok(json::Object{{"execution_id", execution_id},
                         {"status", status},
                         {"trace_ref", trace_ref},
                         {"receipt_ref", receipt_ref},
                         {"result", *result}});
}

// --- live replays and the gate (Part of the authoring loop) ---

struct ReplayTarget {
  // Selects which of the two targets is filled; replayOne reads the same flag, so the other target
  // stays at its defaults.
  bool web = false;
  webReplayTarget web_target;
  SoftwareRobotRecordingTarget native_target;
};

// On failure the tool's answer is in *refusal and the returned error is a mere marker, so callers
// return refusal and ignore the error text. The pointer must not be null. On success the runtime
// is known to implement the interface that replayOne will cast to.
base::Result<ReplayTarget> chooseReplayTarget(const Args& a, const sr::Definition& def,
                                              SoftwareRobotRuntimeAdapter* runtime, skill::Result* refusal) {
  ReplayTarget t;
  if (def.application_binding.platform == sr::kPlatformWeb) {
    t.web = true;
    if (!a.flag("web_replay_authorization_verified")) {
      *refusal = fail("software_robot_web_replay_authorization_invalid");
      return base::Fail("refused");
    }
    const json::Object* params = a.object("replay_parameters");
    auto paramText = [&](std::string_view key) {
      const std::string* s = params ? params->FindString(key) : nullptr;
      return s ? base::TrimSpace(*s) : std::string();
    };
    // The origin falls back to the first one the definition binds, and the start address falls
    // back to that origin. With neither parameter given both are origins.front(); with no bound
    // origins either, the origin stays empty and is refused below.
    std::string origin = paramText("target_origin");
    const auto& origins = def.application_binding.origins;
    if (origin.empty() && !origins.empty()) origin = origins.front();
    std::string start = paramText("start_url");
    if (start.empty()) start = origin;
    // Casting a null runtime gives null, so this also covers a missing one.
    if (!dynamic_cast<softwareRobotWebReplayRuntime*>(runtime) || origin.empty() ||
        a.text("replay_grant_id").empty()) {
      *refusal = fail(kRuntimeNotReady, "software_robot_web_replay_adapter_not_ready");
      return base::Fail("refused");
    }
    t.web_target = webReplayTarget{.StartURL = start,
                                   .Origin = origin,
                                   .TargetGrantID = a.text("replay_grant_id"),
                                   .SideEffectPolicy = a.text("side_effect_policy"),
                                   .SideEffectGrantID = a.text("side_effect_grant_id")};
    // The whole parameter object is copied, including target_origin and start_url when they were
    // given.
    if (params) t.web_target.Parameters = *params;
    return t;
  }
  // The cast comes first so that a null runtime ends the test before Readiness is called on it.
  if (!dynamic_cast<softwareRobotCandidateReplayRuntime*>(runtime) || !runtime->Readiness()) {
    *refusal = fail(kRuntimeNotReady, "software_robot_replay_adapter_not_ready");
    return base::Fail("refused");
  }
  auto scope = nativeScope(a.o);
  if (!scope) {
    *refusal = fail("software_robot_replay_authorization_invalid", scope.error().text());
    return base::Fail("refused");
  }
  t.native_target = SoftwareRobotRecordingTarget{.native_window = scope->NativeWindow,
                                                 .expected_process_id = scope->ExpectedProcessID,
                                                 .authorization_receipt = scope->AuthorizationReceipt};
  return t;
}

// The casts are not checked: the target must come from chooseReplayTarget with the same runtime,
// which has already tested them.
sr::ExecutionOutcome replayOne(const base::Context& ctx, SoftwareRobotRuntimeAdapter* runtime,
                               const sr::Definition& def, const std::string& op, const ReplayTarget& t) {
  if (t.web)
    return dynamic_cast<softwareRobotWebReplayRuntime*>(runtime)->ReplayWebCandidate(ctx, def, op,
                                                                                     t.web_target);
  return dynamic_cast<softwareRobotCandidateReplayRuntime*>(runtime)->ReplayCandidate(ctx, def, op,
                                                                                      t.native_target);
}

json::Array traceList(const std::vector<sr::ExecutionTrace>& traces) {
  json::Array out;
  for (const sr::ExecutionTrace& t : traces) out.emplace_back(toObject(t));
  return out;
}

// Requires a claimed hash, the caller's agreement with it and a match with the content. An omitted
// expected hash fails, because it cannot equal a non-empty claim.
bool hashVerifies(const sr::Definition& def, const std::string& expected) {
  return !def.content_hash.empty() && expected == def.content_hash && sr::VerifyDefinitionContentHash(def);
}

skill::Result replayCandidate(const base::Context& ctx, const skill::Dispatch& d,
                              SoftwareRobotRuntimeAdapter* runtime, RecordingStore* recordings) {
  const Args a(d);
  auto def = decodeDefinition(a.raw("candidate_definition"));
  if (!def) return fail(kDefinitionInvalid, def.error().text());
  if (!hashVerifies(*def, a.text("definition_content_hash"))) return fail(kHashMismatch);
  skill::Result refusal;
  // One target serves all operations here; replayAcceptance chooses it anew for each.
  auto target = chooseReplayTarget(a, *def, runtime, &refusal);
  if (!target) return refusal;
  std::vector<sr::ExecutionTrace> traces;
  for (const sr::Operation& op : sr::ItemsOf(def->operations)) {
    sr::ExecutionOutcome outcome = replayOne(ctx, runtime, *def, op.operation_id, *target);
    // The trace is added before the error is examined, so the failing operation is included. If
    // the second of three fails, the result holds two traces, the third never runs and no report
    // is stored.
    traces.push_back(outcome.trace);
    if (outcome.error)
      return fail("software_robot_replay_test_failed", outcome.error->text(),
                  json::Object{{"traces", traceList(traces)}});
  }
  // Reached after the replays, so a missing store is reported only once the operations have
  // already run.
  if (!recordings) return fail(kRecordingStoreUnavailable);
  const json::Object report{{"schema", "tessiva.software_robot_replay_report.v1"},
                            {"status", "passed"},
                            {"mode", "live_deterministic"},
                            {"definition_content_hash", def->content_hash},
                            {"operation_count", static_cast<int64_t>(traces.size())},
                            {"traces", traceList(traces)}};
  auto stored = recordings->PersistDerivedArtifact(a.text("recording_id"), d.enterprise_code, d.user_id,
                                                   "replay-report", json::Value(report));
  if (!stored) return fail("software_robot_replay_report_persist_failed", stored.error().text());
  return ok(json::Object{{"status", "passed"},
                         {"test_report_ref", stored->artifact_ref},
                         {"test_report_hash", stored->content_hash},
                         {"definition_content_hash", def->content_hash}});
}

skill::Result replayAcceptance(const base::Context& ctx, const skill::Dispatch& d,
                               DefinitionStore* definitions, SoftwareRobotRuntimeAdapter* runtime,
                               RecordingStore* recordings) {
  const Args a(d);
  // A replay must run without the model, so a caller that declares any invocation is turned away.
  // A missing count reads as 0 and passes.
  if (a.integer("codex_invocation_count") != 0) return fail("software_robot_replay_codex_prohibited");
  auto def = decodeDefinition(a.raw("candidate_definition"));
  if (!def || !hashVerifies(*def, a.text("definition_content_hash"))) return fail(kHashMismatch);
  const int64_t attempt = a.integer("attempt");
  // Attempts are numbered 1 to 3. A missing attempt reads as 0 and is refused here too.
  if (attempt < 1 || attempt > 3) return fail("software_robot_replay_attempt_invalid");
  std::vector<sr::ExecutionTrace> traces;
  std::string failure_code, failure_step;
  for (const sr::Operation& op : sr::ItemsOf(def->operations)) {
    skill::Result refusal;
    auto target = chooseReplayTarget(a, *def, runtime, &refusal);
    // A refusal ends the call at once with no gate report, even when earlier operations have run.
    // A failed operation, in contrast, is recorded as a failed gate.
    if (!target) return refusal;
    sr::ExecutionOutcome outcome = replayOne(ctx, runtime, *def, op.operation_id, *target);
    traces.push_back(outcome.trace);
    if (outcome.error) {
      failure_code = "software_robot_replay_test_failed";
      failure_step = op.operation_id;
      break;
    }
  }
  // A failed gate is still a completed check: the report is stored and the tool answers through
  // ok. Callers have to read gate_status rather than the result status.
  const std::string gate(failure_code.empty() ? kGatePassed : kGateFailed);
  if (!recordings) return fail(kRecordingStoreUnavailable);
  const json::Object report{{"schema", "tessiva.software_robot_replay_gate_report.v1"},
                            {"gate_status", gate},
                            {"attempt", attempt},
                            {"definition_content_hash", def->content_hash},
                            {"failure_code", failure_code},
                            {"failure_step_id", failure_step},
                            {"codex_invocation_count", 0},
                            {"traces", traceList(traces)}};
  // The attempt is part of the artifact name, for example replay-gate-2, so the three attempts get
  // distinct names.
  auto stored =
      recordings->PersistDerivedArtifact(a.text("recording_id"), d.enterprise_code, d.user_id,
                                         "replay-gate-" + std::to_string(attempt), json::Value(report));
  if (!stored) return fail("software_robot_replay_report_persist_failed", stored.error().text());
  const std::string ent = base::TrimSpace(d.enterprise_code), user = base::TrimSpace(d.user_id);
  // Installs after the report is stored and only for a passed gate. With no definition store, or a
  // blank enterprise or user, the install is skipped and the answer still says passed.
  if (gate == kGatePassed && definitions && !ent.empty() && !user.empty()) {
    auto orText = [&](std::string_view key, std::string_view fallback) {
      std::string v = a.text(key);
      return v.empty() ? std::string(fallback) : v;
    };
    const base::Timestamp now = base::Timestamp::Now(base::RealClock()).UTC();
    const int64_t wf_version = a.integer("workflow_version");
    // The application version is kLocal, so checkReadiness will not compare it. The fallback
    // hashes are not equal to kLocal, which means later calls still compare them. A missing or
    // non-positive workflow version becomes 1.
    sr::DefinitionSyncEnvelope env{
        .schema = std::string(sr::kSyncEnvelopeSchema),
        .enterprise_code = ent,
        .owner_user_id = user,
        .application_id = std::string(sr::kApplicationID),
        .application_version = std::string(kLocal),
        .workflow_id = orText("workflow_id", sr::kWorkflowID),
        .workflow_version = wf_version >= 1 ? wf_version : 1,
        .workflow_content_hash = orText("workflow_content_hash", "sha256:local_verified_workflow"),
        .provider_policy_hash = orText("provider_policy_hash", "sha256:local_verified_policy"),
        .definition = *def,
        .published_at = now,
        .authorized_at = now};
    if (auto installed = definitions->Install(env, now); !installed)
      return fail("software_robot_replay_store_install_failed", installed.error().text());
  }
  return ok(json::Object{{"gate_status", gate},
                         {"attempt", attempt},
                         {"definition_content_hash", def->content_hash},
                         {"report_ref", stored->artifact_ref},
                         {"report_hash", stored->content_hash},
                         {"failure_code", failure_code},
                         {"failure_step_id", failure_step},
                         {"codex_invocation_count", 0}});
}

skill::Result acceptCapability(const base::Context& ctx, const skill::Dispatch& d,
                               DefinitionStore* definitions, SoftwareRobotRuntimeAdapter* runtime) {
  if (!definitions || !runtime) return fail("software_robot_acceptance_not_ready");
  CapabilityAcceptanceRequest request;
  // A named local because transcode receives its address; it has to live until the request is
  // decoded.
  const json::Value args = d.arguments ? json::Value(*d.arguments) : json::Value();
  if (auto st = transcode(d.arguments ? &args : nullptr, request); !st)
    return fail("software_robot_acceptance_input_invalid", st.error().text());
  request.robot_id = base::TrimSpace(request.robot_id);
  // When the request names no robot, the reference supplies both id and version, replacing any
  // version given beside it. When it does name one, the reference is not read.
  if (request.robot_id.empty()) {
    auto ref = parseDefinitionRef(Args(d).text("definition_ref"));
    if (!ref) return fail("software_robot_acceptance_input_invalid", ref.error().text());
    request.robot_id = ref->robot_id;
    request.robot_version = ref->version;
  }
  if (request.robot_version < 1) request.robot_version = 1;
  auto env = definitions->Get(d.enterprise_code, d.user_id, request.robot_id, request.robot_version);
  if (!env) return fail(kDefinitionNotReady, env.error().text());
  // A native runtime's own directory is preferred; any other runtime, or a blank directory, uses
  // the default.
  std::string dir = ".runtime";
  if (auto* native = dynamic_cast<NativeSoftwareRobotRuntime*>(runtime);
      native && !base::IsBlank(native->runtimeDir()))
    dir = native->runtimeDir();
  CapabilityAcceptanceReport report =
      ExecuteCapabilityAcceptanceSuite(ctx, *runtime, dir, d.enterprise_code, d.user_id, *env, request);
  // The report goes back on both outcomes, so a caller sees the details of a failed acceptance as
  // well.
  json::Object out = toObject(report);
  if (report.gate_status == kGatePassed) return ok(std::move(out));
  return fail(
      "capability_acceptance_failed",
      base::IsBlank(report.failure_summary) ? std::string("能力验收未全部通过") : report.failure_summary,
      std::move(out));
}

// --- the demonstration ---

skill::Result recordDemonstration(const base::Context& ctx, const skill::Dispatch& d,
                                  SoftwareRobotRuntimeAdapter* runtime, RecordingStore* recordings) {
  const Args a(d);
  // Gives null for a null runtime as well as for one that cannot record.
  auto* recorder = dynamic_cast<softwareRobotRecordingAdapter*>(runtime);
  if (!recorder || !recorder->Readiness())
    return fail(kRuntimeNotReady, "software_robot_recording_adapter_not_ready");
  if (!recordings) return fail(kRecordingStoreUnavailable);
  auto scope = nativeScope(a.o);
  if (!scope) return fail(kTargetScopeInvalid, scope.error().text());
  const std::string app_ref = a.text("managed_app_ref");
  const json::Value* locator = a.raw("demonstration_locator");
  // All argument checks end here, before Start, so invalid input never opens a session.
  if (app_ref.empty() || !locator || !locator->IsObject() || locator->AsObject().empty())
    return fail("software_robot_recording_input_invalid");
  // Derived from enterprise, user and dispatch, which ties the recording to the dispatch that
  // asked for it.
  const std::string session_id =
      "software-robot-recording-" + shortID(d.enterprise_code + ":" + d.user_id + ":" + d.dispatch_id);
  const softwarerobotrecording::TargetScope session_scope{
      .native_window = scope->NativeWindow,
      .process_id = scope->ExpectedProcessID,
      .authorization_receipt = scope->AuthorizationReceipt};
  const base::Clock& clock = base::RealClock();
  // The session is opened before the action is performed, so a store that cannot take the
  // recording stops the call before the application is touched.
  if (auto started = recordings->Start(session_id, d.enterprise_code, d.user_id, d.task_id, app_ref,
                                       session_scope, base::Timestamp::Now(clock).UTC());
      !started)
    return fail("software_robot_recording_start_failed", started.error().text());
  auto invoked = recorder->RecordInvoke(ctx, *scope, *locator);
  if (!invoked) return fail("software_robot_recording_action_failed", invoked.error().text());
  // A demonstration is one action, hence the fixed sequence 1. The observed lists are set only
  // when the target was present at that moment, which keeps an element that appears or vanishes
  // visible in the evidence.
  sr::RecordedEvent event{.sequence = 1, .type = "invoke", .target_hint = locator->AsObject()};
  if (invoked->BeforePresent) event.observed_before = {"demonstration_target"};
  if (invoked->AfterPresent) event.observed_after = {"demonstration_target"};
  // Before and after pictures stay in this order and carry labels. They are appended together with
  // the event under the same scope that opened the session.
  const std::vector<softwarerobotrecording::Screenshot> shots{
      {invoked->BeforeWidth, invoked->BeforeHeight, invoked->BeforeBGRA, "before_action"},
      {invoked->AfterWidth, invoked->AfterHeight, invoked->AfterBGRA, "after_action"}};
  if (auto appended =
          recordings->Append(session_id, d.enterprise_code, d.user_id, session_scope, event, shots);
      !appended)
    return fail("software_robot_recording_persist_failed", appended.error().text());
  // Stopping yields the content hash that is returned; normalizeEvidence takes such a hash as
  // recording_content_hash.
  auto stopped =
      recordings->Stop(session_id, d.enterprise_code, d.user_id, base::Timestamp::Now(clock).UTC());
  if (!stopped) return fail("software_robot_recording_stop_failed", stopped.error().text());
  return ok(json::Object{
      {"recording_id", session_id},
      {"evidence_bundle_ref", std::string(softwarerobotrecording::kRefPrefix) + session_id + "/session.json"},
      {"content_hash", stopped->content_hash}});
}

}  // namespace

// Inverse of parseDefinitionRef for a non-empty id and a positive version; keep the two in step.
std::string definitionRef(std::string_view robot_id, int64_t version) {
  return std::string(kDefinitionRefPrefix) + std::string(robot_id) + "@" + std::to_string(version);
}

// The prefix is optional. Splitting at the last '@' lets the id contain one: "a@b@3" gives id
// "a@b" and version 3.
base::Result<DefinitionRef> parseDefinitionRef(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.size() >= kDefinitionRefPrefix.size() && s.starts_with(kDefinitionRefPrefix))
    s.erase(0, kDefinitionRefPrefix.size());
  const size_t at = s.rfind('@');
  if (at == std::string::npos || at == 0) return base::Fail(kDefinitionRefInvalid);
  const std::string_view rest = std::string_view(s).substr(at + 1);
  int64_t version = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
  // The version must be digits to the end and above zero, so "x@", "x@3a", "x@0" and a number too
  // large for int64 are all rejected.
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() || version <= 0)
    return base::Fail(kDefinitionRefInvalid);
  return DefinitionRef{s.substr(0, at), version};
}

// Numbers outside the int64 range are clamped instead of failing; null and non-numbers give 0.
int64_t int64Value(const json::Value* value) {
  const json::Number* n = value ? value->IfNumber() : nullptr;
  return n ? json::ClampedInt64(*n) : 0;
}

// Decodes the shape only. Hash and rule checks are left to the callers, and not all of them make
// the same ones.
base::Result<sr::Definition> decodeDefinition(const json::Value* value) {
  sr::Definition def;
  if (auto st = transcode(value, def); !st) return base::Fail("definition_invalid:" + st.error().text());
  return def;
}

// The second member says whether the tool name is known here. False comes with a blank result that
// is not an answer, so the caller can try elsewhere.
std::pair<skill::Result, bool> ExecuteWithAuthoringServices(const base::Context& ctx,
                                                            const skill::Dispatch& d,
                                                            DefinitionStore* definitions,
                                                            SoftwareRobotRuntimeAdapter* runtime,
                                                            RecordingStore* recordings,
                                                            SoftwareRobotAuthoringAdapter* authoring) {
  using Handler = std::function<skill::Result()>;
  // The lambdas capture by reference and the table lives for this call alone, so nothing in it may
  // be kept. Building it runs no handler; only the one found below is invoked.
  const std::map<std::string_view, Handler> tools{
      {"software_robot_execute", [&] { return executeRobot(ctx, d, definitions, runtime); }},
      {"software_robot_check_readiness", [&] { return checkReadiness(d, definitions, runtime); }},
      {"software_robot_resolve_definition", [&] { return resolveDefinition(d, definitions); }},
      {"software_robot_validate_definition", [&] { return validateDefinition(d, recordings); }},
      {"software_robot_materialize_definition", [&] { return materializeDefinition(d, recordings); }},
      {"software_robot_normalize_evidence", [&] { return normalizeEvidence(d, recordings); }},
      {"software_robot_finalize_execution", [&] { return finalizeExecution(d); }},
      {"software_robot_codex_author",
       [&] { return authoring ? authoring->Author(ctx, d) : fail("software_robot_authoring_not_ready"); }},
      {"software_robot_codex_repair",
       [&] { return authoring ? authoring->Repair(ctx, d) : fail("software_robot_repair_not_ready"); }},
      {"software_robot_codex_explore_system",
       [&] {
         // Exploration is an optional interface of the authoring adapter; a null adapter and one
         // without it get the same refusal.
         auto* explorer = dynamic_cast<softwareRobotExplorationAdapter*>(authoring);
         return explorer ? explorer->Explore(ctx, d) : fail("software_robot_exploration_not_ready");
       }},
      {"software_robot_replay_test", [&] { return replayCandidate(ctx, d, runtime, recordings); }},
      {"software_robot_replay_acceptance",
       [&] { return replayAcceptance(ctx, d, definitions, runtime, recordings); }},
      {"software_robot_accept_capability", [&] { return acceptCapability(ctx, d, definitions, runtime); }},
      {"software_robot_record_demonstration",
       [&] { return recordDemonstration(ctx, d, runtime, recordings); }},
  };
  auto it = tools.find(d.tool_name);
  if (it == tools.end()) return {skill::Result{}, false};
  return {it->second(), true};
}

}  // namespace apps::marrowfin::domain::localcapability
