// The git runner and snapshot against Debian's git.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/https_git_peer_testing.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
using testing::HttpsGitPeer;
using testing::MakeRepo;
using testing::RunGit;
using testing::WriteScript;
using testing::WriteText;

Service GitService(std::string git = testing::kSystemGit) {
  return Service(Config{.GitExecutable = std::move(git)});
}

// The last of the three paths only lacks its leading slash. The exact error text tells the early
// refusal from a failed start, which would read "coding_git_failed:".
TEST(GitRunner, ARelativeOrEmptyExecutableStartsNothing) {
  for (std::string exe : {"", "git", "usr/bin/git"}) {
    SCOPED_TRACE(exe);
    auto r = GitService(exe).git(base::Context::Background(), "/", "", {"version"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrGitNotConfigured);
  }
}

TEST(GitRunner, TrailingLineEndsGoLeadingBlanksStayStdinIsFed) {
  base::testkit::TempDir dir("gitrun");
  MakeRepo(dir.path(), {});
  Service s = GitService();
  auto ctx = base::Context::Background();
  // hash-object stores the bytes as they come from stdin, with both line ends. Its own output ends
  // in a newline, which the runner must drop before the id can be an argument below.
  auto blob = s.git(ctx, dir.path(), "  lead\r\n\r\n", {"hash-object", "-w", "--stdin"});
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_TRUE(commitID(*blob)) << *blob;
  auto text = s.git(ctx, dir.path(), "", {"cat-file", "-p", *blob});
  ASSERT_TRUE(text) << text.error().text();
  // The stored blob is "  lead\r\n\r\n": the runner takes the four trailing characters off one by
  // one and leaves the two leading blanks, so output is not trimmed the way error text is.
  EXPECT_EQ(*text, "  lead");
}

// Three ways to fail share one error form: a script that exits with 3, git itself refusing, and a
// program that never starts.
TEST(GitRunner, FailuresCarryTrimmedStandardError) {
  base::testkit::TempDir dir("gitfail");
  const std::string fake =
      WriteScript(dir.path() / "fake-git", "printf '  boom: it broke \\n' >&2\nexit 3\n");
  auto r = GitService(fake).git(base::Context::Background(), dir.path(), "", {"status"});
  ASSERT_FALSE(r);
  // The script writes blanks on both sides of its message; both sides are trimmed before the text
  // goes behind the code.
  EXPECT_EQ(r.error().text(), "coding_git_failed:boom: it broke");

  // Real git outside a repository.
  auto real = GitService().git(base::Context::Background(), dir.path(), "", {"rev-parse", "HEAD"});
  ASSERT_FALSE(real);
  EXPECT_TRUE(real.error().text().starts_with("coding_git_failed:fatal: ")) << real.error().text();
  EXPECT_FALSE(real.error().text().ends_with("\n"));

  // A program that cannot start.
  auto missing =
      GitService((dir.path() / "no-such-git").string()).git(base::Context::Background(), "/", "", {});
  ASSERT_FALSE(missing);
  // Without a process there is no standard error to add, so the text ends at the colon. Code that
  // splits the error there must accept an empty rest.
  EXPECT_EQ(missing.error().text(), "coding_git_failed:");
}

TEST(GitRunner, ArgumentsAndEnvironmentAreBuiltAfresh) {
  base::testkit::TempDir dir("gitenv");
  const fs::path repo = dir.path() / "repo";
  const std::string head = MakeRepo(repo, {{"a.txt", "a\n"}});
  const std::string record = (dir.path() / "seen").string();
  // The wrapper writes down its arguments, one a line, and its environment, then becomes the real
  // git through exec, so the call still gives a real answer.
  const std::string wrapper =
      WriteScript(dir.path() / "wrap-git", "printf '%s\\n' \"$@\" > '" + record + ".argv'\nenv > '" + record +
                                               ".env'\nexec /usr/bin/git \"$@\"\n");
  // A GIT_DIR pointing elsewhere would break the call; the lower-case name is not git's,
  // but no list names it either. Of the adapter's environment only the base set passes.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  ::setenv("git_dir", "unlisted", 1);
  ::setenv("TESSI_DESKTOP_TOKEN", "secret-value", 1);
  ::setenv("SSH_ASKPASS", "/bin/prompt", 1);
  auto r = GitService(wrapper).git(base::Context::Background(), repo, "", {"rev-parse", "HEAD"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("git_dir");
  ::unsetenv("TESSI_DESKTOP_TOKEN");
  ::unsetenv("SSH_ASKPASS");
  // The variables are gone again before this first assertion: a failing ASSERT leaves the test at
  // once and would otherwise hand them on to later tests in the same process.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, head);
  // The whole list is compared, so order counts: the fixed "-c" settings, then "-C" with the
  // directory, then the caller's arguments. A setting added to the runner's arguments has to be
  // added here too.
  EXPECT_EQ(*base::ReadFile(record + ".argv"),
            "-c\ncore.hooksPath=/dev/null\n-c\ncore.autocrlf=false\n-c\ncommit.gpgsign=false\n"
            "-c\ncore.fsmonitor=false\n-c\ncore.sshCommand=ssh\n-c\ncore.pager=cat\n-c\ncore.askPass=\n"
            "-c\ncredential.helper=\n-c\ngpg.program=\n-c\ngpg.ssh.program=\n-c\ngpg.x509.program=\n-C\n" +
                repo.string() + "\nrev-parse\nHEAD\n");
  const std::string env = *base::ReadFile(record + ".env");
  EXPECT_EQ(env.find("GIT_DIR="), std::string::npos);
  EXPECT_EQ(env.find("git_dir="), std::string::npos);
  // PATH may be the first line or a later one. Looking for it behind a newline keeps a name that
  // merely ends the same way, such as MANPATH, from passing for it.
  EXPECT_TRUE(env.starts_with("PATH=") || env.find("\nPATH=") != std::string::npos) << env;
  // Looks for the value rather than the name, so the token would be found under any variable.
  EXPECT_EQ(env.find("secret-value"), std::string::npos);
  EXPECT_NE(env.find("GIT_CONFIG_GLOBAL=/dev/null\n"), std::string::npos);
  EXPECT_NE(env.find("GIT_CONFIG_NOSYSTEM=1\n"), std::string::npos);
  EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(env.find("GIT_PAGER=cat\n"), std::string::npos);
  EXPECT_EQ(env.find("SSH_ASKPASS"), std::string::npos);
}

// The script leaves a sleep of 600 seconds in the background and waits for it, so killing the
// script alone would leave a process that still holds the pipes.
TEST(GitRunner, TheContextsEndKillsTheWholeGroup) {
  base::testkit::TempDir dir("gitkill");
  const std::string marker = dir.File("started");
  // The grandchild holds the output open: the call only returns when the group is gone.
  const std::string hang =
      WriteScript(dir.path() / "hang-git", "sleep 600 &\ntouch '" + marker + "'\nwait\n");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Waits for the marker so that the cancel meets a running script, not one still starting.
    // After 60000 tries of at least a millisecond it cancels anyway, so a script that never starts
    // cannot block the test for good.
    for (int i = 0; i < 60000 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
  });
  auto r = GitService(hang).git(ctx, dir.path(), "", {"status"});
  // The join comes before the assertions: leaving the test with a joinable thread would end the
  // whole process.
  canceller.join();
  ASSERT_FALSE(r);
  // Only the start is fixed, as what a killed script leaves on standard error is not part of the
  // rule.
  EXPECT_TRUE(r.error().text().starts_with("coding_git_failed:")) << r.error().text();
}

// With no configuration file of the user's, git finds its proxy and trust store in the
// network settings of the adapter's environment: a shallow clone and a fetch over https
// reach a server whose name only the proxy resolves, with a certificate that only the
// environment vouches for.
TEST(GitRunner, ClonesAndFetchesOverHttpsThroughTheEnvironmentsProxyAndTrustStore) {
  HttpsGitPeer peer(HttpsGitPeer::Files{{"src/app.txt", "app\n"}});
  // The peer's constructor does not throw for a failed openssl or python3 start but keeps the
  // reason in error(), so this has to come before any use of its address.
  ASSERT_EQ(peer.error(), "");
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  Env cleared;
  for (std::string_view name : base::kNetworkVariables) cleared.emplace_back(name, std::nullopt);
  for (const char* name : {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "GIT_SSL_NO_VERIFY", "GIT_PROXY_SSL_CAINFO"})
    cleared.emplace_back(name, std::nullopt);
  // Lives for the whole test, while each case sets its own variables on top and puts this cleared
  // state back when it ends. No case sees the settings of the one before or of the machine.
  const testing::ScopedEnvironment none(cleared);
  struct Case {
    std::string name;
    Env env;
    bool clones;
  } cases[] = {
      {"https_proxy and SSL_CERT_FILE",
       {{"https_proxy", peer.proxy_url()}, {"SSL_CERT_FILE", peer.cert_file()}},
       true},
      {"HTTPS_PROXY and SSL_CERT_DIR",
       {{"HTTPS_PROXY", peer.proxy_url()}, {"SSL_CERT_DIR", peer.cert_dir()}},
       true},
      {"all_proxy and CURL_CA_BUNDLE",
       {{"all_proxy", peer.proxy_url()}, {"CURL_CA_BUNDLE", peer.cert_file()}},
       true},
      // git's own names are not inherited: the certificate is not trusted.
      {"GIT_SSL_CAINFO", {{"https_proxy", peer.proxy_url()}, {"GIT_SSL_CAINFO", peer.cert_file()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnvironment set(c.env);
    base::testkit::TempDir dir("gitproxy");
    const std::string clone = (dir.path() / "source").string();
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
    const std::size_t mark = peer.EventCount();
    Service s = GitService();
    auto cloned = s.git(ctx, dir.path(), "",
                        {"clone", "--depth=1", "--no-recurse-submodules", "--", peer.url(), clone});
    // Either way git asked the proxy for the server.
    EXPECT_TRUE(peer.Saw("CONNECT " + peer.authority(), mark)) << peer.Events();
    // The proxy is asked before the certificate is checked, so the refused case has a CONNECT as
    // well but must end without a checked out file.
    if (!c.clones) {
      ASSERT_FALSE(cloned);
      EXPECT_TRUE(cloned.error().text().starts_with("coding_git_failed:")) << cloned.error().text();
      EXPECT_FALSE(fs::exists(clone + "/src/app.txt"));
      continue;
    }
    ASSERT_TRUE(cloned) << cloned.error().text() << "\n" << peer.Events();
    EXPECT_EQ(*base::ReadFile(clone + "/src/app.txt"), "app\n");
    auto head = s.git(ctx, clone, "", {"rev-parse", "HEAD"});
    ASSERT_TRUE(head) << head.error().text();
    // The head moves on with every Commit below, so a later case clones a newer commit than the
    // first; app.txt stays the same because those commits only touch next.txt.
    EXPECT_EQ(*head, peer.head());

    // The case's name as the text makes next.txt differ from the round before; the same text again
    // would leave git with nothing to commit.
    const std::string next = peer.Commit({{"src/next.txt", c.name}});
    const std::size_t before_fetch = peer.EventCount();
    auto fetched = s.git(ctx, clone, "", {"fetch", "origin"});
    ASSERT_TRUE(fetched) << fetched.error().text() << "\n" << peer.Events();
    EXPECT_TRUE(peer.Saw("SERVED POST /project.git/git-upload-pack 200", before_fetch)) << peer.Events();
    auto remote = s.git(ctx, clone, "", {"rev-parse", "origin/main"});
    ASSERT_TRUE(remote) << remote.error().text();
    // A clone with --depth follows a single branch unless told otherwise, so the plain fetch moves
    // origin/main to the new commit.
    EXPECT_EQ(*remote, next);
  }
}

TEST(Snapshot, CommitsTheTreeOnTheBaseWithTheAgentsIdentity) {
  base::testkit::TempDir dir("snap");
  const fs::path repo = dir.path() / "repo";
  const std::string base_commit = MakeRepo(repo, {{"keep.txt", "k\n"}, {"gone.txt", "g\n"}});
  Service s = GitService();
  auto ctx = base::Context::Background();

  // An unchanged tree still gives a new commit, with the base's tree.
  auto same = s.snapshot(ctx, repo, base_commit);
  ASSERT_TRUE(same) << same.error().text();
  // The tree is the same but the parent is now the base itself, and the parent is part of what a
  // commit id is made from.
  EXPECT_NE(*same, base_commit);
  EXPECT_EQ(RunGit(repo, {"rev-parse", *same + "^{tree}"}),
            RunGit(repo, {"rev-parse", base_commit + "^{tree}"}));
  EXPECT_EQ(RunGit(repo, {"rev-parse", *same + "^"}), base_commit);
  EXPECT_EQ(RunGit(repo, {"log", "-1", "--format=%an <%ae>|%cn|%B", *same}),
            "VeskShell <coding-agent@localhost>|VeskShell|Coding candidate");

  // New, changed, ignored and deleted files are all taken.
  WriteText(repo / ".gitignore", "*.log\n");
  WriteText(repo / "keep.txt", "changed\n");
  WriteText(repo / "new/file.txt", "n\n");
  WriteText(repo / "build.log", "ignored but taken\n");
  fs::remove(repo / "gone.txt");
  // Starts from the first base again, not from the snapshot above: the index is reset to it, so
  // the earlier call leaves no trace in this one.
  auto changed = s.snapshot(ctx, repo, base_commit);
  ASSERT_TRUE(changed) << changed.error().text();
  // ls-tree sorts by name. build.log is there although .gitignore excludes it, and gone.txt is
  // missing because its deletion was recorded.
  EXPECT_EQ(RunGit(repo, {"ls-tree", "-r", "--name-only", *changed}),
            ".gitignore\nbuild.log\nkeep.txt\nnew/file.txt");
  EXPECT_EQ(RunGit(repo, {"show", *changed + ":keep.txt"}), "changed");
}

TEST(Snapshot, LinksAndNestedRepositoriesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> add;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [](const fs::path& repo) { fs::create_symlink("keep.txt", repo / "alias"); }},
      {"gitlink",
       [](const fs::path& repo) {
         // The nested repository gets a file so that it has a commit: git add records a nested
         // repository by the commit it has checked out.
         MakeRepo(repo / "nested", {{"n.txt", "n\n"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir("snapmode");
    const fs::path repo = dir.path() / "repo";
    const std::string base_commit = MakeRepo(repo, {{"keep.txt", "k\n"}});
    c.add(repo);
    auto r = GitService().snapshot(base::Context::Background(), repo, base_commit);
    ASSERT_FALSE(r);
    // Git accepts both entries, so the refusal comes from the mode check on the written tree and
    // carries its own code, not git's failure text.
    EXPECT_EQ(r.error().text(), kErrUnsupportedFileMode);
  }
}

TEST(Snapshot, AGitFailureEndsTheSequenceUnchanged) {
  base::testkit::TempDir dir("snapfail");
  const fs::path repo = dir.path() / "repo";
  MakeRepo(repo, {});
  // Forty zeros are well formed as an id but name no object, so read-tree, the first step, already
  // fails and nothing is added or committed.
  auto r = GitService().snapshot(base::Context::Background(), repo, std::string(40, '0'));
  ASSERT_FALSE(r);
  // Git's own message comes through as the runner built it, with no second prefix from the
  // snapshot.
  EXPECT_TRUE(r.error().text().starts_with("coding_git_failed:fatal:")) << r.error().text();
}

}  // namespace
}  // namespace veskcore::codingagent
