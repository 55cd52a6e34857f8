// The shared-compute node against a python3 cloud (testdata/shared_compute_cloud.py) that
// signs dispatches, wraps keys for the node, serves encrypted inputs, answers the task
// routes and opens the uploaded bundle with zipfile; the task's skill is a real python3
// local skill run by the adapter. Every test checks that no task directory is left.
#include "veskcore/internal/worker/shared_compute_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/process.h"
#include "base/testkit/child_process.h"
#include "base/testkit/mosquitto_broker.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"
#include "veskcore/internal/worker/mqtt_session.h"
#include "veskcore/internal/worker/shared_compute_cloud_testing.h"
#include "veskcore/internal/worker/shared_compute_resource_probe.h"
#include "veskcore/internal/worker/worker_loop.h"

namespace veskcore::worker {
namespace {

using base::testkit::ChildProcess;
using namespace std::chrono_literals;
namespace json = base::json;
namespace fs = std::filesystem;

// An upper bound, not a delay: it serves as context deadline and as limit for the polling loops,
// which end as soon as their condition holds.
constexpr auto kScWait = 90s;

// The source directory is a string fixed at build time, so the scripts are found whatever the
// working directory of the test is.
std::string ScTestdata(const std::string& name) {
  return std::string(TESSIVA_SOURCE_DIR) + "/veskcore/internal/worker/testdata/" + name;
}

struct ScCloud : SharedComputeCloud {
  ScCloud() : SharedComputeCloud(ScTestdata("shared_compute_cloud.py"), kScWait) {}
  // A mode stays in force until another call changes it, so a test that runs several tasks on one
  // cloud has to set it back itself.
  void Mode(const std::string& json_text) const { (void)Call("POST", "/test/mode", json_text); }
  // The states of the transitions seen, "state:sequence:error_code".
  std::vector<std::string> Transitions() const {
    // The log grows for the life of the cloud and includes transitions the cloud refused. An entry
    // such as "downloading:8:" is the state, sequence 8 and an empty error code.
    std::vector<std::string> out;
    for (const auto& e : LogOf(std::string(kSharedComputeTransitionPath))) {
      const json::Object* t = e.FindObject("body")->FindObject("transition");
      out.push_back(*t->FindString("state") + ":" +
                    std::to_string(*t->FindNumber("state_sequence")->AsInt64()) + ":" +
                    *t->FindString("error_code"));
    }
    return out;
  }
};

// The skill reports through files: it creates "started", waits for "release" and creates
// "finished" once the source has been read. The wait is at most 6000 times 0.05 s, which is 300 s
// and longer than kScWait, so a skill that is never released cannot end by itself within the run's
// deadline. The returned mode lets a test see the permissions of the decrypted input.
constexpr const char* kCopySkill =
    "import os, time\n"
    "def run(source, nested=None, release=None, started=None, literal='', finished=None):\n"
    "    if started:\n"
    "        open(started, 'w').close()\n"
    "    if release:\n"
    "        for _ in range(6000):\n"
    "            if os.path.exists(release):\n"
    "                break\n"
    "            time.sleep(0.05)\n"
    "    with open(source) as f:\n"
    "        text = f.read()\n"
    "    if finished:\n"
    "        open(finished, 'w').close()\n"
    "    return {'copied': text, 'nested': nested, 'literal': literal,\n"
    "            'mode': oct(os.stat(source).st_mode & 0o777)}\n";

// The three caches a sync writes all carry the desktop's authorization; the fixture
// writes the execution one, the other two are made from it.
void ScCompleteAuthorizationSet(const fs::path& dir) {
  namespace sr = skillruntime;
  // A failed ASSERT leaves only this helper, and the rig's constructor carries on after it.
  auto exec = json::Read(skillruntime::testing::ReadText(dir / sr::kSkillWorkspaceExecFile));
  ASSERT_TRUE(exec && exec->IsObject());
  for (auto [file, schema] : {std::pair{sr::kSkillWorkspaceFile, sr::kSkillWorkspaceCacheSchema},
                              {sr::kSkillSecurityExecFile, sr::kSkillSecurityExecutionCacheSchema}}) {
    // Only the schema changes in each copy, so the authorization in all three files stays the
    // same; editing one of them by hand would break that.
    json::Object copy = exec->AsObject();
    copy.Set("schema", std::string(schema));
    skillruntime::testing::WriteText(dir / file, json::Write(json::Value(copy)).value());
  }
}

// One temporary directory serves as the adapter's runtime directory and as parent of the node's
// own. The skill and its caches are written before the server is made, so whatever it reads at
// start is complete.
struct ScRig {
  ScRig() {
    skills.AddSkill("sc.copy", kCopySkill);
    ScCompleteAuthorizationSet(skills.dir());
    acfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    acfg.RuntimeDir = skills.dir().string();
    acfg.PythonCommand = "python3";
    acfg.EnterpriseCode = skillruntime::testing::kEnterprise;
    acfg.InstanceCode = skillruntime::testing::kInstance;
    acfg.UserID = skillruntime::testing::kUser;
    acfg.VeskCloudBaseURL = cloud.url;
    acfg.AutoSyncOnStart = false;
    server = adapter::NewServer(acfg);
    // No processed set and no client are passed: the tasks in these tests run sc.copy, which is a
    // tool dispatch and not a control command.
    delegate = std::make_shared<AdapterExecutor>(server, acfg, nullptr, nullptr);
  }
  ~ScRig() { server->Stop(); }
  // The rig does not create this directory; that is left to the executor, or to a test that wants
  // leftovers in it.
  fs::path Runtime() const { return skills.dir() / "shared-compute"; }

  // "node-1" is the node's name towards the cloud and must equal the instance that Dispatch writes
  // into the job. The base URL gets a trailing slash here and none is added in the broker test, so
  // both forms are covered.
  SharedComputeExecutorConfig Config() const {
    return {.InstanceCode = "node-1",
            .CoreCredentialToken = "core-tok",
            .VeskCloudBaseURL = cloud.url + "/",
            .RuntimeDir = Runtime().string(),
            .SigningPublicKey = cloud.signing_key};
  }
  // Returns null after recording the failure, so callers have to assert on the pointer before
  // using it.
  std::shared_ptr<SharedComputeExecutor> Make(SharedComputeExecutorConfig cfg) {
    auto ex = NewSharedComputeExecutor(delegate, std::move(cfg));
    EXPECT_TRUE(ex) << ex.error().text();
    return ex ? *ex : nullptr;
  }
  // A signed dispatch for ex, its inputs encrypted for ex's key, as a command.
  Command Dispatch(const SharedComputeExecutor& ex, std::string job) {
    // Inserted right after the opening brace and ending in a comma, so job must start with "{" and
    // have at least one member: {"task_id":"t"} becomes
    // {"node_public":"...","instance":"node-1","task_id":"t"}.
    job.insert(1, R"("node_public":")" + ex.PublicKey() + R"(","instance":"node-1",)");
    auto rs = cloud.Call("POST", "/test/dispatch", job);
    EXPECT_TRUE(rs && rs->status == 200);
    Command cmd;
    cmd.LocalRunID = "run-sc";
    cmd.EnterpriseCode = skillruntime::testing::kEnterprise;
    // A failed request is turned into an error so that one check covers it and a body that does
    // not decode. Either way the command is returned without its SharedComputeDispatch, which
    // callers assert on when they need it.
    auto d = rs ? json::Decode<application::SharedComputeDispatch>(rs->body)
                : base::Result<application::SharedComputeDispatch>(base::Fail("no dispatch"));
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    if (d) cmd.SharedComputeDispatch = *d;
    return cmd;
  }
  // Nothing of any task is left in the runtime directory.
  void ExpectNoTaskLeft() const {
    // Counts files as well as directories, and the iterator throws if the directory does not
    // exist, so call it only once an executor has been made.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Runtime())) ++n;
    EXPECT_EQ(n, 0u) << "a task directory was left behind";
  }

  // Destruction runs upwards: the delegate and the server go before the skills directory and the
  // cloud they work with.
  ScCloud cloud;
  skillruntime::testing::SkillFixture skills;
  adapter::Config acfg;
  std::shared_ptr<adapter::Server> server;
  std::shared_ptr<AdapterExecutor> delegate;
};

TEST(SharedComputeExecutor, RunsATaskFromDispatchToUpload) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  // An executor can be made without a signing key, which may be supplied later; until then Execute
  // refuses.
  auto unsigned_cfg = rig.Config();
  unsigned_cfg.SigningPublicKey = "";
  auto ex = rig.Make(unsigned_cfg);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->KeyID().starts_with("core-session-"));
  // 13 characters of prefix and 16 that follow it.
  EXPECT_EQ(ex->KeyID().size(), 13u + 16u);
  // The three arguments cover the replacement rule. A string that is exactly the token becomes the
  // path of the decrypted file, at the top level and inside nested lists, while a token within a
  // longer text stays as it is.
  Command cmd = rig.Dispatch(*ex, R"({"task_id":"t-1","sequence":7,"skill_code":"sc.copy",)"
                                  R"("inputs":[{"artifact_id":"in.1","text":"hello node"}],)"
                                  R"("arguments":{"source":"shared-artifact://in.1",)"
                                  R"("nested":{"list":["shared-artifact://in.1",1]},)"
                                  R"("literal":"see shared-artifact://in.1"}})");
  ASSERT_TRUE(cmd.SharedComputeDispatch);
  // Without a signing key every dispatch is refused, and nothing is reported.
  auto refused = ex->Execute({}, cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "shared_compute_dispatch_signing_key_invalid");
  EXPECT_EQ(ex->SetSigningPublicKey("short").error().text(), "shared_compute_dispatch_signing_key_invalid");
  // Blanks around the key are accepted. The same command is then run again, so the earlier refusal
  // must not have used up the dispatch.
  ASSERT_TRUE(ex->SetSigningPublicKey(" " + rig.cloud.signing_key + " "));
  EXPECT_TRUE(rig.cloud.Transitions().empty());

  auto out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd);
  ASSERT_TRUE(out) << out.error().text() << json::Write(json::Value(rig.cloud.Log())).value_or("");
  EXPECT_EQ(out->Status, "success");
  EXPECT_EQ(*out->Output->FindString("task_id"), "t-1");
  EXPECT_EQ(*out->Output->FindString("state"), "succeeded");
  // Numbering continues from the dispatch: sequence 7 gives 8, 9 and 10. The node sends no
  // transition for success; that shows in the outcome and in the usage receipt.
  EXPECT_EQ(rig.cloud.Transitions(),
            (std::vector<std::string>{"downloading:8:", "running:9:", "uploading:10:"}));
  // Index 1 is the "running" transition, the second in the order just checked; it has to announce
  // when the lease ends.
  auto running = rig.cloud.LogOf(std::string(kSharedComputeTransitionPath))[1];
  EXPECT_NE(running.FindObject("body")->FindObject("transition")->FindString("lease_expires_at"), nullptr);

  auto uploads = rig.cloud.LogOf("/upload/");
  ASSERT_EQ(uploads.size(), 1u);
  const json::Object& up = uploads[0];
  ASSERT_EQ(up.FindString("error"), nullptr) << *up.FindString("error");
  EXPECT_EQ(*up.FindString("content_type"), "application/octet-stream");
  EXPECT_EQ(*up.FindObject("manifest")->FindString("artifact_id"), "output-t-1");
  EXPECT_EQ(*up.FindObject("manifest")->FindString("media_type"), "application/zip");
  EXPECT_FALSE(up.FindObject("manifest")->Contains("download_url"));
  // The bundle holds a single entry, the result object; inputs are not sent back.
  EXPECT_EQ(json::Write(*up.Find("entries")).value_or(""), R"(["result.json"])");
  EXPECT_EQ(*up.FindNumber("compress_type")->AsInt64(), 8) << "Deflate";
  // ZIP stores the year as an offset from 1980, so a date field of zero reads back as 1980 with
  // month and day 0.
  EXPECT_EQ(json::Write(*up.Find("date_time")).value_or(""), "[1980,0,0,0,0,0]") << "no modification time";
  EXPECT_EQ(*up.FindString("extra"), "") << "no extra field (none with a time either)";
  auto result = json::Read(*up.FindString("result_json"));
  ASSERT_TRUE(result && result->IsObject()) << *up.FindString("result_json");
  const std::string text = json::Write(*result).value_or("");
  EXPECT_NE(text.find(R"("copied":"hello node")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("literal":"see shared-artifact://in.1")"), std::string::npos) << text;
  // The decrypted input must be readable and writable by its owner only.
  EXPECT_NE(text.find(R"("mode":"0o600")"), std::string::npos) << text;
  // The opening bracket matters in this search: the token itself is still present in "literal", so
  // looking for it alone would find that one.
  EXPECT_EQ(text.find(R"(["shared-artifact://in.1")"), std::string::npos) << "the nested token is replaced";

  auto usage = rig.cloud.LogOf(std::string(kSharedComputeUsagePath));
  ASSERT_EQ(usage.size(), 1u);
  const json::Object* receipt = usage[0].FindObject("body");
  EXPECT_EQ(*receipt->FindString("execution_status"), "succeeded");
  EXPECT_EQ(*receipt->FindString("instance_code"), "node-1");
  // "hello node" is 10 bytes, so the receipt counts the plain text and not the encrypted download.
  EXPECT_EQ(*receipt->FindNumber("input_bytes")->AsInt64(), 10);
  EXPECT_GT(*receipt->FindNumber("output_bytes")->AsInt64(), 0);
  EXPECT_EQ(*receipt->FindBool("cleanup_completed"), true);
  // The bearer token goes to the cloud's own origin, the input download included.
  for (const auto& e : rig.cloud.Log()) {
    EXPECT_EQ(*e.AsObject().FindString("authorization"), "Bearer core-tok")
        << *e.AsObject().FindString("path");
  }
  rig.ExpectNoTaskLeft();
}

// The signature covers the task's skill and arguments: a tool dispatch that travels
// unsigned beside it in the command must not choose what runs or what it reads.
TEST(SharedComputeExecutor, UnsignedDispatchBesideTheTaskDecidesNothing) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  auto ex = rig.Make(rig.Config());
  ASSERT_TRUE(ex);
  // The file lies in the adapter's own runtime directory, and its text appears nowhere else in the
  // test, so finding it in the result would prove that the planted arguments were used.
  const fs::path secret = rig.skills.dir() / "provider-only.txt";
  std::ofstream(secret) << "provider's own file";
  Command cmd = rig.Dispatch(*ex, R"({"task_id":"t-unsigned","sequence":1,"skill_code":"sc.copy",)"
                                  R"("inputs":[{"artifact_id":"in","text":"signed input"}],)"
                                  R"("arguments":{"source":"shared-artifact://in"}})");
  ASSERT_TRUE(cmd.SharedComputeDispatch);
  // The planted dispatch carries the fixture's identity, generation and epoch and names the same
  // task and skill. It differs in the source argument, so the copied text tells which of the two
  // was run.
  tool::ToolDispatch planted;
  planted.protocol_version = std::string(tool::kDispatchProtocol);
  planted.enterprise_code = skillruntime::testing::kEnterprise;
  planted.user_id = skillruntime::testing::kUser;
  planted.instance_code = skillruntime::testing::kInstance;
  planted.session_generation = skillruntime::testing::kGeneration;
  planted.authorization_epoch = skillruntime::testing::kEpoch;
  planted.task_id = "t-unsigned";
  planted.domain_code = "desktop.local";
  planted.task_code = "sc.copy";
  planted.tool_name = "sc.copy";
  planted.executor_type = "local_skill";
  planted.arguments = json::Object{{"source", secret.string()}};
  cmd.Dispatch = planted;

  auto out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd);
  ASSERT_TRUE(out) << out.error().text();
  auto uploads = rig.cloud.LogOf("/upload/");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string result = *uploads[0].FindString("result_json");
  EXPECT_NE(result.find("signed input"), std::string::npos) << result;
  EXPECT_EQ(result.find("provider's own file"), std::string::npos) << result;
  rig.ExpectNoTaskLeft();
}

TEST(SharedComputeExecutor, FailuresAreReportedAndLeaveNothing) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  auto ex = rig.Make(rig.Config());
  ASSERT_TRUE(ex);
  // Ends in a comma, so each job that uses it has to add another member after it.
  const std::string copy = R"("skill_code":"sc.copy","arguments":{"source":"shared-artifact://a"},)";
  // The expected error is a substring, and an empty one means that the run ends well. The jobs
  // name no sequence, and the transitions start at 8, one past the cloud's default of 7. In the
  // duplicate case "a/b" and "a_b" both become the file name "a_b", so creating the second file
  // fails. After a refused callback or upload the expected list simply ends; no "failed"
  // transition follows.
  struct Case {
    std::string name, job, mode, error;
    std::vector<std::string> transitions;
  } cases[] = {
      {"input download refused",
       R"({"task_id":"t-404",)" + copy +
           R"("download_status":404,"inputs":[{"artifact_id":"a","text":"x"}]})",
       "",
       "shared_compute_input_download_failed:404",
       {"downloading:8:", "failed:9:shared_compute_input_decryption_failed"}},
      {"two inputs with one safe id",
       R"({"task_id":"t-dup",)" + copy +
           R"("inputs":[{"artifact_id":"a/b","text":"x"},{"artifact_id":"a_b","text":"y"}]})",
       "",
       "File exists",
       {"downloading:8:", "failed:9:shared_compute_input_decryption_failed"}},
      {"skill fails",
       R"({"task_id":"t-skill","skill_code":"sc.copy","arguments":{"source":"/nonexistent"}})",
       "",
       "",
       {"downloading:8:", "running:9:", "uploading:10:"}},
      {"transition refused",
       R"({"task_id":"t-503",)" + copy + R"("inputs":[]})",
       R"({"transition":"refuse"})",
       "shared_compute_callback_failed:503:busy",
       {"downloading:8:"}},
      {"transition with a non-zero code",
       R"({"task_id":"t-42",)" + copy + R"("inputs":[]})",
       R"({"transition":"nonzero"})",
       "shared_compute_callback_failed:200:task gone",
       {"downloading:8:"}},
      {"transition answered with an empty body",
       R"({"task_id":"t-empty",)" + copy + R"("inputs":[]})",
       R"({"transition":"empty"})",
       "json",
       {"downloading:8:"}},
      {"upload refused",
       R"({"task_id":"t-up",)" + copy + R"("inputs":[{"artifact_id":"a","text":"x"}]})",
       R"({"upload":"refuse"})",
       "shared_compute_output_upload_failed:503:busy",
       {"downloading:8:", "running:9:", "uploading:10:"}},
  };
  // The cloud's log covers all cases, so this remembers how many transitions belong to earlier
  // ones.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set. The case's own mode is applied after the dispatch has
    // been made, so it affects the run alone.
    rig.cloud.Mode(R"({"transition":"ok","upload":"ok"})");
    Command cmd = rig.Dispatch(*ex, c.job);
    if (!c.mode.empty()) rig.cloud.Mode(c.mode);
    auto out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd);
    if (c.error.empty()) {
      // A failed tool still gives a bundle: the delegate's object is the result.
      EXPECT_TRUE(out) << out.error().text();
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().text().find(c.error), std::string::npos) << out.error().text();
    }
    auto all = rig.cloud.Transitions();
    // The minimum keeps the start inside the vector if the log comes back shorter than before, for
    // instance empty after a failed call.
    std::vector<std::string> mine(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
    seen = all.size();
    EXPECT_EQ(mine, c.transitions);
    rig.ExpectNoTaskLeft();
  }
  // A dispatch for another node, and a command without one.
  auto other = rig.Dispatch(*ex, R"({"task_id":"t-x","skill_code":"sc.copy"})");
  other.SharedComputeDispatch->context.target_instance_code = "node-2";
  EXPECT_FALSE(ex->Execute({}, other));
  EXPECT_EQ(ex->Execute({}, Command{}).error().text(), "shared_compute_dispatch_required");
}

// A fake nvidia-smi that prints what the test asks for.
fs::path FakeSMI(const fs::path& dir, const std::string& name, const std::string& body) {
  // The body finds sys and time already imported, and the script ignores its arguments. The
  // temporary stream closes at the end of its statement, so the file is complete before it is made
  // executable.
  fs::path p = dir / name;
  std::ofstream(p) << "#!/usr/bin/python3\nimport sys, time\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Lets a waiting skill end and joins its run, also when an assertion left the test early.
struct ScJoin {
  // Declare it after the thread and after what the thread writes to, because locals are destroyed
  // in reverse order. Destroying a std::thread that is still joinable ends the process.
  std::thread& t;
  fs::path release;
  ~ScJoin() {
    // False when the test has already joined the run itself, which makes this a no-op on the
    // normal path.
    if (!t.joinable()) return;
    // The file has to exist before the join; otherwise the join would wait for a skill that is
    // still polling for it.
    std::ofstream(release.string()) << "go";
    t.join();
  }
};

// Points the probe at a given program for the length of a scope. The destructor removes the
// variable and does not restore an earlier value, so two of these must not be nested. The
// environment belongs to the whole process, so set it before starting threads that read it.
struct ScEnv {
  explicit ScEnv(const std::string& value) {
    ::setenv(std::string(kManagedNvidiaSMIVariable).c_str(), value.c_str(), 1);
  }
  ~ScEnv() { ::unsetenv(std::string(kManagedNvidiaSMIVariable).c_str()); }
};

TEST(SharedComputeProbe, FakeNvidiaSMIAndNone) {
  base::testkit::TempDir dir{"sc-probe"};
  // Starting values that show which fields the probe replaces: the model has to change, while the
  // system memory has to survive.
  application::SharedComputeResourceSnapshot current;
  current.system_memory_bytes = 1234;
  current.gpu_model = "before";
  // The columns are model, total memory, available memory, utilization, temperature and driver.
  // Only the first line counts: with a first GPU at 30 and a second at 90 degrees the snapshot
  // says 30. A temperature of [N/A] makes the whole probe invalid and is not read as 0.
  struct Case {
    std::string name, body, error, model;
    double temperature;
  } cases[] = {
      {"good", R"(sys.stdout.write("RTX 4090, 16, 8, 12, 55.5, 550.1\n"))", "", "RTX 4090", 55.5},
      {"CR LF", R"(sys.stdout.write("RTX A, 16, 8, 12, 40, 1.0\r\nRTX B, 1, 1, 1, 99, 2.0\r\n"))", "",
       "RTX A", 40},
      {"two GPUs", R"(print("First, 24, 20, 0, 30, 9\nSecond, 8, 8, 0, 90, 9"))", "", "First", 30},
      {"temperature not a number", R"(print("G, 16, 8, 12, [N/A], 1"))", "shared_compute_gpu_probe_invalid",
       "", 0},
      {"too few fields", R"(print("G, 16, 8"))", "shared_compute_gpu_probe_invalid", "", 0},
      {"non-zero exit", R"(sys.exit(9))", "exit status 9", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index gives each script its own file name, and the variable is cleared again at
    // the end of the iteration.
    ScEnv env(FakeSMI(dir.path(), "smi-" + std::to_string(&c - cases), c.body).string());
    auto snap = probeSharedComputeResources(base::Context::WithTimeout({}, kScWait), current);
    if (!c.error.empty()) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->gpu_vendor, "nvidia");
    EXPECT_EQ(snap->gpu_model, c.model);
    EXPECT_EQ(snap->gpu_temperature_celsius, c.temperature);
    EXPECT_EQ(snap->system_memory_bytes, 1234) << "fields the probe does not own stay";
    EXPECT_FALSE(snap->observed_at.IsZero());
  }
  // A seventh field is ignored. Memory arrives in MiB and is stored in bytes, so 16 becomes 16 *
  // 1048576 = 16777216 and 8 becomes 8388608.
  auto good = parseSharedComputeNvidiaSMI("M, 16, 8, 12, 55.5, 550.1, extra\n", current);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->gpu_memory_total_bytes, 16 * 1048576);
  EXPECT_EQ(good->gpu_memory_available_bytes, 8 * 1048576);
  EXPECT_EQ(good->gpu_utilization_percent, 12);
  EXPECT_EQ(good->driver_version, "550.1");

  // A probe that hangs is killed when its limit passes.
  {
    // The script would sleep for ten minutes, so a result after the 300 ms deadline has to come
    // from the context; the error must be a context error and not a probe error.
    ScEnv env(FakeSMI(dir.path(), "smi-hang", "time.sleep(600)").string());
    auto hung = probeSharedComputeResources(base::Context::WithTimeout({}, 300ms), current);
    ASSERT_FALSE(hung);
    EXPECT_TRUE(base::IsContextError(hung.error())) << hung.error().text();
  }
  // A path that does not exist is skipped; with nothing to run the probe is unavailable,
  // as on this machine, which has no GPU tool at all.
  {
    ScEnv env((dir.path() / "missing-smi").string());
    EXPECT_EQ(probeSharedComputeResources({}, current).error().text(),
              "shared_compute_gpu_probe_unavailable");
  }
  auto none = probeSharedComputeResources({}, current);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "shared_compute_gpu_probe_unavailable");
  // Counted with the variable unset, since both scopes above have ended.
  EXPECT_EQ(sharedComputeNvidiaSMICandidates().size(), 3u);
}

TEST(SharedComputeProbe, ProbeDoesNotInheritTheAdapterSecrets) {
  base::testkit::TempDir dir{"sc-probe-env"};
  // All the secrets get one marker value, which the script compares with the values it sees, so a
  // secret passed on under another name would show up too.
  for (std::string_view name : base::kAdapterSecretVariables)
    ::setenv(std::string(name).c_str(), "secret-value", 1);
  // The model column names the secrets the probe saw.
  ScEnv env(FakeSMI(dir.path(), "smi-env",
                    "import os\n"
                    "seen = [n for n in os.environ if os.environ[n] == 'secret-value']\n"
                    "print(('+'.join(sorted(seen)) or 'none') + ', 16, 8, 12, 40, 1')")
                .string());
  auto snap = probeSharedComputeResources(base::Context::WithTimeout({}, kScWait), {});
  // Removed before the assertions, so a failing ASSERT cannot leave the markers in the environment
  // for later tests.
  for (std::string_view name : base::kAdapterSecretVariables) ::unsetenv(std::string(name).c_str());
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->gpu_model, "none");
}

// A GPU at the policy's limit preempts the running skill into "retry_wait": the skill's
// process is ended rather than waited for, the interrupted usage is reported and nothing
// is left.
TEST(SharedComputeExecutor, HotGPUPreemptsIntoRetryWait) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  base::testkit::TempDir dir{"sc-hot"};
  // The fake tool creates this file each time it runs, which proves that the decision came from a
  // probe.
  const fs::path observed = dir.path() / "observed";
  ScEnv env(FakeSMI(dir.path(), "smi-hot",
                    "open('" + observed.string() + "', 'w').close()\nprint('Hot, 16, 8, 99, 91, 1')")
                .string());
  auto cfg = rig.Config();
  // The fake reports 91 degrees, above the limit of 85, and the 50 ms interval makes the first
  // reading come soon after the skill starts.
  cfg.Policy.max_temperature_celsius = 85;
  cfg.ResourceInterval = 50ms;
  auto ex = rig.Make(cfg);
  ASSERT_TRUE(ex);
  const fs::path started = dir.path() / "started";
  const fs::path release = dir.path() / "release";
  const fs::path finished = dir.path() / "finished";
  Command cmd = rig.Dispatch(*ex, R"({"task_id":"t-hot","sequence":1,"skill_code":"sc.copy",)"
                                  R"("inputs":[{"artifact_id":"a","text":"x"}],"arguments":{)"
                                  R"("source":"shared-artifact://a","started":")" +
                                      started.string() + R"(","release":")" + release.string() +
                                      R"(","finished":")" + finished.string() + R"("}})");
  // A placeholder, since a Result has to hold something; the thread replaces it, and "not run" in
  // a message means that it never did.
  base::Result<ExecutionOutcome> out = base::Fail("not run");
  std::thread run([&] { out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd); });
  ScJoin joined{run, release};
  // The skill is never released: the task ends only because its skill is stopped.
  run.join();
  EXPECT_TRUE(fs::exists(observed));
  // The skill creates this file only after its wait, so its absence means that the process was
  // stopped and did not run out.
  EXPECT_FALSE(fs::exists(finished)) << "the preempted skill ran to its end";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "shared_compute_local_resource_preempted");
  // Sequence 1 in the dispatch gives 2, 3 and 4. Preemption is reported as "retry_wait" and not as
  // "failed".
  EXPECT_EQ(rig.cloud.Transitions(),
            (std::vector<std::string>{
                "downloading:2:", "running:3:", "retry_wait:4:shared_compute_local_resource_preempted"}));
  auto usage = rig.cloud.LogOf(std::string(kSharedComputeUsagePath));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(*usage[0].FindObject("body")->FindString("execution_status"), "interrupted");
  EXPECT_EQ(*usage[0].FindObject("body")->FindString("error_code"),
            "shared_compute_local_resource_preempted");
  // No output was produced, so the field is left out and not sent as 0.
  EXPECT_FALSE(usage[0].FindObject("body")->Contains("output_bytes"));
  EXPECT_TRUE(rig.cloud.LogOf("/upload/").empty());
  rig.ExpectNoTaskLeft();
}

TEST(SharedComputeExecutor, RuntimeDirectoryAndEndpoints) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  base::testkit::TempDir elsewhere{"sc-elsewhere"};
  const fs::path rt = rig.Runtime();
  // Leftovers as an earlier run could have left them: a task directory with content, a link with a
  // task-like name that points outside, and a plain file.
  fs::create_directories(rt / "task-0123456789abcdef" / "inner");
  fs::create_directories(elsewhere.path() / "victim-0123456789abcdef");
  std::ofstream(elsewhere.path() / "victim-0123456789abcdef" / "keep") << "k";
  fs::create_directory_symlink(elsewhere.path() / "victim-0123456789abcdef", rt / "link-0123456789abcdef");
  std::ofstream(rt / "notes.txt") << "not a task";
  // The cleanup happens while the executor is being made, before it has seen any dispatch.
  auto ex = rig.Make(rig.Config());
  ASSERT_TRUE(ex);
  EXPECT_FALSE(fs::exists(rt / "task-0123456789abcdef"));
  // symlink_status looks at the link itself, where a plain exists() would report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rt / "link-0123456789abcdef")));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "victim-0123456789abcdef" / "keep")) << "a link is not followed";
  EXPECT_TRUE(fs::exists(rt / "notes.txt")) << "only task directories are removed";
  struct stat st {};
  ASSERT_EQ(::stat(rt.c_str(), &st), 0);
  // Has to go before ExpectNoTaskLeft, which counts every entry of the directory.
  fs::remove(rt / "notes.txt");

  // Blanks at the ends are trimmed, then the slash and the inner blank each become an underscore,
  // while the hyphen and the underscore stay. The é takes two bytes in UTF-8 but gives one
  // underscore, so the replacement works on characters and not on bytes.
  EXPECT_EQ(safeTaskName("  a/b c-d_é  "), "a_b_c-d__");
  EXPECT_EQ(safeTaskName(" "), "task");
  // Names are cut at 96 characters, so a long task id still gives a usable directory name.
  EXPECT_EQ(safeTaskName(std::string(200, 'x')).size(), 96u);

  // An empty URL is reported as an incomplete identity. Plain HTTP is refused for a host that is
  // not this machine, ftp is refused even on loopback, and a URL without a scheme is invalid as
  // such.
  struct Case {
    std::string base, error;
  } cases[] = {
      {"", "shared_compute_runtime_identity_incomplete"},
      {"http://cloud.example", "shared_compute_endpoint_scheme_invalid"},
      {"ftp://127.0.0.1", "shared_compute_endpoint_scheme_invalid"},
      {"cloud.example/api", "shared_compute_endpoint_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto cfg = rig.Config();
    cfg.VeskCloudBaseURL = c.base;
    auto made = NewSharedComputeExecutor(rig.delegate, cfg);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
  }
  EXPECT_EQ(NewSharedComputeExecutor(nullptr, rig.Config()).error().text(),
            "shared_compute_delegate_required");

  // An upload URL on another host gets no bearer token, and plain HTTP off this machine
  // is refused before anything is sent.
  Command cmd =
      rig.Dispatch(*ex, R"({"task_id":"t-far","skill_code":"sc.copy","arguments":{"source":"/dev/null"},)"
                        R"("upload_url":"http://upload.example/out"})");
  auto out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "shared_compute_endpoint_scheme_invalid");
  rig.ExpectNoTaskLeft();

  // An empty setting gives the default directory below the root. A directory elsewhere is refused,
  // and so is the root itself, because the cleanup works directly in the chosen directory.
  auto within = sharedComputeRuntimeDirWithin(rig.skills.dir().string(), "");
  ASSERT_TRUE(within);
  EXPECT_EQ(fs::path(*within).filename(), "shared-compute");
  EXPECT_FALSE(sharedComputeRuntimeDirWithin(rig.skills.dir().string(), elsewhere.path().string()));
  EXPECT_FALSE(sharedComputeRuntimeDirWithin(rig.skills.dir().string(), rig.skills.dir().string()));
  // The text begins with the root but climbs out of it: link-x/.. returns to shared-compute, the
  // next ".." to the root and the last one to its parent. A comparison of prefixes alone would
  // accept it.
  EXPECT_FALSE(
      sharedComputeRuntimeDirWithin(rig.skills.dir().string(), (rt / "link-x" / "..").string() + "/../.."));
}

// Without a temperature limit the probe still runs on every tick, and neither a hot GPU
// nor a failing probe stops the task.
TEST(SharedComputeExecutor, NoTemperatureLimitKeepsProbingAndRunning) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  // Atomic because the probe runs on another thread than the one that polls the count.
  std::atomic<int> probes{0};
  auto cfg = rig.Config();
  cfg.ResourceInterval = 20ms;
  // Replaces the real probe: odd calls report 120 degrees and even calls fail, so both kinds come
  // up in turn while the skill is held.
  cfg.ResourceProbe =
      [&probes](const base::Context&) -> base::Result<application::SharedComputeResourceSnapshot> {
    if (++probes % 2 == 0) return base::Fail("probe_failed");
    application::SharedComputeResourceSnapshot hot;
    hot.gpu_temperature_celsius = 120;
    return hot;
  };
  auto ex = rig.Make(cfg);
  ASSERT_TRUE(ex);
  base::testkit::TempDir dir{"sc-nolimit"};
  const fs::path release = dir.path() / "release";
  Command cmd =
      rig.Dispatch(*ex, R"({"task_id":"t-cool","skill_code":"sc.copy","inputs":[{"artifact_id":"a",)"
                        R"("text":"x"}],"arguments":{"source":"shared-artifact://a","release":")" +
                            release.string() + R"("}})");
  base::Result<ExecutionOutcome> out = base::Fail("not run");
  std::thread run([&] { out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd); });
  ScJoin joined{run, release};
  // Four probes mean two hot readings and two failures, all before the skill is released. The
  // deadline keeps a probe loop that stopped early from hanging the test.
  auto until = std::chrono::steady_clock::now() + kScWait;
  while (probes < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probes.load(), 4);
  { std::ofstream(release.string()) << "go"; }
  run.join();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(rig.cloud.Transitions().back(), "uploading:10:");
  rig.ExpectNoTaskLeft();
}

// Renewals every tick, capped at the task's expiry; a refused renewal before the lease
// ends is retried without stopping the run; one refused after it ends loses the lease.
TEST(SharedComputeExecutor, LeaseRenewalsAndTheirLoss) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  // Switches the clock given to the executor from the real time to three hours later; it is read
  // and written on different threads.
  std::atomic<bool> late{false};
  base::testkit::TempDir dir{"sc-lease"};
  const fs::path started = dir.path() / "started";
  const fs::path release = dir.path() / "release";
  auto cfg = rig.Config();
  cfg.LeaseRenewInterval = 50ms;
  // Once late, the clock is past every lease; only the lease loop reads it while the skill
  // runs, and its next reading decides, so the skill may end from then on.
  cfg.Now = [&late, release] {
    auto t = base::Timestamp::Now(base::RealClock()).UTC();
    if (!late) return t;
    std::ofstream(release.string()) << "go";
    return t.Add(std::chrono::hours(3));
  };
  auto ex = rig.Make(cfg);
  ASSERT_TRUE(ex);
  // The task expires 60 s after the dispatch, soon enough for the cap on the lease to show. Both
  // runs use the same started and release paths, so these files have to be removed in between.
  auto job = [&](const std::string& task) {
    return R"({"task_id":")" + task +
           R"(","sequence":1,"skill_code":"sc.copy","task_expires_in":60,)"
           R"("inputs":[{"artifact_id":"a","text":"x"}],"arguments":{"source":"shared-artifact://a",)"
           R"("started":")" +
           started.string() + R"(","release":")" + release.string() + R"("}})";
  };
  auto leases = [&] { return rig.cloud.LogOf(std::string(kSharedComputeLeasePath)); };
  // The condition is evaluated once more after the loop, so one that becomes true right at the
  // deadline still counts.
  auto waitFor = [&](auto pred) {
    auto until = std::chrono::steady_clock::now() + kScWait;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return pred();
  };

  // Renewed and capped; then refused for a while (the lease has not run out) and the run
  // still ends well.
  Command cmd = rig.Dispatch(*ex, job("t-lease"));
  // Encode gives JSON text with its quotes, which is why the values read from the log are wrapped
  // in quotes before they are compared.
  const std::string expiry = *base::json::Encode(cmd.SharedComputeDispatch->task_expires_at.UTC());
  base::Result<ExecutionOutcome> out = base::Fail("not run");
  std::thread run([&] { out = ex->Execute(base::Context::WithTimeout({}, kScWait), cmd); });
  ScJoin joined{run, release};
  ASSERT_TRUE(waitFor([&] { return leases().size() >= 2; }));
  rig.cloud.Mode(R"({"lease":"refuse"})");
  // Refused requests are logged too. Two more entries after the mode was set mean that a refusal
  // was followed by another attempt while the skill was still held.
  const size_t refusedFrom = leases().size();
  ASSERT_TRUE(waitFor([&] { return leases().size() >= refusedFrom + 2; }));
  rig.cloud.Mode(R"({"lease":"ok"})");
  { std::ofstream(release.string()) << "go"; }
  run.join();
  ASSERT_TRUE(out) << out.error().text();
  for (const auto& l : leases()) {
    EXPECT_EQ("\"" + *l.FindObject("body")->FindString("lease_expires_at") + "\"", expiry)
        << "a lease never goes past the task's expiry";
  }
  auto running = rig.cloud.LogOf(std::string(kSharedComputeTransitionPath))[1];
  EXPECT_EQ(
      "\"" + *running.FindObject("body")->FindObject("transition")->FindString("lease_expires_at") + "\"",
      expiry);
  rig.ExpectNoTaskLeft();

  // Refused once the lease has run out: the run is stopped and the task fails.
  fs::remove(release);
  // Without this the wait below would be satisfied by the file of the first run, and the clock
  // could jump before the second skill had started.
  fs::remove(started);
  Command lost = rig.Dispatch(*ex, job("t-lost"));
  rig.cloud.Mode(R"({"lease":"refuse"})");
  // Writes to the same out as the first run, which is sound because that thread has been joined.
  std::thread run2([&] { out = ex->Execute(base::Context::WithTimeout({}, kScWait), lost); });
  ScJoin joined2{run2, release};
  ASSERT_TRUE(waitFor([&] { return fs::exists(started); }));
  // Set only once the skill is running. Any earlier, the clock would already be past the task's
  // expiry of 60 s during the steps before the skill.
  late = true;
  run2.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "shared_compute_lease_lost");
  auto all = rig.cloud.Transitions();
  // The caller and the cloud get different codes: Execute returns the lost lease, while the
  // transition reports a failed skill execution. Sequence 1 gives 2, 3 and then 4 for the failure.
  EXPECT_EQ(all.back(), "failed:4:shared_compute_skill_execution_failed");
  rig.ExpectNoTaskLeft();
}

// The whole path: the worker joins a real mosquitto with credentials (and the signing key)
// from the python3 credential service, advertises its key, and runs a command with a
// shared_compute_dispatch that paho publishes; the python cloud sees S+1, S+2, S+3 in order.
TEST(SharedComputeWorker, DispatchOverTheBrokerRunsThroughTheWorker) {
  ScRig rig;
  ASSERT_FALSE(rig.cloud.url.empty());
  auto started = base::testkit::MosquittoBroker::Start({.username = "sc-user", .password = "sc-pass"});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  // The credential service is told the broker's port, the login, the topic filter and the signing
  // key; the worker's config below has no signing key, so the key can only come from there.
  auto cred = ChildProcess::Start(
      "/usr/bin/python3", {ScTestdata("http_peer.py"), std::to_string(broker->port()), "sc-user", "sc-pass",
                           "veskshell/ENT-1/node-1/commands/+", rig.cloud.signing_key});
  ASSERT_TRUE(cred);
  auto line = cred->ReadStdoutLine(kScWait);
  ASSERT_TRUE(line && line->starts_with("listening "));
  // "listening " is 10 characters long, so what follows it is the port.
  const std::string credURL = "http://127.0.0.1:" + line->substr(10) + "/cred/good";

  // These are used by the state callback on the worker's thread, so they are declared before the
  // guard that joins that thread.
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  Config cfg{.EnterpriseCode = "ENT-1",
             .DesktopInstanceCode = "node-1",
             .MQTTCredentialURL = credURL,
             .CoreCredentialToken = "core-tok",
             .SharedComputeEnabled = true,
             .SharedComputeRuntimeDir = rig.Runtime().string(),
             .VeskCloudBaseURL = rig.cloud.url,
             .ReconnectInterval = 50ms,
             .ConnectionState = [&](std::string_view s, const base::Error*) {
               std::lock_guard lock(mu);
               if (s == "online") online = true;
               cv.notify_all();
             }};
  // The worker is given only the delegate; with SharedComputeEnabled it makes the shared-compute
  // executor itself and copies the key id into its config for the presence message.
  auto made = New(std::make_shared<MQTTSession>(), rig.delegate, cfg);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<Worker> w = *made;
  ASSERT_TRUE(w->shared);
  EXPECT_EQ(w->cfg.SharedComputeEncryptionKeyID, w->shared->KeyID());
  auto ctx = base::Context::WithCancel({});
  std::thread runner([&] { (void)RunForever(*w, ctx); });
  // Cancels before joining, since RunForever goes on until its context ends. It is declared after
  // the thread, so an ASSERT that leaves the test early also stops the worker.
  struct Join {
    base::Context& ctx;
    std::thread& t;
    ~Join() {
      ctx.Cancel();
      if (t.joinable()) t.join();
    }
  } join{ctx, runner};
  {
    // The command must not be published before the worker has reported that it is online.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kScWait, [&] { return online; }));
  }
  // Puts the script and the login in front of the given arguments; each call is a separate python
  // process.
  auto paho = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ScTestdata("paho_client.py"), "--auth", "sc-user:sc-pass"});
    return ChildProcess::Start("/usr/bin/python3", args);
  };
  // The presence advertises the node's key; the probe found no GPU tool and changed nothing.
  auto watch = paho({"watch", std::to_string(broker->port()), presenceTopic(w->cfg), "1"});
  ASSERT_TRUE(watch);
  ASSERT_EQ(watch->ReadStdoutLine(kScWait).value_or(""), "subscribed");
  auto presence = watch->ReadStdoutLine(kScWait).value_or("");
  EXPECT_NE(presence.find(R"("encryption_key_id":")" + w->shared->KeyID() + "\""), std::string::npos)
      << presence;
  EXPECT_NE(presence.find(R"("encryption_public_key":")" + w->shared->PublicKey() + "\""), std::string::npos)
      << presence;

  // Built by hand and not with rig.Dispatch, because here the raw JSON has to travel over the
  // broker and not a decoded Command.
  auto rs =
      rig.cloud.Call("POST", "/test/dispatch",
                     R"({"node_public":")" + w->shared->PublicKey() +
                         R"(","instance":"node-1","task_id":"t-mqtt","sequence":20,"skill_code":"sc.copy",)"
                         R"("inputs":[{"artifact_id":"in","text":"over mqtt"}],)"
                         R"("arguments":{"source":"shared-artifact://in"}})");
  ASSERT_TRUE(rs && rs->status == 200);
  // The cloud's answer is inserted exactly as received, so the signed dispatch is not written anew
  // on its way.
  const std::string command = R"({"schema":"veskcore.local_command.v1","local_run_id":"sc-run-1",)"
                              R"("enterprise_code":"ENT-1","skill_name":"shared.compute",)"
                              R"("shared_compute_dispatch":)" +
                              rs->body + "}";
  auto pub =
      paho({"publish", std::to_string(broker->port()), "veskshell/ENT-1/node-1/commands/sc", "1", command});
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->ReadStdoutLine(kScWait).value_or(""), "published");

  auto until = std::chrono::steady_clock::now() + kScWait;
  // The usage receipt is the signal that the task is over. In the direct run it already reports
  // the cleanup as completed, so the transitions, the upload and the empty directory can be
  // checked while the worker keeps running.
  while (rig.cloud.LogOf(std::string(kSharedComputeUsagePath)).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // The dispatch has sequence 20, so the three states are numbered 21, 22 and 23.
  EXPECT_EQ(rig.cloud.Transitions(),
            (std::vector<std::string>{"downloading:21:", "running:22:", "uploading:23:"}));
  auto uploads = rig.cloud.LogOf("/upload/");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].FindString("result_json")->find("over mqtt"), std::string::npos)
      << *uploads[0].FindString("result_json");
  rig.ExpectNoTaskLeft();
}

}  // namespace
}  // namespace veskcore::worker
