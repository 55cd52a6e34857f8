/*
 * Tests the cloud bridge over loopback HTTP against a fake cloud, both through a full client and
 * on the bare line stream. The client tests cover a whole session, a missing post function, a
 * rejected call and a turn that outlives its caller. The stream tests write raw request lines, set
 * the cloud's answer beforehand and compare the lines read back, which shows the framing and the
 * notifications made from a finished turn. Answers to lines written together may arrive in any
 * order, so those checks sort before comparing.
 */
#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;

// Bounds each client session, so an answer that never comes ends in an error rather than a stuck
// test.
base::Context CloudBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// The host's cloud POST over real loopback HTTP.
CloudPostFunc LoopbackPost(const FakeCloud& cloud) {
  // Held by shared_ptr because std::function copies its callable, and all copies then use one HTTP
  // client. The base URL is copied too, but the FakeCloud must still be running when the post is
  // called.
  auto http = std::make_shared<base::http::Client>();
  return [http, base_url = cloud.url()](const base::Context& ctx, std::string_view path,
                                        const j::Value& request, j::Value& response) -> base::Status {
    auto body = j::Write(request);
    if (!body) return base::Fail(body.error());
    auto rs =
        http->Do(ctx, {.method = "POST",
                       .url = base_url + std::string(path),
                       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer inst"}},
                       .body = *body});
    if (!rs) return base::Fail(rs.error());
    // Checked before the body is decoded, so an error page that is not JSON still counts as a
    // rejection: a 503 gives kCloudRequestRejected, not kCloudResponseInvalid.
    if (rs->status < 200 || rs->status > 299) return base::Fail(kCloudRequestRejected);
    // An empty 2xx body is a success and leaves response as the caller passed it.
    if (rs->body.empty()) return base::Ok();
    auto v = j::Read(rs->body);
    if (!v) return base::Fail(kCloudResponseInvalid);
    response = std::move(*v);
    return base::Ok();
  };
}

// The methods posted so far; the first `concurrent` arrive in any order, so they are sorted.
std::vector<std::string> PostedMethods(const FakeCloud& cloud, std::size_t concurrent = 0) {
  std::vector<std::string> out;
  for (const auto& r : cloud.Requests("POST", kCloudCodexRpcPath)) {
    auto v = j::Read(r.body);
    const std::string* m = v && v->IsObject() ? v->AsObject().FindString("method") : nullptr;
    // A body that is not a JSON object with a string method shows as "?", so it still takes its
    // place in the list and fails the comparison.
    out.push_back(m ? *m : "?");
  }
  // The bound keeps the range inside the list when fewer requests have arrived: with concurrent 2
  // and one request, only that one is sorted. The default of 0 keeps arrival order.
  std::sort(out.begin(), out.begin() + std::min(concurrent, out.size()));
  return out;
}

// Reads one answer line from the bridge.
std::string ReadLine(veskcore::codexappserver::StreamReader& reader) {
  // Takes one byte at a time so that nothing of the next line is consumed and lost between calls.
  // The newline stays in the result. A read error comes back in angle brackets, which no expected
  // line matches.
  std::string line;
  char c = 0;
  while (c != '\n') {
    auto n = reader.Read(&c, 1);
    if (!n) return "<" + n.error().text() + ">";
    line.push_back(c);
  }
  return line;
}

// nullptr makes an empty CloudPostFunc. It is refused when the client is built, before a request
// could call it.
TEST(CloudCodexBridge, NeedsACloudPost) {
  auto client = newCloudCodexClient(nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), kCloudCodexNotConfigured);
}

// The script gives usage, one message and the completion, so the turn's result shows that each of
// them came through the cloud's single answer and back out as notifications.
TEST(CloudCodexBridge, SessionOverTheFakeCloud) {
  FakeCloud cloud;
  auto server = base::testkit::FakeAppServer::FromScript(R"({"methods": {"turn/start": {"steps": [
      {"respond": {}},
      {"notify": "thread/tokenUsage/updated", "params": {"turnId": "${turnId}",
        "tokenUsage": {"last": {"inputTokens": 5, "outputTokens": 2, "totalTokens": 7}}}},
      {"notify": "item/completed", "params": {"turnId": "${turnId}",
        "item": {"type": "agentMessage", "text": "{\"answer\": 42}"}}},
      {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})");
  ASSERT_TRUE(server) << server.error().text();
  base::testkit::ServeCloudCodexRpc(cloud, std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  auto client = newCloudCodexClient(LoopbackPost(cloud));
  ASSERT_TRUE(client) << client.error().text();
  const auto ctx = CloudBounded();
  ASSERT_TRUE((*client)->Initialize(ctx));
  auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = "/work/p"});
  ASSERT_TRUE(thread) << thread.error().text();
  auto turn = (*client)->RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->ThreadID, *thread);
  // The script's text has a space after the colon and the result has none: a message that is
  // itself JSON comes back re-encoded in compact form.
  EXPECT_EQ(turn->FinalMessage, R"({"answer":42})");
  ASSERT_TRUE(turn->Usage);
  // "initialized" never reaches the cloud.
  EXPECT_EQ(PostedMethods(cloud), (std::vector<std::string>{"initialize", "thread/start", "turn/start"}));
  const auto posted = cloud.Requests("POST", kCloudCodexRpcPath);
  auto first = j::Read(posted[0].body);
  ASSERT_TRUE(first && first->IsObject());
  // Posted bodies carry the jsonrpc member, while the answer lines checked in the stream tests
  // have none.
  EXPECT_EQ(*first->AsObject().FindString("jsonrpc"), "2.0");
  EXPECT_TRUE((*client)->Close());
}

TEST(CloudCodexBridge, LineSplittingAndDroppedLines) {
  FakeCloud cloud;
  // The canned answer has id 0 for each request, so the ids 1, "b" and 7 read back below must come
  // from the requests themselves.
  cloud.On("POST", std::string(kCloudCodexRpcPath),
           Answer::Json(200, R"({"jsonrpc":"2.0","id":0,"result":{"ok":1}})"));
  auto stream = newCloudCodexRPCStream(LoopbackPost(cloud));
  // One write holds two requests, one ended by \r\n and one by \n. The second also has blanks
  // around its method, which are gone by the time it is posted.
  ASSERT_TRUE(stream.writer->Write(
      "{\"id\":1,\"method\":\"initialize\"}\r\n{\"id\":\"b\",\"method\":\" thread/start \"}\n"));
  std::vector<std::string> answers = {ReadLine(*stream.reader), ReadLine(*stream.reader)};
  // Each line is forwarded by a task of its own, so either answer may come first. After sorting,
  // the id "b" leads, because a quote sorts before the digit 1.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"{\"id\":\"b\",\"result\":{\"ok\":1}}\n",
                                               "{\"id\":1,\"result\":{\"ok\":1}}\n"}));
  EXPECT_EQ(PostedMethods(cloud, 2), (std::vector<std::string>{"initialize", "thread/start"}));
  // Half a line starts nothing; notifications, null ids, blanks and non-JSON are dropped.
  ASSERT_TRUE(stream.writer->Write("{\"id\":7,\"meth"));
  EXPECT_EQ(cloud.Requests("POST", kCloudCodexRpcPath).size(), 2u);
  // The first bytes finish the line begun above, making request 7 with method x. The rest of the
  // write holds only lines that must be dropped.
  ASSERT_TRUE(stream.writer->Write(
      "od\":\"x\"}\n{\"method\":\"initialized\"}\n{\"id\":null,\"method\":\"y\"}\n   \n\nnot json\n"));
  EXPECT_EQ(ReadLine(*stream.reader), "{\"id\":7,\"result\":{\"ok\":1}}\n");
  ASSERT_TRUE(cloud.WaitForRequests("POST", std::string(kCloudCodexRpcPath), 3));
  // Exactly three methods in total: had a dropped line been forwarded, a further entry could
  // appear here.
  EXPECT_EQ(PostedMethods(cloud, 2), (std::vector<std::string>{"initialize", "thread/start", "x"}));
  EXPECT_TRUE(stream.closer->Close());
  // Closing twice must succeed both times. Afterwards writes and reads fail, even a read of zero
  // bytes.
  EXPECT_TRUE(stream.closer->Close());
  EXPECT_FALSE(stream.writer->Write("{\"id\":8,\"method\":\"z\"}\n"));
  EXPECT_FALSE(stream.reader->Read(nullptr, 0));
}

// Runs all cases on one stream, so each must read every line its answer produces. A line left over
// would be taken as the first line of the next case.
TEST(CloudCodexBridge, TurnSynthesisAndErrors) {
  FakeCloud cloud;
  auto stream = newCloudCodexRPCStream(LoopbackPost(cloud));
  // The first case has a blank turn id, so one is made up; its text is trimmed and its empty usage
  // gives no usage line. The second keeps t9, sends usage before the message and turns the object
  // into compact JSON text. A result that is not an object, or is absent, gives -32603. The
  // cloud's own error passes through with its code.
  struct Case {
    std::string answer;
    std::vector<std::string> lines;  // "TURN" stands for the synthesised id
  } cases[] = {
      {R"({"result":{"turn":{"id":"  "},"structuredOutput":"  spaced  ","usage":{}}})",
       {R"({"id":1,"result":{"turn":{"id":"TURN"}}})",
        R"({"method":"item/completed","params":{"turnId":"TURN","item":{"type":"agentMessage","text":"spaced"}}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"TURN","threadId":"th","status":"completed"}}})"}},
      {R"({"result":{"turn":{"id":"t9"},"structuredOutput":{"b": [1, 2]},"usage":{"inputTokens":3}}})",
       {R"({"id":1,"result":{"turn":{"id":"t9"}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"turnId":"t9","tokenUsage":{"last":{"inputTokens":3}}}})",
        R"({"method":"item/completed","params":{"turnId":"t9","item":{"type":"agentMessage","text":"{\"b\":[1,2]}"}}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"t9","threadId":"th","status":"completed"}}})"}},
      {R"({"result":"nope"})",
       {R"({"id":1,"error":{"code":-32603,"message":"decode cloud turn/start result: )"}},
      {R"({"jsonrpc":"2.0"})",
       {R"({"id":1,"error":{"code":-32603,"message":"decode cloud turn/start result: )"}},
      {R"({"error":{"code":-32001,"message":"quota"}})",
       {R"({"id":1,"error":{"code":-32001,"message":"quota"}})"}},
  };
  for (const Case& c : cases) {
    // Set before the line is written, because writing a complete line is what starts the post.
    cloud.On("POST", std::string(kCloudCodexRpcPath), Answer::Json(200, c.answer));
    ASSERT_TRUE(stream.writer->Write(R"({"id":1,"method":"turn/start","params":{"threadId":"th","input":[]}})"
                                     "\n"));
    // Taken from the first line that needs it and then put into the later ones, so all lines of a
    // turn must carry the same made-up id.
    std::string turn_id;
    for (const std::string& expected : c.lines) {
      std::string line = ReadLine(*stream.reader);
      ASSERT_TRUE(line.ends_with("\n")) << line;
      line.pop_back();
      if (expected.find("TURN") != std::string::npos && turn_id.empty()) {
        const auto at = line.find("cloud-turn-");
        ASSERT_NE(at, std::string::npos) << line;
        // The id runs up to its closing quote. The prefix is 11 characters long, so the size check
        // demands at least one character after it; without that check all_of would accept an empty
        // tail.
        turn_id = line.substr(at, line.find('"', at) - at);
        EXPECT_GT(turn_id.size(), 11u);
        EXPECT_TRUE(std::all_of(turn_id.begin() + 11, turn_id.end(), ::isdigit)) << turn_id;
      }
      std::string want = expected;
      for (auto p = want.find("TURN"); p != std::string::npos; p = want.find("TURN"))
        want.replace(p, 4, turn_id);
      // An expected text ending in ": " is compared as a prefix, because the decoder's own wording
      // follows it.
      if (want.ends_with(": "))
        EXPECT_TRUE(line.starts_with(want)) << line;
      else
        EXPECT_EQ(line, want);
    }
  }
  EXPECT_TRUE(stream.closer->Close());
}

// Uses one client for two failures, which also shows that a rejected initialize does not stop a
// later call from being sent.
TEST(CloudCodexBridge, RejectedInitializeAndAnOutlivedTurn) {
  FakeCloud cloud;
  cloud.On("POST", std::string(kCloudCodexRpcPath), Answer::Json(503, "{}"));
  auto client = newCloudCodexClient(LoopbackPost(cloud));
  ASSERT_TRUE(client);
  auto init = (*client)->Initialize(CloudBounded());
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().text().find("software_robot_cloud_request_rejected"), std::string::npos)
      << init.error().text();
  // The error must carry both the post's reason and the bridge's code for a failed call,
  // kCloudCallFailedCode.
  EXPECT_NE(init.error().text().find("-32000"), std::string::npos) << init.error().text();

  // The cloud holds the turn; the client's own deadline ends its wait, and closing the
  // client cancels the call still in flight instead of leaving it to run on.
  cloud.On("POST", std::string(kCloudCodexRpcPath), Answer::Hang());
  const auto short_ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto turn = (*client)->RunTurn(short_ctx, "th", "go");
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().Is("context deadline exceeded")) << turn.error().text();
  // The second request is the turn, after initialize. Waiting for it shows that the call really
  // reached the cloud and was not cut off before the post.
  ASSERT_TRUE(cloud.WaitForRequests("POST", std::string(kCloudCodexRpcPath), 2));
  // The cloud never answers, so a Close that waited without cancelling would not return.
  EXPECT_TRUE((*client)->Close());
  client->reset();
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
