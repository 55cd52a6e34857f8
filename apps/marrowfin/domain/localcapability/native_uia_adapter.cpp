#include "apps/marrowfin/domain/localcapability/native_uia_adapter.h"

#include "base/json/writer.h"
#include "software_robot/runtime.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

namespace sr = software_robot;

namespace {

struct PresentOutput {
  std::map<std::string, bool> present_elements{};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("present_elements", &PresentOutput::present_elements));
  }
};

struct ExistsOutput {
  bool exists = false;
  static constexpr auto JsonFields() { return json::Fields(json::Field("exists", &ExistsOutput::exists)); }
};

constexpr std::string_view kNativeLocatorKeys[] = {"automation_id", "name", "control_type"};

}  // namespace

std::optional<json::Object> nativeLocator(const sr::Locator& locator) {
  if (locator.type != "uia" && locator.type != "windows_uia") return std::nullopt;
  json::Object out;
  for (std::string_view key : kNativeLocatorKeys) {
    if (const json::Value* v = locator.properties.Find(key)) out.Set(std::string(key), *v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

json::Object nativeUIAAdapter::scoped() const {
  json::Object input;
  input.Set("scope", scope_.ToJson());
  return input;
}

base::Status nativeUIAAdapter::StartSession(const base::Context&) { return runtime_.Readiness(); }

base::Status nativeUIAAdapter::StopSession(const base::Context&) { return base::Ok(); }

base::Result<sr::Observation> nativeUIAAdapter::Observe(const base::Context& ctx) {
  json::Array entries;
  for (const sr::Element& element : sr::ItemsOf(definition_.elements)) {
    json::Array locators;
    for (const sr::Locator& l : sr::ItemsOf(element.locators)) {
      if (auto native = nativeLocator(l)) locators.emplace_back(std::move(*native));
    }
    json::Object entry;
    entry.Set("element_id", element.element_id);
    entry.Set("locators", std::move(locators));
    entries.emplace_back(std::move(entry));
  }

  // Chunks of entries whose JSON stays within the budget (a single larger entry goes
  // alone); an empty definition still makes one call.
  std::vector<json::Array> chunks(1);
  size_t used = 0;
  for (json::Value& entry : entries) {
    auto text = json::Write(entry);
    const size_t size = text ? text->size() + 1 : 0;
    if (!chunks.back().empty() && used + size > kObserveElementsBudget) {
      chunks.emplace_back();
      used = 0;
    }
    used += size;
    chunks.back().push_back(std::move(entry));
  }

  sr::Observation observation;
  observation.present_elements.emplace();
  for (json::Array& chunk : chunks) {
    json::Object input = scoped();
    input.Set("elements", std::move(chunk));
    PresentOutput out;
    if (auto st = runtime_.callInto(ctx, "observe", input, &out); !st) return base::Fail(st.error());
    for (auto& [id, present] : out.present_elements) (*observation.present_elements)[id] = present;
  }
  return observation;
}

base::Result<sr::ResolvedElement> nativeUIAAdapter::ResolveElement(const base::Context& ctx,
                                                                   const sr::Locator& locator) {
  auto native = nativeLocator(locator);
  if (!native) return base::Fail(kLocatorTypeUnsupported);
  json::Object input = scoped();
  input.Set("locator", *native);
  std::optional<json::Value> out;
  if (auto st = runtime_.call(ctx, "resolve", input, &out); !st) return base::Fail(st.error());
  sr::ResolvedElement resolved;
  resolved.locator_id = locator.locator_id;
  resolved.confidence = locator.confidence;
  resolved.metadata.Set("native_locator", std::move(*native));
  return resolved;
}

base::Result<sr::ActionResult> nativeUIAAdapter::Execute(const base::Context& ctx,
                                                         const sr::RuntimeAction& action,
                                                         const sr::ResolvedElement& element) {
  if (action.type != "invoke") return base::Fail(kActionTypeUnsupported);
  json::Object input = scoped();
  const json::Value* native = element.metadata.Find("native_locator");
  input.Set("locator", native && native->IsObject() ? *native : json::Value());
  std::optional<json::Value> out;
  if (auto st = runtime_.call(ctx, "invoke", input, &out); !st) return base::Fail(st.error());
  return sr::ActionResult{.status = std::string(sr::kStatusSucceeded)};
}

base::Result<sr::ValidationResult> nativeUIAAdapter::Verify(const base::Context& ctx,
                                                            const sr::ValidationRule& rule) {
  if (rule.type == "state") {
    auto observation = Observe(ctx);
    if (!observation) return base::Fail(observation.error());
    const sr::StateMatch match = sr::RecognizeState(definition_, *observation);
    sr::ValidationResult result;
    result.success = match.state_id == rule.state_ref;
    result.details.Set("state_id", match.state_id);
    result.details.Set("confidence", match.confidence);
    return result;
  }
  if (rule.type == "element_exists") {
    const sr::Element* element = nullptr;
    for (const sr::Element& e : sr::ItemsOf(definition_.elements)) {
      if (e.element_id == rule.element_ref) {
        element = &e;
        break;
      }
    }
    if (!element) return base::Fail(kValidationElementMissing);
    for (const sr::Locator& l : sr::ItemsOf(element->locators)) {
      auto native = nativeLocator(l);
      if (!native) continue;
      json::Object input = scoped();
      input.Set("locator", std::move(*native));
      ExistsOutput out;
      if (auto st = runtime_.callInto(ctx, "verify_element_exists", input, &out); !st || !out.exists)
        continue;
      sr::ValidationResult result;
      result.success = true;
      result.details.Set("locator_id", l.locator_id);
      return result;
    }
    return sr::ValidationResult{};
  }
  return base::Fail(kValidationTypeUnsupported);
}

sr::ExecutionOutcome NativeSoftwareRobotRuntime::ReplayCandidate(const base::Context& ctx,
                                                                 const sr::Definition& definition,
                                                                 std::string_view operation_id,
                                                                 const SoftwareRobotRecordingTarget& target) {
  nativeUIAAdapter adapter(*this, definition, target.Scope());
  return sr::Runtime{}.Execute(ctx, adapter, definition, operation_id, sr::ExecutionPolicy{});
}

}  // namespace apps::marrowfin::domain::localcapability
