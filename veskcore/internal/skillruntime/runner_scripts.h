// The two Python programs the skill runtime carries: the runner script written to
// skills/vesk_runner.py (the legacy runtime runs the same file) and the entry keyword
// probe passed with -c. Their sources are runner/*.py, compiled in at configure time.
//   auto st = WriteFile(skills / "vesk_runner.py", RunnerScript());
#pragma once

#include <string_view>

namespace veskcore::skillruntime {

std::string_view RunnerScript();
std::string_view EntryProbeProgram();

}  // namespace veskcore::skillruntime
