// What `VeskCoreLegacyXMBS --help` prints: every option and environment variable the
// legacy runtime reads, with its default and what it does, and the arguments it cannot use.
//   if (WantsLegacyHelp(argc, argv)) { std::fputs(LegacyUsage().c_str(), stdout); return 0; }
#pragma once

#include <string>
#include <vector>

namespace legacy::startup {

std::string LegacyUsage();

// True when an argument is "--help" or "-h".
bool WantsLegacyHelp(int argc, char** argv);

// One line for each argument that is no option and not the skill name after
// "--ensure-skill-ready", and for a "--ensure-skill-ready" with no name after it;
// start-up goes on as the options say.
std::vector<std::string> UnusableLegacyArguments(int argc, char** argv);

}  // namespace legacy::startup
