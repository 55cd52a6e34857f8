#include "tessicore/skills/uia_bridge_seam.h"

#include "tessicore/skills/skill_call_service.h"

namespace tessicore {

void RegisterSoftwareRobotUiaBridge(SkillCallService& service) {
  // The UI Automation bridge is not built yet: the service holds desktop.echo alone.
  (void)service;
}

}  // namespace tessicore
