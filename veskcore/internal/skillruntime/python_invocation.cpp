#include "veskcore/internal/skillruntime/python_invocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/paths.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

struct artifactOriginEntry {
  std::string materialized_path, artifact_ref;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = artifactOriginEntry;
    return j::Fields(j::Field("materialized_path", &R::materialized_path),
                     j::Field("artifact_ref", &R::artifact_ref));
  }
};

struct artifactOriginsManifest {
  std::string schema, invocation_id;
  std::vector<artifactOriginEntry> origins;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = artifactOriginsManifest;
    return j::Fields(j::Field("schema", &R::schema), j::Field("invocation_id", &R::invocation_id),
                     j::Field("origins", &R::origins));
  }
};

base::Result<std::string> WriteManifestFile(const fs::path& temp_dir, std::string_view bytes) {
  if (auto st = base::MakeDirs(temp_dir, 0700); !st) return std::unexpected(st.error());
  int fd = -1;
  fs::path path;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto r = base::RandomBytes(8);
    if (!r) return std::unexpected(r.error());
    uint64_t n = 0;
    for (unsigned char c : *r) n = (n << 8) | c;
    path = temp_dir / (".artifact-origins-" + std::to_string(n % 10000000000ULL) + ".json");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno));
  }
  if (fd < 0) return base::Fail(base::Error::FromErrno(EEXIST));
  auto fail = [&](int e) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno(e));
  }
  return path.string();
}

skill::Result Failed(std::string_view code, std::string message) {
  skill::Result r;
  r.status = "failed";
  r.error_code = std::string(code);
  r.error_message = std::move(message);
  return r;
}

}  // namespace

std::string invocationID(const skill::Dispatch& d) {
  if (!d.invocation_id.empty()) return d.invocation_id;
  return base::FirstNonBlank(d.dispatch_id, d.task_id);
}

base::Result<InvocationDirectories> invocationDirectories(const fs::path& runtime_dir,
                                                          std::string_view skill_name,
                                                          std::string_view invocation_id) {
  const std::string invocation = safeFileName(invocation_id);
  // The skill's folder is its code as it is; the invocation's is already a safe file name.
  if (!isFolderNameAsIs(skill_name) || !isSafePathSegment(invocation)) {
    return base::Fail(kLocalSkillWorkspacePathInvalid);
  }
  std::error_code ec;
  fs::path root = fs::absolute(runtime_dir, ec);
  if (ec) root = runtime_dir;
  return InvocationDirectories{.workspace = root / "workspace" / std::string(skill_name) / invocation,
                               .temp = root / "tmp" / std::string(skill_name) / invocation};
}

base::Result<std::string> writeArtifactOriginsManifest(const fs::path& temp_dir,
                                                       std::string_view invocation_id,
                                                       const ArtifactOrigins& origins) {
  if (origins.empty()) return std::string();
  artifactOriginsManifest manifest;
  manifest.schema = std::string(kArtifactOriginsSchema);
  manifest.invocation_id = std::string(invocation_id);
  manifest.origins.reserve(origins.size());
  for (const auto& [local, ref] : origins) {
    artifactOriginEntry e{.materialized_path = cleanRelativePath(local),
                          .artifact_ref = base::TrimSpace(ref)};
    if (e.materialized_path.empty() || e.materialized_path == "." || e.artifact_ref.empty()) {
      return base::Fail(kArtifactOriginInvalid);
    }
    if (!e.artifact_ref.starts_with("artifact://cloud/") &&
        !e.artifact_ref.starts_with("artifact://desktop/")) {
      return base::Fail(kArtifactOriginReferenceInvalid);
    }
    manifest.origins.push_back(std::move(e));
  }
  std::sort(manifest.origins.begin(), manifest.origins.end(),
            [](const auto& a, const auto& b) { return a.materialized_path < b.materialized_path; });
  auto bytes = json::Encode(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  return WriteManifestFile(temp_dir, *bytes);
}

std::string runnerRequestLine(const skill::Dispatch& d, const catalogSkill& skill,
                              const InvocationDirectories& dirs, std::string_view invocation_id,
                              std::string_view manifest_path,
                              const std::optional<checkpointDirectories>& checkpoint) {
  json::Object skill_context{{"skill_name", d.tool_name},
                             {"entry_file", skill.entry},
                             {"workspace_dir", dirs.workspace.string()},
                             {"temp_dir", dirs.temp.string()}};
  if (!manifest_path.empty()) skill_context.Set("artifact_origins_manifest", std::string(manifest_path));
  if (checkpoint) {
    skill_context.Set("checkpoint_dir", checkpoint->current);
    skill_context.Set("recovery_checkpoint_dir", checkpoint->source);
    if (checkpoint->reexecution) skill_context.Set("checkpoint_source_purpose", "successful_reexecution");
  }
  json::Object request{
      {"parameters", d.arguments ? json::Value(*d.arguments) : json::Value()},
      {"security_context", json::Object{{"sandbox_level", skill.sandbox_level}}},
      {"skill_context", std::move(skill_context)},
      {"sys_meta", json::Object{{"invocation_id", std::string(invocation_id)},
                                {"workflow_id", d.task_id},
                                {"timeout_seconds", 120},
                                {"execution_type", skill.execution_type}}},
  };
  // Arguments come from decoded JSON, so every number is finite and the write succeeds.
  std::string line = json::Write(json::Value(std::move(request))).value_or("{}");
  line.push_back('\n');
  return line;
}

std::optional<json::Object> parseLastJSONObject(std::string_view text) {
  const std::string_view tail = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  // Only an object can run to the end, so a text not ending in '}' has none.
  if (tail.empty() || tail.back() != '}') return std::nullopt;
  for (std::size_t end = tail.size(); end > 0;) {
    const std::size_t pos = tail.rfind('{', end - 1);
    if (pos == std::string_view::npos) break;
    auto v = json::Read(text.substr(pos));
    if (v && v->IsObject()) return std::move(v->AsObject());
    end = pos;
  }
  return std::nullopt;
}

skill::Result mapRunnerOutcome(const ChildOutcome& run) {
  const base::ProcessResult& r = run.result;
  if (run.start_error || !r.exited || r.exit_code != 0 || r.ended_by || run.stream_limit) {
    return Failed(kLocalSkillFailed, base::TrimSpace(r.stderr_data));
  }
  auto response = parseLastJSONObject(r.stdout_data);
  if (!response) {
    return Failed(kLocalSkillInvalidOutput, "missing_json_result");
  }
  skill::Result out;
  const std::string* status = response->FindString("status");
  out.status = status && !status->empty() ? *status : "success";
  if (const json::Object* exec = response->FindObject("execution_result")) {
    out.result = *exec;
  } else {
    out.result = std::move(*response);
  }
  if (out.status != "success" && out.status != "completed") {
    const std::string* code = out.result->FindString("error_code");
    out.error_code = code && !code->empty() ? *code : std::string(kLocalSkillFailed);
    if (const std::string* msg = out.result->FindString("error_message")) out.error_message = *msg;
  }
  return out;
}

}  // namespace veskcore::skillruntime
