/*
 * Checks which variables a child gets, which configurations are refused, how a session runs over
 * the child's pipes, how the child is stopped, and what is kept of its standard error. The session
 * and exit tests use ProcessPeer, which points a scripted fake app-server at a script and a log
 * through this process's environment, so its variables must be set before StartProcess runs. The
 * tests about stuck writes use DeafChild, a program that never reads its input. They run the
 * blocking calls on other threads and wait with a limit, so that a hang shows up as a failure.
 */
#include "veskcore/platform/codexappserver/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::codexappserver {
namespace {

using base::testkit::FakeAppServerLog;
using base::testkit::TempDir;

bool HasEntry(const std::vector<std::string>& env, std::string_view entry) {
  return std::ranges::find(env, entry) != env.end();
}
// The "=" is part of the prefix, so "PATH" matches "PATH=/bin" but not "PATHEXT=x".
bool HasName(const std::vector<std::string>& env, std::string_view name) {
  return std::ranges::any_of(env,
                             [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
}

// Sets variables of this process for one test and restores them after it.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  // An unset variable is saved as nullopt, so that it can be told from one set to an empty string.
  void Set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Restores in reverse order, so a name set twice ends at its first value: with A=1, then Set to
  // 2 and to 3, the saved values are 1 and 2, and going backwards writes 2 and then 1.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fake app-server started through StartProcess with a script and a log in a temp dir.
struct ProcessPeer {
  // Must stay the first member, since log is built from it. Members are destroyed in reverse, so
  // the environment is restored before the directory is removed.
  TempDir dir{"codex-process"};
  std::string log = dir.File("log.jsonl");
  ScopedEnv env;

  // The child sees only variables that the allow-list passes; these two get through as CODEX_
  // names. They belong to this whole process, so two peers alive at once would overwrite each
  // other's script and log.
  explicit ProcessPeer(std::string_view script) {
    std::ofstream(dir.File("script.json")) << script;
    env.Set("CODEX_FAKE_APP_SERVER_SCRIPT", dir.File("script.json"));
    env.Set("CODEX_FAKE_APP_SERVER_LOG", log);
  }
  // Neither work nor work/a exists yet, so StartProcess has to create both levels.
  ProcessConfig Config() const {
    return {.Executable = base::testkit::FakeAppServerProgram(), .WorkingDirectory = dir.File("work/a")};
  }
  FakeAppServerLog Log() const { return FakeAppServerLog::Read(log); }
};

// The trust stores of the network settings pass; every inherited proxy variable goes.
TEST(CodexProcessEnvironment, ProxyVariablesAndSecrets) {
  // The mix covers proxy names in lower, upper and mixed case, prefixed proxy names, tokens and
  // passwords, and one unrelated variable, DATABASE_URL, which goes because the list names what
  // may pass and not what must be dropped.
  const std::vector<std::string> inherited = {"PATH=/bin",
                                              "SSL_CERT_FILE=/etc/ssl/corp.pem",
                                              "http_proxy=http://old:1",
                                              "https_proxy=http://old:3",
                                              "no_proxy=q",
                                              "HTTPS_PROXY=http://old:2",
                                              "No_Proxy=x",
                                              "all_proxy=socks://y",
                                              "TESSIVA_HTTP_PROXY=http://z",
                                              "tessi_codex_http_proxy=http://w",
                                              "TESSI_DESKTOP_TOKEN=secret",
                                              "TESSI_CODEX_APP_SERVER_TOKEN=secret",
                                              "TESSI_NATIVE_CORE_MQTT_PASSWORD=secret",
                                              "TESSI_LEGACY_ACCESS_KEY=secret",
                                              "TESSI_CODEX_CLI=/opt/codex",
                                              "DATABASE_URL=postgres://u:p@db/x",
                                              "OPENAI_API_KEY=child-own",
                                              "CURL_CA_BUNDLE=/etc/ssl/bundle.pem",
                                              "CODEX_HOME=/home/u/.codex"};
  // A proxy of blanks counts as none, so no proxy entry is added. CODEX_HOME passes here, as
  // replacing it is the work of StartProcess.
  auto without = processEnvironment(inherited, "  ");
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(*without, (std::vector<std::string>{
                          "PATH=/bin", "SSL_CERT_FILE=/etc/ssl/corp.pem", "OPENAI_API_KEY=child-own",
                          "CURL_CA_BUNDLE=/etc/ssl/bundle.pem", "CODEX_HOME=/home/u/.codex"}));

  // Blanks around the URL are trimmed, while its user part and final slash are kept. Kept entries
  // stay in their inherited order and the four proxy entries follow, which the exact vector
  // comparison depends on.
  auto with = processEnvironment(inherited, " http://user:pw@proxy.local:3128/ ");
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(*with,
            (std::vector<std::string>{
                "PATH=/bin", "SSL_CERT_FILE=/etc/ssl/corp.pem", "OPENAI_API_KEY=child-own",
                "CURL_CA_BUNDLE=/etc/ssl/bundle.pem", "CODEX_HOME=/home/u/.codex",
                "HTTP_PROXY=http://user:pw@proxy.local:3128/", "HTTPS_PROXY=http://user:pw@proxy.local:3128/",
                "ALL_PROXY=http://user:pw@proxy.local:3128/", "NO_PROXY=localhost,127.0.0.1,::1"}));
}

TEST(CodexProcessEnvironment, ProxyURLRules) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://proxy:3128", true},       {"HTTPS://proxy", true},     {"http://[::1]:8080/", true},
      {"http://proxy:3128/path", false}, {"http://proxy?x=1", false}, {"http://proxy#f", false},
      {"socks5://proxy:1080", false},    {"http://:3128", false},     {"proxy:3128", false},
      {"http://user@:1", false},
  };
  for (const Case& c : cases) {
    auto env = processEnvironment({}, c.url);
    EXPECT_EQ(env.has_value(), c.ok) << c.url;
    // The second condition keeps error() from being called on a result that holds a value, after
    // the check above has already failed.
    if (!c.ok && !env) {
      EXPECT_EQ(env.error().text(), kProxyInvalid) << c.url;
    }
  }
}

// Each row breaks one rule and leaves the other path valid, so the error can come from that rule
// alone. A directory given as the executable is absolute and exists, so it gets past the path rule
// and fails as not ready.
TEST(CodexProcessStart, RefusesBadPathsBeforeTouchingDisk) {
  TempDir dir("codex-process-paths");
  const std::string exe = base::testkit::FakeAppServerProgram();
  const std::string work = dir.File("never");
  struct Case {
    ProcessConfig config;
    std::string_view error;
  } cases[] = {
      {{.Executable = "", .WorkingDirectory = work}, kManagedPathRequired},
      {{.Executable = "bin/codex", .WorkingDirectory = work}, kManagedPathRequired},
      {{.Executable = exe, .WorkingDirectory = "rel/dir"}, kManagedPathRequired},
      {{.Executable = exe, .WorkingDirectory = "  "}, kManagedPathRequired},
      {{.Executable = dir.path().string(), .WorkingDirectory = work}, kExecutableNotReady},
      {{.Executable = dir.File("missing"), .WorkingDirectory = work}, kExecutableNotReady},
  };
  for (const Case& c : cases) {
    auto started = StartProcess(base::Context::Background(), c.config, nullptr);
    ASSERT_FALSE(started) << c.config.Executable << " " << c.config.WorkingDirectory;
    EXPECT_EQ(started.error().text(), c.error);
  }
  // The rows that name this directory were refused without creating it, so a rejected
  // configuration leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(work));

  auto home = StartProcess(base::Context::Background(),
                           {.Executable = exe, .WorkingDirectory = work, .CodexHome = "home"}, nullptr);
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().text(), kHomeMustBeAbsolute);
  auto proxy = StartProcess(base::Context::Background(),
                            {.Executable = exe, .WorkingDirectory = work, .HTTPProxy = "ftp://p"}, nullptr);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), kProxyInvalid);

  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's rights; a directory without write permission would not stop root. Only the prefix is
  // compared, because details of the failure follow the colon.
  std::ofstream(dir.File("file")) << "x";
  auto blocked = StartProcess(base::Context::Background(),
                              {.Executable = exe, .WorkingDirectory = dir.File("file/sub")}, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("codex_app_server_working_directory_failed:"))
      << blocked.error().text();
}

TEST(CodexProcessStart, SessionWithToolCallOverTheChildsPipes) {
  // The script answers turn/start, then asks the client to run a tool, and only then reports the
  // message and the end of the turn. RunTurn therefore has to serve a request from the child while
  // its own turn is still open.
  ProcessPeer peer(R"({"methods": {"turn/start": {"steps": [
      {"respond": {}},
      {"request": "item/tool/call", "params": {"callId": "c1", "threadId": "${threadId}",
        "turnId": "${turnId}", "tool": "lookup", "arguments": {"q": 1}}},
      {"notify": "item/completed", "params": {"turnId": "${turnId}",
        "item": {"type": "agentMessage", "text": "done"}}},
      {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})");
  // These go in after the peer is built but before the start. Each one must be replaced, dropped
  // or passed on, which the log checks below tell apart.
  peer.env.Set("http_proxy", "http://inherited:1");
  peer.env.Set("NO_PROXY", "example");
  peer.env.Set("CODEX_HOME", "/inherited/home");
  peer.env.Set("TESSI_NATIVE_CORE_TOKEN", "adapter-secret");
  peer.env.Set("TESSI_DESKTOP_INSTANCE_TOKEN", "adapter-secret");
  peer.env.Set("OPENAI_API_KEY", "child-own");
  ProcessConfig config = peer.Config();
  // The padding must be trimmed before use: the logged argv further down has to show the bare
  // path.
  config.Executable = "  " + config.Executable + " ";
  config.CodexHome = peer.dir.File("home");
  config.HTTPProxy = "http://proxy.local:3128";
  // Written on the client's tool worker, read here: the two are ordered only through the
  // child, which the thread sanitizer does not see.
  std::atomic<int> tool_calls = 0;
  // The handler holds tool_calls by reference, so the counter is declared before started and
  // outlives the client that calls the handler.
  auto started = StartProcess(base::Context::Background(), config,
                              [&](const base::Context&, const ToolCall& call) -> base::Result<ToolResult> {
                                ++tool_calls;
                                EXPECT_EQ(call.Tool, "lookup");
                                return ToolResult{.Success = true, .Value = base::json::Value("42")};
                              });
  ASSERT_TRUE(started) << started.error().text();
  auto& client = *started->client;
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE(client.Initialize(ctx));
  auto thread = client.StartThread(ctx, {.WorkingDirectory = peer.dir.path().string()});
  ASSERT_TRUE(thread) << thread.error().text();
  auto turn = client.RunTurn(ctx, *thread, "hello");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->FinalMessage, "done");
  EXPECT_EQ(tool_calls, 1);

  const FakeAppServerLog log = peer.Log();
  EXPECT_EQ(log.argv,
            (std::vector<std::string>{base::testkit::FakeAppServerProgram(), "app-server", "--stdio"}));
  // Both sides are resolved, because the temp directory may be reached through a symbolic link
  // while a process reports its real path.
  EXPECT_EQ(std::filesystem::weakly_canonical(log.cwd),
            std::filesystem::weakly_canonical(peer.dir.File("work/a")));
  struct stat st {};
  // The mode is checked on both levels, as a parent created on the way must be as private as the
  // directory asked for.
  ASSERT_EQ(::stat(peer.dir.File("work/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(peer.dir.File("work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (std::string_view entry :
       {"HTTP_PROXY=http://proxy.local:3128", "HTTPS_PROXY=http://proxy.local:3128",
        "ALL_PROXY=http://proxy.local:3128", "NO_PROXY=localhost,127.0.0.1,::1", "OPENAI_API_KEY=child-own"})
    EXPECT_TRUE(HasEntry(log.env, entry)) << entry;
  // Finding the new value is not enough: the inherited CODEX_HOME must be gone too, since with two
  // entries of one name the child could read either.
  EXPECT_TRUE(HasEntry(log.env, "CODEX_HOME=" + peer.dir.File("home")));
  EXPECT_FALSE(HasEntry(log.env, "CODEX_HOME=/inherited/home"));
  EXPECT_FALSE(HasEntry(log.env, "NO_PROXY=example"));
  for (std::string_view name : {"http_proxy", "TESSI_NATIVE_CORE_TOKEN", "TESSI_DESKTOP_INSTANCE_TOKEN"})
    EXPECT_FALSE(HasName(log.env, name)) << name;

  // Closing the client also closes the process, so the second call is a repeat and must return no
  // error.
  EXPECT_TRUE(client.Close());
  EXPECT_TRUE(started->process->Close());
}

TEST(CodexProcessStart, CmdWrapperRunsThroughComspec) {
  ProcessPeer peer("{}");
  const std::string args_log = peer.dir.File("comspec-args");
  const std::string comspec = peer.dir.File("comspec.sh");
  std::ofstream(comspec) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_log
                         << "'\nexec '" << base::testkit::FakeAppServerProgram() << "' app-server --stdio\n";
  ::chmod(comspec.c_str(), 0755);
  // The upper-case ending shows that the ".cmd" test ignores case. The wrapper's content never
  // runs, since the interpreter here only records its arguments.
  const std::string wrapper = peer.dir.File("Codex.CMD");
  std::ofstream(wrapper) << "@echo off\n";
  peer.env.Set("COMSPEC", comspec);
  ProcessConfig config = peer.Config();
  config.Executable = wrapper;
  auto started = StartProcess(base::Context::Background(), config, nullptr);
  ASSERT_TRUE(started) << started.error().text();
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE(started->client->Initialize(ctx));
  std::ifstream in(args_log);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The quoted wrapper path and its arguments arrive as one string after "/c", not as three
  // separate arguments.
  EXPECT_EQ(args, (std::vector<std::string>{"/d", "/s", "/c", "\"" + wrapper + "\" app-server --stdio"}));
  EXPECT_TRUE(started->process->Close());

  // With no interpreter named, the same configuration fails at the start instead of running the
  // wrapper directly.
  peer.env.Set("COMSPEC", "");
  auto no_comspec = StartProcess(base::Context::Background(), config, nullptr);
  ASSERT_FALSE(no_comspec);
  EXPECT_TRUE(no_comspec.error().text().starts_with("codex_app_server_start_failed:"))
      << no_comspec.error().text();
}

// The stalled child would not end by itself, so Close has to kill it. That kill is not reported as
// a failed exit, and the second call finds nothing left to do.
TEST(CodexProcessClose, RightAfterStartAndTwice) {
  ProcessPeer peer(R"({"on_start": [{"stall": {}}]})");
  auto started = StartProcess(base::Context::Background(), peer.Config(), nullptr);
  ASSERT_TRUE(started) << started.error().text();
  const pid_t pid = started->process->pid();
  EXPECT_TRUE(started->process->Close());
  EXPECT_TRUE(started->process->Close());
  // Signal 0 only asks whether the pid exists. A killed child that was not reaped would still
  // count as existing, so this proves both the kill and the reaping.
  EXPECT_NE(::kill(pid, 0), 0);
  // The client sees its stream end.
  auto thread = started->client->StartThread(base::Context::Background(), {.WorkingDirectory = "/tmp"});
  EXPECT_FALSE(thread);
}

TEST(CodexProcessClose, ReportsAFailedExitWithTheStderrTail) {
  std::string noise(5000, 'n');
  ProcessPeer peer(R"({"on_start": [{"exit": {"status": 3, "stderr": ")" + noise +
                   R"(\nlast words  \n"}}]})");
  auto started = StartProcess(base::Context::Background(), peer.Config(), nullptr);
  // Initialize is used as a wait: it fails once the child's output has closed. Calling Close
  // earlier could kill the child before it exits with status 3, and then there would be no failure
  // to report.
  ASSERT_TRUE(started) << started.error().text();
  // The client's read ends when the child's output does.
  EXPECT_FALSE(started->client->Initialize(base::Context::Background()));
  auto closed = started->process->Close();
  ASSERT_FALSE(closed);
  // After trimming, the text is 5000 + 11 = 5011 bytes, the 11 being the newline and "last words".
  // Cutting at 5011 - 2048 = 2963 leaves 2037 times "n" and those 11 bytes.
  const std::string expected_tail = (noise + "\nlast words").substr(noise.size() + 11 - kStderrReportedBytes);
  EXPECT_EQ(closed.error().text(), "codex_app_server_exit:exit status 3:" + expected_tail);
  // The exit status can be matched without the standard error text around it. The failure is
  // handed out once, so the next Close succeeds.
  EXPECT_TRUE(closed.error().Is("exit status 3"));
  EXPECT_TRUE(started->process->Close());
}

TEST(CodexProcessClose, ContextEndKillsTheChild) {
  ProcessPeer peer(R"({"on_start": [{"stall": {}}]})");
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  auto started = StartProcess(ctx, peer.Config(), nullptr);
  ASSERT_TRUE(started) << started.error().text();
  ctx.Cancel();
  // The kill ends the child's output, which fails the pending call.
  EXPECT_FALSE(started->client->Initialize(base::Context::Background()));
  // A kill caused by the context counts as a wanted stop, so Close reports no failed exit.
  EXPECT_TRUE(started->process->Close());
}

// A descriptor the adapter holds without close-on-exec (an accepted request socket) stays
// out of the child: the child outlives the request, and the peer must see its close.
TEST(CodexProcessStart, TheChildInheritsNoSocketOfTheAdapter) {
  ProcessPeer peer("{}");
  int pair[2];
  // The pair is made without SOCK_CLOEXEC, so a plain fork and exec would hand both ends to the
  // child.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto started = StartProcess(base::Context::Background(), peer.Config(), nullptr);
  ASSERT_TRUE(started) << started.error().text();
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // An answer shows that exec is over, so the listing below shows the descriptors of the started
  // program and not those of a fork still on its way there.
  ASSERT_TRUE(started->client->Initialize(ctx));
  // The child's log file may be open for a moment; the socket must never be there.
  std::vector<std::string> sockets;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(started->process->pid()) + "/fd")) {
    // A descriptor may close between the listing and this read. The error is then ignored and the
    // empty target matches nothing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) sockets.push_back(target);
  }
  EXPECT_EQ(sockets, std::vector<std::string>{});
  EXPECT_TRUE(started->process->Close());
  ::close(pair[0]);
  ::close(pair[1]);
}

// A child that takes nothing from its standard input: once the pipe is full, a write
// waits for good. Callers' contexts, Close and the kill must still end everything.
struct DeafChild {
  TempDir dir{"codex-deaf"};
  // Optional because a constructor cannot use the ASSERT macros; each test asserts it before use.
  // It comes after dir, so the process is released before its directory is removed.
  std::optional<StartedProcess> started;

  DeafChild() {
    const std::string program = dir.File("deaf.sh");
    // exec replaces the shell, so the pid of the process is the sleep itself, which holds the pipe
    // and never reads it.
    std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(program.c_str(), 0700);
    auto s = StartProcess(base::Context::Background(),
                          {.Executable = program, .WorkingDirectory = dir.File("work")}, nullptr);
    EXPECT_TRUE(s) << s.error().text();
    if (s) started = std::move(*s);
  }
  // Starts a request too large for the pipe under ctx; returns once part of it is in the
  // pipe, so the writer is inside its write for good.
  std::future<base::Result<std::string>> StartBlockedWrite(base::Context ctx = base::Context::Background()) {
    // The task takes its context by value, since the default argument is gone when this method
    // returns while the task goes on. The client stays a plain pointer, so the DeafChild must
    // outlive the future.
    Client* client = started->client.get();
    auto blocked = std::async(std::launch::async, [client, ctx] {
      // The text is 1 MiB, well above the 64 KiB that a Linux pipe holds by default, so the write
      // cannot finish without a reader.
      return client->StartThread(ctx,
                                 {.WorkingDirectory = "/tmp", .BaseInstructions = std::string(1 << 20, 'x')});
    });
    const std::string input = "/proc/" + std::to_string(started->process->pid()) + "/fd/0";
    // Opens the pipe's read end a second time through /proc to see how much is queued; FIONREAD
    // counts the bytes without taking them.
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto bound = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    for (int queued = 0; fd >= 0 && queued == 0 && !bound.Done();) {
      EXPECT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
      if (queued == 0) (void)bound.WaitFor(std::chrono::milliseconds(5));
    }
    // Must be closed before returning: with this read end open, the pipe would still have a reader
    // after the child's death and the writer would not get a broken pipe.
    if (fd >= 0) ::close(fd);
    return blocked;
  }
  // Waits for f; a call still stuck after the bound fails the test, and the child is
  // killed so that the test can go on.
  template <class T>
  void ExpectEnds(std::future<T>& f, const char* what) {
    // The kill below matters because a future from std::async waits in its destructor, so a call
    // that is still stuck would hang the test even after the failure was recorded.
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " never returned";
    ::kill(started->process->pid(), SIGKILL);
  }
};

TEST(CodexProcessClose, ARequestBehindAStuckWriteEndsWithItsContext) {
  DeafChild child;
  ASSERT_TRUE(child.started);
  auto blocked = child.StartBlockedWrite();
  Client* client = child.started->client.get();
  // This request has to wait for its turn, as the stuck write comes first. Its 200 ms limit must
  // end that wait with the context's own error, while the first write stays stuck until Close.
  auto queued = std::async(std::launch::async, [client] {
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    return client->Interrupt(ctx, "thread-1", "turn-1");
  });
  child.ExpectEnds(queued, "a request behind the stuck write");
  auto interrupted = queued.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().text(), "context deadline exceeded");
  EXPECT_TRUE(child.started->process->Close());
  child.ExpectEnds(blocked, "the stuck write");
  EXPECT_FALSE(blocked.get());
}

TEST(CodexProcessClose, CloseWakesAStuckWrite) {
  DeafChild child;
  ASSERT_TRUE(child.started);
  auto blocked = child.StartBlockedWrite();
  // Close runs on its own thread, so that a Close waiting for the stuck writer fails the test
  // instead of hanging it. The write must then end with an error too.
  auto closed = std::async(std::launch::async, [&] { return child.started->process->Close(); });
  child.ExpectEnds(closed, "Close");
  EXPECT_TRUE(closed.get());
  child.ExpectEnds(blocked, "the stuck write");
  EXPECT_FALSE(blocked.get());
}

TEST(CodexProcessClose, ACallersOwnStuckWriteEndsWithItsContext) {
  DeafChild child;
  ASSERT_TRUE(child.started);
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  auto stuck = child.StartBlockedWrite(ctx);
  // StartBlockedWrite returned only after looking for bytes in the pipe, so the cancel meets a
  // write in progress and not a request still waiting to be sent.
  ctx.Cancel();
  child.ExpectEnds(stuck, "a request the child never reads");
  auto thread = stuck.get();
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().text(), "context canceled");
  // Half a line went out: the stream cannot carry another message and has ended.
  const auto bound = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(child.started->client->Interrupt(bound, "thread-1", "turn-1"));
  // The child is gone and reaped before the test calls Close: ending the broken stream has already
  // closed the process, and the Close below is a repeat without error.
  EXPECT_NE(::kill(child.started->process->pid(), 0), 0);
  EXPECT_TRUE(child.started->process->Close());
}

TEST(CodexLockedBuffer, KeepsABoundedTail) {
  lockedBuffer b;
  b.Write("  head ");
  // 100 writes of 4096 bytes make 409600, well past the 65536 that are kept, so "head" is pushed
  // out.
  for (int i = 0; i < 100; ++i) b.Write(std::string(4096, 'a' + i % 26));
  b.Write("end \n");
  const std::string s = b.String();
  EXPECT_EQ(s.size(), kStderrReportedBytes);
  // The last chunk is the letter "v", as 99 % 26 = 21. Trimming "end \n" leaves 3 bytes, so 2045
  // of the 2048 are "v"; the check compares 2044 of them and "end".
  EXPECT_TRUE(s.ends_with(std::string(4096, 'a' + 99 % 26).substr(0, 2044) + "end"))
      << s.substr(s.size() - 10);
  lockedBuffer small;
  small.Write("\n  x  \n");
  EXPECT_EQ(small.String(), "x");
}

}  // namespace
}  // namespace veskcore::codexappserver
