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
  base::Result<std::size_t> Read(char* out, std::size_t size) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pushed_.empty(); });
    if (pushed_.empty()) return base::Fail(std::string(kEndOfStream));
    const std::size_t n = std::min(size, pushed_.size());
    pushed_.copy(out, n);
    pushed_.erase(0, n);
    return n;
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
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) override {
    auto parsed = j::Read(line);
    if (!parsed || !parsed->IsObject()) return base::Fail("bad request line");
    const j::Object& rq = parsed->AsObject();
    const std::string id = j::Write(*rq.Find("id")).value();
    const std::string method = *rq.FindString("method");
    {
      std::lock_guard lock(mu_);
      answered_.push_back({method, std::this_thread::get_id()});
    }
    if (method == "turn/interrupt") {
      // Held until the caller gives up.
      auto reg = ctx.OnDone([this] {
        std::lock_guard inner(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done(); });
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

TEST(ClientLineAnswerer, RequestsAreAnsweredOnTheCallersThread) {
  auto stream = std::make_shared<answeringStream>();
  auto client = Client::New(stream, stream, stream, nullptr);
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->Initialize(ctx));
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_EQ(*thread, "th-1");
  auto turn = client->RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_EQ(turn->FinalMessage, "done");

  const auto answered = stream->Answered();
  ASSERT_EQ(answered.size(), 3u);
  for (const auto& a : answered) EXPECT_EQ(a.thread, std::this_thread::get_id()) << a.method;
  // Notifications are not requests: they are written to the stream as before.
  EXPECT_EQ(stream->Written(), (std::vector<std::string>{"{\"method\":\"initialized\",\"params\":{}}\n"}));

  EXPECT_TRUE(client->Close());
}

TEST(ClientLineAnswerer, ACallerThatGivesUpGetsItsContextsError) {
  auto stream = std::make_shared<answeringStream>();
  auto client = Client::New(stream, stream, stream, nullptr);
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->Initialize(ctx));
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  ASSERT_TRUE(thread);
  // The answerer holds the interrupt until the caller's deadline.
  const auto short_ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto st = client->Interrupt(short_ctx, *thread, "turn-9");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("context deadline exceeded")) << st.error().text();
  // The client goes on: its next turn is answered.
  auto turn = client->RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace veskcore::codexappserver
