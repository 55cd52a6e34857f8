// Grant resolution against a fake cloud over loopback, the checkpoint directories and
// records in a temporary runtime directory, and checkpointed runs of real python3 skills
// through the skill runtime.
#include "cloudcontracts/executioncheckpoint/checkpoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/fake_cloud.h"
#include "cloudcontracts/executioncheckpoint/checkpoint_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace cloudcontracts::executioncheckpoint {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;
using veskcore::skillruntime::testing::ReadText;
using veskcore::skillruntime::testing::SkillFixture;
using veskcore::skillruntime::testing::TempDir;
using veskcore::skillruntime::testing::WriteText;
using namespace std::chrono_literals;

// Wraps the encoded grant in the code/data envelope in which the cloud answers a resolve request;
// code 0 marks success.
std::string AnswerBody(const Grant& g) { return R"({"code":0,"data":)" + json::Encode(g).value() + "}"; }

// Copies the identity fields out of the grant, so the dispatch agrees with it by default and a
// test gets a mismatch by changing just one side. tool_name comes from skill_code, not from
// tool_code. The attempt number has no place in a dispatch.
veskcore::skill::Dispatch DispatchFor(const Grant& g) {
  veskcore::skill::Dispatch d;
  d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
  d.enterprise_code = g.enterprise_code;
  d.user_id = g.user_id;
  d.instance_code = g.desktop_instance_code;
  d.application_code = g.application_id;
  d.session_generation = g.target.session_generation;
  d.authorization_epoch = g.target.authorization_epoch;
  d.task_id = "task-1";
  d.tool_name = g.skill_code;
  d.executor_type = "local_skill";
  d.invocation_id = g.target.invocation_id;
  d.execution_checkpoint_ref = g.reference;
  return d;
}

veskcore::skill::Result Res(std::string status, std::string code = "") {
  veskcore::skill::Result r;
  r.status = std::move(status);
  r.error_code = std::move(code);
  return r;
}

// The empty URL and token defaults suit instances that never call Resolve; no_token in
// ResolveRefusals leaves the token empty on purpose.
Config Cfg(const fs::path& dir, std::string url = "", std::string token = "") {
  Config cfg;
  cfg.runtime_dir = dir.string();
  cfg.cloud_base_url = std::move(url);
  cfg.instance_token = std::move(token);
  return cfg;
}

// Parent validator that approves every attempt, so tests using it can only be refused by something
// else.
base::Status Active(const base::Context&, const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::string&, bool) {
  return base::Ok();
}

class CheckpointTest : public ::testing::Test {
 protected:
  // Each call builds a new instance over the same directory, so anything one instance wrote to
  // disk is there for the next. The base URL gets a trailing slash on purpose: requests must still
  // arrive at exactly kResolvePath. With validators false, both parent callbacks stay unset.
  Checkpoints Make(bool validators = true) {
    Config cfg = Cfg(dir_.path(), cloud_.url() + "/", "tok-1");
    if (validators) {
      cfg.parent_active = Active;
      cfg.reexecution_parent = [](const base::Context&, const Grant&) { return base::Ok(); };
    }
    return Checkpoints(std::move(cfg));
  }
  // A test switches the grant the cloud hands out by calling this again before the next Resolve or
  // Prepare.
  void Serve(const Grant& g) {
    cloud_.On("POST", std::string(kResolvePath), Answer::Json(200, AnswerBody(g)));
  }
  // Maps success to "<ok>", so accepted and refused calls can share one EXPECT_EQ and a mismatch
  // prints the actual error text.
  std::string Error(const base::Status& st) { return st ? "<ok>" : st.error().text(); }
  template <class T>
  std::string Error(const base::Result<T>& r) {
    return r ? "<ok>" : r.error().text();
  }
  fs::path Root() const { return dir_.path(); }

  TempDir dir_;
  FakeCloud cloud_;
};

TEST_F(CheckpointTest, ResolvePostsTheReferenceWithTheInstanceToken) {
  const Grant g = testing::FirstAttempt();
  Serve(g);
  auto got = Make().Resolve(base::Context::Background(), DispatchFor(g));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, g);
  auto rq = cloud_.Requests("POST", std::string(kResolvePath));
  ASSERT_EQ(rq.size(), 1u);
  // Compares the raw bytes, which pins the key order and shows that nothing besides the reference
  // and the target invocation is sent.
  EXPECT_EQ(rq[0].body, R"({"reference":"ckpt-ref-1","invocation_id":"inv-2"})");
  EXPECT_EQ(rq[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(rq[0].headers.Get("Content-Type"), "application/json");
}

TEST_F(CheckpointTest, ResolveAnswerSizeLimit) {
  const Grant g = testing::FirstAttempt();
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    std::string body = AnswerBody(g);
    // Trailing spaces are legal JSON whitespace, so both bodies decode to the same grant and only
    // the length differs: 65536 bytes is the last accepted size, and one byte more is refused.
    body.append(size - body.size(), ' ');
    cloud_.On("POST", std::string(kResolvePath), Answer::Json(200, body));
    auto got = Make().Resolve(base::Context::Background(), DispatchFor(g));
    EXPECT_EQ(Error(got), size == 65536 ? "<ok>" : "execution_checkpoint_not_authorized") << size;
  }
}

TEST_F(CheckpointTest, ResolveRefusals) {
  const Grant g = testing::FirstAttempt();
  struct Case {
    const char* name;
    Answer answer;
    std::function<void(veskcore::skill::Dispatch&)> edit;
    const char* want;
  };
  // This grant is valid in itself; it is refused only because the dispatch names desk-01.
  Grant other_desktop = g;
  other_desktop.desktop_instance_code = "desk-02";
  Grant invalid = g;
  // A version of 0 fails Grant::Validate with the grant_invalid text, yet Resolve is expected to
  // report a dispatch mismatch. The grant_invalid text is expected here for a nonzero code and for
  // a body that is not JSON.
  invalid.binding_version = 0;
  const Case cases[] = {
      {"status403", Answer::Json(403, AnswerBody(g)), nullptr, "execution_checkpoint_not_authorized"},
      {"code1", Answer::Json(200, R"({"code":1,"data":{}})"), nullptr, "execution_checkpoint_grant_invalid"},
      {"notJson", Answer::Json(200, "<html>"), nullptr, "execution_checkpoint_grant_invalid"},
      {"otherDesktop", Answer::Json(200, AnswerBody(other_desktop)), nullptr,
       "execution_checkpoint_dispatch_mismatch"},
      {"invalidGrant", Answer::Json(200, AnswerBody(invalid)), nullptr,
       "execution_checkpoint_dispatch_mismatch"},
      {"otherEpoch", Answer::Json(200, AnswerBody(g)), [](auto& d) { d.authorization_epoch = "epoch-43"; },
       "execution_checkpoint_dispatch_mismatch"},
      {"dropped", Answer::Drop(), nullptr, "execution_checkpoint_resolution_unavailable"},
  };
  for (const auto& c : cases) {
    cloud_.On("POST", std::string(kResolvePath), c.answer);
    // Built anew for each case, so an edit such as epoch-43 does not leak into the next one.
    auto d = DispatchFor(g);
    if (c.edit) c.edit(d);
    EXPECT_EQ(Error(Make().Resolve(base::Context::Background(), d)), c.want) << c.name;
  }
  // The fake cloud still has the dropped answer from the last case, but this instance also lacks a
  // token; the expected text is the same as for a lost connection.
  Checkpoints no_token(Cfg(Root(), cloud_.url()));
  EXPECT_EQ(Error(no_token.Resolve(base::Context::Background(), DispatchFor(g))),
            "execution_checkpoint_resolution_unavailable");
  Config worker_cfg = Cfg(Root(), cloud_.url(), "t");
  // A service worker is refused even though its URL and token are both set.
  worker_cfg.service_worker = true;
  Checkpoints worker(std::move(worker_cfg));
  EXPECT_EQ(Error(worker.Resolve(base::Context::Background(), DispatchFor(g))),
            "execution_checkpoint_resolution_unavailable");
}

TEST_F(CheckpointTest, PrepareWritesTheRunningRecordAndTheCurrentDirectory) {
  auto cp = Make();
  veskcore::skill::Dispatch plain = DispatchFor(testing::FirstAttempt());
  // An empty reference means the run takes no checkpoint: Prepare succeeds with an empty optional
  // and creates no data directory.
  plain.execution_checkpoint_ref.clear();
  auto none = cp.Prepare(base::Context::Background(), plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(Root() / "data"));

  const Grant g = testing::FirstAttempt();
  Serve(g);
  auto dirs = cp.Prepare(base::Context::Background(), DispatchFor(g));
  ASSERT_TRUE(dirs) << dirs.error().text();
  ASSERT_TRUE(*dirs);
  // The path is absolute and built as workspace, skill code, target invocation, checkpoints; here
  // demo and inv-2. The source is empty because a first attempt has nothing to take over.
  EXPECT_EQ((*dirs)->current, (fs::absolute(Root()) / "workspace/demo/inv-2/checkpoints").string());
  EXPECT_EQ((*dirs)->source, "");
  // Masking with perms::all drops the set-id and sticky bits; what remains must be exactly owner
  // read, write and execute (0700).
  EXPECT_EQ(fs::status((*dirs)->current).permissions() & fs::perms::all, fs::perms::owner_all);
  auto rec = json::Decode<checkpointRecord>(ReadText(Root() / "data/execution_checkpoints/inv-2.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "running");
  EXPECT_EQ(rec->grant, g);

  // Same grant again: accepted; one that differs only in attempt_no: a conflict.
  EXPECT_TRUE(cp.Prepare(base::Context::Background(), DispatchFor(g)));
  Grant other = g;
  // Attempt 5 is still a valid grant, and the dispatch made from it equals the earlier one. The
  // difference can therefore only show against what the first Prepare left for inv-2.
  other.target.attempt_no = 5;
  Serve(other);
  EXPECT_EQ(Error(cp.Prepare(base::Context::Background(), DispatchFor(other))),
            "execution_checkpoint_attempt_conflict");
}

TEST_F(CheckpointTest, PrepareRefusals) {
  struct Case {
    const char* name;
    Grant grant;
    bool validators;
    const char* want;
  };
  // Both "inv:2" and "inv-2." pass IsStableIdentifier, so the grants validate. They are refused
  // because an invocation id also becomes a path component, where stricter rules apply.
  Grant colon = testing::FirstAttempt();
  colon.target.invocation_id = "inv:2";
  Grant dot = testing::FirstAttempt();
  dot.target.invocation_id = "inv-2.";
  // Make(false) leaves both validators unset, so the second case also pins which one is named: a
  // re-execution reports its own missing validator, not the general parent one.
  const Case cases[] = {
      {"noParentValidator", testing::FirstAttempt(), false,
       "execution_checkpoint_parent_authority_unavailable"},
      {"noReexecutionValidator", testing::Reexec(), false,
       "execution_checkpoint_reexecution_parent_authority_unavailable"},
      {"colonInInvocation", colon, true, "execution_checkpoint_path_identity_invalid"},
      {"finalDot", dot, true, "execution_checkpoint_path_identity_invalid"},
      {"reexecutionWithoutSourceFiles", testing::Reexec(), true,
       "execution_checkpoint_success_source_missing"},
  };
  for (const auto& c : cases) {
    Serve(c.grant);
    EXPECT_EQ(Error(Make(c.validators).Prepare(base::Context::Background(), DispatchFor(c.grant))), c.want)
        << c.name;
  }
  // A refused Prepare must leave no record behind, or the invocation would look as if it were
  // running.
  EXPECT_FALSE(fs::exists(Root() / "data/execution_checkpoints"));
}

TEST_F(CheckpointTest, SourceDirectory) {
  auto cp = Make();
  const Grant g = testing::Recovery();
  // A formal recovery whose source left nothing runs without a source directory.
  auto none = cp.SourceDirectory(g);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, "");

  Grant src = testing::FirstAttempt();
  // Gives the earlier attempt its own grant: the target becomes inv-1 while every scope field
  // still equals those of g, so SameScope holds between them.
  src.target = *g.source;
  const fs::path ckpt = Root() / "workspace/demo/inv-1/checkpoints";
  WriteText(ckpt / "state/progress.txt", "42");
  // The ASSERT_TRUE returns from the lambda only; after a failed write the test body goes on.
  auto write = [&](const char* status) { ASSERT_TRUE(cp.WriteRecord({.grant = src, .status = status})); };
  write("failed");
  auto found = cp.SourceDirectory(g);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (fs::absolute(Root()) / "workspace/demo/inv-1/checkpoints").string());

  // The required source status depends on the grant's shape: a recovery continues a failed
  // attempt, a re-execution starts from a completed one. Each status is tried with both shapes.
  write("completed");
  EXPECT_EQ(Error(cp.SourceDirectory(g)), "execution_checkpoint_source_unavailable");
  EXPECT_TRUE(cp.SourceDirectory(testing::Reexec()));
  write("failed");
  EXPECT_EQ(Error(cp.SourceDirectory(testing::Reexec())), "execution_checkpoint_source_unavailable");

  Grant other_scope = g;
  // The record is back at "failed", which a recovery accepts, so the changed node alone causes
  // this refusal.
  other_scope.node_instance_id = "node-2";
  EXPECT_EQ(Error(cp.SourceDirectory(other_scope)), "execution_checkpoint_source_unavailable");

  // Created last because it spoils the directory for every later lookup. The link sits below
  // state/, so the check has to cover the whole tree and not just its top level.
  fs::create_symlink("/etc", ckpt / "state/escape");
  EXPECT_EQ(Error(cp.SourceDirectory(g)), "execution_checkpoint_link_rejected");
}

TEST_F(CheckpointTest, PathSafety) {
  const fs::path root = Root();
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "real");
  // The link points to a directory inside the root, so the refusals below are for being a link,
  // not for leading outside.
  fs::create_directory_symlink(root / "real", root / "a/link");
  // Components that do not exist yet are accepted, which lets a path be checked before its
  // directories are made.
  EXPECT_EQ(Error(checkpointPathSafe(root, root / "a/b/not/yet/made")), "<ok>");
  EXPECT_EQ(Error(checkpointPathSafe(root, root)), "<ok>");
  EXPECT_EQ(Error(checkpointPathSafe(root, root / "../x")), "execution_checkpoint_path_invalid");
  EXPECT_EQ(Error(checkpointPathSafe(root / "a", root / "real")), "execution_checkpoint_path_invalid");
  EXPECT_EQ(Error(checkpointPathSafe(root, root / "a/link")), "execution_checkpoint_link_rejected");
  EXPECT_EQ(Error(checkpointPathSafe(root, root / "a/link/inside")), "execution_checkpoint_link_rejected");
  // A root reached through a link resolves elsewhere and is refused as well.
  EXPECT_EQ(Error(checkpointPathSafe(root / "a/link", root / "a/link/x")),
            "execution_checkpoint_link_rejected");
}

TEST_F(CheckpointTest, FinalizerOutcomes) {
  const Grant g = testing::FirstAttempt();
  auto status_of = [&] {
    return json::Decode<checkpointRecord>(ReadText(Root() / "data/execution_checkpoints/inv-2.json"))->status;
  };
  auto cp = Make();
  veskcore::skill::Result r = Res("success");
  base::Status err = base::Ok();
  // No Prepare has run, so Finalize creates the record by itself. It takes the result and the
  // error by reference and may rewrite both, as the inactive case shows.
  cp.Finalize(g, r, err);
  EXPECT_EQ(status_of(), "completed");

  r = Res("failed", "local_skill_failed");
  cp.Finalize(g, r, err);
  EXPECT_EQ(status_of(), "failed");

  // An error outranks the result: the run reports success, but the record must say failed.
  err = base::Fail("local_skill_workspace_path_invalid");
  r = Res("success");
  cp.Finalize(g, r, err);
  EXPECT_EQ(status_of(), "failed");

  Config inactive_cfg = Cfg(Root());
  inactive_cfg.parent_active = [](auto&&...) -> base::Status { return base::Fail("workflow_step_inactive"); };
  Checkpoints inactive(std::move(inactive_cfg));
  r = Res("success");
  // err still holds the workspace failure from the previous step. An inactive parent replaces it:
  // the error is cleared, and the success becomes a cancellation in both the result and the
  // record.
  inactive.Finalize(g, r, err);
  EXPECT_TRUE(err);
  EXPECT_EQ(r.status, "canceled");
  EXPECT_EQ(r.error_code, "execution_checkpoint_parent_inactive");
  EXPECT_EQ(r.error_message, "");
  EXPECT_EQ(status_of(), "canceled");

  // The record directory replaced by a file: the write fails and becomes the error.
  fs::remove_all(Root() / "data");
  WriteText(Root() / "data", "x");
  r = Res("success");
  err = base::Ok();
  cp.Finalize(g, r, err);
  ASSERT_FALSE(err);
  // Only the prefix is compared, so the detail after the colon may vary. The result keeps its
  // success; the failed write is reported through err alone.
  EXPECT_TRUE(err.error().text().starts_with("execution_checkpoint_record_failed:")) << err.error().text();
  EXPECT_EQ(r.status, "success");
}

// --- checkpointed runs of real python3 skills through the skill runtime ---

class CheckpointedRunTest : public ::testing::Test {
 protected:
  static veskcore::skillruntime::Config RuntimeConfig(const FakeCloud& cloud) {
    veskcore::skillruntime::Config cfg;
    cfg.VeskCloudBaseURL = cloud.url();
    cfg.InstanceToken = "tok-1";
    return cfg;
  }
  CheckpointedRunTest() : fx_(RuntimeConfig(cloud_)) {
    fx_.runtime().SetCheckpointParentValidator(
        [this](const base::Context&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string& governed, bool) -> base::Status {
          // Expects the governed id of FirstAttempt, so a runtime passing the arguments in another
          // order would fail the run instead of going unnoticed.
          if (governed != "gov-1") return base::Fail("workflow_step_unknown");
          if (!active_.load()) return base::Fail("workflow_step_inactive");
          return base::Ok();
        });
  }
  std::string Record() const {
    auto rec = json::Decode<checkpointRecord>(ReadText(fx_.dir() / "data/execution_checkpoints/inv-2.json"));
    return rec ? rec->status : "<unreadable>";
  }

  // Must be declared before fx_: members are built in declaration order, and fx_ is constructed
  // from this server's URL.
  FakeCloud cloud_;
  SkillFixture fx_;
  // Atomic because the test thread clears it while the validator may read it from the thread
  // running the skill.
  std::atomic<bool> active_{true};
};

TEST_F(CheckpointedRunTest, RunGoesFromRunningToCompletedWithItsCheckpointFiles) {
  const Grant g = testing::FirstAttempt();
  cloud_.On("POST", std::string(kResolvePath), Answer::Json(200, AnswerBody(g)));
  // The skill reads its own record while it runs, which shows that "running" is written before the
  // skill starts. From the parent of the checkpoint directory, workspace/demo/inv-2, three steps
  // up lead to the runtime directory and then into data.
  fx_.AddSkill("demo",
               "import json, os\n"
               "def run(**kw):\n"
               "    d = os.environ['TESSI_SKILL_CHECKPOINT_DIR']\n"
               "    rec = json.load(open(os.path.join(os.path.dirname(d), '..', '..', '..', 'data',\n"
               "                                       'execution_checkpoints', 'inv-2.json')))\n"
               "    open(os.path.join(d, 'progress.json'), 'w').write('{\"step\": 3}')\n"
               "    return {'checkpoint_dir': d, 'record_status': rec['status']}\n");
  auto out = fx_.runtime().Execute(base::Context::Background(), DispatchFor(g));
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "success") << out.result.error_message;
  ASSERT_TRUE(out.result.result);
  EXPECT_EQ(*out.result.result->FindString("record_status"), "running");
  const fs::path current = fs::absolute(fx_.dir()) / "workspace/demo/inv-2/checkpoints";
  EXPECT_EQ(*out.result.result->FindString("checkpoint_dir"), current.string());
  EXPECT_EQ(ReadText(current / "progress.json"), "{\"step\": 3}");
  EXPECT_EQ(Record(), "completed");
}

TEST_F(CheckpointedRunTest, InactiveParentCancelsTheRunAndItsProcessTree) {
  const Grant g = testing::FirstAttempt();
  cloud_.On("POST", std::string(kResolvePath), Answer::Json(200, AnswerBody(g)));
  const fs::path pid_file = fx_.dir() / "child.pid";
  // The skill and its child both sleep for 60 seconds, far longer than the polling below, so
  // neither is likely to end on its own before the checks finish.
  fx_.AddSkill("demo",
               "import os, subprocess, time\n"
               "def run(**kw):\n"
               "    p = subprocess.Popen(['sleep', '60'])\n"
               "    open(" +
                   std::string("'") + pid_file.string() +
                   "', 'w').write(str(p.pid))\n"
                   "    time.sleep(60)\n"
                   "    return {}\n");
  veskcore::skillruntime::Outcome out;
  // Execute blocks until the skill ends, so it runs on its own thread while the test waits up to
  // 10 seconds (200 times 50 ms) for the pid file.
  std::thread run([&] { out = fx_.runtime().Execute(base::Context::Background(), DispatchFor(g)); });
  for (int i = 0; i < 200 && ReadText(pid_file).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(ReadText(pid_file).empty());
  EXPECT_EQ(Record(), "running");
  const pid_t grandchild = std::stoi(ReadText(pid_file));
  // Nothing else tells the run to stop; the runtime has to notice through the parent validator
  // while the skill is still sleeping.
  active_ = false;
  run.join();
  // Cancellation is an outcome, not an error: the status stays ok and the result carries the
  // reason.
  EXPECT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "canceled");
  EXPECT_EQ(out.result.error_code, "execution_checkpoint_parent_inactive");
  EXPECT_EQ(out.result.error_message, "");
  EXPECT_EQ(Record(), "canceled");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = ReadText("/proc/" + std::to_string(grandchild) + "/stat");
    // Signal 0 only probes whether the process exists. A killed process that nobody has reaped yet
    // still answers the probe, so state Z, which follows the parenthesised name in /proc stat,
    // counts as gone too.
    gone = ::kill(grandchild, 0) != 0 || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace cloudcontracts::executioncheckpoint
