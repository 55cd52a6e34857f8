// VeskCoreLegacyXMBS: the legacy desktop runtime on the XMBS bus. Started by a launcher in
// its working directory; prints one start-up line and stays ("--stay", "--run") or returns.
// "--help" prints the options and exits before anything is written.
//   cd runtime && VeskCoreLegacyXMBS --run
#include <cstdio>
#include <string>

#include "legacy/startup/startup.h"
#include "legacy/startup/usage.h"

int main(int argc, char** argv) {
  if (legacy::startup::WantsLegacyHelp(argc, argv)) {
    std::fputs(legacy::startup::LegacyUsage().c_str(), stdout);
    return 0;
  }
  for (const std::string& line : legacy::startup::UnusableLegacyArguments(argc, argv)) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return legacy::startup::RunLegacyRuntime(argc, argv, legacy::startup::BuiltServices());
}
