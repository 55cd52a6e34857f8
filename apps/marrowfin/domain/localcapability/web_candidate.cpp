/*
 * Runs a web definition against a real browser session and returns the outcome with the adapter
 * that holds its state, rereads the page to learn whether an unconfirmed write took effect, and
 * keeps runs that are paused. A run builds or reuses an adapter, works out which confirmations are
 * granted, takes the origin's run lock, lets the interpreter drive the adapter, and then shapes
 * query data. The pending-write check takes the same origin lock before it touches a session,
 * because both paths can meet in one pooled browser. Paused runs sit in a map under
 * interaction_mu_, each with a deadline, and leave it by being taken or by expiring.
 */
#include <filesystem>

#include "apps/marrowfin/domain/localcapability/query_output.h"
#include "apps/marrowfin/domain/localcapability/web_adapter.h"
#include "base/text.h"
#include "software_robot/runtime.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;

namespace {

// Decides whether a contract is applied at all: for other kinds the input is not parsed and the
// extracted data is passed on unshaped.
bool isConfiguredKind(std::string_view kind) {
  return kind == kKindQuery || kind == kKindCreate || kind == kKindUpdate;
}

// The state a fresh adapter starts in: the first entry state of the first operation, or "state_01"
// when there are no operations or that operation lists no entry states.
std::string entryState(const sr::Definition& def) {
  const auto& ops = sr::ItemsOf(def.operations);
  if (ops.empty()) return "state_01";
  const auto& entries = sr::ItemsOf(ops.front().entry_states);
  return entries.empty() ? "state_01" : entries.front();
}

json::Object stringMapObject(const StringMap& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

}  // namespace

// With existing null a fresh adapter is built from the definition and target; otherwise the given
// one goes on with its own session, contract, input and current state. The adapter is handed back
// even when the run fails later on, so the caller can still read its error code or reach its
// session.
WebCandidateRun executeWebCandidateWithExtras(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                              const sr::Definition& definition, std::string_view operation_id,
                                              const webReplayTarget& target,
                                              std::shared_ptr<webDefinitionAdapter> existing,
                                              const base::Clock& clock) {
  WebCandidateRun run;
  // Checked before an adapter is made, so on this error run.adapter stays null and callers must
  // test it before use.
  if (base::IsBlank(runtime.webBrowserExecutable()) || base::IsBlank(runtime.webRuntimeDir())) {
    run.outcome.error = base::Error(std::string(kWebRuntimeNotConfigured));
    return run;
  }
  std::shared_ptr<webDefinitionAdapter> adapter = std::move(existing);
  if (!adapter) {
    // The clock's text is part of what is hashed, so the same operation replayed at another time
    // starts from a different id text and not from the earlier run's.
    const std::string fallback =
        (std::filesystem::path(runtime.webRuntimeDir()) / "replay" /
         shortID(definition.content_hash + ":" + std::string(operation_id) + ":" + timeText(clock)))
            .string();
    adapter = std::make_shared<webDefinitionAdapter>(
        &runtime, definition, target, runtime.webBrowserExecutable(),
        resolveOriginRuntimeDir(runtime.webRuntimeDir(), target.Origin, fallback), clock);
    adapter->contract = ExtractCapabilityContract(definition);
    adapter->hasConfiguredContract = isConfiguredKind(adapter->contract.contract_kind);
    if (adapter->hasConfiguredContract) {
      // Absent parameters are passed as a null pointer, which keeps them distinct from an empty
      // object.
      const json::Object* params = target.Parameters ? &*target.Parameters : nullptr;
      adapter->normalizedInput = ParseAndValidateCapabilityInput(adapter->contract, params).input;
    }
    adapter->currentStateID = entryState(definition);
  }
  run.adapter = adapter;

  sr::ExecutionPolicy policy;
  if ((target.SideEffectPolicy == kAllowScopedCommit && !target.SideEffectGrantID.empty()) ||
      adapter->isWhiteBoxDefinition()) {
    // Every confirmation action named in the definition is granted in one go. A transition whose
    // confirmation_action is "confirm_commit", for example, yields
    // authorized_actions["confirm_commit"] = true. Without a scoped commit grant or a white-box
    // definition the policy stays empty.
    for (const sr::Transition& t : sr::ItemsOf(definition.transitions)) {
      if (!t.risk.confirmation_action.empty()) policy.authorized_actions[t.risk.confirmation_action] = true;
    }
  }

  // Pooled sessions are shared by origin: one run of an origin at a time.
  OriginRunLocks::Guard guard;
  // The key comes from the adapter's target, not the parameter, since an existing adapter carries
  // its own. An empty key means there is no origin to share, and the run goes ahead without a
  // lock.
  if (const std::string key = normalizeOriginKey(adapter->target.Origin); !key.empty()) {
    auto acquired = runtime.originRuns().Acquire(ctx, key);
    if (!acquired) {
      run.outcome.error = acquired.error();
      return run;
    }
    guard = std::move(*acquired);
  }
  sr::Runtime interpreter{.clock = &clock};
  run.outcome = interpreter.Execute(ctx, *adapter, definition, operation_id, policy);
  // Given up as soon as the interpreter has finished, so another run of the origin need not wait
  // while the extracted data is shaped.
  guard.Release();
  // A browser that went away during the run is the run's one cause, whichever step (or
  // locator attempt, or wait) met it.
  if (run.outcome.error &&
      (run.outcome.error->Is(webautomation::kErrBrowserExited) ||
       (adapter->session && adapter->session->browser() && adapter->session->browser()->BrowserExited()))) {
    // The adapter, the trace and the outcome get the same code, so a reader of any one of them
    // sees the same cause in place of the step error that happened to surface first.
    adapter->lastErrorCode = std::string(webautomation::kErrBrowserExited);
    run.outcome.trace.error_code = adapter->lastErrorCode;
    run.outcome.error = base::Error(adapter->lastErrorCode);
  }

  if (!run.outcome.error && adapter->hasConfiguredContract && adapter->contract.contract_kind == kKindQuery) {
    // Shaping works on a copy: if it fails, the adapter still holds the data as it was extracted.
    json::Object shaped = adapter->extractedData;
    if (auto st = FilterAndShapeQueryOutput(adapter->contract, adapter->normalizedInput,
                                            shaped.empty() ? nullptr : &shaped);
        !st) {
      // The adapter gets the general verification code, while the outcome keeps the specific error
      // that the filter returned.
      adapter->lastErrorCode = std::string(kQueryVerificationFailed);
      run.outcome.error = st.error();
      return run;
    }
    adapter->extractedData = std::move(shaped);
    // For a query, a successful filter and shape is what counts as the verified postcondition, so
    // this is set only after it.
    adapter->postconditionVerified = true;
  }
  return run;
}

// Starts from a fresh adapter and keeps just the outcome; callers that need the adapter or their
// own clock use executeWebCandidateWithExtras.
sr::ExecutionOutcome ReplayWebCandidate(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                        const sr::Definition& definition, std::string_view operation_id,
                                        const webReplayTarget& target) {
  return executeWebCandidateWithExtras(ctx, runtime, definition, operation_id, target, nullptr).outcome;
}

// Looks for the written record on the page and reports a result only when it is positively
// verified. A lock, session or step failure gives the same empty result as a record that was not
// found, so an empty result must not be read as proof that the write did not happen.
PendingWriteCheck verifyPendingExecutionOnPage(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                               const sr::Definition& definition,
                                               const webReplayTarget& target,
                                               const CapabilityContract& contract,
                                               const NormalizedCapabilityInput& input,
                                               const ExecutionLedgerEntry& entry, const base::Clock& clock) {
  const std::string dir = (std::filesystem::path(runtime.webRuntimeDir()) / "verify_pending" /
                           shortID(definition.robot_id + ":" + timeText(clock)))
                              .string();
  // The check may borrow the origin's pooled session: never while a run uses it.
  OriginRunLocks::Guard guard;
  if (const std::string key = normalizeOriginKey(target.Origin); !key.empty()) {
    auto acquired = runtime.originRuns().Acquire(ctx, key);
    if (!acquired) return {};
    guard = std::move(*acquired);
  }
  auto acquired = AcquireWebSession(ctx, runtime, target, dir);
  if (!acquired) return {};
  WebSession& session = *acquired->session;
  const json::Object* params = target.Parameters ? &*target.Parameters : nullptr;
  // Pooling needs both the keep-open parameter and an origin to file the session under.
  const bool pooled = keepBrowserOpen(params) && !target.Origin.empty();
  if (pooled) StoreReusableWebSession(&runtime, target.Origin, acquired->session);

  // The navigation result is dropped on purpose of the flow: the record check below is the one
  // that decides.
  if (!contract.target_page_url.empty()) {
    (void)session.ExecuteProgrammaticStep(ctx, json::Object{{"target_page_url", contract.target_page_url}},
                                          "invoke",
                                          json::Object{{"step_kind", "navigation"},
                                                       {"step_title", "进入目标页核实待确认请求"},
                                                       {"target_page_url", contract.target_page_url}},
                                          "", false);
  }
  // The request as recorded with the ledger entry wins over the input passed in, so the page is
  // compared with what was submitted then.
  const NormalizedCapabilityInput& effective = entry.request_snapshot ? *entry.request_snapshot : input;
  const StringMap& business_key =
      effective.business_key.empty() ? entry.business_key : effective.business_key;
  // Without a recorded identity, one is built from the key columns of the record as it was before
  // the write. With key columns "no" and "name" and a record where "no" is "A1" and "name" has
  // empty text, the identity becomes {no: A1}; absent and empty columns are left out so they
  // cannot act as match conditions.
  StringMap identity = entry.stable_identity;
  if (identity.empty() && !entry.before_record.empty()) {
    StringMap built;
    for (const std::string& column : contract.key_columns) {
      const json::Value* v = entry.before_record.Find(column);
      if (!v) continue;
      if (std::string text = valueText(*v); !text.empty()) built[column] = text;
    }
    if (!built.empty()) identity = std::move(built);
  }
  json::Object column_map;
  for (const auto& [k, v] : contract.BusinessKeyColumnMap()) column_map.Set(k, v);
  json::Array server_columns(contract.verification_rule.required_server_id_columns.begin(),
                             contract.verification_rule.required_server_id_columns.end());
  json::Array expected;
  for (const StringMap& m : BuildExpectedFieldsForVerification(
           contract, effective, entry.before_record.empty() ? nullptr : &entry.before_record)) {
    expected.emplace_back(stringMapObject(m));
  }
  // The step gets every clue at once: identity, receipt and business key to find the row, expected
  // fields to compare it with.
  const json::Object args{{"step_kind", "verify_record"},
                          {"step_title", "回读核实待确认请求结果"},
                          {"stable_identity", stringMapObject(identity)},
                          {"commit_receipt", stringMapObject(entry.commit_receipt)},
                          {"business_key", stringMapObject(business_key)},
                          {"business_key_column_map", std::move(column_map)},
                          {"required_server_id_columns", std::move(server_columns)},
                          {"expected_fields", std::move(expected)},
                          {"max_pages", 20}};
  WebStepOutcome step = session.ExecuteProgrammaticStep(ctx, json::Object{{"step_kind", "verify_record"}},
                                                        "invoke", args, "", false);
  // A step that ran without error is not enough; its output must also carry the verified flag as
  // true.
  const bool verified = !step.error && boolValue(step.output.Find("postcondition_verified"));
  // Closed whether or not the record was verified. The step's output is held by value, so it
  // outlives the session.
  if (!pooled) (void)session.Close();
  if (!verified) return {};
  return PendingWriteCheck{std::move(step.output), true};
}

// --- paused runs ---

std::chrono::steady_clock::time_point pendingDeadline(const base::Context& ctx,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration fallback) {
  // The context's deadline wins even when it is later than the fallback. With now at 100 s and a
  // fallback of 300 s, a context deadline of 160 s gives 160 s, and no deadline gives 400 s.
  if (auto d = ctx.Deadline()) return *d;
  return now + fallback;
}

namespace {
// A paused run's browser is closed when it goes, unless the pool keeps it for its origin.
void releasePending(NativeSoftwareRobotRuntime& runtime, pendingWebInteraction& p) {
  // The session is compared by pointer with the one pooled for its origin: only that very session
  // stays open, and another one for the same origin is closed.
  if (!p.adapter || !p.adapter->session) return;
  const std::string key = normalizeOriginKey(p.adapter->target.Origin);
  if (key.empty() || runtime.pooledSession(key) != p.adapter->session) (void)p.adapter->session->Close();
}
}  // namespace

void NativeSoftwareRobotRuntime::storePendingInteraction(std::string id, pendingWebInteraction pending) {
  std::lock_guard lock(interaction_mu_);
  pending_interactions_.insert_or_assign(std::move(id), std::move(pending));
}

// Removes the entries whose time is up, closes their browsers and returns how many there were.
size_t NativeSoftwareRobotRuntime::expirePendingInteractions(std::chrono::steady_clock::time_point now) {
  std::vector<pendingWebInteraction> gone;
  {
    std::lock_guard lock(interaction_mu_);
    for (auto it = pending_interactions_.begin(); it != pending_interactions_.end();) {
      // A deadline equal to now has already expired.
      if (it->second.deadline <= now) {
        // Moved out before the erase, which destroys the map's entry; erase then returns the next
        // valid iterator.
        gone.push_back(std::move(it->second));
        it = pending_interactions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Browsers are closed outside the lock: a close may take a while.
  for (pendingWebInteraction& p : gone) releasePending(*this, p);
  return gone.size();
}

// Hands a paused run to the caller exactly once: the entry leaves the map, so a second take of the
// same id gives nullopt. Expired entries are swept first, so a late caller gets nullopt too. The
// sweep locks interaction_mu_ itself and therefore has to come before the lock here.
std::optional<pendingWebInteraction> NativeSoftwareRobotRuntime::takePendingInteraction(
    std::string_view id, std::chrono::steady_clock::time_point now) {
  (void)expirePendingInteractions(now);
  std::lock_guard lock(interaction_mu_);
  auto it = pending_interactions_.find(id);
  if (it == pending_interactions_.end()) return std::nullopt;
  pendingWebInteraction p = std::move(it->second);
  pending_interactions_.erase(it);
  return p;
}

// Counts what is in the map, including entries past their deadline that no sweep has removed yet.
size_t NativeSoftwareRobotRuntime::pendingInteractionCount() const {
  std::lock_guard lock(interaction_mu_);
  return pending_interactions_.size();
}

}  // namespace apps::marrowfin::domain::localcapability
