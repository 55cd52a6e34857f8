// The bridge answers the client's requests on the client's own thread: each cloud call
// of a request the client waits for is made by the thread that sent it, over real
// loopback HTTP, and a closed bridge refuses further calls.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/line_answerer.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

// Shared between a recording post and its test through a shared_ptr. Two callers may post at once,
// so both the append and the test's reading of calls take mu.
struct inlinePosts {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> calls;  // method, posting thread
};

// Wraps a real loopback POST with a record of who called it. The thread id is taken inside the
// post itself, so it names the thread the bridge runs the call on, whichever thread asked for the
// answer.
CloudPostFunc inlineRecordingPost(const base::testkit::FakeCloud& cloud, std::shared_ptr<inlinePosts> seen) {
  auto http = std::make_shared<base::http::Client>();
  return [http, seen, base_url = cloud.url()](const base::Context& ctx, std::string_view path,
                                              const j::Value& request, j::Value& response) -> base::Status {
    {
      // Recorded before the HTTP call, so a call that fails is counted too. A request without a
      // method is kept as an empty string rather than skipped. The inner block ends the lock
      // before the HTTP work, so concurrent turns do not wait for each other here.
      const std::string* m = request.AsObject().FindString("method");
      std::lock_guard lock(seen->mu);
      seen->calls.emplace_back(m ? *m : "", std::this_thread::get_id());
    }
    auto body = j::Write(request);
    if (!body) return base::Fail(body.error());
    auto rs = http->Do(ctx, {.method = "POST",
                             .url = base_url + std::string(path),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = *body});
    if (!rs) return base::Fail(rs.error());
    auto v = j::Read(rs->body);
    if (!v) return base::Fail(kCloudResponseInvalid);
    response = std::move(*v);
    return base::Ok();
  };
}

// Compares the thread ids seen by the post with the two threads that call the client. A call
// handed to a task of the bridge would carry a third id and be missing from both tallies.
TEST(CloudCodexBridgeInline, RequestsArePostedByTheThreadThatWaitsForThem) {
  base::testkit::FakeCloud cloud;
  // The scripted turn is answered at once and then finished by two notifications. The message
  // notification supplies the "done" checked below, and turn/completed supplies the status.
  auto server = base::testkit::FakeAppServer::FromScript(R"({"methods": {"turn/start": {"steps": [
      {"respond": {}},
      {"notify": "item/completed", "params": {"turnId": "${turnId}",
        "item": {"type": "agentMessage", "text": "done"}}},
      {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})");
  ASSERT_TRUE(server) << server.error().text();
  base::testkit::ServeCloudCodexRpc(cloud, std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  auto seen = std::make_shared<inlinePosts>();
  auto client = newCloudCodexClient(inlineRecordingPost(cloud, seen));
  ASSERT_TRUE(client) << client.error().text();
  // One deadline covers the whole session, so a lost answer fails the test instead of hanging it.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE((*client)->Initialize(ctx));
  auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = "/work/p"});
  ASSERT_TRUE(thread) << thread.error().text();
  // Two callers at once: each posts its own turn.
  base::Result<veskcore::codexappserver::TurnResult> other = base::Fail("not run");
  // Written by the second thread without a lock, as is other. Both are read only after the join,
  // which orders those reads after the writes.
  std::thread::id other_id;
  std::thread t([&] {
    other_id = std::this_thread::get_id();
    other = (*client)->RunTurn(ctx, *thread, "again");
  });
  auto turn = (*client)->RunTurn(ctx, *thread, "go");
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable terminates the process.
  t.join();
  ASSERT_TRUE(turn) << turn.error().text();
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->FinalMessage, "done");
  EXPECT_EQ(other->Status, "completed");
  // Both turns run in the same Codex thread at the same time, so differing ids show that neither
  // caller was given the other's turn.
  EXPECT_NE(turn->TurnID, other->TurnID);

  std::lock_guard lock(seen->mu);
  // One initialize, one thread/start and two turn/start. The client's initialized notification
  // must not add a fifth.
  ASSERT_EQ(seen->calls.size(), 4u);
  // The expected tallies, 3 and 1, add up to the 4 recorded calls, which leaves none for another
  // thread.
  int mine = 0, theirs = 0;
  for (const auto& [method, id] : seen->calls) {
    if (id == std::this_thread::get_id()) ++mine;
    if (id == other_id) {
      ++theirs;
      EXPECT_EQ(method, "turn/start");
    }
  }
  EXPECT_EQ(mine, 3) << "initialize, thread/start and one turn/start";
  EXPECT_EQ(theirs, 1);
  EXPECT_TRUE((*client)->Close());
}

// The bridge's writer with its message answering hidden: the client sends lines.
class linesOnly final : public veskcore::codexappserver::StreamWriter,
                        public veskcore::codexappserver::LineAnswerer {
 public:
  // inner must also be a LineAnswerer, as the bridge's writer is, because Answer calls through the
  // cast's result without a check. The cast reads inner_, which is already set since it is
  // declared first.
  explicit linesOnly(std::shared_ptr<veskcore::codexappserver::StreamWriter> inner)
      : inner_(std::move(inner)),
        answerer_(dynamic_cast<veskcore::codexappserver::LineAnswerer*>(inner_.get())) {}
  base::Status Write(std::string_view bytes) override { return inner_->Write(bytes); }
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) override {
    return answerer_->Answer(ctx, line);
  }

 private:
  std::shared_ptr<veskcore::codexappserver::StreamWriter> inner_;
  // Points into the object inner_ owns, so it stays valid as long as this wrapper holds inner_.
  // Keep it declared after inner_, as its initializer depends on that order.
  veskcore::codexappserver::LineAnswerer* answerer_;
};

// Runs the same session twice, once with the bridge's writer as it is and once through linesOnly,
// and requires the posted bodies to match byte for byte.
TEST(CloudCodexBridgeInline, ARequestHandedOverAsAMessageIsPostedAsItsLineWouldBe) {
  // Values a line changes on its way: integers past a double's exact range, a literal,
  // a float, invalid UTF-8 in a key, a value and the prompt.
  j::Object schema;
  // 2^60 + 1 is 1152921504606846977. Doubles of this size are 256 apart, so it becomes 2^60, whose
  // shortest decimal form is the 1152921504606847000 expected below.
  schema.Set("big", j::Value(int64_t{(int64_t{1} << 60) + 1}));
  // Kept as the text 1.0 in the value, but expected in the body as 1.
  schema.Set("literal", j::Number::Literal("1.0"));
  schema.Set("float", 0.1);
  schema.Set("k\xff", "v\xfe<&>");
  // Returns the bodies posted in one complete session. A lambda that returns a value cannot use
  // ASSERT, so failures are recorded with EXPECT and end the session by an early return with what
  // was posted so far.
  auto bodies = [&](bool as_lines) {
    std::vector<std::string> posted;
    base::testkit::FakeCloud cloud;
    auto server = base::testkit::FakeAppServer::FromScript(R"({"methods": {"turn/start": {"steps": [
        {"respond": {}},
        {"notify": "item/completed", "params": {"turnId": "${turnId}",
          "item": {"type": "agentMessage", "text": "done"}}},
        {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})");
    EXPECT_TRUE(server) << server.error().text();
    if (!server) return posted;
    base::testkit::ServeCloudCodexRpc(cloud,
                                      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    auto http = std::make_shared<base::http::Client>();
    CloudPostFunc post = [&posted, http, base_url = cloud.url()](
                             const base::Context& ctx, std::string_view path, const j::Value& request,
                             j::Value& response) -> base::Status {
      auto body = j::Write(request);
      if (!body) return base::Fail(body.error());
      // No lock is needed: there is one caller, and for messages and lines alike the bridge posts
      // on that caller's thread. The reference to posted stays good because the client is closed
      // before the lambda returns.
      posted.push_back(*body);
      auto rs = http->Do(ctx, {.method = "POST",
                               .url = base_url + std::string(path),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = *body});
      if (!rs) return base::Fail(rs.error());
      auto v = j::Read(rs->body);
      if (!v) return base::Fail(kCloudResponseInvalid);
      response = std::move(*v);
      return base::Ok();
    };
    auto stream = newCloudCodexRPCStream(post);
    std::shared_ptr<veskcore::codexappserver::StreamWriter> writer = stream.writer;
    if (as_lines) writer = std::make_shared<linesOnly>(writer);
    // Built from the stream's parts instead of by newCloudCodexClient, so that the writer can be
    // swapped for the wrapper.
    auto client = veskcore::codexappserver::Client::New(stream.reader, writer, stream.closer, nullptr);
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    EXPECT_TRUE(client->Initialize(ctx));
    auto thread = client->StartThread(ctx, {.WorkingDirectory = "/work/p"});
    EXPECT_TRUE(thread) << thread.error().text();
    if (!thread) return posted;
    auto turn = client->RunTurnWithOptions(ctx, *thread, "go \xff", {.OutputSchema = schema});
    EXPECT_TRUE(turn) << turn.error().text();
    if (turn) {
      EXPECT_EQ(turn->FinalMessage, "done");
    }
    EXPECT_TRUE(client->Close());
    return posted;
  };
  const auto as_messages = bodies(false);
  const auto as_lines = bodies(true);
  // initialize, thread/start and turn/start, in that order. This is an ASSERT because index 2 is
  // used below.
  ASSERT_EQ(as_messages.size(), 3u);
  EXPECT_EQ(as_messages, as_lines);
  // Pins the exact text as well, since two equal but wrongly encoded bodies would pass the
  // comparison above. The keys come out sorted, not in the order they were set: big, float, k,
  // literal.
  EXPECT_NE(as_messages[2].find("\"big\":1152921504606847000,\"float\":0.1,\"k\xEF\xBF\xBD\":"
                                "\"v\xEF\xBF\xBD\\u003c\\u0026\\u003e\",\"literal\":1"),
            std::string::npos)
      << as_messages[2];
}

// Uses the bridge's stream without a client. The cloud has no route set, and the recorder shows
// whether a post was even tried.
TEST(CloudCodexBridgeInline, AClosedBridgeAnswersNothing) {
  base::testkit::FakeCloud cloud;
  auto seen = std::make_shared<inlinePosts>();
  auto stream = newCloudCodexRPCStream(inlineRecordingPost(cloud, seen));
  // A view of the writer, owned by stream.writer, which must outlive it.
  auto* answerer = dynamic_cast<veskcore::codexappserver::LineAnswerer*>(stream.writer.get());
  ASSERT_NE(answerer, nullptr);
  // A line that is not a request is posted nowhere and answered with nothing.
  auto none = answerer->Answer(base::Context::Background(), R"({"method":"initialized","params":{}})");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(stream.closer->Close());
  // A well-formed request that would be forwarded on an open bridge, so its failure comes from the
  // close alone. The empty record below shows that it was refused before the post.
  auto closed =
      answerer->Answer(base::Context::Background(), R"({"id":1,"method":"initialize","params":{}})");
  EXPECT_FALSE(closed);
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->calls.empty());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
