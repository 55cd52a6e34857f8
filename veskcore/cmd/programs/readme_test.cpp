// README.md kept true: its configuration table of each program is that program's --help
// and names every setting the program's configuration code reads; its examples run, as a
// user would paste them into bash, against freshly started programs (the three framed
// sockets and the fixture desktop included), with and without a desktop token; and its
// sample log is what a default start of the adapter writes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/process.h"
#include "base/testkit/child_process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/cmd/programs/programs_testing.h"
#include "veskcore/cmd/programs/readme_testing.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::programs::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = TESSIVA_SOURCE_DIR;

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
  // Names the sources hold that are no setting of the program: variables it sets for its
  // children without reading them, and the other programs' secrets, which it names only
  // to keep them from its children (the adapter) or to mask their values in its logs
  // (the legacy runtime). Each must still be found, so the list cannot go stale.
  std::set<std::string> not_settings;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> kPrograms = {
      {"tessiadapter",
       {"veskcore", "workflow", "application", "software_robot", "apps", "cloudcontracts", "base"},
       {"veskcore/cmd/tessiadapter/main.cpp"},
       {"TESSI_LEGACY_ACCESS_KEY", "TESSI_NATIVE_CORE_MQTT_PASSWORD", "TESSI_SKILL_HTTP_PROXY_TOKEN"}},
      {"tessicore", {"tessicore"}, {"tessicore/main.cpp", "tessicore/manager/native_options.cpp"}, {}},
      {"VeskCoreLegacyXMBS",
       {"legacy"},
       {"legacy/main.cpp", "legacy/startup/startup.cpp"},
       {"TESSI_SKILL_HTTP_PROXY_SOCKET", "TESSI_SKILL_HTTP_PROXY_TOKEN", "TESSI_DESKTOP_TOKEN",
        "TESSI_DESKTOP_INSTANCE_TOKEN", "TESSI_NATIVE_CORE_TOKEN", "TESSI_CODEX_APP_SERVER_TOKEN",
        "TESSI_NATIVE_CORE_MQTT_PASSWORD"}},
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
    for (const std::string& w : p.not_settings) EXPECT_EQ(read.erase(w), 1u) << w << " is no longer named";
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

// The legacy runtime with --stay in a working directory of its own, its shell socket on
// a free loopback port; stopped with SIGTERM at the end.
class ReadmeLegacyRuntime {
 public:
  bool Start() {
    addr_ = "127.0.0.1:" + std::to_string(base::testkit::FreePort());
    base::ProcessOptions o;
    o.program = Binary("VeskCoreLegacyXMBS");
    o.args = {"--stay"};
    o.env = CleanEnvironment({{"TESSI_DESKTOP_SOCKET_ADDR", addr_}});
    o.dir = dir_.path().string();
    const int out = ::open(dir_.File("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.stdout_fd = out;
    o.stderr_fd = out;
    auto p = base::Process::Start(o);
    ::close(out);
    if (!p) return false;
    process_.emplace(std::move(*p));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const auto log = base::ReadFile(dir_.File("log/socketclient.log"));
      if (log && log->find("listening on") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~ReadmeLegacyRuntime() {
    if (!process_) return;
    process_->SignalGroup(SIGTERM);
    (void)process_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
  }
  const std::string& addr() const { return addr_; }
  std::string Output() const { return base::ReadFile(dir_.File("output.txt")).value_or(""); }

 private:
  base::testkit::TempDir dir_{"readme-legacy"};
  std::string addr_;
  std::optional<base::Process> process_;
};

// host:port -> host/port, as bash's /dev/tcp names it.
std::string DevTcp(const std::string& addr) {
  std::string out = addr;
  out[out.rfind(':')] = '/';
  return out;
}

TEST(Readme, ExamplesRunAgainstFreshPrograms) {
  const std::vector<Example> examples = Examples();
  std::set<std::string> names;
  for (const Example& e : examples) names.insert(e.name);
  EXPECT_EQ(names,
            (std::set<std::string>{"health", "mcp-tools-list", "mcp-dispatch-echo", "invoke-echo",
                                   "invoke-failure-code", "native-echo", "native-bridge-list-windows",
                                   "native-bridge-observe", "adapter-robot-windows", "adapter-socket-health",
                                   "native-socket-run-skill", "legacy-shell-host-state"}));

  // tessicore as the README's fixture desktop section starts it, on free ports.
  const std::string bridge_token = "readme-bridge-token";
  auto core = base::testkit::ChildProcess::Start(
      Binary("tessicore"),
      {"--http-listen", "--socket-listen",
       "--desktop-fixture=" + (kSource / "tessicore/desktop/testdata/desktop.json").string(), "--serve"},
      {"TESSI_NATIVE_CORE_TOKEN=" + bridge_token});
  ASSERT_TRUE(core);
  const auto report = core->ReadStdoutLine(std::chrono::seconds(60));
  ASSERT_TRUE(report);
  std::string http_port, socket_port;
  ASSERT_TRUE(re2::RE2::PartialMatch(*report, R"re("http_listener_port":"(\d+)")re", &http_port)) << *report;
  ASSERT_TRUE(re2::RE2::PartialMatch(*report, R"re("socket_listener_port":"(\d+)")re", &socket_port))
      << *report;
  const std::string core_addr = "127.0.0.1:" + http_port, core_socket = "127.0.0.1:" + socket_port;

  ReadmeLegacyRuntime legacy;
  ASSERT_TRUE(legacy.Start()) << legacy.Output();

  for (const std::string token : {"", "readme-token"}) {
    SCOPED_TRACE(token.empty() ? "no token" : "with a token");
    auto adapter =
        adapter::testing::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", token},
                                                 {"TESSI_NATIVE_CORE_BASE_URL", "http://" + core_addr},
                                                 {"TESSI_NATIVE_CORE_TOKEN", bridge_token}});
    ASSERT_TRUE(adapter) << adapter.error().text();
    const std::string adapter_socket = (*adapter)->socket_addr;
    for (const Example& e : examples) {
      SCOPED_TRACE(e.name);
      // The README's ports are the defaults; these programs run on free ones.
      std::string script = e.script;
      for (const auto& [from, to] :
           std::vector<std::pair<std::string, std::string>>{{"127.0.0.1:19190", (*adapter)->http_addr},
                                                            {"127.0.0.1:19191", core_addr},
                                                            {"127.0.0.1:19090", adapter_socket},
                                                            {"127.0.0.1:19092", core_socket},
                                                            {"127.0.0.1:39280", legacy.addr()}}) {
        script = Replaced(Replaced(script, from, to), DevTcp(from), DevTcp(to));
      }
      base::testkit::TempDir dir("readme-example");
      base::ProcessOptions o;
      o.program = "/bin/bash";
      o.args = {"-c", script};
      o.env = CleanEnvironment({{"TESSI_DESKTOP_TOKEN", token}, {"TESSI_NATIVE_CORE_TOKEN", bridge_token}});
      o.dir = dir.path().string();
      auto r = base::RunProcess(
          o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe() << "\n" << script;
      EXPECT_NE(r->stdout_data.find(e.expects), std::string::npos) << r->stdout_data;
    }
  }
}

// The quick start's sample log is every line a default start writes: the default
// address is a wildcard, so without a token it is narrowed; no cloud answers.
TEST(Readme, SampleLogIsWhatADefaultStartWrites) {
  static const re2::RE2 kSampleLine(R"(    \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+))");
  static const re2::RE2 kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+))");
  static const re2::RE2 kElapsed(R"(after \d+ ms)");
  base::testkit::RefusedPort cloud;
  const std::string port = std::to_string(base::testkit::FreePort());
  auto adapter = adapter::testing::AdapterProcess::Start(
      {{"TESSI_DESKTOP_ADDR", ":" + port},
       {"TESSI_DESKTOP_AUTO_SYNC", "1"},
       {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://127.0.0.1:" + std::to_string(cloud.port())}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  ASSERT_TRUE((*adapter)->WaitForLog(" turns the start-up sync off\n")) << (*adapter)->Log();
  const std::string socket_port = (*adapter)->socket_addr.substr((*adapter)->socket_addr.rfind(':') + 1);

  std::multiset<std::string> sample, written;
  for (const std::string& line : ReadmeSection("## Quick start")) {
    std::string message;
    if (!re2::RE2::FullMatch(line, kSampleLine, &message)) continue;
    message = Replaced(message, "19190", port);
    message = Replaced(message, "19090", socket_port);
    message = Replaced(message, "19290", std::to_string(cloud.port()));
    re2::RE2::GlobalReplace(&message, kElapsed, "after N ms");
    sample.insert(message);
  }
  ASSERT_FALSE(sample.empty());
  for (const std::string& line : Lines((*adapter)->Log())) {
    std::string message;
    if (!re2::RE2::FullMatch(line, kLogLine, &message)) continue;
    re2::RE2::GlobalReplace(&message, kElapsed, "after N ms");
    written.insert(message);
  }
  EXPECT_EQ(sample, written) << (*adapter)->Log();
}

}  // namespace
}  // namespace veskcore::programs::testing
