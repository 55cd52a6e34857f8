// The four planning stages: specification, implementation plan, task plan and
// consistency report, each built on confirmed parents of the same workflow.
#include <filesystem>
#include <map>

#include "application/coding_consistency.h"
#include "application/coding_links.h"
#include "application/coding_schema.h"
#include "base/file.h"
#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"
#include "workflow/schema.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace app = application;
using internal::fail;

namespace {

constexpr std::string_view kErrConfirmationRequired = "coding_spec_confirmation_required";
constexpr std::string_view kErrReferenceInvalid = "coding_artifact_reference_invalid_or_legacy";
constexpr std::string_view kErrLineage = "coding_artifact_parent_lineage_mismatch";
constexpr std::string_view kCheckArguments[] = {"spec_ref", "plan_ref", "tasks_ref", "approved",
                                                "authorization_interaction_id"};

std::string_view artifactStage(std::string_view tool) {
  if (tool == "coding_product_specify") return app::kCodingProductSpecKind;
  if (tool == "coding_implementation_plan") return app::kCodingImplementationPlanKind;
  if (tool == "coding_tasks_decompose") return app::kCodingTaskPlanKind;
  return app::kCodingConsistencyReportKind;
}

// The content and stored-result schemas of the four stages, built once.
struct StageSchemas {
  std::string content, result;
};
const StageSchemas& Schemas(std::string_view stage) {
  static const std::map<std::string_view, StageSchemas> schemas = [] {
    std::map<std::string_view, StageSchemas> m;
    for (std::string_view s : {app::kCodingProductSpecKind, app::kCodingImplementationPlanKind,
                               app::kCodingTaskPlanKind, app::kCodingConsistencyReportKind}) {
      m.emplace(s, StageSchemas{app::CodingArtifactContentSchema(s), app::CodingArtifactResultSchema(s)});
    }
    return m;
  }();
  return schemas.at(stage);
}

json::Object artifactRef(const json::Object& stored) {
  return json::Object{{"schema", internal::memberText(stored, "schema")},
                      {"artifact_id", internal::memberText(stored, "artifact_id")},
                      {"revision", 1}};
}

// parents is exactly this list of references.
bool ParentsAre(const json::Object& stored, const std::vector<json::Object>& want) {
  const json::Array* parents = stored.FindArray("parents");
  if (!parents || parents->size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json::Object* p = (*parents)[i].IfObject();
    if (!p || !(*p == want[i])) return false;
  }
  return true;
}

json::Object Content(const json::Object& stored) {
  const json::Object* c = stored.FindObject("content");
  return c ? *c : json::Object{};
}

}  // namespace

base::Result<json::Object> Service::loadArtifact(const Identity& who, const json::Value* ref,
                                                 std::string_view stage) const {
  app::CodingArtifactRef r;
  if (!ref || !ref->IsObject() || !json::FromValue(*ref, r) || r.schema != stage ||
      !candidateID(r.artifact_id) || r.revision != 1) {
    return base::Fail(kErrReferenceInvalid);
  }
  auto bytes = base::ReadFile(config_.StateRoot + "/" + std::string(kStoreArtifacts) + "/" + r.artifact_id +
                              "/" + std::string(kRecordFile));
  if (!bytes) return base::Fail("coding_artifact_not_found");
  auto rec = json::Decode<AnalysisRecord>(*bytes);
  if (!rec || rec->Enterprise != who.Enterprise || rec->User != who.User || rec->Instance != who.Instance ||
      rec->Workflow != who.Workflow || rec->State != kStateCompleted) {
    return base::Fail("coding_artifact_owner_or_state_mismatch");
  }
  json::Object stored = rec->Result ? std::move(*rec->Result) : json::Object{};
  if (auto st = workflow::ValidateOutput(Schemas(stage).result, &stored); !st) {
    return base::Fail(st.error());
  }
  const json::Number* revision = stored.FindNumber("revision");
  if (!revision || revision->AsInt64() != r.revision ||
      internal::memberText(stored, "artifact_id") != r.artifact_id ||
      (stored.FindString("status") ? *stored.FindString("status") : "") != "draft") {
    return base::Fail("coding_artifact_not_ready");
  }
  return stored;
}

ModelOutcome Service::runArtifactModel(const base::Context& ctx, const std::string& workspace,
                                       const std::string& prompt, const std::string& model,
                                       std::string_view stage) const {
  std::string instructions(internal::kArtifactOpening);
  if (stage == app::kCodingProductSpecKind) instructions += internal::kSpecificationInstructions;
  if (stage == app::kCodingImplementationPlanKind) instructions += internal::kPlanInstructions;
  if (stage == app::kCodingTaskPlanKind) instructions += internal::kTaskPlanInstructions;
  if (stage == app::kCodingConsistencyReportKind) instructions += internal::kConsistencyInstructions;
  return internal::codexTurn(ctx, config_, workspace, prompt, model, std::move(instructions),
                             Schemas(stage).content, "coding_artifact_turn_failed");
}

skill::Result Service::createArtifact(const base::Context& ctx, const Identity& who, std::string_view tool,
                                      const json::Object& args) {
  const std::string_view stage = artifactStage(tool);
  const bool spec_stage = stage == app::kCodingProductSpecKind;
  const bool plan_stage = stage == app::kCodingImplementationPlanKind;
  const bool check_stage = stage == app::kCodingConsistencyReportKind;
  if (check_stage) {
    for (const auto& m : args) {
      if (std::find(std::begin(kCheckArguments), std::end(kCheckArguments), m.key) ==
          std::end(kCheckArguments)) {
        return fail("coding_consistency_argument_invalid");
      }
    }
  }
  const std::string model = internal::argText(args, "model");
  json::Object request{{"schema", std::string(stage)}, {"model", model}};
  json::Object context;
  json::Array parents;
  json::Object spec, plan, tasks;  // parent contents
  json::Value inherited_source;
  internal::SourceArgs src;
  if (spec_stage) {
    auto checked = internal::sourceArgs(args);
    if (!checked) return fail(checked.error().text());
    src = std::move(*checked);
    request.Set("description", src.description);
    request.Set("source_kind", src.kind);
    request.Set("source_locator", src.locator);
  } else {
    const json::Value* approved = args.Find("approved");
    const std::string interaction = internal::argText(args, "authorization_interaction_id");
    if (!approved || !approved->IsBool() || !approved->AsBool() || interaction.empty()) {
      return fail(kErrConfirmationRequired);
    }
    if (confirmations_ && !confirmations_->Confirmed(who, interaction)) return fail(kErrConfirmationRequired);
    auto spec_stored = loadArtifact(who, args.Find("spec_ref"), app::kCodingProductSpecKind);
    if (!spec_stored) return fail(spec_stored.error().text());
    const json::Object spec_ref = artifactRef(*spec_stored);
    request.Set("spec_ref", spec_ref);
    request.Set("authorization_interaction_id", interaction);
    parents.push_back(spec_ref);
    spec = Content(*spec_stored);
    if (const json::Value* s = spec_stored->Find("source")) inherited_source = *s;
    context.Set("specification", spec);
    if (!plan_stage) {
      auto plan_stored = loadArtifact(who, args.Find("plan_ref"), app::kCodingImplementationPlanKind);
      if (!plan_stored) return fail(plan_stored.error().text());
      if (!ParentsAre(*plan_stored, {spec_ref})) return fail(kErrLineage);
      const json::Object plan_ref = artifactRef(*plan_stored);
      request.Set("plan_ref", plan_ref);
      parents.push_back(plan_ref);
      plan = Content(*plan_stored);
      context.Set("implementation_plan", plan);
      if (check_stage) {
        auto tasks_stored = loadArtifact(who, args.Find("tasks_ref"), app::kCodingTaskPlanKind);
        if (!tasks_stored) return fail(tasks_stored.error().text());
        if (!ParentsAre(*tasks_stored, {spec_ref, plan_ref})) return fail(kErrLineage);
        tasks = Content(*tasks_stored);
        auto rows = app::BuildCodingTraceability(spec, plan, tasks);
        if (!rows) return fail(rows.error().text());
        auto trace = json::ToValue(*rows);
        if (!trace) return fail(trace.error().text());
        const json::Object tasks_ref = artifactRef(*tasks_stored);
        request.Set("tasks_ref", tasks_ref);
        parents.push_back(tasks_ref);
        context.Set("task_plan", tasks);
        context.Set("traceability", std::move(*trace));
      }
    }
  }

  const std::string store = config_.StateRoot + "/" + std::string(kStoreArtifacts);
  if (auto answer = internal::receiptScan(store, who, request, internal::kArtifactStore))
    return std::move(*answer);
  auto id = internal::newID();
  if (!id) return fail(kErrIdentityUnavailable);
  const std::string dir = store + "/" + *id;
  const std::string workspace = dir + "/workspace";
  if (!base::MakeDirs(workspace, 0700)) return fail(internal::kArtifactStore.unavailable);
  internal::RecordFile rec(dir, who, request);
  if (!rec.Write(kStatePreparing)) return fail(internal::kArtifactStore.unavailable);

  auto failed = [&](const base::Error& err, std::optional<json::Object> usage) {
    json::Object result{{"artifact_id", *id},
                        {"schema", std::string(stage)},
                        {"usage", usage ? *usage : internal::missingUsage()}};
    if (!rec.Write(kStateFailed, result))
      return fail(internal::kErrArtifactReceiptWriteFailed, std::move(result));
    return fail(err.text(), std::move(result));
  };

  std::map<std::string, std::string> read_files;
  json::Value source = inherited_source;
  if (spec_stage) {
    auto collected = collectProductSource(ctx, args, dir);
    if (!collected) return failed(collected.error(), std::nullopt);
    json::Object files;
    for (const auto& [path, text] : collected->files) files.Set(path, text);
    context.Set("description", src.description);
    context.Set("source_files", std::move(files));
    context.Set("source_review_rules", std::string(internal::kSourceReviewRules));
    source = json::Value(collected->object);
    read_files = std::move(collected->files);
  }
  context.Set("source", source);
  const std::string prompt = json::Write(json::Value(std::move(context))).value();
  if (!rec.Write(kStateRunning)) return fail(internal::kArtifactStore.unavailable);

  ModelOutcome run = models_ ? models_->GenerateArtifact(ctx, workspace, prompt, model, stage)
                             : runArtifactModel(ctx, workspace, prompt, model, stage);
  json::Object usage = run.usage ? std::move(*run.usage) : internal::missingUsage();
  if (run.error) return failed(*run.error, usage);
  auto content = internal::modelObject(run.text);
  if (!content) return failed(base::Error(std::string(internal::kErrArtifactInvalidJSON)), usage);
  if (auto st = workflow::ValidateOutput(Schemas(stage).content, &*content); !st) {
    return failed(st.error(), usage);
  }
  if (spec_stage && !internal::specificationItemsWellTyped(*content)) {
    return failed(base::Error(std::string(internal::kErrArtifactInvalidJSON)), usage);
  }
  bool ready = false;
  if (check_stage) {
    auto decoded = app::DecodeCodingConsistency(run.text);
    if (!decoded) return failed(decoded.error(), usage);
    content = std::move(*decoded);
    auto consistent = app::ValidateCodingConsistency(*content, spec, plan, tasks);
    if (!consistent) return failed(consistent.error(), usage);
    ready = *consistent;
  } else {
    auto linked = app::ValidateCodingArtifactLinks(stage, *content, spec_stage ? *content : spec,
                                                   plan_stage ? *content : plan);
    if (!linked) return failed(linked.error(), usage);
    ready = *linked;
  }
  if (spec_stage) {
    const json::Object* project_context = content->FindObject("project_context");
    const json::Array* features =
        project_context ? project_context->FindArray("implemented_features") : nullptr;
    for (const json::Value& f : features ? *features : json::Array{}) {
      const json::Array* locations = f.AsObject().FindArray("file_locations");
      if (!locations || locations->empty())
        return failed(base::Error("coding_artifact_evidence_required"), usage);
      for (const json::Value& loc : *locations) {
        if (!read_files.contains(loc.AsString()))
          return failed(base::Error(std::string(internal::kErrAnalysisEvidenceNotRead)), usage);
      }
    }
    if (src.description.empty()) ready = false;
  }
  json::Object result{{"schema", std::string(stage)},
                      {"artifact_id", *id},
                      {"revision", 1},
                      {"status", ready ? "draft" : "needs_clarification"},
                      {"source", source},
                      {"parents", std::move(parents)},
                      {"content", std::move(*content)},
                      {"usage", usage},
                      {"provider", internal::memberText(usage, "provider")},
                      {"model", internal::memberText(usage, "model")}};
  if (!rec.Write(kStateCompleted, result))
    return fail(internal::kErrArtifactReceiptWriteFailed, std::move(result));
  return internal::succeed(std::move(result));
}

}  // namespace veskcore::codingagent
