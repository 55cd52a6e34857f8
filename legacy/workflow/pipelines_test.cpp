// Skill-output pipelines: the batches and cursor of each edge case, a python3 producer
// appending while runs read (every message handed on once, in order), and a scheduled
// pipeline job feeding its skill through the engine.
#include "legacy/workflow/pipelines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "legacy/workflow/persistence_testing.h"

namespace legacy::workflow {
namespace {

namespace fs = std::filesystem;
using testing::ParseText;
using testing::ReadWholeFile;

Json::Value Source(const std::string& skill, const std::string& job = "p1", const std::string& name = "") {
  Json::Value s(Json::objectValue);
  s["skill_code"] = skill;
  s["job_id"] = job;
  if (!name.empty()) s["output_name"] = name;
  return s;
}

class PipelineRead : public ::testing::Test {
 protected:
  fs::path Stream(const Json::Value& source) {
    const fs::path p = dir_.path() / PipelineSourcePath(source);
    fs::create_directories(p.parent_path());
    return p;
  }
  void Append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
  }
  bool Read(const Json::Value& source, Json::Value& batches, Json::Value& meta,
            const std::string& job = "job") {
    std::string error;
    return ReadPipelineBatches(dir_.path(), job, source, batches, meta, error, 1'800'000'000'000);
  }
  base::testkit::TempDir dir_{"pipelines"};
};

TEST_F(PipelineRead, BatchesAndCursorFollowTheStream) {
  const Json::Value src = Source("producer");
  const fs::path stream = Stream(src);
  const std::string three =
      "{\"group\":\"b\",\"n\":1}\n{\"n\":2}\r\n\nnot json\n[1]\n{\"group\":\"b\",\"n\":3}\n";
  Append(stream, three);
  Json::Value batches, meta;
  ASSERT_TRUE(Read(src, batches, meta));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["group"].asString(), "b");
  EXPECT_EQ(batches[0]["message_count"].asInt(), 2);
  EXPECT_EQ(batches[0]["messages"][1]["n"].asInt(), 3);
  EXPECT_EQ(batches[1]["group"].asString(), "unknown");
  EXPECT_EQ(meta["message_count"].asInt(), 3);
  EXPECT_EQ(meta["group_count"].asInt(), 2);
  EXPECT_EQ(meta["next_offset"].asString(), std::to_string(three.size()));
  const fs::path cursor = dir_.path() / PipelineCursorPath("job", src);
  EXPECT_EQ(ParseText(ReadWholeFile(cursor))["offset"].asString(), std::to_string(three.size()));

  // Nothing new; then half a line, which waits for its end.
  ASSERT_TRUE(Read(src, batches, meta));
  EXPECT_TRUE(batches.empty());
  Append(stream, "{\"group\":\"a\",\"n\":");
  ASSERT_TRUE(Read(src, batches, meta));
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(meta["next_offset"].asString(), std::to_string(three.size()));
  Append(stream, "4}\n");
  ASSERT_TRUE(Read(src, batches, meta));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["messages"][0]["n"].asInt(), 4);

  // Rewritten shorter than the cursor: from the start again. A cursor with a number.
  std::ofstream(stream, std::ios::trunc) << "{\"n\":5}\n";
  ASSERT_TRUE(Read(src, batches, meta));
  EXPECT_EQ(meta["last_offset"].asString(), "0");
  EXPECT_EQ(batches[0]["messages"][0]["n"].asInt(), 5);
  std::ofstream(cursor, std::ios::trunc) << "{\"offset\":0}";
  ASSERT_TRUE(Read(src, batches, meta));
  EXPECT_EQ(batches[0]["messages"][0]["n"].asInt(), 5);
}

TEST_F(PipelineRead, PathsStayInTheirFoldersAndMissingInputsAreReported) {
  struct Case {
    Json::Value source;
    const char* path;
  };
  const Case cases[] = {
      {Source("a/b"), "./data/skill_runtime/outputs/a_b/p1/messages.jsonl"},
      {Source(".."), "./data/skill_runtime/outputs/_../p1/messages.jsonl"},
      {Source("s", "."), "./data/skill_runtime/outputs/s/_./messages.jsonl"},
      {Source("s", "p1", ".."), "./data/skill_runtime/outputs/s/p1/_...jsonl"},
      {Json::Value(), "./data/skill_runtime/outputs/default/default/messages.jsonl"},
  };
  for (const Case& c : cases) EXPECT_EQ(PipelineSourcePath(c.source), c.path);
  EXPECT_EQ(PipelineCursorPath("..", Source("s")),
            "./data/workflow_pipeline_cursor/_..__s__p1__messages.json");
  Json::Value batches, meta;
  ASSERT_TRUE(Read(Source("absent"), batches, meta));
  EXPECT_EQ(meta["empty_reason"].asString(), "source_file_missing");
  EXPECT_FALSE(fs::exists(dir_.path() / PipelineCursorPath("job", Source("absent"))));
  std::string error;
  EXPECT_FALSE(ReadPipelineBatches(dir_.path(), "", Source("absent"), batches, meta, error, 0));
  EXPECT_EQ(error, "schedule_job_id_required");
}

// A run reads at most the limit and stops at the last line end inside it; a line longer
// than the limit is passed over (its first limit bytes still read as one line).
TEST_F(PipelineRead, ARunStopsAtTheLastLineEndWithinTheLimit) {
  const size_t limit = kPipelineReadLimit;
  const std::string small = "{\"group\":\"g\",\"n\":1}\n";
  // Its line feed is the byte just past the limit.
  const std::string crossing =
      small + "{\"n\":2,\"p\":\"" + std::string(limit - small.size() - 14, ' ') + "\"}\n" + small;
  // Its line feed is the limit's last byte.
  const std::string exact = small + std::string(limit - small.size() - 1, ' ') + "\n" + small;
  const std::string overlong = "{\"n\":3}" + std::string(limit, ' ') + "\n" + small;
  struct Case {
    const char* job;
    const std::string& text;
    size_t first_next;
    int first_messages, total_messages;
  };
  const Case cases[] = {
      {"crossing", crossing, small.size(), 1, 3},
      {"exact", exact, limit, 1, 2},
      {"overlong", overlong, limit, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const Json::Value src = Source("long", c.job);
    Append(Stream(src), c.text);
    Json::Value batches, meta;
    ASSERT_TRUE(Read(src, batches, meta));
    EXPECT_EQ(meta["next_offset"].asString(), std::to_string(c.first_next));
    int total = meta["message_count"].asInt();
    EXPECT_EQ(total, c.first_messages);
    for (int run = 0; run < 4 && !batches.empty(); ++run) {
      ASSERT_TRUE(Read(src, batches, meta));
      total += meta["message_count"].asInt();
    }
    EXPECT_EQ(meta["next_offset"].asString(), std::to_string(c.text.size()));
    EXPECT_EQ(total, c.total_messages);
  }
}

// A run of several MiB is parsed in slices on several threads: every good line counts
// once and each group keeps the stream's order across the slices' seams.
TEST_F(PipelineRead, ALargeRunKeepsEveryGroupInTheStreamsOrder) {
  const Json::Value src = Source("big");
  std::string text;
  std::map<std::string, int> expected;
  int good = 0;
  for (int i = 0; text.size() < (6u << 20); ++i) {
    if (i % 997 == 5) {
      text += "{\"group\":\"broken\",\n";  // not one JSON document
      continue;
    }
    if (i % 1009 == 9) {
      text += "\r\n";
      continue;
    }
    // Uneven groups, and lines of uneven length so the seams fall anywhere.
    const std::string group = i % 7 == 0 ? "rare" : (i % 3 == 0 ? "a" : "b");
    text += "{\"group\":\"" + group + "\",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
            std::string(static_cast<size_t>(i % 113), 'x') + "\"}\n";
    ++expected[group];
    ++good;
  }
  Append(Stream(src), text);
  Json::Value batches, meta;
  ASSERT_TRUE(Read(src, batches, meta));
  EXPECT_EQ(meta["message_count"].asInt(), good);
  EXPECT_EQ(meta["next_offset"].asString(), std::to_string(text.size()));
  ASSERT_EQ(batches.size(), expected.size());
  for (const Json::Value& b : batches) {
    const std::string group = b["group"].asString();
    SCOPED_TRACE(group);
    const Json::Value& messages = b["messages"];
    EXPECT_EQ(static_cast<int>(messages.size()), expected[group]);
    EXPECT_EQ(b["message_count"].asInt(), expected[group]);
    int last = -1;
    for (const Json::Value& m : messages) {
      ASSERT_GT(m["n"].asInt(), last);
      last = m["n"].asInt();
    }
  }
}

// A producer writes in pieces that end mid-line while runs read: each message comes
// out once and each group in the order written.
TEST_F(PipelineRead, AProducerAppendingWhileRunsReadLosesAndRepeatsNothing) {
  const Json::Value src = Source("producer", "live");
  const fs::path stream = Stream(src);
  Append(stream, "");
  const int count = 3000;
  base::ProcessOptions o;
  o.program = "/usr/bin/python3";
  o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/workflow/testdata/append_lines.py", stream.string(),
            std::to_string(count), "3"};
  auto producer = base::Process::Start(o);
  ASSERT_TRUE(producer.has_value());
  std::map<std::string, int> last_in_group;
  std::set<int> seen;
  int duplicates = 0, disorder = 0, runs = 0;
  auto drain = [&] {
    Json::Value batches, meta;
    ASSERT_TRUE(Read(src, batches, meta, "live"));
    ++runs;
    for (const Json::Value& b : batches)
      for (const Json::Value& m : b["messages"]) {
        const int seq = m["seq"].asInt();
        duplicates += seen.insert(seq).second ? 0 : 1;
        auto [it, fresh] = last_in_group.emplace(b["group"].asString(), seq);
        if (!fresh) {
          disorder += seq < it->second ? 1 : 0;
          it->second = seq;
        }
      }
  };
  const fs::path done = stream.string() + ".done";
  while (!fs::exists(done)) drain();
  (void)producer->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  drain();
  EXPECT_EQ(static_cast<int>(seen.size()), count) << "after " << runs << " runs";
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(disorder, 0);
}

// A scheduled pipeline job: the first firing hands the batches to its skill, the next
// one with nothing new completes at once without running it.
using PipelineJob = testing::RestartTest;

TEST_F(PipelineJob, APipelineJobFeedsItsSkillAndSkipsARunWithNothingNew) {
  const fs::path stream = dir_.path() / PipelineSourcePath(Source("producer"));
  fs::create_directories(stream.parent_path());
  std::ofstream(stream) << "{\"group\":\"kitchen\",\"t\":21}\n{\"group\":\"hall\",\"t\":19}\n";
  auto clock = std::make_shared<testing::ManualClock>(1'000'000, 1830416400LL * 1000);
  Restart(clock);
  Post(kMsgWorkflowControl,
       R"({"action":"upsert","job_id":"pipe","task_name":"Feed","task_type":"skill_pipeline",
    "cron":"* * * * *","target":{"skill_code":"echo"},
    "source":{"skill_code":"producer","job_id":"p1","output_name":"messages"}})");
  ASSERT_TRUE(WaitLog("[WorkflowCron] schedule upsert saved job=pipe"));
  clock->Advance(6'000);  // past the start-up guard: the job fires in this minute
  ASSERT_TRUE(WaitLog("[WorkflowCron] update runtime state job=pipe"));
  const auto first = shell_.WaitUntil([](const std::vector<testing::ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Event() == "task_success") return true;
    return false;
  });
  Json::Value data;
  for (const auto& f : first)
    if (f.Event() == "task_success") data = f.body["payload"]["output"]["data"];
  ASSERT_EQ(data["batches"].size(), 2u) << data.toStyledString();
  EXPECT_EQ(data["batches"][0]["group"].asString(), "hall");
  EXPECT_EQ(data["batches"][1]["messages"][0]["t"].asInt(), 21);
  EXPECT_EQ(data["message_count"].asInt(), 2);
  ASSERT_TRUE(WaitLog("status=success err= started=0"));
  shell_.Clear();
  clock->Advance(60'000);
  const auto second = shell_.WaitUntil([](const std::vector<testing::ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Event() == "task_success") return true;
    return false;
  });
  // The result stands for the skill's output: the skill did not run.
  for (const auto& f : second)
    if (f.Event() == "task_success") {
      EXPECT_EQ(f.body["payload"]["output"]["message"].asString(), "pipeline_no_new_messages");
    }
}

}  // namespace
}  // namespace legacy::workflow
