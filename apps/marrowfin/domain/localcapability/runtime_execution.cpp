// The run path of "software_robot_execute": one operation of an installed definition,
// natively or in the browser, with the contract's input rules, the idempotency ledger,
// the captcha pause, the postcondition rule and the trace and receipt files.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "apps/marrowfin/domain/localcapability/execution.h"
#include "apps/marrowfin/domain/localcapability/native_uia_adapter.h"
#include "apps/marrowfin/domain/localcapability/web_adapter.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;
namespace fs = std::filesystem;

namespace {

// Returned with kCommitTimeoutPendingVerification when the ledger holds an unconfirmed write and
// the check on the page could not confirm it. It tells the user that the write was not submitted
// again, so that nothing is created or changed twice.
constexpr std::string_view kPendingBlockedMessage =
    "上一笔写操作仍处于待确认状态（回读暂未核实到已生效记录），为防止重复创建或重复修改，已阻止自动重新提交";
// Given when no paused run is held under the interaction id, or when the one held has no adapter
// or browser session left to answer on.
constexpr std::string_view kInteractionExpiredMessage = "验证码会话已过期或已完成，请重新点击运行机器人。";
// The part before the colon is the same code that finalizeExecutionResult stores in lastErrorCode,
// so text and code have to change together.
constexpr std::string_view kPostconditionNotVerifiedText =
    "postcondition_not_verified:未完成业务写后回读或结果表格核验";

// The pointer leads into the dispatch's own arguments and lasts only as long as they do. Null
// means that there are no arguments or that "parameters" is absent or not an object, so callers
// test it before use.
const json::Object* runParameters(const skill::Dispatch& d) {
  return d.arguments ? d.arguments->FindObject("parameters") : nullptr;
}

// An empty record becomes JSON null, so a reader can tell "nothing recorded" from a record without
// having to look for an empty object.
json::Value objectOrNull(const json::Object& o) { return o.empty() ? json::Value() : json::Value(o); }

json::Object stringMapObject(const StringMap& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

// These two kinds take ledger locks in Execute and leave a ledger entry in
// finalizeExecutionResult. A query does neither, though its input is checked and looked up in the
// same way.
bool isWriteKind(std::string_view kind) { return kind == kKindCreate || kind == kKindUpdate; }

// A blank runtime directory means ".runtime". ledgerLockKeys uses the same fallback, so the blank
// and the spelled-out form lead to one directory and one set of lock keys.
fs::path artifactsDir(std::string_view runtime_dir) {
  return fs::path(base::IsBlank(runtime_dir) ? std::string(".runtime") : std::string(runtime_dir)) /
         "artifacts";
}

// Writes the bytes whole under artifacts/<folder>/<name>; the reference on success.
base::Result<std::string> writeArtifact(std::string_view runtime_dir, std::string_view folder,
                                        const std::string& name, std::string_view bytes) {
  const fs::path path = artifactsDir(runtime_dir) / folder / name;
  if (auto st = statefile::Write(path, bytes); !st) return base::Fail(st.error().error);
  return "local-artifact://" + std::string(folder) + "/" + name;
}

// What a web run wrote and read back, as the receipt and the result both carry it.
void setWriteRecords(json::Object& out, const webDefinitionAdapter& web) {
  // The kind and the verified flag are written even for a run that did nothing. The other keys
  // appear only when they hold something, so a missing "before_record" means that none was
  // captured, not that the record was empty.
  out.Set("contract_kind", web.contract.contract_kind);
  out.Set("postcondition_verified", web.postconditionVerified);
  if (!web.normalizedInput.request_id.empty()) out.Set("request_id", web.normalizedInput.request_id);
  if (!web.normalizedInput.business_key.empty())
    out.Set("business_key", stringMapObject(web.normalizedInput.business_key));
  if (!web.beforeRecord.empty()) out.Set("before_record", web.beforeRecord);
  if (!web.afterRecord.empty()) out.Set("after_record", web.afterRecord);
  if (!web.verifiedRecord.empty()) out.Set("verified_record", web.verifiedRecord);
  if (!web.serverIDs.empty()) out.Set("server_ids", stringMapObject(web.serverIDs));
  if (!web.commitReceipt.empty()) out.Set("commit_receipt", stringMapObject(web.commitReceipt));
}

}  // namespace

// The optional object lets a failure still carry structured details such as references and
// records. Without it the caller gets only the code and the message.
skill::Result failedResult(std::string_view code, std::string_view message,
                           std::optional<json::Object> result) {
  return skill::Result{.status = std::string(kResultFailed),
                       .result = std::move(result),
                       .error_code = std::string(code),
                       .error_message = std::string(message)};
}

// Builds up to three keys for one write: its request id, its business key and its target. Two
// writes that share just one of them therefore wait for each other, even if their request ids
// differ. Input with none of the three gives an empty list and takes no lock.
std::vector<std::string> ledgerLockKeys(std::string_view runtime_dir, const skill::Dispatch& d,
                                        std::string_view robot_id, const NormalizedCapabilityInput& input) {
  // The runtime directory is part of the scope because each directory has its own ledger. With a
  // blank directory and request "r1" the first key is ".runtime|", then the identity scope, then
  // "::req::r1".
  const std::string scope = std::string(base::IsBlank(runtime_dir) ? ".runtime" : runtime_dir) + "|" +
                            ledgerIdentityScope(d.enterprise_code, d.user_id, robot_id);
  std::vector<std::string> keys;
  if (!input.request_id.empty()) keys.push_back(scope + "::req::" + input.request_id);
  if (std::string b = formatBusinessKeyIndexKey(scope, input.business_key); !b.empty()) keys.push_back(b);
  if (!input.target_key_value.empty()) keys.push_back(scope + "::target::" + input.target_key_value);
  // A fixed order keeps two runs with overlapping keys from deadlocking: if one took A then B and
  // the other B then A, each could hold what the other waits for. Sorting also puts equal keys
  // side by side, which std::unique needs.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Reads a number given as JSON number or as text. A null pointer, another JSON type or text that
// does not parse gives 0, so the caller cannot tell these from a real zero and must check for the
// key itself if that matters.
double float64Value(const json::Value* value) {
  if (!value) return 0;
  if (const json::Number* n = value->IfNumber()) return n->AsDouble();
  if (const std::string* s = value->IfString()) {
    double d = 0;
    const char* end = s->data() + s->size();
    auto [ptr, ec] = std::from_chars(s->data(), end, d);
    // The whole text must be used up: "0.8" gives 0.8, but "0.8x" stops before the end and gives
    // 0. " 0.8" gives 0 too, since from_chars skips no leading space.
    return ec == std::errc() && ptr == end ? d : 0;
  }
  return 0;
}

// A missing parameter, one that is not a string and a blank one all end up as the empty string, so
// Execute needs only one emptiness test to refuse an incomplete target.
webReplayTarget webTargetFromParameters(const json::Object* params) {
  auto text = [&](std::string_view key) {
    const std::string* s = params ? params->FindString(key) : nullptr;
    return s ? base::TrimSpace(*s) : std::string();
  };
  webReplayTarget t{.StartURL = text("start_url"),
                    .Origin = text("target_origin"),
                    .TargetGrantID = text("target_grant_id"),
                    .SideEffectPolicy = text("side_effect_policy"),
                    .SideEffectGrantID = text("side_effect_grant_id")};
  // The full parameters travel along as they came, untrimmed, beside the trimmed fields above.
  if (params) t.Parameters = *params;
  return t;
}

// The name depends only on enterprise, user, dispatch and definition hash, not on time or status.
// A run that pauses for a captcha and is finished later thus puts its final receipt at the path of
// its "waiting_human" one.
std::string executionReceiptName(const skill::Dispatch& d, std::string_view definition_hash) {
  return shortID(d.enterprise_code + ":" + d.user_id + ":" + d.dispatch_id + ":" +
                 std::string(definition_hash)) +
         ".json";
}

// The file name takes the robot id from the trace itself, where the receipt name takes the
// definition hash. Runs of two robots under one dispatch id get separate trace files.
base::Result<std::string> persistTrace(std::string_view runtime_dir, const skill::Dispatch& d,
                                       const sr::ExecutionTrace& trace) {
  auto bytes = json::EncodeIndented(trace);
  if (!bytes) return base::Fail(bytes.error());
  const std::string name =
      shortID(d.enterprise_code + ":" + d.user_id + ":" + d.dispatch_id + ":" + trace.robot_id) + ".json";
  return writeArtifact(runtime_dir, kTracesFolder, name, *bytes);
}

// Ties one run to the exact application, workflow and definition versions it used, with the trace
// reference inside, so the trace has to be persisted first. A native run passes a null web adapter
// and its receipt has no contract or record fields.
base::Result<std::string> persistExecutionReceipt(std::string_view runtime_dir, std::string_view operation_id,
                                                  std::string_view status, std::string_view trace_ref,
                                                  const webDefinitionAdapter* web, const skill::Dispatch& d,
                                                  const sr::DefinitionSyncEnvelope& env,
                                                  const base::Clock& clock) {
  const sr::Definition& def = env.definition;
  json::Object r{{"schema", kExecutionReceiptSchema},
                 {"enterprise_code", d.enterprise_code},
                 {"user_id", d.user_id},
                 {"task_id", d.task_id},
                 {"dispatch_id", d.dispatch_id},
                 {"application_id", env.application_id},
                 {"application_version", env.application_version},
                 {"workflow_id", env.workflow_id},
                 {"workflow_version", env.workflow_version},
                 {"workflow_content_hash", env.workflow_content_hash},
                 {"provider_policy_hash", env.provider_policy_hash},
                 {"robot_id", def.robot_id},
                 {"robot_version", def.version},
                 {"definition_content_hash", def.content_hash},
                 {"operation_id", operation_id},
                 {"status", status},
                 {"trace_ref", trace_ref},
                 {"completed_at", timeText(clock)}};
  if (web) {
    setWriteRecords(r, *web);
    // For a query the receipt keeps the counts but not the "records" list, which goes out only in
    // the result. A count that the page did not yield is written as null, so the four keys are
    // present whenever data was extracted.
    if (web->contract.contract_kind == kKindQuery && !web->extractedData.empty()) {
      for (std::string_view key : {"returned_count", "total_count", "has_more", "completeness"}) {
        const json::Value* v = web->extractedData.Find(key);
        r.Set(std::string(key), v ? *v : json::Value());
      }
    }
  }
  auto bytes = json::WriteIndented(json::Value(std::move(r)));
  if (!bytes) return base::Fail(bytes.error());
  return writeArtifact(runtime_dir, kReceiptsFolder, executionReceiptName(d, def.content_hash), *bytes);
}

// Shared end of native runs, web runs and web runs resumed after a captcha. The order matters: the
// verdict is settled first, then the trace is written, then the receipt that names the trace, then
// the ledger entry that names the receipt. A failure to persist one of them ends the call with a
// failed result, even if the run itself succeeded.
skill::Result finalizeExecutionResult(NativeSoftwareRobotRuntime& rt, std::string_view operation_id,
                                      std::string_view execution_id, webDefinitionAdapter* web,
                                      std::optional<base::Error> run_error, const skill::Dispatch& d,
                                      const sr::DefinitionSyncEnvelope& env, sr::ExecutionTrace trace,
                                      const base::Clock& clock) {
  const sr::Definition& def = env.definition;
  // A contract run proves its effect: a query always, a write when it was let commit.
  if (!run_error && web && web->hasConfiguredContract && !web->postconditionVerified &&
      (web->contract.contract_kind == kKindQuery || web->target.commitAllowed())) {
    // Turns a run whose steps all passed into a failure. For example, an update that was allowed
    // to commit but whose read-back found no proof ends here with postcondition_not_verified. An
    // error from the run itself is kept, since the condition asks for none.
    run_error = base::Error(std::string(kPostconditionNotVerifiedText));
    web->lastErrorCode = "postcondition_not_verified";
  }
  // The last step is the one that failed, so the adapter's details are added there. This has to
  // come before persistTrace, or the trace file would lack the cause that the result reports.
  if (run_error && web && trace.steps && !trace.steps->empty()) {
    sr::StepTrace& last = trace.steps->back();
    // A result that the step already carries is kept; the adapter's details only fill a gap.
    if (!web->lastStepError.empty() && !last.action_result) {
      last.action_result =
          sr::ActionResult{.status = std::string(sr::kStatusFailed), .metadata = web->lastStepError};
    }
    // The adapter's code replaces the one from the interpreter in both the step and the trace, so
    // that trace, receipt status and returned error speak of the same cause.
    if (!web->lastErrorCode.empty()) {
      last.error_code = web->lastErrorCode;
      trace.error_code = web->lastErrorCode;
    }
  }
  auto trace_ref = persistTrace(rt.runtimeDir(), d, trace);
  if (!trace_ref) return failedResult("software_robot_trace_persist_failed", trace_ref.error().text());

  std::string status(sr::kStatusSucceeded);
  if (run_error) {
    status = sr::kStatusFailed;
    // A commit that timed out may still have taken effect, so it is marked as pending rather than
    // failed. Either sign is enough: the error code, or the commit status when a later error has
    // replaced that code.
    if (web && (web->lastErrorCode == kCommitTimeoutPendingVerification ||
                web->commitStatus == kPendingVerification))
      status = kPendingVerification;
  }
  auto receipt_ref =
      persistExecutionReceipt(rt.runtimeDir(), operation_id, status, *trace_ref, web, d, env, clock);
  if (!receipt_ref) return failedResult("software_robot_receipt_persist_failed", receipt_ref.error().text());

  // Steps that are missing or cannot be converted become an empty array, so "steps" is a list in
  // the result in all cases and "step_count" agrees with it.
  json::Array steps;
  if (auto v = json::ToValue(trace.steps)) steps = v->IsArray() ? v->AsArray() : json::Array{};
  json::Object inner{
      {"operation_id", operation_id}, {"step_count", static_cast<int64_t>(steps.size())}, {"steps", steps}};
  if (web) {
    inner.Set("reused_browser_session", web->reusedPoolSession);
    setWriteRecords(inner, *web);
    if (!web->lastStepError.empty()) inner.Set("error_details", web->lastStepError);
    if (!web->extractedData.empty()) {
      inner.Set("extracted_data", web->extractedData);
      // The query fields are set even when the page gave no value, as null, so callers can rely on
      // the keys. "unfiltered_total_count" is the exception below: it is present only if it was
      // extracted.
      if (web->contract.contract_kind == kKindQuery) {
        for (std::string_view key : {"records", "returned_count", "total_count", "has_more", "completeness",
                                     "key_columns", "filter_execution_mode"}) {
          const json::Value* v = web->extractedData.Find(key);
          inner.Set(std::string(key), v ? *v : json::Value());
        }
        if (const json::Value* v = web->extractedData.Find("unfiltered_total_count"))
          inner.Set("unfiltered_total_count", *v);
      }
    }
    // Failed and pending writes are recorded as well as successful ones, and the status decides
    // what Execute does with the entry next time. A failed entry does not hold back a retry; a
    // pending one is first checked on the page.
    if (web->hasConfiguredContract && isWriteKind(web->contract.contract_kind)) {
      ExecutionLedgerEntry entry{
          .enterprise_code = d.enterprise_code,
          .user_id = d.user_id,
          .request_id = web->normalizedInput.request_id,
          .robot_id = def.robot_id,
          .contract_kind = web->contract.contract_kind,
          .business_key = web->normalizedInput.business_key,
          .target_key = web->normalizedInput.target_key_value,
          .stable_identity = web->stableIdentity,
          .commit_receipt = web->commitReceipt,
          .status = status,
          .error_code = !base::IsBlank(web->lastErrorCode) ? web->lastErrorCode : trace.error_code,
          .receipt_ref = *receipt_ref,
          .verified_record = web->verifiedRecord,
          .before_record = web->beforeRecord,
          .after_record = web->afterRecord};
      // A write whose ledger entry could not be stored is reported as failed even if the page
      // accepted it, because a repeat of the request could not be recognised from the ledger.
      if (auto st = RecordExecutionLedger(rt.runtimeDir(), std::move(entry), &web->normalizedInput, clock);
          !st)
        return failedResult("idempotency_ledger_write_failed", st.error().text());
    }
  }
  // The records are given twice, inside "result" and at the top level. The request id and business
  // key of a run that ends here are only in the inner object.
  json::Object outer{{"execution_id", execution_id},
                     {"status", status},
                     {"trace_ref", *trace_ref},
                     {"receipt_ref", *receipt_ref},
                     {"definition_content_hash", def.content_hash},
                     {"result", std::move(inner)}};
  if (web) {
    outer.Set("contract_kind", web->contract.contract_kind);
    outer.Set("postcondition_verified", web->postconditionVerified);
    if (!web->beforeRecord.empty()) outer.Set("before_record", web->beforeRecord);
    if (!web->afterRecord.empty()) outer.Set("after_record", web->afterRecord);
    if (!web->verifiedRecord.empty()) outer.Set("verified_record", web->verifiedRecord);
    if (!web->serverIDs.empty()) outer.Set("server_ids", stringMapObject(web->serverIDs));
    if (!web->commitReceipt.empty()) outer.Set("commit_receipt", stringMapObject(web->commitReceipt));
    if (!web->lastErrorCode.empty()) outer.Set("error_code", web->lastErrorCode);
  }
  // A failed run returns the same outer object further down, so its trace and receipt references
  // reach the caller too.
  if (!run_error) return skill::Result{.status = std::string(kResultSuccess), .result = std::move(outer)};
  // The most specific code wins: the adapter's, then the trace's, then that of the run error.
  std::string code = web && !web->lastErrorCode.empty() ? web->lastErrorCode : trace.error_code;
  // A run that failed before its first step (no browser configured) still names its cause.
  if (code.empty()) code = run_error->code();
  // If the adapter noted an "error" text for the step, it replaces the general one. With code
  // "postcondition_not_verified" and text " row missing " the message reads
  // "postcondition_not_verified: row missing".
  std::string message = run_error->text();
  if (web) {
    if (const std::string* e = web->lastStepError.FindString("error"); e && !base::IsBlank(*e))
      message = code + ": " + base::TrimSpace(*e);
  }
  return failedResult(code, message, std::move(outer));
}

// The namespace in the call is needed: a bare ReplayWebCandidate would find this member function
// and not the free function that does the work.
sr::ExecutionOutcome NativeSoftwareRobotRuntime::ReplayWebCandidate(const base::Context& ctx,
                                                                    const sr::Definition& definition,
                                                                    std::string_view operation_id,
                                                                    const webReplayTarget& target) {
  return localcapability::ReplayWebCandidate(ctx, *this, definition, operation_id, target);
}

// A native definition runs and returns in its own branch. A web run passes several gates first: a
// complete target, valid contract input, the ledger locks and the ledger look-up. Only then does
// it open a page, and it ends in finalizeExecutionResult or is parked for a captcha. A refusal at
// a gate writes no trace and no receipt.
skill::Result NativeSoftwareRobotRuntime::Execute(const base::Context& ctx, const skill::Dispatch& d,
                                                  const sr::DefinitionSyncEnvelope& env) {
  const base::Clock& clock = base::RealClock();
  const sr::Definition& def = env.definition;
  const json::Object* params = runParameters(d);
  const std::string* op_text = params ? params->FindString("operation_id") : nullptr;
  const std::string operation_id = op_text ? base::TrimSpace(*op_text) : std::string();
  if (operation_id.empty())
    return failedResult(sr::kOperationNotFound, "software_robot_operation_id_required");
  // Built from the dispatch id and the definition hash, so sending the same dispatch again for the
  // same definition gives the same execution id.
  const std::string execution_id =
      "software-robot-execution-" + shortID(d.dispatch_id + ":" + def.content_hash);

  if (def.application_binding.platform != sr::kPlatformWeb) {
    auto scope = executionScope(ctx, params);
    if (!scope) return failedResult(kTargetScopeInvalid, scope.error().text());
    nativeUIAAdapter adapter(*this, def, *scope);
    sr::ExecutionPolicy policy;
    // Only a key that is present replaces the policy's own default, which is why the test is for
    // the key and not for a non-zero value.
    if (params && params->Contains("minimum_state_confidence"))
      policy.minimum_state_confidence = float64Value(params->Find("minimum_state_confidence"));
    if (const json::Object* actions = params ? params->FindObject("authorized_actions") : nullptr) {
      // Only a JSON true authorises an action. The text "true" or the number 1 is entered as
      // false.
      for (const auto& m : actions->members())
        policy.authorized_actions[m.key.str()] = m.value.IsBool() && m.value.AsBool();
    }
    sr::ExecutionOutcome outcome =
        sr::Runtime{.clock = &clock}.Execute(ctx, adapter, def, operation_id, policy);
    // The null web adapter means no contract, no records and no ledger entry for a native run.
    return finalizeExecutionResult(*this, operation_id, execution_id, nullptr, std::move(outcome.error), d,
                                   env, std::move(outcome.trace), clock);
  }

  const webReplayTarget target = webTargetFromParameters(params);
  // All three are required before anything is opened. The side-effect policy and its grant are not
  // checked at this point.
  if (target.StartURL.empty() || target.Origin.empty() || target.TargetGrantID.empty())
    return failedResult(kTargetScopeInvalid, "software_robot_web_run_scope_required");

  // Declared out here so that the locks outlive the block that takes them. They are held through
  // the run and its ledger entry until Execute returns, or move into the pending interaction if
  // the run pauses.
  std::vector<OriginRunLocks::Guard> held;
  const CapabilityContract contract = ExtractCapabilityContract(def);
  const std::string& kind = contract.contract_kind;
  // A definition with another kind, or none, skips input validation and the ledger and goes
  // straight to the run.
  if (kind == kKindQuery || isWriteKind(kind)) {
    CapabilityInputCheck checked = ParseAndValidateCapabilityInput(contract, params);
    if (checked.error) {
      const std::string code = checked.error_code.empty() ? "contract_validation_failed" : checked.error_code;
      return failedResult(
          code, checked.error->text(),
          json::Object{
              {"error_code", checked.error_code}, {"contract_kind", kind}, {"robot_id", def.robot_id}});
    }
    const NormalizedCapabilityInput& input = checked.input;
    // Look-up, run and record of one request are one step for its ledger keys.
    if (isWriteKind(kind)) {
      // The keys come sorted and are taken one by one in that order. If one cannot be had, the
      // call returns and the vector gives up those already taken.
      for (std::string& key : ledgerLockKeys(runtimeDir(), d, def.robot_id, input)) {
        auto guard = ledger_keys_.Acquire(ctx, std::move(key));
        if (!guard) return failedResult("idempotency_ledger_error", guard.error().text());
        held.push_back(std::move(*guard));
      }
    }
    // A write must look up after it has its locks. Otherwise two copies of one request could both
    // find no entry and both commit.
    auto found = LookupExecutionLedger(runtimeDir(), d.enterprise_code, d.user_id, def.robot_id, kind, input);
    if (!found) {
      // A conflict over the request id is the caller's to resolve, whereas other errors mean that
      // the ledger could not be consulted. Either way the run stops, since going on could repeat a
      // write.
      const bool conflict = found.error().Is(kIdempotencyRequestConflict);
      return failedResult(
          conflict ? "idempotency_request_conflict" : "idempotency_ledger_error", found.error().text(),
          json::Object{{"error_code", conflict ? "idempotency_request_conflict" : "idempotency_ledger_error"},
                       {"request_id", input.request_id},
                       {"contract_kind", kind},
                       {"robot_id", def.robot_id}});
    }
    if (found->found) {
      ExecutionLedgerEntry& entry = found->entry;
      // Only the same, non-empty request id counts as a repeat. A succeeded entry stored under
      // another request id does not stop the run, so a second, separate update of one record still
      // goes through.
      if (entry.status == sr::kStatusSucceeded && !input.request_id.empty() &&
          entry.request_id == input.request_id) {
        json::Object records{{"verified_record", objectOrNull(entry.verified_record)},
                             {"before_record", objectOrNull(entry.before_record)},
                             {"after_record", objectOrNull(entry.after_record)}};
        json::Object inner{{"operation_id", operation_id},
                           {"idempotent_replay", true},
                           {"request_id", input.request_id},
                           {"postcondition_verified", true}};
        for (const auto& m : records.members()) inner.Set(m.key, m.value);
        // Answered from the ledger without touching the page. The receipt reference is that of the
        // run that did the work, while the execution id belongs to the present dispatch.
        json::Object outer{{"execution_id", execution_id},
                           {"status", sr::kStatusSucceeded},
                           {"idempotent_replay", true},
                           {"request_id", input.request_id},
                           {"business_key", stringMapObject(entry.business_key)},
                           {"receipt_ref", entry.receipt_ref},
                           {"definition_content_hash", def.content_hash},
                           {"postcondition_verified", true}};
        for (const auto& m : records.members()) outer.Set(m.key, m.value);
        outer.Set("result", std::move(inner));
        return skill::Result{.status = std::string(kResultSuccess), .result = std::move(outer)};
      }
      // The outcome of the earlier write is unknown, so the page is asked before anything else
      // happens. Both results of the check return from this branch, which means a pending entry
      // cannot lead to a second submission in the same call.
      if (entry.status == kLedgerPendingVerification) {
        const std::string request_id = !input.request_id.empty() ? input.request_id : entry.request_id;
        PendingWriteCheck check =
            verifyPendingExecutionOnPage(ctx, *this, def, target, contract, input, entry, clock);
        if (!check.verified) {
          return failedResult(kCommitTimeoutPendingVerification, kPendingBlockedMessage,
                              json::Object{{"execution_id", execution_id},
                                           {"status", kPendingVerification},
                                           {"error_code", kCommitTimeoutPendingVerification},
                                           {"pending_verification", true},
                                           {"request_id", request_id},
                                           {"business_key", stringMapObject(entry.business_key)},
                                           {"target_key", entry.target_key},
                                           {"stable_identity", stringMapObject(entry.stable_identity)},
                                           {"receipt_ref", entry.receipt_ref},
                                           {"postcondition_verified", false}});
        }
        // Stays empty if the check confirmed the write without giving a record, and then shows as
        // null in the result.
        json::Object verified;
        if (check.output) {
          if (const json::Object* v = check.output->FindObject("verified_record")) verified = *v;
        }
        // Settles the entry as succeeded and clears its old error, so that a repeat of its request
        // id can be answered by the replay branch above.
        entry.status = std::string(sr::kStatusSucceeded);
        entry.error_code.clear();
        entry.verified_record = verified;
        entry.after_record = verified;
        // Both values are copied now because the entry is moved into RecordExecutionLedger next.
        // The before-record dates from the earlier attempt; the page now shows the state after the
        // write.
        const json::Object before = entry.before_record;
        const std::string receipt_ref = entry.receipt_ref;
        if (auto st = RecordExecutionLedger(runtimeDir(), std::move(entry), &input, clock); !st)
          return failedResult("idempotency_ledger_write_failed", st.error().text());
        json::Object inner{
            {"operation_id", operation_id},          {"recovered_from_pending_verification", true},
            {"postcondition_verified", true},        {"verified_record", objectOrNull(verified)},
            {"before_record", objectOrNull(before)}, {"after_record", objectOrNull(verified)}};
        // No new trace or receipt is written for a recovered write, so the result points to the
        // receipt of the earlier attempt.
        return skill::Result{.status = std::string(kResultSuccess),
                             .result = json::Object{{"execution_id", execution_id},
                                                    {"status", sr::kStatusSucceeded},
                                                    {"recovered_from_pending_verification", true},
                                                    {"request_id", request_id},
                                                    {"business_key", stringMapObject(input.business_key)},
                                                    {"receipt_ref", receipt_ref},
                                                    {"definition_content_hash", def.content_hash},
                                                    {"postcondition_verified", true},
                                                    {"verified_record", objectOrNull(verified)},
                                                    {"before_record", objectOrNull(before)},
                                                    {"after_record", objectOrNull(verified)},
                                                    {"result", std::move(inner)}}};
      }
    }
  }

  // The null argument asks for a fresh run; InteractWebRun passes the paused adapter in its place.
  // The returned adapter may be null, hence the test before its pause flag is read.
  WebCandidateRun run = executeWebCandidateWithExtras(ctx, *this, def, operation_id, target, nullptr, clock);
  if (run.adapter && run.adapter->pausedForInteraction) {
    // The time is part of the id, so a dispatch that pauses again later does not reuse the id of
    // its earlier pause.
    const std::string interaction_id = "captcha-" + shortID(d.dispatch_id + ":" + timeText(clock));
    json::Object interaction = run.adapter->interactionChallenge;
    interaction.Set("interaction_id", interaction_id);
    // Unlike at the end of a run, a trace or receipt that cannot be written does not fail the call
    // here. Its reference is left empty and the run still waits, so the user can answer the
    // captcha.
    auto trace_ref = persistTrace(runtimeDir(), d, run.outcome.trace);
    const std::string tref = trace_ref ? *trace_ref : std::string();
    auto receipt_ref = persistExecutionReceipt(runtimeDir(), operation_id, "waiting_human", tref,
                                               run.adapter.get(), d, env, clock);
    const std::string rref = receipt_ref ? *receipt_ref : std::string();
    json::Array steps;
    if (auto v = json::ToValue(run.outcome.trace.steps); v && v->IsArray()) steps = v->AsArray();
    json::Object inner{{"operation_id", operation_id},
                       {"step_count", static_cast<int64_t>(steps.size())},
                       {"steps", std::move(steps)},
                       {"interaction", interaction}};
    // Keeps what InteractWebRun needs to go on once this call has returned. The ledger keys move
    // along with it, so the same write cannot start elsewhere while a person is answering; for a
    // query the list is empty.
    storePendingInteraction(
        interaction_id,
        pendingWebInteraction{.adapter = run.adapter,
                              .dispatch = d,
                              .deadline = pendingDeadline(ctx, clock.SteadyNow(), interaction_timeout_),
                              .interaction_id = interaction_id,
                              .execution_id = execution_id,
                              .operation_id = operation_id,
                              .envelope = env,
                              .created_at = timeText(clock),
                              .ledger_keys = std::move(held)});
    return skill::Result{.status = std::string(kResultAwaitingInteraction),
                         .result = json::Object{{"execution_id", execution_id},
                                                {"status", "waiting_human"},
                                                {"trace_ref", tref},
                                                {"receipt_ref", rref},
                                                {"definition_content_hash", def.content_hash},
                                                {"interaction", std::move(interaction)},
                                                {"result", std::move(inner)}}};
  }
  return finalizeExecutionResult(*this, operation_id, execution_id, run.adapter.get(),
                                 std::move(run.outcome.error), d, env, std::move(run.outcome.trace), clock);
}

// Takes the parked run out, sends the answer to its page and then goes one of three ways. An error
// or an unsolved captcha puts the run back under the same id; a solved one runs the operation
// again on the same adapter and finishes as Execute would.
skill::Result NativeSoftwareRobotRuntime::InteractWebRun(const base::Context& ctx,
                                                         std::string_view interaction_id,
                                                         std::string_view action,
                                                         std::string_view captcha_code) {
  const base::Clock& clock = base::RealClock();
  const std::string id = base::TrimSpace(interaction_id);
  // Taken out while it is answered, so that two answers never drive one page at once.
  std::optional<pendingWebInteraction> pending = takePendingInteraction(id, clock.SteadyNow());
  if (!pending || !pending->adapter || !pending->adapter->session)
    return failedResult("software_robot_interaction_expired", kInteractionExpiredMessage);
  webDefinitionAdapter& adapter = *pending->adapter;
  auto outcome =
      adapter.session->InteractCaptcha(ctx, base::TrimSpace(action), base::TrimSpace(captcha_code));
  if (!outcome) {
    // Put back whole, with its deadline and ledger keys, so that the user can try again under the
    // same id.
    storePendingInteraction(id, std::move(*pending));
    return failedResult("software_robot_interaction_failed", outcome.error().text());
  }
  if (!boolValue(outcome->Find("resolved"))) {
    json::Object interaction = adapter.interactionChallenge;
    // New fields win over the old challenge and the rest stays: {image A, hint H} answered with
    // {resolved false, image B} becomes {image B, hint H, resolved false}. The id is set last so
    // that the page's answer cannot replace it.
    for (const auto& m : outcome->members()) interaction.Set(m.key, m.value);
    interaction.Set("interaction_id", id);
    // Stored in the adapter so that the next answer starts from this merged challenge and not from
    // the first one.
    adapter.interactionChallenge = interaction;
    // Both ids are copied out before the pending run is moved back into the store, since the
    // result below still needs them.
    const std::string execution_id = pending->execution_id;
    const std::string operation_id = pending->operation_id;
    storePendingInteraction(id, std::move(*pending));
    return skill::Result{.status = std::string(kResultAwaitingInteraction),
                         .result = json::Object{{"execution_id", execution_id},
                                                {"status", kResultAwaitingInteraction},
                                                {"interaction", std::move(interaction)},
                                                {"result", json::Object{{"operation_id", operation_id}}}}};
  }
  // The adapter is used again, so its flags must be changed before the run starts. A pause flag
  // left set would still mark the run as waiting for a person.
  adapter.pausedForInteraction = false;
  adapter.captchaChecked = true;
  adapter.reuseExistingSession = true;
  // Uses the definition, operation and target kept from the pause, so a definition installed in
  // the meantime does not change a run already under way.
  WebCandidateRun run =
      executeWebCandidateWithExtras(ctx, *this, pending->envelope.definition, pending->operation_id,
                                    adapter.target, pending->adapter, clock);
  // The original dispatch and envelope give the receipt the same name as the one written at the
  // pause. The pending run, with its ledger keys, lives until this returns, so the ledger entry is
  // written while they are still held.
  return finalizeExecutionResult(*this, pending->operation_id, pending->execution_id, pending->adapter.get(),
                                 std::move(run.outcome.error), pending->dispatch, pending->envelope,
                                 std::move(run.outcome.trace), clock);
}

}  // namespace apps::marrowfin::domain::localcapability
