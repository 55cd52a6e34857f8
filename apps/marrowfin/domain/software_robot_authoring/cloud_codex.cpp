#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/platform/codexappserver/line_answerer.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace {

namespace j = base::json;
using veskcore::codexappserver::StreamCloser;
using veskcore::codexappserver::StreamReader;
using veskcore::codexappserver::StreamWriter;

inline constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

// An object of distinct keys built in the order given. Each value is made in its member's
// place from what Add is given (a string, an id, a nested Built), so that no member is
// built first and moved in after.
class Built {
 public:
  explicit Built(std::size_t members) { members_.reserve(members); }
  // The key is a literal, so that it too is made in place, its length known.
  template <std::size_t N, class V>
  Built&& Add(const char (&key)[N], V&& value) && {
    members_.emplace_back(key, std::forward<V>(value));
    return std::move(*this);
  }
  operator j::Value() && { return j::Object::FromUniqueMembers(std::move(members_)); }

 private:
  std::vector<j::Member> members_;
};

// An in-memory synchronous pipe: a write returns once the reader has taken all of it.
class SyncPipe {
 public:
  base::Status Write(std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !busy_; });
    if (closed_) return base::Fail(kClosedPipe);
    busy_ = true;
    pending_ = bytes;
    // Waking a thread while holding its lock makes it wait again at once.
    lock.unlock();
    cv_.notify_all();
    lock.lock();
    cv_.wait(lock, [&] { return closed_ || pending_.empty(); });
    const bool taken = pending_.empty();
    busy_ = false;
    pending_ = {};
    lock.unlock();
    cv_.notify_all();
    if (!taken) return base::Fail(kClosedPipe);
    return base::Ok();
  }

  base::Result<std::size_t> Read(char* out, std::size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return base::Fail(std::string(veskcore::codexappserver::kEndOfStream));
    const std::size_t n = std::min(size, pending_.size());
    std::copy_n(pending_.data(), n, out);
    pending_.remove_prefix(n);
    const bool emptied = pending_.empty();
    lock.unlock();
    if (emptied) cv_.notify_all();
    return n;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool closed_ = false;
  std::string_view pending_;
};

std::string Compact(const j::Value& v) {
  auto text = j::WriteAsIs(v);
  return text ? *text : std::string();
}

class CloudCodexRPCStream : public StreamReader,
                            public StreamWriter,
                            public StreamCloser,
                            public veskcore::codexappserver::MessageAnswerer {
 public:
  explicit CloudCodexRPCStream(CloudPostFunc cloud_post)
      : cloudPost_(std::move(cloud_post)),
        lifetime_(base::Context::WithCancel(base::Context::Background())) {}
  ~CloudCodexRPCStream() override { (void)Close(); }

  base::Result<std::size_t> Read(char* buffer, std::size_t size) override { return pipe_.Read(buffer, size); }

  base::Status Write(std::string_view bytes) override {
    if (closed_.load()) return base::Fail(kClosedPipe);
    std::lock_guard lock(writeMu_);
    lineBuf_.append(bytes);
    std::size_t start = 0;
    for (auto nl = lineBuf_.find('\n', start); nl != std::string::npos; nl = lineBuf_.find('\n', start)) {
      std::string line = base::TrimSpace(std::string_view(lineBuf_).substr(start, nl - start));
      start = nl + 1;
      if (!line.empty()) Spawn(std::move(line));
    }
    lineBuf_.erase(0, start);
    return base::Ok();
  }

  // A request line the client sends and waits for is forwarded on its own thread: the
  // cloud's answer is the whole reply, so no task and no pipe stand between the two. The
  // call keeps its own deadline and also ends with the caller's context or Close.
  base::Result<std::string> Answer(const base::Context& ctx, std::string_view line) override {
    if (closed_.load()) return base::Fail(kClosedPipe);
    std::string request = base::TrimSpace(line);
    if (request.find('\n') != std::string::npos) {
      // More than one line: the write path splits them, and the reader gets the answers.
      request.push_back('\n');
      if (auto st = Write(request); !st) return base::Fail(st.error());
      return std::string();
    }
    // A line that does not read is no request: answered by nothing, like one without an id.
    auto parsed = j::Read(request);
    auto messages = AnswerMessage(ctx, parsed ? std::move(*parsed) : j::Value());
    if (!messages) return base::Fail(messages.error());
    return Lines(*messages);
  }

  // The same with the request and its answers as values, so that neither the client nor
  // the bridge reads again a line the other has just written.
  base::Result<std::vector<j::Value>> AnswerMessage(const base::Context& ctx, j::Value request) override {
    if (closed_.load()) return base::Fail(kClosedPipe);
    std::vector<j::Value> messages;
    {
      const auto deadline = base::Context::WithTimeout(lifetime_, kCloudCodexCallTimeout);
      auto reg = ctx.OnDone([&deadline] { deadline.Cancel(); });
      messages = answerFor(deadline, std::move(request));
      deadline.Cancel();
    }
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    if (closed_.load()) return base::Fail(kClosedPipe);
    return messages;
  }

  // Ends the pipe, cancels the cloud calls in flight and joins their tasks.
  base::Status Close() override {
    std::call_once(closeOnce_, [&] {
      closed_.store(true);
      pipe_.Close();
      lifetime_.Cancel();
      std::vector<std::thread> workers;
      {
        std::lock_guard lock(tasksMu_);
        stopping_ = true;
        workers.swap(workers_);
      }
      tasksCv_.notify_all();
      for (std::thread& t : workers) t.join();
    });
    return base::Ok();
  }

 private:
  // Every line gets a task of its own at once: a waiting worker when there is one for
  // it, else a new worker. Workers wait for the next line after theirs, so their
  // threads (and the host's connections held per thread) are reused.
  void Spawn(std::string line) {
    {
      std::lock_guard lock(tasksMu_);
      if (stopping_) return;
      queue_.push_back(std::move(line));
      if (idle_ < queue_.size()) {
        workers_.emplace_back([this] { Work(); });
        return;
      }
    }
    tasksCv_.notify_one();
  }

  void Work() {
    std::unique_lock lock(tasksMu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        tasksCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
      }
      if (stopping_) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      dispatchLine(line);
      lock.lock();
    }
  }

  void dispatchLine(const std::string& line) {
    std::string text;
    {
      const auto deadline = base::Context::WithTimeout(lifetime_, kCloudCodexCallTimeout);
      if (auto parsed = j::Read(line)) text = Lines(answerFor(deadline, std::move(*parsed)));
      deadline.Cancel();
    }
    if (text.empty()) return;
    std::lock_guard lock(outWriteMu_);
    (void)pipe_.Write(text);
  }

  // The messages that answer one request; none for a message that is not a request.
  std::vector<j::Value> answerFor(const base::Context& ctx, j::Value message) {
    std::vector<j::Value> out;
    if (!message.IsObject()) return out;
    j::Object& request = message.AsObject();
    j::Value* found_id = request.Find("id");
    if (!found_id || found_id->IsNull()) return out;
    const j::Value* method_value = request.Find("method");
    std::string method =
        method_value && method_value->IsString() ? base::TrimSpace(method_value->AsString()) : std::string();
    j::Value* params = request.Find("params");
    // In name order, as the body is written. The request's id and params move into the
    // body instead of being copied, and the answers below take them from there: the body
    // lives to the end.
    j::Value body = Built(4)
                        .Add("id", std::move(*found_id))
                        .Add("jsonrpc", "2.0")
                        .Add("method", std::move(method))
                        .Add("params", params ? std::move(*params) : j::Value());
    const j::Object::iterator sent = body.AsObject().begin();
    j::Value& id = sent[0].value;
    const std::string& method_name = sent[2].value.AsString();
    const j::Value& sent_params = sent[3].value;
    // The turn's lines need only the thread id of the params.
    std::string_view thread_id;
    if (const j::Object* p = sent_params.IfObject())
      if (const std::string* t = p->FindString("threadId")) thread_id = *t;

    j::Value response;
    const base::Status posted = cloudPost_(ctx, kCloudCodexRpcPath, body, response);
    if (!posted) {
      out.push_back(ErrorReply(std::move(id), kCloudCallFailedCode, posted.error().text()));
      return out;
    }
    j::Object* answer = response.IfObject();
    if (answer) {
      if (const j::Object* error = answer->FindObject("error")) {
        const j::Number* code = error->FindNumber("code");
        const std::string* message = error->FindString("message");
        out.push_back(ErrorReply(std::move(id), code && code->AsInt64() ? *code->AsInt64() : 0,
                                 message ? *message : std::string()));
        return out;
      }
    }
    j::Value* result = answer ? answer->Find("result") : nullptr;
    if (method_name != "turn/start") {
      out.emplace_back(
          Built(2).Add("id", std::move(id)).Add("result", result ? std::move(*result) : j::Value()));
      return out;
    }
    synthesizeTurn(out, id, thread_id, result);
    return out;
  }

  // The answer and the three notifications a local app-server sends for a finished turn.
  void synthesizeTurn(std::vector<j::Value>& out, j::Value& id, std::string_view thread_id,
                      j::Value* result) {
    if (!result || !(result->IsObject() || result->IsNull())) {
      out.push_back(ErrorReply(
          std::move(id), kCloudTurnDecodeFailedCode,
          std::string("decode cloud turn/start result: ") +
              (result ? "json: cannot unmarshal into the turn result" : "unexpected end of JSON input")));
      return;
    }
    j::Object empty;
    j::Object& turn_result = result->IsObject() ? result->AsObject() : empty;
    std::string turn_id;
    j::Value* turn = turn_result.Find("turn");
    const j::Value* output = turn_result.Find("structuredOutput");
    j::Value* usage = turn_result.Find("usage");
    if ((turn && !turn->IsNull() && !turn->IsObject()) || (usage && !usage->IsNull() && !usage->IsObject())) {
      out.push_back(
          ErrorReply(std::move(id), kCloudTurnDecodeFailedCode,
                     "decode cloud turn/start result: json: cannot unmarshal into the turn result"));
      return;
    }
    // The cloud's turn object is the answer's own when it holds the id alone, already
    // trimmed, as it does: then it moves into the answer instead of being built again.
    bool turn_as_answered = false;
    if (turn && turn->IsObject())
      if (const std::string* t = turn->AsObject().FindString("id")) {
        turn_id = base::TrimSpace(*t);
        turn_as_answered = turn->AsObject().size() == 1 && !turn_id.empty() && *t == turn_id;
      }
    if (turn_id.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      turn_id = "cloud-turn-" + std::to_string(ns);
    }
    std::string text;
    if (output && output->IsString())
      text = base::TrimSpace(output->AsString());
    else if (output && !output->IsNull())
      text = Compact(*output);

    out.reserve(out.size() + 4);
    j::Value answered_turn = turn_as_answered ? std::move(*turn) : j::Value(Built(1).Add("id", turn_id));
    out.emplace_back(
        Built(2).Add("id", std::move(id)).Add("result", Built(1).Add("turn", std::move(answered_turn))));
    if (usage && usage->IsObject() && !usage->AsObject().members().empty()) {
      out.emplace_back(Built(2)
                           .Add("method", "thread/tokenUsage/updated")
                           .Add("params", Built(2)
                                              .Add("turnId", turn_id)
                                              .Add("tokenUsage", Built(1).Add("last", std::move(*usage)))));
    }
    out.emplace_back(
        Built(2)
            .Add("method", "item/completed")
            .Add("params",
                 Built(2)
                     .Add("turnId", turn_id)
                     .Add("item", Built(2).Add("type", "agentMessage").Add("text", std::move(text)))));
    out.emplace_back(Built(2)
                         .Add("method", "turn/completed")
                         .Add("params", Built(1).Add("turn", Built(3)
                                                                 .Add("id", std::move(turn_id))
                                                                 .Add("threadId", thread_id)
                                                                 .Add("status", "completed"))));
  }

  static j::Value ErrorReply(j::Value id, int64_t code, const std::string& message) {
    j::Object error;
    error.AppendUnique("code", code);
    error.AppendUnique("message", message);
    j::Object reply;
    reply.AppendUnique("id", std::move(id));
    reply.AppendUnique("error", j::Value(std::move(error)));
    return reply;
  }

  // The messages as lines; a message that cannot be encoded is left out.
  static std::string Lines(const std::vector<j::Value>& messages) {
    std::string out;
    for (const j::Value& message : messages) {
      auto line = j::WriteAsIs(message);
      if (!line) continue;
      out += *line;
      out.push_back('\n');
    }
    return out;
  }

  CloudPostFunc cloudPost_;
  base::Context lifetime_;
  SyncPipe pipe_;
  std::mutex writeMu_;
  std::string lineBuf_;
  std::mutex outWriteMu_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::deque<std::string> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

CloudCodexStream newCloudCodexRPCStream(CloudPostFunc cloud_post) {
  auto stream = std::make_shared<CloudCodexRPCStream>(std::move(cloud_post));
  return {stream, stream, stream};
}

base::Result<std::unique_ptr<veskcore::codexappserver::Client>> newCloudCodexClient(
    CloudPostFunc cloud_post) {
  if (!cloud_post) return base::Fail(kCloudCodexNotConfigured);
  auto stream = newCloudCodexRPCStream(std::move(cloud_post));
  return veskcore::codexappserver::Client::New(stream.reader, stream.writer, stream.closer, nullptr);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
