/*
 * Reads the mode configurations of a video creation request from JSON and checks them against the
 * rest of that request. Reading decodes into wire structs of optionals, refuses incomplete
 * entries, then moves the contents into the public types. Validation is a separate step because it
 * needs the request's sources and chosen creation mode, and it returns the first broken rule, so
 * the order of its checks decides which code a caller sees. Each failure carries one of a fixed
 * set of codes, which IsVideoModeConfigurationError recognizes.
 */
#include "application/video_mode_configuration.h"

#include <set>
#include <string>

#include "application/video_creation_request.h"
#include "base/json/reader.h"
#include "base/text.h"

namespace application {
namespace {

// These limits are inclusive, as the checks use a plain greater-than: 12 configurations pass and
// 13 fail.
constexpr size_t kMaxConfigurations = 12;
constexpr size_t kMaxDecisions = 32;
constexpr size_t kMaxBindings = 32;
constexpr size_t kMaxBindingRefs = 64;
// This limit and the next count code points, not bytes, so 2000 three-byte characters still fit.
constexpr size_t kMaxValueChars = 2000;
constexpr size_t kMaxRefChars = 512;

constexpr std::string_view kSelectionConflict = "video_mode_configuration_selection_conflict";
constexpr std::string_view kDuplicate = "video_mode_configuration_duplicate";
constexpr std::string_view kAnswerInvalid = "video_preparation_answer_invalid";
constexpr std::string_view kDecisionDuplicate = "video_mode_decision_duplicate";
constexpr std::string_view kValueTooLong = "video_mode_configuration_value_too_long";
constexpr std::string_view kBindingInvalid = "video_mode_resource_binding_invalid";
constexpr std::string_view kReferenceInvalid = "video_mode_resource_reference_invalid";

base::Status Code(std::string_view code) { return base::Fail(code); }

// Wire forms: every member may be absent, so that missing or null tells from empty.
struct DecisionWire {
  std::optional<std::string> code, state, value;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = DecisionWire;
    // Member names match in any letter case, but unknown names are still refused because the
    // caller decodes with kStrict.
    return j::Fields(j::Field("code", &R::code), j::Field("state", &R::state), j::Field("value", &R::value))
        .CaseInsensitive();
  }
};

struct ResourceWire {
  std::optional<std::string> decision_code;
  std::optional<std::vector<std::string>> artifact_refs;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ResourceWire;
    return j::Fields(j::Field("decision_code", &R::decision_code),
                     j::Field("artifact_refs", &R::artifact_refs))
        .CaseInsensitive();
  }
};

struct ModeWire {
  std::optional<std::string> mode_code;
  std::optional<std::vector<DecisionWire>> decisions;
  std::optional<std::vector<ResourceWire>> resources;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ModeWire;
    return j::Fields(j::Field("mode_code", &R::mode_code), j::Field("decisions", &R::decisions),
                     j::Field("resources", &R::resources))
        .CaseInsensitive();
  }
};

}  // namespace

// True only for an error that carries one of this file's codes directly; one with a cause attached
// is not matched, whatever its code. A new code returned here must also join the set, or this will
// answer false for it.
bool IsVideoModeConfigurationError(const base::Error& error) {
  static const std::set<std::string, std::less<>> codes = {std::string(kVideoModeConfigurationsInvalid),
                                                           std::string(kVideoModeConfigurationFieldsRequired),
                                                           std::string(kSelectionConflict),
                                                           std::string(kDuplicate),
                                                           std::string(kAnswerInvalid),
                                                           std::string(kDecisionDuplicate),
                                                           std::string(kValueTooLong),
                                                           std::string(kBindingInvalid),
                                                           std::string(kReferenceInvalid)};
  return error.cause() == nullptr && codes.count(error.code()) > 0;
}

base::Result<VideoCreationModeConfigurations> ReadVideoCreationModeConfigurations(std::string_view raw_json) {
  auto value = base::json::Read(raw_json);
  // Text that is not valid JSON gets the same code as JSON of the wrong shape.
  if (!value) return base::Fail(kVideoModeConfigurationsInvalid);
  return VideoCreationModeConfigurationsFromValue(*value);
}

base::Result<VideoCreationModeConfigurations> VideoCreationModeConfigurationsFromValue(
    const base::json::Value& value) {
  if (!value.IsArray()) return base::Fail(kVideoModeConfigurationsInvalid);
  std::vector<ModeWire> wire;
  // The size is looked at only after decoding has succeeded, since wire is not meaningful before
  // that.
  if (!base::json::FromValue(value, wire, base::json::Members::kStrict) || wire.size() > kMaxConfigurations) {
    return base::Fail(kVideoModeConfigurationsInvalid);
  }
  for (const auto& m : wire) {
    // Tests presence, not content: a decision without "value" fails here, while an empty "value"
    // goes on to validation, where some states require it.
    bool complete = m.mode_code && m.decisions && m.resources;
    // Testing complete first keeps the loop from dereferencing decisions when that list is absent.
    for (size_t i = 0; complete && i < m.decisions->size(); ++i) {
      const auto& d = (*m.decisions)[i];
      complete = d.code && d.state && d.value;
    }
    for (size_t i = 0; complete && i < m.resources->size(); ++i) {
      const auto& r = (*m.resources)[i];
      complete = r.decision_code && r.artifact_refs;
    }
    if (!complete) return base::Fail(kVideoModeConfigurationFieldsRequired);
  }
  // Every optional in wire is known to be set from here on, which the dereferences below depend
  // on. The strings are moved out, so wire must not be read afterwards.
  VideoCreationModeConfigurations out;
  out.items.reserve(wire.size());
  for (auto& m : wire) {
    VideoCreationModeConfiguration c;
    c.mode_code = std::move(*m.mode_code);
    // Creates the list even when there are no decisions, because validation treats an unset list
    // as a missing field.
    c.decisions.emplace();
    for (auto& d : *m.decisions)
      c.decisions->push_back({std::move(*d.code), std::move(*d.state), std::move(*d.value)});
    c.resources.emplace();
    for (auto& r : *m.resources)
      c.resources->push_back({std::move(*r.decision_code), std::move(*r.artifact_refs)});
    out.items.push_back(std::move(c));
  }
  return out;
}

base::Status ValidateVideoCreationModeConfigurations(const VideoCreationRequest& request) {
  const auto& configs = request.mode_configurations.items;
  if (configs.size() > kMaxConfigurations) return Code(kVideoModeConfigurationsInvalid);
  // When the request names a mode, there may be no configuration or exactly one, for that mode.
  // This runs before the duplicate check, so mode "a" with two configurations for "a" is a
  // conflict, not a duplicate.
  if (!request.creation_mode_code.empty() && !configs.empty() &&
      (configs.size() != 1 || configs[0].mode_code != request.creation_mode_code)) {
    return Code(kSelectionConflict);
  }
  std::set<std::string, std::less<>> source_refs;
  for (const auto& s : request.sources) source_refs.insert(s.artifact_ref);

  std::set<std::string, std::less<>> modes;
  for (const auto& c : configs) {
    if (!IsVideoCreationCode(c.mode_code)) return Code(kVideoModeConfigurationsInvalid);
    if (!modes.insert(c.mode_code).second) return Code(kDuplicate);
    if (!c.decisions || !c.resources) return Code(kVideoModeConfigurationFieldsRequired);
    if (c.decisions->size() > kMaxDecisions || c.resources->size() > kMaxBindings) {
      return Code(kVideoModeConfigurationsInvalid);
    }
    // Starts empty for each configuration, so two modes may use the same decision code.
    std::set<std::string, std::less<>> questions;
    for (const auto& d : *c.decisions) {
      if (!IsVideoCreationCode(d.code)) return Code(kAnswerInvalid);
      if (!questions.insert(d.code).second) return Code(kDecisionDuplicate);
      // Length comes before state, so an "unspecified" decision with 2001 characters is reported
      // as too long.
      if (base::CodePointCount(d.value) > kMaxValueChars) return Code(kValueTooLong);
      // A specified answer needs visible text, while the other two states need a truly empty
      // value: a single space fails under all three.
      bool fits = (d.state == "specified" && !base::IsBlank(d.value)) ||
                  ((d.state == "unspecified" || d.state == "delegate") && d.value.empty());
      if (!fits) return Code(kAnswerInvalid);
    }
    std::set<std::string, std::less<>> bound;
    for (const auto& b : *c.resources) {
      // Each binding needs its own valid decision code and between 1 and 64 refs.
      if (!IsVideoCreationCode(b.decision_code) || !bound.insert(b.decision_code).second ||
          b.artifact_refs.empty() || b.artifact_refs.size() > kMaxBindingRefs) {
        return Code(kBindingInvalid);
      }
      std::set<std::string, std::less<>> seen;
      for (const auto& ref : b.artifact_refs) {
        // Repeats are tracked per binding, so two bindings may share a source, but each ref must
        // be among the request's sources.
        if (base::IsBlank(ref) || base::CodePointCount(ref) > kMaxRefChars || !seen.insert(ref).second ||
            !source_refs.count(ref)) {
          return Code(kReferenceInvalid);
        }
      }
    }
  }
  // An empty configuration list also ends here, as the loop has nothing to check.
  return base::Ok();
}

}  // namespace application
