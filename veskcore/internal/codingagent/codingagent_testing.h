// Test helpers of the coding agent: real git on fixture repositories made by the tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace veskcore::codingagent::testing {

inline constexpr const char* kSystemGit = "/usr/bin/git";

// Runs Debian's git directly (outside the runner under test) and returns its trimmed output.
inline std::string RunGit(const std::string& dir, std::vector<std::string> args,
                          std::string stdin_text = {}) {
  base::ProcessOptions o;
  o.program = kSystemGit;
  o.args = {"-c", "user.name=t", "-c", "user.email=t@localhost", "-c", "init.defaultBranch=main", "-C", dir};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdin_data = std::move(stdin_text);
  auto r = base::RunProcess(o, base::Context::Background());
  EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
  std::string out = r ? r->stdout_data : std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A repository at dir with the given files committed; returns HEAD.
inline std::string MakeRepo(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  RunGit(dir, {"init", "-q"});
  for (const auto& [rel, text] : files) WriteText(dir / rel, text);
  RunGit(dir, {"add", "--all"});
  RunGit(dir, {"commit", "-q", "--allow-empty", "-m", "fixture"});
  return RunGit(dir, {"rev-parse", "HEAD"});
}

// An executable shell script (a stand-in git for the runner's own cases).
inline std::string WriteScript(const std::filesystem::path& path, std::string_view body) {
  WriteText(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace veskcore::codingagent::testing
