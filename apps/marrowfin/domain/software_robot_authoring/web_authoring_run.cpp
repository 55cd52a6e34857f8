// Author: one web authoring run, from the request checks to the checked proposal.
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_run.h"

#include <filesystem>
#include <map>
#include <memory>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/software_robot_authoring/tool_arguments.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_texts.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_proposal_compiler.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "software_robot/authoring.h"
#include "software_robot/compiler.h"
#include "software_robot/validate.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace fs = std::filesystem;
namespace rec = softwarerobotrecording;
namespace sr = software_robot;
namespace web = webautomation;
namespace cx = veskcore::codexappserver;
using veskcore::skill::Dispatch;
using veskcore::skill::Result;

namespace {

// Bounds only the wait for the first page; the caller's context is passed along with it.
constexpr std::chrono::seconds kInitialPageReady{30};

// One clock stamps the start, stop and abort of a recording.
base::Timestamp nowUTC() { return base::Timestamp::Now(base::RealClock()); }

// Tear-down in the run's order: the Codex client, the browser, then the recording's
// abort unless the run was answered "success". Outcomes are ignored.
struct authoringCleanup {
  // Borrowed, not owned. It is used only when recording is true, and Author sets that after
  // checking the store for null and starting the recording.
  rec::Store* store = nullptr;
  std::string recording_id, enterprise, user;
  // Together these decide the abort: recording turns true once Start has succeeded, completed only
  // when the answer is ready.
  bool recording = false, completed = false;
  std::shared_ptr<web::Session> browser;
  std::shared_ptr<cx::Client> client;

  // Runs on every return from Author after the object is built, so the error paths need no
  // tear-down of their own. Members not yet set are skipped: if the browser fails to start, both
  // pointers are null and only the recording is aborted.
  ~authoringCleanup() {
    if (client) (void)client->Close();
    if (browser) (void)browser->Close();
    if (recording && !completed)
      (void)store->Abort(recording_id, enterprise, user, kAuthoringAbortReason, nowUTC());
  }
};

}  // namespace

// Narrows the request's source in three steps: the artifact must match, its report must fit the
// request, and the capability must be among the report's candidates. Each step fails with its own
// error, whose text Author passes on as the detail.
base::Result<selectedExplorationCapability> resolveExplorationSource(rec::Store* store,
                                                                     const std::string& enterprise_code,
                                                                     const std::string& user_id,
                                                                     const sr::AuthoringRequest& request) {
  if (!store || !request.exploration_source) return base::Fail(sr::kAuthoringExplorationSourceRequired);
  const sr::ExplorationSource& source = *request.exploration_source;
  auto artifacts = store->ListDerivedArtifacts(enterprise_code, user_id, kSystemExplorationReportArtifact);
  if (!artifacts) return base::Fail(artifacts.error());
  // Points into the artifacts list, which therefore has to stay alive until the report is decoded.
  // Recording id and report ref must both match, and the first such artifact wins.
  const rec::DerivedArtifact* found = nullptr;
  for (const rec::DerivedArtifact& a : *artifacts) {
    if (a.session_id == source.recording_id && a.artifact_ref == source.report_ref) {
      found = &a;
      break;
    }
  }
  if (!found) return base::Fail(kAuthoringExplorationReportNotFound);
  systemExplorationReport report;
  // Decoding comes first because the other two tests read the fields it fills. The origin test
  // keeps a report made for one site from serving a request for another.
  if (!json::DecodeInto(found->content.text, report) || report.Schema != kSystemExplorationReportSchema ||
      report.TargetOrigin != request.target_origin) {
    return base::Fail(kAuthoringExplorationReportMismatch);
  }
  for (const systemCapabilityCandidate& c : report.CapabilityCandidates) {
    if (c.CapabilityID != source.capability_id) continue;
    // Coverage, scope and remaining frontier describe the whole report, so they come from there
    // and not from the candidate. Evidence shrinks to a count: three refs become 3. The cast is
    // needed because brace initialization doesn't allow narrowing from an unsigned size.
    return selectedExplorationCapability{.CapabilityID = c.CapabilityID,
                                         .Name = c.Name,
                                         .Category = c.Category,
                                         .Description = c.Description,
                                         .EntryStateIDs = c.EntryStateIDs,
                                         .RequiredParameters = c.RequiredParameters,
                                         .Risk = c.Risk,
                                         .Status = c.Status,
                                         .EvidenceCount = static_cast<int64_t>(c.EvidenceRefs.size()),
                                         .CoverageStatus = report.CoverageStatus,
                                         .ExplorationScope = report.ExplorationScope,
                                         .RemainingFrontier = report.RemainingFrontier};
  }
  return base::Fail(kAuthoringExplorationCapabilityMissing);
}

// Makes the checks that need no browser or model first, then opens the recording, the browser and
// the Codex client in that order. A refused request, source, target kind or approval thus leaves
// no recording behind. Later failures return at once and leave the undoing to the cleanup object.
Result Service::Author(const base::Context& ctx, const Dispatch& given) const {
  // The dispatch reference may point into this optional, so it must live as long as the reference
  // is used.
  std::optional<Dispatch> own;
  const Dispatch& dispatch = withRunDispatchID(given, own);
  if (!recordings_) return failedToolResult(kAuthoringNotReady);
  const json::Object arguments = dispatch.arguments.value_or(json::Object{});
  sr::AuthoringRequest request;
  if (!transcode(arguments, request) || !sr::ValidateAuthoringRequest(request))
    return failedToolResult(sr::kAuthoringRequestInvalid);
  const json::Object parameters = request.demonstration_parameters.value_or(json::Object{});
  // Definitions are read from the raw arguments, then checked against the demonstration parameters
  // before the loop or the proposal compiler sees them.
  auto definitions = decodeWebParameterDefinitions(arguments.Find("parameter_definitions"));
  if (!definitions || !validateWebParameterDefinitions(parameters, *definitions))
    return failedToolResult(kAuthoringParameterDefinitionsInvalid);
  auto capability =
      resolveExplorationSource(recordings_, dispatch.enterprise_code, dispatch.user_id, request);
  if (!capability) return failedToolResult(kAuthoringExplorationSourceInvalid, capability.error().text());
  if (request.target_kind != sr::kPlatformWeb)
    return failedToolResult(kAuthoringTargetNotSupported, kWindowsAIAuthoringNotReady);
  // An absent or blank start_url falls back to the target origin, so "  " opens the same page as
  // no value at all.
  std::string start_url = trimmedArgument(parameters, "start_url");
  if (start_url.empty()) start_url = request.target_origin;
  // An id alone is not enough: both flags must be true as well. The id then becomes the
  // recording's authorization receipt.
  const std::string interaction = trimmedArgument(arguments, "authorization_interaction_id");
  if (interaction.empty() || !argumentIsTrue(arguments, "approved") ||
      !argumentIsTrue(arguments, "authorization_verified"))
    return failedToolResult(kAuthoringNotAuthorized);

  // For enterprise "ent", user "u" and dispatch "d1", the text given to shortID is "ent:u:d1". The
  // resulting id names the recording, the browser's runtime directory and the Codex workspace,
  // which ties the three together.
  const std::string recording_id =
      "software-robot-ai-" +
      shortID(dispatch.enterprise_code + ":" + dispatch.user_id + ":" + dispatch.dispatch_id);
  // Shared by the browser's evidence refs and the bundle ref in the result, so both point under
  // the same recording.
  const std::string evidence_prefix = std::string(sr::kRecordingRefPrefix) + recording_id;
  const rec::TargetScope scope{.native_window = 0,
                               .process_id = 0,
                               .authorization_receipt = interaction,
                               .kind = "web",
                               .origin = request.target_origin,
                               .target_grant_id = request.target_grant_id};
  // Built before Start with recording still false, so a failed Start does not abort a recording
  // this run never opened. It is also declared ahead of the collector and runner, and so is
  // destroyed after them.
  authoringCleanup run{.store = recordings_,
                       .recording_id = recording_id,
                       .enterprise = dispatch.enterprise_code,
                       .user = dispatch.user_id};
  if (auto started = recordings_->Start(recording_id, dispatch.enterprise_code, dispatch.user_id,
                                        dispatch.task_id, "web://" + request.target_origin, scope, nowUTC());
      !started) {
    return failedToolResult(kAuthoringRecordingStartFailed, started.error().text());
  }
  // From here on, a return before completed is set aborts the recording.
  run.recording = true;

  // The browser gets the request's origin, policy and side-effect grant too, so it can refuse an
  // action that the decision check let through.
  auto browser = web::Session::Start(
      ctx,
      web::Config{.BrowserExecutable = config_.BrowserExecutable,
                  .RuntimeDirectory =
                      (fs::path(config_.RuntimeDirectory) / "authoring" / recording_id / "browser").string(),
                  .StartURL = start_url,
                  .TargetGrantID = request.target_grant_id,
                  .AllowedOrigin = request.target_origin,
                  .SideEffectPolicy = request.side_effect_policy,
                  .SideEffectGrantID = request.side_effect_grant_id,
                  .EvidenceRefPrefix = evidence_prefix,
                  .Headless = false});
  if (!browser) return failedToolResult(kAuthoringBrowserNotReady, browser.error().text());
  // Handed to the cleanup before the next step that can fail, so each later return closes the
  // browser. The client is treated the same way below.
  run.browser = std::shared_ptr<web::Session>(std::move(*browser));
  receiptCollector collector(recordings_, run.browser, recording_id, dispatch.enterprise_code,
                             dispatch.user_id, scope);
  if (auto ready = run.browser->WaitForReady(ctx, request.target_grant_id, kInitialPageReady); !ready)
    return failedToolResult(kAuthoringInitialPageNotReady, ready.error().text());
  // Comes after the readiness wait, so the loop's starting view is not taken from a page still
  // loading.
  auto initial = collector.handle(
      ctx, {.Tool = "web_observe", .Arguments = json::Object{{"target_grant_id", request.target_grant_id}}});
  if (!initial) return failedToolResult(kAuthoringInitialObservationFailed, initial.error().text());

  const fs::path workdir = fs::path(config_.WorkspaceDirectory) / "authoring" / recording_id;
  std::error_code ec;
  fs::create_directories(workdir, ec);
  // Permissions are set only if the directory exists, and both calls report through the same error
  // code, so one test below covers both. Replacing the mode leaves access to the owner alone.
  if (!ec) fs::permissions(workdir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return failedToolResult(kAuthoringCodexWorkspaceFailed, ec.message());
  auto client = openCodexClientWithMode(ctx, workdir.string(), /*connect_only=*/false);
  if (!client) return failedToolResult(kAuthoringCodexNotReady, client.error().text());
  run.client = std::move(*client);
  if (auto st = run.client->Initialize(ctx); !st)
    return failedToolResult(kAuthoringCodexInitializeFailed, st.error().text());
  // No tools are registered on the thread; browser actions run through the collector given to the
  // loop. The model name may be empty here, which is why the result later reports the thread's
  // model and not the requested one.
  auto thread =
      run.client->StartThreadDetailed(ctx, {.Model = trimmedArgument(arguments, "model"),
                                            .WorkingDirectory = workdir.string(),
                                            .BaseInstructions = std::string(kWebAuthoringInstructions),
                                            .DeveloperInstructions = {},
                                            .ServiceName = std::string(kWebAuthoringServiceName),
                                            .Tools = {}});
  if (!thread) return failedToolResult(kAuthoringCodexThreadFailed, thread.error().text());

  clientTurnRunner runner(*run.client);
  // Capability and first observation are moved in and must not be read afterwards. Request and
  // definitions are not moved, because the proposal compiler needs them again.
  auto loop = runWebDecisionLoop(ctx, config_, &runner, thread->ID, &collector,
                                 {.Request = request,
                                  .Definitions = *definitions,
                                  .Capability = std::move(*capability),
                                  .InitialObservation = std::move(*initial)});
  if (!loop) return failedToolResult(kAuthoringDecisionFailed, loop.error().text());

  // Read once after the loop has ended, so the proposal and the result rest on the same list.
  const std::vector<sr::ExecutedToolReceipt> receipts =
      collector.Receipts().value_or(std::vector<sr::ExecutedToolReceipt>{});
  // The proposal is built from the receipts of executed tools, not from the text of the model's
  // turns.
  auto proposal = compileWebProposal(*definitions, receipts, request);
  if (!proposal) return failedToolResult(sr::kAuthoringProposalInvalid, proposal.error().text());
  // Validation precedes finalizing, so an invalid definition never reaches that step. Its issues
  // are returned as JSON behind a prefix, or as "[]" if they can't be encoded.
  if (const sr::DefinitionValidation v = sr::ValidateDefinition(proposal->definition); !v.valid) {
    auto issues = json::Encode(v.issues);
    return failedToolResult(sr::kAuthoringProposalInvalid, std::string(kCompilerDefinitionInvalidPrefix) +
                                                               (issues ? *issues : std::string("[]")));
  }
  if (auto sealed = sr::FinalizeCompilerProposal(*proposal); !sealed)
    return failedToolResult(sr::kAuthoringProposalInvalid, sealed.error().text());

  // Converts the turns to the type the shared totals function takes. Messages stay empty because
  // only usage is summed, and a turn without usage contributes an empty object.
  std::vector<ExplorationReasoningTurn> usage_turns;
  for (const cx::TurnResult& t : loop->Turns) {
    usage_turns.push_back({.TurnID = t.TurnID,
                           .Status = t.Status,
                           .ErrorMessage = {},
                           .FinalMessage = {},
                           .Usage = t.Usage.value_or(json::Object{})});
  }
  json::Object usage;
  for (const auto& [key, n] : explorationUsageTotals(usage_turns)) usage.Set(key, n);

  // Must precede the result, which takes its evidence hash from the stopped recording.
  auto stopped = recordings_->Stop(recording_id, dispatch.enterprise_code, dispatch.user_id, nowUTC());
  if (!stopped) return failedToolResult(kAuthoringRecordingStopFailed, stopped.error().text());
  // The turn id is that of the last turn; the empty test guards back(), which is undefined on an
  // empty vector.
  sr::AuthoringResult result{.schema = std::string(sr::kAuthoringResultSchema),
                             .status = std::string(sr::kAuthoringStatusRecorded),
                             .recording_id = recording_id,
                             .evidence_bundle_ref = evidence_prefix + "/session.json",
                             .evidence_content_hash = stopped->content_hash,
                             .codex_thread_id = thread->ID,
                             .codex_turn_id = loop->Turns.empty() ? std::string() : loop->Turns.back().TurnID,
                             .provider = thread->ModelProvider,
                             .model = thread->Model,
                             .usage = std::move(usage),
                             .tool_receipts = receipts,
                             .proposal = std::move(*proposal)};
  if (auto st = sr::ValidateAuthoringResult(result); !st)
    return failedToolResult(sr::kAuthoringResultInvalid, st.error().text());
  json::Object answer;
  if (auto st = transcode(result, answer); !st)
    return failedToolResult(sr::kAuthoringResultInvalid, st.error().text());
  // Set last, after the result has been validated and encoded, so a failure in either still leads
  // to the abort.
  run.completed = true;
  return Result{.status = "success", .result = std::move(answer), .error_code = {}, .error_message = {}};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
