// README.md kept true: its configuration table of each program is that program's --help
// and names every setting the program's configuration code reads, and its examples run,
// as a user would paste them into bash, against freshly started programs, with and
// without a desktop token.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/cmd/programs/programs_testing.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::programs::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = TESSIVA_SOURCE_DIR;

std::string Readme() { return base::ReadFile((kSource / "README.md").string()).value_or(""); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Unquoted(std::string cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
  return cell;
}

// The rows of the table under "### <program>" in the section "## Configuration".
std::vector<Setting> ReadmeTable(const std::string& program) {
  static const re2::RE2 kRow(R"(\| (`[^`]+`) \| ([^|]+?) \| [^|]+ \|)");
  std::vector<Setting> out;
  bool in_config = false, in_program = false;
  for (const std::string& line : Lines(Readme())) {
    if (line.starts_with("## ")) in_config = line == "## Configuration";
    if (line.starts_with("### ")) in_program = in_config && line == "### " + program;
    std::string name, value;
    if (in_program && re2::RE2::FullMatch(line, kRow, &name, &value))
      out.push_back({Unquoted(name), Unquoted(value)});
  }
  return out;
}

// "--http-port=PORT" -> "--http-port", "--ensure-skill-ready NAME" -> "--ensure-skill-ready".
std::string BareName(const std::string& name) { return name.substr(0, name.find_first_of("= ")); }

std::set<std::string> BareNames(const std::vector<Setting>& settings) {
  std::set<std::string> out;
  for (const Setting& s : settings) out.insert(BareName(s.name));
  return out;
}

bool IsSourceFile(const fs::path& p) {
  const std::string name = p.filename().string();
  if (!(name.ends_with(".cpp") || name.ends_with(".h"))) return false;
  // Tests, fuzz targets and test support read settings of their own; the usage texts
  // are what is compared, not evidence.
  for (const char* part : {"_test", "_fuzz", "testing", "test_util", "fixture", "usage"}) {
    if (name.find(part) != std::string::npos) return false;
  }
  const std::string path = p.generic_string();
  return path.find("/testdata/") == std::string::npos && path.find("/testkit/") == std::string::npos;
}

// Every quoted literal matching the pattern's first group, in the sources under roots.
std::set<std::string> LiteralsIn(const std::vector<std::string>& roots, const re2::RE2& pattern) {
  std::set<std::string> out;
  for (const std::string& root : roots) {
    const fs::path top = kSource / root;
    std::vector<fs::path> files;
    if (fs::is_regular_file(top)) {
      files.push_back(top);
    } else {
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file() && IsSourceFile(e.path())) files.push_back(e.path());
    }
    for (const fs::path& f : files) {
      const std::string text = base::ReadFile(f.string()).value_or("");
      re2::StringPiece rest(text);
      std::string found;
      while (re2::RE2::FindAndConsume(&rest, pattern, &found)) out.insert(found);
    }
  }
  return out;
}

const re2::RE2 kVariable(R"re("(TESSI_[A-Z0-9_]+|CODEX_HOME)")re");
const re2::RE2 kOption(R"re("(--[a-z][a-z-]*)")re");

struct Program {
  std::string name;
  std::vector<std::string> variable_roots, option_files;
  // Variables the program sets for its children without reading them.
  std::set<std::string> written_only;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> kPrograms = {
      {"tessiadapter",
       {"veskcore", "workflow", "application", "software_robot", "apps", "cloudcontracts", "base"},
       {"veskcore/cmd/tessiadapter/main.cpp"},
       {}},
      {"tessicore", {"tessicore"}, {"tessicore/main.cpp", "tessicore/manager/native_options.cpp"}, {}},
      {"VeskCoreLegacyXMBS",
       {"legacy"},
       {"legacy/main.cpp", "legacy/startup/startup.cpp"},
       {"TESSI_SKILL_HTTP_PROXY_SOCKET", "TESSI_SKILL_HTTP_PROXY_TOKEN"}},
  };
  return kPrograms;
}

TEST(Readme, ConfigurationTableOfEachProgramIsItsHelp) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    base::testkit::TempDir dir("readme-help");
    auto r = RunProgram(p.name, {"--help"}, dir.path());
    ASSERT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    const std::vector<Setting> table = ReadmeTable(p.name);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table, HelpSettings(r.stdout_data));
  }
}

TEST(Readme, ConfigurationTableNamesWhatTheConfigurationCodeReads) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    std::set<std::string> read = LiteralsIn(p.variable_roots, kVariable);
    for (const std::string& w : p.written_only) read.erase(w);
    const std::set<std::string> options = LiteralsIn(p.option_files, kOption);
    read.insert(options.begin(), options.end());
    read.insert("--help");  // answered before the configuration is read (ProgramHelp tests it)
    EXPECT_EQ(BareNames(ReadmeTable(p.name)), read);
  }
}

struct Example {
  std::string name, expects, script;
};

// The ```sh blocks whose first line is "# example NAME: the answer holds TEXT".
std::vector<Example> Examples() {
  static const re2::RE2 kHead(R"(# example (\S+): the answer holds (.+))");
  std::vector<Example> out;
  std::optional<Example> open;
  bool in_block = false;
  for (const std::string& line : Lines(Readme())) {
    if (!in_block && line == "```sh") {
      in_block = true;
      open.reset();
      continue;
    }
    if (in_block && line == "```") {
      in_block = false;
      if (open) out.push_back(*open);
      continue;
    }
    if (!in_block) continue;
    std::string name, holds;
    if (!open && re2::RE2::FullMatch(line, kHead, &name, &holds)) {
      open = Example{name, holds, ""};
    } else if (open) {
      open->script += line + "\n";
    }
  }
  return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Readme, ExamplesRunAgainstFreshPrograms) {
  const std::vector<Example> examples = Examples();
  std::set<std::string> names;
  for (const Example& e : examples) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"health", "mcp-tools-list", "mcp-dispatch-echo", "invoke-echo",
                                          "native-echo"}));

  auto core = base::testkit::ChildProcess::Start(Binary("tessicore"), {"--http-listen", "--serve"});
  ASSERT_TRUE(core);
  const auto report = core->ReadStdoutLine(std::chrono::seconds(60));
  ASSERT_TRUE(report);
  std::string port;
  ASSERT_TRUE(re2::RE2::PartialMatch(*report, R"re("http_listener_port":"(\d+)")re", &port)) << *report;
  const std::string core_addr = "127.0.0.1:" + port;

  for (const std::string token : {"", "readme-token"}) {
    SCOPED_TRACE(token.empty() ? "no token" : "with a token");
    auto adapter = adapter::testing::AdapterProcess::Start(
        {{"TESSI_DESKTOP_TOKEN", token}, {"TESSI_DESKTOP_SOCKET_ADDR", "off"}});
    ASSERT_TRUE(adapter) << adapter.error().text();
    for (const Example& e : examples) {
      SCOPED_TRACE(e.name);
      // The README's ports are the defaults; these programs run on free ones.
      std::string script = Replaced(e.script, "127.0.0.1:19190", (*adapter)->http_addr);
      script = Replaced(script, "127.0.0.1:19191", core_addr);
      base::testkit::TempDir dir("readme-example");
      base::ProcessOptions o;
      o.program = "/bin/bash";
      o.args = {"-c", script};
      o.env = CleanEnvironment({{"TESSI_DESKTOP_TOKEN", token}});
      o.dir = dir.path().string();
      auto r = base::RunProcess(
          o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe() << "\n" << script;
      EXPECT_NE(r->stdout_data.find(e.expects), std::string::npos) << r->stdout_data;
    }
  }
}

}  // namespace
}  // namespace veskcore::programs::testing
