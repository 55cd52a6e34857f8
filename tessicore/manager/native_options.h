// The native core's command line: "--name=value" options (first occurrence wins),
// exact flags and port options, read into a NativeRuntimeConfig. Malformed options
// never fail: unknown arguments are ignored and an unusable port keeps its default.
//   NativeRuntimeConfig config = ParseNativeOptions(argc, argv);
//   bool serve = HasFlag(argc, argv, "--serve");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessicore/manager/native_runtime_config.h"

namespace tessicore {

// Wins over --mqtt-password when set and not empty.
inline constexpr char kMqttPasswordVariable[] = "TESSI_NATIVE_CORE_MQTT_PASSWORD";

// The text after "option=" in the first argument that starts with it, else the default.
std::string GetOptionValue(int argc, const char* const* argv, std::string_view option, std::string fallback);

// The option read as a 32-bit unsigned decimal (C library rules); empty or above
// 65535 keeps the default, no digits gives 0.
uint16_t GetPortOption(int argc, const char* const* argv, std::string_view option, uint16_t fallback);

// True when some argument equals the option text exactly.
bool HasFlag(int argc, const char* const* argv, std::string_view option);

// Every option of the table, in table order; the program name is skipped.
NativeRuntimeConfig ParseNativeOptions(int argc, const char* const* argv);

// strtoul into an unsigned 32-bit number as on a 32-bit `unsigned long`: leading white
// space and a sign accepted, stops at the first non-digit, overflow saturates.
uint32_t ParseUnsigned32(std::string_view text);

}  // namespace tessicore
