#include "veskcore/internal/skillruntime/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/child_process.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/python_invocation.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"
#include "veskcore/internal/skillruntime/skill_rules.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

// The probe limit a user sets for a slow machine (TESSI_DESKTOP_ENTRY_PROBE_TIMEOUT_MS,
// whole milliseconds above 0), else 3 seconds.
std::chrono::milliseconds EntryProbeTimeoutFromEnvironment() {
  const char* raw = std::getenv("TESSI_DESKTOP_ENTRY_PROBE_TIMEOUT_MS");
  const std::string v = base::TrimSpace(raw ? raw : "");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return std::chrono::seconds(3);
  return std::chrono::milliseconds(ms);
}

Outcome Refused(base::Error err) {
  Outcome out;
  out.status = base::Fail(std::move(err));
  return out;
}

Outcome Ran(skill::Result result) {
  Outcome out;
  out.result = std::move(result);
  return out;
}

base::Status MakeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return base::Ok();
    return base::Fail("mkdir " + dir.string(), base::Error::FromErrno(ENOTDIR));
  }
  if (errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return base::Ok();
    return base::Fail("mkdir " + dir.string(), base::Error::FromErrno(ec.value()));
  }
  return base::Fail("mkdir " + dir.string(), base::Error::FromErrno(errno));
}

}  // namespace

Runtime::Runtime(Config cfg) : cfg_(std::move(cfg)) {
  if (base::IsBlank(cfg_.RuntimeDir)) cfg_.RuntimeDir = ".runtime";
  if (base::IsBlank(cfg_.PythonCommand)) cfg_.PythonCommand = "python";
  if (cfg_.EntryProbeTimeout <= std::chrono::milliseconds(0))
    cfg_.EntryProbeTimeout = EntryProbeTimeoutFromEnvironment();
  runtime_dir_ = cfg_.RuntimeDir;
  checkpoints_ = std::make_unique<cloudcontracts::executioncheckpoint::Checkpoints>(
      cloudcontracts::executioncheckpoint::Config{.runtime_dir = cfg_.RuntimeDir,
                                                  .cloud_base_url = cfg_.VeskCloudBaseURL,
                                                  .instance_token = cfg_.InstanceToken,
                                                  .service_worker = cfg_.ServiceWorker,
                                                  .parent_active = cfg_.CheckpointParentActive,
                                                  .reexecution_parent = {}});
}

std::unique_ptr<Runtime> New(Config cfg) { return std::make_unique<Runtime>(std::move(cfg)); }

DependencyProber Runtime::dependencyProber() const {
  return DependencyProber{.runtime_dir = runtime_dir_,
                          .cloud_base_url = cfg_.VeskCloudBaseURL,
                          .service_worker = cfg_.ServiceWorker};
}

Outcome Runtime::Execute(const base::Context& ctx, const skill::Dispatch& dispatch) {
  return execute(ctx, {}, dispatch);
}

Outcome Runtime::ExecuteWithArtifactOrigins(const base::Context& ctx, const ArtifactOrigins& origins,
                                            const skill::Dispatch& dispatch) {
  return execute(ctx, origins, dispatch);
}

base::Result<catalogSkill> Runtime::syncSkill(const base::Context& ctx, const skill::Dispatch& d) {
  auto resolved = cfg_.ServiceWorker ? resolveInstalledManagedCloudSkill(d) : resolveInstalledLocalSkill(d);
  if (!resolved) {
    return base::Fail(cfg_.ServiceWorker ? kManagedCloudSkillSnapshotNotReady : kLocalSkillSnapshotNotReady,
                      resolved.error());
  }
  if (auto st = ensureRuntimeBase(); !st) return std::unexpected(st.error());
  return resolved;
}

base::Status Runtime::ensureRuntimeBase() {
  for (const char* sub : {"skills", "workspace", "tmp"}) {
    if (auto st = MakeDir(runtime_dir_ / sub); !st) return st;
  }
  const fs::path script = runtime_dir_ / "skills" / std::string(kRunnerScriptName);
  if (auto current = readFileBytes(script); current && *current == RunnerScript()) return base::Ok();
  // Replaced whole, so an interpreter starting beside us never reads half a script.
  return atomicfile::WriteFile(script, RunnerScript(), {.temp_pattern = ".{base}.*.tmp", .mode = 0644});
}

base::Status Runtime::ensureRuntimeFiles(std::string_view entry, std::string_view content) {
  if (auto st = ensureRuntimeBase(); !st) return st;
  const std::string name = entryBaseName(entry);
  // An entry named like the runner would replace it for every skill's invocation.
  if (name == "." || name == ".." || name == "/" || name == kRunnerScriptName)
    return base::Fail(kLocalSkillWorkspacePathInvalid);
  return atomicfile::WriteFile(runtime_dir_ / "skills" / name, content,
                               {.temp_pattern = ".{base}.*.tmp", .mode = 0644});
}

Outcome Runtime::execute(const base::Context& ctx, const ArtifactOrigins& origins, const skill::Dispatch& d) {
  const std::string executor = base::ToLowerASCII(base::TrimSpace(d.executor_type));
  const bool cloud_request = executor == "cloud_skill" || executor == "vesk_cloud";
  if ((cloud_request && !cfg_.ServiceWorker) ||
      (!cloud_request && executor != "local_skill" && executor != "local_desktop")) {
    return Refused(base::Error(std::string(kCloudRouteRequired)));
  }

  auto skill = syncSkill(ctx, d);
  if (!skill) return Refused(skill.error());

  const json::Object* evidence = d.arguments ? d.arguments->FindObject("dependency_readiness") : nullptr;
  const dependencyReadiness readiness = dependencyProber().checkRuntimeReadiness(
      skill->runtime_requirements, cfg_.ServiceWorker ? "cloud" : "local", evidence);
  if (!readiness.ready) {
    auto record = json::ToValue(readiness);
    skill::Result failed;
    failed.status = "failed";
    failed.result = json::Object{{"dependency_readiness", record ? std::move(*record) : json::Value()}};
    failed.error_code = std::string(kSkillRuntimeDependenciesNotReady);
    failed.error_message = "required runtime dependencies are not ready";
    return Ran(std::move(failed));
  }

  if (isCloudSkill(*skill) && !(cfg_.ServiceWorker && cloud_request && isManagedCloudPythonSkill(*skill))) {
    return Refused(base::Error(std::string(kCloudRouteRequired)));
  }
  if (cfg_.PythonSkillAllowed && !cfg_.PythonSkillAllowed()) {
    return Refused(base::Error(std::string(kDesktopPolicyPythonSkillDisabled)));
  }
  return invokeLocalPython(ctx, origins, d, *skill);
}

Outcome Runtime::invokeLocalPython(const base::Context& ctx, const ArtifactOrigins& origins,
                                   const skill::Dispatch& d, const catalogSkill& skill) {
  const std::string invocation = invocationID(d);
  auto dirs = invocationDirectories(runtime_dir_, d.tool_name, invocation);
  if (!dirs) return Refused(dirs.error());

  // Before anything else is written: the grant, the parent check, the directories.
  auto prepared = checkpoints_->Prepare(ctx, d);
  if (!prepared) return Refused(prepared.error());
  if (!*prepared) return runPython(ctx, origins, d, skill, std::nullopt);

  const auto& grant = (*prepared)->grant;
  const checkpointDirectories dirs_for_run{.current = (*prepared)->current,
                                           .source = (*prepared)->source,
                                           .reexecution = grant.reexecution.has_value()};
  Outcome out;
  {
    // The skill runs under the watcher's context: an inactive parent ends its tree.
    cloudcontracts::executioncheckpoint::ParentWatch watch(*checkpoints_, ctx, grant);
    out = runPython(watch.context(), origins, d, skill, dirs_for_run);
  }
  checkpoints_->Finalize(grant, out.result, out.status);
  return out;
}

Outcome Runtime::runPython(const base::Context& ctx, const ArtifactOrigins& origins, const skill::Dispatch& d,
                           const catalogSkill& skill,
                           const std::optional<checkpointDirectories>& checkpoint) {
  const std::string invocation = invocationID(d);
  auto dirs = invocationDirectories(runtime_dir_, d.tool_name, invocation);
  if (!dirs) return Refused(dirs.error());

  auto manifest = writeArtifactOriginsManifest(dirs->temp, invocation, origins);
  if (!manifest)
    return Refused(base::Error(std::string(kArtifactOriginsManifestWriteFailed), manifest.error()));
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } manifest_file{*manifest};

  ChildRun run;
  run.process.program = cfg_.PythonCommand;
  run.process.args = {"skills/" + std::string(kRunnerScriptName)};
  run.process.dir = runtime_dir_.string();
  run.process.env = ChildEnvironment(declaredEnvironmentVariables(skill.runtime_requirements));
  run.process.stdin_data = runnerRequestLine(d, skill, *dirs, invocation, *manifest, checkpoint);
  run.process.stdout_capture = {.max_bytes = kSkillStdoutCap, .keep = base::KeepPart::kTail};
  run.process.stderr_capture = {.max_bytes = kSkillStderrCap, .keep = base::KeepPart::kTail};
  // The tree is ended by force, as the desktop's taskkill /T /F does.
  run.process.kill_grace = std::chrono::milliseconds(0);
  run.stream_linger = std::chrono::seconds(5);

  const ChildOutcome outcome = RunChild(ctx, run);
  return Ran(mapRunnerOutcome(outcome));
}

}  // namespace veskcore::skillruntime
