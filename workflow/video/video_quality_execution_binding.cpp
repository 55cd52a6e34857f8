/*
 * Builds the input of a quality gate node with identity, thresholds and reference parameters taken
 * from the gate and its pin instead of the caller, and checks and hashes the records behind them.
 * BindVideoQualityGateExecutionInput is the way in: with a method slice it looks up the gate there
 * and the pin in the list passed along; without one it reads a policy package from the node's
 * config. Both ways end in Bound. Each recomputes the hash over the pin's profile id and
 * thresholds first, so a threshold changed alone is refused. No state is kept between calls.
 */
#include "workflow/video/video_quality_execution_binding.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

namespace j = base::json;

// Shared by sealing and validation, so both hash the gates in the same order. Sorted by gate code,
// a package listing gates b, a gets the same hash as one listing a, b.
const ContentHashRule<VideoQualityPolicyPackage> kPackageHash{
    .hash = [](VideoQualityPolicyPackage& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoQualityPolicyPackage& p) {
          SortVideoRecords(p.gates, [](const VideoQualityPolicyGate& g) -> const std::string& {
            return g.gate.gate_code;
          });
        }};

// The form in which thresholds are hashed, with values as text. Field names and number format are
// part of the hashed bytes, so changing either makes the execution_config_hash of existing pins
// fail. The map keeps metrics sorted by name.
struct ExecutionConfig {
  std::string profile_ref{};
  std::map<std::string, std::string> thresholds{};
  static constexpr auto JsonFields() {
    return j::Fields(j::Field("profile_ref", &ExecutionConfig::profile_ref),
                     j::Field("thresholds", &ExecutionConfig::thresholds));
  }
};

// Removed from the caller's input before binding. Without this, a reference key the gate does not
// define, such as logo_overlay_rules, would survive from the caller and look like the gate's own.
// question_code, capability_code, metric_code and threshold_profile_ref need no entry, because
// Bound sets them every time.
constexpr std::string_view kReservedKeys[] = {"threshold_profile",
                                              "threshold_profile_status",
                                              "threshold_profile_enforcement",
                                              "threshold_profile_calibration_ref",
                                              "threshold_profile_limitations",
                                              "threshold_execution_config_hash",
                                              "reference_artifact_ref",
                                              "reference_artifact_refs",
                                              "expected_text_rules",
                                              "logo_overlay_rules",
                                              "reference_object_rules",
                                              "clip_reference_rules",
                                              "dinov2_reference_rules"};

// With reserved false this is a plain copy. Members keep their order.
j::Object Without(const j::Object& in, bool reserved) {
  std::vector<j::Member> kept;
  for (const j::Member& m : in) {
    if (reserved && std::ranges::find(kReservedKeys, m.key.view()) != std::end(kReservedKeys)) continue;
    kept.push_back(m);
  }
  // The members come from one object and none is renamed, so filtering cannot create a duplicate
  // key.
  return j::Object::FromUniqueMembers(std::move(kept));
}

j::Value Text(const std::string& s) { return j::Value(s); }

j::Value Strings(const std::vector<std::string>& list) {
  j::Array a;
  for (const std::string& s : list) a.push_back(j::Value(s));
  return j::Value(std::move(a));
}

// Reserved keys out, then the gate's identity, the pin's thresholds and the gate's own
// reference parameters in.
j::Object Bound(const j::Object& input, const VideoReviewGateDefinition& g,
                const VideoQualityThresholdProfilePin& p) {
  // Stripping has to come first; done later, it would remove the values set below.
  j::Object out = Without(input, true);
  out.Set("question_code", Text(g.gate_code));
  out.Set("capability_code", Text(g.capability_code));
  out.Set("metric_code", Text(g.metric_code));
  out.Set("threshold_profile_ref", Text(g.threshold_profile_ref));
  j::Object thresholds;
  for (const auto& [metric, value] : p.execution_thresholds)
    thresholds.Set(metric, j::Value(j::Number(value)));
  // Built from the pin alone, so no threshold of the caller is merged in. The values go out as
  // numbers here, while the config hash covers them as text.
  out.Set("threshold_profile", j::Value(std::move(thresholds)));
  out.Set("threshold_profile_status", Text(p.status));
  out.Set("threshold_profile_enforcement", Text(p.enforcement));
  out.Set("threshold_profile_calibration_ref", Text(p.calibration_ref));
  out.Set("threshold_profile_limitations", Strings(p.known_limitations));
  out.Set("threshold_execution_config_hash", Text(p.execution_config_hash));
  // Set last, so a gate parameter that shares a key with a value above replaces it.
  for (const j::Member& m : g.execution_parameters) out.Set(m.key, m.value);
  return out;
}

// A hard pin must be validated and name a calibration; an experimental one may only give evidence.
// So validated with evidence_only passes without a calibration ref, while retired with hard fails.
// Limitations and thresholds may not be empty in either case.
bool PinRules(const VideoQualityThresholdProfilePin& p) {
  return InVocabularyTrimmed(p.status, {"experimental", "validated", "retired"}) &&
         InVocabularyTrimmed(p.enforcement, {"hard", "evidence_only"}) &&
         (p.enforcement != "hard" || (p.status == "validated" && !base::IsBlank(p.calibration_ref))) &&
         (p.status != "experimental" || p.enforcement == "evidence_only") && !p.known_limitations.empty() &&
         !p.execution_thresholds.empty();
}

// Covers the profile id and the thresholds only; a change of status or enforcement does not show
// here. A threshold that is not finite has no hash and counts as no match.
bool HashMatches(const VideoQualityThresholdProfilePin& p) {
  auto h = VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  return h && *h == p.execution_config_hash;
}

// A missing capability_ref gives an empty string, which the callers treat as a failed binding by
// their own checks.
std::string Capability(const Node& node) {
  const std::string* c = node.config.FindString("capability_ref");
  return c ? base::TrimSpace(*c) : std::string();
}

// Anything but a number gives 0, which matches no valid package because their versions start at 1.
// A fraction is cut toward zero, so 3.7 reads as 3, while the text "3" reads as 0.
int64_t PinnedVersion(const j::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  const j::Number& n = v->AsNumber();
  if (auto i = n.AsInt64()) return *i;
  const double d = std::trunc(n.AsDouble());
  // Converting a double outside the range of int64_t is undefined behaviour. The limit of 9.2e18
  // lies just inside that range, whose end is near 9.22e18.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// The path for a node without a method slice: the package travels in the node's config, and the
// pinned id, version and hash there must all agree with it.
base::Result<j::Object> BindApplicationPolicy(const j::Object& input, const Node& node) {
  const j::Value* raw = node.config.Find("quality_policy_package");
  if (!raw) return base::Fail("video_quality_execution_authority_required");
  VideoQualityPolicyPackage package;
  // The config holds generic JSON, so the value is written out and read back to pass through the
  // record decoder.
  auto bytes = j::Encode(*raw);
  if (!bytes || !j::DecodeInto(*bytes, package)) return base::Fail("video_quality_execution_policy_invalid");
  // Runs before the pins are compared: once the package's hash is known to match its content,
  // equality with the pinned hash ties the node to that content.
  if (auto st = ValidateVideoQualityPolicyPackage(package); !st) return std::unexpected(st.error());
  const std::string* id = node.config.FindString("quality_policy_package_id");
  const std::string* hash = node.config.FindString("quality_policy_package_hash");
  if (!id || base::TrimSpace(*id) != package.package_id ||
      PinnedVersion(node.config.Find("quality_policy_package_version")) != package.version || !hash ||
      base::TrimSpace(*hash) != package.content_hash)
    return base::Fail("video_quality_execution_policy_pin_mismatch");
  const std::vector<std::string> codes = VideoQualityNodeGateCodes(node.config.Find("quality_gate_codes"));
  // Codes are already trimmed and freed of repeats, so "a" listed twice still counts as one gate.
  if (codes.size() != 1) return base::Fail("video_quality_execution_node_binding_invalid");
  auto gate = VideoQualityPolicyGateByCode(codes.front(), package);
  if (!gate) return std::unexpected(gate.error());
  if (Capability(node) != gate->gate.capability_code)
    return base::Fail("video_quality_execution_gate_binding_mismatch");
  return Bound(input, gate->gate, gate->thresholds);
}

}  // namespace

// Values are written with 15 significant digits, which hides rounding noise: 0.30000000000000004
// becomes "0.3" and hashes like 0.3. Two thresholds that differ only beyond the 15th digit
// therefore share a hash.
base::Result<std::string> VideoQualityExecutionConfigHash(std::string_view profile_id,
                                                          const std::map<std::string, double>& thresholds) {
  ExecutionConfig config{.profile_ref = std::string(profile_id)};
  for (const auto& [metric, value] : thresholds) {
    if (!std::isfinite(value)) return base::Fail("video_quality_threshold_not_finite");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    config.thresholds.emplace(metric, buf);
  }
  return HashRecordJSON(config);
}

// The argument stays as it is and the sealed package is returned. Any later change to the package
// calls for sealing again, or validation ends in a hash mismatch.
base::Result<VideoQualityPolicyPackage> SealVideoQualityPolicyPackage(const VideoQualityPolicyPackage& p) {
  return SealContentHash(p, kPackageHash);
}

// Goes from the package's own fields to each gate with its pin and compares the package hash last,
// so a broken gate is reported by its code and not as a mere mismatch.
base::Status ValidateVideoQualityPolicyPackage(const VideoQualityPolicyPackage& p) {
  if (p.schema != kVideoQualityPolicyPackageSchema || !ValidVideoProductionID(p.package_id) ||
      p.version <= 0 || !InVocabularyTrimmed(p.status, {"draft", "validated", "retired"}) ||
      Items(p.gates).empty() || !ValidSHA256Ref(p.content_hash))
    return base::Fail("video_quality_policy_package_invalid");
  std::set<std::string, std::less<>> codes;
  for (const VideoQualityPolicyGate& pg : Items(p.gates)) {
    const VideoReviewGateDefinition& g = pg.gate;
    const VideoQualityThresholdProfilePin& t = pg.thresholds;
    if (auto st = ValidateVideoReviewGateDefinition(g); !st) return st;
    if (!codes.insert(g.gate_code).second)
      return base::Fail("video_quality_policy_gate_duplicate:" + g.gate_code);
    // The pin must name the same profile and capability as the gate beside it; a pin that is valid
    // in itself but belongs to another gate is refused.
    const bool ok = !base::IsBlank(t.profile_id) && t.profile_id == g.threshold_profile_ref &&
                    t.capability_code == g.capability_code && t.version > 0 &&
                    ValidSHA256Ref(t.content_hash) && ValidSHA256Ref(t.execution_config_hash) &&
                    !base::IsBlank(t.analyzer_version) && PinRules(t);
    if (!ok) return base::Fail("video_quality_policy_threshold_binding_invalid:" + g.gate_code);
    if (!HashMatches(t)) return base::Fail("video_quality_policy_threshold_hash_mismatch:" + g.gate_code);
  }
  return VerifyContentHash(p, kPackageHash, {.mismatch = "video_quality_policy_package_hash_mismatch"});
}

// Validates the whole package on every call, which also rules out a second gate with the same
// code, so the first match is the only one. The gate is returned as a copy. The search uses the
// trimmed code, but the error repeats it as given.
base::Result<VideoQualityPolicyGate> VideoQualityPolicyGateByCode(std::string_view code,
                                                                  const VideoQualityPolicyPackage& p) {
  if (auto st = ValidateVideoQualityPolicyPackage(p); !st) return std::unexpected(st.error());
  const std::string trimmed = base::TrimSpace(code);
  for (const VideoQualityPolicyGate& g : Items(p.gates))
    if (g.gate.gate_code == trimmed) return g;
  return base::Fail("video_quality_policy_gate_unknown:" + std::string(code));
}

// Accepts one string or a list, skips entries that are not strings or are blank, and keeps the
// first of equal codes. The list [" a ", 5, "", "a", "b"] gives a, b; a null pointer gives an
// empty result.
std::vector<std::string> VideoQualityNodeGateCodes(const j::Value* value) {
  std::vector<std::string> raw;
  if (value && value->IsString()) {
    raw.push_back(value->AsString());
  } else if (const j::Array* a = value ? value->IfArray() : nullptr) {
    for (const j::Value& v : *a)
      if (v.IsString()) raw.push_back(v.AsString());
  }
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string code = base::TrimSpace(r);
    if (!code.empty() && std::ranges::find(out, code) == out.end()) out.push_back(std::move(code));
  }
  return out;
}

base::Result<j::Object> BindVideoQualityGateExecutionInput(
    const j::Object& input, const Node& node, const VideoProductionMethodSlice* method,
    const std::vector<VideoQualityThresholdProfilePin>& pins) {
  const std::optional<bool> required = node.config.FindBool("quality_gate_required");
  // A missing flag counts like false: the input comes back with its members as they were, reserved
  // keys included.
  if (!required || !*required) return Without(input, false);
  if (!method) return BindApplicationPolicy(input, node);
  const std::string capability = Capability(node);
  const std::vector<std::string> codes = VideoQualityNodeGateCodes(node.config.Find("quality_gate_codes"));
  if (capability.empty() || codes.size() != 1)
    return base::Fail("video_quality_execution_node_binding_invalid");
  const VideoReviewGateDefinition* gate = nullptr;
  for (const VideoReviewGateDefinition& g : method->review_gates) {
    if (g.gate_code != codes.front()) continue;
    // The loop runs to the end instead of stopping at the first match, so that two gates with one
    // code are refused rather than decided by list order.
    if (gate) return base::Fail("video_quality_execution_gate_duplicate");
    gate = &g;
  }
  if (!gate) return base::Fail("video_quality_execution_gate_unpublished:" + codes.front());
  // Only the chosen gate is validated; a faulty neighbour in the method does not block this node.
  if (auto st = ValidateVideoReviewGateDefinition(*gate); !st) return std::unexpected(st.error());
  if (gate->capability_code != capability ||
      !InVocabularyTrimmed(gate->executor_class, {"deterministic_media", "deterministic_cv"}))
    return base::Fail("video_quality_execution_gate_binding_mismatch");
  const VideoQualityThresholdProfilePin* pin = nullptr;
  for (const VideoQualityThresholdProfilePin& p : pins) {
    // Pins of other profiles are passed over without a check, since the list may serve several
    // gates.
    if (p.profile_id != gate->threshold_profile_ref) continue;
    if (pin) return base::Fail("video_quality_execution_threshold_pin_duplicate");
    pin = &p;
  }
  // The null test comes first because the others read through pin.
  if (!pin || pin->capability_code != gate->capability_code || !ValidSHA256Ref(pin->execution_config_hash) ||
      !PinRules(*pin))
    return base::Fail("video_quality_execution_threshold_pin_mismatch");
  if (!HashMatches(*pin)) return base::Fail("video_quality_execution_threshold_pin_hash_mismatch");
  return Bound(input, *gate, *pin);
}

// The list is taken by value, so sorting leaves the caller's order alone, and the same pins in any
// order give the same hash. An empty list hashes as null, not as [].
base::Result<std::string> VideoQualityThresholdProfilePinSetHash(
    std::vector<VideoQualityThresholdProfilePin> pins) {
  if (pins.empty()) return ContentHashOfBytes("null");
  SortVideoRecords(
      pins, [](const VideoQualityThresholdProfilePin& p) -> const std::string& { return p.profile_id; });
  return HashRecordJSON(pins);
}

base::Status ValidateVideoQualityThresholdProfilePins(
    const std::vector<VideoQualityThresholdProfilePin>& pins, std::string_view expected_set_hash) {
  // Needed even for an empty list, whose expected value is the hash of the text null.
  if (!ValidSHA256Ref(expected_set_hash)) return base::Fail("video_quality_threshold_profile_pins_required");
  // Checking in order of profile id makes the first error independent of the order the caller
  // used.
  std::vector<VideoQualityThresholdProfilePin> sorted = pins;
  SortVideoRecords(
      sorted, [](const VideoQualityThresholdProfilePin& p) -> const std::string& { return p.profile_id; });
  std::set<std::string, std::less<>> seen;
  // The insert into seen stands last in the condition, so it runs only for a pin that passed the
  // other tests; a repeated profile id gets the same code as a malformed pin.
  for (const VideoQualityThresholdProfilePin& p : sorted) {
    if (!ValidVideoProductionID(p.profile_id) || p.version <= 0 || !ValidSHA256Ref(p.content_hash) ||
        !ValidSHA256Ref(p.execution_config_hash) || !ValidVideoProductionID(p.capability_code) ||
        base::IsBlank(p.analyzer_version) ||
        !InVocabularyTrimmed(p.status, {"experimental", "validated", "retired"}) ||
        !InVocabularyTrimmed(p.enforcement, {"hard", "evidence_only"}) || !seen.insert(p.profile_id).second)
      return base::Fail("video_quality_threshold_profile_pin_invalid");
    if (p.enforcement == "hard" && p.status != "validated")
      return base::Fail("video_quality_threshold_profile_pin_hard_not_validated");
    if (p.execution_thresholds.empty())
      return base::Fail("video_quality_threshold_profile_pin_thresholds_required");
    for (const auto& [code, value] : p.execution_thresholds)
      if (!ValidVideoProductionID(code) || !std::isfinite(value))
        return base::Fail("video_quality_threshold_profile_pin_threshold_invalid");
    // The thresholds are known to be finite by now, so a failure here points to the hash and not
    // to an unusable value.
    if (!HashMatches(p)) return base::Fail("video_quality_threshold_profile_pin_execution_hash_mismatch");
  }
  // sorted is given up here and must not be read below.
  auto set_hash = VideoQualityThresholdProfilePinSetHash(std::move(sorted));
  if (!set_hash) return std::unexpected(set_hash.error());
  if (*set_hash != expected_set_hash)
    return base::Fail("video_quality_threshold_profile_pin_set_hash_mismatch");
  return base::Ok();
}

// Matches pins with gates in both directions: each deterministic gate needs a pin of its
// capability, and each pin needs a gate that uses it. The pins' own hashes are not recomputed
// here; ValidateVideoQualityThresholdProfilePins does that.
base::Status ValidateVideoMethodThresholdProfilePins(const std::vector<VideoQualityThresholdProfilePin>& pins,
                                                     const VideoProductionMethodSnapshot& method) {
  // Holds pointers into pins, which stay good because the list is not changed during the call.
  std::map<std::string, const VideoQualityThresholdProfilePin*, std::less<>> by_id;
  for (const VideoQualityThresholdProfilePin& p : pins)
    if (!by_id.emplace(p.profile_id, &p).second)
      return base::Fail("video_quality_threshold_profile_pin_duplicate:" + p.profile_id);
  std::set<std::string, std::less<>> used;
  for (const VideoReviewGateDefinition& g : method.review_gates) {
    // Gates run by other executors need no pin, and a pin that only they name counts as unused.
    if (g.executor_class != "deterministic_media" && g.executor_class != "deterministic_cv") continue;
    // A set, as several gates may share one profile.
    used.insert(g.threshold_profile_ref);
    auto it = by_id.find(g.threshold_profile_ref);
    if (it == by_id.end() || it->second->capability_code != g.capability_code)
      return base::Fail("video_quality_threshold_profile_pin_gate_mismatch:" + g.gate_code);
    // Only a hard gate demands a validated, hard pin; at another level a pin with evidence_only is
    // enough.
    if (g.gate_level == "hard" && (it->second->status != "validated" || it->second->enforcement != "hard"))
      return base::Fail("video_quality_threshold_profile_pin_hard_gate_uncalibrated:" + g.gate_code);
  }
  // The first unnamed pin in list order, so the same list always fails the same way.
  for (const VideoQualityThresholdProfilePin& p : pins)
    if (!used.contains(p.profile_id))
      return base::Fail("video_quality_threshold_profile_pin_unused:" + p.profile_id);
  return base::Ok();
}

}  // namespace workflow
