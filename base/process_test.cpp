/*
 * Runs real children, mostly short /bin/sh scripts, and checks what comes back through
 * ProcessResult, along with the pure environment-list helpers. Sh builds the options for a script
 * and RunProcess or Start plus Wait carries it out; tests about cancellation end the context from
 * a second thread or before the run. Several tests read /proc to learn a process's state, so they
 * need Linux. Tests that set variables in this process's own environment remove them again before
 * they end.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/testkit/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The "sh" after the script becomes $0, so extra arguments start at $1 and reach the script
// without being quoted into its text.
ProcessOptions Sh(std::string script, std::vector<std::string> extra = {}) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) o.args.push_back(std::move(e));
  return o;
}

// Gone, or a zombie waiting for whoever reaps orphans here.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which is in parentheses and may contain some
    // itself, so the last ')' is the one to search for. In "42 (sleep) Z 1" the letter sits two
    // characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// $$ is the shell's own pid, so the two kill scripts end the group leader itself by a signal and
// exit_code stays at -1.
TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    bool exited;
    int code, sig;
    const char* describe;
  };
  const Case cases[] = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Sh(c.script), Context::Background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exited, c.exited) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->signal, c.sig) << c.script;
    EXPECT_EQ(r->Describe(), c.describe);
    EXPECT_FALSE(r->ended_by);
    EXPECT_EQ(r->Success(), c.exited && c.code == 0);
  }
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  ProcessOptions o;
  o.program = "printf";  // found on PATH
  // printf repeats its format for each remaining argument, so the '|' marks show where every
  // argument ended. A shell in between would have expanded $(echo x) and split at the semicolon.
  o.args = {"%s|", "a b", "$(echo x)", ";", "'q'"};
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_data, "a b|$(echo x)|;|'q'|");
}

// 200003 bytes exceed a pipe's usual 64 KiB capacity, and cat writes while it reads. The run would
// deadlock if Wait wrote all of stdin before it began to drain stdout.
TEST(Process, StdinRoundTripsLargeData) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  // The explicit length 3 keeps the NUL, which would otherwise end the literal; the bytes show
  // that the data is carried as binary.
  data += std::string("\0\n\xff", 3);
  ProcessOptions o;
  o.program = "/bin/cat";
  o.stdin_data = data;
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, data);
  EXPECT_EQ(r->stdout_total, data.size());
  EXPECT_FALSE(r->stdout_truncated);
}

TEST(Process, ChildThatIgnoresStdinDoesNotKillUs) {
  ProcessOptions o = Sh("exec 0<&-; echo done");
  // 4 MiB cannot fit in the pipe, so data is still unwritten when the shell closes its stdin and a
  // write gets EPIPE. Without SigpipeGuard the signal would end the test program.
  o.stdin_data = std::string(4 << 20, 'x');
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "done\n");
}

// The caller's pipe as stdin, fed by WriteAll: a reader that takes it all, a reader that
// has gone (the write fails, nothing is signalled), and one that never reads (the write
// waits until its context ends).
TEST(Process, StdinFromTheCallersPipe) {
  const std::string data(300000, 'y');
  auto run = [&](std::string script, const Context& ctx) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ProcessOptions o = Sh(std::move(script));
    o.stdin_fd = fds[0];
    // Present only to show that stdin_fd wins: "wc -c" would count 7 bytes if this were used.
    o.stdin_data = "ignored";
    // The child gets its own duplicate of the read end, so ours is closed right after. While we
    // held it the pipe would still have a reader, and WriteAll would wait instead of reporting
    // EPIPE.
    auto p = Process::Start(o);
    ::close(fds[0]);
    EXPECT_TRUE(p);
    // 300000 bytes overfill the pipe, so WriteAll has to wait for the reader at least once.
    // Closing the write end afterwards gives "wc -c" its end of file.
    Status st = WriteAll(fds[1], data, ctx);
    ::close(fds[1]);
    auto r = p->Wait(ctx);  // an ended context kills the child
    EXPECT_TRUE(r);
    return std::pair{std::move(st), r ? r->stdout_data : std::string()};
  };
  auto [all, counted] = run("wc -c", Context::Background());
  EXPECT_TRUE(all);
  EXPECT_EQ(std::stoul(counted), data.size());

  // The shell closes its stdin but lives on as sleep, so the failed write comes from the closed
  // descriptor and not from the child's exit.
  auto [gone, said] = run("exec 0<&-; echo closed; exec sleep 1", Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), std::string(std::strerror(EPIPE)));
  EXPECT_EQ(said, "closed\n");

  // WriteAll fills the pipe and then waits in poll, as sleep never reads; the cancel after 200 ms
  // is what releases it. Wait then gets the same ended context and terminates the sleep.
  const Context stop = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Cancel();
  });
  auto [full, unused] = run("exec sleep 100", stop);
  stopper.join();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kContextCanceled);
}

// With neither stdin_data nor stdin_fd the child reads /dev/null, so cat returns at once instead
// of waiting on the test's own stdin.
TEST(Process, NoStdinReadsEmpty) {
  auto r = RunProcess(Sh("cat; echo end"), Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "end\n");
}

TEST(Process, CapsKeepTheTailOrTheHead) {
  // 10000 numbered lines on each stream.
  const char* script =
      "i=0; while [ $i -lt 10000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
  ProcessOptions o = Sh(script);
  o.stdout_capture = {.max_bytes = 10, .keep = KeepPart::kTail};
  // The first 8 bytes are the 6 of "err 0\n" and then "er" from the following line.
  o.stderr_capture = {.max_bytes = 8, .keep = KeepPart::kHead};
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "line 9999\n");
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data, "err 0\ner");
  EXPECT_TRUE(r->stderr_truncated);
  // stdout carries 98890 bytes and stderr 88890. The first is past the 65556 at which a tail with
  // this cap is trimmed in bulk, so that path runs here as well.
  EXPECT_GT(r->stdout_total, 90000u);
  EXPECT_GT(r->stderr_total, 70000u);

  ProcessOptions fits = Sh("printf abc");
  // Output that just fills the cap is not truncated; only a byte beyond it would be.
  fits.stdout_capture = {.max_bytes = 3, .keep = KeepPart::kTail};
  auto f = RunProcess(fits, Context::Background());
  EXPECT_EQ(f->stdout_data, "abc");
  EXPECT_FALSE(f->stdout_truncated);
}

TEST(Process, OutputCanGoToAFile) {
  testkit::TempDir temp("process_test");
  const std::filesystem::path dir = temp.path();
  const auto log = dir / "check-0.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ProcessOptions o = Sh("echo out; echo err >&2");
  o.stdout_fd = fd;
  // Both streams are duplicates of one open file and share its offset, so "err" lands after "out"
  // instead of overwriting it.
  o.stderr_fd = fd;
  auto r = RunProcess(o, Context::Background());
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success());
  // No pipe is made for a stream sent to a descriptor, so nothing is captured for it.
  EXPECT_EQ(r->stdout_data, "");
  std::ifstream in(log);
  std::string a, b;
  in >> a >> b;
  EXPECT_EQ(a + " " + b, "out err");
}

TEST(Process, EnvironmentIsExplicit) {
  ::setenv("PROCESS_TEST_SECRET", "s3cret", 1);
  std::vector<std::string> env = EnvironmentWithout(CurrentEnvironment(), {"PROCESS_TEST_SECRET"});
  env = EnvironmentWith(env, "PROCESS_TEST_PLAIN", "one");
  // The second call replaces the first entry, so the child sees "two" and the list holds the name
  // once.
  env = EnvironmentWith(env, "PROCESS_TEST_PLAIN", "two");
  EXPECT_EQ(EnvironmentValue(env, "PROCESS_TEST_PLAIN"), "two");
  EXPECT_FALSE(EnvironmentValue(env, "PROCESS_TEST_SECRET"));
  EXPECT_TRUE(EnvironmentValue(CurrentEnvironment(), "PROCESS_TEST_SECRET"));

  // ${NAME-unset} prints "unset" only when the variable does not exist; an empty value would show
  // as nothing, so the test tells removed from emptied.
  ProcessOptions o = Sh("echo \"[${PROCESS_TEST_SECRET-unset}] [$PROCESS_TEST_PLAIN]\"");
  o.env = env;
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "[unset] [two]\n");

  // An empty environment really is empty.
  ProcessOptions bare = Sh("env | wc -l");
  bare.program = "/bin/sh";
  // An empty list is not the same as nullopt, which would let the child inherit our environment,
  // PROCESS_TEST_SECRET included.
  bare.env = std::vector<std::string>{};
  auto b = RunProcess(bare, Context::Background());
  ASSERT_TRUE(b);
  // sh itself may export PWD and similar, but nothing of ours.
  EXPECT_EQ(b->stdout_data.find("PROCESS_TEST"), std::string::npos);
  ::unsetenv("PROCESS_TEST_SECRET");
}

// Each row pairs a list with one name, so the base set, the network set, own names and prefixes
// can be checked both separately and together.
TEST(ChildEnvironment, AllowListDecidesEveryName) {
  const EnvironmentAllowList plain;
  const EnvironmentAllowList browser{.names = {"DISPLAY"}, .prefixes = {"XDG_"}};
  // Names a secret outright, to show that even an exact entry does not let it through.
  const EnvironmentAllowList only{.base = false, .names = {"TEMP", "TESSI_DESKTOP_TOKEN"}};
  // The empty prefix matches every name, so this list allows anything at all except the secrets.
  // It is the strongest check that the secret test comes first.
  const EnvironmentAllowList greedy{.prefixes = {"TESSI_", "tessi_", ""}};
  const EnvironmentAllowList net{.network = true};
  const EnvironmentAllowList net_only{.base = false, .network = true};
  struct Case {
    const EnvironmentAllowList* list;
    std::string_view name;
    bool allowed;
  } cases[] = {
      {&plain, "PATH", true},
      {&plain, "HOME", true},
      {&plain, "LANG", true},
      {&plain, "LC_ALL", true},
      {&plain, "TMPDIR", true},
      {&plain, "SystemRoot", true},
      {&plain, "path", false},  // names are exact
      {&plain, "LC", false},
      {&plain, "DISPLAY", false},
      {&plain, "XDG_RUNTIME_DIR", false},
      {&plain, "HTTP_PROXY", false},
      {&plain, "TESSI_DESKTOP_ADDR", false},
      {&plain, "SOMETHING_ELSE", false},
      {&plain, "", false},
      {&browser, "DISPLAY", true},
      {&browser, "XDG_RUNTIME_DIR", true},
      {&browser, "PATH", true},
      {&browser, "DISPLAY2", false},
      {&only, "TEMP", true},
      {&only, "PATH", false},  // no base set
      {&only, "LC_ALL", false},
      // A secret never passes, however the list names it and in any letter case.
      {&only, "TESSI_DESKTOP_TOKEN", false},
      {&greedy, "TESSI_DESKTOP_ADDR", true},
      {&greedy, "ANYTHING", true},
      {&greedy, "TESSI_DESKTOP_TOKEN", false},
      {&greedy, "TESSI_DESKTOP_INSTANCE_TOKEN", false},
      {&greedy, "TESSI_NATIVE_CORE_TOKEN", false},
      {&greedy, "TESSI_CODEX_APP_SERVER_TOKEN", false},
      {&greedy, "TESSI_NATIVE_CORE_MQTT_PASSWORD", false},
      {&greedy, "TESSI_LEGACY_ACCESS_KEY", false},
      {&greedy, "TESSI_SKILL_HTTP_PROXY_TOKEN", false},
      {&greedy, "tessi_legacy_access_key", false},
      {&greedy, "Tessi_Native_Core_Mqtt_Password", false},
      // The network settings: proxies in both cases, the trust stores; nothing near them.
      {&plain, "https_proxy", false},
      {&plain, "SSL_CERT_FILE", false},
      {&net, "PATH", true},
      {&net, "Https_Proxy", false},
      {&net, "HTTPS_PROXY_USER", false},
      {&net, "GIT_SSL_CAINFO", false},
      {&net, "TESSI_CODEX_HTTP_PROXY", false},
      {&net, "TESSI_SKILL_HTTP_PROXY_TOKEN", false},
      {&net_only, "PATH", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.list->Allows(c.name), c.allowed) << c.name;
  }
  // The whole network set is checked with and without the base set. The names must also not count
  // as secrets, since Allows would then refuse them whatever the flag says.
  const std::string_view network[] = {
      "http_proxy", "HTTP_PROXY", "https_proxy",   "HTTPS_PROXY",  "all_proxy",      "ALL_PROXY",
      "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};
  for (std::string_view name : network) {
    EXPECT_TRUE(net.Allows(name)) << name;
    EXPECT_TRUE(net_only.Allows(name)) << name;
    EXPECT_FALSE(plain.Allows(name)) << name;
    EXPECT_FALSE(IsSecretVariable(name)) << name;
  }
}

TEST(ChildEnvironment, KeepsTheParentsOrderAndValuesOfAllowedEntries) {
  // Covers the awkward entries: one without '=', one with an empty name, a value that holds
  // another '=', and an empty value, which is kept because only the name decides.
  const std::vector<std::string> parent = {"TESSI_DESKTOP_TOKEN=secret",
                                           "PATH=/usr/bin:/bin",
                                           "MALFORMED",
                                           "=C:=C:\\",
                                           "XDG_DATA_HOME=/x=y",
                                           "HOME=",
                                           "TESSI_LEGACY_ACCESS_KEY=key",
                                           "LC_ALL=C.UTF-8",
                                           "OTHER=1"};
  EXPECT_EQ(
      AllowedEnvironment(parent, {.prefixes = {"XDG_"}}),
      (std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_DATA_HOME=/x=y", "HOME=", "LC_ALL=C.UTF-8"}));
  // With the base set off and no names or prefixes, nothing is allowed, so the result is empty
  // rather than a default set.
  EXPECT_EQ(AllowedEnvironment(parent, {.base = false}), std::vector<std::string>{});
}

TEST(ChildEnvironment, AChildSeesOnlyTheAllowedVariables) {
  ::setenv("TESSI_NATIVE_CORE_MQTT_PASSWORD", "marker-mqtt", 1);
  ::setenv("PROCESS_TEST_UNLISTED", "marker-unlisted", 1);
  ::setenv("PROCESS_TEST_LISTED", "listed", 1);
  ProcessOptions o = Sh("env");
  // Reads this process's environment at the moment of the call, so the variables have to be set
  // above. The secret is named in the list on purpose and must still be missing from the child.
  o.env = AllowedEnvironment({.names = {"PROCESS_TEST_LISTED", "TESSI_NATIVE_CORE_MQTT_PASSWORD"}});
  auto r = RunProcess(o, Context::Background());
  ::unsetenv("TESSI_NATIVE_CORE_MQTT_PASSWORD");
  ::unsetenv("PROCESS_TEST_UNLISTED");
  ::unsetenv("PROCESS_TEST_LISTED");
  ASSERT_TRUE(r);
  EXPECT_NE(r->stdout_data.find("PROCESS_TEST_LISTED=listed\n"), std::string::npos) << r->stdout_data;
  // Both unwanted values start with "marker-", so one search covers the secret and the unlisted
  // variable.
  EXPECT_EQ(r->stdout_data.find("marker-"), std::string::npos) << r->stdout_data;
}

TEST(Process, WorkingDirectory) {
  testkit::TempDir temp("process_test");
  const std::filesystem::path dir = temp.path();
  ProcessOptions o = Sh("pwd -P");
  o.dir = dir.string();
  auto r = RunProcess(o, Context::Background());
  ASSERT_TRUE(r);
  // "pwd -P" prints the path with symbolic links resolved, so the expected path is made canonical
  // too; the temporary folder may itself lie behind a link.
  EXPECT_EQ(r->stdout_data, std::filesystem::canonical(dir).string() + "\n");

  o.dir = (dir / "missing").string();
  auto missing = RunProcess(o, Context::Background());
  // The program exists and only the directory does not. The failed chdir happens on the child's
  // side, yet it comes back as an error from Start with ENOENT, not as an exit status.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kProcessStartFailed);
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);
}

TEST(Process, StartFailures) {
  ProcessOptions o;
  o.program = "no-such-program-xyz";
  auto r = RunProcess(o, Context::Background());
  ASSERT_FALSE(r);
  // The text joins the code and its cause with a colon, and the cause is the name that was
  // searched for.
  EXPECT_EQ(r.error().text(), "executable_not_found:no-such-program-xyz");
  // A directory that does not exist is passed over and the search goes on to the next entry; the
  // result is the full path of the match.
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin").value(), "/bin/sh");
  EXPECT_FALSE(LookPath("sh", "/nonexistent"));
  EXPECT_FALSE(LookPath("/etc/passwd"));  // not executable
}

TEST(Process, CancelKillsTheWholeGroupIncludingGrandchildren) {
  testkit::TempDir temp("process_test");
  const std::filesystem::path dir = temp.path();
  // The script writes the pid under a .tmp name and then renames it, so once this file exists it
  // holds the whole number.
  const auto pid_file = dir / "grandchild.pid";
  // The grandchild ignores SIGTERM, so only the group SIGKILL after the grace ends it.
  ProcessOptions o =
      Sh("trap '' TERM; sleep 100 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", {pid_file.string()});
  // The shell ignores SIGTERM as well and waits for its child, so nothing ends before the grace is
  // over; a short one keeps the test quick.
  o.kill_grace = 100ms;
  Context ctx = Context::WithCancel(Context::Background());
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().text();
  // Cancels only when the grandchild is known to run, and gives up waiting after about 30 seconds
  // so that Wait cannot hang if the script fails.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto r = p->Wait(ctx);
  canceller.join();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ended_by);
  EXPECT_EQ(r->ended_by->text(), "context canceled");
  EXPECT_FALSE(r->Success());
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Wait reaps only the leader. The grandchild is handed to another parent, which may not have
  // collected it yet, so a zombie counts as gone.
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(Process, DeadlineEndsTheRunAndSaysSo) {
  ProcessOptions o = Sh("sleep 100");
  auto r = RunProcess(o, Context::WithTimeout(Context::Background(), 50ms));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ended_by);
  EXPECT_EQ(r->ended_by->text(), "context deadline exceeded");
  EXPECT_FALSE(r->exited);
  // SIGTERM is enough for this child, so it ends well within the default grace of 2 seconds and
  // SIGKILL is not the signal reported.
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(Process, AlreadyEndedContextStillReapsTheChild) {
  Context ctx = Context::WithCancel(Context::Background());
  // Start takes no context, so the child is started all the same. The first pass of Wait's loop
  // sees the ended context and sends SIGTERM before it polls.
  ctx.Cancel();
  auto r = RunProcess(Sh("sleep 100"), ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended_by);
}

TEST(Process, OutputHeldOpenByAGrandchildEndsWithTheContext) {
  // The leader exits at once; its background child keeps stdout open. The context ends
  // only once the leader has exited (it stays a zombie while Wait runs), however slow
  // the machine is.
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() / ("process_test_leader_" + std::to_string(::getpid()));
  std::filesystem::remove(pid_file);
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // A limit of 60 seconds, after which the context is cancelled anyway, so a script that never
    // writes its pid cannot block the test forever.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::string pid;
      // The file may exist before the pid is in it; reading the number then fails and the loop
      // tries again.
      if (std::ifstream(pid_file) >> pid) {
        std::string stat;
        std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
        auto close = stat.rfind(')');
        // An empty line means the process is already gone; otherwise the state after the last ')'
        // must be Z, meaning exited but not reaped.
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
  });
  // $$ is the leader's pid. The background sleep inherits stdout, so the stream stays open after
  // the leader's exit and only the context's end lets Wait return.
  auto r = RunProcess(Sh("sleep 100 & echo started; echo $$ > " + pid_file.string()), ctx);
  canceller.join();
  std::filesystem::remove(pid_file);
  ASSERT_TRUE(r);
  // The leader's own exit status is kept although the context ended the run, so exited with code 0
  // and ended_by appear together. Success() is false for such a result.
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_data, "started\n");
  ASSERT_TRUE(r->ended_by);
}

TEST(Process, DestroyingAnUnwaitedProcessKillsIt) {
  pid_t pid;
  {
    auto p = Process::Start(Sh("sleep 100"));
    ASSERT_TRUE(p);
    // The pid is copied out because the Process is destroyed at the end of this block, which kills
    // the group and waits for the leader.
    pid = p->pid();
  }
  // Signal 0 only tests for existence. A zombie would still be found, so a failure shows that the
  // child was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);
}

// Close-on-exec would hide these two descriptors by itself; without it, only the step in Start
// that closes everything from 3 up keeps them out of the child.
TEST(Process, ChildDoesNotInheritOurDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto r = RunProcess(Sh("ls /proc/self/fd | wc -l"), Context::Background());
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls uses to read the directory.
  EXPECT_EQ(std::stoi(r->stdout_data), 4);
}

}  // namespace
}  // namespace base
