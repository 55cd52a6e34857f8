// Test support for the programs' tests: running a program to its end in a working
// directory, and reading the settings table of a --help text.
//   auto r = RunProgram("tessicore", {"--help"}, dir.path());
//   std::vector<Setting> s = HelpSettings(r.stdout_data);
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/process.h"

namespace veskcore::programs::testing {

inline std::string Binary(const std::string& name) { return std::string(TESSIVA_BIN_DIR) + "/" + name; }

// This process's environment without any TESSI_* or CODEX_HOME setting, plus extra.
inline std::vector<std::string> CleanEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::string> env;
  for (const std::string& e : base::CurrentEnvironment()) {
    if (e.starts_with("TESSI_") || e.starts_with("CODEX_HOME=")) continue;
    env.push_back(e);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Runs the program to its end (killed after 30 s, which then shows as ended_by).
inline base::ProcessResult RunProgram(const std::string& name, std::vector<std::string> args,
                                      const std::filesystem::path& dir,
                                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
  base::ProcessOptions o;
  o.program = Binary(name);
  o.args = std::move(args);
  o.env = CleanEnvironment(env);
  o.dir = dir.string();
  auto r =
      base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
  return r ? *r : base::ProcessResult{};
}

struct Setting {
  std::string name, fallback;
  bool operator==(const Setting&) const = default;
};

inline void PrintTo(const Setting& s, std::ostream* os) { *os << s.name << " (" << s.fallback << ")"; }

// The entries of a --help text: "  NAME   DEFAULT" lines, in order (a name may carry one
// upper-case word after a blank, as "--ensure-skill-ready NAME").
inline std::vector<Setting> HelpSettings(const std::string& help) {
  static const re2::RE2 kEntry(R"(  (\S+(?: [A-Z]+)?) {2,}(\S.*))");
  std::vector<Setting> out;
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(start, end - start);
    std::string name, value;
    if (re2::RE2::FullMatch(line, kEntry, &name, &value)) out.push_back({name, value});
    start = end + 1;
  }
  return out;
}

}  // namespace veskcore::programs::testing
