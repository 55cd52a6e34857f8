// The coding agent: carries out the coding tools of the "coding_agent" application for a
// workflow node: product analysis, the four planning artifacts, change candidates built in
// the call or in the background, their inspection, interruption, evidence and acceptance.
// All state is files under one state root, but for the host's registry of background runs;
// a new Service is built for every call and discarded after.
//   codingagent::Service agent({.StateRoot = "/abs/.runtime/coding-agent",
//                               .GitExecutable = "/usr/bin/git", .Endpoint = "ws://127.0.0.1:7000"});
//   skill::Result r = agent.Execute(ctx, workflow_instance_id, dispatch);  // never an error value
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "veskcore/internal/codingagent/execution.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codingagent {

inline constexpr std::string_view kStoreAnalyses = "analyses";
inline constexpr std::string_view kStoreArtifacts = "artifacts-v2";
inline constexpr std::string_view kLockFile = "controller.lock";
inline constexpr std::string_view kRecordFile = "record.json";

inline constexpr std::string_view kErrIdentityRequired = "coding_identity_required";
inline constexpr std::string_view kErrRuntimeNotConfigured = "coding_runtime_not_configured";
inline constexpr std::string_view kErrStateUnavailable = "coding_state_unavailable";
inline constexpr std::string_view kErrRuntimeBusy = "coding_runtime_busy_or_recovery_required";
inline constexpr std::string_view kErrToolUnsupported = "coding_tool_unsupported";
// Ours: "coding_execution_start" of a Service built without an execution registry (no
// host to run its background task) answers failed with this code rather than pretend.
inline constexpr std::string_view kErrToolUnavailable = "coding_tool_unavailable";
inline constexpr std::string_view kErrIdentityUnavailable = "coding_identity_unavailable";

// A verification command of a candidate: the program as an absolute path, then its arguments.
struct Check {
  std::string ID;
  std::vector<std::string> Argv;
  bool operator==(const Check&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    return j::Fields(j::Field("id", &Check::ID), j::Field("argv", &Check::Argv));
  }
};
BASE_JSON_RECORD_CODEC(Check);

// One configured project; path rules are relative "/" paths, a trailing "/" covering a
// whole directory (see pathAllowed). Unknown keys are ignored when read.
struct Project {
  std::string RepositoryURL;
  std::string Root;
  std::vector<std::string> ReadPaths;
  std::vector<std::string> RequirementPaths;
  std::vector<std::string> WritePaths;
  std::vector<std::string> ProtectedPaths;
  std::vector<Check> Checks;
  int64_t MaxFiles = 0;
  int64_t MaxLines = 0;
  // Must be "minimal" before any project content is given to a model.
  std::string CloudModelPolicy;
  bool operator==(const Project&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Project;
    return j::Fields(
        j::Field("repository_url", &R::RepositoryURL), j::Field("root", &R::Root),
        j::Field("read_paths", &R::ReadPaths), j::Field("requirement_paths", &R::RequirementPaths),
        j::Field("write_paths", &R::WritePaths), j::Field("protected_paths", &R::ProtectedPaths),
        j::Field("checks", &R::Checks), j::Field("max_files", &R::MaxFiles),
        j::Field("max_lines", &R::MaxLines), j::Field("cloud_model_policy", &R::CloudModelPolicy));
  }
};
BASE_JSON_RECORD_CODEC(Project);

struct Config {
  std::string StateRoot;      // absolute directory of all coding-agent state
  std::string GitExecutable;  // absolute path of git
  std::string Endpoint;       // Codex app-server endpoint handed to Connect
  std::string Token;          // its bearer token (may be empty)
  std::map<std::string, Project> Projects;
};

// Who a call runs for: the owner of every record it writes, and the request it answers.
struct Identity {
  std::string Enterprise, User, Instance, Workflow, Dispatch;
};

// One record per analysis or artifact directory ("record.json"). Keys are the field names.
struct AnalysisRecord {
  std::string Enterprise, User, Instance, Workflow, Dispatch;
  std::string State;  // "preparing", "running", "completed" or "failed"
  base::json::Object Request;
  std::optional<base::json::Object> Result;  // null until completed or failed
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = AnalysisRecord;
    return j::Fields(j::Field("Enterprise", &R::Enterprise), j::Field("User", &R::User),
                     j::Field("Instance", &R::Instance), j::Field("Workflow", &R::Workflow),
                     j::Field("Dispatch", &R::Dispatch), j::Field("State", &R::State),
                     j::Field("Request", &R::Request), j::Field("Result", &R::Result));
  }
};
BASE_JSON_RECORD_CODEC(AnalysisRecord);

// The record of one change candidate ("record.json" of a directory named by its id, directly
// under the state root). Keys are the field names, in this order.
struct Record {
  bool StopRequested = false;
  bool InterruptAcknowledged = false;
  std::string RemoteStatus;
  std::string ErrorCode;
  std::string ID, Enterprise, User, Instance, Workflow, Dispatch;
  std::string ProjectID, Goal, Base, Commit;
  std::string Status;  // "running", "verified" or "failed"
  base::json::Object Request;
  std::optional<base::json::Object> Result;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Record;
    return j::Fields(
        j::Field("StopRequested", &R::StopRequested),
        j::Field("InterruptAcknowledged", &R::InterruptAcknowledged),
        j::Field("RemoteStatus", &R::RemoteStatus), j::Field("ErrorCode", &R::ErrorCode),
        j::Field("ID", &R::ID), j::Field("Enterprise", &R::Enterprise), j::Field("User", &R::User),
        j::Field("Instance", &R::Instance), j::Field("Workflow", &R::Workflow),
        j::Field("Dispatch", &R::Dispatch), j::Field("ProjectID", &R::ProjectID), j::Field("Goal", &R::Goal),
        j::Field("Base", &R::Base), j::Field("Commit", &R::Commit), j::Field("Status", &R::Status),
        j::Field("Request", &R::Request), j::Field("Result", &R::Result));
  }
};
BASE_JSON_RECORD_CODEC(Record);

inline constexpr std::string_view kCandidateRunning = "running";
inline constexpr std::string_view kCandidateVerified = "verified";
inline constexpr std::string_view kCandidateFailed = "failed";

inline constexpr std::string_view kStatePreparing = "preparing";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";

// What a model run gives back: its final text, the usage object when there is one, and
// the error that ended it (the usage may be present beside an error).
struct ModelOutcome {
  std::string text;
  std::optional<base::json::Object> usage;
  std::optional<base::Error> error;
};

// What the agent turn of a change candidate gives back: the usage object (none when it
// failed before the turn) and the error that ended it.
struct AgentOutcome {
  std::optional<base::json::Object> usage;
  std::optional<base::Error> error;
};

// The model runs of analysis and artifacts; another back end (or a test's) replaces the
// built-in Codex runs through it.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  // Whether RunAgent is offered; without it the built-in agent turn is used.
  virtual bool HasAgent() const { return false; }
  // The candidate's one model turn in the clone (see Service::build).
  virtual AgentOutcome RunAgent(const base::Context& ctx, const std::string& clone, const std::string& goal,
                                const std::vector<std::string>& allowed, const Project& project,
                                const std::string& model) {
    return {std::nullopt, base::Error(std::string(kErrToolUnavailable))};
  }
  virtual ModelOutcome Analyze(const base::Context& ctx, const std::string& workspace,
                               const std::string& prompt, const std::string& model) = 0;
  virtual ModelOutcome GenerateArtifact(const base::Context& ctx, const std::string& workspace,
                                        const std::string& prompt, const std::string& model,
                                        std::string_view stage) = 0;
};

// Answers whether an "authorization_interaction_id" given to a later planning stage names
// a confirmation the caller may rely on. Without one, the agent records the id unchecked.
class ConfirmationCheck {
 public:
  virtual ~ConfirmationCheck() = default;
  // Ok when confirmed; any error fails the stage with "coding_spec_confirmation_required".
  [[nodiscard]] virtual base::Status Confirmed(const Identity& who, std::string_view interaction_id) = 0;
};

class Service {
 public:
  // models, confirmations and sessions may be null (built-in Codex runs; ids recorded
  // unchecked; no background execution) and must outlive the service and its runs.
  explicit Service(Config config, ModelBackend* models = nullptr, ConfirmationCheck* confirmations = nullptr,
                   ExecutionSessions* sessions = nullptr)
      : config_(std::move(config)), models_(models), confirmations_(confirmations), sessions_(sessions) {}

  const Config& config() const { return config_; }

  // Checks the call and routes it to its tool; every outcome is a result record.
  skill::Result Execute(const base::Context& ctx, const std::string& workflow, const skill::Dispatch& d);

  // git in dir with the hardened options and environment; standard output without its
  // trailing CR/LF, or "coding_git_failed:<trimmed standard error>".
  [[nodiscard]] base::Result<std::string> git(const base::Context& ctx, const std::string& dir,
                                              std::string_view stdin_text,
                                              const std::vector<std::string>& args) const;
  // The "-c" settings that neutralise the filter drivers repo's own configuration defines;
  // "coding_git_filter_unsupported" when one of them applies to a tracked file.
  [[nodiscard]] base::Result<std::vector<std::string>> filterOverrides(const base::Context& ctx,
                                                                       const std::string& repo) const;
  // Commits the working tree of repo on top of base; regular and executable files only.
  [[nodiscard]] base::Result<std::string> snapshot(const base::Context& ctx, const std::string& repo,
                                                   const std::string& base_commit) const;

  // Product source of a call: the source object, and the text of every file read.
  struct Source {
    base::json::Object object;
    std::map<std::string, std::string> files;
  };
  [[nodiscard]] base::Result<Source> collectProductSource(const base::Context& ctx,
                                                          const base::json::Object& args,
                                                          const std::string& record_dir) const;

  // The built-in model runs over Codex (Connect with Endpoint and Token).
  ModelOutcome runProductAnalysis(const base::Context& ctx, const std::string& workspace,
                                  const std::string& prompt, const std::string& model) const;
  ModelOutcome runArtifactModel(const base::Context& ctx, const std::string& workspace,
                                const std::string& prompt, const std::string& model,
                                std::string_view stage) const;

 private:
  skill::Result analyzeProduct(const base::Context& ctx, const Identity& who, const base::json::Object& args);
  skill::Result createArtifact(const base::Context& ctx, const Identity& who, std::string_view tool,
                               const base::json::Object& args);
  skill::Result candidate(const base::Context& ctx, const Identity& who, std::string_view tool,
                          const base::json::Object& args);
  skill::Result finishCandidate(const base::Context& ctx, const std::string& dir,
                                const std::vector<std::string>& allowed, const Project& project,
                                Record& record, const std::string& model);
  // The build pipeline: result object (possibly none) and error (possibly none).
  struct Build {
    std::optional<base::json::Object> result;
    std::optional<base::Error> error;
  };
  Build build(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& allowed,
              const Project& project, const Record& record, const std::string& model) const;
  AgentOutcome agentTurn(const base::Context& ctx, const std::string& clone, const std::string& goal,
                         const std::vector<std::string>& allowed, const Project& project,
                         const std::string& model) const;
  bool agentAvailable() const;
  // The built-in agent turn over Codex with the three file tools (agent.cpp).
  AgentOutcome runAgent(const base::Context& ctx, const std::string& clone, const std::string& goal,
                        const std::vector<std::string>& allowed, const Project& project,
                        const std::string& model) const;
  // The session of a candidate directory, or null (none for runs of other processes).
  std::shared_ptr<ExecutionSession> sessionAt(const std::string& dir) const;
  // A background run's candidate directory and record, by project and start dispatch id.
  struct Execution {
    std::string dir;
    Record record;
  };
  [[nodiscard]] base::Result<Execution> executionRecord(const std::string& workflow,
                                                        const std::string& project_id,
                                                        const std::string& dispatch_id,
                                                        const skill::Dispatch& d) const;
  // "coding_execution_inspect" and "coding_execution_interrupt".
  skill::Result inspectExecution(const base::Context& ctx, const std::string& workflow,
                                 const skill::Dispatch& d) const;
  // "coding_change_accept".
  skill::Result accept(const base::Context& ctx, const Identity& who, const base::json::Object& args) const;
  skill::Result readObservation(const std::string& workflow, const skill::Dispatch& d) const;
  [[nodiscard]] base::Result<base::json::Object> loadArtifact(const Identity& who,
                                                              const base::json::Value* ref,
                                                              std::string_view stage) const;

  Config config_;
  ModelBackend* models_;
  ConfirmationCheck* confirmations_;
  ExecutionSessions* sessions_;
};

// The schema the analysis must match (closed objects, every key required), as JSON text.
const std::string& AnalysisSchema();

}  // namespace veskcore::codingagent
