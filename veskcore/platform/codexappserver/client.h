// The adapter's one client of a Codex app-server: JSON-RPC over a stream of JSON lines
// (a child's pipes, a WebSocket, the cloud bridge). It matches requests by id, serves
// the server's dynamic tool calls through the caller's handler and assembles each
// turn's result from the notifications the server sends while the turn runs.
//   auto client = codexappserver::Client::New(reader, writer, closer, nullptr);
//   if (auto st = client->Initialize(ctx); !st) return st;
//   auto thread = client->StartThread(ctx, {.WorkingDirectory = "/work/p"});
//   auto turn = client->RunTurn(ctx, *thread, "Summarise the change");  // turn->Status
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace veskcore::codexappserver {

class Subscription;

// The text of the end-of-stream condition, also the terminal error of a clean end.
inline constexpr std::string_view kEndOfStream = "EOF";

inline constexpr std::string_view kThreadOptionsInvalid = "codex_app_server_thread_options_invalid";
inline constexpr std::string_view kDynamicToolInvalid = "codex_app_server_dynamic_tool_invalid";
inline constexpr std::string_view kThreadIdMissing = "codex_app_server_thread_id_missing";
inline constexpr std::string_view kTurnInputInvalid = "codex_app_server_turn_input_invalid";
inline constexpr std::string_view kTurnIdMissing = "codex_app_server_turn_id_missing";
inline constexpr std::string_view kResponseInvalid = "codex_app_server_response_invalid";
inline constexpr std::string_view kRpcError = "codex_app_server_rpc_error";
inline constexpr std::string_view kInterruptIdentityRequired = "codex_interrupt_identity_required";
inline constexpr std::string_view kClosed = "codex_app_server_closed";
// The read error of a line longer than the scanner takes.
inline constexpr std::string_view kLineTooLong = "codex_app_server_line_too_long";
// The read error of a reader that keeps returning neither data nor an error.
inline constexpr std::string_view kNoProgress = "codex_app_server_read_no_progress";

inline constexpr std::string_view kImageSourceInvalid = "codex_app_server_image_source_invalid";
inline constexpr std::string_view kImageDetailInvalid = "codex_app_server_image_detail_invalid";
inline constexpr std::string_view kImageURLInvalid = "codex_app_server_image_url_invalid";
inline constexpr std::string_view kImageFileInvalid = "codex_app_server_image_file_invalid";
inline constexpr std::string_view kOutputDirectoryInvalid = "codex_app_server_output_directory_invalid";
inline constexpr std::string_view kOutputDirectoryOutsideWorkspace =
    "codex_app_server_output_directory_outside_workspace";

// Answers the client itself sends to the server.
inline constexpr int kMethodNotAllowedCode = -32601;
inline constexpr std::string_view kRequestNotAllowed = "lunari_authoring_request_not_allowed";
inline constexpr std::string_view kToolInputInvalid = "software_robot_dynamic_tool_input_invalid";
inline constexpr std::string_view kToolOutputInvalid =
    "{\"error\":\"software_robot_dynamic_tool_output_invalid\"}";

// Scanner limits: the first buffer and the longest line (line feed included).
inline constexpr std::size_t kScanBufferStart = 65536;
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// The three capabilities of one line stream, each given by the transport.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // At least one byte, or an error: kEndOfStream for a clean end, else the read error.
  // After the stream is closed a pending or later read fails.
  [[nodiscard]] virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Takes the whole buffer or fails.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
};
class StreamCloser {
 public:
  virtual ~StreamCloser() = default;
  // Ends the stream so that the read loop's read fails.
  [[nodiscard]] virtual base::Status Close() = 0;
};

struct DynamicTool {
  std::string Type;
  std::string Name;
  std::string Description;
  // Must be present (an empty object is fine).
  std::optional<base::json::Object> InputSchema;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = DynamicTool;
    return j::Fields(j::Field("type", &R::Type), j::Field("name", &R::Name),
                     j::Field("description", &R::Description), j::Field("inputSchema", &R::InputSchema));
  }
};
BASE_JSON_RECORD_CODEC(DynamicTool);

struct ThreadOptions {
  std::string Model;
  std::string WorkingDirectory;
  std::string BaseInstructions;
  std::string DeveloperInstructions;
  std::string ServiceName;
  std::vector<DynamicTool> Tools;
};

struct ThreadInfo {
  std::string ID;
  std::string Model;
  std::string ModelProvider;
};

struct ImageInput {
  std::string URL;
  std::string LocalPath;
  // "", "auto", "low", "high" or "original".
  std::string Detail;
};

struct TurnOptions {
  std::string Effort;
  std::string Summary;
  std::optional<base::json::Object> OutputSchema;
  std::vector<ImageInput> Images;
  // Absolute, existing, strictly below the thread's working directory: the one place
  // the model may write during this turn.
  std::string OutputDirectory;
};

// An image the model produced during a turn.
struct ImageGeneration {
  std::string ID;
  std::string Status;
  std::optional<std::string> RevisedPrompt;
  std::string Result;
  std::string SavedPath;
  std::optional<bool> TransparentBackground;
  base::json::RawJson Failure;

  bool operator==(const ImageGeneration&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ImageGeneration;
    return j::Fields(j::Field("id", &R::ID), j::Field("status", &R::Status),
                     j::Field("revisedPrompt", &R::RevisedPrompt), j::Field("result", &R::Result),
                     j::Field("savedPath", &R::SavedPath, j::kOmitEmpty),
                     j::Field("transparentBackground", &R::TransparentBackground, j::kOmitEmpty),
                     j::Field("failure", &R::Failure, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ImageGeneration);

struct TurnResult {
  std::string ThreadID;
  std::string TurnID;
  std::string Status;
  std::string ErrorMessage;
  std::string FinalMessage;
  // "input_tokens", "cached_input_tokens", "output_tokens", "reasoning_tokens",
  // "total_tokens", "request_count" when the server reported usage.
  std::optional<base::json::Object> Usage;
  std::vector<ImageGeneration> Images;
};

// One "item/tool/call" request of the server.
struct ToolCall {
  std::string CallID;
  std::string ThreadID;
  std::string TurnID;
  std::string Tool;
  std::string Namespace;
  base::json::Object Arguments;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ToolCall;
    return j::Fields(j::Field("callId", &R::CallID), j::Field("threadId", &R::ThreadID),
                     j::Field("turnId", &R::TurnID), j::Field("tool", &R::Tool),
                     j::Field("namespace", &R::Namespace, j::kOmitEmpty),
                     j::Field("arguments", &R::Arguments));
  }
};
BASE_JSON_RECORD_CODEC(ToolCall);

// The reply of a dynamic tool handler.
struct ToolResult {
  bool Success = false;
  base::json::Value Value;
};

// Runs one tool call; the context ends after 60 seconds or when the client goes.
using ToolHandler = std::function<base::Result<ToolResult>(const base::Context&, const ToolCall&)>;

class Client {
 public:
  // Starts the read loop. closer and handler may be null. Destroying the client closes
  // the stream (when it has a closer) and joins the read loop and every tool-call task;
  // without a closer the transport must end the stream before the client is destroyed.
  [[nodiscard]] static std::unique_ptr<Client> New(std::shared_ptr<StreamReader> reader,
                                                   std::shared_ptr<StreamWriter> writer,
                                                   std::shared_ptr<StreamCloser> closer, ToolHandler handler);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] base::Status Initialize(const base::Context& ctx);
  [[nodiscard]] base::Result<std::string> StartThread(const base::Context& ctx, const ThreadOptions& options);
  [[nodiscard]] base::Result<ThreadInfo> StartThreadDetailed(const base::Context& ctx,
                                                             const ThreadOptions& options);
  [[nodiscard]] base::Result<TurnResult> RunTurn(const base::Context& ctx, std::string_view thread_id,
                                                 std::string_view prompt);
  // A finished turn is a result whatever its Status; errors are the stream's, the
  // context's, the writer's and the option checks'.
  [[nodiscard]] base::Result<TurnResult> RunTurnWithOptions(const base::Context& ctx,
                                                            std::string_view thread_id,
                                                            std::string_view prompt,
                                                            const TurnOptions& options);
  [[nodiscard]] base::Status Interrupt(const base::Context& ctx, std::string_view thread_id,
                                       std::string_view turn_id);
  // Calls the closer (each call) and returns its error; does not wait for the read loop.
  [[nodiscard]] base::Status Close();

  // Registers the client's one subscription (capacity 1..4096).
  [[nodiscard]] base::Result<std::shared_ptr<Subscription>> Observe(int64_t capacity);

  // Where a call is about to wait: kAnswer once its request has been written whole (or
  // answered by the transport's answerer) and it waits for the answer, `what` naming the
  // method; kTurn once a turn's start was answered and RunTurn waits for its completion,
  // `what` naming the turn id.
  enum class WaitPoint { kAnswer, kTurn };
  using WaitHook = std::function<void(WaitPoint point, std::string_view what)>;
  // A seam for tests that must act while a call waits (cancel it, say): the hook runs on
  // the caller's thread at each wait point, just before the wait. Set it while no call
  // runs and reset it (nullptr) likewise; production code never sets it.
  void SetWaitHookForTesting(WaitHook hook);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace veskcore::codexappserver
