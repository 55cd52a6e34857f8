// Fuzzes decoding and validating robot definitions: nothing may crash, validation must
// agree with its issue list, a sealed definition must verify, the record form must read
// back to the same hash, and every operation must run to a consistent trace. The same
// text also goes through the other records' checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "software_robot/authoring.h"
#include "software_robot/compiler.h"
#include "software_robot/model.h"
#include "software_robot/runtime.h"
#include "software_robot/validate.h"

namespace json = base::json;

namespace {

using namespace software_robot;

// Sees every element, resolves every locator, succeeds at everything.
class SeeingAdapter : public Adapter {
 public:
  // The map is engaged before the null check, so a definition without elements is observed as an
  // empty map rather than an unset one. Elements with the same id share one entry.
  explicit SeeingAdapter(const Definition& def) {
    observation_.present_elements.emplace();
    if (def.elements) {
      for (const Element& e : *def.elements) (*observation_.present_elements)[e.element_id] = true;
    }
  }
  base::Result<ActionResult> Execute(const base::Context&, const RuntimeAction&,
                                     const ResolvedElement&) override {
    return ActionResult{.status = "succeeded"};
  }
  base::Result<Observation> Observe(const base::Context&) override { return observation_; }
  base::Result<ResolvedElement> ResolveElement(const base::Context&, const Locator& l) override {
    // An odd priority fails and an even one resolves, so the input's own numbers choose the path
    // the runtime takes: 0 and 2 resolve, while 1 and -1 do not, since -1 % 2 is -1 and not zero.
    if (l.priority % 2) return base::Fail("not_found");
    return ResolvedElement{.locator_id = l.locator_id};
  }
  base::Status StartSession(const base::Context&) override { return base::Ok(); }
  base::Status StopSession(const base::Context&) override { return base::Ok(); }
  base::Result<ValidationResult> Verify(const base::Context&, const ValidationRule& r) override {
    // A timeout that is a multiple of 3, the default 0 included, fails the rule; 1 or 2 passes it.
    // The outcome depends on the input alone, so a finding can be replayed.
    return ValidationResult{.success = r.timeout_ms % 3 != 0};
  }

 private:
  Observation observation_;
};

}  // namespace

// The other records read from the same text, each through its check.
void OtherRecords(std::string_view text) {
  if (auto p = DecodeRecord<CompilerProposal>(text)) {
    auto sealed = FinalizeCompilerProposal(*p);
    if (sealed && !VerifyDefinitionContentHash(*sealed)) __builtin_trap();
  }
  if (auto b = DecodeRecord<EvidenceBundle>(text)) {
    const EvidenceDisclosurePolicy policy{
        .cloud_model_policy = "minimal",
        .maximum_events = 64,
        .maximum_artifacts = 8,
        .allowed_artifact_kinds = std::vector<std::string>{"screenshot_region"}};
    auto req = PrepareCompilerRequest(*b, "sha256:x", "consent", policy);
    // A request that carries events must hold one summary for each recorded event, so the limits
    // may refuse a bundle but not shorten its list. ItemsOf counts a null list as 0.
    if (req && req->events && req->events->size() != ItemsOf(b->events).size()) __builtin_trap();
  }
  if (auto e = DecodeRecord<DefinitionSyncEnvelope>(text)) (void)ValidateDefinitionSyncEnvelope(*e);
  if (auto r = DecodeRecord<AuthoringRequest>(text)) (void)ValidateAuthoringRequest(*r);
  if (auto r = DecodeRecord<AuthoringResult>(text)) (void)ValidateAuthoringResult(*r);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OtherRecords(text);
  (void)DecodeDefinition(text, json::Members::kStrict);
  auto def = DecodeDefinition(text);
  if (!def) return 0;

  const DefinitionValidation v = ValidateDefinition(*def);
  if (v.valid != v.issues.empty()) __builtin_trap();
  for (const ValidationIssue& issue : v.issues) {
    if (!issue.code.starts_with("software_robot_") || issue.path.empty()) __builtin_trap();
  }

  // The hash is asked for whether or not validation passed, so rejected definitions take the round
  // trip below too; one that cannot be hashed skips it.
  auto hash = DefinitionContentHash(*def);
  if (hash) {
    // The 7 characters of "sha256:" and 64 hex digits make 71.
    if (hash->size() != 71) __builtin_trap();
    auto record = EncodeDefinition(*def);
    if (!record) __builtin_trap();
    auto again = DecodeDefinition(*record);
    if (!again) __builtin_trap();
    auto hash_again = DefinitionContentHash(*again);
    if (!hash_again || *hash_again != *hash) __builtin_trap();
  }

  CompilerProposal proposal{.schema = std::string(kCompilerProposalSchema), .definition = *def};
  proposal.inferences = std::vector<InferenceDecision>{
      {.field_path = "states", .evidence_refs = std::vector<std::string>{"r"}, .confidence = 1}};
  auto sealed = FinalizeCompilerProposal(proposal);
  // With one inference that cites one reference, a valid and hashable definition must be sealed;
  // an invalid one may be refused.
  if (v.valid && hash && !sealed) __builtin_trap();
  if (sealed && !VerifyDefinitionContentHash(*sealed)) __builtin_trap();

  // The cap bounds the time one input can take; a list of 17 or more is not run at all, rather
  // than cut to 16.
  if (def->operations && def->operations->size() <= 16) {
    for (const Operation& op : *def->operations) {
      SeeingAdapter adapter(*def);
      const ExecutionOutcome out = Runtime{}.Execute({}, adapter, *def, op.operation_id, {});
      // The two sides are equal when an error comes with a succeeded status or when a failure
      // comes without an error, and both cases trap.
      if (out.error.has_value() == (out.trace.status == kStatusSucceeded)) __builtin_trap();
      if (out.error && out.trace.error_code != out.error->code()) __builtin_trap();
    }
  }
  return 0;
}
