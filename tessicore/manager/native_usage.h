// What `tessicore --help` prints: every option and environment variable the native core
// reads, with its default and what it does, and the option values it cannot use.
//   if (WantsNativeHelp(argc, argv)) { std::fputs(NativeUsage().c_str(), stdout); return 0; }
#pragma once

#include <string>
#include <vector>

namespace tessicore {

std::string NativeUsage();

// True when an argument is "--help" or "-h".
bool WantsNativeHelp(int argc, const char* const* argv);

// One line for each port option whose value lies outside 0-65535 or has no digits,
// naming what the reader uses instead (its default, 0, or for a few negative values
// what the unsigned conversion makes of them). Arguments that match no option stay silent.
std::vector<std::string> UnusableNativeOptions(int argc, const char* const* argv);

}  // namespace tessicore
