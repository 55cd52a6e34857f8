// The port through which the interpreter acts on one application (a Windows UI
// Automation window, a web page, a recorded replay). The interpreter calls one operation
// at a time, in the order of a run; an adapter serves one run at a time.
//   class MyAdapter : public software_robot::Adapter { ... };
//   auto outcome = software_robot::Runtime{}.Execute(ctx, adapter, def, "create-invoice", {});
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "software_robot/model.h"

namespace software_robot {

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Performs the action on the resolved element (empty when the action has no target);
  // an error means the action failed.
  [[nodiscard]] virtual base::Result<ActionResult> Execute(const base::Context& ctx,
                                                           const RuntimeAction& action,
                                                           const ResolvedElement& element) = 0;
  // Which of the definition's element ids are visible now; an error ends the run.
  [[nodiscard]] virtual base::Result<Observation> Observe(const base::Context& ctx) = 0;
  // Finds the element with this one locator; an error means this locator did not find it.
  [[nodiscard]] virtual base::Result<ResolvedElement> ResolveElement(const base::Context& ctx,
                                                                     const Locator& locator) = 0;
  // Called once before the first step.
  [[nodiscard]] virtual base::Status StartSession(const base::Context& ctx) = 0;
  // Called once on every way out after a successful start.
  [[nodiscard]] virtual base::Status StopSession(const base::Context& ctx) = 0;
  // Checks one postcondition, handed over unchanged; an error or success false fails the step.
  [[nodiscard]] virtual base::Result<ValidationResult> Verify(const base::Context& ctx,
                                                              const ValidationRule& rule) = 0;
};

}  // namespace software_robot
