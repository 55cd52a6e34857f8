/*
 * Drives the snapshot store against a real JSON file in a temporary directory and checks what it
 * returns, what it writes and what a second store reads back from the same path. Envelopes are
 * assembled as JSON text from a few fields, installed or written straight into the file, and then
 * looked up by version. Errors are compared as text, with the empty string meaning success.
 * Several tests delete the file before a call, so that its presence afterwards tells whether that
 * call wrote. Reopening the path stands in for a restart, since the new store knows nothing but
 * the file.
 */
#include "veskcore/internal/workflowsnapshot/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/workflowsnapshot/store_testing.h"

namespace veskcore::workflowsnapshot {
namespace {

namespace fs = std::filesystem;
using workflow::WorkflowSnapshotPin;
using workflow::WorkflowSnapshotUpdate;

// The defaults together make an envelope the store accepts, so a test names just the field it
// varies. Designated initializers must follow this order: {.version = 2, .schema = "x"} compiles
// because version is declared before schema.
struct EnvelopeFields {
  std::string id = "wf-a";
  int64_t version = 1;
  std::string owner = "user-1";
  std::string name = "W";
  std::string schema = "tessiva.workflow_snapshot_envelope.v1";
};

// The id and version go into both the envelope and its definition, which keeps the two in
// agreement. The hash is built from the version alone: version 3 gives "sha256:3", and changing
// the name leaves it as it was. Values are pasted in unescaped, so a quote or backslash in a field
// would break the JSON.
std::string EnvelopeText(const EnvelopeFields& s) {
  const std::string v = std::to_string(s.version);
  return R"({"schema":")" + s.schema + R"(","enterprise_code":"ent-1","owner_user_id":")" + s.owner +
         R"(","workflow_id":")" + s.id + R"(","version":)" + v + R"(,"content_hash":"sha256:)" + v +
         R"(","definition":{"schema":"tessiva.workflow_definition.v1","workflow_id":")" + s.id +
         R"(","version":)" + v + R"(,"name":")" + s.name +
         R"(","scope":"personal","revision":1,"status":"draft","entry_node_id":"s",)"
         R"("nodes":[{"id":"s","type":"start","name":"S"},{"id":"e","type":"end","name":"E"}],)"
         R"("edges":[{"id":"e1","source":"s","target":"e"}]},)"
         R"("published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
}

// The store's file key as it appears in the file's JSON text.
std::string FileKey(std::string_view id, int64_t version) {
  return std::string(id) + "\\u0000" + std::to_string(version);
}

// The hash "sha256:x" differs from every hash EnvelopeText makes, so a pin that an install clears
// was matched by version and not by hash.
WorkflowSnapshotUpdate Update(std::string id, int64_t version) {
  return testing::SnapshotUpdate(std::move(id), version, "n-" + std::to_string(version), "sha256:x");
}

// Creates the parent directories first, since the fixture's path lies in folders that do not exist
// yet. The stream is a temporary, closed at the end of the statement, so the text is in the file
// before a store opens it.
void WriteText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Maps success to "", which lets one EXPECT_EQ check either outcome and print the error text when
// it differs.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// GoogleTest builds a new fixture for each test, so no file carries over between tests. dir_ must
// stay declared before path_, whose initializer calls it.
class SnapshotStore : public ::testing::Test {
 protected:
  base::testkit::TempDir dir_{"snapstore"};
  std::string path_ = dir_.File("data/workflow_snapshots/ent-1/user-1.json");

  // Uses EXPECT because ASSERT needs a function returning void; a failed open therefore yields a
  // null pointer. Each call makes a separate store with its own memory, even while an earlier one
  // is alive.
  std::unique_ptr<Store> Open() {
    auto store = Store::New(path_);
    EXPECT_TRUE(store) << ErrText(store);
    return store ? std::move(*store) : nullptr;
  }
  // A failed ASSERT here leaves this helper, not the calling test, which goes on with its next
  // line.
  void InstallOk(Store& store, const EnvelopeFields& fields) {
    auto r = store.InstallJSON(EnvelopeText(fields), "n", "desk-1", {});
    ASSERT_TRUE(r) << ErrText(r);
  }
  // Returns "" when the version is current and the error code otherwise.
  std::string CurrentCode(const Store& store, int64_t version) {
    return ErrText(store.RequireCurrent({"wf-a", version, ""}));
  }
};

TEST_F(SnapshotStore, OpeningRefusesBadFiles) {
  const std::string good = EnvelopeText({});
  const std::string k1 = FileKey("wf-a", 1);
  // Expected texts append the NUL as a char, because a literal with "\0" inside would be cut there
  // when turned into std::string. The identity case files a version 1 envelope under the key for
  // version 2. The two pending cases differ in what is wrong: a key that is not the pin's workflow
  // id, and a version of 0.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"not json", "workflow_snapshot_store_invalid_json"},
      {R"({"snapshots":5})", "workflow_snapshot_store_invalid_json"},
      {R"({"snapshots":null})", "workflow_snapshot_store_snapshots_required"},
      {R"({"latest":{}})", "workflow_snapshot_store_snapshots_required"},
      {R"({"snapshots":{"k":"text"}})", "workflow_snapshot_store_entry_invalid:k"},
      {R"({"snapshots":{")" + FileKey("wf-a", 2) + R"(":)" + good + "}}",
       std::string("workflow_snapshot_store_entry_identity_invalid:wf-a") + '\0' + "2"},
      {R"({"snapshots":{")" + k1 + R"(":)" + EnvelopeText({.schema = "x"}) + "}}",
       std::string("workflow_snapshot_store_entry_invalid:wf-a") + '\0' +
           "1:workflow_snapshot_envelope_schema_invalid"},
      {R"({"snapshots":{")" + k1 + R"(":)" + good + R"(},"latest":{"wf-a":2}})",
       "workflow_snapshot_store_latest_missing:wf-a"},
      {R"({"snapshots":{},"pending":{"other":{"workflow_id":"wf-a","version":3,"content_hash":""}}})",
       "workflow_snapshot_store_pending_invalid:other"},
      {R"({"snapshots":{},"pending":{"wf-a":{"workflow_id":"wf-a","version":0,"content_hash":""}}})",
       "workflow_snapshot_store_pending_invalid:wf-a"},
  };
  for (const auto& c : cases) {
    WriteText(path_, c.file);
    auto store = Store::New(path_);
    EXPECT_EQ(ErrText(store), c.want) << c.file;
  }
  EXPECT_EQ(ErrText(Store::New("   ")), "workflow_snapshot_store_path_required");
  // The last case left a regular file here, and a directory of the same name cannot be created
  // until it is gone.
  fs::remove(path_);
  fs::create_directories(path_);  // a directory cannot be read as the file
  EXPECT_TRUE(ErrText(Store::New(path_)).starts_with("file_read_failed"));
}

// Neither opening nor a failed lookup may create the file.
TEST_F(SnapshotStore, MissingFileIsEmptyAndWritesNothing) {
  auto store = Open();
  EXPECT_EQ(ErrText(store->Get("wf-a", 0)), "workflow_snapshot_not_installed");
  EXPECT_EQ(CurrentCode(*store, 1), "workflow_snapshot_not_installed");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SnapshotStore, InstallRoundTripsThroughARestart) {
  // The offset is there to show conversion to UTC: 10:00:00.500 at +08:00 is 02:00:00.5Z, with the
  // trailing zeros of the fraction dropped.
  const auto at = *base::ParseRFC3339("2026-12-02T10:00:00.500+08:00");
  {
    // The inner scope destroys this store, so the lookups after it rest on the file alone.
    auto store = Open();
    auto r = store->InstallJSON(EnvelopeText({}), " n-1 ", " desk-1 ", at);
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->schema, "tessiva.workflow_snapshot_install_receipt.v1");
    EXPECT_EQ(r->notification_id, "n-1");
    EXPECT_EQ(r->instance_code, "desk-1");
    EXPECT_EQ(r->enterprise_code, "ent-1");
    EXPECT_EQ(r->owner_user_id, "user-1");
    EXPECT_EQ(r->workflow_id, "wf-a");
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->content_hash, "sha256:1");
    EXPECT_EQ(r->status, "installed");
    EXPECT_EQ(*r->installed_at.FormatRFC3339Nano(), "2026-12-02T02:00:00.5Z");
    EXPECT_TRUE(workflow::ValidateWorkflowSnapshotInstallReceipt(*r));
  }
  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text);
  // Pins the written layout: two-space indents, snapshots before latest, a closing newline, and no
  // pending member while nothing is pending.
  EXPECT_TRUE(text->starts_with("{\n  \"snapshots\": {\n    \"" + FileKey("wf-a", 1) + "\": {")) << *text;
  EXPECT_NE(text->find("\n  \"latest\": {\n    \"wf-a\": 1\n  }\n}\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("pending"), std::string::npos);
  // Compared for equality, so any group or other permission bit on the file or its directory fails
  // the test.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto store = Open();
  auto env = store->Get(" wf-a ", 0);
  ASSERT_TRUE(env) << ErrText(env);
  EXPECT_EQ(env->definition.name, "W");
  EXPECT_EQ(env->content_hash, "sha256:1");
  auto def = store->RequireCurrent({"wf-a", 1, "ignored"});
  ASSERT_TRUE(def) << ErrText(def);
  EXPECT_EQ(def->workflow_id, "wf-a");

  // The same envelope again: already installed, and the file is still rewritten.
  fs::remove(path_);
  auto again = store->InstallJSON(EnvelopeText({}), "", "desk-1", {});
  ASSERT_TRUE(again) << ErrText(again);
  EXPECT_EQ(again->status, "already_installed");
  // The call passed a zero time, so a non-zero one here shows that the store filled in the clock.
  EXPECT_FALSE(again->installed_at.IsZero());
  EXPECT_TRUE(fs::exists(path_));
  // A changed definition under the same version replaces the stored one.
  auto changed = store->InstallJSON(EnvelopeText({.name = "W2"}), "", "desk-1", {});
  // The hash is still "sha256:1" because the version did not change. The status "installed"
  // therefore has to come from comparing the definitions.
  ASSERT_TRUE(changed) << ErrText(changed);
  EXPECT_EQ(changed->status, "installed");
  EXPECT_EQ(Open()->Get("wf-a", 1)->definition.name, "W2");
}

// Whatever an install accepted must open again after a restart: a store that cannot be
// opened keeps every workflow of the user from starting.
TEST_F(SnapshotStore, EveryInstalledEnvelopeOpensAgain) {
  // The deepest envelope a pull reply can carry ({"data": envelope} read at the default
  // depth); its metadata sits three levels down (envelope, definition, metadata).
  const size_t arrays = base::json::kDefaultMaxDepth - 1 - 3;
  // Nests exactly `arrays` levels: with 3 it would be "[[" + "[]" + "]]", that is "[[[]]]". The
  // file holds an envelope under "snapshots" and its key, one level deeper than under "data", so
  // reading the file back needs more than the default depth.
  const std::string deep =
      R"("metadata":{"x":)" + std::string(arrays - 1, '[') + "[]" + std::string(arrays - 1, ']') + "},";
  struct Case {
    std::string name;
    EnvelopeFields fields;
    std::string definition_members;
  } cases[] = {
      {"deepest accepted metadata", {}, deep},
      {"invalid UTF-8 in the name", {.name = "W\xff"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    std::string text = EnvelopeText(c.fields);
    const std::string at = R"("definition":{)";
    // Inserts right after the definition's opening brace; the comma ending `deep` joins it to the
    // next member, and an empty string changes nothing.
    text.insert(text.find(at) + at.size(), c.definition_members);
    // Proves the input itself is readable when wrapped as a reply, so a later failure points to
    // the store.
    ASSERT_TRUE(base::json::Read(R"({"data":)" + text + "}"));
    {
      auto store = Open();
      auto r = store->InstallJSON(text, "n", "desk-1", {});
      ASSERT_TRUE(r) << ErrText(r);
    }
    auto reopened = Store::New(path_);
    EXPECT_TRUE(reopened) << ErrText(reopened);
    if (reopened) {
      EXPECT_EQ(ErrText((*reopened)->RequireCurrent({"wf-a", 1, ""})), "");
    }
  }
}

TEST_F(SnapshotStore, InstallRefusesBadInputAndChangesNothing) {
  auto store = Open();
  InstallOk(*store, {});
  // Kept to compare byte for byte after the refused installs, none of which may touch the file.
  const std::string before = *base::ReadFile(path_);
  EXPECT_EQ(ErrText(store->InstallJSON("{", "", "desk-1", {})), "workflow_snapshot_envelope_invalid_json");
  EXPECT_EQ(ErrText(store->InstallJSON(EnvelopeText({.version = 2, .schema = "x"}), "", "desk-1", {})),
            "workflow_snapshot_envelope_schema_invalid");
  EXPECT_EQ(ErrText(store->InstallJSON(EnvelopeText({.version = 2}), "", "  ", {})),
            "workflow_snapshot_instance_code_required");
  // Same workflow and version as the installed envelope but another owner. The name "X" would show
  // up below if the stored copy had been replaced.
  EXPECT_EQ(ErrText(store->InstallJSON(EnvelopeText({.owner = "user-2", .name = "X"}), "", "desk-1", {})),
            "workflow_snapshot_identity_mismatch");
  EXPECT_EQ(store->Get("wf-a", 1)->owner_user_id, "user-1");
  EXPECT_EQ(store->Get("wf-a", 1)->definition.name, "W");
  EXPECT_EQ(ErrText(store->Get("wf-a", 2)), "workflow_snapshot_not_installed");
  EXPECT_EQ(*base::ReadFile(path_), before);
  // The pin is checked before any lookup, so a blank id or version 0 gets its own code. Get, in
  // contrast, reads 0 as the latest version.
  EXPECT_EQ(ErrText(store->Require({" ", 1, ""})), "workflow_snapshot_workflow_id_required");
  EXPECT_EQ(ErrText(store->RequireCurrent({"wf-a", 0, ""})), "workflow_snapshot_version_required");
}

TEST_F(SnapshotStore, OlderVersionsStayReadableButStale) {
  auto store = Open();
  InstallOk(*store, {.version = 5});
  // Installing 2 after 5 adds it without moving the latest version back.
  InstallOk(*store, {.version = 2});
  EXPECT_EQ(store->Get("wf-a", 0)->version, 5);
  EXPECT_EQ(store->Get("wf-a", 2)->version, 2);
  EXPECT_TRUE(store->Require({"wf-a", 2, ""}));
  EXPECT_EQ(CurrentCode(*store, 2), "workflow_snapshot_version_stale");
  // Version 6 is above the latest, yet with no update pending it is reported as stale too.
  EXPECT_EQ(CurrentCode(*store, 6), "workflow_snapshot_version_stale");
  EXPECT_EQ(CurrentCode(*store, 5), "");
}

TEST_F(SnapshotStore, PendingPinFollowsUpdatesAndInstalls) {
  auto store = Open();
  InstallOk(*store, {.version = 3});
  ASSERT_TRUE(store->Invalidate(Update("wf-a", 5)));
  // With 3 current and 5 pending, every version from 3 to 5 asks for the update, including 4,
  // which is neither installed nor announced. Version 6 lies past the pin and is stale.
  for (int64_t v : {3, 4, 5}) EXPECT_EQ(CurrentCode(*store, v), "workflow_snapshot_update_required") << v;
  EXPECT_EQ(CurrentCode(*store, 6), "workflow_snapshot_version_stale");
  EXPECT_NE(base::ReadFile(path_)->find("\"pending\""), std::string::npos);

  // Neither a lower announced version nor one below current writes anything.
  fs::remove(path_);
  ASSERT_TRUE(store->Invalidate(Update("wf-a", 4)));
  ASSERT_TRUE(store->Invalidate(Update("wf-a", 2)));
  EXPECT_FALSE(fs::exists(path_));
  // Shows the pin stayed at 5: had the update for 4 lowered it, version 5 would now be stale.
  EXPECT_EQ(CurrentCode(*store, 5), "workflow_snapshot_update_required");

  // The pending pin survives a restart.
  InstallOk(*store, {.version = 1});
  EXPECT_EQ(CurrentCode(*Open(), 4), "workflow_snapshot_update_required");

  // Reaching the pinned version removes the pin and makes 5 current, which turns 3 from needing an
  // update into stale.
  InstallOk(*store, {.version = 5});
  EXPECT_EQ(CurrentCode(*store, 5), "");
  EXPECT_EQ(CurrentCode(*store, 3), "workflow_snapshot_version_stale");
  EXPECT_EQ(base::ReadFile(path_)->find("\"pending\""), std::string::npos);

  // An update for exactly the current version writes only when it clears a pin.
  fs::remove(path_);
  ASSERT_TRUE(store->Invalidate(Update("wf-a", 5)));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(ErrText(store->Invalidate(Update("wf-a", 0))), "workflow_snapshot_version_required");
}

// The file is written by hand because installing version 3 would itself clear a pin at 3. A
// leftover pin blocks even the version it names until an update for that version arrives.
TEST_F(SnapshotStore, UpdateForCurrentClearsALeftoverPin) {
  WriteText(
      path_,
      R"({"snapshots":{")" + FileKey("wf-a", 3) + R"(":)" + EnvelopeText({.version = 3}) +
          R"(},"latest":{"wf-a":3},"pending":{"wf-a":{"workflow_id":"wf-a","version":3,"content_hash":""}}})");
  auto store = Open();
  EXPECT_EQ(CurrentCode(*store, 3), "workflow_snapshot_update_required");
  ASSERT_TRUE(store->Invalidate(Update("wf-a", 3)));
  EXPECT_EQ(CurrentCode(*store, 3), "");
  // Read through a new store, to show that the clearing reached the file as well as memory.
  EXPECT_EQ(CurrentCode(*Open(), 3), "");
}

TEST_F(SnapshotStore, LatestIsRebuiltWhenAbsentAndUsedAsReadWhenEmpty) {
  const std::string snaps = R"({")" + FileKey("wf-a", 2) + R"(":)" + EnvelopeText({.version = 2}) + R"(,")" +
                            FileKey("wf-a", 7) + R"(":)" + EnvelopeText({.version = 7}) + "}";
  // A null latest is rebuilt from the snapshots by taking the highest version, 7 of 2 and 7. The
  // install of another workflow then writes the rebuilt entry out.
  WriteText(path_, R"({"snapshots":)" + snaps + R"(,"latest":null})");
  {
    auto store = Open();
    EXPECT_EQ(store->Get("wf-a", 0)->version, 7);
    InstallOk(*store, {.id = "wf-b"});
    EXPECT_NE(base::ReadFile(path_)->find("\"wf-a\": 7"), std::string::npos);
  }
  WriteText(path_, R"({"snapshots":)" + snaps + R"(,"latest":{}})");
  auto store = Open();
  // An empty latest object is taken as it stands: the workflow has no current version, though both
  // envelopes can still be fetched by number.
  EXPECT_EQ(CurrentCode(*store, 7), "workflow_snapshot_not_installed");
  EXPECT_EQ(ErrText(store->Get("wf-a", 0)), "workflow_snapshot_not_installed");
  EXPECT_EQ(store->Get("wf-a", 2)->version, 2);
  EXPECT_EQ(store->Get("wf-a", 7)->version, 7);
}

TEST_F(SnapshotStore, FailedWriteLeavesMemoryAndFileAsTheyWere) {
  auto store = Open();
  InstallOk(*store, {});
  const std::string before = *base::ReadFile(path_);
  fs::create_directories(path_ + ".tmp");  // the temporary file cannot be opened
  // Three changes that must each be undone in memory: a new version, a replaced definition and a
  // pending pin. The lookups below test them in turn; a pin kept at 4 would make version 1 ask for
  // an update.
  EXPECT_NE(ErrText(store->InstallJSON(EnvelopeText({.version = 2}), "", "desk-1", {})), "");
  EXPECT_NE(ErrText(store->InstallJSON(EnvelopeText({.name = "W2"}), "", "desk-1", {})), "");
  EXPECT_NE(ErrText(store->Invalidate(Update("wf-a", 4))), "");
  EXPECT_EQ(ErrText(store->Get("wf-a", 2)), "workflow_snapshot_not_installed");
  EXPECT_EQ(store->Get("wf-a", 0)->version, 1);
  EXPECT_EQ(store->Get("wf-a", 1)->definition.name, "W");
  EXPECT_EQ(CurrentCode(*store, 1), "");
  EXPECT_EQ(*base::ReadFile(path_), before);

  // Once the write can succeed, a leftover temporary file is simply overwritten.
  fs::remove(path_ + ".tmp");
  WriteText(path_ + ".tmp", "partial");
  InstallOk(*store, {.version = 2});
  EXPECT_EQ(Open()->Get("wf-a", 0)->version, 2);
}

TEST_F(SnapshotStore, ConcurrentInstallsKeepFileAndMemoryInStep) {
  auto store = Open();
  std::vector<std::thread> threads;
  for (int64_t v = 1; v <= 16; ++v) {
    // v is captured by value because the loop changes it while threads run. The store is captured
    // by reference and outlives them, since they are joined below.
    threads.emplace_back(
        [&, v] { EXPECT_TRUE(store->InstallJSON(EnvelopeText({.version = v}), "", "d", {})); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Get("wf-a", 0)->version, 16);
  auto reopened = Open();
  // Each install rewrites the whole file, so finding all 16 versions after reopening shows that no
  // write dropped another thread's snapshot.
  for (int64_t v = 1; v <= 16; ++v) EXPECT_TRUE(reopened->Get("wf-a", v)) << v;
  EXPECT_EQ(CurrentCode(*reopened, 16), "");
}

TEST_F(SnapshotStore, FuzzSeedEnvelopeInstalls) {
  auto seed = base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) +
                             "/fuzz/fuzz_workflow_snapshot_install/envelope.json");
  ASSERT_TRUE(seed);
  auto store = Open();
  auto r = store->InstallJSON(*seed, "", "desk-1", {});
  ASSERT_TRUE(r) << ErrText(r);
  // Ties the seed file to EnvelopeText's defaults: a change to the definition in one has to be
  // made in the other.
  EXPECT_TRUE(sameSnapshotDefinition(*seed, EnvelopeText({})));
}

TEST(SameSnapshotDefinition, ComparesDefinitionsStructurally) {
  // Numbers compare by their literal, so 2 and 2.0 differ, and array order counts while member
  // order does not. A text that is not JSON has no definition and so equals another without one,
  // but an empty definition differs from an absent one.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {R"({"definition":{"a":1,"b":[1,2]}})", R"({ "x":0, "definition" : { "b":[1, 2], "a":1 } })", true},
      {R"({"definition":{"n":2}})", R"({"definition":{"n":2.0}})", false},
      {R"({"definition":[1,2]})", R"({"definition":[2,1]})", false},
      {R"({"definition":null})", R"({"definition":null})", true},
      {R"({"other":1})", "not json", true},
      {R"({"definition":{}})", R"({"other":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSnapshotDefinition(c.a, c.b), c.same) << c.a << " | " << c.b;
  // The key is built without checking the version, so -3 is written out as it is.
  EXPECT_EQ(snapshotKey(" wf ", -3), std::string("wf") + '\0' + "-3");
}

}  // namespace
}  // namespace veskcore::workflowsnapshot
