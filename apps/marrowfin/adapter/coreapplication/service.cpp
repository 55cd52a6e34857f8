/*
 * Builds the robot service and answers the calls that need no more than its own state. New opens
 * two stores, sets up the native runtime and the authoring service, and hands them to one Service;
 * a store that fails to open leaves an error behind instead of stopping the build. Execute passes
 * these parts on to the local capability layer, while live exploration turns go through
 * hostedAuthoringService, which converts between two sets of record types. Before Author or
 * Explore runs, the wrapper asks the Service whether the arguments match a filed web grant. The
 * grant maps and recording slots are shared state, read here under their mutexes.
 */
#include "apps/marrowfin/adapter/coreapplication/service.h"

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/text.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;
using apps::marrowfin::domain::softwarerobotrecording::Store;
namespace defstore = apps::marrowfin::domain::softwarerobotstore;
namespace sra = apps::marrowfin::domain::software_robot_authoring;

namespace {

// A live turn's output in the controller's records: the same JSON keys on both sides.
base::Result<LiveExplorationTurnOutput> asControllerTurn(base::Result<sra::LiveExplorationTurnOutput> turn) {
  // A failed turn passes its error on unchanged; the conversion below runs only for a turn that
  // succeeded.
  if (!turn) return base::Fail(turn.error());
  // The two turn types are distinct, so the value travels through JSON instead of member by
  // member. A key renamed on one side only would still compile, so both types have to be changed
  // together.
  auto value = json::ToValue(*turn);
  if (!value) return base::Fail(value.error());
  LiveExplorationTurnOutput out;
  if (auto st = json::FromValue(*value, out); !st) return base::Fail(st.error());
  return out;
}

// The authoring service as the application reaches it: the robot tools, the readiness
// report and the live explorer.
class hostedAuthoringService final : public lc::SoftwareRobotAuthoringAdapter,
                                     public lc::softwareRobotExplorationAdapter,
                                     public softwareRobotAuthoringReadinessReporter,
                                     public softwareRobotLiveAuthoringExplorer {
 public:
  hostedAuthoringService(const Service* app, std::shared_ptr<const sra::Service> authoring)
      : app_(app), authoring_(std::move(authoring)) {}

  // Author trusts "authorization_verified" as Explore does.
  veskcore::skill::Result Author(const base::Context& ctx, const veskcore::skill::Dispatch& d) override {
    // The dispatch arrives const, so the argument is erased through a copy and the copy is what
    // gets forwarded.
    veskcore::skill::Dispatch bound = d;
    // The enterprise and user come from the dispatch, not from the arguments, so the arguments
    // cannot choose whose grant they are matched against. A failed match does not refuse the call:
    // the authoring service still runs, only without the key.
    if (bound.arguments && !app_->authoringGrantBound(*bound.arguments, d.enterprise_code, d.user_id))
      bound.arguments->Erase("authorization_verified");
    return authoring_->Author(ctx, bound);
  }
  veskcore::skill::Result Repair(const base::Context& ctx, const veskcore::skill::Dispatch& d) override {
    return authoring_->Repair(ctx, d);
  }
  // Explore trusts "authorization_verified"; only the grant binding may set it. An entry
  // that did not bind a grant of this caller for this origin loses a value it brought.
  veskcore::skill::Result Explore(const base::Context& ctx, const veskcore::skill::Dispatch& d) override {
    veskcore::skill::Dispatch bound = d;
    // The exploration check is stricter than the one in Author: it accepts only a grant whose
    // policy is "stop_before_commit". A dispatch without arguments has nothing to erase and goes
    // straight through.
    if (bound.arguments && !app_->explorationGrantBound(*bound.arguments, d.enterprise_code, d.user_id))
      bound.arguments->Erase("authorization_verified");
    return authoring_->Explore(ctx, bound);
  }
  base::Result<LiveExplorationTurnOutput> StartLiveExploration(
      const base::Context& ctx, const LiveExplorationStartRequest& r) override {
    // The step and state limits have different names on the two sides: MaxSteps becomes
    // MaximumSteps and MaxStates becomes MaximumStates. A field added to the controller's request
    // reaches the authoring service only if it is also copied here.
    sra::LiveExplorationStartRequest in{.ExplorationID = r.ExplorationID,
                                        .EnterpriseCode = r.EnterpriseCode,
                                        .UserID = r.UserID,
                                        .TargetOrigin = r.TargetOrigin,
                                        .StartURL = r.StartURL,
                                        .ExplorationScope = r.ExplorationScope,
                                        .Parameters = r.Parameters,
                                        .ParameterDefinitions = {},
                                        .MaximumSteps = r.MaxSteps,
                                        .MaximumStates = r.MaxStates};
    // The definitions are rebuilt one by one, in their original order, and carry just the name and
    // description across.
    for (const auto& d : r.ParameterDefinitions)
      in.ParameterDefinitions.push_back({.Name = d.Name, .Description = d.Description});
    return asControllerTurn(authoring_->StartLiveExploration(ctx, in));
  }
  base::Result<LiveExplorationTurnOutput> StepLiveExploration(const base::Context& ctx,
                                                              const std::string& id) override {
    return asControllerTurn(authoring_->StepLiveExploration(ctx, id));
  }
  base::Result<LiveExplorationTurnOutput> ResumeLiveExploration(const base::Context& ctx,
                                                                const std::string& id) override {
    return asControllerTurn(authoring_->ResumeLiveExploration(ctx, id));
  }
  base::Result<LiveExplorationTurnOutput> GuideLiveExploration(
      const base::Context& ctx, const LiveExplorationGuideRequest& r) override {
    return asControllerTurn(authoring_->GuideLiveExploration(ctx, {.ExplorationID = r.ExplorationID,
                                                                   .RecordingID = r.RecordingID,
                                                                   .EnterpriseCode = r.EnterpriseCode,
                                                                   .UserID = r.UserID,
                                                                   .TargetOrigin = r.TargetOrigin,
                                                                   .StartURL = r.StartURL,
                                                                   .ExplorationScope = r.ExplorationScope,
                                                                   .ExpertGuidance = r.ExpertGuidance}));
  }
  base::Result<LiveExplorationTurnOutput> RefreshLiveExploration(const base::Context& ctx,
                                                                 const std::string& id) override {
    return asControllerTurn(authoring_->RefreshLiveExploration(ctx, id));
  }
  base::Result<LiveExplorationTurnOutput> SkipLiveExplorationFrontier(const base::Context& ctx,
                                                                      const std::string& id) override {
    return asControllerTurn(authoring_->SkipLiveExplorationFrontier(ctx, id));
  }
  base::Result<LiveExplorationReportOutput> FinishLiveExploration(const base::Context& ctx,
                                                                  const std::string& id) override {
    // Only the report body is turned into a JSON value; its id, reference and hash are copied as
    // they are. This output has its own shape, so asControllerTurn cannot be used for it.
    auto finished = authoring_->FinishLiveExploration(ctx, id);
    if (!finished) return base::Fail(finished.error());
    auto report = json::ToValue(finished->Report);
    if (!report) return base::Fail(report.error());
    return LiveExplorationReportOutput{.RecordingID = finished->RecordingID,
                                       .ReportRef = finished->ReportRef,
                                       .ReportHash = finished->ReportHash,
                                       .Report = std::move(*report)};
  }
  softwareRobotAuthoringReadiness Readiness() const override {
    // Asked afresh on each call and not cached in this wrapper, so the answer is the authoring
    // service's current one.
    const sra::Readiness r = authoring_->Readiness();
    return {.Ready = r.Ready,
            .BrowserReady = r.BrowserReady,
            .ExplorationProviderReady = r.ExplorationProviderReady,
            .ExplorationProviderID = r.ExplorationProviderID,
            .CodexReady = r.CodexReady,
            .ReasonCodes = r.ReasonCodes};
  }

 private:
  const Service* app_;  // owns this object
  std::shared_ptr<const sra::Service> authoring_;
};

}  // namespace

// Stores its two arguments and opens nothing. The stores, runtime, authoring service and decider
// stay null until New fills them in.
Service::Service(Config c, HostResources h) : cfg(std::move(c)), host(std::move(h)) {}
// Held confirmation cards are keyed by the service's address; a later service at the same
// address must not find this one's cards.
Service::~Service() { dropMCPConfirmations(*this); }

std::shared_ptr<Service> New(Config cfg, HostResources host) {
  // The configuration is copied because the rest of this function still reads it. The host is
  // moved, so from here on it must be read through svc->host.
  auto svc = std::shared_ptr<Service>(new Service(cfg, std::move(host)));
  // On failure the definitions pointer stays null and the error is kept, so start-up continues and
  // callers can look at storeInitError.
  if (auto store = defstore::Store::New(softwareRobotDefinitionStatePath(cfg)); store) {
    svc->softwareRobotDefinitions = std::move(*store);
  } else {
    svc->softwareRobotStoreInitErr = store.error();
  }
  const fs::path runtime_dir(cfg.RuntimeDir);
  // Handled like the definition store, but with its own error, so one store can fail while the
  // other stays usable.
  if (auto rec = Store::New(runtime_dir / "data" / "software_robot_recordings"); rec) {
    svc->softwareRobotRecordings = std::move(*rec);
  } else {
    svc->softwareRobotRecordingInitErr = rec.error();
  }
  lc::NativeRuntimeOptions options;
  options.bridge_transport = svc->host.Native;
  options.runtime_dir = std::string(base::TrimSpace(cfg.RuntimeDir));
  svc->softwareRobotRuntime = std::make_shared<lc::NativeSoftwareRobotRuntime>(std::move(options));
  svc->softwareRobotRuntime->ConfigureWeb(cfg.SoftwareRobotBrowser,
                                          (runtime_dir / "software_robot").string());
  // The authoring service: the host's Codex functions (its cloud POST for Codex, else
  // its general one, so the bridge is always available) and one exploration provider
  // over the same configuration and resources.
  auto codex = std::make_shared<sra::CodexResources>();
  // The endpoint flag and Open come only from the host's Codex resources; CloudPost is the one
  // function here with a fallback.
  codex->EndpointConfigured = svc->host.Codex.EndpointConfigured;
  codex->Open = svc->host.Codex.Open;
  // The Codex-specific function wins when both are set. If neither is set, the block is skipped
  // and CloudPost is not assigned.
  if (CloudPostFn post = svc->host.Codex.CloudPost ? svc->host.Codex.CloudPost : svc->host.CloudPost) {
    // Bridges two signatures: the path becomes an owned string and the response reference becomes
    // a pointer. The function is captured by value because the local one is gone once this block
    // ends, while the lambda is called later.
    codex->CloudPost = [post](const base::Context& ctx, std::string_view path, const json::Value& request,
                              json::Value& response) {
      return post(ctx, std::string(path), request, &response);
    };
  }
  const sra::Config authoring_cfg{
      .CodexExecutable = cfg.CodexExecutable,
      .BrowserExecutable = cfg.SoftwareRobotBrowser,
      .RuntimeDirectory = (runtime_dir / "software_robot").string(),
      .WorkspaceDirectory = (runtime_dir / "codex_app_server" / "workspaces").string()};
  // The exploration provider and the authoring service share this one object, seen as const by
  // both.
  std::shared_ptr<const sra::CodexResources> shared_codex = codex;
  // The recording store is lent as a raw pointer, or as null when it failed to open. The Service
  // declares its authoring and decider members after the store, so they are destroyed first; keep
  // that order, since the borrowed pointer depends on it.
  auto authoring = std::make_shared<const sra::Service>(
      authoring_cfg, svc->softwareRobotRecordingInitErr ? nullptr : svc->softwareRobotRecordings.get(),
      std::make_shared<sra::codexExplorationProvider>(authoring_cfg, shared_codex), shared_codex);
  // Has to come before the next statement, which moves the authoring pointer away and would leave
  // the decider with null.
  svc->setOrchestrationDecider(orchestrationDeciderOf(authoring));
  // The wrapper gets a plain pointer to the Service. A shared pointer would form a cycle, as the
  // Service owns the wrapper, and neither would ever be freed.
  svc->setAuthoringService(std::make_shared<hostedAuthoringService>(svc.get(), std::move(authoring)));
  return svc;
}

bool Service::explorationGrantBound(const json::Object& arguments, const std::string& enterprise_code,
                                    const std::string& user_id) const {
  // A key that is absent or not a string reads as empty text, so it can equal only a grant field
  // that is itself empty.
  auto text = [&](std::string_view key) {
    const std::string* v = arguments.FindString(key);
    return v ? *v : std::string();
  };
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotWebGrantMu);
  // The id is trimmed before the lookup, so " g1 " finds the grant filed under "g1". The origin
  // and start URL below are compared exactly as given.
  const auto it = softwareRobotWebGrants.find(base::TrimSpace(text("target_grant_id")));
  if (it == softwareRobotWebGrants.end()) return false;
  // The reference points into the map's entry, so all its fields are read while the lock is still
  // held.
  const softwareRobotWebGrant& g = *it->second;
  // The expiry instant itself still counts as live: a grant expiring at 10:30:00 passes at exactly
  // 10:30:00 and fails at any later time.
  return g.AuthorBound && !at.After(g.ExpiresAt) && g.EnterpriseCode == enterprise_code &&
         g.UserID == user_id && g.SideEffectPolicy == kPolicyStopBeforeCommit &&
         g.Origin == text("target_origin") && g.StartURL == text("start_url");
}

bool Service::authoringGrantBound(const json::Object& arguments, const std::string& enterprise_code,
                                  const std::string& user_id) const {
  auto text = [](const json::Object& o, std::string_view key) {
    const std::string* v = o.FindString(key);
    return v ? *v : std::string();
  };
  // Here the start URL sits inside the nested demonstration parameters, unlike for exploration,
  // where it is a top-level argument.
  const json::Object* params = arguments.FindObject("demonstration_parameters");
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotWebGrantMu);
  const auto it = softwareRobotWebGrants.find(text(arguments, "target_grant_id"));
  if (it == softwareRobotWebGrants.end()) return false;
  const softwareRobotWebGrant& g = *it->second;
  // The policy must equal the one the arguments name instead of a fixed value: a grant with
  // "allow_scoped_commit" can pass here but never in explorationGrantBound. The null test on
  // params must stay ahead of the start URL comparison, which dereferences it.
  return g.AuthorBound && !at.After(g.ExpiresAt) && g.EnterpriseCode == enterprise_code &&
         g.UserID == user_id && g.Origin == text(arguments, "target_origin") &&
         g.SideEffectPolicy == text(arguments, "side_effect_policy") &&
         g.SideEffectGrantID == text(arguments, "side_effect_grant_id") && params &&
         g.StartURL == text(*params, "start_url");
}

// The host's callback may return newer values than those given at construction. The stores and
// runtime opened by New keep the paths they started with.
Config Service::currentConfig() const { return host.CurrentConfig ? host.CurrentConfig() : cfg; }

base::Timestamp Service::now() const {
  // Grant expiry and the sync timestamp both take their time from here, so a fake clock moves them
  // together.
  return base::Timestamp::Now(host.clock ? *host.clock : base::RealClock());
}

std::pair<veskcore::skill::Result, bool> Service::Execute(const base::Context& ctx,
                                                          const veskcore::skill::Dispatch& d) {
  // A store that failed to open is passed on as null. The second half of the returned pair comes
  // straight from this call.
  return lc::ExecuteWithAuthoringServices(ctx, d, softwareRobotDefinitions.get(), softwareRobotRuntime.get(),
                                          softwareRobotRecordings.get(), softwareRobotAuthoring.get());
}

std::vector<std::string> Service::Tools() const {
  // The list is fixed and does not depend on which stores opened or whether an authoring service
  // is set.
  return {"software_robot_codex_explore_system",
          "software_robot_codex_author",
          "software_robot_codex_repair",
          "software_robot_record_demonstration",
          "software_robot_normalize_evidence",
          "software_robot_validate_definition",
          "software_robot_replay_test",
          "software_robot_materialize_definition",
          "software_robot_replay_acceptance",
          "software_robot_finalize_execution",
          "software_robot_execute",
          "software_robot_check_readiness",
          "software_robot_resolve_definition"};
}

json::Value Service::EmptyCatalogSync(const std::string& enterprise_code, const std::string& user_id,
                                      const std::string& instance_code) {
  json::Object out;
  out.Set("schema", std::string(kCatalogSyncSchema));
  // Empty identity values are left out of the object instead of being written as empty strings,
  // whereas the three counts are always present as zero.
  if (!enterprise_code.empty()) out.Set("enterprise_code", enterprise_code);
  if (!user_id.empty()) out.Set("owner_user_id", user_id);
  if (!instance_code.empty()) out.Set("instance_code", instance_code);
  out.Set("catalog_count", 0);
  out.Set("installed_count", 0);
  out.Set("unchanged_count", 0);
  // If the time cannot be formatted, the key is still written, with an empty string.
  out.Set("completed_at", now().UTC().FormatRFC3339Nano().value_or(""));
  return out;
}

base::Result<json::Value> Service::SyncCatalog(const base::Context& ctx) {
  // Runs the same sync as SyncCatalogReport but drops the result object on failure; a caller that
  // needs it beside the error must use the other method.
  auto [result, st] = SyncSoftwareRobotCatalog(ctx);
  if (!st) return base::Fail(st.error());
  return json::Value(std::move(result));
}

std::pair<json::Value, base::Status> Service::SyncCatalogReport(const base::Context& ctx) {
  auto [result, st] = SyncSoftwareRobotCatalog(ctx);
  // Both halves are moved explicitly, because names from a structured binding are not moved out on
  // their own.
  return {json::Value(std::move(result)), std::move(st)};
}

Service::GrantCounts Service::grantCounts() const {
  GrantCounts c;
  {
    // Each map is counted under its own mutex, and the inner blocks release the first two before
    // the next is taken, so no two are held at once. The three counts may therefore come from
    // slightly different moments.
    std::lock_guard lock(softwareRobotRecorderMu);
    c.replay = softwareRobotReplayGrants.size();
  }
  {
    std::lock_guard lock(softwareRobotWebGrantMu);
    c.web = softwareRobotWebGrants.size();
  }
  std::lock_guard lock(softwareRobotRunGrantMu);
  c.run = softwareRobotRunGrants.size();
  return c;
}

bool Service::hasActiveRecording() const {
  std::lock_guard lock(softwareRobotRecorderMu);
  // Both slots are read under one lock, so a swap by setActiveRecording is seen either whole or
  // not at all.
  return softwareRobotActiveRecording.has_value() || softwareRobotActiveWebRecording.has_value();
}

void Service::setActiveRecording(std::optional<softwareRobotInteractiveRecording> native,
                                 std::optional<softwareRobotWebRecording> web) {
  // Replaces both slots together, and an empty optional clears its slot. Nothing here calls Cancel
  // or stores the Pending actions of a recording being replaced.
  std::lock_guard lock(softwareRobotRecorderMu);
  softwareRobotActiveRecording = std::move(native);
  softwareRobotActiveWebRecording = std::move(web);
}

}  // namespace apps::marrowfin::adapter::coreapplication
