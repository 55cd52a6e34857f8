/*
 * Checks the path rules, identifier shapes, link-refusing join, JSON state writer and git setup
 * helpers against fixed expected results. The path, identifier and git tests work on plain values,
 * while the join and writer tests use real files in a temporary directory of their own. Within
 * those two, the order of steps matters: later checks build on the files, links and directories
 * left by earlier ones.
 */
#include "veskcore/internal/codingagent/workspace.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/value.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

// Each row pairs a path with its rules, so form and rule matching are tested together. Several
// malformed paths come with a rule that would otherwise match: "a:b" equals its rule byte for
// byte, so only the form check can refuse it.
TEST(PathAllowed, RulesAndMalformedPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> rules;
    bool allowed;
  };
  // "src" fails against "src/" because a directory rule covers what lies below it, not the bare
  // name, and the rule "src" without a slash matches only that exact path. ".github/ci.yml" passes
  // while "x/.GIT/config" fails, so the .git check compares whole segments and ignores case. The
  // NUL row gives its length of 3, since a plain literal would stop at the NUL and test the
  // well-formed path "a".
  const std::vector<Case> cases = {
      {"src/app.txt", {"src/"}, true},
      {"src", {"src/"}, false},
      {"src/app.txt", {"src"}, false},
      {"src/app.txt", {"src/app.txt"}, true},
      {"src/other.txt", {"src/app.txt"}, false},
      {"SRC/app.txt", {"src/"}, false},
      {"src/deep/x.txt", {"docs/", "src/"}, true},
      {"a//b", {"a/"}, false},
      {"./a", {"./"}, false},
      {"a/../b", {"a/"}, false},
      {"a/.", {"a/"}, false},
      {"/a", {"/"}, false},
      {"a\\b", {"a\\b"}, false},
      {"a:b", {"a:b"}, false},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}, false},
      {"a\rb", {"a\rb"}, false},
      {"a\nb", {"a/"}, false},
      {"x/.GIT/config", {"x/"}, false},
      {".git/config", {""}, false},
      {".github/ci.yml", {".github/"}, true},
      {"a/", {"a/"}, false},
      {"", {""}, false},
      {"src/app.txt", {}, false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, as every row shares one expectation line.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathAllowed(c.path, c.rules), c.allowed);
  }
}

// The refused candidate ids differ from the good one in a single respect: upper-case letters, 31
// characters instead of 32, or a final "g".
TEST(IdentifierShapes, OnlyLowerCaseHexOfTheExactLength) {
  EXPECT_TRUE(candidateID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(candidateID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(candidateID("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(candidateID("0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(commitID(std::string(40, 'a')));
  EXPECT_FALSE(commitID(std::string(41, 'a')));
  // 32 characters fit a candidate id, so this keeps the two shapes from being accepted for each
  // other.
  EXPECT_FALSE(commitID(std::string(32, 'a')));
}

TEST(SafeFile, MissingEntriesPassAndLinksAnywhereFail) {
  base::testkit::TempDir root("safefile");
  const std::string r = root.path().string();
  // Nothing exists below the root yet. The missing "new" ends the checks, but the result must
  // still hold the full joined path, so that a caller can name a file before its directories
  // exist.
  auto joined = safeFile(r, "new/dir/file.txt");
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(*joined, r + "/new/dir/file.txt");

  fs::create_directories(root.path() / "outside");
  // The link sits at the first segment and its target is inside the root, so the refusal comes
  // from the link itself and not from where it leads.
  fs::create_directory_symlink(root.path() / "outside", root.path() / "new");
  auto linked = safeFile(r, "new/dir/file.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kErrSymlinkRejected);

  // A link as the last segment, to a file inside the root, is refused too.
  WriteText(root.path() / "real.txt", "x");
  fs::create_symlink(root.path() / "real.txt", root.path() / "alias.txt");
  ASSERT_FALSE(safeFile(r, "alias.txt"));
  auto plain = safeFile(r, "real.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, r + "/real.txt");

  // A file used as a directory is an inspection error other than "missing".
  auto through_file = safeFile(r, "real.txt/x");
  ASSERT_FALSE(through_file);
  EXPECT_NE(through_file.error().text(), kErrSymlinkRejected);
}

TEST(WriteJSON, IndentedPrivateAtomicAndNoTemporaryLeft) {
  base::testkit::TempDir dir("writejson");
  const std::string target = dir.File("record.json");
  // "b" is put in before "a", while the expected text has "a" first: the output order does not
  // follow the order of insertion.
  base::json::Object v{{"b", 1}, {"a", base::json::Array{"x"}}};
  ASSERT_TRUE(writeJSON(target, v));
  auto bytes = base::ReadFile(target);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": 1\n}");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stale temporary file with a wide mode is rewritten private and replaced.
  WriteText(target + ".tmp", "junk");
  ::chmod((target + ".tmp").c_str(), 0644);
  ASSERT_TRUE(writeJSON(target, base::json::Object{{"c", true}}));
  // A rename carries the mode of the temporary file over to the target, so a 0644 left on the
  // stale file would show up here.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(target), "{\n  \"c\": true\n}");

  // A failing write leaves the old content in place.
  fs::create_directory(target + ".tmp");
  // A directory now occupies the temporary name, so it cannot be opened for writing, whichever
  // user runs the test. The target is only replaced by the final move, which is why its previous
  // content must survive.
  EXPECT_FALSE(writeJSON(target, base::json::Object{{"d", 1}}));
  EXPECT_EQ(*base::ReadFile(target), "{\n  \"c\": true\n}");
}

TEST(GitEnvironment, KeepsTheBaseSetAndNetworkSettingsInOrderThenTheFixedSettings) {
  // Only 7 of these 17 entries come through. "GITX=1" lacks the GIT_ prefix and is still dropped,
  // which shows that entries are picked from an allowed set and not merely filtered by prefix.
  const std::vector<std::string> env = {"PATH=/usr/bin",
                                        "GIT_DIR=/x",
                                        "git_dir=/y",
                                        "TESSI_DESKTOP_TOKEN=s",
                                        "https_proxy=http://user:pw@proxy.test:3128",
                                        "HOME=/root",
                                        "GIT_=z",
                                        "GIT_SSL_CAINFO=/inherited/ca.pem",
                                        "NO_PROXY=.internal",
                                        "TESSI_CODEX_APP_SERVER_TOKEN=t",
                                        "SSL_CERT_FILE=/etc/ssl/corp.pem",
                                        "TESSI_NATIVE_CORE_MQTT_PASSWORD=m",
                                        "TESSI_LEGACY_ACCESS_KEY=k",
                                        "SSL_CERT_DIR=/etc/ssl/corp",
                                        "SSH_ASKPASS=/usr/bin/ask",
                                        "LC_ALL=C.UTF-8",
                                        "GITX=1"};
  // These settings keep git away from the system and user configuration, stop it from waiting at a
  // credential prompt, and keep a pager from holding the output.
  const std::vector<std::string> fixed = {"GIT_CONFIG_NOSYSTEM=1",
                                          "GIT_CONFIG_GLOBAL=/dev/null",
                                          "GIT_TERMINAL_PROMPT=0",
                                          "GIT_AUTHOR_NAME=VeskShell",
                                          "GIT_AUTHOR_EMAIL=coding-agent@localhost",
                                          "GIT_COMMITTER_NAME=VeskShell",
                                          "GIT_COMMITTER_EMAIL=coding-agent@localhost",
                                          "GIT_PAGER=cat"};
  // Builds the expected list as inherited entries, fixed settings, then derived trust settings.
  // The vectors are compared element by element, so a change of order fails too.
  auto with = [&](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), fixed.begin(), fixed.end());
    head.insert(head.end(), tail);
    return head;
  };
  // The inherited GIT_SSL_CAINFO is dropped and a new one is derived from SSL_CERT_FILE, so the
  // result names corp.pem and not /inherited/ca.pem.
  EXPECT_EQ(gitEnvironment(env), with({"PATH=/usr/bin", "https_proxy=http://user:pw@proxy.test:3128",
                                       "HOME=/root", "NO_PROXY=.internal", "SSL_CERT_FILE=/etc/ssl/corp.pem",
                                       "SSL_CERT_DIR=/etc/ssl/corp", "LC_ALL=C.UTF-8"},
                                      {"GIT_SSL_CAINFO=/etc/ssl/corp.pem", "GIT_SSL_CAPATH=/etc/ssl/corp"}));
  // curl's own bundle comes before SSL_CERT_FILE; empty settings hand nothing on.
  EXPECT_EQ(gitEnvironment({"CURL_CA_BUNDLE=/curl.pem", "SSL_CERT_FILE=/openssl.pem", "SSL_CERT_DIR="}),
            with({"CURL_CA_BUNDLE=/curl.pem", "SSL_CERT_FILE=/openssl.pem", "SSL_CERT_DIR="},
                 {"GIT_SSL_CAINFO=/curl.pem"}));
  EXPECT_EQ(gitEnvironment({"GIT_SSL_CAINFO=/x.pem", "GIT_SSL_CAPATH=/x"}), with({}, {}));
}

TEST(GitFilters, DriversWithACommandAreFoundAndEmptied) {
  using namespace std::string_literals;
  // Each entry is a key, a line feed, the value and a NUL. The s suffix keeps the embedded NULs;
  // without it the string would end after "core.bare\nfalse".
  const std::string listing =
      "core.bare\nfalse\0filter.lfs.clean\ngit-lfs clean -- %f\0filter.lfs.smudge\nx\0"
      "filter.a.b.process\ny\0filter.off.clean\n\0filter.req.required\ntrue\0"
      "filter.Mixed.smudge\nz\0diff.x.textconv\nt\0filter.noval.clean\0"s;
  // "lfs" has two commands but is listed once, and "a.b" shows that a driver name may contain
  // dots. "off" has an empty command, "req" only a required flag and "noval" no value at all, so
  // none of them counts.
  EXPECT_EQ(gitConfiguredFilters(listing), (std::vector<std::string>{"lfs", "a.b", "Mixed"}));
  EXPECT_EQ(gitConfiguredFilters(""), std::vector<std::string>{});
  // One driver gives four settings, each after its own "-c". Setting required to false matters
  // because git treats a required filter without a working command as an error.
  EXPECT_EQ(gitFilterOverrides({"a.b"}),
            (std::vector<std::string>{"-c", "filter.a.b.clean=", "-c", "filter.a.b.smudge=", "-c",
                                      "filter.a.b.process=", "-c", "filter.a.b.required=false"}));
}

}  // namespace
}  // namespace veskcore::codingagent
