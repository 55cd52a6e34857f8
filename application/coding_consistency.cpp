/*
 * Judges a consistency report in two stages of different strictness. DecodeCodingConsistency binds
 * the text to private structs to test its shape and limits, then hands back a generic object.
 * ValidateCodingConsistency reads such objects leniently: it runs the link check through
 * BuildCodingTraceability, collects the ids of the three artifacts and looks up each finding's
 * references among them. The decoder matches ids as written, while the later stage trims them
 * first.
 */
#include "application/coding_consistency.h"

#include <optional>
#include <set>
#include <utility>

#include "application/coding_lenient_read.h"
#include "application/coding_links.h"
#include "application/coding_schema.h"
#include "base/json/reader.h"
#include "base/text.h"

namespace application {
namespace {

namespace j = base::json;

struct ConsistencyReference {
  std::string stage;
  std::string id;
  static constexpr auto JsonFields() {
    using R = ConsistencyReference;
    return j::Fields(j::Field("stage", &R::stage), j::Field("id", &R::id));
  }
};

struct ConsistencyFinding {
  std::string id;
  std::string category;
  std::string description;
  std::vector<ConsistencyReference> references;
  std::string suggested_stage;
  static constexpr auto JsonFields() {
    using R = ConsistencyFinding;
    return j::Fields(j::Field("id", &R::id), j::Field("category", &R::category),
                     j::Field("description", &R::description), j::Field("references", &R::references),
                     j::Field("suggested_stage", &R::suggested_stage));
  }
};

// The target of the strict decoding; absent and null lists are told from empty ones.
struct ConsistencyReport {
  std::string summary;
  std::optional<std::vector<ConsistencyFinding>> findings;
  std::optional<std::vector<std::string>> unresolved_questions;
  static constexpr auto JsonFields() {
    using R = ConsistencyReport;
    return j::Fields(j::Field("summary", &R::summary), j::Field("findings", &R::findings),
                     j::Field("unresolved_questions", &R::unresolved_questions));
  }
};

bool IsStage(std::string_view s) {
  return s == kCodingStageSpecification || s == kCodingStageImplementationPlan || s == kCodingStageTaskPlan;
}

bool IsCategory(std::string_view s) {
  return s == "missing" || s == "contradicts" || s == "unrequested" || s == "ambiguous";
}

// Not blank and at most 8000 code points, counted untrimmed.
bool GoodText(std::string_view s) {
  return !base::IsBlank(s) && base::CodePointCount(s) <= static_cast<size_t>(kCodingTextMaxLength);
}

// Applies the limits that decoding into the structs doesn't express. Both lists may be empty, but
// a finding that is present needs at least one reference. Whether ids repeat or exist in the
// artifacts is left to ValidateCodingConsistency.
bool ReportWithinLimits(const ConsistencyReport& r) {
  // Presence is tested first because the lines below dereference both optionals.
  if (!GoodText(r.summary) || !r.findings || !r.unresolved_questions) return false;
  constexpr size_t kMax = kCodingListMaxItems;
  if (r.findings->size() > kMax || r.unresolved_questions->size() > kMax) return false;
  for (const auto& q : *r.unresolved_questions) {
    if (!GoodText(q)) return false;
  }
  for (const auto& f : *r.findings) {
    if (!MatchesCodingID(f.id) || !GoodText(f.description) || !IsStage(f.suggested_stage) ||
        f.references.empty() || f.references.size() > kMax || !IsCategory(f.category)) {
      return false;
    }
    for (const auto& ref : f.references) {
      if (!IsStage(ref.stage) || !MatchesCodingID(ref.id)) return false;
    }
  }
  return true;
}

using namespace coding_read;

using IDSet = std::set<std::string, std::less<>>;

// Adds to what out already holds, so several lists can fill one set; an id that occurs in two of
// them is kept once.
void AddIDs(IDSet& out, const j::Object& o, std::string_view list) {
  for (const j::Value& e : ListOf(o, list)) out.insert(Trimmed(ObjectOf(e), "id"));
}

}  // namespace

base::Result<j::Object> DecodeCodingConsistency(std::string_view raw) {
  // Tested before any parsing, so an oversized text costs no decoding. The count is in bytes:
  // 256000 goes on, 256001 is refused even if the excess is white space.
  if (raw.size() > kCodingConsistencyMaxBytes) return base::Fail(kCodingConsistencyContentInvalid);
  ConsistencyReport report;
  if (!j::DecodeInto(raw, report, {.members = j::Members::kStrict}) || !ReportWithinLimits(report)) {
    return base::Fail(kCodingConsistencyContentInvalid);
  }
  // The struct served only as a filter. The accepted text is read a second time because callers
  // work on the generic object.
  auto value = j::Read(raw);
  if (!value || !value->IsObject()) return base::Fail(kCodingConsistencyContentInvalid);
  return std::move(value->AsObject());
}

base::Result<std::vector<CodingTraceRow>> BuildCodingTraceability(const j::Object& spec,
                                                                  const j::Object& plan,
                                                                  const j::Object& tasks) {
  // The artifact under check goes first, then the specification and the plan, which differs from
  // this function's own parameter order. Once the links hold, the loops below can collect ids
  // without checking them again.
  if (auto ready = ValidateCodingArtifactLinks(kCodingTaskPlanKind, tasks, spec, plan); !ready) {
    return std::unexpected(ready.error());
  }
  std::vector<CodingTraceRow> rows;
  for (const j::Value& e : ListOf(tasks, "verification_plan")) {
    const j::Object& entry = ObjectOf(e);
    CodingTraceRow row{Trimmed(entry, "acceptance_id"), Trimmed(entry, "method"), {}, {}, {}};
    // The sets give the sorted, repeat-free lists of the row, while task ids are pushed directly
    // to keep the task list's order. With T1 (R1) listed before T0 (R0), both naming AS1, the row
    // has tasks T1, T0 and requirements R0, R1.
    IDSet requirements, stories;
    for (const j::Value& t : ListOf(tasks, "tasks")) {
      const j::Object& task = ObjectOf(t);
      // A flag instead of a push inside the loop, so a task that names the same acceptance id
      // twice still enters the row once.
      bool names_item = false;
      for (const j::Value& a : ListOf(task, "acceptance_ids"))
        names_item = names_item || TrimmedValue(a) == row.acceptance_id;
      if (!names_item) continue;
      row.task_ids.push_back(Trimmed(task, "id"));
      for (const j::Value& r : ListOf(task, "requirement_ids")) requirements.insert(TrimmedValue(r));
      for (const j::Value& s : ListOf(task, "story_ids")) stories.insert(TrimmedValue(s));
    }
    row.requirement_ids.assign(requirements.begin(), requirements.end());
    row.story_ids.assign(stories.begin(), stories.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<bool> ValidateCodingConsistency(const j::Object& report, const j::Object& spec,
                                             const j::Object& plan, const j::Object& tasks) {
  // The rows are dropped; the call is made for its link check, whose error goes up before the
  // report is looked at.
  if (auto rows = BuildCodingTraceability(spec, plan, tasks); !rows) return std::unexpected(rows.error());

  IDSet spec_ids, plan_ids, task_ids;
  const j::Object* product = spec.FindObject("product_spec");
  // Without a product_spec object spec_ids stays empty, and every reference to the specification
  // stage is refused below.
  if (product) {
    AddIDs(spec_ids, *product, "features");
    AddIDs(spec_ids, *product, "user_stories");
    AddIDs(spec_ids, *product, "requirements");
    AddIDs(spec_ids, *product, "success_criteria");
    // Acceptance scenarios sit inside each user story, not in a list of their own, so they need
    // this second pass.
    for (const j::Value& s : ListOf(*product, "user_stories"))
      AddIDs(spec_ids, ObjectOf(s), "acceptance_scenarios");
  }
  AddIDs(plan_ids, plan, "phases");
  AddIDs(task_ids, tasks, "tasks");
  // An id counts only under the stage that defines it: AS2 is found under the specification but
  // not under the task plan. An unknown stage finds nothing.
  auto known = [&](std::string_view stage, std::string_view id) {
    if (stage == kCodingStageSpecification) return spec_ids.contains(id);
    if (stage == kCodingStageImplementationPlan) return plan_ids.contains(id);
    if (stage == kCodingStageTaskPlan) return task_ids.contains(id);
    return false;
  };

  IDSet finding_ids;
  const j::Array& findings = ListOf(report, "findings");
  for (const j::Value& f : findings) {
    const j::Object& finding = ObjectOf(f);
    std::string id = Trimmed(finding, "id");
    // The pattern is tested before the insert, which moves id away. A repeated id makes the insert
    // report false and gets the same code as a malformed one.
    if (!MatchesCodingID(id) || !finding_ids.insert(std::move(id)).second) {
      return base::Fail(kCodingConsistencyFindingIDInvalid);
    }
    const j::Array& refs = ListOf(finding, "references");
    if (refs.empty()) return base::Fail(kCodingConsistencyEvidenceRequired);
    // Declared per finding, so two findings may cite the same item but one finding may not cite it
    // twice.
    std::set<std::pair<std::string, std::string>> seen;
    for (const j::Value& r : refs) {
      const j::Object& ref = ObjectOf(r);
      std::string stage = Trimmed(ref, "stage"), ref_id = Trimmed(ref, "id");
      // The lookup must come before emplace, which moves both strings. Since they are trimmed, "
      // specification" with "R1 " repeats "specification" with "R1" and is refused.
      if (!known(stage, ref_id) || !seen.emplace(std::move(stage), std::move(ref_id)).second) {
        return base::Fail(kCodingConsistencyReferenceInvalid);
      }
    }
  }
  // An absent list reads as empty, so a report holding only a summary is consistent here, although
  // the strict decoder would refuse it.
  return findings.empty() && ListOf(report, "unresolved_questions").empty();
}

}  // namespace application
