// The build pipeline of a change candidate: base and cleanliness checks, the private
// clone, the agent turn, the snapshot, the scope, budget and content gates, and the
// checks in a second clone that must leave its tree as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/process.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;

namespace {

// One deadline covers the whole build: the git commands, the agent turn and the project's checks
// draw on the same 480 seconds, so a long turn leaves less time for the checks.
constexpr auto kBuildLimit = std::chrono::seconds(480);
constexpr std::size_t kMaxReviewDiff = 32000;

// Empty fields are kept and an empty input gives one empty field, so callers must handle "nothing"
// themselves. With max_fields set, the last field takes the rest, separators included:
// "3\t1\ta\tb" split at tabs with a limit of 3 gives "3", "1" and "a\tb". Zero means no limit.
std::vector<std::string> Split(std::string_view s, char sep, std::size_t max_fields = 0) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at =
        (max_fields && out.size() + 1 == max_fields) ? std::string_view::npos : s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The 18 digit cap keeps std::stoll from throwing on overflow: the largest value let through is
// 10^18 - 1, and int64 reaches about 9.2 * 10^18.
bool Decimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos && s.size() <= 18;
}

// The environment of a check: the base set and PYTHON* of the adapter's (no secret),
// bytecode writing off.
std::vector<std::string> CheckEnvironment() {
  std::vector<std::string> env = base::AllowedEnvironment({.prefixes = {"PYTHON"}});
  // The inherited entry goes first, so the variable appears once and a check can't pick up a
  // different value from the adapter's environment.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PYTHONDONTWRITEBYTECODE="); });
  env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
  return env;
}

}  // namespace

// Returns either a full result without an error, or an error. Errors before the agent turn carry
// no result; from the turn on they carry provider, model and usage, which finishCandidate stores
// with the failed record.
Service::Build Service::build(const base::Context& parent, const std::string& dir,
                              const std::vector<std::string>& allowed, const Project& project,
                              const Record& record, const std::string& model) const {
  const base::Context ctx = base::Context::WithTimeout(parent, kBuildLimit);
  auto failed = [](base::Error e, std::optional<json::Object> result = std::nullopt) {
    return Build{std::move(result), std::move(e)};
  };
  auto head = git(ctx, project.Root, "", {"rev-parse", "HEAD"});
  if (!head) return failed(head.error());
  if (*head != record.Base) return failed(base::Error("coding_expected_commit_mismatch"));
  // The project's own filter drivers would run under status and the clone's checkout.
  auto filters = filterOverrides(ctx, project.Root);
  if (!filters) return failed(filters.error());
  // The overrides go ahead of the subcommand, where git reads its global options.
  auto withFilters = [&](std::initializer_list<std::string> args) {
    std::vector<std::string> all = *filters;
    all.insert(all.end(), args);
    return all;
  };
  // The clone holds committed content alone, so pending edits or untracked files in the project
  // would be silently absent from the candidate. Any line of porcelain output therefore ends the
  // build.
  auto status = git(ctx, project.Root, "", withFilters({"status", "--porcelain", "--untracked-files=all"}));
  if (!status) return failed(status.error());
  if (!status->empty()) return failed(base::Error("coding_source_not_clean"));
  const std::string clone = dir + "/candidate";
  // --no-local makes git copy the objects through its normal transport instead of hard-linking the
  // project's object files into the clone.
  if (auto r = git(ctx, dir, "", withFilters({"clone", "--no-local", project.Root, clone})); !r)
    return failed(r.error());
  // Without the remote, a fetch or push to "origin" from inside the clone has no way back to the
  // project.
  if (auto r = git(ctx, clone, "", {"remote", "remove", "origin"}); !r) return failed(r.error());
  // The clone checks out whatever the project's HEAD names at that moment; this pins it to the
  // commit the request expected.
  if (auto r = git(ctx, clone, "", {"checkout", "--detach", record.Base}); !r) return failed(r.error());

  AgentOutcome turn = agentTurn(ctx, clone, record.Goal, allowed, project, model);
  json::Object usage = turn.usage ? std::move(*turn.usage) : json::Object{};
  // The model named in the usage report wins over the requested one. It is copied out here because
  // usage is moved into the result on the next statement.
  std::string used_model = model;
  if (const std::string* m = usage.FindString("model"); m && !m->empty()) used_model = *m;
  json::Object result{{"provider", "codex_app_server"}, {"model", used_model}, {"usage", std::move(usage)}};
  if (turn.error) return failed(*turn.error, std::move(result));

  // The gates below compare two commits, the base and this snapshot, so the turn doesn't have to
  // commit anything and later changes in the clone's files don't affect them.
  auto commit = snapshot(ctx, clone, record.Base);
  if (!commit) return failed(commit.error(), std::move(result));
  // With -z the paths arrive unquoted, as pathAllowed needs them. --no-renames lists a move as a
  // deletion and an addition, so both the old and the new path must pass the scope gate.
  auto names = git(
      ctx, clone, "",
      {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-only", "-z", record.Base, *commit});
  if (!names) return failed(names.error(), std::move(result));
  std::string_view listing = *names;
  // git ends each name with a NUL. Left in place, the last one would make Split return an extra
  // empty path: "a\0b\0" would count as three files.
  if (listing.ends_with('\0')) listing.remove_suffix(1);
  const std::vector<std::string> changed =
      listing.empty() ? std::vector<std::string>{} : Split(listing, '\0');
  if (changed.empty() || static_cast<int64_t>(changed.size()) > project.MaxFiles) {
    return failed(base::Error("coding_file_budget_failed"), std::move(result));
  }
  // Protected paths win over allowed ones. This looks at what the turn really changed, while
  // candidate() looked at what the request asked for.
  for (const std::string& path : changed) {
    if (!pathAllowed(path, allowed) || pathAllowed(path, project.ProtectedPaths)) {
      return failed(base::Error("coding_scope_gate_failed"), std::move(result));
    }
  }
  auto numstat =
      git(ctx, clone, "",
          {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--numstat", record.Base, *commit});
  if (!numstat) return failed(numstat.error(), std::move(result));
  int64_t lines = 0;
  // An empty line splits into one field and is refused, so this loop needs the output without a
  // final newline.
  for (const std::string& line : Split(*numstat, '\n')) {
    const std::vector<std::string> fields = Split(line, '\t', 3);
    if (fields.size() < 3) return failed(base::Error("coding_diff_invalid"), std::move(result));
    // For a binary file git prints "-" in place of both counts, which is not a decimal.
    if (!Decimal(fields[0]) || !Decimal(fields[1])) {
      return failed(base::Error("coding_binary_rejected"), std::move(result));
    }
    // An edited line counts twice, once added and once deleted: replacing one line reads "1\t1"
    // and uses 2 of MaxLines.
    lines += std::stoll(fields[0]) + std::stoll(fields[1]);
  }
  if (lines > project.MaxLines) return failed(base::Error("coding_line_budget_failed"), std::move(result));
  auto diff = git(ctx, clone, "", {"diff", "--no-ext-diff", "--no-textconv", record.Base, *commit});
  if (!diff) return failed(diff.error(), std::move(result));
  if (diff->size() > kMaxReviewDiff)
    return failed(base::Error("coding_review_payload_too_large"), std::move(result));

  const std::string verify = dir + "/verify";
  // mkdir fails on an existing directory, so the checks start in a new one. The fetch then brings
  // over the commit and its history, but not the first clone's configuration, hooks or uncommitted
  // files.
  if (::mkdir(verify.c_str(), 0700) != 0) return failed(base::Error::FromErrno(errno), std::move(result));
  if (auto r = git(ctx, verify, "", {"init"}); !r) return failed(r.error(), std::move(result));
  if (auto r = git(ctx, verify, "", {"fetch", clone, *commit}); !r)
    return failed(r.error(), std::move(result));
  if (auto r = git(ctx, verify, "", {"checkout", "--detach", *commit}); !r)
    return failed(r.error(), std::move(result));

  const std::vector<std::string> env = CheckEnvironment();
  json::Array passed;
  for (std::size_t n = 0; n < project.Checks.size(); ++n) {
    const Check& check = project.Checks[n];
    const std::string log = dir + "/check-" + std::to_string(n) + ".log";
    // 0600 like every other file of the state root; an existing link is not followed.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(base::Error::FromErrno(errno), std::move(result));
    base::ProcessOptions o;
    // Argv is not empty here, because candidate() ran ChecksConfigured before the build.
    o.program = check.Argv.front();
    o.args.assign(check.Argv.begin() + 1, check.Argv.end());
    o.env = env;
    o.dir = verify;
    o.stdout_fd = o.stderr_fd = fd;
    auto run = base::RunProcess(o, ctx);
    ::close(fd);
    // A program that can't be started and one that exits with an error give the same code, with
    // the check's ID appended. The first failure ends the loop, so later checks don't run.
    if (!run || !run->Success()) {
      return failed(base::Error("coding_check_failed:" + check.ID), std::move(result));
    }
    auto after = snapshot(ctx, verify, *commit);
    if (!after) return failed(after.error(), std::move(result));
    // Trees are compared, not commits: a commit id also covers its parent and time, so two
    // snapshots of identical files would differ.
    auto want = git(ctx, clone, "", {"rev-parse", *commit + "^{tree}"});
    auto got = git(ctx, verify, "", {"rev-parse", *after + "^{tree}"});
    const std::string want_tree = want ? *want : std::string();
    // A failed rev-parse becomes an empty string. Refusing an empty want_tree keeps two failed
    // lookups from passing as equal trees.
    if (want_tree.empty() || want_tree != (got ? *got : std::string())) {
      return failed(base::Error("coding_check_modified_candidate"), std::move(result));
    }
    passed.push_back(check.ID);
  }

  json::Array changed_files(changed.begin(), changed.end());
  result.Set("candidate_ref", record.ID);
  result.Set("project_id", record.ProjectID);
  result.Set("goal", record.Goal);
  result.Set("base_commit", record.Base);
  result.Set("candidate_commit", *commit);
  result.Set("changed_files", std::move(changed_files));
  result.Set("diff", std::move(*diff));
  result.Set("checks", std::move(passed));
  return Build{std::move(result), std::nullopt};
}

}  // namespace veskcore::codingagent
