// The native UI Automation adapter: drives one robot definition against one native
// window through the native core's bridge ("observe", "resolve", "invoke",
// "verify_element_exists"), as the interpreter's Adapter port. One adapter per run.
//   nativeUIAAdapter adapter(runtime, definition, scope);
//   auto outcome = software_robot::Runtime{}.Execute(ctx, adapter, definition, "save", {});
#pragma once

#include <optional>
#include <string>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "software_robot/adapter.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kLocatorTypeUnsupported = "software_robot_locator_type_unsupported";
inline constexpr std::string_view kActionTypeUnsupported = "software_robot_action_type_unsupported";
inline constexpr std::string_view kValidationElementMissing = "software_robot_validation_element_missing";
inline constexpr std::string_view kValidationTypeUnsupported = "software_robot_validation_type_unsupported";

// Upper bound of the "elements" JSON of one observe call. The native core reads one
// request of at most 4096 bytes, headers included, so larger definitions are observed
// in several calls.
inline constexpr size_t kObserveElementsBudget = 3000;

// The bridge form of a definition locator: "uia" or "windows_uia" with at least one of
// "automation_id", "name", "control_type" (values copied as they are); none otherwise.
std::optional<base::json::Object> nativeLocator(const software_robot::Locator& locator);

class nativeUIAAdapter : public software_robot::Adapter {
 public:
  nativeUIAAdapter(const NativeSoftwareRobotRuntime& runtime, software_robot::Definition definition,
                   nativeTargetScope scope)
      : runtime_(runtime), definition_(std::move(definition)), scope_(std::move(scope)) {}

  // software_robot::Adapter
  base::Status StartSession(const base::Context& ctx) override;
  base::Result<software_robot::Observation> Observe(const base::Context& ctx) override;
  base::Result<software_robot::ResolvedElement> ResolveElement(
      const base::Context& ctx, const software_robot::Locator& locator) override;
  base::Result<software_robot::ActionResult> Execute(const base::Context& ctx,
                                                     const software_robot::RuntimeAction& action,
                                                     const software_robot::ResolvedElement& element) override;
  base::Result<software_robot::ValidationResult> Verify(const base::Context& ctx,
                                                        const software_robot::ValidationRule& rule) override;
  base::Status StopSession(const base::Context& ctx) override;

 private:
  base::json::Object scoped() const;

  const NativeSoftwareRobotRuntime& runtime_;
  software_robot::Definition definition_;
  nativeTargetScope scope_;
};

}  // namespace apps::marrowfin::domain::localcapability
