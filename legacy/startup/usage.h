// What `VeskCoreLegacyXMBS --help` prints: every option and environment variable the
// legacy runtime reads, with its default and what it does, and the arguments it does not know.
//   if (WantsLegacyHelp(argc, argv)) { std::fputs(LegacyUsage().c_str(), stdout); return 0; }
#pragma once

#include <string>
#include <vector>

namespace legacy::startup {

std::string LegacyUsage();

// True when an argument is "--help" or "-h".
bool WantsLegacyHelp(int argc, char** argv);

// One line for each argument that is no option and not the skill name after
// "--ensure-skill-ready"; start-up goes on without it.
std::vector<std::string> UnknownLegacyArguments(int argc, char** argv);

}  // namespace legacy::startup
