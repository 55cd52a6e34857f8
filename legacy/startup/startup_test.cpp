// The real VeskCoreLegacyXMBS in an empty working directory: folders, default INI, the
// server's construction lines, the start-up line through a pipe, stay versus return,
// options, identity environment, and the pure helpers of the channel bootstrap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/startup/channel_bootstrap.h"
#include "legacy/startup/startup.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::startup {
namespace {
namespace fs = std::filesystem;

// TESSIVA_BIN_DIR comes from the build, so most tests here run the real executable as a child
// process and judge it by exit status, output and the files it leaves. The program has to be built
// before these tests run.
const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";

// An unreadable or missing file reads as the empty string. A search for wanted text then fails
// with a normal test message, but a search that expects text to be absent succeeds, so pair such a
// check with one that shows the file was written.
std::string ReadFile(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// Gives each test an empty directory that becomes the child's working directory; the test process
// keeps its own. Table tests call TearDown and SetUp themselves between rows, so state set up here
// must stand being rebuilt several times within one test.
class WorkDir : public ::testing::Test {
 protected:
  // dir_ is a copy of the path, so it has to be set again whenever temp_ is replaced. Code that
  // keeps a path built from dir_ across a reset would still point into the previous directory.
  void SetUp() override {
    temp_ = std::make_unique<base::testkit::TempDir>("legacy_startup");
    dir_ = temp_->path();
  }
  // Called by hand before SetUp, this releases the old directory before a new one is made. The
  // framework's own call at the end of the test then releases the last one.
  void TearDown() override { temp_.reset(); }

  // Builds the child's environment from the test's own, first taking out the five desktop
  // variables so that a developer's shell cannot change a result. The extras go in afterwards; in
  // the other order a test's own desktop values would be stripped as well.
  std::vector<std::string> Env(const std::vector<std::pair<std::string, std::string>>& extra) {
    auto env = base::EnvironmentWithout(
        base::CurrentEnvironment(),
        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE", "TESSI_DESKTOP_USER_ID",
         "TESSI_DESKTOP_SYNC_OWNER", "TESSI_DESKTOP_SOCKET_ADDR"});
    for (const auto& [k, v] : extra) env = base::EnvironmentWith(env, k, v);
    return env;
  }

  // The directory set here is what the program's relative paths, such as "./data/Hostserver.ini"
  // and "./log", resolve against. Tests that wrap the program in another tool start from this and
  // replace program and args, keeping the environment and directory.
  base::ProcessOptions Options(std::vector<std::string> args,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    base::ProcessOptions o;
    o.program = kBin;
    o.args = std::move(args);
    o.env = Env(env);
    o.dir = dir_.string();
    return o;
  }

  // Runs to the end (bounded); the process must return by itself.
  base::ProcessResult RunToEnd(std::vector<std::string> args,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // The environment passes through Env, so a variable left out of the argument is absent in the
    // child even if the test process has it.
    base::ProcessOptions o = Options(std::move(args), env);
    // The 30 second limit turns a program that wrongly stays into a failed check instead of a hung
    // test. Callers look at r.exited for that, because a result also comes back when the limit
    // ended the run.
    auto r = base::RunProcess(
        o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    EXPECT_TRUE(r.has_value());
    // If the program could not be started, the failure is already recorded above and an empty
    // result is returned, so the caller's checks run on and fail without reading a missing value.
    return r.has_value() ? *r : base::ProcessResult{};
  }

  // Starts the program with its output on a pipe and reads until the start-up line has
  // come (bounded); the line (or what came) goes to *line.
  std::optional<base::Process> StartAndReadLine(base::ProcessOptions o, std::string* line) {
    // Uses a real pipe instead of collected output, because the line has to arrive while the
    // program is still running. A program that holds its output back until exit would leave the
    // caller with an empty string.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    o.stdout_fd = fds[1];
    // The parent's copy of the write end is closed right after the start. While it stayed open,
    // read would never report end of file, and a child that died early would cost the full 20
    // seconds.
    auto p = base::Process::Start(o);
    ::close(fds[1]);
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Three things end the wait: a newline, the deadline, or a read that returns nothing more. The
    // text may therefore lack its newline, which is why callers compare the line or look for '\n'
    // before relying on it.
    while (p.has_value() && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{fds[0], POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop test its deadline even when the child writes
      // nothing at all.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      // A read may bring part of the line, so pieces are joined until the newline shows up.
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    *line = out;
    // The text has been handed over by now, so *line is set even when the start failed. It stays
    // untouched only when the pipe could not be made. The returned process still runs and the
    // caller has to wait for it or signal it.
    if (!p.has_value()) return std::nullopt;
    return std::move(*p);
  }

  // Reads the log as it stands at this moment. For a running child it is a snapshot, so tests
  // either poll it or end the process before they check that a line is absent.
  std::string Log(const char* name) { return ReadFile(dir_ / "log" / name); }
  std::string Ini() { return ReadFile(dir_ / "data" / "Hostserver.ini"); }

  std::unique_ptr<base::testkit::TempDir> temp_;
  fs::path dir_;
};

// Without a newline, find gives npos and substr returns the whole text. Output cut off early is
// thus compared as it is and shows in the failure message: "abc\nde" gives "abc" and "abc" gives
// "abc".
std::string LineOf(const std::string& out) { return out.substr(0, out.find('\n')); }

// Builds the wanted line with the program's own StartupLine, so tables using it test which options
// and verdict were reported and not the wording. The literal wording is fixed in
// FreshStartMakesFoldersDefaultIniAndServerLogsThenReturns; a format change has to be made there
// too.
std::string ExpectedLine(bool cloud, bool skills, bool workflows, bool ready, const std::string& error) {
  StartupOptions o;
  o.cloud_init = cloud;
  o.sync_skills = skills;
  o.sync_workflows = workflows;
  return StartupLine(o, ready, error);
}

// The baseline run without options: everything the program creates by itself in an empty
// directory. Other tests rely on what is fixed here, such as the default INI text and the demo
// cid.
TEST_F(WorkDir, FreshStartMakesFoldersDefaultIniAndServerLogsThenReturns) {
  auto r = RunToEnd({});
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0);
  // Compared as a whole, with the single trailing newline, so stray text on standard output fails
  // too. "ensure_skill_ready" is true because no check was asked for, not because a skill was
  // found ready.
  EXPECT_EQ(
      r.stdout_data,
      "{\"schema\":\"veskcore.legacy_xmbs_bootstrap.v1\",\"status\":\"started\",\"cloud_init\":false,"
      "\"sync_skills_once\":false,\"sync_workflows_once\":false,\"ensure_skill_ready\":true,"
      "\"ensure_skill_error\":\"\",\"active_modules\":[\"public\",\"manager\",\"httpserverclient\","
      "\"mqttclient\",\"skillcall\",\"socketclient\",\"workflowengine\"],\"iot_modules_started\":false}\n");
  for (const char* d : {"data", "log", "skills", "workflow"}) EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;

  std::string ini = Ini();
  // Compared with the stored default file byte for byte. A change to the built-in default needs
  // the same change in the test data, which AKillAtAnyStepOfAnIdentityChangeIsRedoneAtTheNextStart
  // also uses as its starting file.
  EXPECT_EQ(ini, ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/default_hostserver.ini"));
  // The count of 31 lines is used again in IdentityFromEnvironment, where an unchanged count shows
  // that keys were replaced and none appended.
  EXPECT_EQ(std::count(ini.begin(), ini.end(), '\n'), 31);
  EXPECT_EQ(ini.find('\r'), std::string::npos);

  std::string server = Log("XMBSserver.log");
  // Two of these texts stop at "localip = " and "server ip = ", since the address after them
  // depends on the machine. The others include their newline where the end of the line matters.
  // Only presence is checked here, not the order of the lines.
  for (const char* want :
       {"[XMBS_Server]: version = 2.39, stationname = VeskCoreLegacyXMBS, configfile = "
        "./data/Hostserver.ini, "
        "logdir = ./log\n",
        "[XMBS_Server]: config file[./data/Hostserver.ini],section=[Trace],key=[tracelevel]\n",
        "[XMBS_Server]: config file[./data/Hostserver.ini],section=[UTMQ],key=[Serverip]\n",
        "[XMBS_Server111]: config file[./data/Hostserver.ini],configserverip=[],tempname=[127.0.0.1]\n",
        "[XMBS_Server222]: config "
        "file[./data/Hostserver.ini],configserverip=[127.0.0.1],tempname=[127.0.0.1]\n",
        "[XMBS_Server]: read config file completed, udpserverport = 7777, udpconfigport = 8888, "
        "configserverip = "
        "127.0.0.1,localip = ",
        "[XMBS_Server]: server ip = ",
        "[XMBS_Server]: now start to new tcpserver and udpchannel,configserverip = 127.0.0.1, udpconfigport "
        "= 8888\n",
        "Begin UDPChannel!!!!\n"}) {
    EXPECT_NE(server.find(want), std::string::npos) << want << "\n--- log:\n" << server;
  }
  EXPECT_TRUE(fs::exists(dir_ / "log" / "XMBSstation.log"));
  EXPECT_NE(Log("XMBSudpchannel.log").find("udp channel new sucessful"), std::string::npos);
  EXPECT_NE(Log("XMBStcpserver.log").find("tcp server new sucessful"), std::string::npos);

  std::string main_log = Log("veskcore_legacy_xmbs_main.log");
  for (const char* want :
       {"[LegacyXMBS] skip dev list load; missing ./data/dev_list.json\n",
        "[LegacyXMBS] skip dev var load; missing ./data/devvar.dat\n",
        "[LegacyXMBS] skip device config load; missing ./data/home_profile.json\n",
        "[LegacyXMBS] desktop runtime state initialized cloud=127.0.0.1 cid=tessiva-core-dev\n",
        "[LegacyXMBS] injected default desktop shell socket channel bind=127.0.0.1:39280\n",
        "[LegacyXMBS] desktop module bootstrap complete\n"}) {
    EXPECT_NE(main_log.find(want), std::string::npos) << want;
  }
  EXPECT_TRUE(fs::exists(dir_ / "log" / "veskcore_legacy_xmbs_public.log"));
  EXPECT_TRUE(fs::exists(dir_ / "log" / "veskcore_legacy_xmbs_net.log"));
}

// Both options keep the process alive, but they are not equal: "--run" also turns on cloud_init,
// which the wanted line reflects.
TEST_F(WorkDir, StayPrintsTheLineThroughAPipeAndKeepsRunning) {
  for (const char* opt : {"--stay", "--run"}) {
    std::string out;
    // The second round starts in the directory the first one used. That works because the first
    // process has ended by then and no longer holds the directory's lock file.
    auto p = StartAndReadLine(Options({opt}), &out);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(LineOf(out), ExpectedLine(std::string(opt) == "--run", false, false, true, "")) << opt;
    // Still alive after the line: the bounded wait ends it, not the program.
    auto r =
        p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500)));
    ASSERT_TRUE(r.has_value());
    // ended_by has a value when the wait's limit ended the process. If the program had returned by
    // itself within the 1.5 seconds, it would be empty and the check would fail.
    EXPECT_TRUE(r->ended_by.has_value()) << opt << " " << r->Describe();
  }
}

// One run of the program: args and env go in, line is the exact start-up line, and the last two
// fields are pieces of text searched for in the main log.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string line;
  // log_lacks is what tells apart rows whose start-up line is the same, for example a check that
  // never ran from one that ran and allowed.
  std::vector<std::string> log_has, log_lacks;
};

// Each row runs in its own directory and has to exit with 0. A denied skill or a skipped sync is
// reported in the line and the log, not through the exit status.
TEST_F(WorkDir, OptionAndEnvironmentTable) {
  // The gate's answer when data/skill_workspace.json does not exist, which is the case in each new
  // directory, whatever skill is named.
  const std::string kGate = "skill_workspace_missing";  // the real gate, in an empty directory
  const std::string kNoId = "[LegacyXMBS] cloud init skipped; no real desktop identity\n";
  const std::vector<std::pair<std::string, std::string>> kReal = {{"TESSI_DESKTOP_ENTERPRISE_CODE", "ent-7"},
                                                                  {"TESSI_DESKTOP_INSTANCE_CODE", "inst-7"}};
  // Takes the list by value and returns the extended copy, so kReal stays the same for the rows
  // after it.
  auto with = [&](std::vector<std::pair<std::string, std::string>> e, std::string k, std::string v) {
    e.emplace_back(std::move(k), std::move(v));
    return e;
  };
  // The owner rows show that the value is compared exactly: "Adapter" and "adapter " with a blank
  // do not count as the adapter. "cloud_init" is reported as true even when nothing is posted,
  // because the line repeats the option and not its effect.
  const std::vector<OptionCase> cases = {
      {"ensure ready as last argument: no check",
       {"--ensure-skill-ready"},
       {},
       ExpectedLine(false, false, false, true, ""),
       {},
       {"skill security gate"}},
      {"ensure ready with a name: the gate denies without a workspace",
       {"--ensure-skill-ready", "weather"},
       {},
       ExpectedLine(false, false, false, false, kGate),
       {"[SkillSecurity] deny skill=weather code=skill_workspace_missing"},
       {"skill security gate not built"}},
      {"init cloud with the demo identity: the start message is posted all the same",
       {"--init-cloud"},
       {},
       ExpectedLine(true, false, false, true, ""),
       {},
       {kNoId, "cloud init (manager 362)"}},
      {"init cloud, adapter owns sync: nothing posted, still reported",
       {"--init-cloud"},
       with(kReal, "TESSI_DESKTOP_SYNC_OWNER", "adapter"),
       ExpectedLine(true, false, false, true, ""),
       {},
       {kNoId, "cloud init (manager 362)"}},
      // The init message reaching the manager is checked by InitMessageReachesTheManager.
      {"init cloud, owner 'Adapter' is not the adapter",
       {"--init-cloud"},
       with(kReal, "TESSI_DESKTOP_SYNC_OWNER", "Adapter"),
       ExpectedLine(true, false, false, true, ""),
       {},
       {kNoId, "cloud init (manager 362) not built"}},
      {"init cloud, owner 'adapter ' is not the adapter",
       {"--init-cloud"},
       with(kReal, "TESSI_DESKTOP_SYNC_OWNER", "adapter "),
       ExpectedLine(true, false, false, true, ""),
       {},
       {kNoId, "cloud init (manager 362) not built"}},
      {"sync once with the demo identity",
       {"--sync-skills-once", "--sync-workflows-once"},
       {},
       ExpectedLine(false, true, true, true, ""),
       {"[LegacyXMBS] sync skills once begin\n", "sync skills skipped; no real desktop identity",
        "[LegacyXMBS] sync skills once end\n", "[LegacyXMBS] sync workflows once begin\n",
        "sync workflows skipped; no real desktop identity", "[LegacyXMBS] sync workflows once end\n"},
       {}},
      // With a real identity the calls reach the cloud: SyncOnceRunsTheCloudCallsBeforeTheLine.
      {"options are exact and case-sensitive",
       {"--STAY", "--init-cloud=1", "run"},
       {},
       ExpectedLine(false, false, false, true, ""),
       {},
       {}},
      {"shell socket address from the environment",
       {},
       {{"TESSI_DESKTOP_SOCKET_ADDR", "0.0.0.0:5000"}},
       ExpectedLine(false, false, false, true, ""),
       {"[LegacyXMBS] injected default desktop shell socket channel bind=0.0.0.0:5000\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row keeps one row's logs and stored identity out of the next. Otherwise
    // a text from an earlier row could satisfy log_has or break log_lacks.
    TearDown();
    SetUp();
    auto r = RunToEnd(c.args, c.env);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    EXPECT_EQ(LineOf(r.stdout_data), c.line);
    std::string log = Log("veskcore_legacy_xmbs_main.log");
    for (const auto& s : c.log_has) EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
    for (const auto& s : c.log_lacks) EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
  }
}

// "off" turns the shell socket off as it does the adapter's; an address the shell socket
// cannot bind is said once on standard error with the variable, and start-up goes on.
TEST_F(WorkDir, ShellSocketVariableTurnsItOffOrSaysOnceWhyItCannotBind) {
  // Holds the port until the test ends, so the bind in the third-last kind of case, a port in use,
  // fails every time and not just when another program happens to have it.
  base::testkit::HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(held.port());
  // Gives the complete standard error text for one value. It is compared for equality below, so a
  // second report of the same failure or any other output there fails the row.
  auto unbindable = [](const std::string& v, const std::string& why) {
    return "VeskCoreLegacyXMBS: TESSI_DESKTOP_SOCKET_ADDR=" + v + " cannot be bound (" + why +
           "); the desktop shell socket is off\n";
  };
  struct Case {
    const char* name;
    std::string value, stderr_text;
    // Says whether the socket module was created, seen by its log file. It is true for addresses
    // that cannot be bound: there the module is built and fails at the bind, whereas "off" and its
    // like keep it from being built.
    bool socket_module;
  };
  // The first three rows show that blanks around the word and the case of its letters do not
  // matter. That differs from TESSI_DESKTOP_SYNC_OWNER, where "Adapter" and "adapter " are not
  // accepted as "adapter".
  const Case cases[] = {
      {"off with blanks and capitals", " OFF ", "", false},
      {"disabled", "disabled", "", false},
      {"none", "None", "", false},
      {"port held by another listener", taken, unbindable(taken, "address already in use"), true},
      // The resolver would keep the low 16 bits and listen on 34463 instead.
      {"port above 65535", "127.0.0.1:99999", unbindable("127.0.0.1:99999", "port 99999 is outside 0-65535"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto r = RunToEnd({}, {{"TESSI_DESKTOP_SOCKET_ADDR", c.value}});
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, false, false, true, ""));
    EXPECT_EQ(r.stderr_data, c.stderr_text);
    const std::string log = Log("veskcore_legacy_xmbs_main.log");
    EXPECT_EQ(fs::exists(dir_ / "log" / "socketclient.log"), c.socket_module);
    if (!c.socket_module) {
      // The log repeats the variable as it was given, so for the first row the text holds " OFF "
      // with its blanks and capitals, not the trimmed word.
      EXPECT_NE(
          log.find("[LegacyXMBS] desktop shell socket off (TESSI_DESKTOP_SOCKET_ADDR=" + c.value + ")\n"),
          std::string::npos)
          << log;
      EXPECT_EQ(log.find("injected default desktop shell socket"), std::string::npos) << log;
    }
  }
}

// An argument that is no option is named on standard error; the skill name after
// "--ensure-skill-ready" is not, and start-up runs as without the stray argument. A
// "--ensure-skill-ready" without a name is named too, and no check runs.
TEST_F(WorkDir, ArgumentsThatAreNoOptionAreNamedAndIgnored) {
  // The shell socket is off, so a parallel test holding its default port adds no line.
  const std::vector<std::pair<std::string, std::string>> no_socket = {{"TESSI_DESKTOP_SOCKET_ADDR", "off"}};
  // "--stay=1" is not "--stay", so the process returns and RunToEnd can be used. "weather" is
  // taken as the value of the option before it and must not be reported.
  auto r = RunToEnd({"--bogus", "--ensure-skill-ready", "weather", "--stay=1"}, no_socket);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, false, false, false, "skill_workspace_missing"));
  // Equality fixes three things at once: both strays are named, they come in the order of the
  // arguments, and "weather" is not among them.
  EXPECT_EQ(r.stderr_data,
            "VeskCoreLegacyXMBS: argument \"--bogus\" is no option; ignored (--help)\n"
            "VeskCoreLegacyXMBS: argument \"--stay=1\" is no option; ignored (--help)\n");

  TearDown();
  SetUp();
  // Here the option is the last argument. The result is ready with an empty error, the same line
  // as with no option at all, so standard error is the one place where the missing name shows.
  r = RunToEnd({"--ensure-skill-ready"}, no_socket);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, false, false, true, ""));
  EXPECT_EQ(r.stderr_data, "VeskCoreLegacyXMBS: --ensure-skill-ready names no skill; no check runs\n");
}

// Prepares by hand the files a sync would leave, then asks for an allowed, a disabled and an
// unlisted skill. The gate needs the script, the workspace entry and the manifest digest to agree
// before it answers Ok.
TEST_F(WorkDir, EnsureSkillReadyAnswersWithTheGatesVerdict) {
  const std::string script = "def run(**kw):\n    return {}\n";
  // The program has not run here yet, so its folders do not exist, and an ofstream does not create
  // missing folders.
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "skills");
  // The manifest digest below is taken over this same string, so the file must hold exactly these
  // bytes; binary mode rules out any change of line ends.
  std::ofstream(dir_ / "skills" / "weather.py", std::ios::binary) << script;
  // "locked" points to the same script as "weather" and differs only in execute_enabled, so its
  // denial comes from that flag and not from a missing file.
  std::ofstream(dir_ / "data" / "skill_workspace.json")
      << R"({"code":200,"skills":[{"skill_code":"weather","entry":"weather.py","execute_enabled":true},)"
      << R"({"skill_code":"locked","entry":"weather.py","execute_enabled":false}]})";
  std::ofstream(dir_ / "data" / "skill_manifest.json")
      << R"({"skills":[{"skill_code":"weather","sha256":")" << base::Sha256Hex(script) << R"("}]})";
  const std::pair<const char*, const char*> cases[] = {{"weather", ""},
                                                       {"locked", "skill_workspace_execute_denied"},
                                                       {"news", "skill_workspace_skill_missing"}};
  // The three runs share one directory, since the prepared files are the input of each of them. No
  // reset may be put in this loop without writing the files again.
  for (const auto& [skill, code] : cases) {
    SCOPED_TRACE(skill);
    auto r = RunToEnd({"--ensure-skill-ready", skill});
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    // Ready is expected exactly when the code is empty: "weather" gives ready with "", "news"
    // gives not ready with "skill_workspace_skill_missing".
    EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, false, false, std::string(code).empty(), code));
  }
  EXPECT_EQ(Log("veskcore_legacy_xmbs_main.log").find("skill security gate not built"), std::string::npos);
}

// A runtime directory whose settings name the python3 fake cloud's port: a first short
// run writes the default settings.
class CloudWorkDir : public WorkDir {
 protected:
  // With the demo identity of the default settings the sync calls are skipped, so tests that want
  // requests at the fake cloud have to pass these two codes.
  const std::vector<std::pair<std::string, std::string>> kReal = {{"TESSI_DESKTOP_ENTERPRISE_CODE", "ent-7"},
                                                                  {"TESSI_DESKTOP_INSTANCE_CODE", "inst-7"}};

  // Call this after SetUp and before the run under test, because it edits the settings file of the
  // current directory. A failed ASSERT in here leaves only this function; the calling test goes on
  // and fails in its own checks.
  void PointAt(const cloudhttp::testing::PyCloud& cloud) {
    ASSERT_NE(cloud.port(), 0) << cloud.script_error() << cloud.Errors();
    (void)RunToEnd({});
    std::string ini = Ini();
    // The newline in the search text makes sure that the whole value is 80. The length of 14
    // passed to replace covers the key, the value and that newline, so the newline is put back
    // with the new port.
    const size_t at = ini.find("Serverport=80\n");
    ASSERT_NE(at, std::string::npos) << ini;
    ini.replace(at, 14, "Serverport=" + std::to_string(cloud.port()) + "\n");
    // The fake serves the cloud's own paths, without a gateway's prefix.
    const size_t base = ini.find("BasePath=/tessiva/cloud\n");
    ASSERT_NE(base, std::string::npos) << ini;
    // 24 is the length of the searched line with its newline. An empty value is written instead of
    // dropping the line, so the key stays present.
    ini.replace(base, 24, "BasePath=\n");
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before any program reads it.
    std::ofstream(dir_ / "data" / "Hostserver.ini", std::ios::trunc) << ini;
  }
  // Keeps the order in which the fake got the requests and keeps repeats. Comparing the result
  // with a fixed list therefore also fails on an extra, a missing or a swapped call.
  std::vector<std::string> Paths(const cloudhttp::testing::PyCloud& cloud) {
    std::vector<std::string> paths;
    for (const auto& rq : cloud.Requests()) paths.push_back(rq.path);
    return paths;
  }
};

// Checks that both one-time syncs are finished, files included, when the program returns. They run
// inside start-up and not on a module that would be stopped halfway.
TEST_F(CloudWorkDir, SyncOnceRunsTheCloudCallsBeforeTheLine) {
  // Four paths are answered, one for each call wanted. The catalog names one workflow, w1, which
  // leads to a single request for its detail.
  cloudhttp::testing::PyCloud cloud(R"({"paths":{
    "/brivex/sync/check":{"status":200,"body":{"code":100000,"data":{"skill_manifest_ver":4}}},
    "/api/v1/vesk/skills/catalog":{"status":200,"body":{"code":200,"manifest":{"skills":[]}}},
    "/api/v1/vesk/workflow/catalog":{"status":200,"body":{"code":200,"items":[{"workflow_id":"w1","job_id":"j1"}]}},
    "/api/v1/vesk/workflow/detail":{"status":200,"body":{"code":200,"reference":{"workflow_id":"w1"},
      "definition":{"steps":[]}}}}})");
  PointAt(cloud);
  auto r = RunToEnd({"--sync-skills-once", "--sync-workflows-once"}, kReal);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, true, true, true, ""));
  // The program has not waited for anything after its line: what the calls wrote was
  // written before it.
  EXPECT_EQ(Paths(cloud),
            (std::vector<std::string>{"/brivex/sync/check", "/api/v1/vesk/skills/catalog",
                                      "/api/v1/vesk/workflow/catalog", "/api/v1/vesk/workflow/detail"}));
  EXPECT_NE(ReadFile(dir_ / "data" / "skill_manifest.json").find("\"skills\""), std::string::npos);
  // The number comes from the first answer: skill_manifest_ver 4 there is stored under the same
  // key, replacing the default 0.
  EXPECT_NE(Ini().find("skill_manifest_ver=4\n"), std::string::npos) << Ini();
  // The file name comes from the workflow_id in the answer, and its content from the definition
  // that the detail call delivered.
  EXPECT_NE(ReadFile(dir_ / "workflow" / "definitions" / "w1.json").find("\"steps\""), std::string::npos)
      << Log("httpclient.log");
  const std::string log = Log("veskcore_legacy_xmbs_main.log");
  for (const char* want :
       {"[LegacyXMBS] sync skills once begin\n", "[LegacyXMBS] sync skills once end\n",
        "[LegacyXMBS] sync workflows once begin\n", "[LegacyXMBS] sync workflows once end\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  for (const char* seam : {"CheckDataVersion", "Request_http_WorkflowCatalog"})
    EXPECT_EQ(log.find(seam), std::string::npos) << log;
  EXPECT_EQ(log.find("skipped; no real"), std::string::npos) << log;
}

// Sync and check in one run: the directory has no skills at the start, so "good" can only pass if
// the sync has written its files before the gate looks.
TEST_F(CloudWorkDir, EnsureSkillReadyAfterASyncGetsTheGatesVerdictOnTheSyncedFiles) {
  const std::string good = "def run(**kw):\n    return {'ok': True}\n";
  const std::string bad = "def run(**kw):\n    return {'ok': False}\n";
  // The workspace's digests match what it sends, so both scripts are written; the
  // manifest's digest for "bad" names other bytes, which the gate catches.
  const std::string script =
      R"({"paths":{"/brivex/sync/check":{"status":200,"body":{"code":100000,"data":)"
      R"({"skill_manifest_ver":2,"skill_workspace_ver":3}}},)"
      R"("/api/v1/vesk/skills/catalog":{"status":200,"body":{"code":200,"manifest":{"skills":[)"
      R"({"skill_code":"good","entry":"good.py","sha256":")" +
      base::Sha256Hex(good) + R"("},{"skill_code":"bad","entry":"bad.py","sha256":")" +
      base::Sha256Hex("other bytes") +
      R"("}]}}},"/api/v1/skills/workspace":{"status":200,"body":{"code":200,"skills":[)"
      R"({"skill_code":"good","entry":"good.py","execute_enabled":true,"script_content":)" +
      xmbs::JsonQuoted(good) + R"(,"sha256":")" + base::Sha256Hex(good) +
      R"("},{"skill_code":"bad","entry":"bad.py","execute_enabled":true,"script_content":)" +
      xmbs::JsonQuoted(bad) + R"(,"sha256":")" + base::Sha256Hex(bad) + R"("}]}}}})";
  // Both skills arrive in the same sync and only the name asked for differs, so the different
  // verdicts come from the files and not from different cloud answers.
  const std::pair<const char*, const char*> cases[] = {{"good", ""}, {"bad", "skill_file_digest_mismatch"}};
  for (const auto& [skill, code] : cases) {
    SCOPED_TRACE(skill);
    TearDown();
    SetUp();
    // Made anew for each row, so its list of requests starts empty. It has to exist before
    // PointAt, which writes its port into the settings of the new directory.
    cloudhttp::testing::PyCloud cloud(script);
    PointAt(cloud);
    auto r = RunToEnd({"--sync-skills-once", "--ensure-skill-ready", skill}, kReal);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
    EXPECT_EQ(LineOf(r.stdout_data), ExpectedLine(false, true, false, std::string(code).empty(), code));
    // Checked in both rows: a denied skill must not keep the others of the same sync from being
    // written.
    EXPECT_EQ(ReadFile(dir_ / "skills" / "good.py"), good) << Log("httpclient.log");
    // The check's answer also carries skill_workspace_ver here, and a third request, for the
    // workspace, follows. SyncOnceRunsTheCloudCallsBeforeTheLine has no such key in its answer and
    // sees no such request.
    EXPECT_EQ(Paths(cloud), (std::vector<std::string>{"/brivex/sync/check", "/api/v1/vesk/skills/catalog",
                                                      "/api/v1/skills/workspace"}));
  }
}

TEST_F(WorkDir, EnsureSkillReadyTakesTheNextArgumentEvenAnOption) {
  // "--run" is the skill name and an option: the process stays.
  std::string out;
  auto p = StartAndReadLine(Options({"--ensure-skill-ready", "--run"}), &out);
  ASSERT_TRUE(p.has_value());
  // "--run" accounts for the two halves of this line: as an option it sets cloud_init, and as a
  // skill name it is refused by the gate.
  EXPECT_EQ(LineOf(out), ExpectedLine(true, false, false, false, "skill_workspace_missing"));
  // Still alive after the line: the bounded wait ends it, not the program.
  auto r = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ended_by.has_value()) << r->Describe();
}

// Four runs in one directory, each building on the settings the one before left: create the file,
// give half an identity, give a new identity, then change only the user. The order of the blocks
// matters.
TEST_F(WorkDir, IdentityFromEnvironment) {
  // Writes the seven files that a change of identity has to remove. Their content does not matter,
  // only whether they are still there afterwards.
  auto seed_synced = [&] {
    for (const char* f :
         {"skill_manifest.json", "skill_manifest_exec.json", "skill_security_exec.json",
          "skill_workspace.json", "skill_workspace_exec.json", "skill_store.json", "workflow_catalog.json"}) {
      std::ofstream(dir_ / "data" / f) << "{}";
    }
  };
  // Counts whatever .json file is in data, since each comparison adds 0 or 1. The expected 0 and 7
  // hold because the runs in this test leave no other JSON file there.
  auto synced_left = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) n += e.path().extension() == ".json";
    return n;
  };
  // Turns each version key from 0 to 9, for example "skill_store_ver=0" into "skill_store_ver=9",
  // so that a reset can be seen. The keys must be there with the value 0: for a missing one find
  // gives npos and replace throws.
  auto set_versions = [&] {
    std::string ini = Ini();
    for (const char* k :
         {"skill_manifest_ver=0", "skill_workspace_ver=0", "skill_store_ver=0", "workflow_catalog_ver=0"}) {
      std::string key = k;
      ini.replace(ini.find(key), key.size(), key.substr(0, key.size() - 1) + "9");
    }
    std::ofstream(dir_ / "data" / "Hostserver.ini", std::ios::binary | std::ios::trunc) << ini;
  };

  // Only the enterprise code: the file is not touched even with a user id.
  ASSERT_EQ(RunToEnd({}).exit_code, 0);
  std::string before = Ini();
  // Both codes are needed before anything is taken over. With one of them alone even a given user
  // id is ignored, so that no mixed identity is stored.
  ASSERT_EQ(
      RunToEnd({}, {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"}, {"TESSI_DESKTOP_USER_ID", "u1"}}).exit_code, 0);
  EXPECT_EQ(Ini(), before);

  // New codes: written, version keys reset, the synced files removed.
  set_versions();
  seed_synced();
  ASSERT_EQ(RunToEnd({}, {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"},
                          {"TESSI_DESKTOP_INSTANCE_CODE", "i1"},
                          {"TESSI_DESKTOP_USER_ID", "u1"}})
                .exit_code,
            0);
  std::string ini = Ini();
  // The one user id fills three keys: user_id, home_id and mobile. The version keys are back at 0
  // from the 9 set above, so the next sync does not take the old data as current.
  for (const char* want :
       {"enterprise_code=e1\n", "instance_code=i1\n", "user_id=u1\n", "home_id=u1\n", "mobile=u1\n",
        "skill_manifest_ver=0\n", "skill_workspace_ver=0\n", "skill_store_ver=0\n",
        "workflow_catalog_ver=0\n", "sid=tessiva-desktop-session\n"}) {
    EXPECT_NE(ini.find(want), std::string::npos) << want << "\n" << ini;
  }
  EXPECT_EQ(std::count(ini.begin(), ini.end(), '\n'), 31) << ini;  // replaced in place
  EXPECT_EQ(synced_left(), 0);

  // Same codes, new user: user fields rewritten, versions and files stay.
  set_versions();
  seed_synced();
  ASSERT_EQ(RunToEnd({}, {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"},
                          {"TESSI_DESKTOP_INSTANCE_CODE", "i1"},
                          {"TESSI_DESKTOP_USER_ID", "u2"}})
                .exit_code,
            0);
  ini = Ini();
  EXPECT_NE(ini.find("user_id=u2\n"), std::string::npos);
  EXPECT_NE(ini.find("home_id=u2\n"), std::string::npos);
  // A new user under the same codes keeps the synced data: the versions are still 9 and all seven
  // files remain. Only a change of the codes discards them.
  EXPECT_NE(ini.find("skill_store_ver=9\n"), std::string::npos);
  EXPECT_EQ(synced_left(), 7);
}

// Synced data and version keys as a previous identity left them.
class IdentityDir : public WorkDir {
 protected:
  static constexpr const char* kSynced[] = {"skill_manifest.json",       "skill_manifest_exec.json",
                                            "skill_security_exec.json",  "skill_workspace.json",
                                            "skill_workspace_exec.json", "skill_store.json",
                                            "workflow_catalog.json"};
  static constexpr const char* kVersions[] = {"skill_manifest_ver", "skill_workspace_ver", "skill_store_ver",
                                              "workflow_catalog_ver"};

  // Needs the data folder, so a test first runs the program once or creates the folder itself. The
  // versions are written with the runtime's own profile writer, giving the file the form the
  // program writes.
  void SeedPreviousSync() {
    for (const char* f : kSynced) std::ofstream(dir_ / "data" / f) << "{}";
    for (const char* k : kVersions)
      ASSERT_TRUE(platform::WritePrivateProfileString("SYNC_VERSION", k, "9", IniPath().c_str()));
  }
  // Counts only the seven listed names, so other JSON files in data do not disturb it.
  int SyncedLeft() {
    int n = 0;
    for (const char* f : kSynced) n += fs::exists(dir_ / "data" / f);
    return n;
  }
  std::vector<std::string> Versions() {
    std::vector<std::string> v;
    for (const char* k : kVersions) v.push_back(Read("SYNC_VERSION", k));
    return v;
  }
  // Reads through the runtime's own profile reader and so returns what the program would see:
  // trimmed, unquoted and at most 511 characters. "<absent>" as the default tells a missing key
  // from an empty one.
  std::string Read(const char* section, const char* key) {
    char buf[512];
    platform::GetPrivateProfileString(section, key, "<absent>", buf, sizeof buf, IniPath().c_str());
    return buf;
  }
  std::string IniPath() { return (dir_ / "data" / "Hostserver.ini").string(); }
  // Looks for the temporary files through which the settings are written. One that is left behind
  // means a writer died before its rename and no later start removed it.
  int TempFilesLeft() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data"))
      n += e.path().filename().string().starts_with("Hostserver.ini.tmp-");
    return n;
  }
  // The binary under strace, killed at the n-th call of the given system calls; true
  // when the kill happened (false: the run ended before the n-th call).
  bool RunKilledAt(const std::string& calls, int n,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    // strace follows threads and children, throws its trace away and sends KILL at the n-th
    // matching call. The program path is the last argument and gets no options of its own, so a
    // run that is not hit returns by itself.
    base::ProcessOptions o = Options({"-f", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                                      "inject=" + calls + ":signal=KILL:when=" + std::to_string(n), kBin},
                                     env);
    o.program = "/usr/bin/strace";
    auto r = base::RunProcess(
        o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    // Only a run that reached the time limit or did not start is a failure here. Finishing
    // normally is a valid outcome, reported by the return value.
    EXPECT_TRUE(r.has_value() && !r->ended_by) << (r.has_value() ? r->Describe() : "");
    // strace ends itself with the signal that ended the traced program.
    return r.has_value() && !r->exited && r->signal == SIGKILL;
  }
  // Runs a trivial program under strace instead of looking for the file, since tracing can be
  // forbidden where the tool is installed, as in some containers. A missing tool gives false as
  // well.
  static bool HaveStrace() {
    auto r = base::RunProcess(
        base::ProcessOptions{.program = "/usr/bin/strace", .args = {"-o", "/dev/null", "/bin/true"}},
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    return r.has_value() && r->Success();
  }
};

// Whatever step the kill hits, the next start must reach the same end state. This guards the order
// of the steps: if the codes were stored before the old data was gone, a kill in between would
// leave a start that sees no change and keeps the old files.
TEST_F(IdentityDir, AKillAtAnyStepOfAnIdentityChangeIsRedoneAtTheNextStart) {
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<std::pair<std::string, std::string>> kNew = {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"},
                                                                 {"TESSI_DESKTOP_INSTANCE_CODE", "i1"},
                                                                 {"TESSI_DESKTOP_USER_ID", "u1"}};
  // File removals are unlinks and every INI write ends in a rename: one kill at each.
  for (const std::string calls : {"unlink,unlinkat", "rename,renameat,renameat2"}) {
    // n has no fixed end because the number of calls is not known here. Round 1 kills at the first
    // call, round 2 at the second, and so on until a run finishes before its n-th call.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(calls + " #" + std::to_string(n));
      TearDown();
      SetUp();
      fs::create_directories(dir_ / "data");
      // Starting from a complete settings file leaves its first creation out of this test;
      // TheDefaultIniSurvivesAKillDuringItsFirstWrite covers that.
      fs::copy_file(std::string(TESSIVA_TESTDATA_DIR) + "/default_hostserver.ini", IniPath());
      SeedPreviousSync();
      bool killed = RunKilledAt(calls, n, kNew);
      // The second start gets the same identity and is not disturbed. It has to finish what the
      // killed one left undone.
      ASSERT_EQ(RunToEnd({}, kNew).exit_code, 0);
      EXPECT_EQ(SyncedLeft(), 0);
      EXPECT_EQ(Versions(), (std::vector<std::string>{"0", "0", "0", "0"}));
      EXPECT_EQ(Read("KVW", "enterprise_code"), "e1");
      EXPECT_EQ(Read("KVW", "instance_code"), "i1");
      EXPECT_EQ(TempFilesLeft(), 0);
      // Tested after the checks, so the round without a kill is checked too. The limit of 40 ends
      // the loop should the kills never stop.
      if (!killed || n > 40) break;
    }
  }
}

// The settings are lines of text, so a line break inside a value would add lines of its own; the
// first row would open a [UTMQ] section and set a key in it. One such value refuses the whole
// identity, even when the others are fine.
TEST_F(IdentityDir, ValuesWithLineBreaksAreRefusedAndTheStoredIdentityKept) {
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"line feed in the user id",
       {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"},
        {"TESSI_DESKTOP_INSTANCE_CODE", "i1"},
        {"TESSI_DESKTOP_USER_ID", "u1\n[UTMQ]\naddress=evil"}}},
      {"carriage return in the enterprise code",
       {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1\r[X]"}, {"TESSI_DESKTOP_INSTANCE_CODE", "i1"}}},
      {"line feed at the end of the instance code",
       {{"TESSI_DESKTOP_ENTERPRISE_CODE", "e1"}, {"TESSI_DESKTOP_INSTANCE_CODE", "i1\n"}}},
  };
  for (const auto& [name, env] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    ASSERT_EQ(RunToEnd({}).exit_code, 0);
    SeedPreviousSync();
    // Taken after seeding, so it contains the version keys with 9. Equality afterwards proves both
    // that no code was stored and that no version was reset.
    const std::string before = Ini();
    ASSERT_EQ(RunToEnd({}, env).exit_code, 0);
    EXPECT_EQ(Ini(), before);
    EXPECT_EQ(SyncedLeft(), 7);
    EXPECT_NE(Log("veskcore_legacy_xmbs_main.log").find("desktop identity refused; TESSI_DESKTOP_"),
              std::string::npos);
  }
}

// A value can come back from the settings file different from how it was given. If the given text
// were compared with the stored one, each start would see a new identity and discard the synced
// data; this test demands that the second start with the same value sees none.
TEST_F(IdentityDir, ValuesTheReaderTrimsOrCutsAreNoChangeTheSecondTime) {
  const std::string kLong(600, 'x');
  // value is what the environment holds and as_read is what the profile reader returns after it
  // was stored. They differ in each row.
  struct Case {
    const char* name;
    std::string value, as_read;
  };
  // Only one outer pair of quotes is removed, and what is inside stays: blanks within quotes
  // survive, and single quotes protect a double-quoted text. The long value of 600 characters is
  // cut to 511, the 512 byte buffer less its terminator.
  const Case cases[] = {
      {"blanks around", " ent ", "ent"},
      {"quoted", "\"ent\"", "ent"},
      {"blanks inside quotes", "\" ent \"", " ent "},
      {"single quotes around a double-quoted text", "'\"ent\"'", "\"ent\""},
      {"longer than the reader's buffer", kLong, kLong.substr(0, 511)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<std::pair<std::string, std::string>> env = {{"TESSI_DESKTOP_ENTERPRISE_CODE", c.value},
                                                                  {"TESSI_DESKTOP_INSTANCE_CODE", c.value},
                                                                  {"TESSI_DESKTOP_USER_ID", c.value}};
    ASSERT_EQ(RunToEnd({}, env).exit_code, 0);
    EXPECT_EQ(Read("KVW", "enterprise_code"), c.as_read);
    EXPECT_EQ(Read("KVW", "instance_code"), c.as_read);
    EXPECT_EQ(Read("IOT", "mobile"), c.as_read);
    // Seeded only after the first run, which is a real change of identity and would have removed
    // the files and reset the versions.
    SeedPreviousSync();
    ASSERT_EQ(RunToEnd({}, env).exit_code, 0);
    EXPECT_EQ(SyncedLeft(), 7);
    EXPECT_EQ(Versions(), (std::vector<std::string>{"9", "9", "9", "9"}));
    EXPECT_EQ(Read("KVW", "enterprise_code"), c.as_read);
  }
}

// A temporary file may be removed only when the process named in its suffix is dead; a living one
// may be about to rename it.
TEST_F(IdentityDir, StaleTemporaryIniFilesOfDeadProcessesAreRemoved) {
  fs::create_directories(dir_ / "data");
  // A pid far beyond the kernel's limit is never alive; our own test process is.
  const std::vector<std::pair<std::string, bool>> files = {
      {"Hostserver.ini.tmp-999999999", false},
      {"Hostserver.ini.tmp-" + std::to_string(::getpid()), true},
      {"Hostserver.ini.tmp-abc", true},
      {"Other.ini.tmp-999999999", true},
  };
  for (const auto& [f, kept] : files) std::ofstream(dir_ / "data" / f) << "x";
  ASSERT_EQ(RunToEnd({}).exit_code, 0);
  for (const auto& [f, kept] : files) EXPECT_EQ(fs::exists(dir_ / "data" / f), kept) << f;
}

TEST_F(IdentityDir, TheDefaultIniSurvivesAKillDuringItsFirstWrite) {
  // An empty file, as a kill during the old direct write left it, counts as absent.
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "Hostserver.ini").flush();
  ASSERT_EQ(RunToEnd({}).exit_code, 0);
  EXPECT_EQ(Ini(), ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/default_hostserver.ini"));

  // The skip comes after the first half, so the check of the empty file counts on machines without
  // strace too.
  if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  TearDown();
  SetUp();
  // The first write of a fresh start is the default file's text.
  EXPECT_TRUE(RunKilledAt("write", 1, {}));
  // The text goes into a temporary file first and gets its real name by a rename, so a kill at the
  // write leaves no settings file at all, instead of a partial one that later starts would keep.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Hostserver.ini"));
  ASSERT_EQ(RunToEnd({}).exit_code, 0);
  EXPECT_EQ(Ini(), ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/default_hostserver.ini"));
  // The killed run may have left its temporary file. Its process is dead, so this start has to
  // remove it.
  EXPECT_EQ(TempFilesLeft(), 0);
}

// A stop signal must lead to the orderly path: the modules are stopped, the log says so and the
// status is 0. The default action of either signal would end the process without these traces.
TEST_F(WorkDir, StopSignalsEndAStayingRuntimeInOrderWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::string out;
    auto p = StartAndReadLine(Options({"--stay"}), &out);
    ASSERT_TRUE(p.has_value());
    // The signal is sent only after the start-up line is complete, so it meets a runtime that has
    // finished starting.
    ASSERT_NE(out.find('\n'), std::string::npos);
    ASSERT_EQ(::kill(p->pid(), sig), 0);
    auto r = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    ASSERT_TRUE(r.has_value());
    // An empty ended_by means the process ended within the 20 seconds without the wait having to
    // end it; exited together with status 0 then rules out death by the signal itself.
    EXPECT_FALSE(r->ended_by.has_value()) << r->Describe();
    EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe();
    std::string log = Log("veskcore_legacy_xmbs_main.log");
    // The number in the log ties the stop to the signal that was sent: 15 for SIGTERM and 2 for
    // SIGINT on Linux.
    EXPECT_NE(log.find("[LegacyXMBS] stop requested by signal " + std::to_string(sig) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[LegacyXMBS] modules stopped\n"), std::string::npos) << log;
  }
}

// Started with the soft descriptor limit many services get, it raises it to the hard one
// before anything opens, and says so in the main log.
TEST_F(WorkDir, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Without root rights a hard limit can be lowered but not raised, so prlimit could not set 4096
  // where the present one is smaller.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096 && ::geteuid() != 0)
    GTEST_SKIP() << "the hard descriptor limit here is " << own.rlim_max << ", below the 4096 the test sets";
  base::ProcessOptions o = Options({"--stay"});
  // Soft limit 256, hard limit 4096: the two must differ, or the raise could not be seen. Program
  // and args are replaced, while environment and directory stay as Options set them.
  o.args = {"--nofile=256:4096", kBin, "--stay"};
  o.program = "/usr/bin/prlimit";  // execs the runtime: same pid
  std::string out;
  auto p = StartAndReadLine(o, &out);
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(out.find("\"status\":\"started\""), std::string::npos) << out;
  // Asks the kernel about the running process, so the limit really in force is checked and not
  // just the program's own log line.
  const std::string limits = ReadFile("/proc/" + std::to_string(p->pid()) + "/limits");
  constexpr std::string_view kRow = "Max open files";
  const size_t at = limits.find(kRow);
  ASSERT_NE(at, std::string::npos) << limits;
  // Cuts out the rest of the row after its label. The label itself contains blanks and is skipped
  // by length, so the first two words read are the soft and the hard limit.
  std::istringstream fields(limits.substr(at + kRow.size(), limits.find('\n', at) - at - kRow.size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << limits;
  EXPECT_EQ(hard, "4096") << limits;
  EXPECT_NE(Log("veskcore_legacy_xmbs_main.log").find("[LegacyXMBS] descriptor limit 4096 (hard 4096)\n"),
            std::string::npos)
      << Log("veskcore_legacy_xmbs_main.log");
  p->SignalGroup(SIGTERM);
  auto r = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe();
}

// The real start-up over a device list and a protocol list that each fail at their
// last record: the records before it are what the runtime starts with.
TEST_F(WorkDir, StartUpLoadsTheRecordsBeforeARefusedOne) {
  fs::create_directories(dir_ / "data");
  // The first record is complete; the second, dev_id 27, lacks most of the fields and is refused.
  std::ofstream(dir_ / "data" / "dev_list.json")
      << R"({"dev_list":[{"_type":1,"dev_id":"26","dev_type":"1","sub_addr":"0","interval":"0",)"
         R"("center_control_id":"0","center_control_lock":0,"dev_name":"n","b_transit":"3",)"
         R"("b_scripting":"0","dev_addr":"00:00:00:00:1a","product_code":"1","dev_locate":""},)"
         R"({"_type":1,"dev_id":"27","b_transit":"3"}]})";
  // "one" is a valid fixed-length definition of 4, while "bad" has the length 0. The order
  // matters, as only definitions before the refused one are promised to load.
  std::ofstream(dir_ / "data" / "home_profile.json")
      << R"({"data":{"protocols":[{"id":"one","signature":{"type":"fixed","fixed_len":4,"headers":["AA"]}},)"
         R"({"id":"bad","signature":{"type":"fixed","fixed_len":0}}]}})";
  auto r = RunToEnd({});
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
  const std::string log = Log("veskcore_legacy_xmbs_main.log");
  // Records are counted from 0 in this message: "record 1" is the second one, and one record comes
  // before it.
  EXPECT_NE(log.find("[DevList] record 1 refused; the 1 records before it are loaded\n"), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("[Loader-Err] ./data/protocols.json rejected: packet_def[bad] fixed_length invalid; the 1 "
               "definitions before it are loaded\n"),
      std::string::npos)
      << log;
}

// "--run" with the default file's demo identity, and with the codes missing: the
// manager still gets its start message; with the adapter owning sync it gets none.
TEST_F(WorkDir, RunPostsTheStartMessageWhateverTheIdentityUnlessTheAdapterOwnsSync) {
  const struct {
    const char* name;
    const char* ini;  // null: the default file
    std::vector<std::pair<std::string, std::string>> env;
    bool posted;
  } cases[] = {
      {"demo identity", nullptr, {}, true},
      {"no codes", "[UTMQ]\nCID=c1\n", {}, true},
      {"adapter owns sync", nullptr, {{"TESSI_DESKTOP_SYNC_OWNER", "adapter"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Written before the first start, so the program finds this file and does not create its
    // default.
    if (c.ini != nullptr) {
      fs::create_directories(dir_ / "data");
      std::ofstream(dir_ / "data" / "Hostserver.ini") << c.ini;
    }
    std::string out;
    auto p = StartAndReadLine(Options({"--run"}, c.env), &out);
    ASSERT_TRUE(p.has_value());
    ASSERT_NE(out.find('\n'), std::string::npos);
    // A start message is posted before the start-up line is printed; the adapter case
    // has nothing to wait for.
    const std::string handled = "]HandleInitProc,Begin proc!\n";
    // With nothing posted the limit is already reached, so the loop ends at once and the test does
    // not wait for a line that must not come.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c.posted ? 20 : 0);
    while (Log("managerclient.log").find(handled) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
    auto r = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe();
    // Read again after the process has ended, so the log is final. For the adapter row that is
    // what makes the absence of the lines meaningful.
    const std::string manager = Log("managerclient.log");
    EXPECT_EQ(manager.find("]HandleMessage = [402d0001] ....\n") != std::string::npos, c.posted) << manager;
    EXPECT_EQ(manager.find(handled) != std::string::npos, c.posted) << manager;
    EXPECT_EQ(Log("veskcore_legacy_xmbs_main.log").find("cloud init skipped"), std::string::npos);
  }
}

// One run through the whole life of a staying runtime: start, a message handled by a module, a
// signal, an orderly end. On the way it checks that each module has written its own log.
TEST_F(WorkDir, InitMessageReachesTheManagerAndAStopSignalEndsItInOrder) {
  std::string out;
  auto p = StartAndReadLine(Options({"--stay", "--init-cloud"}, {{"TESSI_DESKTOP_ENTERPRISE_CODE", "ent-7"},
                                                                 {"TESSI_DESKTOP_INSTANCE_CODE", "inst-7"}}),
                            &out);
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(out.find('\n'), std::string::npos);
  // The manager registered as 362 and its pump handles the init message.
  const std::string handled = "]HandleInitProc,Begin proc!\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The manager handles the message on its own time, possibly after the start-up line, so the log
  // is polled every 20 ms for at most 20 seconds.
  while (Log("managerclient.log").find(handled) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string manager = Log("managerclient.log");
  EXPECT_NE(manager.find("]HandleMessage = [402d0001] ....\n"), std::string::npos) << manager;
  EXPECT_NE(manager.find(handled), std::string::npos) << manager;
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  auto r = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_code == 0 && !r->ended_by) << r->Describe();
  std::string main_log = Log("veskcore_legacy_xmbs_main.log");
  // These lines are what start-up would log for a module it has no builder for. Their absence is
  // backed by the modules' own log lines checked next to them.
  EXPECT_EQ(main_log.find("manager module (362) not built"), std::string::npos);
  EXPECT_EQ(main_log.find("host data (device model) not built"), std::string::npos);
  EXPECT_EQ(main_log.find("skill call module (377) not built"), std::string::npos);
  EXPECT_NE(Log("skillcallmodule.log").find("[SkillCall] module 377 started"), std::string::npos);
  EXPECT_EQ(main_log.find("workflow engine module (378) not built"), std::string::npos);
  EXPECT_EQ(main_log.find("MQTT client module (360) not built"), std::string::npos);
  EXPECT_NE(Log("mqttclient.log").find("[SIMPLEMqttClient]:SIMPLEMqttClient create OK."), std::string::npos);
  const std::string engine = Log("workflowengine.log");
  // A new directory has no saved workflow state, so the engine restores zero cron jobs and zero
  // runtimes and still says so.
  EXPECT_NE(engine.find("[Workflow] restored state cron_jobs=0 runtimes=0\n"), std::string::npos) << engine;
  EXPECT_NE(engine.find("[Workflow] start id=378 name=000000WorkflowClient cron_ready_after_ms="),
            std::string::npos);
  EXPECT_NE(main_log.find("[LegacyXMBS] modules stopped\n"), std::string::npos);
}

// Calls the real services inside the test process, without the program. The host data is a single
// shared instance, so the values set here remain for tests that run later in the same process.
TEST(BuiltServices, RuntimeStateWritesTheSelfVariablesAndHostFields) {
  StartupServices s = BuiltServices();
  // Checked with ASSERT before the first call, since the lines after it call these members without
  // testing them again.
  ASSERT_TRUE(s.create_host_data && s.apply_runtime_state && s.create_manager && s.hub_id &&
              s.get_channel_list);
  // The host data has to be created first, because apply_runtime_state fills in its fields.
  s.create_host_data();
  DesktopRuntimeState state;
  state.cid = "tessiva-core-dev";
  state.home_id = "h";
  state.mobile = "m";
  state.sid = "s";
  s.apply_runtime_state(state);
  auto& host = devices::SmartHostData::Instance();
  // Only ChipID and CID come from the state passed in, both from cid. The other values are fixed
  // and do not depend on the input.
  const std::vector<std::pair<const char*, const char*>> self = {{"Hosttype", "2"},
                                                                 {"RunningState", "8"},
                                                                 {"netstate", "1"},
                                                                 {"nettype", "2"},
                                                                 {"mask", "24"},
                                                                 {"Localip", "127.0.0.1"},
                                                                 {"ChipID", "tessiva-core-dev"},
                                                                 {"CID", "tessiva-core-dev"},
                                                                 {"MAC", "00:00:00:00:00:00"},
                                                                 {"product_code", "64028"}};
  for (const auto& [k, v] : self) EXPECT_EQ(host.devvar.GetText("self", k), v) << k;
  // The product code is kept twice, as the text "64028" among the self variables and as a number
  // here; both have to be set together.
  EXPECT_EQ(host.host_product_code, 64028);
  EXPECT_EQ(host.home_id, "h");
  EXPECT_EQ(host.mobile, "m");
  EXPECT_EQ(host.sid, "s");
  EXPECT_EQ(host.gateway_id, "tessiva-core-dev");
  EXPECT_EQ(s.hub_id(), 0);
  EXPECT_TRUE(s.get_channel_list().empty());
}

TEST_F(WorkDir, EmptyServeripKeepsTheBuiltInCloudHost) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "Hostserver.ini") << "[UTMQ]\nServerip=\nCID=c9\n";
  auto r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(
      Log("veskcore_legacy_xmbs_main.log").find("desktop runtime state initialized cloud=127.0.0.1 cid=c9\n"),
      std::string::npos);
  EXPECT_EQ(Ini(), "[UTMQ]\nServerip=\nCID=c9\n");  // an existing file is kept as it is
}

TEST_F(WorkDir, MissingConfigurationFileEndsWithStatusOne) {
  // A plain file with the name of the folder makes creating the folder and anything in it fail,
  // for root as well, which removing write permission would not.
  std::ofstream(dir_ / "data") << "not a directory";  // so the INI file cannot be created
  auto r = RunToEnd({});
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 1);
  // No start-up line may appear on failure, because whoever reads the pipe takes that line as the
  // sign of a started runtime.
  EXPECT_EQ(r.stdout_data, "");
  std::string server = Log("XMBSserver.log");
  EXPECT_NE(server.find("[XMBS_Server]: config file [./data/Hostserver.ini] not exist\n"), std::string::npos)
      << server;
  EXPECT_EQ(server.find("read config file completed"), std::string::npos);
}

// The number after the last colon becomes the pid, so "[::1]:7000" gives 7000 in spite of the
// colons in the address. Reading stops at the first character that is no digit, as "12ab" gives
// 12. No digits, or a number too large for 32 bits, gives the default 39280.
TEST(ChannelBootstrap, ShellChannelPidFromTheLastColon) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"127.0.0.1:39280", 39280}, {"0.0.0.0:5000", 5000},      {"localhost", 39280}, {"host:", 39280},
      {"host:abc", 39280},        {"host:12ab", 12},           {"host:-5", -5},      {"[::1]:7000", 7000},
      {"host: 42", 42},           {"host:99999999999", 39280},
  };
  for (const auto& [bind, pid] : cases) EXPECT_EQ(ShellChannelPid(bind), pid) << bind;
  // An empty address means the default one. The settings hold numbers as text, which is the form
  // GetPortConfigInt reads.
  auto r = DesktopShellChannel("");
  EXPECT_EQ(r.section, "desktop.shell.socket");
  EXPECT_EQ(r.kind, "SOCKET");
  EXPECT_EQ(r.role, "NORTH");
  EXPECT_EQ(r.pid, 39280);
  EXPECT_EQ(r.settings.at("socket.bind"), "127.0.0.1:39280");
  EXPECT_EQ(r.settings.at("socket.endpoint"), "server");
  EXPECT_EQ(r.settings.at("socket.hb_interval_ms"), "15000");
  EXPECT_EQ(r.settings.at("socket.hb_timeout_ms"), "360000");
  // The address is kept as given. Without a colon the pid falls back to 39280, but no port is
  // added to the text.
  EXPECT_EQ(DesktopShellChannel("myhost").settings.at("socket.bind"), "myhost");
}

// This reader is stricter than ShellChannelPid: trailing letters or a leading blank reject the
// whole value, so "12x" and " 7" give the default 9, where the other takes 12 from "12ab" and 42
// from " 42".
TEST(ChannelBootstrap, PortConfigReaders) {
  xmbs::PortSettings s = {{"plus", "+15"}, {"minus", "-3"}, {"lead", "0042"}, {"tail", "12x"},
                          {"space", " 7"}, {"empty", ""},   {"sign", "-"}};
  // A lone "-" passes as a number without digits and gives 0, not the default, while an empty or
  // missing value gives the default 9.
  const std::vector<std::pair<std::string, int32_t>> cases = {{"plus", 15},   {"minus", -3}, {"lead", 42},
                                                              {"tail", 9},    {"space", 9},  {"empty", 9},
                                                              {"missing", 9}, {"sign", 0}};
  for (const auto& [key, want] : cases) EXPECT_EQ(xmbs::GetPortConfigInt(s, key, 9), want) << key;
  // For text, an empty value that is present counts as a value; only a missing key gives the
  // default. The integer reader treats both alike.
  EXPECT_EQ(xmbs::GetPortConfigString(s, "empty", std::string("d")), "");
  EXPECT_EQ(xmbs::GetPortConfigString(s, "missing", std::string("d")), "d");
  EXPECT_EQ(xmbs::GetPortConfigString(s, "missing"), "");
}

// Reading a value does not use up the argument: "--stay" is the skill name and also switches
// staying on. Each option is searched for over all arguments, independently of the others.
TEST(Options, ValuesAreNotConsumed) {
  const char* argv[] = {"prog", "--ensure-skill-ready", "--stay", "--sync-skills-once"};
  auto o = ReadStartupOptions(4, const_cast<char**>(argv));
  EXPECT_EQ(o.skill, "--stay");
  EXPECT_TRUE(o.stay);
  EXPECT_TRUE(o.sync_skills);
  EXPECT_FALSE(o.cloud_init);
  // With the option in last place there is no argument after it. The answer is the empty string,
  // and no read goes past the given count.
  const char* last[] = {"prog", "--ensure-skill-ready"};
  EXPECT_EQ(GetCommandLineOptionValue(2, const_cast<char**>(last), "--ensure-skill-ready"), "");
}

TEST(Options, StartupLineEscapesTheError) {
  StartupOptions o;
  std::string line = StartupLine(o, false, "a\"b\\c\n");
  EXPECT_NE(line.find("\"ensure_skill_error\":\"a\\\"b\\\\c\\u000a\""), std::string::npos) << line;
}

// EnsureSkillReady adds no judgement of its own: the gate's Ok or its code comes back unchanged,
// and only a missing gate gets a code from this side.
TEST(Options, EnsureSkillReadyPassesTheGatesVerdictThrough) {
  StartupServices services;
  std::vector<std::string> asked;
  // Stands in for the gate and notes each name, so the test can tell a real question from an
  // answer made up without asking. The log pointer is not used.
  services.check_skill_allowed = [&](const std::string& skill, xmbs::XMBS_TraceLog*) -> base::Status {
    asked.push_back(skill);
    if (skill == "allowed") return base::Ok();
    return base::Fail("local_skill_not_allowed");
  };
  EXPECT_TRUE(EnsureSkillReady(services, "allowed").has_value());
  const base::Status denied = EnsureSkillReady(services, "other");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "local_skill_not_allowed");
  // Each name was passed on unchanged, once, and in the order of the calls.
  EXPECT_EQ(asked, (std::vector<std::string>{"allowed", "other"}));

  // Services without a gate refuse the same name that was allowed above, so a missing gate is
  // never taken as permission.
  const base::Status missing = EnsureSkillReady(StartupServices{}, "allowed");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), kSkillGateMissing);
}

}  // namespace
}  // namespace legacy::startup
