// Fuzzes a quality gate node's input bound to its gate and pin, the analyzer's output over
// it ({"gate":"gate.a"|"gate.s","dispatch":...,"input":{...},"output":{...}}), and the
// compiler on the result, in a fixed v3 production context: nothing may crash, the raw
// output is never changed, compiling again gives the same bytes, every compiled verdict is
// accepted by the reader its disposition names, and so is every human decision on a
// verdict that asked for one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/text.h"
#include "workflow/video/video_quality_test_fixture.h"

namespace {

namespace j = base::json;
using namespace workflow;

struct Input {
  std::string gate{}, dispatch{};
  j::Object input{}, output{};
  static constexpr auto JsonFields() {
    return j::Fields(j::Field("gate", &Input::gate), j::Field("dispatch", &Input::dispatch),
                     j::Field("input", &Input::input), j::Field("output", &Input::output));
  }
};

bool SameBytes(const j::Object& a, const j::Object& b) {
  auto x = j::Encode(a);
  auto y = j::Encode(b);
  return x.has_value() == y.has_value() && (!x || *x == *y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const VideoDeterministicQualityGateCompileRequest kHard = qfix::CompileRequest("gate.a", "pass");
  static const VideoDeterministicQualityGateCompileRequest kSoft = qfix::CompileRequest("gate.s", "unknown");
  auto in =
      DecodeVideoContract<Input>(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz_invalid");
  if (!in) return 0;
  VideoDeterministicQualityGateCompileRequest req = in->gate == "gate.s" ? kSoft : kHard;
  if (!in->dispatch.empty()) req.dispatch_id = in->dispatch;

  auto slice = SliceVideoProductionMethod(qfix::Method(), "quality_review");
  if (!slice) __builtin_trap();
  const std::vector<VideoQualityThresholdProfilePin> pins = {qfix::Pin("gate.a"), qfix::Pin("gate.s")};
  auto bound = BindVideoQualityGateExecutionInput(in->input, req.node, &*slice, pins);
  if (!bound) return 0;
  req.raw_output = *bound;
  for (const j::Member& m : in->output) req.raw_output.Set(m.key, m.value);
  const j::Object raw = req.raw_output;

  auto out = CompileVideoDeterministicQualityGateOutput(req);
  if (!SameBytes(raw, req.raw_output)) __builtin_trap();
  if (!out) return 0;
  auto again = CompileVideoDeterministicQualityGateOutput(req);
  if (!again || !SameBytes(*out, *again)) __builtin_trap();

  const std::string disposition =
      out->FindString("quality_disposition") ? *out->FindString("quality_disposition") : "";
  const std::string outcome = out->FindString("outcome") ? base::TrimSpace(*out->FindString("outcome")) : "";
  if (disposition == "accepted") {
    if (!DecodeAndValidateVideoQualityGatePass(*out, req.node, req.context)) __builtin_trap();
  } else if (disposition == "repairable") {
    if (!DecodeAndValidateVideoQualityGateFailure(*out, req.node, req.context)) __builtin_trap();
  } else if (disposition == "human_review_required") {
    // not_applicable under an "allow" gate aggregates to a passing report, which no human
    // review reader takes; every other human review verdict must read back.
    if (outcome == "not_applicable") return 0;
    if (!DecodeAndValidateVideoQualityGateHumanReview(*out, req.node, req.context)) __builtin_trap();
    // A person settles it: what they confirm must read as a failure, what they accept as a pass.
    const ProductionApprovalEvidence approval{.approved = true,
                                              .actor_id = "reviewer.1",
                                              .approved_at = req.evaluated_at,
                                              .confirmation_ref = "c.1"};
    VideoHumanConfirmedQualityGateCompileRequest confirm{.definition = req.definition,
                                                         .node = req.node,
                                                         .context = req.context,
                                                         .compiled_output = *out,
                                                         .confirmed_finding_codes = {},
                                                         .approval = approval,
                                                         .dispatch_id = req.dispatch_id,
                                                         .confirmed_at = req.evaluated_at};
    if (const j::Array* findings = out->FindArray("findings"))
      for (const j::Value& f : *findings)
        if (const j::Object* o = f.IfObject())
          if (const std::string* code = o->FindString("code"))
            confirm.confirmed_finding_codes.push_back(*code);
    if (auto confirmed = ConfirmVideoQualityGateFindings(confirm))
      if (!DecodeAndValidateVideoQualityGateFailure(*confirmed, req.node, req.context)) __builtin_trap();
    VideoHumanAcceptedQualityGateCompileRequest accept{.node = req.node,
                                                       .context = req.context,
                                                       .compiled_output = *out,
                                                       .approval = approval,
                                                       .accepted_at = req.evaluated_at};
    if (auto accepted = AcceptVideoQualityGateObservation(accept))
      if (!DecodeAndValidateVideoQualityGatePass(*accepted, req.node, req.context)) __builtin_trap();
  } else {
    __builtin_trap();
  }
  return 0;
}
