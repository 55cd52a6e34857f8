/*
 * Runs the configured git as a child process and builds two jobs on that runner: working out
 * overrides for the filter drivers a repository configures, and committing its working tree on a
 * given base. Steps that need an earlier result take it from that call's trimmed output, and the
 * first failure is returned at once, with the later steps not run.
 */
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace {

base::Error GitFailed(std::string_view stderr_text) {
  return base::Error(std::string(kErrGitFailed) + ":" + base::TrimSpace(stderr_text));
}

}  // namespace

base::Result<std::string> Service::git(const base::Context& ctx, const std::string& dir,
                                       std::string_view stdin_text,
                                       const std::vector<std::string>& args) const {
  // An empty path is not absolute, so it is refused here too, before a process starts.
  if (!std::filesystem::path(config_.GitExecutable).is_absolute()) return base::Fail(kErrGitNotConfigured);
  base::ProcessOptions o;
  o.program = config_.GitExecutable;
  o.args = gitArguments(dir, args);
  o.env = gitEnvironment(base::CurrentEnvironment());
  o.stdin_data = std::string(stdin_text);
  auto run = base::RunProcess(o, ctx);
  if (!run) return base::Fail(GitFailed(""));
  if (!run->Success()) return base::Fail(GitFailed(run->stderr_data));
  // Strips every trailing line end, so an id can serve as the next argument; a "-z" listing ends
  // in NUL and loses nothing.
  std::string out = std::move(run->stdout_data);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

base::Result<std::vector<std::string>> Service::filterOverrides(const base::Context& ctx,
                                                                const std::string& repo) const {
  // Neither listing the configuration nor asking for attributes runs a filter.
  auto listing = git(ctx, repo, "", {"config", "-z", "--list"});
  if (!listing) return base::Fail(listing.error());
  const std::vector<std::string> drivers = gitConfiguredFilters(*listing);
  if (drivers.empty()) return std::vector<std::string>{};
  // "-c" splits at the first "=": such a driver could not be emptied.
  for (const std::string& d : drivers)
    if (d.find('=') != std::string::npos) return base::Fail(kErrGitFilterUnsupported);
  auto files = git(ctx, repo, "", {"ls-files", "-z"});
  if (!files) return base::Fail(files.error());
  if (!files->empty()) {
    auto attributes = git(ctx, repo, *files, {"check-attr", "--stdin", "-z", "filter"});
    if (!attributes) return base::Fail(attributes.error());
    // "<path>\0filter\0<value>\0" for every path.
    std::size_t start = 0;
    // The fields cycle through path, name and value: in "a.txt\0filter\0lfs\0" they start at 0, 6
    // and 13, and the third moves start to 17, the size.
    for (int field = 0; start < attributes->size(); field = (field + 1) % 3) {
      std::size_t end = attributes->find('\0', start);
      if (end == std::string::npos) end = attributes->size();
      const std::string_view value = std::string_view(*attributes).substr(start, end - start);
      if (field == 2 && std::find(drivers.begin(), drivers.end(), value) != drivers.end())
        return base::Fail(kErrGitFilterUnsupported);
      start = end + 1;
    }
  }
  return gitFilterOverrides(drivers);
}

base::Result<std::string> Service::snapshot(const base::Context& ctx, const std::string& repo,
                                            const std::string& base_commit) const {
  // Resets the index to the base first, so what was staged before has no say in the commit.
  if (auto r = git(ctx, repo, "", {"read-tree", base_commit}); !r) return r;
  if (auto r = git(ctx, repo, "", {"add", "--all", "--force"}); !r) return r;
  auto tree = git(ctx, repo, "", {"write-tree"});
  if (!tree) return tree;
  auto listing = git(ctx, repo, "", {"ls-tree", "-r", *tree});
  if (!listing) return listing;
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Only plain and executable files pass: a symbolic link has mode 120000, a nested repository
    // 160000.
    if (!line.starts_with("100644 ") && !line.starts_with("100755 "))
      return base::Fail(kErrUnsupportedFileMode);
  }
  // commit-tree writes the commit but moves no branch, so the returned id is the caller's only
  // handle on it.
  return git(ctx, repo, "Coding candidate\n", {"commit-tree", *tree, "-p", base_commit});
}

}  // namespace veskcore::codingagent
