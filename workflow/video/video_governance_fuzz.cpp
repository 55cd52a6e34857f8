// Fuzzes the governance runtime from one JSON object:
//   {"events":[...], "state":{...}, "request":{...}, "result":{...}, "metadata":{...}, "receipt":...}
// - events drive a new parent state over a built-in plan: a phase name advances, "stage:<code>"
//   records a deterministic output. A step that succeeds gives a valid state one revision on,
//   moved along the phase table; a settled parent never moves again; failing or canceling a
//   running parent always succeeds.
// - a decoded state that validates seals to itself; a request and result are classified and
//   recorded without crashing, and a recording that succeeds leaves a valid state.
// - a definition metadata object is re-bound; a re-bound definition reads back and re-binding
//   it again changes nothing.
// - a receipt is read as each of the four versions; at most one reading succeeds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/video/video_governance_execution_receipt.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_harness_stage_exchange.h"
#include "workflow/video/video_production_parent_state.h"

namespace {

namespace j = base::json;
using namespace workflow;

// The optional parts let one input exercise some targets and skip others. Events and the raw
// receipt have no optional; an empty value plays that role for them.
struct Input {
  std::vector<std::string> events{};
  std::optional<VideoProductionParentState> state{};
  std::optional<VideoHarnessStageRequest> request{};
  std::optional<VideoHarnessStageResult> result{};
  std::optional<j::Object> metadata{};
  j::RawJson receipt{};
  static constexpr auto JsonFields() {
    return j::Fields(j::Field("events", &Input::events), j::Field("state", &Input::state),
                     j::Field("request", &Input::request), j::Field("result", &Input::result),
                     j::Field("metadata", &Input::metadata), j::Field("receipt", &Input::receipt));
  }
};

// Builds text in the shape of a digest without hashing anything: Hash('1') is "sha256:" followed
// by 64 ones.
std::string Hash(char c) { return "sha256:" + std::string(64, c); }

// The plan is built and sealed once, on first use, and handed out by reference, so new states and
// phase advances are measured against the same content hash.
const VideoProductionParentStagePlan& Plan() {
  static const VideoProductionParentStagePlan plan = [] {
    VideoProductionParentStagePlan p;
    p.schema = std::string(kVideoProductionParentStagePlanSchema);
    p.plan_id = "plan.fuzz";
    p.version = 1;
    p.stages.emplace();
    for (const char* phase : {"input_governance", "directing", "storyboarding", "shot_responsibility",
                              "shot_planning", "generating", "reviewing", "repairing", "delivery"}) {
      // Among these stages only the one for shot_planning is not marked as required, so inputs can
      // meet both settings. The codes follow the phase, as in "directing.done", which an event
      // reaches as "stage:directing.done".
      p.stages->push_back({.stage_code = std::string(phase) + ".done",
                           .parent_phase = phase,
                           .required_for_phase_exit = std::string_view(phase) != "shot_planning"});
    }
    // Gives generating a second stage, one that needs the harness, beside its deterministic
    // "generating.done".
    p.stages->push_back({.stage_code = "gen.harness",
                         .parent_phase = "generating",
                         .capability_code = "video.generate",
                         .requires_harness = true});
    const ContentHashRule<VideoProductionParentStagePlan> rule{
        .hash = [](VideoProductionParentStagePlan& x) -> std::string& { return x.content_hash; }};
    return *SealContentHash(p, rule);
  }();
  return plan;
}

// A fixed time keeps runs repeatable: the same input gives the same states and hashes each time.
base::Timestamp At() { return base::Timestamp::FromUnix(1785000000); }

// The result is dereferenced unchecked because its arguments are constants; success does not
// depend on the fuzz input.
VideoProductionParentState NewState() {
  return *NewVideoProductionParentState("run.fuzz", "inst.fuzz", "wf.fuzz", 1, Hash('1'), Hash('2'),
                                        {.package_id = "gov.fuzz", .version = 1, .content_hash = Hash('3')},
                                        Plan(), At());
}

// Traps instead of using assert, so the checks also hold in builds that define NDEBUG, and the
// fuzzer records the input as a crash.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RunEvents(const std::vector<std::string>& events) {
  VideoProductionParentState state = NewState();
  for (const std::string& event : events) {
    // Kept so that a refused advance can be compared with the state as it stood before the call.
    const VideoProductionParentState before = state;
    if (event.starts_with("stage:")) {
      // "stage:" is 6 characters, so "stage:gen.harness" passes on "gen.harness". The text after
      // the prefix may be unknown or empty; a refusal is allowed and leaves the state as it is.
      auto next = ApplyDeterministicVideoParentStageResult(
          state, std::string_view(event).substr(6), {.artifact_ref = "a", .content_hash = Hash('4')}, At());
      if (next) {
        // Recording an output adds one revision but must not move the phase; only a phase event
        // does that.
        Check(ValidateVideoProductionParentState(*next).has_value() && next->revision == state.revision + 1 &&
              next->phase == state.phase);
        state = std::move(*next);
      }
      continue;
    }
    auto next = AdvanceVideoProductionParentPhase(state, Plan(), event, At());
    // Judged on the phase before the move, as state is replaced only at the end of the loop. From
    // a settled parent even "failed" must be refused, which the check after next asserts.
    const bool settle =
        (event == "failed" || event == "canceled") && !IsTerminalVideoParentPhase(state.phase);
    if (settle) Check(next.has_value());
    if (IsTerminalVideoParentPhase(state.phase)) Check(!next.has_value());
    if (!next) {
      // Encodings are compared so that a change in any encoded field shows, not just in phase or
      // revision.
      Check(j::Encode(state) == j::Encode(before));
      continue;
    }
    Check(VideoParentPhaseTransitionAllowed(before.phase, event) && next->phase == event &&
          next->revision == before.revision + 1 && ValidateVideoProductionParentState(*next).has_value());
    state = std::move(*next);
  }
}

void RunExchange(const Input& in) {
  // Only a state that already validates is sealed again; its stored hash must then equal the
  // recomputed one. For other decoded states a different hash would prove nothing.
  if (in.state && ValidateVideoProductionParentState(*in.state)) {
    auto again = SealVideoProductionParentState(*in.state);
    Check(again.has_value() && again->content_hash == in.state->content_hash);
  }
  if (!in.request || !in.result) return;
  (void)ClassifyVideoHarnessStageResult(*in.request, *in.result, std::nullopt);
  VideoProductionParentState generating = NewState();
  generating.phase = "generating";
  // Changing the phase makes the stored hash stale, so the state is sealed again before use.
  generating = *SealVideoProductionParentState(generating);
  // A decoded state is used even if it did not validate, so the calls below also meet malformed
  // states.
  const VideoProductionParentState& state = in.state ? *in.state : generating;
  auto submitted = MarkVideoHarnessStageSubmitted(state, *in.request, At());
  if (submitted) Check(ValidateVideoProductionParentState(*submitted).has_value());
  // Recording starts from the submitted state when submission succeeded, and otherwise from the
  // original, so both paths are reached.
  auto recorded =
      ApplyVideoHarnessNonCommitResult(submitted ? *submitted : state, *in.request, *in.result, At());
  // A state with an empty schema is taken as none returned, and is not validated.
  if (recorded.status && !recorded.state.schema.empty())
    Check(ValidateVideoProductionParentState(recorded.state).has_value());
}

void RunBinding(const j::Object& metadata) {
  Definition def;
  def.schema = "tessiva.workflow_definition.v1";
  def.application_id = "app.fuzz";
  def.workflow_id = "wf.fuzz";
  def.version = 2;
  def.metadata = metadata;
  // Arbitrary metadata may well be refused, which ends the run without a complaint. The checks
  // below bind only what was accepted.
  auto rebound = RebindVideoGovernanceRuntimeBindingToDefinition(def);
  if (!rebound) return;
  auto read = VideoGovernanceRuntimeBindingFromDefinition(*rebound);
  Check(read.has_value());
  auto again = RebindVideoGovernanceRuntimeBindingToDefinition(*rebound);
  Check(again.has_value() && EncodeDefinition(*again) == EncodeDefinition(*rebound));
}

// A receipt names one schema, so two accepted readings would mean that versions are confused. None
// accepted is normal for malformed input.
void RunReceipt(std::string_view raw) {
  int accepted = 0;
  for (std::string_view schema : {kVideoGovernanceExecutionReceiptV1, kVideoGovernanceExecutionReceiptV2,
                                  kVideoGovernanceExecutionReceiptV3, kVideoGovernanceExecutionReceiptV4}) {
    if (DecodeVideoGovernanceExecutionReceipt(raw, schema)) ++accepted;
  }
  Check(accepted <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = DecodeVideoContract<Input>(text, "fuzz_input_invalid");
  if (!in) return 0;
  // Bounds the work of one input, since each event may copy, seal and encode a state. The first 64
  // events are kept.
  if (in->events.size() > 64) in->events.resize(64);
  RunEvents(in->events);
  RunExchange(*in);
  if (in->metadata) RunBinding(*in->metadata);
  if (!in->receipt.empty()) RunReceipt(in->receipt.text);
  return 0;
}
