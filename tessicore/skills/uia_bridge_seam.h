// Seam for the UI Automation bridge skill "software_robot_uia_bridge". The bridge
// (its adapter, recording and bridge-token check) is a later component; once it
// exists, this registers it hidden on the service. Until then nothing is registered
// and a call of that skill answers "unsupported_skill" like any unknown skill.
//   RegisterSoftwareRobotUiaBridge(service);  // called by CreateWithBuiltins
#pragma once

namespace tessicore {

class SkillCallService;

inline constexpr char kUiaBridgeSkillName[] = "software_robot_uia_bridge";

// Reads the bridge token (bridge_token.h), creates the one shared adapter and
// registers the hidden skill, whose calls check the token with BridgeTokenError.
void RegisterSoftwareRobotUiaBridge(SkillCallService& service);

}  // namespace tessicore
