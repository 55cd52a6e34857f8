// The bridge token of the UI Automation bridge skill: read once from
// TESSI_NATIVE_CORE_TOKEN (byte for byte, unset = empty) and checked against the
// "bridge_token" a caller sends, in constant time so the check leaks no prefix.
//   const std::string token = ReadBridgeToken();
//   if (auto code = BridgeTokenError(token, sent); !code.empty()) return FailedSkillResult(code);
#pragma once

#include <string>
#include <string_view>

namespace tessicore {

inline constexpr char kBridgeTokenVariable[] = "TESSI_NATIVE_CORE_TOKEN";

// The configured token; empty when the variable is unset.
std::string ReadBridgeToken();

// "" when the sent token equals the configured one; "software_robot_uia_bridge_token_not_configured"
// when none is configured (whatever was sent); else "software_robot_uia_bridge_unauthorized".
std::string BridgeTokenError(std::string_view configured, std::string_view sent);

}  // namespace tessicore
