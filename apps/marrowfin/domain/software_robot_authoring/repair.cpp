// Repair: one Codex turn revises a failed candidate definition from executed receipts.
#include "apps/marrowfin/domain/software_robot_authoring/repair.h"

#include <filesystem>
#include <set>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/tool_arguments.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_run.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_texts.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "software_robot/compiler.h"
#include "software_robot/validate.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace fs = std::filesystem;
namespace sr = software_robot;
namespace cx = veskcore::codexappserver;
using veskcore::skill::Dispatch;
using veskcore::skill::Result;

namespace {

// A missing key becomes JSON null, so the model's input has the same keys for every request.
json::Value argumentOrNull(const json::Object& args, std::string_view key) {
  const json::Value* v = args.Find(key);
  return v ? *v : json::Value();
}

// Closes the client on every way out.
struct clientCloser {
  // Holds a share of the client, so the reference taken from it in Repair stays valid until the
  // function returns.
  std::shared_ptr<cx::Client> client;
  ~clientCloser() {
    if (client) (void)client->Close();
  }
};

}  // namespace

// Arguments are checked before a directory is made or a connection opened, so a malformed request
// has no outside effect. Each step that fails returns its own error code, and later steps rely on
// the earlier ones having passed.
Result Service::Repair(const base::Context& ctx, const Dispatch& given) const {
  std::optional<Dispatch> own;
  // dispatch may refer to own, so own has to live as long as dispatch is used.
  const Dispatch& dispatch = withRunDispatchID(given, own);
  const json::Object arguments = dispatch.arguments.value_or(json::Object{});
  const int64_t attempt = truncatedInteger(arguments.Find("repair_attempt"));
  const std::string* failure_code = arguments.FindString("failure_code");
  // Only attempts 1 and 2 are accepted. A failure code of blanks counts as missing, but an
  // accepted one is passed on untrimmed.
  if ((attempt != 1 && attempt != 2) || !failure_code || base::TrimSpace(*failure_code).empty())
    return failedToolResult(kRepairRequestInvalid);
  std::vector<sr::ExecutedToolReceipt> receipts;
  const json::Value* listed = arguments.Find("tool_receipts");
  // An empty list is refused too, since the receipts are the only evidence a proposal may cite.
  if (!listed || !listed->IsArray() || !transcode(*listed, receipts) || receipts.empty())
    return failedToolResult(kRepairReceiptsInvalid);

  // The directory is named after the dispatch, and one that already exists is used again without
  // an error.
  const fs::path workdir = fs::path(config_.WorkspaceDirectory) / "repair" / shortID(dispatch.dispatch_id);
  std::error_code ec;
  fs::create_directories(workdir, ec);
  // Replaces the mode, so group and others lose access even to a directory that existed before. It
  // is skipped after a failed creation, which keeps the first error in ec for the message.
  if (!ec) fs::permissions(workdir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return failedToolResult(kRepairCodexWorkspaceFailed, ec.message());
  // Connect only: a repair reaches a configured app-server and starts none of its own.
  auto opened = openCodexClientWithMode(ctx, workdir.string(), /*connect_only=*/true);
  if (!opened) return failedToolResult(kRepairCodexNotReady, opened.error().text());
  // From here on, each return closes the client.
  clientCloser closer{std::move(*opened)};
  cx::Client& client = *closer.client;
  if (auto st = client.Initialize(ctx); !st)
    return failedToolResult(kRepairCodexInitializeFailed, st.error().text());
  // Tools is empty, so the turn is given no browser tools and has to work from the receipts in its
  // input.
  auto thread = client.StartThreadDetailed(ctx, {.Model = trimmedArgument(arguments, "model"),
                                                 .WorkingDirectory = workdir.string(),
                                                 .BaseInstructions = std::string(kRepairInstructions),
                                                 .DeveloperInstructions = {},
                                                 .ServiceName = std::string(kRepairServiceName),
                                                 .Tools = {}});
  if (!thread) return failedToolResult(kRepairCodexThreadFailed, thread.error().text());

  // The model sees the receipts as they were parsed into records, not the caller's raw JSON.
  json::Array allowed;
  for (const sr::ExecutedToolReceipt& r : receipts) {
    auto v = json::ToValue(r);
    if (v) allowed.push_back(std::move(*v));
  }
  json::Object input;
  // The definition, hash and failure details go in as the caller sent them. What counts is the
  // check of the model's answer below.
  input.AppendUnique("candidate_definition", argumentOrNull(arguments, "candidate_definition"));
  input.AppendUnique("definition_content_hash", argumentOrNull(arguments, "definition_content_hash"));
  input.AppendUnique("failure_code", argumentOrNull(arguments, "failure_code"));
  input.AppendUnique("failure_step_id", argumentOrNull(arguments, "failure_step_id"));
  input.AppendUnique("replay_report_ref", argumentOrNull(arguments, "replay_report_ref"));
  input.AppendUnique("allowed_evidence_receipts", json::Value(std::move(allowed)));
  auto compact = json::Write(json::Value(std::move(input)));
  if (!compact) return failedToolResult(kRepairCodexTurnFailed, compact.error().text());

  // Starts as a failure because turn has to outlive the block in which it is assigned.
  base::Result<cx::TurnResult> turn = base::Fail(kRepairCodexTurnFailed);
  {
    // The client interrupts the turn when this context ends.
    const base::Context turn_ctx = base::Context::WithTimeout(ctx, kRepairTurnLimit);
    turn = client.RunTurnWithOptions(turn_ctx, thread->ID, std::string(kRepairTurnInputLead) + *compact,
                                     cx::TurnOptions{});
    // Ends the child context as soon as the turn is over instead of leaving it to run to its time
    // limit.
    turn_ctx.Cancel();
  }
  if (!turn) return failedToolResult(kRepairCodexTurnFailed, turn.error().text());
  // A turn can come back without an error and still be unfinished. Its status then becomes the
  // error message.
  if (turn->Status != "completed") return failedToolResult(kRepairCodexTurnFailed, turn->Status);

  sr::CompilerProposal proposal;
  if (!decodeJSONMessage(turn->FinalMessage, proposal))
    return failedToolResult(kRepairProposalInvalid, kRepairProposalNotJSON);
  // The model's definition is validated before it is finalized. The issues are returned as JSON in
  // the message, or as "[]" if they can't be encoded.
  if (const sr::DefinitionValidation v = sr::ValidateDefinition(proposal.definition); !v.valid) {
    auto issues = json::Encode(v.issues);
    return failedToolResult(kRepairProposalInvalid, std::string(kCompilerDefinitionInvalidPrefix) +
                                                        (issues ? *issues : std::string("[]")));
  }
  // Shares its error code with the two checks above, so only the message tells which of them
  // failed.
  if (auto sealed = sr::FinalizeCompilerProposal(proposal); !sealed)
    return failedToolResult(kRepairProposalInvalid, sealed.error().text());
  // Each reference an inference cites has to equal the receipt_ref of a given receipt. With
  // receipts r1 and r2, an inference citing r1 and r3 fails the whole repair.
  std::set<std::string> executed;
  for (const sr::ExecutedToolReceipt& r : receipts) executed.insert(r.receipt_ref);
  for (const sr::InferenceDecision& inference : sr::ItemsOf(proposal.inferences)) {
    for (const std::string& ref : sr::ItemsOf(inference.evidence_refs)) {
      if (!executed.contains(ref)) return failedToolResult(kRepairEvidenceNotExecuted);
    }
  }

  // Both are encoded before the answer is built, so a failure here can't leave a partial answer.
  auto proposal_value = json::ToValue(proposal);
  auto receipts_value = json::ToValue(receipts);
  if (!proposal_value || !receipts_value) return failedToolResult(kRepairProposalInvalid);
  json::Object answer;
  answer.AppendUnique("status", "repaired");
  answer.AppendUnique("codex_thread_id", thread->ID);
  answer.AppendUnique("codex_turn_id", turn->TurnID);
  // Provider and model are those reported for the thread, which can differ from the model asked
  // for in the arguments.
  answer.AppendUnique("provider", thread->ModelProvider);
  answer.AppendUnique("model", thread->Model);
  // Built from the task, not the dispatch, so attempts 1 and 2 of one task differ only in the
  // ending, "attempt-1" or "attempt-2".
  answer.AppendUnique("repair_receipt_ref", "local://software-robot-repairs/" + shortID(dispatch.task_id) +
                                                "/attempt-" + std::to_string(attempt));
  answer.AppendUnique("tool_receipts", std::move(*receipts_value));
  answer.AppendUnique("proposal", std::move(*proposal_value));
  // Null when the turn reported no usage, so the key is present either way.
  answer.AppendUnique("usage", turn->Usage ? json::Value(*turn->Usage) : json::Value());
  return Result{.status = "success", .result = std::move(answer), .error_code = {}, .error_message = {}};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
