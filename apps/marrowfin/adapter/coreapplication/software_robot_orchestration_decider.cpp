// The authoring service as the application's orchestration decider.
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace {

namespace sra = apps::marrowfin::domain::software_robot_authoring;

class authoringOrchestrationDecider final : public capabilityOrchestrationDecider {
 public:
  explicit authoringOrchestrationDecider(std::shared_ptr<const sra::Service> authoring)
      : authoring_(std::move(authoring)) {}

  base::Result<CapabilityOrchestrationDecision> DecideCapabilityOrchestration(
      const base::Context& ctx, const CapabilityOrchestrationRequest& request) override {
    return authoring_->DecideCapabilityOrchestration(ctx, request);
  }

 private:
  std::shared_ptr<const sra::Service> authoring_;
};

}  // namespace

std::shared_ptr<capabilityOrchestrationDecider> orchestrationDeciderOf(
    std::shared_ptr<const sra::Service> authoring) {
  if (!authoring) return nullptr;
  return std::make_shared<authoringOrchestrationDecider>(std::move(authoring));
}

}  // namespace apps::marrowfin::adapter::coreapplication
