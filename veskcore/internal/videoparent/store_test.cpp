#include "veskcore/internal/videoparent/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veskcore/internal/videoparent/store_test_fixture.h"

namespace veskcore::videoparent {
namespace {

namespace fs = std::filesystem;
using vpfix::ErrOf;
using vpfix::Hash;
using vpfix::Id;
using vpfix::StartReq;
using vpfix::T0;

std::unique_ptr<Store> OpenStore(const std::string& path) {
  auto store = Store::New(path);
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

std::string Json(const Record& r) { return *base::json::Encode(r); }

// Files named path.rejected-* beside the store file.
int RejectedCopies(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().starts_with(fs::path(path).filename().string() + ".rejected-")) ++n;
  }
  return n;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const workflow::VideoHarnessStageBudget kBudget{.max_requests = 1, .max_tokens = 4000};
base::Timestamp Deadline() { return vpfix::At("2026-08-01T13:00:00Z"); }

TEST(VideoParentStore, OpeningRefusesBadFilesAndSetsThemAside) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("store.json");
  std::string valid;
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Start(StartReq()).has_value());
    valid = vpfix::ReadText(path);
  }
  struct Case {
    const char* name;
    std::string text;
    std::string code;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"empty file", "", "video_parent_store_corrupt:"},
      {"not json", "{\"schema\":", "video_parent_store_corrupt:"},
      {"other schema", R"({"schema":"veskcore.video_production_parent_store.v2","records":[]})",
       "video_parent_store_schema_unsupported"},
      {"record schema", Replace(valid, "\"veskcore.video_production_parent_record.v1\"", "\"x\""),
       "video_parent_record_schema_invalid"},
      {"blank identity", Replace(valid, "\"enterprise_code\": \"ent-1\"", "\"enterprise_code\": \" \""),
       "video_parent_identity_required"},
      {"state tampered", Replace(valid, "\"revision\": 2", "\"revision\": 7"),
       "video_parent_state_hash_mismatch"},
      {"capability key", Replace(valid, "\"video.direct\": {", "\"video.directx\": {"),
       "video_parent_record_capability_key_mismatch"},
      {"response schema", Replace(valid, "\"tessiva.answer.direct\"", "\" \""),
       "video_parent_response_schema_invalid"},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    vpfix::WriteText(path, c.text);
    auto store = Store::New(path);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_TRUE(store.error().text().starts_with(c.code)) << c.name << ": " << store.error().text();
    // The refused file is kept, out of the way of any later write.
    EXPECT_FALSE(fs::exists(path)) << c.name;
    EXPECT_EQ(RejectedCopies(path), 1) << c.name;
  }

  // A missing file is an empty store; the known file opens with unknown keys ignored.
  for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  auto empty = Store::New(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(ErrOf((*empty)->Get(Id(), "run.1")), "video_parent_run_not_found");
  vpfix::WriteText(path, Replace(valid, "\"records\": [", "\"later\": 1, \"records\": ["));
  auto reopened = Store::New(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_TRUE((*reopened)->Get(Id(), "run.1").has_value());
  EXPECT_EQ(ErrOf(Store::New("  ")), "video_parent_store_path_required");
}

TEST(VideoParentStore, StartRules) {
  base::testkit::TempDir dir("vparent");
  auto store = OpenStore(dir.File("store.json"));
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::function<void(StartRequest&)> edit;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"blank user before the time",
       [](StartRequest& r) {
         r.identity.user_id = " ";
         r.started_at = {};
       },
       "video_parent_identity_required"},
      {"nul in the enterprise", [](StartRequest& r) { r.identity.enterprise_code = std::string("a\0b", 3); },
       "video_parent_identity_invalid"},
      {"zero start time", [](StartRequest& r) { r.started_at = {}; }, "video_parent_started_at_required"},
      {"pin missing", [](StartRequest& r) { r.capability_pins.pop_back(); },
       "video_governance_capability_pin_missing:video.generate"},
      {"schema for a deterministic stage",
       [](StartRequest& r) { r.response_schemas["review"] = {.schema_ref = "x", .content_hash = Hash('e')}; },
       "video_parent_response_schema_invalid"},
      {"upper-case hex",
       [](StartRequest& r) { r.response_schemas["direct"].content_hash = "sha256:" + std::string(64, 'E'); },
       "video_parent_response_schema_invalid"},
      {"63 digits",
       [](StartRequest& r) { r.response_schemas["direct"].content_hash = "sha256:" + std::string(63, 'e'); },
       "video_parent_response_schema_invalid"},
      {"blank schema ref", [](StartRequest& r) { r.response_schemas["gen.b"].schema_ref = " "; },
       "video_parent_response_schema_invalid"},
      // Rule 2 is applied to every entry before rule 3.
      {"missing and invalid",
       [](StartRequest& r) {
         r.response_schemas.erase("direct");
         r.response_schemas["gen.b"].schema_ref = "";
       },
       "video_parent_response_schema_invalid"},
      {"harness stage without schema", [](StartRequest& r) { r.response_schemas.erase("storyboard"); },
       "video_parent_response_schema_missing"},
      {"blank run id", [](StartRequest& r) { r.production_run_id = " "; }, "video_parent_state_invalid"},
  };
  for (const auto& c : cases) {
    StartRequest r = StartReq();
    c.edit(r);
    auto rec = store->Start(r);
    EXPECT_EQ(ErrOf(rec), c.code) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.File("store.json")));
}

TEST(VideoParentStore, HashForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {Hash('a'), true},
      {"  " + Hash('0') + " ", true},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {"sha512:" + std::string(64, 'a'), false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(validHash(value), ok) << value;
}

TEST(VideoParentStore, StartIsIdempotentPerParentInstanceAndWritesTheFileForm) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("sub/dir/store.json");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  auto b = store->Start(StartReq("run.b"));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->schema, "veskcore.video_production_parent_record.v1");
  EXPECT_EQ(b->state.phase, "input_governance");
  EXPECT_EQ(b->state.status, "running");
  ASSERT_EQ(b->events.size(), 1u);
  EXPECT_EQ(b->events[0].type, "production.started");
  EXPECT_EQ(b->events[0].sequence, 1);
  EXPECT_EQ(b->events[0].phase, "input_governance");
  EXPECT_EQ(b->capability_pins.size(), 3u);
  EXPECT_EQ(b->capability_pins.at("video.direct").capability_code, "video.direct");
  ASSERT_TRUE(store->Start(StartReq("run.a")).has_value());

  const std::string text = vpfix::ReadText(path);
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": \"veskcore.video_production_parent_store.v1\",\n  \"records\": ["));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find("\"sequences\""), std::string::npos);
  // Ordered by key, not by creation; times in UTC with the fraction kept.
  EXPECT_LT(text.find("\"production_run_id\": \"run.a\""), text.find("\"production_run_id\": \"run.b\""));
  EXPECT_NE(text.find("\"occurred_at\": \"2026-08-01T10:00:00.5Z\""), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Same parent instance: the stored record, nothing written; another instance: refused.
  auto again = store->Start(StartReq("run.b"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Json(*again), Json(*b));
  EXPECT_EQ(vpfix::ReadText(path), text);
  EXPECT_EQ(ErrOf(store->Start(StartReq("run.b", "inst.other"))), "video_parent_run_already_exists");

  // The returned copy is what a restart reads back.
  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened);
  auto back = reopened->Get(Id(), "run.b");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Json(*back), Json(*b));
}

TEST(VideoParentStore, LookupsTrimTheKeyWritesCompareTheIdentity) {
  base::testkit::TempDir dir("vparent");
  auto store = OpenStore(dir.File("store.json"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start(StartReq()).has_value());
  const Identity padded = Id(" ent-1 ", "user-1 ");
  EXPECT_TRUE(store->Get(padded, " run.1 ").has_value());
  EXPECT_EQ(ErrOf(store->Get(Id("ent-1", "user-2"), "run.1")), "video_parent_run_not_found");
  EXPECT_EQ(ErrOf(store->Get(Id("", "user-1"), "run.1")), "video_parent_identity_required");
  EXPECT_EQ(ErrOf(store->Advance(padded, "run.1", "directing", T0())), "video_parent_run_not_found");
  EXPECT_EQ(ErrOf(store->CompleteDeterministicStage(padded, "run.1", "input.check",
                                                    workflow::testfix::Output('3'), T0())),
            "video_parent_run_not_found");
  EXPECT_EQ(ErrOf(store->SubmitHarnessStage(padded, "run.1", "direct", 1, workflow::testfix::Output('7'), 1,
                                            Deadline(), kBudget, T0())),
            "video_parent_run_not_found");
  EXPECT_EQ(store->Get(Id(), "run.1")->events.size(), 1u);
}

// Walks one run from input governance through a harness stage: submission, commit, repeats
// and late answers, with the event log and the file kept in step.
TEST(VideoParentStore, HarnessAndDeterministicStages) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("store.json");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start(StartReq()).has_value());
  const auto t = vpfix::At("2026-08-01T10:05:00Z");

  EXPECT_EQ(ErrOf(store->Advance(Id(), "run.1", "directing", t)),
            "video_parent_phase_exit_not_satisfied:input_governance");
  EXPECT_EQ(
      ErrOf(store->CompleteDeterministicStage(Id(), "run.1", "direct", workflow::testfix::Output('3'), t)),
      "video_parent_harness_stage_requires_result_contract");
  EXPECT_EQ(
      ErrOf(store->CompleteDeterministicStage(Id(), "run.1", "nope", workflow::testfix::Output('3'), t)),
      "video_parent_stage_unknown");
  ASSERT_TRUE(
      store->CompleteDeterministicStage(Id(), "run.1", "input.check", workflow::testfix::Output('3'), t));
  auto directing = store->Advance(Id(), "run.1", "directing", t);
  ASSERT_TRUE(directing.has_value()) << directing.error().text();
  const Event& changed = directing->events.back();
  EXPECT_EQ(changed.type, "production.phase_changed");
  EXPECT_EQ(changed.phase, "directing");
  EXPECT_EQ(changed.status, "running");
  EXPECT_EQ(changed.payload.Find("previous_phase")->AsString(), "input_governance");

  EXPECT_EQ(ErrOf(store->SubmitHarnessStage(Id(), "run.1", "unknown", 1, workflow::testfix::Output('7'), 1,
                                            Deadline(), kBudget, t)),
            "video_parent_stage_unknown");
  auto first = store->SubmitHarnessStage(Id(), "run.1", "direct", 1, workflow::testfix::Output('7'), 1,
                                         Deadline(), kBudget, t);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = store->SubmitHarnessStage(Id(), "run.1", "direct", 1, workflow::testfix::Output('7'), 2,
                                          Deadline(), kBudget, t);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->record.requests.size(), 1u);
  EXPECT_EQ(second->record.requests.at("direct:1").attempt, 2);
  const Event& submitted = second->record.events.back();
  EXPECT_EQ(submitted.type, "harness_stage.submitted");
  EXPECT_EQ(submitted.stage_code, "direct");
  EXPECT_EQ(submitted.status, "submitted");
  EXPECT_EQ(submitted.payload.Find("attempt")->AsNumber().AsInt64().value_or(0), 2);
  EXPECT_EQ(submitted.payload.Find("coordination_id")->AsString(), second->request.coordination_id);
  const auto q = second->request;

  // A result for a request never submitted; a proposal without its validation.
  auto other_rev = vpfix::ResultFor(q);
  other_rev.stage_revision = 9;
  auto missing = store->AcceptHarnessResult(Id(), other_rev, std::nullopt, t);
  EXPECT_EQ(ErrOf(missing.status), "video_parent_stage_request_not_found");
  EXPECT_TRUE(missing.decision.disposition.empty());
  const auto result = vpfix::ResultFor(q);
  auto unvalidated = store->AcceptHarnessResult(Id(), result, std::nullopt, t);
  EXPECT_EQ(ErrOf(unvalidated.status), "video_harness_output_validation_required");
  EXPECT_EQ(unvalidated.decision.disposition, "commit_candidate");
  EXPECT_TRUE(unvalidated.record.schema.empty());

  auto committed = store->AcceptHarnessResult(Id(), result, vpfix::ValidationFor(result), t);
  ASSERT_TRUE(committed.status.has_value()) << committed.status.error().text();
  EXPECT_EQ(committed.decision.disposition, "commit_candidate");
  ASSERT_EQ(committed.record.commits.size(), 1u);
  EXPECT_EQ(committed.record.events.back().status, "commit_candidate");

  // The same result again: only an event, and the file is rewritten with it.
  auto duplicate = store->AcceptHarnessResult(Id(), result, vpfix::ValidationFor(result), t);
  ASSERT_TRUE(duplicate.status.has_value()) << duplicate.status.error().text();
  EXPECT_EQ(duplicate.decision.disposition, "duplicate_result");
  EXPECT_EQ(duplicate.record.state.content_hash, committed.record.state.content_hash);
  const Event& dup = duplicate.record.events.back();
  EXPECT_EQ(dup.type, "harness_stage.result");
  EXPECT_EQ(dup.status, "duplicate_result");
  EXPECT_EQ(dup.payload.Find("error_code")->AsString(), "");
  EXPECT_EQ(OpenStore(path)->Get(Id(), "run.1")->events.size(), duplicate.record.events.size());

  // A late proposal with another output after the commit.
  const auto late = vpfix::ResultFor(q, "proposed", '9');
  auto refused = store->AcceptHarnessResult(Id(), late, vpfix::ValidationFor(late), t);
  EXPECT_EQ(ErrOf(refused.status), "video_harness_stage_commit_required");
  EXPECT_EQ(refused.decision.disposition, "stale_result");

  auto record = store->Get(Id(), "run.1");
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->events.size(), 7u);
  for (size_t i = 0; i < record->events.size(); ++i) EXPECT_EQ(record->events[i].sequence, int64_t(i) + 1);
  auto reopened = OpenStore(path);
  EXPECT_EQ(Json(*reopened->Get(Id(), "run.1")), Json(*record));
}

// A write that fails leaves memory and file as they were: the change does not resurface
// with the next successful write.
TEST(VideoParentStore, FailedWriteChangesNothing) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("store.json");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start(StartReq()).has_value());
  const std::string before = Json(*store->Get(Id(), "run.1"));
  const std::string saved = vpfix::ReadText(path);
  // A non-empty directory where the file should be: every replace fails, even as root.
  fs::remove(path);
  fs::create_directories(path + "/blocker");

  EXPECT_FALSE(
      store->CompleteDeterministicStage(Id(), "run.1", "input.check", workflow::testfix::Output('3'), T0()));
  EXPECT_FALSE(store->Start(StartReq("run.2")).has_value());
  EXPECT_EQ(Json(*store->Get(Id(), "run.1")), before);
  EXPECT_EQ(ErrOf(store->Get(Id(), "run.2")), "video_parent_run_not_found");

  fs::remove_all(path);
  vpfix::WriteText(path, saved);
  ASSERT_TRUE(store->Start(StartReq("run.3")).has_value());
  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Json(*reopened->Get(Id(), "run.1")), before);
  EXPECT_EQ(ErrOf(reopened->Get(Id(), "run.2")), "video_parent_run_not_found");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(VideoParentStore, DuplicateKeysInTheFileKeepTheLaterRecord) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("store.json");
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store->Start(StartReq()).has_value());
  }
  auto file = base::json::Read(vpfix::ReadText(path));
  ASSERT_TRUE(file.has_value());
  auto& records = file->AsObject().Find("records")->AsArray();
  base::json::Value later = records[0];
  later.AsObject().Find("updated_at")->AsString() = "2026-09-01T00:00:00Z";
  records.push_back(later);
  vpfix::WriteText(path, *base::json::Write(*file));

  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->Get(Id(), "run.1")->updated_at.FormatRFC3339(), "2026-09-01T00:00:00Z");
  ASSERT_TRUE(store->Start(StartReq("run.2")).has_value());
  const std::string text = vpfix::ReadText(path);
  EXPECT_EQ(text.find("2026-08-01T10:00:00.5Z\",\n      \"events\""), std::string::npos);
  auto reread = base::json::Read(text);
  EXPECT_EQ(reread->AsObject().Find("records")->AsArray().size(), 2u);
}

TEST(VideoParentStore, ConcurrentChangesAreAllKept) {
  base::testkit::TempDir dir("vparent");
  const std::string path = dir.File("store.json");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  constexpr int kRuns = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      const std::string run = "run." + std::to_string(i);
      EXPECT_TRUE(store->Start(StartReq(run)).has_value());
      EXPECT_TRUE(
          store->CompleteDeterministicStage(Id(), run, "input.check", workflow::testfix::Output('3'), T0()));
      EXPECT_TRUE(store->Advance(Id(), run, "directing", T0()).has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = OpenStore(path);
  ASSERT_TRUE(reopened);
  for (int i = 0; i < kRuns; ++i) {
    auto rec = reopened->Get(Id(), "run." + std::to_string(i));
    ASSERT_TRUE(rec.has_value()) << i;
    EXPECT_EQ(rec->state.phase, "directing");
    ASSERT_EQ(rec->events.size(), 3u);
    EXPECT_EQ(rec->events[2].sequence, 3);
  }
}

}  // namespace
}  // namespace veskcore::videoparent
