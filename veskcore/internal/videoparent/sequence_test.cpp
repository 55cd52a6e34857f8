/*
 * Exercises shot sequences through a real store file in a temporary directory: starting, updating,
 * failing, looking up and opening again. Most checks compare either the error code or the whole
 * record as JSON text, and several compare the file's text too, since a refused change must leave
 * both memory and disk as they were. Tests that reopen the path build a second Store on it, which
 * passes everything through load and its validation. Fixture values from vpfix stand for one
 * identity and the run "run.1" unless a test says otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "veskcore/internal/videoparent/store_test_fixture.h"

namespace veskcore::videoparent {
namespace {

namespace fs = std::filesystem;
using vpfix::ErrOf;
using vpfix::Id;
using vpfix::T0;

// A failed open is reported here and returned as null, because a gtest ASSERT cannot be used in a
// function that returns a value; the caller can then stop on the null.
std::unique_ptr<Store> OpenSequenceStore(const std::string& path) {
  auto store = Store::New(path);
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// Encoding the whole record makes a comparison cover each encoded field, so a change nobody
// thought to check for still shows up.
std::string SequenceJson(const SequenceRecord& r) { return *base::json::Encode(r); }

// A delivery that the completion rule accepts.
base::json::Object ReadyDelivery() {
  base::json::Object d;
  d.Set("status", "delivery_ready");
  d.Set("video_artifact_ref", "artifact://final");
  d.Set("video_content_hash", vpfix::Hash('f'));
  return d;
}

// Sets exactly what the completion rule asks for, so that a case can call this and then break one
// part. The shots keep their statuses: the rule does not look at them.
void Succeed(SequenceRecord& r) {
  r.status = "succeeded";
  r.current_shot = static_cast<int64_t>(r.shots.size()) + 1;
  r.finished_at = T0();
  r.delivery = ReadyDelivery();
}

TEST(VideoShotSequenceRecord, StartBuildsTheShotsAndIsIdempotentPerBootstrap) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  auto store = OpenSequenceStore(path);
  ASSERT_TRUE(store);
  const auto bootstrap = vpfix::Bootstrap();

  // The start time is zero here too, so the expected code also shows that the identity is checked
  // before the time.
  EXPECT_EQ(ErrOf(store->StartSequence(Id(" "), bootstrap, {})), "video_parent_identity_required");
  EXPECT_EQ(ErrOf(store->StartSequence(Id(), bootstrap, {})), "video_shot_sequence_started_at_required");
  // A blank confirmation_ref makes the bootstrap invalid while identity and time are good, which
  // isolates the third check.
  auto broken = bootstrap;
  broken.confirmation_ref = " ";
  EXPECT_EQ(ErrOf(store->StartSequence(Id(), broken, T0())), "video_shot_sequence_bootstrap_invalid");
  // None of the three refusals got as far as saving, and opening a store on a missing path does
  // not create the file either.
  EXPECT_FALSE(fs::exists(path));

  auto rec = store->StartSequence(Id(), bootstrap, T0());
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->schema, "veskcore.video_shot_sequence_record.v1");
  EXPECT_EQ(rec->status, "queued");
  EXPECT_EQ(rec->current_shot, 1);
  ASSERT_EQ(rec->shots.size(), bootstrap.shots->size());
  // Each shot is compared with the manifest at the same index, the binding that
  // validateSequenceRecord later insists on.
  for (size_t i = 0; i < rec->shots.size(); ++i) {
    const auto& manifest = (*bootstrap.shots)[i].authorization.shot_manifest;
    EXPECT_EQ(rec->shots[i].order, int64_t(i) + 1);
    EXPECT_EQ(rec->shots[i].shot_id, manifest.shot_id);
    EXPECT_EQ(rec->shots[i].shot_manifest_id, manifest.shot_manifest_id);
    EXPECT_EQ(rec->shots[i].shot_manifest_content_hash, manifest.content_hash);
    EXPECT_EQ(rec->shots[i].status, "pending");
  }
  // Only sequences: "records" is still written, as an empty list.
  const std::string text = vpfix::ReadText(path);
  EXPECT_NE(text.find("\"records\": []"), std::string::npos);
  EXPECT_NE(text.find("\"sequences\": ["), std::string::npos);

  // Moves the sequence on, so that the repeated start below can be told from a fresh one: a fresh
  // record would be "queued".
  ASSERT_TRUE(store->UpdateSequence(Id(), "run.1", [](SequenceRecord& r) {
    r.status = "running";
    return base::Ok();
  }));
  const std::string running = vpfix::ReadText(path);
  auto again = store->StartSequence(Id(), bootstrap, T0());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, "running");
  // The repeated start must not write: the file still has the text it had after the update.
  EXPECT_EQ(vpfix::ReadText(path), running);
  // Same run id but another confirmation, hence another content hash: a conflict, not a repeat.
  EXPECT_EQ(ErrOf(store->StartSequence(Id(), vpfix::Bootstrap("run.1", "confirm.2"), T0())),
            "video_shot_sequence_already_exists");

  auto reopened = OpenSequenceStore(path);
  ASSERT_TRUE(reopened);
  // Reads the record back from disk, so what survives the round trip has to equal what was held in
  // memory.
  auto back = reopened->GetSequence(Id(), "run.1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(SequenceJson(*back), SequenceJson(*again));
}

TEST(VideoShotSequenceRecord, UpdateRules) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  auto store = OpenSequenceStore(path);
  ASSERT_TRUE(store);
  // The run does not exist either; the code shows that the empty update is refused before any
  // lookup.
  EXPECT_EQ(ErrOf(store->UpdateSequence(Id(), "missing", nullptr)), "video_shot_sequence_update_required");
  ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
  const std::string before = SequenceJson(*store->GetSequence(Id(), "run.1"));
  const std::string file_before = vpfix::ReadText(path);

  // Each case edits the same stored "run.1" and expects one code. Because a refused update leaves
  // the record untouched, the cases do not depend on their order, and a new one may go anywhere in
  // the list.
  struct Case {
    const char* name;
    std::function<base::Status(SequenceRecord&)> edit;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"update error passes through",
       [](SequenceRecord&) -> base::Status { return base::Fail("runner_said_no"); }, "runner_said_no"},
      {"schema",
       [](SequenceRecord& r) {
         // This and the next cases up to the bootstrap one share a single code, since the
         // validator joins those conditions in one test.
         r.schema = "x";
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
      {"blank identity",
       [](SequenceRecord& r) {
         // Caught by UpdateSequence itself, which compares the identity with the caller's before
         // the validator runs.
         r.identity.user_id = " ";
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
      {"zero start",
       [](SequenceRecord& r) {
         r.started_at = {};
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
      {"shot missing",
       [](SequenceRecord& r) {
         // One shot fewer than the bootstrap lists, so the counts differ.
         r.shots.pop_back();
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
      {"bootstrap tampered",
       [](SequenceRecord& r) {
         r.bootstrap.confirmation_ref = "other";
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
      {"status",
       [](SequenceRecord& r) {
         r.status = "done";
         return base::Ok();
       },
       "video_shot_sequence_status_invalid"},
      {"current shot 0",
       [](SequenceRecord& r) {
         r.current_shot = 0;
         return base::Ok();
       },
       "video_shot_sequence_current_shot_invalid"},
      {"current shot past the end",
       [](SequenceRecord& r) {
         // One past the end is legal, so the first refused value is size + 2.
         r.current_shot = int64_t(r.shots.size()) + 2;
         return base::Ok();
       },
       "video_shot_sequence_current_shot_invalid"},
      {"shots swapped",
       [](SequenceRecord& r) {
         // Index 0 now holds the shot with order 2, which breaks the binding although both shots
         // are intact.
         std::swap(r.shots[0], r.shots[1]);
         return base::Ok();
       },
       "video_shot_sequence_shot_binding_invalid"},
      {"order",
       [](SequenceRecord& r) {
         r.shots[1].order = 3;
         return base::Ok();
       },
       "video_shot_sequence_shot_binding_invalid"},
      {"binding before status",
       [](SequenceRecord& r) {
         // Shots are checked one after another, each with binding first and status second. Shot 0
         // has a good binding and a bad status, so its status is reported and the wrong hash on
         // shot 1 is not reached.
         r.shots[0].status = "succeeded";
         r.shots[1].shot_manifest_content_hash = vpfix::Hash('0');
         return base::Ok();
       },
       "video_shot_sequence_shot_status_invalid"},
      {"shot status",
       [](SequenceRecord& r) {
         // A valid word for a sequence but not for a shot.
         r.shots[1].status = "succeeded";
         return base::Ok();
       },
       "video_shot_sequence_shot_status_invalid"},
      {"succeeded one shot short",
       [](SequenceRecord& r) {
         Succeed(r);
         // Leaves current_shot on the last shot: inside the allowed range, so the range check
         // passes and the completion rule has to catch it.
         r.current_shot -= 1;
         return base::Ok();
       },
       "video_shot_sequence_completion_invalid"},
      {"succeeded without finish time",
       [](SequenceRecord& r) {
         Succeed(r);
         r.finished_at.reset();
         return base::Ok();
       },
       "video_shot_sequence_completion_invalid"},
      {"succeeded not ready",
       [](SequenceRecord& r) {
         Succeed(r);
         // A status that is present and a string, but not the one word the rule accepts.
         r.delivery.Set("status", "assembled");
         return base::Ok();
       },
       "video_shot_sequence_completion_invalid"},
      {"succeeded blank artifact",
       [](SequenceRecord& r) {
         Succeed(r);
         r.delivery.Set("video_artifact_ref", "  ");
         return base::Ok();
       },
       "video_shot_sequence_completion_invalid"},
      {"failed with blank code",
       [](SequenceRecord& r) {
         r.status = "failed";
         r.error_code = "  ";
         // The finish time is given so that the blank code is the only thing wrong; the next case
         // does the opposite.
         r.finished_at = T0();
         return base::Ok();
       },
       "video_shot_sequence_failure_invalid"},
      {"failed without finish time",
       [](SequenceRecord& r) {
         r.status = "failed";
         r.error_code = "video_child_workflow_failed";
         return base::Ok();
       },
       "video_shot_sequence_failure_invalid"},
      {"moved to another run",
       [](SequenceRecord& r) {
         // The replacement bootstrap is a whole one for another run. It is refused because the
         // record would then sit under a key built from "run.1".
         r.bootstrap = vpfix::Bootstrap("run.9");
         return base::Ok();
       },
       "video_shot_sequence_record_invalid"},
  };
  // Memory is compared after each case, so a leak is pinned to the case that caused it; the file
  // is compared once at the end.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrOf(store->UpdateSequence(Id(), "run.1", c.edit)), c.code) << c.name;
    EXPECT_EQ(SequenceJson(*store->GetSequence(Id(), "run.1")), before) << c.name;
  }
  EXPECT_EQ(vpfix::ReadText(path), file_before);

  // Valid completions: a delivery without the artifact key passes.
  auto done = store->UpdateSequence(Id(), "run.1", [](SequenceRecord& r) {
    // Erasing the key is accepted where a blank value was refused above: the rule rejects blank
    // strings, not absent keys.
    Succeed(r);
    r.delivery.Erase("video_artifact_ref");
    return base::Ok();
  });
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->status, "succeeded");
  // The padded identity trims to the right key, so the run is found, but UpdateSequence also wants
  // the identity to match exactly.
  EXPECT_EQ(ErrOf(store->UpdateSequence(Id(" ent-1", "user-1"), "run.1",
                                        [](SequenceRecord&) { return base::Ok(); })),
            "video_parent_run_not_found");
}

// Parent runs and sequences are kept in separate maps under equal keys, so "run.1" can exist as
// one, the other or both.
TEST(VideoShotSequenceRecord, LookupsBesideParentRecords) {
  base::testkit::TempDir dir("vseq");
  auto store = OpenSequenceStore(dir.File("store.json"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Start(vpfix::StartReq()).has_value());
  // The parent run "run.1" has just been started, yet it does not count as a sequence.
  EXPECT_EQ(ErrOf(store->GetSequence(Id(), "run.1")), "video_parent_run_not_found");
  ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
  ASSERT_TRUE(store->StartSequence(Id("ent-1", "user-2"), vpfix::Bootstrap("run.2"), T0()).has_value());
  EXPECT_TRUE(store->Get(Id(), "run.1").has_value());
  // Lookup by key ignores padding in the identity and in the run id.
  EXPECT_TRUE(store->GetSequence(Id(" ent-1 ", "user-1"), "run.1 ").has_value());
  EXPECT_EQ(store->ListSequences(Id()).size(), 1u);
  EXPECT_EQ(store->ListSequences(Id("ent-1", "user-2")).size(), 1u);
  // Listing compares identities exactly, so the padding that GetSequence accepted finds nothing
  // here, and blank parts give an empty list instead of an error.
  EXPECT_TRUE(store->ListSequences(Id(" ent-1", "user-1")).empty());
  EXPECT_TRUE(store->ListSequences(Id("", "")).empty());
}

// A failed sequence keeps why it failed, through a restart and through later runs that
// find it failed already.
TEST(VideoShotSequenceRecord, FailedSequenceKeepsItsError) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  auto store = OpenSequenceStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
  // Puts the sequence on its second shot, so that the failure has one shot to mark and one already
  // selected to leave alone.
  ASSERT_TRUE(store->UpdateSequence(Id(), "run.1", [](SequenceRecord& r) {
    r.status = "running";
    r.current_shot = 2;
    r.shots[0].status = "selected";
    r.shots[1].status = "generating";
    return base::Ok();
  }));
  const auto at = vpfix::At("2026-08-01T11:00:00Z");
  auto failed = store->UpdateSequence(
      Id(), "run.1",
      FailSequence("video_child_workflow_failed", "video_child_workflow_failed:E42:render lost", at));
  ASSERT_TRUE(failed.has_value()) << failed.error().text();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_code, "video_child_workflow_failed");
  // current_shot was 2, so index 1 takes the failure with its code and message; index 0 stays
  // "selected".
  EXPECT_EQ(failed->shots[1].status, "failed");
  EXPECT_EQ(failed->shots[1].error_message, "video_child_workflow_failed:E42:render lost");
  EXPECT_EQ(failed->shots[0].status, "selected");
  ASSERT_TRUE(failed->finished_at.has_value());

  // A blank code cannot settle a sequence.
  ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap("run.2"), T0()).has_value());
  // FailSequence itself does not object to a blank code; validation of the edited copy does, and
  // the stored sequence is still "queued" afterwards.
  EXPECT_EQ(ErrOf(store->UpdateSequence(Id(), "run.2", FailSequence(" ", "lost", at))),
            "video_shot_sequence_failure_invalid");
  EXPECT_EQ(store->GetSequence(Id(), "run.2")->status, "queued");

  auto reopened = OpenSequenceStore(path);
  ASSERT_TRUE(reopened);
  // The second failure is a day later with another code and message. The update succeeds but
  // changes nothing, so the first code, message and finish time are all still there after the
  // reopening.
  auto later = reopened->UpdateSequence(Id(), "run.1",
                                        FailSequence("video_shot_sequence_already_failed", "already failed",
                                                     vpfix::At("2026-08-02T00:00:00Z")));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->error_code, "video_child_workflow_failed");
  EXPECT_EQ(later->error_message, "video_child_workflow_failed:E42:render lost");
  EXPECT_EQ(*later->finished_at->FormatRFC3339(), "2026-08-01T11:00:00Z");
}

TEST(VideoShotSequenceRecord, InvalidSequenceInTheFileRefusesTheStore) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  {
    // The inner scope ends the first store before its file is edited by hand.
    auto store = OpenSequenceStore(path);
    ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
  }
  std::string text = vpfix::ReadText(path);
  // Shots start as "pending", so this text can match just the sequence's own status. The quotes,
  // colon and space come to 18 characters, the length replaced below.
  const auto at = text.find("\"status\": \"queued\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 18, "\"status\": \"lost\"");
  vpfix::WriteText(path, text);
  // Opened directly, not through the helper, which would report the expected failure as a test
  // error.
  auto store = Store::New(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text(), "video_shot_sequence_status_invalid");
  // load moved the refused file aside, so nothing is left at the original path.
  EXPECT_FALSE(fs::exists(path));
}

// A candidate's output comes from a workflow run as deep as a JSON answer may nest it; the
// store that took it must open again (a refused file is set aside with every run in it).
TEST(VideoShotSequenceRecord, DeepestAcceptedOutputOpensAgain) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  // Output is one object around these arrays, so it nests to the default limit minus one. In the
  // file it lies below seven more containers (file, sequences, record, shots, shot, candidates,
  // candidate), past the default limit but within the eight extra levels that load allows.
  const size_t arrays = base::json::kDefaultMaxDepth - 2;  // inside {"data": {"x": ...}}
  auto output = base::json::Read(R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  ASSERT_TRUE(output.has_value());
  {
    auto store = OpenSequenceStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
    ASSERT_TRUE(store->UpdateSequence(Id(), "run.1", [&](SequenceRecord& r) {
      r.shots[0].candidates.push_back({.candidate_index = 1,
                                       .workflow_instance_id = "inst.1",
                                       .status = "succeeded",
                                       .output = output->AsObject()});
      return base::Ok();
    }));
  }
  // The real check: writing the deep output is not enough, load has to accept it again.
  auto reopened = Store::New(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  auto rec = (*reopened)->GetSequence(Id(), "run.1");
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->shots[0].candidates.size(), 1u);
  EXPECT_TRUE(base::json::Value(rec->shots[0].candidates[0].output) == *output);
}

// Each update copies the record, edits the copy and puts it back. If two could overlap, the later
// one would drop the other's candidate, so all six must be present at the end.
TEST(VideoShotSequenceRecord, ConcurrentUpdatesAreAllKept) {
  base::testkit::TempDir dir("vseq");
  const std::string path = dir.File("store.json");
  auto store = OpenSequenceStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->StartSequence(Id(), vpfix::Bootstrap(), T0()).has_value());
  ASSERT_TRUE(store->Start(vpfix::StartReq()).has_value());
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(store->UpdateSequence(Id(), "run.1", [i](SequenceRecord& r) {
        r.shots[0].candidates.push_back({.candidate_index = i + 1,
                                         .workflow_instance_id = "inst." + std::to_string(i),
                                         .status = "running"});
        return base::Ok();
      }));
      // Reads the parent record between the writes, so lookups compete for the same mutex as the
      // updates.
      EXPECT_TRUE(store->Get(Id(), "run.1").has_value());
    });
  }
  for (auto& t : threads) t.join();
  // Read from a fresh store, so the count covers what reached the file and not just the first
  // store's memory.
  auto reopened = OpenSequenceStore(path);
  ASSERT_TRUE(reopened);
  auto rec = reopened->GetSequence(Id(), "run.1");
  ASSERT_TRUE(rec.has_value());
  std::vector<int64_t> indexes;
  for (const auto& c : rec->shots[0].candidates) indexes.push_back(c.candidate_index);
  // The threads finish in no fixed order, so the indexes are sorted before the comparison.
  std::ranges::sort(indexes);
  EXPECT_EQ(indexes, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace veskcore::videoparent
