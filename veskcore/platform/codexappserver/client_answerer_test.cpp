// A stream whose writer answers request lines itself: the client sends each request
// through it on the calling thread and handles the answer lines there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/line_answerer.h"
#include "veskcore/platform/codexappserver/subscription.h"

namespace veskcore::codexappserver {
namespace {

namespace j = base::json;

// Answers initialize, thread/start and turn/start like a tunnel to an app-server, and
// holds "turn/interrupt" until its caller gives up; the stream's reader never gets a byte.
class answeringStream final : public StreamReader,
                              public StreamWriter,
                              public StreamCloser,
                              public LineAnswerer {
 public:
  // Blocks until Close sets closed_, so whatever answers the client gets in these tests must have
  // come back from Answer, not from the read loop.
  base::Result<std::size_t> Read(char* out, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pushed_.empty(); });
    if (pushed_.empty()) return base::Fail(std::string(kEndOfStream));
    const std::size_t n = std::min(size, pushed_.size());
    pushed_.copy(out, n);
    pushed_.erase(0, n);
    return n;
  }
  // Keeps the bytes instead of sending them, so Written shows exactly what the client did not
  // route through Answer.
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(bytes);
    return base::Ok();
  }
  base::Status Close() override {
    // closed_ changes under mu_, so a Read that has just tested its condition cannot miss the
    // wakeup.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) override {
    auto parsed = j::Read(line);
    if (!parsed || !parsed->IsObject()) return base::Fail("bad request line");
    const j::Object& rq = parsed->AsObject();
    // The id is kept as JSON text and pasted unquoted into the answers below: the number 1 gives
    // {"id":1 and a string id would keep its own quotes.
    const std::string id = j::Write(*rq.Find("id")).value();
    const std::string method = *rq.FindString("method");
    {
      // The lock ends with this block because the interrupt branch locks mu_ again, and a
      // std::mutex locked twice by one thread is undefined behaviour. The thread id noted here is
      // what the first test compares.
      std::lock_guard lock(mu_);
      answered_.push_back({method, std::this_thread::get_id()});
    }
    if (method == "turn/interrupt") {
      // Held until the caller gives up.
      auto reg = ctx.OnDone([this] {
        // ctx.Done() does not change under mu_, so the callback takes the lock before it notifies.
        // Without it the notification could fall between the waiter's check and its sleep and be
        // lost.
        std::lock_guard inner(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done(); });
      // The context is asked for its error with mu_ free, since the callback registered on that
      // context locks mu_ too.
      lock.unlock();
      return base::Fail(ctx.Err().error());
    }
    if (method == "initialize")
      return R"({"id":)" + id +
             R"(,"result":{}})"
             "\n";
    if (method == "thread/start")
      return R"({"id":)" + id +
             R"(,"result":{"thread":{"id":"th-1"}}})"
             "\n";
    if (method == "turn/start") {
      // One answer carries three messages with different endings: a plain newline, then CR LF
      // followed by an empty line, then no newline at all. The client has to strip the CR, skip
      // the empty line and still handle the unterminated last message, or the turn would never
      // complete.
      return R"({"id":)" + id +
             R"(,"result":{"turn":{"id":"turn-1"}}})"
             "\n" +
             R"({"method":"item/completed","params":{"turnId":"turn-1","item":{"type":"agentMessage","id":"m1","text":"done"}}})"
             "\r\n\n" +
             R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})";
    }
    return R"({"id":)" + id +
           R"(,"error":{"code":-32601,"message":"no such method"}})"
           "\n";
  }
  struct answered {
    std::string method;
    std::thread::id thread;
  };
  std::vector<answered> Answered() {
    // Returns a copy made under the lock, so the caller can walk it while requests still arrive.
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string pushed_;
  std::vector<std::string> written_;
  std::vector<answered> answered_;
};

// Runs a whole session through Answer and then checks on which thread each request arrived.
TEST(ClientLineAnswerer, RequestsAreAnsweredOnTheCallersThread) {
  auto stream = std::make_shared<answeringStream>();
  // One object serves as reader, writer and closer; the null handler is enough because this stream
  // sends no tool calls.
  auto client = Client::New(stream, stream, stream, nullptr);
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->Initialize(ctx));
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_EQ(*thread, "th-1");
  // RunTurn returns once the turn has completed, and here the completion can only be part of the
  // answer to turn/start, so this also proves that notifications behind a response in the same
  // answer are handled.
  auto turn = client->RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->FinalMessage, "done");

  const auto answered = stream->Answered();
  // The three are initialize, thread/start and turn/start. The initialized notification would make
  // a fourth if it were sent as a request.
  ASSERT_EQ(answered.size(), 3u);
  for (const auto& a : answered) EXPECT_EQ(a.thread, std::this_thread::get_id()) << a.method;
  // Notifications are not requests: they are written to the stream as before.
  EXPECT_EQ(stream->Written(), (std::vector<std::string>{"{\"method\":\"initialized\",\"params\":{}}\n"}));

  // Also releases the Read that has been blocked since the client started.
  EXPECT_TRUE(client->Close());
}

// An answerer that does not return must not hold its caller past the caller's own context, and the
// client must stay usable afterwards.
TEST(ClientLineAnswerer, ACallerThatGivesUpGetsItsContextsError) {
  auto stream = std::make_shared<answeringStream>();
  auto client = Client::New(stream, stream, stream, nullptr);
  // The long context serves the ordinary calls; the 50 ms one further down is separate, so its
  // expiry ends nothing but the interrupt.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->Initialize(ctx));
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  ASSERT_TRUE(thread);
  // The answerer holds the interrupt until the caller's deadline.
  const auto short_ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // No turn-9 was ever started. That does not matter, since the answerer goes by the method alone
  // and holds any interrupt.
  auto st = client->Interrupt(short_ctx, *thread, "turn-9");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("context deadline exceeded")) << st.error().text();
  // The client goes on: its next turn is answered.
  auto turn = client->RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_TRUE(client->Close());
}

// Answers turn/start with a server request, a generated image, an observed notification
// and the turn's lines: as lines (each as WriteAsIs writes it, as a transport that builds
// its answers writes them) or as the messages those lines read back as.
class messageStream final : public StreamReader,
                            public StreamWriter,
                            public StreamCloser,
                            public MessageAnswerer {
 public:
  // Gives no bytes, only the end of the stream after Close, so both ways of answering are tested
  // without help from the read loop.
  base::Result<std::size_t> Read(char*, std::size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(std::string(kEndOfStream));
  }
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(bytes);
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<std::string> Answer(const base::Context&, std::string_view line) override {
    std::string out;
    // Each scripted answer is read and written again with WriteAsIs, then ended with a newline, so
    // that the lines carry the same text the message path starts from. The value() calls rely on
    // the script being valid JSON.
    for (const std::string& answer : answersTo(j::Read(line).value()))
      out += j::WriteAsIs(j::Read(answer).value()).value() + "\n";
    return out;
  }
  // Takes the same answers in the same order as Answer but hands them over as values, so a
  // difference between the two runs comes from the client's handling.
  base::Result<std::vector<j::Value>> AnswerMessage(const base::Context&, j::Value request) override {
    std::vector<j::Value> out;
    for (const std::string& answer : answersTo(request)) {
      // The text the values were read from is gone, as a transport that builds them has none.
      j::Value read = j::Read(answer).value();
      out.push_back(j::Read(j::WriteAsIs(read).value()).value());
    }
    return out;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  // The single source of answers for both paths. Any method other than initialize and thread/start
  // gets the turn's script.
  static std::vector<std::string> answersTo(const j::Value& request) {
    const std::string id = j::WriteAsIs(*request.AsObject().Find("id")).value();
    const std::string method = *request.AsObject().FindString("method");
    if (method == "initialize") return {R"({"id":)" + id + R"(,"result":{}})"};
    if (method == "thread/start") return {R"({"id":)" + id + R"(,"result":{"thread":{"id":"th-1"}}})"};
    // The response comes first so that the turn is known when its news follows, and turn/completed
    // comes last because it ends the turn. The "a<b" note is there for the observed params: if one
    // path escaped the character and the other did not, the event texts would differ.
    return {
        R"({"id":)" + id + R"(,"result":{"turn":{"id":"turn-1"}}})",
        R"({"id":"srv-1","method":"item/tool/call","params":{"callId":"c1","threadId":"th-1","turnId":"turn-1","tool":"look","arguments":{"n":1}}})",
        R"({"method":"turn/started","params":{"turn":{"id":"turn-1"},"note":"a<b"}})",
        R"({"method":"item/completed","params":{"turnId":"turn-1","item":{"type":"imageGeneration","id":"img-1","status":"completed","result":"aGk=","failure":{"code":1,"why":["x"]}}}})",
        R"({"method":"item/completed","params":{"turnId":"turn-1","item":{"type":"agentMessage","id":"m1","text":"done"}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"turnId":"turn-1","tokenUsage":{"last":{"inputTokens":5,"totalTokens":9}}}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::string> written_;
};

// The stream's writer with its message answering hidden.
class linesOnly final : public StreamWriter, public LineAnswerer {
 public:
  // Being a LineAnswerer but no MessageAnswerer, this wrapper leaves the client only the line
  // path, while the wrapped stream still records the writes.
  explicit linesOnly(std::shared_ptr<messageStream> inner) : inner_(std::move(inner)) {}
  base::Status Write(std::string_view bytes) override { return inner_->Write(bytes); }
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) override {
    return inner_->Answer(ctx, line);
  }

 private:
  std::shared_ptr<messageStream> inner_;
};

// Runs one script twice, once per path, checks the line run against fixed values and then the
// message run against the line run.
TEST(ClientMessageAnswerer, MessagesAreHandledAsTheirLinesAre) {
  // What one run leaves behind: the turn's result, the lines written, the tool calls and the
  // observed notifications.
  struct seen {
    TurnResult turn;
    std::vector<std::string> written, calls, events;
  };
  // The lambda returns a value, so it uses EXPECT and explicit returns: a fatal ASSERT only
  // compiles in a function returning void.
  auto run = [](bool as_messages) {
    // Declared before the client, whose handler writes to it by reference, so that it is still
    // there while the client is being destroyed.
    seen out;
    auto stream = std::make_shared<messageStream>();
    std::shared_ptr<StreamWriter> writer = stream;
    // The writer is the only thing that differs between the runs; reader and closer stay the
    // stream itself.
    if (!as_messages) writer = std::make_shared<linesOnly>(stream);
    auto client = Client::New(
        stream, writer, stream,
        [&out](const base::Context&, const ToolCall& call) -> base::Result<ToolResult> {
          out.calls.push_back(call.CallID + " " + call.Tool + " " + j::Write(call.Arguments).value());
          return ToolResult{.Success = true, .Value = j::Object{{"seen", true}}};
        });
    // Subscribes before the first request so that no notification of the session is missed.
    auto sub = client->Observe(16);
    EXPECT_TRUE(sub);
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    EXPECT_TRUE(client->Initialize(ctx));
    auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
    EXPECT_TRUE(thread) << thread.error().text();
    if (!thread) return out;
    auto turn = client->RunTurn(ctx, *thread, "go");
    EXPECT_TRUE(turn) << turn.error().text();
    if (turn) out.turn = *turn;
    // Taken before Close; the tool's answer has to be written by now, as the count of two below
    // expects.
    out.written = stream->Written();
    // TryReceive does not wait, so this relies on the turn's notifications being queued when
    // RunTurn returns.
    if (sub)
      while (auto ev = (*sub)->Events().TryReceive())
        out.events.push_back(ev->Method + " " + ev->Params.text);
    EXPECT_TRUE(client->Close());
    return out;
  };
  const seen lines = run(false);
  const seen messages = run(true);
  EXPECT_EQ(lines.turn.TurnID, "turn-1");
  EXPECT_EQ(lines.turn.FinalMessage, "done");
  // Fatal, because the next line indexes the first image.
  ASSERT_EQ(lines.turn.Images.size(), 1u);
  EXPECT_EQ(lines.turn.Images[0].Failure.text, R"({"code":1,"why":["x"]})");
  ASSERT_EQ(lines.calls.size(), 1u);
  EXPECT_EQ(lines.written.size(), 2u) << "initialized and the tool's answer";
  // The five are turn/started, two item/completed, the token usage and turn/completed. The
  // item/tool/call is a request and shows up in calls instead.
  EXPECT_EQ(lines.events.size(), 5u);

  EXPECT_EQ(messages.turn.TurnID, lines.turn.TurnID);
  EXPECT_EQ(messages.turn.Status, lines.turn.Status);
  EXPECT_EQ(messages.turn.FinalMessage, lines.turn.FinalMessage);
  EXPECT_EQ(messages.turn.Usage, lines.turn.Usage);
  EXPECT_EQ(messages.turn.Images, lines.turn.Images);
  EXPECT_EQ(messages.calls, lines.calls);
  EXPECT_EQ(messages.written, lines.written);
  // Compares method, params text and order, so a message built in memory must give observers the
  // same text as its line.
  EXPECT_EQ(messages.events, lines.events);
}

}  // namespace
}  // namespace veskcore::codexappserver
