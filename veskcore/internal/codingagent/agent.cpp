// The agent turn of a change candidate: one Codex turn in the clone whose only way to the
// files is the three tools answered here, with every step recorded as evidence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/evidence.h"
#include "veskcore/internal/codingagent/workspace.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/subscription.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace cx = codexappserver;
namespace fs = std::filesystem;

namespace {

// Runs one model turn against a clone and reduces it to an error and a usage object. runAgent
// drives the client, the tool handler reads and writes files, and an observer thread copies the
// server's notifications into the evidence store. The gate's mutex orders tool calls against the
// closing snapshot, and cancelling turn_ctx is how the observer stops a turn it can no longer
// record. At the end the gate closes first, then the subscription, then the observer is joined,
// and only then is the closing event written.
constexpr std::size_t kMaxToolFileBytes = 64000;
constexpr std::string_view kToolDescription = "Read or write a task-scoped candidate source file";

// Builds the schema of an object whose named members are all required strings. With no names, as
// for the checkpoint tool, the required key is left out and additionalProperties leaves {} as the
// only match.
json::Object StringProperties(std::initializer_list<const char*> names) {
  json::Object props;
  json::Array required;
  for (const char* n : names) {
    props.Set(n, json::Object{{"type", "string"}});
    required.push_back(n);
  }
  json::Object schema{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema.Set("required", std::move(required));
  schema.Set("additionalProperties", false);
  return schema;
}

// The handler in runAgent compares call.Tool with these same names, so a rename must be made in
// both places. A name it does not know is refused even when the path is readable.
std::vector<cx::DynamicTool> FileTools() {
  return {
      {"function", "coding_read_file", std::string(kToolDescription), StringProperties({"path"})},
      {"function", "coding_write_file", std::string(kToolDescription), StringProperties({"path", "content"})},
      {"function", "coding_checkpoint",
       "Save an immutable code snapshot after a coherent unit of work for independent review",
       StringProperties({})},
  };
}

// Tool calls run one at a time under mu; once inactive the gate never reopens.
struct FileGate {
  std::mutex mu;
  bool active = true;
};

// Reads at most limit + 1 bytes of an opened-without-following file.
base::Result<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  auto text = base::ReadFile(path);
  if (!text) return text;
  // A text of exactly limit bytes passes: with a limit of 64000, size 64001 is the first refused.
  if (text->size() > limit) return base::Fail("coding_file_too_large");
  return text;
}

}  // namespace

// Failures come back in out.error, and out.usage is filled only once a turn has been tried. The
// guards declared on the way unwind in reverse, so on each return the observer is joined and the
// client closed before the gate closes and the context is cancelled.
AgentOutcome Service::runAgent(const base::Context& parent, const std::string& clone, const std::string& goal,
                               const std::vector<std::string>& allowed, const Project& project,
                               const std::string& model) const {
  AgentOutcome out;
  base::Context turn_ctx = base::Context::WithCancel(parent);
  struct Canceller {
    base::Context& c;
    ~Canceller() { c.Cancel(); }
  } cancel_on_return{turn_ctx};

  const std::string observation = fs::path(clone).parent_path().string() + "/observation";
  // The directory must be new: an existing one fails the run, so its evidence is not mixed with
  // what is already there. It lies beside the clone, which keeps the records out of the
  // candidate's tree.
  if (::mkdir(observation.c_str(), 0700) != 0) {
    out.error = base::Error::FromErrno(errno);
    return out;
  }
  EvidenceStore store(observation, base::RealClock());
  // The union lets the model read back a file it may write even when no read path covers it, and
  // the snapshots use the same list.
  std::vector<std::string> scope = project.ReadPaths;
  scope.insert(scope.end(), allowed.begin(), allowed.end());
  if (auto st = store.capture(clone, scope, "before_turn"); !st) {
    out.error = st.error();
    return out;
  }
  // Shared with the run's session, whose stop may close it from another task.
  const auto gate_ptr = std::make_shared<FileGate>();
  FileGate& gate = *gate_ptr;
  auto close = [gate_ptr] {
    std::lock_guard lock(gate_ptr->mu);
    gate_ptr->active = false;
  };
  const std::shared_ptr<ExecutionSession> session = sessionAt(fs::path(clone).parent_path().string());
  // Covers the early returns as well. Closing twice does no harm, and because close takes the
  // mutex, the return waits for a tool call in progress.
  struct GateCloser {
    std::function<void()> close;
    ~GateCloser() { close(); }
  } close_gate{close};
  if (session) {
    // Binding comes before the test for a stop: an earlier stop shows in state(), and a later one
    // finds the gate already bound. The reverse order would leave a gap between the two.
    session->bindGate(close);
    if (session->state().stopped) {
      out.error = base::Error(std::string(kErrExecutionStopped));
      return out;
    }
  }

  cx::ToolHandler handler = [&](const base::Context&,
                                const cx::ToolCall& call) -> base::Result<cx::ToolResult> {
    // Held for the whole call, so a snapshot never sees a tool write half done.
    std::lock_guard lock(gate.mu);
    if (!gate.active || !turn_ctx.Err()) return base::Fail("coding_turn_no_longer_active");
    if (call.Tool == "coding_checkpoint") {
      if (auto st = store.capture(clone, scope, "agent_checkpoint"); !st) return base::Fail(st.error());
      return cx::ToolResult{true, json::Value()};
    }
    const std::string path = internal::argText(call.Arguments, "path");
    // Reads and writes both pass this check, and writes are narrowed again below. With read paths
    // src/ and tests/ and src/app.py allowed, tests/test_app.py can be read, but writing it ends
    // in coding_write_denied.
    if (!pathAllowed(path, scope)) return base::Fail("coding_read_denied");
    auto file = safeFile(clone, path);
    if (!file) return base::Fail(file.error());
    if (call.Tool == "coding_read_file") {
      auto text = ReadBounded(*file, kMaxToolFileBytes);
      if (!text) return base::Fail(text.error());
      return cx::ToolResult{true, json::Object{{"content", std::move(*text)}}};
    }
    if (call.Tool == "coding_write_file" && pathAllowed(path, allowed) &&
        !pathAllowed(path, project.ProtectedPaths)) {
      auto refuse = [](std::string_view code) {
        return cx::ToolResult{false, json::Object{{"written", false}, {"error", std::string(code)}}};
      };
      // Taken with FindString because argText trims, which would strip leading indentation and the
      // final newline. A number gives null here and is refused, while an empty string is valid and
      // leaves an empty file.
      const std::string* content = call.Arguments.FindString("content");
      if (!content || content->size() > kMaxToolFileBytes) return refuse("coding_content_invalid");
      if (!base::MakeDirs(fs::path(*file).parent_path().string(), 0700)) return refuse("coding_write_failed");
      // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, even one put
      // there after safeFile looked.
      const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return refuse(base::Error::FromErrno(errno).text());
      std::size_t done = 0;
      while (done < content->size()) {
        // write may take only part of the data, so each round goes on from done. A break leaves
        // done short of the size, which is reported after the descriptor is closed.
        const ssize_t n = ::write(fd, content->data() + done, content->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done != content->size()) return refuse("coding_write_failed");
      return cx::ToolResult{true, json::Object{{"written", true}}};
    }
    return base::Fail("coding_write_denied");
  };

  auto connected =
      cx::Connect(turn_ctx, {.Endpoint = config_.Endpoint, .BearerToken = config_.Token}, handler);
  if (!connected) {
    out.error = connected.error();
    return out;
  }
  // Shared with the session's interrupt, which may run after this function returned.
  std::optional<std::shared_ptr<cx::Client>> client(std::shared_ptr<cx::Client>(std::move(*connected)));
  // Subscribed before Initialize and the thread start, so that their notifications can reach the
  // evidence too.
  auto sub = (*client)->Observe(256);
  if (!sub) {
    (void)(*client)->Close();
    out.error = sub.error();
    return out;
  }
  std::optional<base::Error> observer_error;
  std::thread observer([&, subscription = *sub, shared_client = *client] {
    // Waits under the background context, so cancelling the turn does not end the loop. It runs
    // until the subscription ends, which lets the turn's last notifications still be recorded.
    while (auto ev = subscription->Events().Receive(base::Context::Background())) {
      json::Value params;
      if (!ev->Params.empty()) {
        auto v = json::Read(ev->Params.text);
        if (v) params = std::move(*v);
      }
      if (session && params.IsObject()) {
        const json::Object* turn_info = params.AsObject().FindObject("turn");
        const std::string* thread_id = params.AsObject().FindString("threadId");
        const std::string* turn_id = turn_info ? turn_info->FindString("id") : nullptr;
        const std::string* status = turn_info ? turn_info->FindString("status") : nullptr;
        if (ev->Method == "turn/started" && thread_id && turn_id && !thread_id->empty() &&
            !turn_id->empty()) {
          // The session's callback holds a weak pointer, so it does not keep the client alive, and
          // a late interrupt gets an error instead of a dead object.
          std::weak_ptr<cx::Client> weak = shared_client;
          session->bindInterrupt(
              [weak, thread = *thread_id, id = *turn_id](const base::Context& c) -> base::Status {
                auto live = weak.lock();
                if (!live) return base::Fail("coding_turn_no_longer_active");
                return live->Interrupt(c, thread, id);
              });
        } else if (ev->Method == "turn/completed" && turn_info) {
          session->setRemote(status ? *status : std::string());
        }
      }
      auto st = store.append(
          kEventCodex,
          json::Object{{"method", ev->Method}, {"params", std::move(params)}, {"sequence", ev->Sequence}});
      if (!st) {
        observer_error = st.error();
        // A turn that cannot be recorded must not go on: from here the gate refuses tool calls,
        // and RunTurnWithOptions runs under the same context.
        turn_ctx.Cancel();
        return;
      }
    }
    // Written without a lock, because runAgent reads it only after joining this thread.
    observer_error = subscription->Err();
  });
  // Declared after observer, so it is destroyed first: closing the subscription ends the loop and
  // the join follows. Destroying a std::thread that is still joinable would call std::terminate.
  struct Finisher {
    std::shared_ptr<cx::Subscription> sub;
    std::thread& t;
    cx::Client& c;
    ~Finisher() {
      sub->Close();
      if (t.joinable()) t.join();
      (void)c.Close();
    }
  } finish{*sub, observer, **client};

  std::optional<base::Error> turn_error;
  cx::TurnResult turn;
  cx::ThreadInfo thread;
  if (auto st = (*client)->Initialize(turn_ctx); !st) {
    out.error = st.error();
    return out;
  }
  cx::ThreadOptions options;
  options.Model = model;
  options.WorkingDirectory = clone;
  options.DeveloperInstructions = std::string(internal::kAgentInstructions);
  options.Tools = FileTools();
  auto started = (*client)->StartThreadDetailed(turn_ctx, options);
  if (!started) {
    out.error = started.error();
    return out;
  }
  thread = *started;
  const std::string input =
      json::Write(json::Object{{"allowed_paths", json::Array(allowed.begin(), allowed.end())},
                               {"goal", goal},
                               {"read_paths", project.ReadPaths.empty()
                                                  ? json::Value()
                                                  : json::Value(json::Array(project.ReadPaths.begin(),
                                                                            project.ReadPaths.end()))}})
          .value_or("{}");
  auto ran = (*client)->RunTurnWithOptions(turn_ctx, thread.ID, input, {});
  if (ran) {
    turn = std::move(*ran);
  } else {
    // Kept for later rather than returned, so a failed turn still gets its last snapshot, closing
    // event and usage.
    turn_error = ran.error();
  }
  std::optional<base::Error> after_error;
  {
    std::lock_guard lock(gate.mu);
    // Set directly, since close would lock the same non-recursive mutex again. Capturing under
    // this lock leaves no room for a tool write between closing the gate and the snapshot.
    gate.active = false;
    if (auto st = store.capture(clone, scope, "after_turn_return"); !st) after_error = st.error();
  }
  (*sub)->Close();
  // The join puts the observer's last append before the closing event and makes observer_error
  // readable. The guard then finds nothing left to join.
  if (observer.joinable()) observer.join();
  // Coverage is about the evidence, not success: an interrupted turn can be fully covered and
  // still not completed. A failed run leaves the status empty and so is never covered.
  const bool coverage = !observer_error && !after_error && !turn.Status.empty();
  auto finished = store.append(kEventFinished, json::Object{{"coverage_complete", coverage},
                                                            {"turn_completed", turn.Status == "completed"},
                                                            {"turn_status", turn.Status}});
  json::Object usage = turn.Usage ? *turn.Usage : internal::missingUsage();
  usage.Set("provider", thread.ModelProvider);
  usage.Set("model", thread.Model);
  usage.Set("provider_request_id", turn.TurnID);
  out.usage = std::move(usage);
  // The first entry that holds is reported, the turn's own error before those of the evidence. A
  // completed status with an error message still counts as a failed turn.
  if (turn_error) {
    out.error = turn_error;
  } else if (observer_error) {
    out.error = observer_error;
  } else if (after_error) {
    out.error = after_error;
  } else if (!finished) {
    out.error = finished.error();
  } else if (turn.Status != "completed" || !turn.ErrorMessage.empty()) {
    out.error = base::Error("coding_agent_turn_failed");
  }
  return out;
}

}  // namespace veskcore::codingagent
