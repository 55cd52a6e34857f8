// The local entry keyword probe: a static proof, by a small Python program that parses
// the installed entry without running it, that run() cannot take a control keyword.
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/child_process.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillruntime {

// Folds three verdicts into one answer: only a proof gives true, and both an open entry and a
// lapsed limit give false. The log line is what tells the lapsed limit apart for whoever reads the
// false.
bool Runtime::LocalEntryRejectsControlKeyword(const base::Context& ctx, std::string_view keyword,
                                              const skill::Dispatch& d) {
  const EntryProbe verdict = ProbeLocalEntryControlKeyword(ctx, keyword, d);
  if (verdict == EntryProbe::kTimedOut) {
    base::Log("local entry keyword probe did not answer within ", cfg_.EntryProbeTimeout.count(),
              " ms tool=", d.tool_name, " keyword=", keyword);
  }
  return verdict == EntryProbe::kRejects;
}

// The cheap checks come first, so no process starts until the keyword, the dispatch and the
// installed skill have all passed. Everything short of a proof ends as kNotProven.
Runtime::EntryProbe Runtime::ProbeLocalEntryControlKeyword(const base::Context& ctx, std::string_view keyword,
                                                           const skill::Dispatch& d) {
  if (keyword != "_application_version" && keyword != "_provider_policy_hash" &&
      keyword != "_workflow_content_hash") {
    return EntryProbe::kNotProven;
  }
  if (cfg_.ServiceWorker || d.executor_type != "local_skill" || base::IsBlank(cfg_.PythonCommand))
    return EntryProbe::kNotProven;
  auto skill = resolveInstalledLocalSkill(d);
  if (!skill) return EntryProbe::kNotProven;

  ChildRun run;
  run.process.program = cfg_.PythonCommand;
  // -I and -S keep the environment, the user's packages and site start-up code out of the
  // interpreter. The program receives the entry path and the keyword as its first two arguments.
  run.process.args = {"-I",
                      "-S",
                      "-c",
                      std::string(EntryProbeProgram()),
                      (runtime_dir_ / "skills" / entryBaseName(skill->entry)).string(),
                      std::string(keyword)};
  run.process.env = ChildEnvironment();
  run.process.stdout_capture = {.max_bytes = 4096, .keep = base::KeepPart::kHead};
  run.process.stderr_capture = {.max_bytes = 4096, .keep = base::KeepPart::kTail};
  run.process.kill_grace = std::chrono::milliseconds(0);
  run.stream_linger = std::chrono::seconds(1);

  // limit ends with ctx as well as with its own time, so limit.Done() alone does not say which it
  // was.
  const base::Context limit = base::Context::WithTimeout(ctx, cfg_.EntryProbeTimeout);
  const ChildOutcome out = RunChild(limit, run);
  // The limit ending the probe is not the caller's context ending it.
  if (limit.Done() && !ctx.Done()) return EntryProbe::kTimedOut;
  // Exit code 0 is not enough: the output must be exactly the expected phrase.
  const bool proven = !out.start_error && !out.stream_limit && out.result.Success() && !limit.Done() &&
                      base::TrimSpace(out.result.stdout_data) == "closed-entry-rejects-keyword";
  return proven ? EntryProbe::kRejects : EntryProbe::kNotProven;
}

}  // namespace veskcore::skillruntime
