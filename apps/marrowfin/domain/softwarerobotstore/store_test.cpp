/*
 * These tests drive the store through its public methods in temporary directories, with envelopes
 * built from one sample robot definition. A definition is decoded, edited, sealed with a fresh
 * content hash and then wrapped, in that order, because a later edit would leave the seal stale.
 * Results are checked in the receipts and error texts, in the raw bytes of the file, and through a
 * second store opened on the same path, which shows what was really saved.
 */
#include "apps/marrowfin/domain/softwarerobotstore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "software_robot/compiler.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotstore {
namespace {

namespace fs = std::filesystem;
using software_robot::Definition;
using statefile::testing::Put;
using statefile::testing::Slurp;
using statefile::testing::TempDir;

// The old hash is cleared first so that the new one is computed with that field empty, whatever
// seal the definition arrived with. Call this after the last edit: any field changed afterwards is
// not covered by the seal.
Definition Sealed(Definition def) {
  def.content_hash.clear();
  auto hash = software_robot::DefinitionContentHash(def);
  EXPECT_TRUE(hash);
  def.content_hash = hash.value_or("");
  return def;
}

// The id and version are set after decoding, so the hash in the sample file no longer applies and
// the definition is sealed again. EXPECT is used because gtest's ASSERT macros return without a
// value and cannot stand in a function that returns one; a failed decode therefore goes on with an
// empty definition and the test is already marked as failed.
Definition InvoiceRobot(std::string robot_id = "invoice_robot", int64_t version = 1) {
  auto def = software_robot::DecodeDefinition(
      Slurp(fs::path(TESSIVA_SOURCE_DIR) / "software_robot" / "testdata" / "invoice_robot.json"));
  EXPECT_TRUE(def) << def.error().text();
  Definition d = def.value_or(Definition{});
  d.robot_id = std::move(robot_id);
  d.version = version;
  return Sealed(std::move(d));
}

// Takes a definition that is already sealed and does not seal it itself. The two literal hashes
// are what the Require cases must pass back to get the envelope. Validation at the end makes a
// broken fixture show up here and not as a puzzling install error.
DefinitionSyncEnvelope Envelope(Definition def, std::string ent = "ent", std::string user = "u1") {
  DefinitionSyncEnvelope e;
  e.schema = std::string(software_robot::kSyncEnvelopeSchema);
  e.enterprise_code = std::move(ent);
  e.owner_user_id = std::move(user);
  e.application_id = std::string(software_robot::kApplicationID);
  e.application_version = "2026.1";
  e.workflow_id = std::string(software_robot::kWorkflowID);
  e.workflow_version = 1;
  e.workflow_content_hash = "sha256:workflow";
  e.provider_policy_hash = "sha256:policy";
  e.definition = std::move(def);
  e.published_at = base::Timestamp::FromUnix(1767225600);
  e.authorized_at = base::Timestamp::FromUnix(1767225600);
  EXPECT_TRUE(software_robot::ValidateDefinitionSyncEnvelope(e));
  return e;
}

std::unique_ptr<Store> Open(const fs::path& path) {
  auto s = Store::New(path.string());
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// One minute after the envelopes' publication time, with a zone offset of eight hours. The receipt
// test expects 00:01:00Z, so it also checks that the offset does not shift the written time.
const base::Timestamp kNow = base::Timestamp::FromUnix(1767225600 + 60, 0, 8 * 3600);

TEST(DefinitionStore, OpensEmptyAndWritesOnFirstInstallOwnerOnly) {
  TempDir dir;
  auto path = DefinitionStorePath(dir.path(), "ent", "u1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "data" / "software_robot_definitions" / "ent" / "u1.json");
  auto store = Open(*path);
  ASSERT_TRUE(store);
  // Opening alone must not create the file; the first install does.
  EXPECT_FALSE(fs::exists(*path));
  auto listed = store->List("ent", "u1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  auto first = store->Install(Envelope(InvoiceRobot()), kNow);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, kInstalled);
  auto receipt = json::Encode(*first);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt,
            R"({"schema":"veskcore.software_robot_definition_install_receipt.v1","robot_id":"invoice_robot",)"
            R"("version":1,"content_hash":")" +
                first->content_hash + R"(","status":"installed","installed_at":"2026-01-01T00:01:00Z"})");
  // The mask 0777 drops the file type bits from st_mode and leaves the permissions to compare.
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string written = Slurp(*path);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // starts with this prefix. The rest of the file is left open.
  EXPECT_EQ(
      written.rfind(
          R"({"schema":"veskcore.software_robot_definition_store.v1","definitions":{"invoice_robot@1":)", 0),
      0u);

  // The same version with the same hash is accepted as a repeat, and the file must stay byte for
  // byte as it was.
  auto second = store->Install(Envelope(InvoiceRobot()), kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, kAlreadyInstalled);
  EXPECT_EQ(Slurp(*path), written);
}

TEST(DefinitionStore, PathSegmentsAreChecked) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of "a\0b". Built from a plain literal, the view would end
  // at the NUL and become "a", which is a valid segment, and the NUL case would go untested.
  for (std::string_view bad : {".."sv, "."sv, "a/b"sv, "a\\b"sv, "/abs"sv, "a\0b"sv}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(DefinitionStorePath("/rt", bad, "u"));
    EXPECT_FALSE(DefinitionStorePath("/rt", "e", bad));
  }
  // Both a name of only spaces and an empty one become "unbound", so neither reaches the segment
  // check as an empty string.
  auto unbound = DefinitionStorePath("/rt", " ", "");
  ASSERT_TRUE(unbound);
  EXPECT_EQ(*unbound, fs::path("/rt/data/software_robot_definitions/unbound/unbound.json"));
  EXPECT_EQ(Store::New("  ").error().text(), kStorePathRequired);
}

TEST(DefinitionStore, VersionsConflictsAndCustomisedReplacements) {
  TempDir dir;
  auto store = Open(dir.path() / "s.json");
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot("invoice_robot", 1)), kNow));
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot("invoice_robot", 2)), kNow));
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot("a_robot", 1)), kNow));
  // Filed in the same store but owned by u2, so the listing for u1 must return three of the four
  // entries.
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot("z_robot", 1), "ent", "u2"), kNow));
  auto listed = store->List("ent", "u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Robot ids ascend and versions descend within one id: a_robot 1, invoice_robot 2, invoice_robot
  // 1.
  EXPECT_EQ((*listed)[0].definition.robot_id, "a_robot");
  EXPECT_EQ((*listed)[1].definition.version, 2);
  EXPECT_EQ((*listed)[2].definition.version, 1);

  // Still version 1 of invoice_robot, but the extra note gives it another hash than the installed
  // one. A published version may not change its content silently, so the install is refused.
  Definition changed = InvoiceRobot();
  changed.metadata.Set("note", "edited");
  changed = Sealed(changed);
  auto conflict = store->Install(Envelope(changed), kNow);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), kVersionHashConflict);

  // The flag counts only as a JSON boolean; the string "true" does not permit a replacement.
  Definition text_flag = changed;
  text_flag.metadata.Set("user_customized", "true");
  EXPECT_FALSE(store->Install(Envelope(Sealed(text_flag)), kNow));

  Definition customised = changed;
  customised.metadata.Set("user_customized", true);
  customised = Sealed(customised);
  ASSERT_TRUE(store->Install(Envelope(customised), kNow));
  // The unedited definition goes back in over the customised one, again under version 1 and with a
  // different hash, this time in an envelope whose application version is "local".
  DefinitionSyncEnvelope local = Envelope(InvoiceRobot());
  local.application_version = "local";
  ASSERT_TRUE(store->Install(local, kNow));
  // The spaces around the id are deliberate: the lookup trims it before forming the key
  // "invoice_robot@1".
  auto got = store->Get("ent", "u1", " invoice_robot ", 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->definition.content_hash, local.definition.content_hash);
}

// What callers derive from the entries is kept while the generation stands: every change
// moves it, nothing else does, and two stores never share one.
TEST(DefinitionStore, GenerationMovesWithEveryChangeOnly) {
  TempDir dir;
  auto store = Open(dir.path() / "s.json");
  auto other = Open(dir.path() / "other.json");
  // Both stores are empty here, so the values must differ by store and not by content.
  EXPECT_NE(store->Generation(), other->Generation());
  uint64_t last = store->Generation();
  // Compares with the value seen at the previous step and then takes over the current one, so each
  // call judges only what happened since the last call. A step left out would have its change
  // blamed on the next one.
  auto step = [&](const char* what, bool moves) {
    SCOPED_TRACE(what);
    EXPECT_EQ(store->Generation() != last, moves);
    last = store->Generation();
  };
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot()), kNow));
  step("install", true);
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot()), kNow));
  step("already installed", false);
  Definition changed = InvoiceRobot();
  changed.metadata.Set("note", "edited");
  EXPECT_FALSE(store->Install(Envelope(Sealed(changed)), kNow));
  step("refused replacement", false);
  ASSERT_TRUE(store->List("ent", "u1"));
  step("listing", false);
  ASSERT_TRUE(store->Delete("ent", "u1", "invoice_robot", 1));
  step("delete", true);
  // A failed delete leaves the entries alone, so it must not move the generation and discard what
  // callers have derived.
  EXPECT_FALSE(store->Delete("ent", "u1", "invoice_robot", 1));
  step("delete of nothing", false);
  ASSERT_TRUE(store->Install(Envelope(InvoiceRobot()), kNow));
  auto reopened = Open(dir.path() / "s.json");
  // Equal content is not enough to share a value: a caller holding results from one store must not
  // take them as valid for the other.
  EXPECT_NE(reopened->Generation(), store->Generation()) << "a store opened from the same file";
}

TEST(DefinitionStore, RequireGetAndDeleteChecks) {
  TempDir dir;
  auto store = Open(dir.path() / "s.json");
  const DefinitionSyncEnvelope e = Envelope(InvoiceRobot());
  ASSERT_TRUE(store->Install(e, kNow));
  const std::string& hash = e.definition.content_hash;
  // One row for each outcome of Require; an empty want means success. In "content first" all three
  // hashes are wrong, which fixes the order of the checks: the content hash is reported before the
  // others. In "other user" the key is the same, since it holds only robot id and version, so the
  // entry is found and fails on identity instead of being reported as not installed.
  struct Case {
    std::string name, ent, user, robot, hash, workflow, policy, want;
  } cases[] = {
      {"all right", "ent", "u1", "invoice_robot", hash, "sha256:workflow", "sha256:policy", ""},
      {"policy", "ent", "u1", "invoice_robot", hash, "sha256:workflow", "x",
       std::string(kProviderPolicyHashMismatch)},
      {"workflow", "ent", "u1", "invoice_robot", hash, "x", "sha256:policy",
       std::string(kWorkflowHashMismatch)},
      {"content first", "ent", "u1", "invoice_robot", "sha256:x", "x", "x",
       std::string(kContentHashMismatch)},
      {"other user", "ent", "u2", "invoice_robot", hash, "sha256:workflow", "sha256:policy",
       std::string(kIdentityMismatch)},
      {"other robot", "ent", "u1", "other", hash, "sha256:workflow", "sha256:policy",
       std::string(kNotInstalled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->Require(c.ent, c.user, c.robot, 1, c.hash, c.workflow, c.policy);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->definition.content_hash, hash);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  EXPECT_EQ(store->Get("ent2", "u1", "invoice_robot", 1).error().text(), kIdentityMismatch);
  // Version 0 stands for 1, so this finds the entry but is refused for the wrong user. The next
  // delete succeeds only because the refusal left the entry in place.
  EXPECT_EQ(store->Delete("ent", "u2", "invoice_robot", 0).error().text(), kIdentityMismatch);
  ASSERT_TRUE(store->Delete("ent", "u1", "invoice_robot", 0));
  EXPECT_EQ(store->Get("ent", "u1", "invoice_robot", 1).error().text(), kNotInstalled);
  EXPECT_EQ(store->Delete("ent", "u1", "invoice_robot", 1).error().text(), kNotInstalled);
  // Reopening shows that the delete reached the file and not just the entries in memory.
  auto reopened = Open(dir.path() / "s.json");
  EXPECT_EQ(reopened->Get("ent", "u1", "invoice_robot", 1).error().text(), kNotInstalled);
}

TEST(DefinitionStore, DamagedFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "s.json";
  // In turn: definitions is null, definitions is missing, the schema is another one, and the text
  // is not JSON.
  for (std::string_view bad :
       {R"({"schema":"veskcore.software_robot_definition_store.v1","definitions":null})",
        R"({"schema":"veskcore.software_robot_definition_store.v1"})",
        R"({"schema":"other","definitions":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    Put(path, bad);
    auto s = Store::New(path.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), kStoreInvalid);
    // A refused file keeps its bytes, so whatever can still be recovered from it is not
    // overwritten by an empty store.
    EXPECT_EQ(Slurp(path), bad);
  }
  // The counterpart to the null and missing cases: an empty object is a valid store.
  Put(path, R"({"schema":"veskcore.software_robot_definition_store.v1","definitions":{}})");
  EXPECT_TRUE(Store::New(path.string()));

  // Filed under a key whose version differs from the envelope's.
  auto env = json::Encode(Envelope(InvoiceRobot()));
  ASSERT_TRUE(env);
  // The envelope holds version 1 but is filed under "@2". The error names the offending key, and
  // the file is again left untouched.
  const std::string misfiled =
      R"({"schema":"veskcore.software_robot_definition_store.v1","definitions":{"invoice_robot@2":)" + *env +
      "}}";
  Put(path, misfiled);
  auto s = Store::New(path.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "software_robot_store_entry_invalid:invoice_robot@2");
  EXPECT_EQ(Slurp(path), misfiled);

  // A directory where the file should be is a read error, not an empty store.
  fs::create_directories(dir.path() / "dir.json");
  EXPECT_FALSE(Store::New((dir.path() / "dir.json").string()));
}

// Whatever an install accepted must open again: a store that cannot be opened keeps every
// robot of the user from running.
TEST(DefinitionStore, DeepestAcceptedEnvelopeOpensAgain) {
  TempDir dir;
  const fs::path path = dir.path() / "s.json";
  // The deepest metadata an envelope read from outside may carry.
  DefinitionSyncEnvelope deepest;
  // Searches downwards for the deepest nesting the decoder accepts, since the levels of the
  // envelope around the metadata also use up depth. The first success is the deepest one. The
  // inner loop wraps an empty array arrays - 1 times, so 3 gives [[[]]].
  for (size_t arrays = software_robot::kMaxJsonDepth; arrays > 0; --arrays) {
    json::Value nested = json::Array{};
    for (size_t i = 1; i < arrays; ++i) nested = json::Array{std::move(nested)};
    Definition def = InvoiceRobot();
    def.metadata.Set("x", std::move(nested));
    auto text = json::Encode(Envelope(Sealed(std::move(def))));
    ASSERT_TRUE(text);
    if (auto read = software_robot::DecodeRecord<DefinitionSyncEnvelope>(*text)) {
      deepest = std::move(*read);
      break;
    }
  }
  // Guards against a search that found nothing, which would leave a default envelope and make the
  // rest of the test meaningless.
  ASSERT_FALSE(deepest.definition.metadata.empty());
  // The store is a temporary that is gone after this statement, so the reopening below can rely
  // only on the file.
  ASSERT_TRUE(Open(path)->Install(deepest, kNow));
  auto reopened = Store::New(path.string());
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_TRUE((*reopened)->Get("ent", "u1", "invoice_robot", 1));
}

TEST(DefinitionStore, HandEditedDefinitionIsResealedOnOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "s.json";
  {
    auto store = Open(path);
    DefinitionSyncEnvelope e = Envelope(InvoiceRobot());
    // With both hashes equal, resealing the definition has to carry the workflow hash along;
    // otherwise it would keep naming the old content.
    e.workflow_content_hash = e.definition.content_hash;  // follows the definition's seal
    ASSERT_TRUE(store->Install(e, kNow));
  }
  auto v = json::Read(Slurp(path));
  ASSERT_TRUE(v);
  // These are references into v, so the edit below changes the tree that is then written back.
  json::Object& def = v->AsObject()
                          .Find("definitions")
                          ->AsObject()
                          .Find("invoice_robot@1")
                          ->AsObject()
                          .Find("definition")
                          ->AsObject();
  // Copied out as a string so that it stays valid for the comparison after the edits.
  const std::string old_hash = *def.FindString("content_hash");
  // Changes the content but leaves content_hash as it was, so the seal no longer matches when the
  // store opens.
  def.Find("metadata")->AsObject().Set("edited_by_hand", true);
  auto edited = json::Write(*v);
  ASSERT_TRUE(edited);
  Put(path, *edited);

  auto store = Open(path);
  ASSERT_TRUE(store);
  auto got = store->Get("ent", "u1", "invoice_robot", 1);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->definition.content_hash, old_hash);
  EXPECT_EQ(got->workflow_content_hash, got->definition.content_hash);
  // The policy hash was not tied to the definition's seal and must come through unchanged.
  EXPECT_EQ(got->provider_policy_hash, "sha256:policy");
  EXPECT_TRUE(got->definition.metadata.FindBool("edited_by_hand").value_or(false));
  EXPECT_NE(Slurp(path), *edited);  // written back at once
  // The resealed file must itself be accepted by the next open.
  EXPECT_TRUE(Store::New(path.string()));
}

// Each thread installs, requires and lists four versions of its own robot in one shared store and
// then deletes version 4. The threads never touch the same key, so any failure comes from sharing
// the store and its file. 8 * 4 installs less 8 deletes leave 24 entries.
TEST(DefinitionStore, EightThreadsAndARestart) {
  TempDir dir;
  const fs::path path = dir.path() / "s.json";
  auto store = Open(path);
  std::vector<DefinitionSyncEnvelope> envelopes;
  for (int t = 0; t < 8; ++t) {
    // Built before the threads start, which then only read the vector and need no lock for it.
    for (int v = 1; v <= 4; ++v) envelopes.push_back(Envelope(InvoiceRobot("robot_" + std::to_string(t), v)));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const std::string robot = "robot_" + std::to_string(t);
      for (int v = 1; v <= 4; ++v) {
        // Matches the order of filling: t = 2 and v = 3 gives index 10, the third envelope of
        // robot_2.
        const DefinitionSyncEnvelope& e = envelopes[t * 4 + v - 1];
        if (!store->Install(e, kNow)) ++failures;
        if (!store->Require("ent", "u1", robot, v, e.definition.content_hash, e.workflow_content_hash,
                            e.provider_policy_hash))
          ++failures;
        if (!store->List("ent", "u1")) ++failures;
      }
      if (!store->Delete("ent", "u1", robot, 4)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto before = store->List("ent", "u1");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 24u);

  auto reopened = Open(path);
  auto after = reopened->List("ent", "u1");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 24u);
  // Both lists have the same fixed order, so they can be compared index by index.
  for (size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].definition.content_hash, (*before)[i].definition.content_hash);
  }
  EXPECT_EQ((*after)[0].definition.robot_id, "robot_0");
  // Newest first, and version 4 was deleted, so 3 leads.
  EXPECT_EQ((*after)[0].definition.version, 3);
}

}  // namespace
}  // namespace apps::marrowfin::domain::softwarerobotstore
