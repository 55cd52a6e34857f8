// One child process of the skill runtime, ended as a whole tree: the process group is
// killed when the context ends (the desktop's taskkill /T /F), and when the leader has
// exited but descendants still hold its output streams, the run is ended after a grace.
//   ChildRun run{.process = {.program = "python3", .args = {"skills/vesk_runner.py"}}};
//   ChildOutcome out = RunChild(ctx, run);   // out.started, out.result, out.stream_limit
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/process.h"

namespace veskcore::skillruntime {

struct ChildRun {
  base::ProcessOptions process;
  // How long descendants may keep the streams open after the leader exited.
  std::chrono::milliseconds stream_linger{5000};
};

struct ChildOutcome {
  std::optional<base::Error> start_error;  // set when the process could not be started
  base::ProcessResult result;
  bool stream_limit = false;  // ended because descendants held the streams too long
};

// The environment of a Python child (the runner and its skill, the entry probe), built
// from an allow-list: the base set, PYTHON*, the network settings (proxy and trust
// stores, base::kNetworkVariables), and the variables the skill declares in its runtime requirements (the
// "environment" of its dependencies, which the readiness check read here). Never a secret.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& declared = {});
// The variables a skill's runtime requirements name, for ChildEnvironment.
std::vector<std::string> declaredEnvironmentVariables(const base::json::Object& runtime_requirements);

ChildOutcome RunChild(const base::Context& ctx, const ChildRun& run);

}  // namespace veskcore::skillruntime
