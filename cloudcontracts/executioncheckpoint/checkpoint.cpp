/*
 * Takes a skill run from its cloud grant to its final record. Prepare resolves the grant, checks
 * the parent, checks paths and the source attempt, and only then creates the directory and writes
 * a "running" record; Finalize replaces that record with the outcome. A later attempt may name
 * this one as its source, and SourceDirectory then reads the record back and requires a particular
 * status. Paths go through checkpointPathSafe before they are read or created. While the run is
 * going, ParentWatch repeats the parent check on its own thread and cancels the run's context when
 * it fails.
 */
#include "cloudcontracts/executioncheckpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/http/client.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace cloudcontracts::executioncheckpoint {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

base::Error Err(std::string_view code) { return base::Error(std::string(code)); }

// The path identity rule: safeFileName leaves the value unchanged and it does not end
// in "." (nor in a blank, which safeFileName would already change).
bool PathIdentityValid(std::string_view s) {
  // Refusing a final dot also refuses "." and "..", which would otherwise pass the character test
  // and step out of the directory.
  if (s.empty() || s.back() == '.') return false;
  for (char c : s) {
    // The slash and backslash are not in this set, so an accepted value is one path element:
    // "run-1.a" passes, "a/b" and "run." do not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Creates dir and missing parents with mode 0700.
base::Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::Ok();
  // The root directory is its own parent, so this comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakeDirs(dir.parent_path()); !st) return st;
  }
  // Another process may create the directory between the test above and this call; EEXIST is
  // therefore fine as long as a directory is what exists.
  if (::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && fs::is_directory(dir, ec))) return base::Ok();
  return base::Fail("mkdir " + dir.string(), base::Error::FromErrno(errno));
}

// Present (true), absent (false), or the lstat error.
base::Result<bool> LookWithoutFollowing(const fs::path& p, struct stat* st) {
  // lstat looks at the link itself, so a link whose target is gone still counts as present.
  if (::lstat(p.c_str(), st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail("lstat " + p.string(), base::Error::FromErrno(errno));
}

// Folding case lets a path match its realpath form on a file system that ignores case and reports
// the stored spelling.
std::string CleanForCompare(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return base::FoldCase(s);
}

// The errno stays readable in the returned error; Prepare relies on that to tell a record that
// does not exist from one that cannot be read.
base::Result<std::string> ReadFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + p.string(), base::Error::FromErrno(errno));
  auto out = base::ReadAll(fd);
  ::close(fd);
  if (!out) return base::Fail("read " + p.string(), out.error());
  return out;
}

fs::path CheckpointsDir(const fs::path& runtime_dir, std::string_view skill, std::string_view invocation) {
  return runtime_dir / "workspace" / std::string(skill) / std::string(invocation) / "checkpoints";
}

}  // namespace

// A grant that cannot be encoded equals nothing, not even itself, so the caller sees a conflict
// rather than a match.
bool checkpointGrantEqual(const Grant& a, const Grant& b) {
  auto ea = json::Encode(a), eb = json::Encode(b);
  return ea && eb && *ea == *eb;
}

// Works in two stages: first on text alone, to see that path stays below root, then on disk,
// element by element. For root /r, the path /r/../x normalizes to /x, gives "../x" as its relative
// form and is refused before the disk is touched.
base::Status checkpointPathSafe(const fs::path& root_in, const fs::path& path_in) {
  std::error_code ec;
  const fs::path root = fs::absolute(root_in, ec).lexically_normal();
  if (ec) return base::Fail("absolute " + root_in.string(), base::Error::FromErrno(ec.value()));
  const fs::path path = fs::absolute(path_in, ec).lexically_normal();
  if (ec) return base::Fail("absolute " + path_in.string(), base::Error::FromErrno(ec.value()));
  const fs::path rel = path.lexically_relative(root);
  const std::string r = rel.string();
  if (r.empty() || r == ".." || r.starts_with("../") || r.starts_with("..\\") || rel.is_absolute()) {
    return base::Fail(kPathInvalid);
  }
  fs::path prefix = root;
  auto check = [&](const fs::path& p) -> base::Status {
    struct stat st {};
    auto present = LookWithoutFollowing(p, &st);
    if (!present) return base::Fail(present.error());
    // Something not created yet has nothing to resolve, which lets Prepare check a directory
    // before making it.
    if (!*present) return base::Ok();
    if (S_ISLNK(st.st_mode)) return base::Fail(kLinkRejected);
    char resolved[PATH_MAX];
    // realpath resolves the whole path, so a link above root is caught here too, although the loop
    // starts at root and lstat sees only the last element.
    if (!::realpath(p.c_str(), resolved)) return base::Fail(kLinkRejected);
    if (CleanForCompare(resolved) != CleanForCompare(p)) return base::Fail(kLinkRejected);
    return base::Ok();
  };
  if (auto st = check(prefix); !st) return st;
  for (const auto& element : rel) {
    // When path equals root the relative form is ".", and root has already been checked.
    if (element == "." || element.empty()) continue;
    prefix /= element;
    if (auto st = check(prefix); !st) return st;
  }
  return base::Ok();
}

Checkpoints::Checkpoints(Config cfg)
    : cfg_(std::move(cfg)),
      http_(std::make_unique<base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::seconds(20)})) {
  std::error_code ec;
  // The path is made absolute once, so a later change of working directory does not move the
  // records. An empty setting means .runtime below the current directory.
  runtime_dir_ =
      fs::absolute(cfg_.runtime_dir.empty() ? fs::path(".runtime") : fs::path(cfg_.runtime_dir), ec)
          .lexically_normal();
}

// Defined here because the header only forward-declares Client, and unique_ptr needs the complete
// type to delete it.
Checkpoints::~Checkpoints() = default;

// Records sit in one flat directory keyed by invocation id alone: "inv1" gives
// data/execution_checkpoints/inv1.json whatever the skill is.
fs::path Checkpoints::RecordPath(std::string_view invocation_id) const {
  // Callers pass ids that passed the path identity rule, which safeFileName keeps as they are.
  return runtime_dir_ / "data" / "execution_checkpoints" / (std::string(invocation_id) + ".json");
}

// Posts the reference and invocation id, then accepts the grant only if it validates and agrees
// with the dispatch. Without a token or URL, or in a service worker, it fails before any request
// is sent.
base::Result<Grant> Checkpoints::Resolve(const base::Context& ctx, const veskcore::skill::Dispatch& d) const {
  if (base::IsBlank(cfg_.instance_token) || base::IsBlank(cfg_.cloud_base_url) || cfg_.service_worker) {
    return base::Fail(Err(kResolutionUnavailable));
  }
  // kResolvePath starts with a slash, so trailing ones are removed to avoid a double slash.
  std::string base_url = base::TrimTrailingSlashes(cfg_.cloud_base_url);
  auto body =
      json::Encode(ResolveRequest{.reference = d.execution_checkpoint_ref, .invocation_id = d.invocation_id});
  if (!body) return base::Fail(body.error());
  base::http::ClientRequest rq{
      .method = "POST",
      .url = base_url + std::string(kResolvePath),
      .headers = {{"Authorization", "Bearer " + cfg_.instance_token}, {"Content-Type", "application/json"}},
      .body = *body,
      .max_response_bytes = kMaxResolveAnswerBytes};
  auto rs = http_->Do(ctx, rq);
  if (!rs) {
    // A malformed URL is passed on as it is, since it points to configuration. An oversized answer
    // counts as a refusal, and other transport errors mean the cloud could not be asked.
    if (rs.error().Is(base::http::kErrUrlInvalid)) return base::Fail(rs.error());
    if (rs.error().Is(base::http::kErrTooLarge)) return base::Fail(Err(kNotAuthorized));
    return base::Fail(Err(kResolutionUnavailable));
  }
  if (rs->status != 200 || rs->body.size() > kMaxResolveAnswerBytes) return base::Fail(Err(kNotAuthorized));

  struct Answer {
    // Starting at -1 means that a code left unset is not taken for the success value 0.
    int64_t code = -1;
    Grant data;
    static constexpr auto JsonFields() {
      namespace j = base::json;
      return j::Fields(j::Field("code", &Answer::code), j::Field("data", &Answer::data));
    }
  };
  auto answer = json::Decode<Answer>(rs->body);
  if (!answer || answer->code != 0) return base::Fail(Err(kGrantInvalid));
  Grant& g = answer->data;
  // Ties the grant to this one dispatch: a valid grant issued for another user, skill, session
  // generation or authorization epoch is refused. Prepare depends on this when it builds paths
  // from the dispatch fields.
  if (!g.Validate() || g.reference != d.execution_checkpoint_ref ||
      g.target.invocation_id != d.invocation_id || g.enterprise_code != d.enterprise_code ||
      g.user_id != d.user_id || g.desktop_instance_code != d.instance_code ||
      g.application_id != d.application_code || g.skill_code != d.tool_name ||
      g.target.session_generation != d.session_generation ||
      g.target.authorization_epoch != d.authorization_epoch) {
    return base::Fail(Err(kDispatchMismatch));
  }
  // g is a reference into answer, so a plain return would copy the grant.
  return std::move(g);
}

// A missing validator is a failure, not a pass, so a run with a grant cannot start before the
// matching one is installed. The last argument is true when the grant names a source attempt.
base::Status Checkpoints::ParentActive(const base::Context& ctx, const Grant& g) const {
  if (g.reexecution) {
    if (!cfg_.reexecution_parent) return base::Fail(Err(kReexecutionParentAuthorityUnavailable));
    return cfg_.reexecution_parent(ctx, g);
  }
  if (!cfg_.parent_active) return base::Fail(Err(kParentAuthorityUnavailable));
  return cfg_.parent_active(ctx, g.enterprise_code, g.user_id, g.application_id, g.workflow_instance_id,
                            g.governed_invocation_id, g.source.has_value());
}

// Returns the checkpoint directory of the attempt the grant builds on, or an empty string if there
// is none to use. The source id becomes part of several paths, so it must have passed
// PathIdentityValid, as Prepare ensures.
base::Result<std::string> Checkpoints::SourceDirectory(const Grant& g) const {
  if (!g.source) return std::string();
  const std::string& src = g.source->invocation_id;
  const fs::path record = RecordPath(src);
  const fs::path workspace = runtime_dir_ / "workspace" / g.skill_code / src;
  const fs::path checkpoints = workspace / "checkpoints";
  const fs::path temp = runtime_dir_ / "tmp" / g.skill_code / src;
  bool any = false;
  // All four places are looked at, because a single leftover means the source did exist here and
  // must then be complete and valid.
  for (const fs::path* p : {&record, &workspace, &checkpoints, &temp}) {
    if (auto st = checkpointPathSafe(runtime_dir_, *p); !st) return base::Fail(st.error());
    struct stat st {};
    auto present = LookWithoutFollowing(*p, &st);
    if (!present) return base::Fail(Err(kSourceUnavailable));
    any = any || *present;
  }
  if (!any) {
    // A re-execution cannot go on without its successful source, while a recovery with no local
    // trace simply starts with no source directory.
    if (g.reexecution) return base::Fail(Err(kSuccessSourceMissing));
    return std::string();
  }
  auto bytes = ReadFile(record);
  if (!bytes) return base::Fail(Err(kSourceUnavailable));
  auto rec = json::Decode<checkpointRecord>(*bytes);
  // A re-execution builds on a "completed" attempt and a recovery on a "failed" one; records at
  // "running" or "canceled" fit neither.
  if (!rec || !rec->grant.Validate() || !rec->grant.SameScope(g) || !(rec->grant.target == *g.source) ||
      rec->status != (g.reexecution ? kStatusCompleted : kStatusFailed)) {
    return base::Fail(Err(kSourceUnavailable));
  }
  struct stat st {};
  if (::lstat(checkpoints.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(Err(kSourceUnavailable));

  std::error_code ec;
  fs::recursive_directory_iterator it(checkpoints, fs::directory_options::none, ec), end;
  if (ec) return base::Fail("walk " + checkpoints.string(), base::Error::FromErrno(ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail("walk " + checkpoints.string(), base::Error::FromErrno(ec.value()));
    // The walk does not follow directory links, and this check refuses the whole source if any
    // entry below checkpoints is a link.
    if (auto safe = checkpointPathSafe(checkpoints, it->path()); !safe) return base::Fail(safe.error());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this line a half-finished walk would pass as complete.
  if (ec) return base::Fail("walk " + checkpoints.string(), base::Error::FromErrno(ec.value()));
  return checkpoints.string();
}

base::Status Checkpoints::WriteRecord(const checkpointRecord& record) const {
  const fs::path path = RecordPath(record.grant.target.invocation_id);
  // The check comes before MakeDirs, which would otherwise create directories through a link.
  if (auto st = checkpointPathSafe(runtime_dir_, path); !st) return st;
  if (auto st = MakeDirs(path.parent_path()); !st) return st;
  auto bytes = json::Encode(record);
  if (!bytes) return base::Fail(bytes.error());
  return veskcore::atomicfile::WriteFile(path, *bytes, {.temp_pattern = ".checkpoint-*.json", .mode = 0600});
}

base::Result<std::optional<checkpointDirectories>> Checkpoints::Prepare(
    const base::Context& ctx, const veskcore::skill::Dispatch& d) const {
  if (d.execution_checkpoint_ref.empty()) return std::optional<checkpointDirectories>();
  auto grant = Resolve(ctx, d);
  if (!grant) return base::Fail(grant.error());
  if (auto st = ParentActive(ctx, *grant); !st) return base::Fail(st.error());
  if (!PathIdentityValid(grant->skill_code) || !PathIdentityValid(grant->target.invocation_id) ||
      (grant->source && !PathIdentityValid(grant->source->invocation_id))) {
    return base::Fail(Err(kPathIdentityInvalid));
  }
  // The grant matched the dispatch, so tool_name and invocation_id are the checked values.
  const fs::path current = CheckpointsDir(runtime_dir_, d.tool_name, d.invocation_id);
  const fs::path record = RecordPath(d.invocation_id);
  if (auto st = checkpointPathSafe(runtime_dir_, current); !st) return base::Fail(st.error());
  if (auto st = checkpointPathSafe(runtime_dir_, record); !st) return base::Fail(st.error());
  // The source is settled before anything is created, so a refused source leaves no directory or
  // record for the new attempt.
  auto source = SourceDirectory(*grant);
  if (!source) return base::Fail(source.error());

  auto existing = ReadFile(record);
  if (existing) {
    auto rec = json::Decode<checkpointRecord>(*existing);
    // A record that cannot be decoded is also a conflict and is not overwritten. An equal grant
    // passes whatever status was stored, and the record goes back to "running".
    if (!rec || !checkpointGrantEqual(rec->grant, *grant)) return base::Fail(Err(kAttemptConflict));
  } else if (existing.error().SystemErrno() != ENOENT) {
    return base::Fail(existing.error());
  }
  if (auto st = MakeDirs(current); !st) return base::Fail(st.error());
  if (auto st = WriteRecord({.grant = *grant, .status = std::string(kStatusRunning)}); !st) {
    return base::Fail(st.error());
  }
  return std::optional<checkpointDirectories>(
      checkpointDirectories{.current = current.string(), .source = *source, .grant = std::move(*grant)});
}

// error is input as well as output: an ok status tests true, so "completed" needs both an ok error
// and a successful result. A result of "success" with a failed error is recorded as "failed".
void Checkpoints::Finalize(const Grant& grant, veskcore::skill::Result& result, base::Status& error) const {
  std::string status(kStatusFailed);
  // The run's own context may already be cancelled, so the check uses a fresh one to ask about the
  // parent itself.
  if (auto st = ParentActive(base::Context::Background(), grant); !st) {
    result = veskcore::skill::Result{};
    result.status = kStatusCanceled;
    result.error_code = kParentInactive;
    error = base::Ok();
    status = kStatusCanceled;
  } else if (error && (result.status == "success" || result.status == "completed")) {
    status = kStatusCompleted;
  }
  // An earlier error is kept over a record failure because it explains more about the run.
  if (auto st = WriteRecord({.grant = grant, .status = status}); !st && error) {
    error = base::Fail(kRecordFailed, st.error());
  }
}

ParentWatch::ParentWatch(const Checkpoints& checkpoints, const base::Context& parent, Grant grant)
    : ctx_(base::Context::WithCancel(parent)) {
  // The thread keeps its own grant but only a reference to checkpoints, which must outlive this
  // watch. The validators run on this thread, at the same time as the skill.
  task_ = std::thread([ctx = ctx_, &checkpoints, grant = std::move(grant)] {
    // The wait ends early when the context is cancelled, so Stop does not have to sit out the 500
    // ms.
    while (!ctx.WaitFor(kParentCheckInterval)) {
      if (!checkpoints.ParentActive(ctx, grant)) {
        ctx.Cancel();
        return;
      }
    }
  });
}

ParentWatch::~ParentWatch() { Stop(); }

// Cancelling must come before join, or the wait would go on as long as the parent stays active.
// The joinable test makes a second call harmless, as when the destructor follows an explicit Stop.
// A parent check in progress has to return before join does.
void ParentWatch::Stop() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace cloudcontracts::executioncheckpoint
