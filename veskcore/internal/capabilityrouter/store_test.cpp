/*
 * Runs Store in a temporary directory. Sync talks to a fake cloud, cache swaps are made to fail or
 * are killed part way, and Resolve, the loads and the provider binding read files that a sync, a
 * save or the test itself put there. Results are judged mostly by error codes and by what is on
 * disk: file modes, inode numbers and snapshots of both cache directories. The swap tests steer a
 * commit through CommitHooks, set either in this process, where they must be unset again, or in a
 * forked child that dies with them.
 */
#include "veskcore/internal/capabilityrouter/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/capabilityrouter/commit_hooks.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::capabilityrouter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;
using skillruntime::testing::ReadText;
using skillruntime::testing::TempDir;
using skillruntime::testing::WriteText;

std::string Fixture(const std::string& name) { return ReadText(fs::path(TESSIVA_TESTDATA_DIR) / name); }

// A fixture that does not parse records a failure under its name and yields a default value, so
// the test runs on. ASSERT_TRUE cannot be used here, because it returns without a value.
json::Value FixtureValue(const std::string& name) {
  auto v = json::Read(Fixture(name));
  EXPECT_TRUE(v) << name;
  return v ? *v : json::Value();
}

std::string Text(const json::Value& v) { return *json::Write(v); }

// The cloud's reply holding these profiles and projections.
std::string Reply(const json::Array& profiles, const json::Array& projections,
                  const json::Array& errors = {}) {
  json::Object data{{"profiles", profiles}, {"creation_experience_projections", projections}};
  // Left out when empty, so a reply built from two arguments has no application_errors field at
  // all.
  if (!errors.empty()) data.Set("application_errors", errors);
  return Text(json::Value(json::Object{{"code", 0}, {"data", data}}));
}

// The store takes its root from dir, so dir has to stay declared before it.
struct Fixture_ {
  TempDir dir;
  FakeCloud cloud;
  Store store{dir.path().string()};
  fs::path data() const { return dir.path() / "data"; }

  // Calling this again changes what later syncs receive, which is how a test follows a good reply
  // with a bad one. Inside the body, Answer::Json still names the testkit type, since lookup of a
  // name before :: passes over functions.
  void Answer(std::string body, int status = 200) {
    cloud.On("POST", std::string(kSyncRoute), Answer::Json(status, std::move(body)));
  }
  // The slash after the URL and the blanks around the enterprise and the token send every sync
  // through the trimming code. The user, instance and generation have to match projection.json, or
  // Sync refuses the projection as an identity mismatch.
  SyncOutcome Sync(std::string generation = "3") {
    return store.Sync(base::Context::Background(), cloud.url() + "/", " ent ", "desk-1", "u1", generation,
                      " tok ");
  }
  // Both directories as {name: content}.
  std::map<std::string, std::string> Snapshot() const {
    // Keys carry the directory name, as in "application_deployments/app.video.json", so files of
    // the same name in the two directories stay apart.
    std::map<std::string, std::string> out;
    for (const char* d : {"application_deployments", "shell_creation_experiences"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(data() / d, ec)) {
        out[std::string(d) + "/" + e.path().filename().string()] = ReadText(e.path());
      }
      // A directory that cannot be listed gets an entry of its own. An empty directory adds none,
      // so the two states never compare equal.
      if (ec) out[std::string(d)] = "<missing>";
    }
    return out;
  }
};

// The file is read anew on each call, so a test can edit the value it gets without touching
// another's.
json::Value Profile() { return FixtureValue("profile.json"); }
json::Value Projection() { return FixtureValue("projection.json"); }

// Two syncs of the same content: the first checks the request, the modes and the stored text, the
// second checks by inode number that the files were left alone. A replaced file would be a new one
// with another number, even with the same bytes.
TEST(CapabilityStoreSync, FirstSyncWritesBothSetsAndAnIdenticalOneWritesNothing) {
  Fixture_ fx;
  json::Value second = Profile();
  second.AsObject().Set("application_id", "app.audio");
  second.AsObject().Set("profile_id", "profile.audio");
  fx.Answer(Reply({second, Profile()}, {Projection()}));
  auto out = fx.Sync();
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(*out.result.applications, (std::vector<std::string>{"app.audio", "app.video"}));
  ASSERT_EQ(out.result.creation_experience_projections->size(), 1u);

  auto rq = fx.cloud.Requests("POST", std::string(kSyncRoute));
  ASSERT_EQ(rq.size(), 1u);
  // Compared as text, so the order of the fields in SyncBody counts, and both values must have
  // been trimmed.
  EXPECT_EQ(rq[0].body, R"({"enterprise_code":"ent","instance_code":"desk-1"})");
  EXPECT_EQ(rq[0].headers.Get("Authorization"), "Bearer tok");

  const fs::path deployments = fx.data() / "application_deployments";
  struct stat st {};
  ASSERT_EQ(::stat(deployments.c_str(), &st), 0);
  // The deployments directory may be listed by other users while the projections directory is
  // closed to them. The profile file itself is 0600, so an open directory does not make its
  // content readable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((fx.data() / "shell_creation_experiences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((deployments / "app.video.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string stored = ReadText(deployments / "app.video.json");
  EXPECT_EQ(stored.back(), '\n');
  // Stored profiles are indented by two spaces and end in a newline. A change of the writer's
  // layout would show up here first.
  EXPECT_NE(stored.find("\n  \"profile_id\": \"profile.video\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("veskcore.local_execution.v1"), std::string::npos);
  EXPECT_EQ(stored.find("gpu-gen"), std::string::npos);  // the projection, not the profile

  // Re-issued with only a later issue time: nothing is written, the cached time is kept.
  const ino_t before = st.st_ino;
  struct stat proj {};
  ASSERT_EQ(::stat((fx.data() / "shell_creation_experiences" / "app.video.json").c_str(), &proj), 0);
  json::Value reissued = Projection();
  reissued.AsObject().Set("issued_at", "2026-12-10T00:00:00Z");
  // The profiles come in the opposite order to the first reply, so an unchanged set has to be
  // recognised whatever order the cloud sends it in.
  fx.Answer(Reply({Profile(), second}, {reissued}));
  out = fx.Sync();
  ASSERT_TRUE(out.status) << out.status.error().text();
  // The reply said 10 December, the result says 1 December: Sync reports the projection it kept,
  // not the one it received.
  EXPECT_EQ(*(*out.result.creation_experience_projections)[0].issued_at.FormatRFC3339Nano(),
            "2026-12-01T00:00:00Z");
  struct stat after {};
  ASSERT_EQ(::stat((deployments / "app.video.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before);
  ASSERT_EQ(::stat((fx.data() / "shell_creation_experiences" / "app.video.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, proj.st_ino);
}

// Each case starts with a good sync, so there is something to lose, then sends one bad reply and
// compares both directories with the snapshot taken in between. Equal snapshots show that the
// refusal came before the caches were touched.
TEST(CapabilityStoreSync, RefusalsLeaveBothCachesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<std::string()> reply;
    int status;
    std::string generation, code;
  };
  // Both profiles are for app.video but have different profile ids, so the duplicate can only be
  // found by application id.
  auto spaced_dup = [] {
    json::Value p = Profile();
    p.AsObject().Set("application_id", "app.video");
    json::Value q = Profile();
    q.AsObject().Set("profile_id", "profile.other");
    return Reply({p, q}, {});
  };
  // The last four cases show when the cloud's msg becomes our error. "tenant_suspended" is passed
  // on. "Tenant Suspended" has capitals and a space, 161 letters are one more than the limit of
  // 160, and "oops" is not JSON, so these three end in the general bad-status code.
  const std::vector<Case> cases = {
      {"enterprise_mismatch",
       [] {
         json::Value p = Profile();
         // Differs from "ent" only in case: enterprise codes are compared exactly, unlike
         // application ids, which are folded first.
         p.AsObject().Set("enterprise_code", "ENT");
         return Reply({p}, {});
       },
       200, "3", "application_deployment_enterprise_mismatch"},
      {"duplicate_application", spaced_dup, 200, "3", "application_deployment_duplicate"},
      {"invalid_profile",
       [] {
         json::Value p = Profile();
         p.AsObject().Set("schema", "x");
         return Reply({p}, {});
       },
       200, "3", "deployment_profile_schema_unsupported"},
      {"generation_spaced",
       [] {
         json::Value p = Projection();
         // The trailing blank matters, because Sync trims the caller's generation but compares the
         // projection's as it stands.
         p.AsObject().Set("session_generation", "3 ");
         return Reply({Profile()}, {p});
       },
       200, "3", "shell_creation_experience_projection_identity_mismatch"},
      {"projection_not_authorized", [] { return Reply({}, {Projection()}); }, 200, "3",
       "shell_creation_experience_projection_application_not_authorized"},
      {"projection_duplicate",
       [] {
         return Reply({Profile()}, {Projection(), Projection()});
       },
       200, "3", "shell_creation_experience_projection_duplicate"},
      {"cloud_code", [] { return std::string(R"({"msg":"tenant_suspended"})"); }, 403, "3",
       "tenant_suspended"},
      {"cloud_text", [] { return std::string(R"({"msg":"Tenant Suspended"})"); }, 403, "3",
       "veskcloud_application_sync_bad_status"},
      {"cloud_long", [] { return R"({"msg":")" + std::string(161, 'a') + "\"}"; }, 500, "3",
       "veskcloud_application_sync_bad_status"},
      {"cloud_not_json", [] { return std::string("oops"); }, 502, "3",
       "veskcloud_application_sync_bad_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a new cloud for each case, so no case sees another's caches or answers.
    Fixture_ fx;
    fx.Answer(Reply({Profile()}, {Projection()}));
    ASSERT_TRUE(fx.Sync().status);
    auto before = fx.Snapshot();
    fx.Answer(c.reply(), c.status);
    auto out = fx.Sync(c.generation);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), c.code);
    // The status is filled in only when the HTTP status itself was the reason. A refusal over the
    // content of a 200 reply leaves it at 0.
    EXPECT_EQ(out.result.http_status, c.status == 200 ? 0 : c.status);
    EXPECT_EQ(fx.Snapshot(), before);
  }
}

TEST(CapabilityStoreSync, EmptyRepliesBlankIdentityAndStrayFiles) {
  Fixture_ fx;
  // A blank enterprise code counts as success with nothing to do: no request goes out and not even
  // the data directory is made.
  auto blank = fx.store.Sync(base::Context::Background(), fx.cloud.url(), " ", "d", "u", "g", "");
  EXPECT_TRUE(blank.status);
  EXPECT_EQ(fx.cloud.Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(fx.data()));
  // The enterprise is set this time, so the check of the URL is reached.
  auto no_url = fx.store.Sync(base::Context::Background(), " ", "ent", "d", "u", "g", "");
  EXPECT_EQ(no_url.status.error().text(), "veskcloud_base_url_not_configured");

  // A reply without data decodes to empty lists. That is a valid state, and both directories are
  // still created for it.
  fx.Answer(R"({"code":0})");
  ASSERT_TRUE(fx.Sync().status);
  EXPECT_TRUE(fs::is_directory(fx.data() / "application_deployments"));
  EXPECT_TRUE(fs::is_empty(fx.data() / "shell_creation_experiences"));

  fx.Answer(Reply({Profile()}, {}));
  ASSERT_TRUE(fx.Sync().status);
  // The next reply is the same as the last one, yet the stray file has to go: a directory with an
  // extra entry does not count as unchanged.
  WriteText(fx.data() / "application_deployments" / "stray.txt", "x");
  ASSERT_TRUE(fx.Sync().status);
  EXPECT_FALSE(fs::exists(fx.data() / "application_deployments" / "stray.txt"));
  EXPECT_TRUE(fs::exists(fx.data() / "application_deployments" / "app.video.json"));

  // Invalidation empties both and leaves them in place.
  ASSERT_TRUE(fx.store.Invalidate());
  EXPECT_TRUE(fs::is_empty(fx.data() / "application_deployments"));
  EXPECT_TRUE(fs::is_empty(fx.data() / "shell_creation_experiences"));
}

// The swap of a first set {A} for a second set {B}: after a failure or a kill at any step,
// the caches hold either the whole old pair or the whole new pair.
struct SwapFixture {
  TempDir dir;
  Store store{dir.path().string()};
  std::vector<application::DeploymentProfile> old_profiles, new_profiles;
  std::vector<application::ShellCreationExperienceProjection> old_projections, new_projections;
  std::map<std::string, std::string> old_files, new_files;

  SwapFixture() {
    // Both the profile and the projection are changed for the new set. If one of them stayed the
    // same, its directory would look alike before and after, and a mixed pair could pass for a
    // whole one.
    auto profile = json::Decode<application::DeploymentProfile>(Fixture("profile.json"));
    auto projection =
        json::Decode<application::ShellCreationExperienceProjection>(Fixture("projection.json"));
    old_profiles = {*profile};
    old_projections = {*projection};
    auto changed = *profile;
    changed.profile_id = "profile.video.v2";
    new_profiles = {changed};
    auto changed_projection = *projection;
    changed_projection.projection_id = "proj-2";
    new_projections = {changed_projection};
    // The new set is written first only to record its files. The old set then replaces it, so each
    // test starts with the old pair on disk.
    EXPECT_TRUE(store.replaceApplicationSyncCaches(new_profiles, new_projections));
    new_files = Files();
    EXPECT_TRUE(store.replaceApplicationSyncCaches(old_profiles, old_projections));
    old_files = Files();
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const char* d : {"application_deployments", "shell_creation_experiences"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(store.dataDir() / d, ec))
        out[std::string(d) + "/" + e.path().filename().string()] = ReadText(e.path());
      // Marks a directory that is gone, which is what a kill between the two renames leaves
      // behind.
      if (ec) out[d] = "<missing>";
    }
    return out;
  }
  // Counts the working folders of swaps, which hold staged/, backup/ and commit.json. This listing
  // throws when the data directory does not exist, but the constructor's two swaps have already
  // made it.
  size_t TransactionDirs() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(store.dataDir()))
      if (e.path().filename().string().starts_with(".application-sync-")) ++n;
    return n;
  }
};

// Failing on the second directory is the harder case: the first one has been replaced by then, so
// the swap has to undo a finished step as well as the failed one.
TEST(CapabilityStoreSwap, FailedRenameRestoresTheOldPair) {
  for (std::string failing : {"application_deployments", "shell_creation_experiences"}) {
    SCOPED_TRACE(failing);
    SwapFixture fx;
    CommitHooks hooks;
    // The hook stands in for the rename, so it has to do the real one itself for every path it
    // does not refuse. Only moves out of staged/ match, which leaves moves to or from backup/
    // working.
    hooks.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if (from.parent_path().filename() == "staged" && from.filename() == failing) {
        ec = std::make_error_code(std::errc::permission_denied);
        return;
      }
      fs::rename(from, to, ec);
    };
    SetCommitHooksForTesting(&hooks);
    auto st = fx.store.replaceApplicationSyncCaches(fx.new_profiles, fx.new_projections);
    // Unset before the first ASSERT, which may leave the function: hooks is a local, and the
    // pointer must not outlive it.
    SetCommitHooksForTesting(nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("application_cache_rename_failed"), std::string::npos);
    EXPECT_EQ(fx.Files(), fx.old_files);
    EXPECT_EQ(fx.TransactionDirs(), 0u);
  }
}

// A forked child runs the swap and is killed just before the named step, then the parent recovers
// on the same directory. SIGKILL leaves the child no chance to tidy up, so the parent finds
// exactly what had reached the disk.
TEST(CapabilityStoreSwap, KillAtAnyStepLeavesOneWholePairAfterRecovery) {
  const std::vector<std::string> steps = {"stage",
                                          "journal",
                                          "move:application_deployments",
                                          "install:application_deployments",
                                          "move:shell_creation_experiences",
                                          "install:shell_creation_experiences",
                                          "done",
                                          "cleanup"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    SwapFixture fx;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test. Both SIGKILL and _exit skip destructors, so its
    // copy of the fixture cannot remove the directory that the parent still needs.
    if (pid == 0) {
      CommitHooks hooks;
      hooks.before_step = [&](std::string_view s) {
        if (s == step) ::raise(SIGKILL);
      };
      SetCommitHooksForTesting(&hooks);
      (void)fx.store.replaceApplicationSyncCaches(fx.new_profiles, fx.new_projections);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit with 3 fails here, which catches a step name in the list that the swap no longer
    // announces.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    // True for every step: the folder exists before "stage" is announced, and it is still there
    // when "cleanup" is.
    EXPECT_EQ(fx.TransactionDirs(), 1u);
    ASSERT_TRUE(fx.store.RecoverInterruptedCommits());
    auto files = fx.Files();
    // Which pair survives depends on how far the swap got, so both are accepted. A mix of old and
    // new, or a missing directory, equals neither.
    EXPECT_TRUE(files == fx.old_files || files == fx.new_files);
    // A swap that finished keeps its new pair; the killed run's folder is gone either way.
    if (step == "cleanup") {
      EXPECT_EQ(files, fx.new_files);
    }
    EXPECT_EQ(fx.TransactionDirs(), 0u);
    // And the next swap still works from there.
    ASSERT_TRUE(fx.store.replaceApplicationSyncCaches(fx.new_profiles, fx.new_projections));
    EXPECT_EQ(fx.Files(), fx.new_files);
  }
}

// Many killed syncs leave no more folders than one: each recovery takes the last one's.
TEST(CapabilityStoreSwap, KilledSyncsLeaveTheirFoldersBounded) {
  SwapFixture fx;
  for (int i = 0; i < 6; ++i) {
    // A set equal to the cached one is not written again, so its child would never reach the kill
    // and would exit with 3. Reading the disk picks the other set whatever the last run left.
    const bool to_new = fx.Files() == fx.old_files;  // every sync changes the pair
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CommitHooks hooks;
      hooks.before_step = [&](std::string_view s) {
        // Run 0 dies at "cleanup" with the new pair in place, so run 1 goes for the old pair. It
        // dies at "journal", before anything moves, so run 2 tries the old pair again and this
        // time installs it.
        if (s == (i % 2 ? "journal" : "cleanup")) ::raise(SIGKILL);
      };
      SetCommitHooksForTesting(&hooks);
      (void)fx.store.replaceApplicationSyncCaches(to_new ? fx.new_profiles : fx.old_profiles,
                                                  to_new ? fx.new_projections : fx.old_projections);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The next sync recovers first: at most the one folder of the run just killed is left.
    EXPECT_LE(fx.TransactionDirs(), 1u);
  }
  // No sync follows the last kill, so its folder is taken away by an explicit recovery.
  ASSERT_TRUE(fx.store.RecoverInterruptedCommits());
  EXPECT_EQ(fx.TransactionDirs(), 0u);
}

// Between the two renames of one directory (the old one in backup/, the new one still
// staged), with or without the journal: recovery puts a whole pair back in place.
TEST(CapabilityStoreSwap, HalfMovedDirectoryIsPutBack) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "no journal");
    SwapFixture fx;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CommitHooks hooks;
      hooks.before_step = [](std::string_view s) {
        // This step comes right after the move to backup/, so the deployments directory is absent
        // when the child dies, as the parent checks below.
        if (s == "install:application_deployments") ::raise(SIGKILL);
      };
      SetCommitHooksForTesting(&hooks);
      (void)fx.store.replaceApplicationSyncCaches(fx.new_profiles, fx.new_projections);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(fx.store.dataDir() / "application_deployments"));
    // Without commit.json, recovery has only the folders themselves to go by, and the same result
    // is expected of it.
    if (!journal) {
      for (const auto& e : fs::directory_iterator(fx.store.dataDir()))
        if (e.path().filename().string().starts_with(".application-sync-"))
          fs::remove(e.path() / "commit.json");
    }
    ASSERT_TRUE(fx.store.RecoverInterruptedCommits());
    // Neither new directory had been installed, so only the old pair can be the right answer here,
    // unlike in the test of all steps.
    EXPECT_EQ(fx.Files(), fx.old_files);
    EXPECT_EQ(fx.TransactionDirs(), 0u);
  }
}

TEST(CapabilityStoreResolve, SaveLoadResolveAndNames) {
  TempDir dir;
  Store store{dir.path().string()};
  auto profile = json::Decode<application::DeploymentProfile>(Fixture("profile.json"));
  ASSERT_TRUE(profile);
  ASSERT_TRUE(store.Save(*profile));
  // The blanks around the id are trimmed before the file is looked up.
  auto loaded = store.Load(" app.video ");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(application::Items(loaded->providers).size(), 1u);

  auto plan = store.Resolve({.application_id = " app.video ", .capability_code = "video.generate"}, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();
  // The plan repeats the id as the caller wrote it, blanks included, although the lookup used the
  // trimmed one.
  EXPECT_EQ(plan->application_id, " app.video ");
  EXPECT_EQ(plan->strategy, "fixed");
  EXPECT_EQ(plan->adapter_ref, "adapter.video");
  EXPECT_EQ(plan->provider_policy_hash.substr(0, 7), "sha256:");
  auto text = json::Encode(*plan);
  EXPECT_EQ(text->find("\"used_fallback\""), std::string::npos);

  struct Case {
    ResolveRequest rq;
    std::string code;
  };
  // The id becomes a file name, so a slash or a double dot gives application_id_invalid, not the
  // not-found error of an id that is well formed but unknown. The last case names the missing
  // capability after the colon.
  const std::vector<Case> cases = {
      {{.application_id = " ", .capability_code = "video.generate"},
       "capability_resolution_identity_required"},
      {{.application_id = "a/b", .capability_code = "c"}, "application_id_invalid"},
      {{.application_id = "a..b", .capability_code = "c"}, "application_id_invalid"},
      {{.application_id = "missing", .capability_code = "c"}, "application_deployment_not_found"},
      {{.application_id = "app.video", .capability_code = "video.upscale"},
       "routing_policy_not_found:video.upscale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = store.Resolve(c.rq, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.code);
  }
  EXPECT_EQ(store.Save(application::DeploymentProfile{}).error().text(),
            "deployment_profile_schema_unsupported");
  // Valid in all but its id, so Save has to check the name as well as the profile.
  auto bad_name = *profile;
  bad_name.application_id = "a/b";
  EXPECT_FALSE(store.Save(bad_name));

  // A cached profile (written by hand) whose hash is a number, on a GPU route.
  json::Value v = Profile();
  // A hash that is not a string is treated as absent: the plan still resolves, with the field left
  // empty.
  v.AsObject().Set("metadata", json::Object{{"provider_policy_hash", 7}});
  // The lookup goes by file name, so this profile resolves as app.gpu although its own
  // application_id still says app.video.
  WriteText(store.dataDir() / "application_deployments" / "app.gpu.json", Text(v));
  plan = store.Resolve({.application_id = "app.gpu", .capability_code = "video.generate"}, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->provider_policy_hash.empty());
  // For app.video the same capability had no policy at all, because Save stores a projection
  // without it. This file was written whole, so the route is found and then refused for not being
  // local.
  auto remote = store.Resolve({.application_id = "app.gpu", .capability_code = "video.upscale"}, nullptr);
  EXPECT_EQ(remote.error().text(), "capability_route_not_local");
  // A file that exists but does not parse is told apart from one that is missing.
  WriteText(store.dataDir() / "application_deployments" / "app.broken.json", "{");
  EXPECT_EQ(store.Load("app.broken").error().text(), "application_deployment_invalid_json");
}

TEST(CapabilityStoreProjection, StrictLoadsAndBindingGuard) {
  TempDir dir;
  Store store{dir.path().string()};
  const fs::path file = store.dataDir() / "shell_creation_experiences" / "app.video.json";
  json::Value extra = Projection();
  // A projection with a field its record does not know is refused, not read with the field
  // ignored.
  extra.AsObject().Set("surprise", 1);
  WriteText(file, Text(extra));
  EXPECT_EQ(store.LoadCreationExperienceProjection("app.video").error().text(),
            "shell_creation_experience_projection_invalid_json");
  // Two complete objects in a row: text after the first value makes the file invalid, even though
  // that first value is fine.
  WriteText(file, Text(Projection()) + Text(Projection()));
  EXPECT_EQ(store.LoadCreationExperienceProjection("app.video").error().text(),
            "shell_creation_experience_projection_invalid_json");
  EXPECT_EQ(store.LoadCreationExperienceProjection("app.none").error().text(),
            "shell_creation_experience_projection_not_found");

  auto projection = json::Decode<application::ShellCreationExperienceProjection>(Fixture("projection.json"));
  ASSERT_TRUE(store.SaveCreationExperienceProjection(*projection));
  auto profile = json::Decode<application::DeploymentProfile>(Fixture("profile.json"));
  ASSERT_TRUE(store.Save(*profile));

  LocalProviderBindingRequest rq;
  rq.ApplicationID = "app.video";
  // The reference is taken from the same projection that was just saved, so the request and the
  // cache agree.
  rq.ProjectionRef = projection->Ref();
  rq.RequirementID = "req";
  rq.BusinessActionRef = "act";
  rq.Requirement = {"video.generate", "render", true};
  rq.AdminPolicy = application::Items(profile->provider_selection_policies)[0];
  rq.InteractionPolicy = {"video.generate", "", "use_admin_default"};
  // Reports whatever it is asked about as ready, with the provider, target and capability copied
  // from the question so that the observation fits it.
  auto observer = [](const application::ExecutionTarget& t, const application::Provider& p,
                     const application::CapabilityRequirement& r) {
    return base::Result<application::ProviderReadinessObservation>(
        application::ProviderReadinessObservation{p.provider_id, t.target_id, r.code, "ready", "obs-1", {}});
  };
  auto bound = store.ResolveLocalProviderBinding(rq, observer);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->resolution_authority, "core_local");
  EXPECT_EQ(bound->provider_ref, "local-gen");

  // An expired cached projection is reported as the policy projection, not as the expiry.
  json::Value expired = Projection();
  // Both times are moved, so the projection still expires after it was issued, but the whole
  // window lies in the past.
  expired.AsObject().Set("issued_at", "2020-01-01T00:00:00Z");
  expired.AsObject().Set("expires_at", "2020-02-01T00:00:00Z");
  WriteText(file, Text(expired));
  bound = store.ResolveLocalProviderBinding(rq, observer);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "local_provider_policy_projection_invalid");
}

}  // namespace
}  // namespace veskcore::capabilityrouter
