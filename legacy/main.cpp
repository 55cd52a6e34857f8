// VeskCoreLegacyXMBS: the legacy desktop runtime on the XMBS bus. Started by a launcher in
// its working directory; prints one start-up line and stays ("--stay", "--run") or returns.
//   cd runtime && VeskCoreLegacyXMBS --run
#include "legacy/startup/startup.h"

int main(int argc, char** argv) {
  return legacy::startup::RunLegacyRuntime(argc, argv, legacy::startup::BuiltServices());
}
