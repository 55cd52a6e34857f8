// "coding_product_analyze": the source read, one model run, the checked analysis stored.
#include <filesystem>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/websocket.h"
#include "workflow/schema.h"

namespace veskcore::codingagent {

namespace json = base::json;
using internal::fail;

namespace {

// The cap covers model answers and, because codexTurn parses its schema through modelObject, the
// output schema text too. Exactly 256000 bytes pass the size test; 256001 are refused before any
// parsing.
constexpr std::size_t kMaxAnswerBytes = 256000;

json::Object Str() { return json::Object{{"type", "string"}}; }
// minItems is written only when it is above zero, so StrList() accepts an empty list while
// StrList(1) makes a task name at least one requirement and one acceptance id.
json::Object StrList(int min_items = 0) {
  json::Object o{{"type", "array"}, {"items", Str()}};
  if (min_items > 0) o.Set("minItems", min_items);
  return o;
}
json::Object ListOf(json::Object item, int min_items = 0) {
  json::Object o{{"type", "array"}, {"items", std::move(item)}};
  if (min_items > 0) o.Set("minItems", min_items);
  return o;
}
// A closed object whose keys, in the given order, are all required.
json::Object Closed(std::vector<std::pair<std::string, json::Object>> props) {
  json::Array required;
  json::Object properties;
  for (auto& [k, v] : props) {
    required.push_back(k);
    properties.Set(k, std::move(v));
  }
  return json::Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", std::move(required)},
                      {"properties", std::move(properties)}};
}

// Only title must be non-empty. The objective, requirements and tasks may come back empty without
// breaking the schema; analyzeProduct turns those cases into a request for clarification instead
// of a failure.
std::string BuildAnalysisSchema() {
  json::Object title = Str();
  title.Set("minLength", 1);
  json::Object verification = Str();
  verification.Set("enum", json::Array{"automated", "human"});
  json::Object schema = Closed({
      {"title", title},
      {"objective", Str()},
      {"current_state", ListOf(Closed({{"finding", Str()}, {"evidence_paths", StrList()}}))},
      {"users", StrList()},
      {"requirements",
       ListOf(Closed(
           {{"id", Str()},
            {"description", Str()},
            {"acceptance",
             ListOf(Closed({{"id", Str()}, {"expected", Str()}, {"verification", verification}}), 1)}}))},
      {"non_goals", StrList()},
      {"constraints", StrList()},
      {"assumptions", StrList()},
      {"open_questions",
       ListOf(Closed({{"question", Str()}, {"blocking", json::Object{{"type", "boolean"}}}}))},
      {"tasks", ListOf(Closed({{"id", Str()},
                               {"goal", Str()},
                               {"requirement_ids", StrList(1)},
                               {"acceptance_ids", StrList(1)},
                               {"depends_on", StrList()},
                               {"proposed_paths", StrList()}}))},
  });
  return json::Write(json::Value(std::move(schema))).value();
}

// A null pointer, meaning the member is absent, counts as a failure, while an empty list passes.
bool AllStrings(const json::Value* list) {
  if (!list || !list->IsArray()) return false;
  for (const json::Value& v : list->AsArray()) {
    if (!v.IsString()) return false;
  }
  return true;
}

}  // namespace

// The schema is built once, on the first call, and the returned reference stays valid until the
// program exits.
const std::string& AnalysisSchema() {
  static const std::string schema = BuildAnalysisSchema();
  return schema;
}

namespace internal {

// Text that is too long, not JSON, or JSON of another kind, such as a list, all give nullopt, so
// the caller cannot tell these cases apart. The object is moved out of the parsed value, not
// copied.
std::optional<json::Object> modelObject(std::string_view text) {
  if (text.size() > kMaxAnswerBytes) return std::nullopt;
  auto v = json::Read(text, {.max_bytes = kMaxAnswerBytes});
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(v->AsObject());
}

// This covers nested types that can get past ValidateOutput: a current_state of ["just text"] is
// stopped here. A list that is not found is skipped, so a true result alone does not prove the
// lists exist; analyzeProduct validates the schema first and may then dereference them.
bool analysisItemsWellTyped(const json::Object& analysis) {
  if (const json::Array* states = analysis.FindArray("current_state")) {
    for (const json::Value& s : *states) {
      if (!s.IsObject() || !AllStrings(s.AsObject().Find("evidence_paths"))) return false;
    }
  }
  if (const json::Array* questions = analysis.FindArray("open_questions")) {
    for (const json::Value& q : *questions) {
      if (!q.IsObject()) return false;
      const json::Value* blocking = q.AsObject().Find("blocking");
      if (!blocking || !blocking->IsBool()) return false;
    }
  }
  return true;
}

// Unlike evidence_paths above, file_locations may be absent; it must be a list of strings only
// when present. A missing project_context passes as well.
bool specificationItemsWellTyped(const json::Object& content) {
  const json::Object* context = content.FindObject("project_context");
  if (!context) return true;
  if (const json::Array* features = context->FindArray("implemented_features")) {
    for (const json::Value& f : *features) {
      if (!f.IsObject()) return false;
      const json::Value* locations = f.AsObject().Find("file_locations");
      if (locations && !AllStrings(locations)) return false;
    }
  }
  return true;
}

// Failures are reported in out.error, never thrown here on purpose. A failure before the turn
// returns leaves usage unset, whereas a turn that ran but did not complete returns error, usage
// and text together.
ModelOutcome codexTurn(const base::Context& ctx, const Config& config, const std::string& workspace,
                       const std::string& prompt, const std::string& model, std::string instructions,
                       const std::string& output_schema, std::string_view turn_failed_code) {
  namespace cx = codexappserver;
  ModelOutcome out;
  auto client = cx::Connect(ctx, {.Endpoint = config.Endpoint, .BearerToken = config.Token}, nullptr);
  if (!client) {
    out.error = client.error();
    return out;
  }
  // Closing in a destructor covers each return below. The closer is declared after client, so it
  // is destroyed first and its reference is still valid when Close runs.
  struct Closer {
    cx::Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};
  if (auto st = (*client)->Initialize(ctx); !st) {
    out.error = st.error();
    return out;
  }
  cx::ThreadOptions thread_options;
  thread_options.WorkingDirectory = workspace;
  thread_options.Model = model;
  thread_options.DeveloperInstructions = std::move(instructions);
  auto thread = (*client)->StartThreadDetailed(ctx, thread_options);
  if (!thread) {
    out.error = thread.error();
    return out;
  }
  cx::TurnOptions turn_options;
  turn_options.OutputSchema = modelObject(output_schema);
  auto turn = (*client)->RunTurnWithOptions(ctx, thread->ID, prompt, turn_options);
  if (!turn) {
    out.error = turn.error();
    return out;
  }
  // The server's own thread->Model is recorded rather than the requested name, which may be empty.
  // These three members are added even when the turn reported no usage.
  json::Object usage = turn->Usage ? *turn->Usage : missingUsage();
  usage.Set("provider", thread->ModelProvider);
  usage.Set("model", thread->Model);
  usage.Set("provider_request_id", turn->TurnID);
  out.usage = std::move(usage);
  out.text = std::move(turn->FinalMessage);
  // Usage and text are already stored at this point, so a failed turn still shows what it
  // consumed.
  if (turn->Status != "completed" || !turn->ErrorMessage.empty())
    out.error = base::Error(std::string(turn_failed_code));
  return out;
}

}  // namespace internal

ModelOutcome Service::runProductAnalysis(const base::Context& ctx, const std::string& workspace,
                                         const std::string& prompt, const std::string& model) const {
  return internal::codexTurn(ctx, config_, workspace, prompt, model,
                             std::string(internal::kAnalysisInstructions), AnalysisSchema(),
                             "coding_analysis_turn_failed");
}

// Errors up to the first record write return a bare code. From then on the record moves from
// preparing to running to completed, and failures of the source, the model or the checks go
// through failed, which returns the analysis id with the error.
skill::Result Service::analyzeProduct(const base::Context& ctx, const Identity& who,
                                      const json::Object& args) {
  auto src = internal::sourceArgs(args);
  if (!src) return fail(src.error().text());
  const std::string model = internal::argText(args, "model");
  // These are the values a repeated dispatch is compared with; a changed description under the
  // same dispatch is refused instead of answered.
  json::Object request{{"source_kind", src->kind},
                       {"source_locator", src->locator},
                       {"description", src->description},
                       {"model", model}};
  const std::string store = config_.StateRoot + "/" + std::string(kStoreAnalyses);
  // The scan has to come before the new directory is made, because a directory without a readable
  // record blocks new analyses.
  if (auto answer = internal::receiptScan(store, who, request, internal::kAnalysisStore))
    return std::move(*answer);
  auto id = internal::newID();
  if (!id) return fail(kErrIdentityUnavailable);
  const std::string dir = store + "/" + *id;
  const std::string workspace = dir + "/workspace";
  // This also creates dir, which the record file below needs.
  if (!base::MakeDirs(workspace, 0700)) return fail(internal::kAnalysisStore.unavailable);
  internal::RecordFile rec(dir, who, request);
  if (!rec.Write(kStatePreparing)) return fail(internal::kAnalysisStore.unavailable);

  // Usage is null if the model was never called. When even the failed state cannot be stored, the
  // write failure replaces the original error code.
  auto failed = [&](const base::Error& err, std::optional<json::Object> usage) {
    json::Object result{{"analysis_id", *id},
                        {"usage", usage ? json::Value(std::move(*usage)) : json::Value()}};
    if (!rec.Write(kStateFailed, result))
      return fail(internal::kErrAnalysisReceiptWriteFailed, std::move(result));
    return fail(err.text(), std::move(result));
  };

  auto source = collectProductSource(ctx, args, dir);
  if (!source) return failed(source.error(), std::nullopt);
  json::Object files;
  for (const auto& [path, text] : source->files) files.Set(path, text);
  // Writing the prompt as JSON escapes the file texts into string values, keeping them apart from
  // the description.
  const std::string prompt = json::Write(json::Value(json::Object{{"description", src->description},
                                                                  {"source", source->object},
                                                                  {"source_files", files}}))
                                 .value();
  if (!rec.Write(kStateRunning)) return fail(internal::kAnalysisStore.unavailable);

  // An injected models_ replaces the app-server run; both give a ModelOutcome, so the checks below
  // apply to either.
  ModelOutcome run = models_ ? models_->Analyze(ctx, workspace, prompt, model)
                             : runProductAnalysis(ctx, workspace, prompt, model);
  // Usage is settled before the error is looked at, so a failed run keeps its usage.
  json::Object usage = run.usage ? std::move(*run.usage) : internal::missingUsage();
  if (run.error) return failed(*run.error, usage);
  auto analysis = internal::modelObject(run.text);
  if (!analysis) return failed(base::Error(std::string(internal::kErrAnalysisInvalidJSON)), usage);
  if (auto st = workflow::ValidateOutput(AnalysisSchema(), &*analysis); !st) return failed(st.error(), usage);
  if (!internal::analysisItemsWellTyped(*analysis))
    return failed(base::Error(std::string(internal::kErrAnalysisInvalidJSON)), usage);
  // The schema check made these members lists and the item check their items' types.
  for (const json::Value& state : *analysis->FindArray("current_state")) {
    for (const json::Value& path : *state.AsObject().FindArray("evidence_paths")) {
      // The path must be a key of the files that were read. With read paths docs/ and src/, citing
      // README.md fails even if that file exists in the project.
      if (!source->files.contains(path.AsString())) {
        return failed(base::Error(std::string(internal::kErrAnalysisEvidenceNotRead)), usage);
      }
    }
  }
  // Any one of these gaps is enough: no description, no objective, no requirements or no tasks.
  // The loop below adds blocking questions; non-blocking ones leave a draft.
  bool clarify = src->description.empty() || internal::memberText(*analysis, "objective").empty() ||
                 analysis->FindArray("requirements")->empty() || analysis->FindArray("tasks")->empty();
  for (const json::Value& q : *analysis->FindArray("open_questions")) {
    clarify = clarify || q.AsObject().Find("blocking")->AsBool();
  }
  json::Object result{{"analysis_id", *id},
                      {"revision", 1},
                      {"status", clarify ? "needs_clarification" : "draft"},
                      {"source", source->object},
                      {"analysis", *analysis},
                      {"provider", internal::memberText(usage, "provider")},
                      {"model", internal::memberText(usage, "model")},
                      {"usage", usage}};
  // Success is returned only once the completed record is stored, since a replay answers from that
  // record.
  if (!rec.Write(kStateCompleted, result))
    return fail(internal::kErrAnalysisReceiptWriteFailed, std::move(result));
  return internal::succeed(std::move(result));
}

}  // namespace veskcore::codingagent
