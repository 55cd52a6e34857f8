/*
 * Lets callers that hold plain JSON objects use the typed video contract checks. Each method
 * decodes its objects into records, stops with a decode code specific to that record if this
 * fails, and otherwise passes on the result of the matching typed function. No state is kept
 * between calls, so one shared instance serves everyone.
 */
#include "workflow/video/video_production_contracts.h"

#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_production_method_snapshot.h"
#include "workflow/video/video_quality_execution_binding.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace workflow {
namespace {

namespace j = base::json;

// Replaces the decoder's failure with the caller's code, so a malformed object can be told apart
// from a well-formed one that breaks a rule.
template <class T>
base::Result<T> Read(const j::Object& object, std::string_view code) {
  T out{};
  if (!j::FromValue(j::Value(object), out)) return base::Fail(code);
  return out;
}

// Stops at the first pin that cannot be decoded and returns no partial list. An empty input gives
// an empty list, which is left to the pin validators to judge.
base::Result<std::vector<VideoQualityThresholdProfilePin>> ReadPins(const std::vector<j::Object>& objects) {
  std::vector<VideoQualityThresholdProfilePin> pins;
  pins.reserve(objects.size());
  for (const j::Object& o : objects) {
    auto pin = Read<VideoQualityThresholdProfilePin>(o, kVideoThresholdPinDecodeFailed);
    if (!pin) return std::unexpected(pin.error());
    pins.push_back(std::move(*pin));
  }
  return pins;
}

// The typed functions work on records decoded locally, so any reordering they do never reaches the
// caller's JSON.
class Contracts final : public ProductionVideoContracts {
 public:
  base::Status ValidateMethodSnapshot(const j::Object& snapshot) const override {
    auto m = Read<VideoProductionMethodSnapshot>(snapshot, kVideoMethodSnapshotDecodeFailed);
    if (!m) return std::unexpected(m.error());
    return ValidateVideoProductionMethodSnapshot(*m);
  }
  base::Status ValidateRequirementPlan(const j::Object& plan) const override {
    auto p = Read<VideoCapabilityRequirementPlan>(plan, kVideoRequirementPlanDecodeFailed);
    if (!p) return std::unexpected(p.error());
    return ValidateVideoCapabilityRequirementPlan(*p);
  }
  // Hands back only the hash; the sealed record is dropped, and storing the hash in the profile is
  // up to the caller.
  base::Result<std::string> SealCompatibilityProfile(const j::Object& profile) const override {
    auto p = Read<VideoWorkflowCompatibilityProfile>(profile, kVideoCompatibilityProfileDecodeFailed);
    if (!p) return std::unexpected(p.error());
    auto sealed = SealVideoWorkflowCompatibilityProfile(*p);
    if (!sealed) return std::unexpected(sealed.error());
    return sealed->content_hash;
  }
  base::Status ValidateCompatibilityReceipt(const j::Object& receipt) const override {
    auto r = Read<VideoWorkflowCompatibilityReceipt>(receipt, kVideoCompatibilityReceiptDecodeFailed);
    if (!r) return std::unexpected(r.error());
    return ValidateVideoWorkflowCompatibilityReceipt(*r);
  }
  base::Status ValidateThresholdProfilePins(const std::vector<j::Object>& pins,
                                            std::string_view expected_set_hash) const override {
    auto p = ReadPins(pins);
    if (!p) return std::unexpected(p.error());
    return ValidateVideoQualityThresholdProfilePins(*p, expected_set_hash);
  }
  // Checks the pins against a method snapshot instead of a given set hash. Pins are decoded first,
  // so their code wins when both inputs are malformed.
  base::Status ValidateMethodThresholdProfilePins(const std::vector<j::Object>& pins,
                                                  const j::Object& snapshot) const override {
    auto p = ReadPins(pins);
    if (!p) return std::unexpected(p.error());
    auto m = Read<VideoProductionMethodSnapshot>(snapshot, kVideoMethodSnapshotDecodeFailed);
    if (!m) return std::unexpected(m.error());
    return ValidateVideoMethodThresholdProfilePins(*p, *m);
  }
};

}  // namespace

const ProductionVideoContracts& VideoProductionContracts() {
  // Built on the first call, which C++ makes safe across threads, and kept until the program ends,
  // so callers may hold on to the reference.
  static const Contracts contracts;
  return contracts;
}

}  // namespace workflow
