// End to end: fixture caches in a temporary runtime directory, the real runner script
// and python3, driven through Execute / ExecuteWithArtifactOrigins.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "veskcore/internal/skillruntime/python_invocation.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ReadText;
using testing::SkillFixture;
using testing::WriteText;

// Null stands both for a run without a result and for a result without the key, so a test that
// dereferences it depends on the skill having returned that key.
const json::Value* Member(const skill::Result& r, std::string_view key) {
  return r.result ? r.result->Find(key) : nullptr;
}

// A missing key and a value that is not a string both read as "<absent>", so a comparison fails
// with readable text instead of dereferencing null. The environment test lets its Python code
// return the same marker for an unset variable.
std::string StringOf(const skill::Result& r, std::string_view key) {
  const json::Value* v = Member(r, key);
  return v && v->IsString() ? v->AsString() : std::string("<absent>");
}

// A process is gone when it no longer exists or is a zombie nobody reaped yet.
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing; the call only asks whether the pid can still be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the search starts
  // from the right. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at 12.
  // Text without a ')' gives false, and the next poll decides.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Generous bounds: each wait ends as soon as the event happens, however busy the machine.
bool WaitGone(pid_t pid) {
  // 1200 polls of 50 ms wait at least 60 s before the process counts as a survivor.
  for (int i = 0; i < 1200; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Gives up early when ctx ends (the run it watches is over).
bool WaitForFile(const std::filesystem::path& p, const base::Context& ctx = base::Context::Background()) {
  // At most 2400 polls of 50 ms, about two minutes. A false return means either that the time ran
  // out or that ctx ended first.
  for (int i = 0; i < 2400 && !ctx.Done(); ++i) {
    // The skill creates the file before its pid is written, so an empty file counts as not there
    // yet; otherwise a caller could act on a pid that is still missing.
    if (std::filesystem::exists(p) && !ReadText(p).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One row of the table: a skill source, its arguments as JSON text, and the status, code and
// message expected of the run. GoogleTest uses name as the suffix of the test name, so it must be
// unique and hold only letters, digits and underscores.
struct OutcomeCase {
  const char* name;
  const char* source;
  const char* arguments;
  const char* want_status;
  const char* want_code;
  const char* want_message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its reports
// instead of the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class RunnerOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

// Two levels of failure are kept apart here. out.status says whether the dispatch could be carried
// out at all, and it is set for every row, even where the skill raises or exits; how the skill
// fared is found in out.result.
TEST_P(RunnerOutcomeTest, MapsToStatusAndCodes) {
  const OutcomeCase& c = GetParam();
  SkillFixture fx;
  fx.AddSkill("demo", c.source);
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo", c.arguments));
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, c.want_status);
  EXPECT_EQ(out.result.error_code, c.want_code);
  EXPECT_EQ(out.result.error_message, c.want_message);
}

// The rows fix where code and message come from. An exception gives its text, and a non-zero exit
// gives what the skill wrote to stderr, without the line end. Exit code 0 without a result line is
// invalid output, not success. JSON that the skill prints itself loses to the result the runner
// prints last. A returned status 'ERROR' or 'Failed' fails the run in lower case, with the skill's
// own error_code, or local_skill_failed when it gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"succeeds", "def run(name):\n    return {'greeting': 'hi ' + name}\n",
                    R"({"name":"ana"})", "success", "", ""},
        OutcomeCase{"returns_nothing", "def run():\n    pass\n", "", "success", "", ""},
        OutcomeCase{"raises", "def run(**kw):\n    raise ValueError('boom')\n", "", "failed",
                    "local_skill_failed", "boom"},
        OutcomeCase{"exits_non_zero",
                    "import sys\ndef run(**kw):\n    sys.stderr.write('disk on fire\\n')\n    sys.exit(3)\n",
                    "", "failed", "local_skill_failed", "disk on fire"},
        OutcomeCase{"exits_zero_before_the_runner_prints", "import sys\ndef run(**kw):\n    sys.exit(0)\n",
                    "", "failed", "local_skill_invalid_output", "missing_json_result"},
        OutcomeCase{
            "extra_json_before_the_result",
            "import json\ndef run(**kw):\n    print(json.dumps({'status': 'failed', 'error_code': 'x'}))\n"
            "    print('{\"not\": \"it\"}')\n    return {'value': 2}\n",
            "", "success", "", ""},
        OutcomeCase{"error_status_with_its_code",
                    "def run(**kw):\n    return {'status': 'ERROR', 'error_code': 'quota_exceeded', "
                    "'error_message': 'over quota'}\n",
                    "", "error", "quota_exceeded", "over quota"},
        OutcomeCase{"error_status_without_a_code", "def run(**kw):\n    return {'status': 'Failed'}\n", "",
                    "failed", "local_skill_failed", ""},
        OutcomeCase{"unexpected_keyword", "def run(a):\n    return {}\n", R"({"b":1})", "failed",
                    "local_skill_failed", "run() got an unexpected keyword argument 'b'"},
        OutcomeCase{"no_run", "x = 1\n", "", "failed", "local_skill_failed", "skill has no run()"}),
    [](const auto& info) { return std::string(info.param.name); });

// The printed 'failed' object must not decide the run, and the returned status 'Generated' is the
// skill's own data: it stays in the result while the run itself reports "success". The text field
// shows that a non-ASCII letter and the characters <&> come back unescaped.
TEST(ExecuteTest, SuccessKeepsTheBusinessStatusAndTheWholeResult) {
  SkillFixture fx;
  fx.AddSkill("demo",
              "import json\ndef run(name):\n    print(json.dumps({'status': 'failed'}))\n"
              "    return {'status': 'Generated', 'greeting': 'hi ' + name, 'text': '\\u00e9<&>'}\n");
  const Outcome out =
      fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo", R"({"name":"ana"})"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "success");
  EXPECT_EQ(StringOf(out.result, "status"), "Generated");
  EXPECT_EQ(StringOf(out.result, "greeting"), "hi ana");
  EXPECT_EQ(StringOf(out.result, "text"), "\u00e9<&>");
  EXPECT_TRUE(out.result.error_code.empty());
}

// Only the closing line of the traceback is matched, since the frames above it name paths in the
// temporary directory.
TEST(ExecuteTest, RaisingSkillCarriesItsTraceback) {
  SkillFixture fx;
  fx.AddSkill("demo", "def run(**kw):\n    raise RuntimeError('kaput')\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_NE(StringOf(out.result, "traceback").find("RuntimeError: kaput"), std::string::npos);
}

TEST(ExecuteTest, TimeOutEndsTheWholeProcessTree) {
  // The skill blocks on a fifo nobody writes, and the time-out starts only once the
  // grandchild exists: a slow python start cannot use the limit up.
  testing::TempDir pipes;
  const auto fifo = pipes.path() / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SkillFixture fx;
  // The grandchild sleeps for 600 s, far longer than WaitForFile, the two seconds and WaitGone can
  // take together, so its end within the test comes from the kill and not from its own exit.
  fx.AddSkill(
      "sleeper",
      "import os, subprocess\n"
      "def run(fifo):\n"
      "    child = subprocess.Popen(['sleep', '600'])\n"
      "    with open(os.path.join(os.environ['TESSI_SKILL_WORKSPACE_DIR'], 'grandchild.pid'), 'w') as f:\n"
      "        f.write(str(child.pid))\n"
      "    with open(fifo) as f:\n"
      "        f.read()\n"
      "    return {}\n");
  // The workspace of a run is workspace/<skill>/<invocation id>, and the fixture's dispatch names
  // the invocation "inv-" plus the skill name. The skill writes to the same place through
  // TESSI_SKILL_WORKSPACE_DIR.
  const auto pid_file = fx.dir() / "workspace" / "sleeper" / "inv-sleeper" / "grandchild.pid";
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  // Execute blocks this thread, so the time-out has to come from a second one. It waits for the
  // pid file, allows two more seconds and then cancels; both waits stop early when ctx ends.
  std::thread timer([&] {
    if (WaitForFile(pid_file, ctx)) (void)ctx.WaitFor(2s);
    ctx.Cancel();
  });
  const Outcome out =
      fx.runtime().Execute(ctx, fx.Dispatch("sleeper", "{\"fifo\":\"" + fifo.string() + "\"}"));
  // Releases the timer if Execute came back before the pid file appeared; without it, join could
  // wait the full two minutes for a file that never comes.
  ctx.Cancel();
  timer.join();
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_code, "local_skill_failed");

  // Checked before the pid is read, because std::stoi throws on empty text and would hide the real
  // cause, a skill that never got that far.
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t grandchild = std::stoi(ReadText(pid_file));
  EXPECT_TRUE(WaitGone(grandchild)) << "grandchild " << grandchild << " survived the time-out";
}

TEST(ExecuteTest, CancellationMidRunEndsTheRun) {
  SkillFixture fx;
  // The order inside the skill matters: "waiting" is written and flushed before the started file
  // appears. The cancellation follows that file, so the text has already left the process and can
  // be expected as the error message.
  fx.AddSkill("waiter",
              "import os, sys, time\n"
              "def run(**kw):\n"
              "    sys.stderr.write('waiting\\n'); sys.stderr.flush()\n"
              "    with open(os.path.join(os.environ['TESSI_SKILL_WORKSPACE_DIR'], 'started'), 'w') as f:\n"
              "        f.write(str(os.getpid()))\n"
              "    time.sleep(60)\n"
              "    return {}\n");
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  const auto started = fx.dir() / "workspace" / "waiter" / "inv-waiter" / "started";
  // Cancels as soon as the skill has written its pid, which puts the cancellation in the middle of
  // the sleep. If the run ends by itself first, the Cancel after Execute lets this thread finish.
  std::thread canceller([&] {
    if (WaitForFile(started, ctx)) ctx.Cancel();
  });
  const Outcome out = fx.runtime().Execute(ctx, fx.Dispatch("waiter"));
  ctx.Cancel();
  canceller.join();
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_code, "local_skill_failed");
  EXPECT_EQ(out.result.error_message, "waiting");
  EXPECT_TRUE(WaitGone(std::stoi(ReadText(started))));
}

// The sleep inherits the skill's stdout and stderr and keeps them open after the runner has
// exited. The skill did return a result, yet the run fails, because held streams outweigh it. The
// 60 s must stay longer than the grace, or the streams would close in time and the run would
// succeed.
TEST(ExecuteTest, DescendantsHoldingTheStreamsFailTheRunAfterTheGrace) {
  SkillFixture fx;
  fx.AddSkill("leaver",
              "import subprocess\n"
              "def run(**kw):\n"
              "    child = subprocess.Popen(['sleep', '60'])\n"
              "    return {'pid': child.pid}\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("leaver"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_code, "local_skill_failed");
}

TEST(ExecuteTest, SkillDoesNotInheritTheAdapterSecrets) {
  // The values are put into the test's own environment because that is what a child would inherit.
  // A name is really checked only when the Python NAMES list carries it too, as StringOf also
  // reads a key that was not returned as "<absent>".
  for (std::string_view name : kChildSecretVariables) ::setenv(std::string(name).c_str(), "secret-value", 1);
  ::setenv("TESSI_SKILL_CHECKPOINT_DIR", "/inherited", 1);
  SkillFixture fx;
  fx.AddSkill("env",
              "import os\n"
              "NAMES = ['TESSI_DESKTOP_TOKEN', 'TESSI_DESKTOP_INSTANCE_TOKEN', 'TESSI_NATIVE_CORE_TOKEN',\n"
              "         'TESSI_CODEX_APP_SERVER_TOKEN', 'TESSI_SKILL_CHECKPOINT_DIR', 'TESSI_SKILL_NAME',\n"
              "         'TESSI_SKILL_WORKSPACE_DIR', 'TESSI_SKILL_TEMP_DIR', "
              "'TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST']\n"
              "def run(**kw):\n"
              "    return {n: os.environ.get(n, '<absent>') for n in NAMES}\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("env"));
  // Cleared before the first assertion: a failing ASSERT leaves the function at once, and the
  // variables would stay set for later tests in this process.
  for (std::string_view name : kChildSecretVariables) ::unsetenv(std::string(name).c_str());
  ::unsetenv("TESSI_SKILL_CHECKPOINT_DIR");
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.result.status, "success") << out.result.error_message;
  for (std::string_view name : kChildSecretVariables)
    EXPECT_EQ(StringOf(out.result, name), "<absent>") << name;
  // This dispatch has no checkpoint and no artifact origins, so neither variable may exist in the
  // child. For the checkpoint directory that means the inherited "/inherited" is dropped, not
  // passed on.
  EXPECT_EQ(StringOf(out.result, "TESSI_SKILL_CHECKPOINT_DIR"), "<absent>");
  EXPECT_EQ(StringOf(out.result, "TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST"), "<absent>");
  EXPECT_EQ(StringOf(out.result, "TESSI_SKILL_NAME"), "env");
  // The skill is given absolute directories, so the expected paths are made absolute as well
  // before they are compared.
  const auto root = std::filesystem::absolute(fx.dir());
  EXPECT_EQ(StringOf(out.result, "TESSI_SKILL_WORKSPACE_DIR"),
            (root / "workspace" / "env" / "inv-env").string());
  EXPECT_EQ(StringOf(out.result, "TESSI_SKILL_TEMP_DIR"), (root / "tmp" / "env" / "inv-env").string());
}

TEST(ExecuteTest, InvocationIdFallsBackToDispatchThenTaskId) {
  SkillFixture fx;
  fx.AddSkill("where", "import os\ndef run():\n    return {'ws': os.environ['TESSI_SKILL_WORKSPACE_DIR']}\n");
  skill::Dispatch d = fx.Dispatch("where");
  d.invocation_id.clear();
  // Two spaces are not an identifier: a blank dispatch id is passed over just like an empty one,
  // and the task id is used.
  d.dispatch_id = "  ";
  d.task_id = "task/9";
  const Outcome out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_TRUE(out.status);
  // The slash in "task/9" has to become '_'. Left as it is, it would make two directory levels and
  // the last component would be "9".
  EXPECT_EQ(std::filesystem::path(StringOf(out.result, "ws")).filename(), "task_9");

  // With all three identifiers blank, the directory gets the fixed name "unknown" and the run
  // still goes ahead.
  d.task_id = "";
  const Outcome unknown = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_TRUE(unknown.status);
  EXPECT_EQ(std::filesystem::path(StringOf(unknown.result, "ws")).filename(), "unknown");
}

TEST(ExecuteTest, ArtifactOriginsReachTheSkillAndTheManifestIsRemoved) {
  SkillFixture fx;
  fx.AddSkill("art",
              "import json, os\n"
              "def run():\n"
              "    path = os.environ['TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST']\n"
              "    with open(path) as f:\n"
              "        return {'path': path, 'manifest': json.load(f), 'mode': oct(os.stat(path).st_mode & "
              "0o777)}\n");
  // The input is untidy on purpose: spaces around a path and around a reference, a "/./" inside a
  // path, and b listed before a. The manifest must show trimmed values, the cleaned path
  // /data/in/a.png, and a before b.
  const ArtifactOrigins origins{{" /data/in/b.png ", "artifact://desktop/b"},
                                {"/data/in/./a.png", " artifact://cloud/a "}};
  const Outcome out =
      fx.runtime().ExecuteWithArtifactOrigins(base::Context::Background(), origins, fx.Dispatch("art"));
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.result.status, "success") << out.result.error_message;
  // Only the owner may read or write the manifest, and the skill sees that mode while the file is
  // in use.
  EXPECT_EQ(StringOf(out.result, "mode"), "0o600");
  auto manifest = json::Write(*Member(out.result, "manifest"));
  EXPECT_EQ(
      *manifest,
      R"({"invocation_id":"inv-art","origins":[{"artifact_ref":"artifact://cloud/a","materialized_path":"/data/in/a.png"},)"
      R"({"artifact_ref":"artifact://desktop/b","materialized_path":"/data/in/b.png"}],)"
      R"("schema":"veskcore.skill_artifact_origins.v1"})");
  // The path comes from the skill's own answer, so this looks for the very file it had opened; it
  // must be gone once the run is over.
  EXPECT_FALSE(std::filesystem::exists(StringOf(out.result, "path")));
}

TEST(ExecuteTest, InvalidArtifactOriginsStartNoProcess) {
  SkillFixture fx;
  fx.AddSkill("art", "def run():\n    open('/nonexistent/should-not-run', 'w')\n");
  const struct {
    ArtifactOrigins origins;
    const char* want;
  } cases[] = {
      {{{"/x/a.png", "artifact://Cloud/a"}},
       "skill_artifact_origins_manifest_write_failed:skill_artifact_origin_reference_invalid"},
      {{{" . ", "artifact://cloud/a"}},
       "skill_artifact_origins_manifest_write_failed:skill_artifact_origin_invalid"},
      {{{"/x/a.png", "  "}}, "skill_artifact_origins_manifest_write_failed:skill_artifact_origin_invalid"},
  };
  for (const auto& c : cases) {
    const Outcome out =
        fx.runtime().ExecuteWithArtifactOrigins(base::Context::Background(), c.origins, fx.Dispatch("art"));
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), c.want);
    // A refused dispatch reports through out.status alone; the result stays untouched, so there is
    // no "failed" run to mistake it for.
    EXPECT_TRUE(out.result.status.empty());
  }
}

// The first run leaves an installed script equal to RunnerScript(). Flipping one bit in its middle
// keeps the size, so a comparison of sizes would miss the change; the next run has to notice the
// content and write the script anew.
TEST(ExecuteTest, RunnerScriptIsRestoredBeforeTheNextRun) {
  SkillFixture fx;
  fx.AddSkill("demo", "def run():\n    return {'n': 1}\n");
  ASSERT_TRUE(fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo")).status);
  const auto script = fx.dir() / "skills" / "vesk_runner.py";
  std::string text = ReadText(script);
  ASSERT_EQ(text, RunnerScript());
  text[text.size() / 2] ^= 1;  // same length, one byte changed
  WriteText(script, text);
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "success");
  EXPECT_EQ(ReadText(script), RunnerScript());
}

TEST(ExecuteTest, ChattySkillIsCappedAndItsResultStillRead) {
  SkillFixture fx;
  // Each chunk is 1023 braces and a newline, 1024 bytes, so 24 * 1024 of them make 24 MiB on
  // stdout, with 3 MiB on stderr after that. Both streams must be drained while the skill runs, or
  // it would block on a full pipe. Every chunk line starts like a JSON object, and the real result
  // comes after all of them, so the end of stdout has to survive the cap.
  fx.AddSkill("chatty",
              "import sys\n"
              "def run():\n"
              "    chunk = '{' * 1023 + '\\n'\n"
              "    for _ in range(24 * 1024):\n"
              "        sys.stdout.write(chunk)\n"
              "    sys.stderr.write('e' * (3 << 20))\n"
              "    return {'done': True}\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("chatty"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "success");
  ASSERT_NE(Member(out.result, "done"), nullptr);
}

// An interpreter that cannot be started counts as a failed run, not as a refused dispatch, so
// out.status stays good. There is no stderr to take a message from, hence the empty one.
TEST(ExecuteTest, MissingInterpreterFailsWithAnEmptyMessage) {
  Config cfg;
  cfg.PythonCommand = "no-such-python-for-skills";
  SkillFixture fx(cfg);
  fx.AddSkill("demo", "def run():\n    return {}\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_code, "local_skill_failed");
  EXPECT_EQ(out.result.error_message, "");
}

TEST(ExecuteTest, SkillCodeThatIsNotAPathSegmentIsRefused) {
  SkillFixture fx;
  fx.AddWorkspaceSkill("../escape", R"({"entry_file":"escape.py"})");
  fx.WriteFileCache("../escape", "");
  // The entry file really exists under skills, so the refusal is due to the skill code and not to
  // a missing script.
  WriteText(fx.dir() / "skills" / "escape.py", "def run():\n    return {}\n");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("../escape"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "local_skill_workspace_path_invalid");
  // Used as a directory name, the code would turn workspace/../escape into this path, so its
  // absence shows that nothing was created outside the workspace.
  EXPECT_FALSE(std::filesystem::exists(fx.dir() / "escape"));
}

// Codes of other scripts share their file-cache name; one skill never runs another's entry.
TEST(ExecuteTest, SkillCodesThatShareAFileCacheNameKeepTheirOwnEntries) {
  SkillFixture fx;
  // Each non-ASCII character becomes one '_' in a file name, so both two-character codes end up as
  // "__". Only this skill gets a file cache; the second one finds it under its own name and must
  // be refused by the code stored inside, instead of answering 'other'.
  fx.AddSkill("表报", "def run():\n    return {'who': 'other'}\n");
  fx.AddWorkspaceSkill("报表");  // its file cache would be "__.json" too, which is 表报's
  const Outcome own = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("表报"));
  ASSERT_TRUE(own.status) << own.status.error().text();
  EXPECT_EQ(own.result.status, "success");
  const Outcome other = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("报表"));
  ASSERT_FALSE(other.status);
  EXPECT_EQ(other.status.error().text(), "local_skill_snapshot_not_ready:skill_file_cache_code_mismatch");
}

TEST(ExecuteTest, CheckpointReferenceIsRefusedUntilGrantsCanBeResolved) {
  SkillFixture fx;
  fx.AddSkill("demo", "def run():\n    return {}\n");
  skill::Dispatch d = fx.Dispatch("demo");
  // The reference is the only difference from an ordinary successful dispatch. It is refused
  // outright rather than ignored, so a caller never gets a fresh run in place of the one it wanted
  // continued.
  d.execution_checkpoint_ref = "ckpt-1";
  const Outcome out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "execution_checkpoint_resolution_unavailable");
}

TEST(ExecuteTest, ConcurrentRunsKeepTheirOwnResults) {
  SkillFixture fx;
  fx.AddSkill("echo", "def run(n):\n    return {'n': n}\n");
  Runtime& rt = fx.runtime();
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each one writes its own element without a lock and
  // nothing is reallocated under them. The results are read only after every join.
  std::vector<Outcome> outs(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      skill::Dispatch d = fx.Dispatch("echo", "{\"n\":" + std::to_string(i) + "}");
      // Workspace and temp directories are named after the invocation id, so the four runs need
      // different ids to stay out of each other's files.
      d.invocation_id = "inv-" + std::to_string(i);
      outs[i] = rt.Execute(base::Context::Background(), d);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(outs[i].status);
    ASSERT_EQ(outs[i].result.status, "success") << outs[i].result.error_message;
    EXPECT_EQ(Member(outs[i].result, "n")->AsNumber().AsInt64(), i);
  }
}

TEST(RunnerRequestTest, RequestLineIsCompactSortedAndComplete) {
  catalogSkill skill;
  skill.entry = "demo.py";
  skill.execution_type = "sync";
  skill::Dispatch d;
  d.tool_name = "demo";
  d.task_id = "wf-1";
  const InvocationDirectories dirs{.workspace = "/rt/workspace/demo/i1", .temp = "/rt/tmp/demo/i1"};
  // The exact text pins the form: keys sorted, no spaces, one line closed by a newline. Missing
  // arguments become null, the task id appears as workflow_id, and an empty manifest path or an
  // absent checkpoint leaves its keys out altogether.
  EXPECT_EQ(
      runnerRequestLine(d, skill, dirs, "i1", "", std::nullopt),
      R"({"parameters":null,"security_context":{"sandbox_level":0},)"
      R"("skill_context":{"entry_file":"demo.py","skill_name":"demo","temp_dir":"/rt/tmp/demo/i1",)"
      R"("workspace_dir":"/rt/workspace/demo/i1"},"sys_meta":{"execution_type":"sync","invocation_id":"i1",)"
      R"("timeout_seconds":120,"workflow_id":"wf-1"}})"
      "\n");
  d.arguments = json::Object{{"z", "<x>"}, {"a", 1}};
  const std::string line =
      runnerRequestLine(d, skill, dirs, "i1", "/rt/tmp/demo/i1/.m.json",
                        checkpointDirectories{.current = "/c", .source = "", .reexecution = true});
  EXPECT_NE(line.find(R"("parameters":{"a":1,"z":"\u003cx\u003e"})"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("artifact_origins_manifest":"/rt/tmp/demo/i1/.m.json","checkpoint_dir":"/c",)"
                      R"("checkpoint_source_purpose":"successful_reexecution")"),
            std::string::npos)
      << line;
  // An empty source directory is still sent as an empty string, because the key depends on a
  // checkpoint being present and not on its value.
  EXPECT_NE(line.find(R"("recovery_checkpoint_dir":"")"), std::string::npos);
}

}  // namespace
}  // namespace veskcore::skillruntime
