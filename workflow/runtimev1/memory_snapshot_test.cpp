#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/json/reader.h"
#include "base/testkit/acking_child.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using application::testing::ReadFile;
using application::testing::TempDir;
using application::testing::WriteFile;

using workflow::testing::Code;

const Identity kOwner{"E1", "u1"};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

class StateFileTest : public ::testing::Test {
 protected:
  StateFileTest() : svc_(clock_, video_) {}
  fs::path Path() const { return dir_.path() / "data" / "workflow_v1" / "E1" / "u1.json"; }
  InstanceRecord Plain(const std::string& id) { return testing::PlainInstance("E1", "u1", id); }

  // One of everything the store holds.
  void Fill(Service& svc) {
    ASSERT_TRUE(svc.InsertInstance(Plain("wfi_a")));
    ASSERT_TRUE(svc.AppendEvent(kOwner, {.instance_id = "wfi_a", .type = "node.ready"}));
    ASSERT_TRUE(svc.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "s1", .status = "ready"}));
    ASSERT_TRUE(svc.CreateArtifact(kOwner, {.instance_id = "wfi_a", .content = {{"k", "<v>"}}}));
    auto q = svc.CreateInteraction(kOwner, {.interaction_id = "q1", .instance_id = "wfi_a", .node_id = "s1"});
    ASSERT_TRUE(q);
    ASSERT_TRUE(svc.AttachInteractionControl(kOwner, *q,
                                             {.contract_identity = {"c1", "r1", "published"},
                                              .remote_pause_ref = {"pause-1", 1},
                                              .source_node_id = "s1",
                                              .source_attempt = 1,
                                              .source_invocation_id = "inv-1"}));
    Definition draft = testing::ChainDefinition(1, "wf-draft");
    ASSERT_TRUE(svc.SaveDraft({.identity = kOwner, .definition = draft}));
    ASSERT_TRUE(svc.Publish(kOwner, "wf-draft", 1));
  }

  base::FakeClock clock_{testing::T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
  TempDir dir_;
};

TEST_F(StateFileTest, EmptyStoreGoldenBytes) {
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  EXPECT_EQ(ReadFile(Path()),
            R"({"schema":"tessiva.workflow_runtime_snapshot.v1","definitions":{},"versions":{},)"
            R"("instances":{},"events":{},"interactions":{},"node_runs":{},"artifacts":{}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(Path().parent_path()), std::vector<std::string>{"u1.json"});
  // An empty path touches nothing.
  EXPECT_TRUE(svc_.SaveMemory(""));
  EXPECT_TRUE(svc_.LoadMemory(""));
}

TEST_F(StateFileTest, OneInstanceGoldenBytes) {
  InstanceRecord r = Plain("wfi_a");
  r.input = {{"topic", "a<b"}};
  ASSERT_TRUE(svc_.InsertInstance(r));
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const fs::path golden = fs::path(TESSIVA_TESTDATA_DIR) / "state_one_instance.json";
  EXPECT_EQ(ReadFile(Path()), ReadFile(golden));
}

TEST_F(StateFileTest, RoundTripKeepsEveryMap) {
  Fill(svc_);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const std::string first = ReadFile(Path());
  EXPECT_NE(first.find(R"("interaction_controls":{"E1\u0000q1":)"), std::string::npos);

  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(Path()));
  EXPECT_TRUE(loaded.GetInstance(kOwner, "wfi_a"));
  EXPECT_EQ(loaded.Events(kOwner, "wfi_a", 0, 10)->size(), 1u);
  EXPECT_EQ(loaded.NodeRuns(kOwner, "wfi_a")->size(), 1u);
  EXPECT_EQ(loaded.Artifacts(kOwner, "wfi_a")->size(), 1u);
  EXPECT_EQ(loaded.Interactions(kOwner, "wfi_a")->size(), 1u);
  EXPECT_TRUE(loaded.InteractionControlFor(kOwner, "q1"));
  EXPECT_EQ(loaded.Get(kOwner, "wf-draft")->latest_version, 1);
  EXPECT_EQ(loaded.GetVersion(kOwner, "wf-draft", 1)->source_revision, 1);
  // Saved again, the same bytes.
  const fs::path again = dir_.path() / "again.json";
  ASSERT_TRUE(loaded.SaveMemory(again));
  EXPECT_EQ(ReadFile(again), first);
}

// An object as deep as a JSON document read at the default depth may be: {"x": [[...]]}.
json::Object DeepestReadObject() {
  const size_t arrays = json::kDefaultMaxDepth - 1;
  auto v = json::Read(R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  EXPECT_TRUE(v.has_value());
  return v ? std::move(v->AsObject()) : json::Object{};
}

// Whatever the store accepted must load again: a refused file is set aside with every
// instance in it.
TEST_F(StateFileTest, DeepestAcceptedValuesLoadAgain) {
  struct Case {
    std::string name;
    std::function<void(Service&, const json::Object&)> store;
  } cases[] = {
      {"control context",
       [](Service& svc, const json::Object& deep) {
         ASSERT_TRUE(svc.SetInstanceControlContext(kOwner, "wfi_a", deep));
       }},
      {"node run output",
       [](Service& svc, const json::Object& deep) {
         ASSERT_TRUE(svc.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "s1", .output = deep}));
       }},
      {"node run error details",
       [](Service& svc, const json::Object& deep) {
         ASSERT_TRUE(svc.SaveNodeRun(
             kOwner, {.instance_id = "wfi_a", .node_id = "s1", .error = ExecutionError{.details = deep}}));
       }},
  };
  const json::Object deep = DeepestReadObject();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(clock_, video_);
    ASSERT_TRUE(svc.InsertInstance(Plain("wfi_a")));
    c.store(svc, deep);
    ASSERT_TRUE(svc.SaveMemory(Path()));
    Service loaded(clock_, video_);
    auto st = loaded.LoadMemory(Path());
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(loaded.GetInstance(kOwner, "wfi_a"));
  }
}

// A loaded state replaces the instances that earlier reads found: an instance the file
// lacks is gone for the journals as well, however often it passed its check before.
TEST_F(StateFileTest, ALoadedStateLeavesNoEarlierInstanceBehind) {
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_a")));
  ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a", .type = "node.ready"}));
  Service empty(clock_, video_);
  ASSERT_TRUE(empty.SaveMemory(Path()));
  ASSERT_TRUE(svc_.LoadMemory(Path()));
  EXPECT_EQ(Code(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a"})), "workflow_not_found");
  EXPECT_EQ(Code(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "s1"})), "workflow_not_found");
}

// Saves reuse the encoding of unchanged entries: every kind of change made after a save
// reaches the next one, exactly as a store encoding everything afresh writes it.
TEST_F(StateFileTest, ChangesAfterASaveReachTheNextSave) {
  Fill(svc_);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(svc_.UpdateInstance(kOwner, "wfi_a", "failed", json::Object{{"out", 1}}, {}));
  ASSERT_TRUE(svc_.UpdateInstanceInput(kOwner, "wfi_a", {{"topic", "changed"}}));
  auto now = svc_.GetInstance(kOwner, "wfi_a");
  ASSERT_TRUE(svc_.CompareAndSwapInstanceInput(kOwner, "wfi_a", {{"topic", "swapped"}}, now->updated_at));
  ASSERT_TRUE(svc_.SetInstanceControlContext(kOwner, "wfi_a", {{"step", "two"}}));
  ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a", .type = "node.succeeded"}));
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "s1", .status = "succeeded"}));
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_b")));
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const std::string second = ReadFile(Path());

  Service fresh(clock_, video_);
  ASSERT_TRUE(fresh.LoadMemory(Path()));
  auto inst = fresh.GetInstance(kOwner, "wfi_a");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->status, "failed");
  EXPECT_EQ(*inst->input.FindString("topic"), "swapped");
  EXPECT_EQ(*inst->control_context.FindString("step"), "two");
  EXPECT_EQ(fresh.Events(kOwner, "wfi_a", 0, 10)->size(), 2u);
  EXPECT_EQ(fresh.NodeRuns(kOwner, "wfi_a")->front().status, "succeeded");
  EXPECT_TRUE(fresh.GetInstance(kOwner, "wfi_b"));
  // A store that never saved before writes the same bytes.
  const fs::path again = dir_.path() / "fresh.json";
  ASSERT_TRUE(fresh.SaveMemory(again));
  EXPECT_EQ(ReadFile(again), second);
}

// A store large enough to be written in many blocks: after changes, erasures and new
// instances the file is what a store loading it writes afresh.
TEST_F(StateFileTest, ALargeStoreIsWrittenWhole) {
  for (int i = 0; i < 400; ++i) {
    const std::string id = "wfi_" + std::to_string(i);
    InstanceRecord r = Plain(id);
    r.input = {{"topic", std::string(static_cast<size_t>(i % 7) * 300, 'x')}};
    ASSERT_TRUE(svc_.InsertInstance(r));
    ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = id, .type = "node.ready"}));
  }
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  for (int i = 0; i < 400; i += 37) {
    ASSERT_TRUE(svc_.UpdateInstanceInput(kOwner, "wfi_" + std::to_string(i), {{"topic", "changed"}}));
  }
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_a_new")));
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const std::string written = ReadFile(Path());

  Service fresh(clock_, video_);
  ASSERT_TRUE(fresh.LoadMemory(Path()));
  EXPECT_EQ(fresh.InstanceCount(), 401u);
  EXPECT_EQ(*fresh.GetInstance(kOwner, "wfi_37")->input.FindString("topic"), "changed");
  const fs::path again = dir_.path() / "fresh.json";
  ASSERT_TRUE(fresh.SaveMemory(again));
  EXPECT_EQ(ReadFile(again), written);
}

TEST_F(StateFileTest, MissingFilesAndPartialMaps) {
  EXPECT_TRUE(svc_.LoadMemory(Path()));  // neither the file nor its directory exists
  EXPECT_EQ(svc_.InstanceCount(), 0u);

  Fill(svc_);
  // A file without "events" keeps the events in memory; "events": {} empties them.
  fs::create_directories(Path().parent_path());
  WriteFile(Path(), R"({"schema":"tessiva.workflow_runtime_snapshot.v1","instances":{}})");
  ASSERT_TRUE(svc_.LoadMemory(Path()));
  EXPECT_EQ(svc_.InstanceCount(), 0u);
  EXPECT_EQ(Code(svc_.GetInstance(kOwner, "wfi_a")), "workflow_not_found");
  Service other(clock_, video_);
  Fill(other);
  WriteFile(Path(), R"({"schema":"tessiva.workflow_runtime_snapshot.v1","events":null})");
  ASSERT_TRUE(other.LoadMemory(Path()));
  EXPECT_EQ(other.Events(kOwner, "wfi_a", 0, 10)->size(), 1u);
  WriteFile(Path(), R"({"schema":"tessiva.workflow_runtime_snapshot.v1","events":{}})");
  ASSERT_TRUE(other.LoadMemory(Path()));
  EXPECT_EQ(other.Events(kOwner, "wfi_a", 0, 10)->size(), 0u);
}

TEST_F(StateFileTest, BackupOfAnOlderWriterIsLoadedWhenTheFileIsMissing) {
  Fill(svc_);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  fs::rename(Path(), fs::path(Path().string() + ".bak"));
  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(Path()));
  EXPECT_TRUE(loaded.GetInstance(kOwner, "wfi_a"));
  // The next save leaves only the file.
  ASSERT_TRUE(loaded.SaveMemory(Path()));
  EXPECT_EQ(Names(Path().parent_path()), std::vector<std::string>{"u1.json"});
}

TEST_F(StateFileTest, RefusedFilesAreKeptAsideAndTheStoreIsUnchanged) {
  auto encode = [&](const std::string& key, const InstanceRecord& r) {
    return R"({"schema":"tessiva.workflow_runtime_snapshot.v1","instances":{)" + *json::Encode(key) + ":" +
           *json::Encode(r) + "}}";
  };
  InstanceRecord bad_definition = Plain("wfi_b");
  bad_definition.definition.entry_node_id = "nowhere";
  const struct {
    const char* name;
    std::string text;
    std::string code;
  } cases[] = {
      {"schema v2", R"({"schema":"tessiva.workflow_runtime_snapshot.v2","instances":{}})",
       "workflow_runtime_snapshot_schema_invalid"},
      {"no schema", R"({"instances":{}})", "workflow_runtime_snapshot_schema_invalid"},
      {"other enterprise's key", encode(std::string("E2\0wfi_b", 8), Plain("wfi_b")),
       "workflow_runtime_snapshot_instance_key_mismatch"},
      {"definition no longer valid", encode(std::string("E1\0wfi_b", 8), bad_definition),
       "workflow_definition_invalid"},
  };
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_a")));
  fs::create_directories(Path().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(), c.text);
    EXPECT_EQ(Code(svc_.LoadMemory(Path())), c.code);
    EXPECT_EQ(svc_.InstanceCount(), 1u);
    EXPECT_FALSE(fs::exists(Path()));
    // Kept aside under a name of its own, each one.
    size_t kept = 0;
    for (const auto& name : Names(Path().parent_path())) {
      if (name.starts_with("u1.json.rejected-20261215T000000Z")) {
        ++kept;
      }
    }
    EXPECT_EQ(kept, static_cast<size_t>(&c - cases + 1));
  }
  WriteFile(Path(), "{not json");
  EXPECT_FALSE(svc_.LoadMemory(Path()));
  EXPECT_EQ(svc_.InstanceCount(), 1u);
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(StateFileTest, WriteErrorsAreReturnedAndTheFileIsKept) {
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_a")));
  WriteFile(dir_.path() / "blocker", "x");
  EXPECT_FALSE(svc_.SaveMemory(dir_.path() / "blocker" / "u1.json"));
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const std::string before = ReadFile(Path());
  ::chmod(Path().parent_path().c_str(), 0500);
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_b")));
  const bool root = ::geteuid() == 0;  // root writes through the mode
  if (!root) {
    EXPECT_FALSE(svc_.SaveMemory(Path()));
  }
  ::chmod(Path().parent_path().c_str(), 0700);
  if (!root) {
    EXPECT_EQ(ReadFile(Path()), before);
  }
}

// Instance numbers go on above every number given, across a restart: the file carries the
// counter only when no instance it holds shows it, so a file of a writer that never took a
// start back, or of an older one, reads the same, and numbering continues above its highest.
TEST_F(StateFileTest, InstanceNumbersContinueAfterALoad) {
  const struct {
    const char* name;
    std::vector<int64_t> ids;
    std::string counter;  // the member as the file carries it; empty: none
    int64_t next;
  } cases[] = {
      {"no counter: above the highest id", {7, 3}, "", 8},
      {"a counter above every id", {7, 3}, R"(,"last_instance_record_id":12)", 13},
      {"a counter below an id", {7, 3}, R"(,"last_instance_record_id":5)", 8},
      {"a counter and no instance", {}, R"(,"last_instance_record_id":4)", 5},
      {"neither", {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc(clock_, video_);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      InstanceRecord r = Plain("wfi_" + std::to_string(i));
      r.id = c.ids[i];
      ASSERT_TRUE(svc.InsertInstance(r));
    }
    ASSERT_TRUE(svc.SaveMemory(Path()));
    std::string text = ReadFile(Path());
    // Their ids show the counter: nothing is added to what the file held before it.
    EXPECT_EQ(text.find("last_instance_record_id"), std::string::npos);
    text.insert(text.size() - 2, c.counter);
    WriteFile(Path(), text);

    Service loaded(clock_, video_);
    ASSERT_TRUE(loaded.LoadMemory(Path()));
    // Saved and loaded once more, the counter is the same.
    ASSERT_TRUE(loaded.SaveMemory(Path()));
    Service again(clock_, video_);
    ASSERT_TRUE(again.LoadMemory(Path()));
    auto started = again.StartSnapshot(kOwner, testing::ChainDefinition(1), {});
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->id, c.next);
  }
}

// A deleted definition's id is not given again: neither to the next draft, which took an id
// still in use when ids followed the number of definitions, nor after a restart.
TEST_F(StateFileTest, DefinitionIdsAreNeverGivenTwice) {
  Service svc(clock_, video_);
  std::map<std::string, int64_t> ids;
  auto draft = [&](Service& s, const std::string& workflow_id) {
    auto saved = s.SaveDraft({.identity = kOwner, .definition = testing::ChainDefinition(1, workflow_id)});
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : -1;
  };
  for (const char* w : {"w1", "w2", "w3"}) ids[w] = draft(svc, w);
  ASSERT_TRUE(svc.Delete(kOwner, "w1"));
  ids["w4"] = draft(svc, "w4");
  EXPECT_NE(ids["w4"], ids["w3"]);
  EXPECT_NE(ids["w4"], ids["w1"]);
  // The highest given is deleted before the save: only the file's counter still shows it.
  ASSERT_TRUE(svc.Delete(kOwner, "w4"));
  ASSERT_TRUE(svc.SaveMemory(Path()));
  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(Path()));
  const int64_t next = draft(loaded, "w5");
  for (const auto& [w, id] : ids) EXPECT_NE(next, id) << w;
  EXPECT_EQ(loaded.Get(kOwner, "w3")->id, ids["w3"]);
}

TEST_F(StateFileTest, BareJournalKeysOfOlderFilesFindTheirInstance) {
  Fill(svc_);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  std::string text = ReadFile(Path());
  // Events and node runs filed under the bare instance id.
  for (std::string_view map : {R"("events":{"E1\u0000wfi_a")", R"("node_runs":{"E1\u0000wfi_a")"}) {
    const size_t at = text.find(map);
    ASSERT_NE(at, std::string::npos) << map;
    const std::string bare = std::string(map.substr(0, map.find('{') + 1)) + R"("wfi_a")";
    text.replace(at, map.size(), bare);
  }
  WriteFile(Path(), text);
  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(Path()));
  EXPECT_EQ(loaded.Events(kOwner, "wfi_a", 0, 10)->size(), 1u);
  EXPECT_EQ(loaded.NodeRuns(kOwner, "wfi_a")->size(), 1u);
}

// Records the number of events in every state written; it never goes down.
class CountingWriter final : public MemorySnapshotWriter {
 public:
  base::Status Write(const fs::path&, std::string_view encoded) override {
    size_t events = 0;
    for (size_t at = encoded.find(R"("type":"e")"); at != std::string_view::npos;
         at = encoded.find(R"("type":"e")", at + 1)) {
      ++events;
    }
    if (events < last) regressed = true;
    last = events;
    ++writes;
    return {};
  }
  size_t last = 0, writes = 0;
  bool regressed = false;
};

TEST_F(StateFileTest, ConcurrentSavesNeverWriteAnOlderState) {
  ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_a")));
  CountingWriter writer;
  svc_.SetMemorySnapshotWriter(&writer);
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a", .type = "e"}));
        EXPECT_TRUE(svc_.SaveMemory(Path()));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  EXPECT_FALSE(writer.regressed);
  EXPECT_EQ(writer.last, static_cast<size_t>(kThreads * kRounds));
}

// The kept encoding against a fresh one after every kind of change: entries changed,
// added and erased in and across segments, large values that split segments, a whole
// map replaced, and encoders asking twice with nothing changed between.
TEST(EncodedMapTest, EveryChangeReachesTheKeptEncoding) {
  struct Case {
    const char* name;
    int keys;          // keys drawn from key_0..key_<keys-1>
    size_t max_value;  // value sizes drawn from 0..max_value
    int rounds;
  };
  const Case cases[] = {
      {"few keys", 5, 8, 400},
      {"many small entries", 600, 16, 3000},
      {"large values", 80, 9000, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    EncodedMap<std::string> map;
    auto key = [&] { return "key_" + std::to_string(rng() % static_cast<unsigned>(c.keys)); };
    auto value = [&] { return std::string(rng() % (c.max_value + 1), static_cast<char>('a' + rng() % 26)); };
    for (int round = 0; round < c.rounds; ++round) {
      switch (rng() % 10) {
        case 0:
        case 1:
          map.Erase(key());
          break;
        case 2:
          if (rng() % 50 == 0) {
            std::map<std::string, std::string> fresh;
            for (int i = 0; i < c.keys / 2; ++i) fresh[key()] = value();
            map.Replace(std::move(fresh));
          }
          break;
        default:
          map.Mutable(key()) = value();
      }
      if (rng() % 4 != 0) continue;
      std::string kept = "[";
      ASSERT_TRUE(map.EncodeTo(kept));
      std::string again = "[";
      ASSERT_TRUE(map.EncodeTo(again));
      auto expected = base::json::Encode(map.map());
      ASSERT_TRUE(expected);
      ASSERT_EQ(kept, "[" + *expected) << "round " << round;
      ASSERT_EQ(again, kept);
    }
  }
}

// An entry that cannot be encoded fails the encoding, and no bytes kept from before the
// failure are written once it is mended.
TEST(EncodedMapTest, AFailedEncodingKeepsNothingStale) {
  EncodedMap<double> map;
  for (int i = 0; i < 200; ++i) map.Mutable("k" + std::to_string(1000 + i)) = i;
  std::string out;
  ASSERT_TRUE(map.EncodeTo(out));
  map.Mutable("k1100") = std::numeric_limits<double>::quiet_NaN();
  map.Mutable("k1001") = 0.5;
  out.clear();
  EXPECT_FALSE(map.EncodeTo(out));
  map.Mutable("k1100") = 7;
  out.clear();
  ASSERT_TRUE(map.EncodeTo(out));
  EXPECT_EQ(out, *base::json::Encode(map.map()));
}

// Saves to the real file racing changes: a save writes its blocks after releasing the
// lock, while later changes rebuild the segments they came from.
TEST_F(StateFileTest, SavesRacingChangesWriteWholeStates) {
  constexpr int kThreads = 4, kRounds = 16;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(svc_.InsertInstance(Plain("wfi_" + std::to_string(t * 100 + i))));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        const std::string id = "wfi_" + std::to_string(t * 100 + round % 50);
        EXPECT_TRUE(svc_.UpdateInstanceInput(kOwner, id, {{"round", std::to_string(round)}}));
        EXPECT_TRUE(svc_.SaveMemory(Path()));
        Service loaded(clock_, video_);
        EXPECT_TRUE(loaded.LoadMemory(Path()));
        EXPECT_EQ(loaded.InstanceCount(), static_cast<size_t>(kThreads * 50));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(Path()));
  for (int t = 0; t < kThreads; ++t) {
    auto inst = loaded.GetInstance(kOwner, "wfi_" + std::to_string(t * 100 + kRounds % 50));
    ASSERT_TRUE(inst);
    EXPECT_EQ(*inst->input.FindString("round"), std::to_string(kRounds));
  }
}

// A child saves a growing counter in a loop and is killed at random moments: after
// every kill the file loads whole, with the last acknowledged state or the one after it.
TEST(StateFileCrash, SigkillWhileSavingNeverLosesTheState) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "workflow_v1" / "E1" / "u1.json";
  base::FakeClock clock(testing::T0());
  workflow::testing::ScriptedVideoContracts video;
  {
    Service svc(clock, video);
    InstanceRecord r = testing::PlainInstance("E1", "u1", "wfi_a");
    r.input = {{"n", "0"}};
    ASSERT_TRUE(svc.InsertInstance(r));
    ASSERT_TRUE(svc.SaveMemory(path));
  }
  auto counter = [&](const Service& svc) -> int64_t {
    auto inst = svc.GetInstance(kOwner, "wfi_a");
    if (!inst) return -1;
    const std::string* n = inst->input.FindString("n");
    return n ? std::stoll(*n) : -1;
  };
  std::mt19937 rng(20261215);
  int64_t acknowledged = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto child = base::testkit::AckingChild<int64_t>::Fork([&](const auto& ack) {
      Service svc(clock, video);
      if (!svc.LoadMemory(path)) ::_exit(2);
      for (int64_t n = counter(svc) + 1;; ++n) {
        if (!svc.UpdateInstanceInput(kOwner, "wfi_a", {{"n", std::to_string(n)}})) ::_exit(3);
        if (!svc.SaveMemory(path)) ::_exit(4);
        ack(n);
      }
    });
    ASSERT_TRUE(child);
    // Let a few saves land, then kill somewhere inside the next one.
    const int saves = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < saves; ++i) ASSERT_TRUE(child->Next(&acknowledged));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    ASSERT_TRUE(child->Kill()) << "child ended with " << child->exit_code();
    while (child->Next(&acknowledged)) {
    }

    Service loaded(clock, video);
    ASSERT_TRUE(loaded.LoadMemory(path));
    const int64_t n = counter(loaded);
    ASSERT_GE(n, acknowledged);
    ASSERT_LE(n, acknowledged + 1);
    acknowledged = n;
  }
}

}  // namespace
}  // namespace workflow::runtimev1
