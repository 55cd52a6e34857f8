// The run/grant route's "execute_now" pieces that its tests look at from outside.
#pragma once

#include <string_view>

#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "base/json/value.h"
#include "software_robot/model.h"

namespace apps::marrowfin::adapter::coreapplication {

// The run parameters an "execute_now" run hands the runtime before the grant binds them:
// the desktop's "parameters" with "keep_browser_open" and "reuse_browser_session" added
// as true when absent, the operation id (the request's, else the first operation's, else
// "execute") and the grant id.
[[nodiscard]] base::json::Object executeNowParameters(const softwareRobotRunGrantRequest& req,
                                                      const software_robot::Definition& def,
                                                      std::string_view grant_id);

}  // namespace apps::marrowfin::adapter::coreapplication
