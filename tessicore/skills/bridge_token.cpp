#include "tessicore/skills/bridge_token.h"

#include <cstdlib>

#include "base/crypto.h"

namespace tessicore {

std::string ReadBridgeToken() {
  const char* value = std::getenv(kBridgeTokenVariable);
  return value ? std::string(value) : std::string();
}

std::string BridgeTokenError(std::string_view configured, std::string_view sent) {
  if (configured.empty()) return "software_robot_uia_bridge_token_not_configured";
  if (!base::ConstantTimeEqual(configured, sent)) return "software_robot_uia_bridge_unauthorized";
  return {};
}

}  // namespace tessicore
