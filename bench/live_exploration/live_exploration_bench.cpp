// The finish of a live exploration with 100 capability candidates (the explorer's own
// finish answers at once) beside its floor: FinalizeCompilerProposal and Install once for
// each of the same 100 definitions. Every iteration starts from an empty definition store,
// so both sides write the store file 100 times.
#include <benchmark/benchmark.h>

#include <memory>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/compiler.h"
#include "software_robot/model.h"

namespace {

namespace core = apps::marrowfin::adapter::coreapplication;

// Compares finishing an exploration session of 100 candidates with sealing and installing 100
// ready-made definitions. Both sides take their candidates from benchSession and their service
// from benchRig, which moves to a new runtime directory for each iteration while the timer is
// paused. The first side hands the whole session to finishLiveExploration; the second builds the
// definitions before its loop, so its timed part is the proposal, the seal, the envelope and the
// install.
constexpr int kCandidates = 100;

// Stands in for the live explorer with no browser behind it. FinishLiveExploration is the one
// method with a useful answer, and it gives the recording id that benchSession uses; the others
// return a failure, so a finish that came to depend on one of them would see an error instead of
// invented data.
class benchExplorer final : public core::softwareRobotLiveAuthoringExplorer {
 public:
  base::Result<core::LiveExplorationTurnOutput> StartLiveExploration(
      const base::Context&, const core::LiveExplorationStartRequest&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationTurnOutput> StepLiveExploration(const base::Context&,
                                                                    const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationTurnOutput> ResumeLiveExploration(const base::Context&,
                                                                      const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationTurnOutput> GuideLiveExploration(
      const base::Context&, const core::LiveExplorationGuideRequest&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationTurnOutput> RefreshLiveExploration(const base::Context&,
                                                                       const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationTurnOutput> SkipLiveExplorationFrontier(const base::Context&,
                                                                            const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<core::LiveExplorationReportOutput> FinishLiveExploration(const base::Context&,
                                                                        const std::string&) override {
    return core::LiveExplorationReportOutput{.RecordingID = "rec-bench"};
  }
};

core::liveExplorationSession benchSession() {
  core::liveExplorationSession s;
  s.ExplorationID = "explore-bench";
  s.RecordingID = "rec-bench";
  s.EnterpriseCode = "ent";
  s.UserID = "u1";
  s.TargetOrigin = "https://erp.example.test";
  s.StartURL = "https://erp.example.test/";
  s.SiteName = "企业ERP";
  s.Edges = {{.FromStateID = "s0", .ToStateID = "s1", .Tool = "web_authenticate"}};
  for (int i = 0; i < 10; ++i) {
    s.States.push_back({.StateID = "s" + std::to_string(i),
                        .URL = "https://erp.example.test/m" + std::to_string(i),
                        .Title = "模块" + std::to_string(i) + " - 企业ERP"});
  }
  static const char* kCategories[] = {"query", "create", "update", "delete"};
  // The index spreads the candidates over the four categories and ten states. Candidate 7, for
  // example, gets 7 % 4 = 3, so it is a "delete" with high risk, and 7 % 10 = 7 makes s7 its entry
  // state; a quarter of the candidates are high risk.
  for (int i = 0; i < kCandidates; ++i) {
    s.Capabilities.push_back({.CapabilityID = "cap." + std::to_string(i),
                              .Name = "能力" + std::to_string(i),
                              .Category = kCategories[i % 4],
                              .EntryStateIDs = {"s" + std::to_string(i % 10)},
                              .TriggerSelectors = {"button.open" + std::to_string(i)},
                              .BoundarySelectors = {"button.save"},
                              .RequiredParameters = {"名称", "编号"},
                              .Risk = i % 4 == 3 ? "high" : "low"});
  }
  return s;
}

struct benchRig {
  // Declared before svc, so the service is destroyed first and its runtime directory is still
  // there while it shuts down.
  base::testkit::TempDir dir{"livebench"};
  std::shared_ptr<core::Service> svc;
  int round = 0;
  void Fresh() {
    // The counter gives each service a subdirectory of its own under the one temporary folder:
    // "1", then "2", and so on. Reusing a directory would let definitions from the previous
    // iteration into the next one.
    core::Config cfg{.EnterpriseCode = "ent",
                     .UserID = "u1",
                     .RuntimeDir = (dir.path() / std::to_string(++round)).string()};
    svc = core::New(cfg, {});
  }
};

void BM_LiveExplorationFinish(benchmark::State& state) {
  benchRig rig;
  benchExplorer explorer;
  size_t installed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Fresh();
    // Built anew in each iteration and outside the timing, so a session that an earlier finish has
    // worked on is not used again.
    core::liveExplorationSession s = benchSession();
    state.ResumeTiming();
    auto items = core::finishLiveExploration(*rig.svc, base::Context::Background(), explorer, s);
    if (!items) state.SkipWithError("finish failed");
    installed = items ? items->size() : 0;
  }
  // Looks at the count from the last iteration; a failed finish sets it to 0 and so ends up here
  // too.
  if (installed != kCandidates) state.SkipWithError("not every candidate was installed");
}
BENCHMARK(BM_LiveExplorationFinish)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_LiveExplorationFinishFloor(benchmark::State& state) {
  benchRig rig;
  const core::liveExplorationSession s = benchSession();
  std::vector<software_robot::Definition> defs;
  for (int i = 0; i < kCandidates; ++i) {
    // The second argument is the candidate's place counted from 1, while the vector index counts
    // from 0: Capabilities[0] is built as number 1.
    auto def = core::buildDefinitionFromLiveCandidate(s, i + 1, s.Capabilities[i]);
    if (!def) return state.SkipWithError("a candidate did not build");
    defs.push_back(std::move(*def));
  }
  for (auto _ : state) {
    state.PauseTiming();
    rig.Fresh();
    // Read from the service's own clock while the timer is paused; all 100 envelopes of the
    // iteration then share this one time.
    const base::Timestamp at = rig.svc->now().UTC();
    state.ResumeTiming();
    for (const auto& def : defs) {
      software_robot::CompilerProposal proposal;
      proposal.schema = std::string(software_robot::kCompilerProposalSchema);
      proposal.definition = def;
      // The copied definition goes into the seal without a hash, and from here on the code reads
      // the hash from the sealed result.
      proposal.definition.content_hash.clear();
      proposal.inferences = {{.field_path = "transitions[0]",
                              .evidence_refs = std::vector<std::string>{"rec-bench"},
                              .confidence = 0.95}};
      auto sealed = software_robot::FinalizeCompilerProposal(proposal);
      if (!sealed) return state.SkipWithError("seal failed");
      // Braced initialisers are evaluated in the order written, so both hash fields copy
      // sealed->content_hash before the definition is moved out of sealed. Keep the move after
      // them.
      software_robot::DefinitionSyncEnvelope envelope{
          .schema = std::string(software_robot::kSyncEnvelopeSchema),
          .enterprise_code = "ent",
          .owner_user_id = "u1",
          .application_id = std::string(software_robot::kApplicationID),
          .application_version = "local",
          .workflow_id = std::string(software_robot::kWorkflowID),
          .workflow_version = 1,
          .workflow_content_hash = sealed->content_hash,
          .provider_policy_hash = sealed->content_hash,
          .definition = std::move(*sealed),
          .published_at = at,
          .authorized_at = at};
      if (!rig.svc->definitions()->Install(envelope, at)) return state.SkipWithError("install failed");
    }
  }
}
BENCHMARK(BM_LiveExplorationFinishFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
