/*
 * Drives the client from outside and checks what it sends, what its calls return and what it
 * keeps. The scripted tests hand FakePeer a JSON script of steps per method, call through
 * peer.client and then read the lines the peer logged. Calls block until their answer or turn
 * arrives, so tests that cancel or close in the middle use a second thread and wait for a known
 * point first. The bounded containers from client_impl.h are tested directly, and small
 * hand-written transports at the end stand in for the peer where reads must fail or stall.
 */
#include "veskcore/platform/codexappserver/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/json/writer.h"
#include "veskcore/platform/codexappserver/client_impl.h"
#include "veskcore/platform/codexappserver/fake_peer_test_util.h"
#include "veskcore/platform/codexappserver/subscription.h"

namespace veskcore::codexappserver {
namespace {

using testing::Bounded;
using testing::FakePeer;
using testing::J;
using testing::Text;
namespace j = base::json;

// Pins the wire format of the opening exchange: id first, counted from one, and no jsonrpc member.
TEST(ClientProtocol, RequestIdsCountFromOneAndNoJsonrpcMemberIsWritten) {
  FakePeer peer(R"({"methods":{}})");
  auto ctx = Bounded();
  ASSERT_TRUE(peer.client->Initialize(ctx));
  auto thread = peer.client->StartThread(ctx, {.WorkingDirectory = "/work/p"});
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_EQ(*thread, "thread-1");
  ASSERT_TRUE(base::testkit::WaitForLogged(peer.log, "thread/start"));
  auto log = peer.Log();
  // Three lines for two calls: initialize with id 1, the initialized notification without an id,
  // and thread/start with id 2. The notification uses up no number.
  ASSERT_EQ(log.received.size(), 3u);
  auto first = J(log.received[0]).AsObject();
  // The first seven characters show both that id is the first member and that it is a bare number.
  EXPECT_EQ(log.received[0].substr(0, 7), R"({"id":1)");
  EXPECT_EQ(*first.FindString("method"), "initialize");
  EXPECT_EQ(
      Text(*first.Find("params")),
      R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tessiva_lunari","title":"Lunari Software Robot","version":"0.3.0"}})");
  EXPECT_EQ(log.received[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(log.received[2].substr(0, 7), R"({"id":2)");
  for (const auto& line : log.received) EXPECT_EQ(line.find("jsonrpc"), std::string::npos) << line;
}

TEST(ClientProtocol, AnAnswerWhoseIdIsNotTheSameNumberTextMatchesNothing) {
  // The fake answers initialize with a mangled id and then ends the stream: a match would
  // succeed, no match leaves the call waiting until the end of the stream.
  for (std::string id_as : {"string", "float", "unknown"}) {
    // Names the case in a failure message, since the three cases share the same assertions.
    SCOPED_TRACE(id_as);
    FakePeer peer(R"({"methods":{"initialize":{"id_as":")" + id_as +
                  R"(","steps":[{"respond":{}},{"sleep_ms":20},{"close":{}}]}}})");
    auto st = peer.client->Initialize(Bounded());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "EOF");
  }
}

// Lines that are no JSON, empty, no object, or objects without a usable id or method must be
// passed over without ending the read loop.
TEST(ClientProtocol, BadLinesUnknownIdsAndSplitLinesAreHandled) {
  // Garbage and stray answers come first; the real answer arrives in three writes.
  FakePeer peer(R"({"methods":{"initialize":{"no_response":true,"steps":[
      {"raw":"not json\n"},{"raw":"\n"},{"raw":"{}\n"},{"raw":"{\"id\":77,\"result\":{}}\n"},
      {"raw":"{\"id\":null,\"method\":\"\"}\r\n"},{"raw":"[1,2]\n"},
      {"raw_parts":["{\"id\":1,\"res","ult\":{\"a\":1}}","\r\n"]}]}}})");
  auto ctx = Bounded();
  // The script can spell out "id":1 because this is the client's first request. The stray answer
  // with id 77 matches no waiting call, and the real one has to be put together from its parts,
  // with the CR LF arriving on its own.
  ASSERT_TRUE(peer.client->Initialize(ctx));
  auto thread = peer.client->StartThread(ctx, {.WorkingDirectory = "/w"});
  ASSERT_TRUE(thread) << thread.error().text();
}

// An rpc error is turned into prefix, code and message joined by colons: -32000 and "busy now"
// give codex_app_server_rpc_error:-32000:busy now. A result of the wrong type is invalid, while a
// null result or an empty id counts as a missing thread id.
TEST(ClientProtocol, RpcErrorsAndInvalidResultsAreReported) {
  struct Case {
    std::string rule;
    std::string want;
  } cases[] = {
      {R"({"error":{"code":-32000,"message":"busy now"}})", "codex_app_server_rpc_error:-32000:busy now"},
      {R"({"result":{"thread":{"id":""}}})", "codex_app_server_thread_id_missing"},
      {R"({"result":{"thread":"x"}})", "codex_app_server_response_invalid"},
      {R"({"result":[1]})", "codex_app_server_response_invalid"},
      {R"({"result":null})", "codex_app_server_thread_id_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The script is fixed when the peer is built, so each case gets a peer of its own.
    FakePeer peer(R"({"methods":{"thread/start":)" + c.rule + "}}");
    auto info = peer.client->StartThreadDetailed(Bounded(), {.WorkingDirectory = "/w"});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.want);
  }
}

// Options are checked before anything is sent, and accepted ones appear in full in the request.
TEST(ClientThreads, ThreadStartCarriesTheOptionsAndChecksTools) {
  FakePeer peer(
      R"({"methods":{"thread/start":{"result":{"thread":{"id":"th-9"},"model":"m1","modelProvider":"p1"}}}})");
  auto ctx = Bounded();
  // This tool lacks an input schema. The accepted one below has an empty object there, which is
  // enough.
  ThreadOptions bad{.WorkingDirectory = "/w", .Tools = {{.Name = "t", .Description = "d"}}};
  auto refused = peer.client->StartThreadDetailed(ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kDynamicToolInvalid);
  // Default options have no working directory, which alone makes them invalid.
  auto no_dir = peer.client->StartThreadDetailed(ctx, {});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), kThreadOptionsInvalid);
  ThreadOptions good{.Model = "gpt-x",
                     .WorkingDirectory = "/w",
                     .ServiceName = "svc",
                     .Tools = {{.Name = "look", .Description = "Looks", .InputSchema = j::Object{}}}};
  auto info = peer.client->StartThreadDetailed(ctx, good);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->ID, "th-9");
  // The model comes from the answer, not from the options: gpt-x was asked for and m1 is reported.
  EXPECT_EQ(info->Model, "m1");
  EXPECT_EQ(info->ModelProvider, "p1");
  auto requests = peer.Log().Requests("thread/start");
  ASSERT_EQ(requests.size(), 1u) << "refused options send nothing";
  // The whole params object is compared, with members in alphabetical order. approvalPolicy,
  // sandbox, ephemeral and the tool's type are not set in the options above; the client adds them.
  EXPECT_EQ(
      Text(*requests[0].Find("params")),
      R"({"approvalPolicy":"never","baseInstructions":"","cwd":"/w","developerInstructions":"","dynamicTools":[{"description":"Looks","inputSchema":{},"name":"look","type":"function"}],"ephemeral":true,"model":"gpt-x","sandbox":"read-only","serviceName":"svc"})");
}

// Turn scripts: the server's events around the turn/start answer.
constexpr const char* kTwoMessagesTwoUsages = R"({"methods":{"turn/start":{"steps":[
  {"respond":{}},
  {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","text":"first"}}},
  {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":1,"cachedInputTokens":2,"outputTokens":3,"reasoningOutputTokens":4,"totalTokens":5}}}},
  {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","text":"second"}}},
  {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":10,"cachedInputTokens":20,"outputTokens":30,"reasoningOutputTokens":40,"totalTokens":50}}}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","threadId":"${threadId}","status":"completed"},"usage":{}}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","threadId":"${threadId}","status":"failed"}}}
]}}})";

// Within a turn, later messages and usages replace earlier ones, and the first completion settles
// the result.
TEST(ClientTurns, TheLastMessageAndUsageWinAndASecondCompletionChangesNothing) {
  FakePeer peer(kTwoMessagesTwoUsages);
  auto ctx = Bounded();
  std::string thread = peer.Thread(ctx);
  auto turn = peer.client->RunTurn(ctx, thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->ThreadID, thread);
  EXPECT_EQ(turn->TurnID, "turn-1");
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->FinalMessage, "second");
  ASSERT_TRUE(turn->Usage);
  // The figures are those of the second usage notification, not sums: input is 10, not 11.
  // request_count is 1 although usage was reported twice, and the completion's empty usage object
  // does not wipe the figures.
  EXPECT_EQ(
      Text(*turn->Usage),
      R"({"cached_input_tokens":20,"input_tokens":10,"output_tokens":30,"reasoning_tokens":40,"request_count":1,"total_tokens":50})");
  // The read loop went on after the surplus completion.
  auto again = peer.client->RunTurn(ctx, thread, "again");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->TurnID, "turn-2");
  // Two turn/start requests have gone out by now; the params compared are those of the first, with
  // the input "go".
  auto sent = peer.Params("turn/start");
  EXPECT_EQ(Text(sent), R"({"input":[{"text":"go","type":"text"}],"threadId":"thread-1"})");
}

// Everything about the turn arrives before the client knows its id. Message, usage, image and
// completion have to be kept under the unknown id and joined to the turn once turn/start is
// answered.
TEST(ClientTurns, ACompletionBeforeTheTurnStartAnswerStillGivesTheWholeResult) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","text":"early"}}},
    {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":7,"totalTokens":7}}}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"img-1","status":"completed","result":"b64"}}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","threadId":"other","status":"failed","error":{"message":"  boom ","additionalDetails":" more "}}}},
    {"respond":{}}]}}})");
  auto ctx = Bounded();
  std::string thread = peer.Thread(ctx);
  auto turn = peer.client->RunTurn(ctx, thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->ThreadID, thread) << "the caller's thread, not the notification's";
  EXPECT_EQ(turn->Status, "failed");
  EXPECT_EQ(turn->ErrorMessage, "boom") << "an early completion keeps the message alone";
  EXPECT_EQ(turn->FinalMessage, "early");
  ASSERT_TRUE(turn->Usage);
  // Only some usage figures were sent; the input count must still come through as the integer 7.
  EXPECT_EQ(*turn->Usage->FindNumber("input_tokens"), j::Number(int64_t{7}));
  ASSERT_EQ(turn->Images.size(), 1u);
  EXPECT_EQ(turn->Images[0].ID, "img-1");
}

// Both parts are trimmed first and the details are added after a colon only if something is left
// of them. An empty message keeps the colon, so "only" becomes ":only", and a null error gives an
// empty text.
TEST(ClientTurns, ErrorMessagesAreTrimmedAndJoinedWithTheirDetails) {
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {R"({"message":"  boom ","additionalDetails":" more "})", "boom:more"},
      {R"({"message":"  boom ","additionalDetails":"   "})", "boom"},
      {R"({"message":"","additionalDetails":"only"})", ":only"},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The error is pasted into the script as raw JSON, which is what lets null be a case beside
    // the objects.
    FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
      {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"failed","error":)" +
                  c.error + R"(}}}]}}})");
    auto ctx = Bounded();
    auto turn = peer.client->RunTurn(ctx, peer.Thread(ctx), "go");
    ASSERT_TRUE(turn) << turn.error().text();
    EXPECT_EQ(turn->ErrorMessage, c.want);
    EXPECT_EQ(turn->Status, "failed");
  }
}

// An empty thread id or an empty input gives the input error. With both present the peer's answer
// decides, and its turn object has no id. An interrupt without a turn id is refused with an error
// of its own.
TEST(ClientTurns, TurnInputAndTurnIdAreChecked) {
  FakePeer peer(R"({"methods":{"turn/start":{"result":{"turn":{}}}}})");
  auto ctx = Bounded();
  EXPECT_EQ(peer.client->RunTurn(ctx, "", "x").error().text(), kTurnInputInvalid);
  EXPECT_EQ(peer.client->RunTurn(ctx, "t", "").error().text(), kTurnInputInvalid);
  EXPECT_EQ(peer.client->RunTurn(ctx, "t", "x").error().text(), kTurnIdMissing);
  EXPECT_EQ(peer.client->Interrupt(ctx, "t", "").error().text(), kInterruptIdentityRequired);
}

// Runs a turn on a thread of its own and cancels it from here once the call has come to
// the wait point `at` (for the method or turn `what`). The request is written whole by
// then, so the cancel meets the caller waiting for its answer or its turn, never inside
// its write, where a cancel closes the stream since the line may be half sent.
base::Result<TurnResult> RunTurnCancelledAt(FakePeer& peer, const base::Context& bound,
                                            const std::string& thread, Client::WaitPoint at,
                                            std::string_view what = {}) {
  // A child of the test's context, so the cancel below ends this call and leaves the caller's
  // context usable.
  auto ctx = base::Context::WithCancel(bound);
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;  // guarded by mu
  // The hook may only be changed while no call runs, so it is set before the thread starts and
  // reset after the join.
  peer.client->SetWaitHookForTesting([&](Client::WaitPoint point, std::string_view name) {
    // An empty `what` accepts any method or turn at that wait point.
    if (point != at || (!what.empty() && name != what)) return;
    std::lock_guard lock(mu);
    reached = true;
    cv.notify_all();
  });
  // The call's thread overwrites this placeholder. It is read only after the join, so it needs no
  // lock.
  base::Result<TurnResult> turn = base::Fail("not_run");
  std::thread call([&] { turn = peer.client->RunTurn(ctx, thread, "go"); });
  {
    std::unique_lock lock(mu);
    // The predicate also covers a hook that fired before this wait began. The time limit keeps a
    // call that never arrives from hanging the test.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
    // Not fatal on purpose: the function must still cancel and join, because destroying a joinable
    // std::thread terminates the program.
    EXPECT_TRUE(reached) << "the call never came to its wait";
  }
  ctx.Cancel();
  call.join();
  // The hook refers to this function's locals, so it has to go before they do.
  peer.client->SetWaitHookForTesting(nullptr);
  return turn;
}

// Once the turn has an id, giving up on it must tell the server, exactly once and with both ids.
TEST(ClientTurns, TheCallersContextEndingDuringATurnSendsOneInterrupt) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"notify":"turn/started","params":{"turn":{"id":"${turnId}"}}},{"wait_interrupt":{}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"interrupted"}}}]}}})");
  auto base_ctx = Bounded();
  std::string thread = peer.Thread(base_ctx);
  // Waiting for turn-1 at kTurn means turn/start has been answered and the caller is waiting for
  // the completion.
  auto turn = RunTurnCancelledAt(peer, base_ctx, thread, Client::WaitPoint::kTurn, "turn-1");
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().text(), "context canceled");
  // Waits for the request to show up in the peer's log before the log is read.
  ASSERT_TRUE(base::testkit::WaitForLogged(peer.log, "turn/interrupt"));
  auto interrupts = peer.Log().Requests("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(Text(*interrupts[0].Find("params")), R"({"threadId":"thread-1","turnId":"turn-1"})");
}

TEST(ClientTurns, TheCallersContextEndingDuringTurnStartSendsNoInterrupt) {
  // turn/start is never answered, so the client learns no turn id and has nothing it could name in
  // an interrupt.
  FakePeer peer(R"({"methods":{"turn/start":{"no_response":true,"steps":[{"stall":{}}]}}})");
  auto base_ctx = Bounded();
  std::string thread = peer.Thread(base_ctx);
  auto turn = RunTurnCancelledAt(peer, base_ctx, thread, Client::WaitPoint::kAnswer, "turn/start");
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().text(), "context canceled");
  // The stream is still open (the request was written whole), and any interrupt would
  // have been written before RunTurn returned, so before this call.
  ASSERT_TRUE(peer.client->StartThread(base_ctx, {.WorkingDirectory = "/w"}));
  EXPECT_TRUE(peer.Log().Requests("turn/interrupt").empty());
}

// Whatever ends the stream, a waiting turn returns that reason, and the client refuses further
// work instead of blocking.
TEST(ClientTurns, TheStreamEndingWhileATurnWaitsEndsItWithTheTerminalError) {
  struct Case {
    std::string step;
    std::string want;
  } cases[] = {
      {R"({"close":{}})", "EOF"},
      {R"({"exit":{"status":3,"stderr":"dying"}})", "EOF"},
      {R"({"huge_line":16777300})", std::string(kLineTooLong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},)" + c.step + "]}}}");
    auto ctx = Bounded();
    std::string thread = peer.Thread(ctx);
    auto turn = peer.client->RunTurn(ctx, thread, "go");
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().text(), c.want);
    // After the end every call returns the terminal error (or the writer's).
    auto later = peer.client->StartThread(ctx, {.WorkingDirectory = "/w"});
    ASSERT_FALSE(later);
    // A new observer gets the observation error rather than the stream's terminal error.
    auto observed = peer.client->Observe(1);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().text(), kObservationConnectionClosed);
    // Only the exit step sets a status and stderr text, so only that case checks the child.
    if (c.step.find("exit") != std::string::npos) {
      EXPECT_EQ(peer.child->Wait(), 3);
      EXPECT_EQ(peer.child->Stderr(), "dying");
    }
  }
}

// Counterpart of the huge_line case above: 16000000 passes and 16777300 fails, so the limit lies
// between the two. The turn completing shows that the line was read over and the loop went on.
TEST(ClientTurns, ALineJustUnderTheLimitIsRead) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},{"huge_line":16000000},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  auto turn = peer.client->RunTurn(ctx, peer.Thread(ctx), "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
}

// Covers the ways a server request can end: invalid input, handler error, success, a value that
// cannot be written, and a method the client does not serve. Each answer must carry the request's
// id in its original form.
TEST(ClientTools, ServerRequestsAreAnsweredWithTheirOwnIds) {
  FakePeer peer(
      R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"request":"item/tool/call","params":{"threadId":"${threadId}","turnId":"${turnId}","tool":"echo"}},
    {"request":"item/tool/call","id":"\"call-b\"","params":{"callId":"c2","tool":"fails","arguments":{}}},
    {"request":"item/tool/call","id":"7.0","params":{"callId":"c3","tool":"echo","arguments":{"q":"<a&b>"}}},
    {"request":"item/tool/call","params":{"callId":"c4","tool":"nan","arguments":{}}},
    {"request":"item/fileChange/requestApproval","params":{}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})",
      [](const base::Context& ctx, const ToolCall& call) -> base::Result<ToolResult> {
        if (ctx.Done()) return base::Fail("context_already_done");
        // A failing handler is still answered with a result, marked success false; the rpc error
        // is kept for requests that are not allowed.
        if (call.Tool == "fails") return base::Fail("tool_broke");
        if (call.Tool == "nan")
          return ToolResult{.Success = true, .Value = std::numeric_limits<double>::quiet_NaN()};
        return ToolResult{.Success = true, .Value = call.Arguments};
      });
  auto ctx = Bounded();
  auto turn = peer.client->RunTurn(ctx, peer.Thread(ctx), "go");
  ASSERT_TRUE(turn) << turn.error().text();
  std::vector<std::string> answers;
  for (const auto& line : peer.Log().received) {
    auto v = J(line);
    // The client's requests and notifications have a method member and its answers do not, which
    // is how they are told apart here.
    if (v.IsObject() && !v.AsObject().Contains("method")) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 5u);
  // The first call has no callId and no arguments, so it is refused as invalid input.
  EXPECT_EQ(
      answers[0],
      R"({"id":1001,"result":{"contentItems":[{"type":"inputText","text":"software_robot_dynamic_tool_input_invalid"}],"success":false}})");
  EXPECT_EQ(
      answers[1],
      R"({"id":"call-b","result":{"contentItems":[{"type":"inputText","text":"{\"error\":\"tool_broke\"}"}],"success":false}})");
  EXPECT_EQ(
      answers[2],
      R"({"id":7.0,"result":{"contentItems":[{"type":"inputText","text":"{\"q\":\"\\u003ca\\u0026b\\u003e\"}"}],"success":true}})");
  // The peer's own ids follow the request's position: the two requests with explicit ids come
  // second and third, so this fourth one is 1004.
  EXPECT_EQ(
      answers[3],
      R"({"id":1004,"result":{"contentItems":[{"type":"inputText","text":"{\"error\":\"software_robot_dynamic_tool_output_invalid\"}"}],"success":false}})");
  EXPECT_EQ(answers[4],
            R"({"id":1005,"error":{"code":-32601,"message":"lunari_authoring_request_not_allowed"}})");
}

// A client without a handler answers a tool call with the same refusal as an unknown request, so
// the server is not left waiting and the turn still completes.
TEST(ClientTools, WithoutAHandlerToolCallsAreNotAllowed) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"request":"item/tool/call","params":{"callId":"c1","tool":"echo","arguments":{}}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  ASSERT_TRUE(peer.client->RunTurn(ctx, peer.Thread(ctx), "go"));
  auto log = peer.Log();
  EXPECT_NE(
      std::find(log.received.begin(), log.received.end(),
                R"({"id":1001,"error":{"code":-32601,"message":"lunari_authoring_request_not_allowed"}})"),
      log.received.end());
}

TEST(ClientTools, HandlersRunConcurrentlyAndEndWithTheClient) {
  // "a" waits until "b" has started: if requests were served one after another, "a"
  // would give up and answer false. "hold" waits for its context, which only the
  // client's destruction ends.
  std::mutex mu;
  // These live outside the peer and are declared before it, so they outlast handlers that still
  // run while the client is being destroyed.
  std::condition_variable cv;
  bool b_started = false, hold_started = false, hold_ended = false;
  auto handler = [&](const base::Context& ctx, const ToolCall& call) -> base::Result<ToolResult> {
    std::unique_lock lock(mu);
    if (call.Tool == "a") {
      // Waiting releases mu, which lets the handler of "b" come in and set the flag.
      bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return b_started; });
      return ToolResult{.Success = ok, .Value = "a"};
    }
    if (call.Tool == "b") {
      b_started = true;
      cv.notify_all();
      return ToolResult{.Success = true, .Value = "b"};
    }
    hold_started = true;
    cv.notify_all();
    // mu must be free while this handler waits, or the test thread could never see hold_started
    // and go on to destroy the client.
    lock.unlock();
    ctx.Wait();
    lock.lock();
    hold_ended = true;
    return base::Fail(ctx.Err().error());
  };
  // The requests are sent with wait set to false, so the peer goes on to "b" while "a" is still
  // unanswered.
  auto peer = std::make_unique<FakePeer>(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"request":"item/tool/call","wait":false,"params":{"callId":"1","tool":"a","arguments":{}}},
    {"request":"item/tool/call","wait":false,"params":{"callId":"2","tool":"b","arguments":{}}},
    {"request":"item/tool/call","wait":false,"params":{"callId":"3","tool":"hold","arguments":{}}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})",
                                         handler);
  auto ctx = Bounded();
  ASSERT_TRUE(peer->client->RunTurn(ctx, peer->Thread(ctx), "go"));
  ASSERT_TRUE(base::testkit::WaitForLogged(peer->log, R"({"id":1001,"result")"));
  // success is true only if "a" saw "b" start within its 20 seconds.
  EXPECT_TRUE(base::testkit::WaitForLogged(peer->log, R"("text":"\"a\""}],"success":true)"));
  {
    std::unique_lock lock(mu);
    // The handler must be running before the client goes, or its end would say nothing about the
    // join.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold_started; }));
  }
  // Destroying the client ends the context that "hold" waits on and joins its task. mu is not held
  // here, because the handler needs it to set hold_ended.
  peer->client.reset();
  std::lock_guard lock(mu);
  EXPECT_TRUE(hold_ended) << "the client joins its tool tasks";
}

// The first answer settles the call; the two that follow carry an id nobody waits for any more and
// must not disturb the next call.
TEST(ClientProtocol, ASurplusAnswerIsDropped) {
  FakePeer peer(R"({"methods":{"initialize":{"steps":[{"respond":{}},{"respond":{}},{"respond":{}}]}}})");
  auto ctx = Bounded();
  ASSERT_TRUE(peer.client->Initialize(ctx));
  auto thread = peer.client->StartThread(ctx, {.WorkingDirectory = "/w"});
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_EQ(*thread, "thread-1");
}

TEST(ClientTurns, LateArrivalsForAFinishedTurnAreNotKept) {
  // The second turn/start reuses the first turn's id; what arrives for that id before its
  // answer is late news of the finished turn and must not complete the new one.
  FakePeer peer(R"({"methods":{"turn/start":[
    {"result":{"turn":{"id":"same"}},"steps":[{"respond":{}},
      {"notify":"turn/completed","params":{"turn":{"id":"same","status":"completed"}}}]},
    {"result":{"turn":{"id":"same"}},"steps":[
      {"notify":"item/completed","params":{"turnId":"same","item":{"type":"agentMessage","text":"late"}}},
      {"notify":"turn/completed","params":{"turn":{"id":"same","status":"late"}}},
      {"respond":{}},
      {"notify":"turn/completed","params":{"turn":{"id":"same","status":"completed"}}}]}]}})");
  auto ctx = Bounded();
  std::string thread = peer.Thread(ctx);
  ASSERT_TRUE(peer.client->RunTurn(ctx, thread, "one"));
  auto second = peer.client->RunTurn(ctx, thread, "two");
  ASSERT_TRUE(second) << second.error().text();
  // Had the early news been kept for the new turn, the status and the message would both read
  // "late".
  EXPECT_EQ(second->Status, "completed");
  EXPECT_EQ(second->FinalMessage, "");
}

// With room for three, five insertions leave k2, k3 and k4.
TEST(ClientOrphans, OrphanMapsKeepTheNewestEntries) {
  BoundedMap<int> m(3);
  for (int i = 0; i < 5; ++i) m.Put("k" + std::to_string(i), i);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.Find("k0"), nullptr);
  EXPECT_EQ(m.Find("k1"), nullptr);
  ASSERT_NE(m.Find("k4"), nullptr);
  m.Put("k2", 20);  // replaced in place, keeps its age
  // k2 is still the oldest despite its new value, so adding k5 pushes it out.
  m.Put("k5", 5);
  EXPECT_EQ(m.Find("k2"), nullptr);
  EXPECT_EQ(m.Take("k3"), 3);
  EXPECT_EQ(m.Take("k3"), std::nullopt);
  // Taking k3 left k4 and k5. k6 fills the free place, and k7 then drops k4, so k5 stays.
  m.Put("k6", 6);
  m.Put("k7", 7);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_NE(m.Find("k5"), nullptr);

  RecentSet finished(2);
  finished.Add("a");
  finished.Add("b");
  // The set has two places, so the third id overwrites "a".
  finished.Add("c");
  EXPECT_FALSE(finished.Contains("a"));
  EXPECT_TRUE(finished.Contains("c"));
  finished.Remove("c");
  EXPECT_FALSE(finished.Contains("c"));
}

// The finished-turn set against a plain model of it (the last ids added, a removed one
// leaving its place empty until the ring comes round), over a run of adds and removes
// on a few ids that collide in the index and wrap the ring many times.
TEST(ClientOrphans, FinishedTurnsMatchTheirModelThroughAddsAndRemoves) {
  constexpr std::size_t kCap = 8;
  RecentSet finished(kCap);
  // Mirrors the ring place by place, so the model also says which id the next add overwrites.
  std::vector<std::string> model(kCap);  // "" is an empty place
  std::size_t next = 0;
  // The fixed seed gives the same sequence on every run, so a failing step can be reproduced.
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    // With 24 ids for 8 places, adds often overwrite a live id, and removed ids often come back.
    const std::string id = "turn-" + std::to_string(random() % 24);
    // Decided before the set is touched, since the branches below depend on the state before this
    // step.
    const bool known = std::find(model.begin(), model.end(), id) != model.end();
    if (random() % 4 == 0) {
      finished.Remove(id);
      // The place is emptied but next stays where it is: a remove does not make its place the next
      // one to be filled.
      std::replace(model.begin(), model.end(), id, std::string());
    } else if (!known) {
      finished.Add(id);
      // Writes at next even if another place is empty, as the ring does; after place 7 it goes on
      // at 0.
      model[next] = id;
      next = (next + 1) % kCap;
    } else {
      finished.Add(id);  // already there: nothing moves
    }
    // All ids are probed after each step, so an entry lost when a neighbour's index slot is
    // emptied shows at once and not many steps later.
    for (int k = 0; k < 24; ++k) {
      const std::string probe = "turn-" + std::to_string(k);
      ASSERT_EQ(finished.Contains(probe), std::find(model.begin(), model.end(), probe) != model.end())
          << "step " << step << " id " << probe;
    }
  }
  // The model marks empty places with "", but an empty place in the set must not be found as an
  // id.
  EXPECT_FALSE(finished.Contains(""));
}

// The 2000 completions are far above the 256 kept per orphan map, so about 1744 of the oldest must
// be dropped while the real turn still completes.
TEST(ClientOrphans, EarlyNewsOfManyUnknownTurnsStaysBounded) {
  // A flood of completions for turns that never register; the client keeps serving.
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[
    {"flood":{"method":"turn/completed","params":{"turn":{"id":"ghost-${i}","status":"completed"}},"count":2000}},
    {"respond":{}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  auto turn = peer.client->RunTurn(ctx, peer.Thread(ctx), "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
}

// A call waiting for its answer must return when another thread closes the client.
TEST(ClientLifecycle, CloseEndsTheStreamAndWaitingCallsSeeIt) {
  FakePeer peer(R"({"methods":{"initialize":{"no_response":true,"steps":[{"stall":{}}]}}})");
  std::thread closer([&] {
    // Closing only after the request has reached the peer makes sure the call has already been
    // sent.
    if (base::testkit::WaitForLogged(peer.log, "initialize")) (void)peer.client->Close();
  });
  auto st = peer.client->Initialize(Bounded());
  // Joined before the first fatal assertion, since returning with a joinable thread would end the
  // program.
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "EOF");
  EXPECT_TRUE(peer.client->Close()) << "a second close is the closer's business";
}

}  // namespace
}  // namespace veskcore::codexappserver

namespace veskcore::codexappserver {
namespace {

// A transport that breaks the reader contract: reads that return neither data nor error.
class SilentReader : public StreamReader {
 public:
  // Zero bytes without an error tells the client neither that data came nor that the stream ended.
  base::Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};
class NullWriter : public StreamWriter {
 public:
  // Accepts every write and passes nothing on, so a call can only end through the reader.
  base::Status Write(std::string_view) override { return base::Ok(); }
};

// A transport whose reads fail once the test says so.
class FailingReader : public StreamReader {
 public:
  base::Result<std::size_t> Read(char*, std::size_t) override {
    std::unique_lock lock(mu_);
    // fail_ stays set, so a Fail that comes before the read is not lost and later reads fail as
    // well.
    cv_.wait(lock, [&] { return fail_; });
    // Needs the base:: prefix, because plain Fail would name the member function below.
    return base::Fail("transport_read_failed");
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
};

// The reader's own error text must reach both the waiting call and the observer, not be replaced
// by a general one.
TEST(ClientLifecycle, AReadErrorEndsWaitingCallsAndTheSubscriptionWithIt) {
  auto reader = std::make_shared<FailingReader>();
  // Neither a closer nor a handler is given; the failing read alone has to end everything.
  auto client = Client::New(reader, std::make_shared<NullWriter>(), nullptr, nullptr);
  auto sub = client->Observe(4);
  ASSERT_TRUE(sub);
  // Before or after the request is written, the call ends with the read error.
  std::thread failer([&] { reader->Fail(); });
  auto st = client->Initialize(Bounded());
  failer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "transport_read_failed");
  // No notification was ever delivered, so Receive comes back empty because the subscription has
  // ended, and Err then gives the reason.
  EXPECT_FALSE((*sub)->Events().Receive(Bounded()));
  ASSERT_TRUE((*sub)->Err());
  EXPECT_EQ((*sub)->Err()->text(), "transport_read_failed");
}

// Without a limit on empty reads the read loop would spin for good and the call would last until
// its context ended. The client gives up by itself and reports kNoProgress to the waiting call.
TEST(ClientLifecycle, AReaderThatMakesNoProgressEndsTheStream) {
  auto client =
      Client::New(std::make_shared<SilentReader>(), std::make_shared<NullWriter>(), nullptr, nullptr);
  auto st = client->Initialize(Bounded());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoProgress);
}

}  // namespace
}  // namespace veskcore::codexappserver
