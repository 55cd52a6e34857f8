/*
 * Checks that planning artifacts refer to each other consistently and decides whether one is ready
 * for the next stage. Each list is indexed into a Table by trimmed id, references are resolved
 * against those tables, and dependency members are walked for cycles. The stages run as
 * specification, plan, tasks, and later ones rely on what earlier ones proved, so the order also
 * decides which code is returned when several things are wrong. Tables hold pointers into the
 * caller's JSON, which must stay alive and unchanged during the call.
 */
#include "application/coding_links.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "application/coding_lenient_read.h"
#include "application/coding_schema.h"
#include "base/text.h"

namespace application {
namespace {

namespace j = base::json;

using namespace coding_read;

// Entries by trimmed id, in list order.
struct Table {
  std::map<std::string, const j::Object*, std::less<>> by_id;
  std::vector<std::pair<std::string, const j::Object*>> order;
  const j::Object* Find(std::string_view id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
  bool Contains(std::string_view id) const { return by_id.contains(id); }
  // Returns false and changes nothing when the id is taken, so the first entry wins. The map gets
  // a copy of the id before it is moved into the list.
  bool Add(std::string id, const j::Object* o) {
    if (!by_id.emplace(id, o).second) return false;
    order.emplace_back(std::move(id), o);
    return true;
  }
  size_t size() const { return order.size(); }
};

using IDSet = std::set<std::string, std::less<>>;

// Fails at the first entry whose id is malformed or already used. An entry that is not an object
// reads as one without members, so its id is empty and it fails here too; a missing list gives an
// empty table and no error.
base::Result<Table> codingIndex(const j::Value* list) {
  Table t;
  for (const j::Value& e : ListOf(list)) {
    const j::Object& o = ObjectOf(e);
    std::string id = Trimmed(o, "id");
    if (!MatchesCodingID(id) || !t.Add(std::move(id), &o))
      return base::Fail(kCodingArtifactDuplicateOrInvalidID);
  }
  return t;
}

// Resolves a list of ids against the table and returns them as a sorted set. Repeats are found
// after trimming: "F1" followed by " F1" fails at the second insert. An empty or missing list is
// an error only when required is set.
base::Result<IDSet> codingReferences(const j::Value* list, const Table& table, bool required) {
  const j::Array& refs = ListOf(list);
  if (required && refs.empty()) return base::Fail(kCodingArtifactReferenceRequired);
  IDSet out;
  for (const j::Value& r : refs) {
    std::string id = TrimmedValue(r);
    if (!table.Contains(id) || !out.insert(std::move(id)).second)
      return base::Fail(kCodingArtifactReferenceInvalid);
  }
  return out;
}

// Depth-first walk with an explicit stack, so long chains cannot exhaust the call stack.
base::Status codingDAG(const Table& table, std::string_view member) {
  enum Mark { kUnvisited, kInProgress, kDone };
  // The keys are views of ids owned by the table. Looking up an id not seen before inserts it with
  // the value zero, which is kUnvisited, so that enumerator must stay first.
  std::map<std::string_view, Mark> marks;
  struct Frame {
    std::string_view id;
    std::vector<std::string> refs;
    size_t next = 0;
  };
  auto enter = [&](std::string_view id, std::vector<Frame>& stack) -> base::Status {
    marks[id] = kInProgress;
    auto refs = codingReferences(table.Find(id)->Find(member), table, false);
    if (!refs) return std::unexpected(refs.error());
    stack.push_back({id, std::vector<std::string>(refs->begin(), refs->end())});
    return base::Ok();
  };
  for (const auto& [start, unused] : table.order) {
    if (marks[start] != kUnvisited) continue;
    std::vector<Frame> stack;
    if (auto st = enter(start, stack); !st) return st;
    while (!stack.empty()) {
      // This reference is invalid once enter pushes a frame, since the vector may reallocate;
      // nothing may read f after that call.
      Frame& f = stack.back();
      if (f.next == f.refs.size()) {
        marks[f.id] = kDone;
        stack.pop_back();
        continue;
      }
      // The reference's key lives in the table, which outlives the marks.
      const std::string_view ref = table.by_id.find(f.refs[f.next++])->first;
      const Mark m = marks[ref];
      // The target is still on the path being walked, so the path closes on itself. If F1 lists F2
      // and F2 lists F1, the walk enters F1, then F2, and meets F1 in progress. A target already
      // marked kDone is merely shared and is skipped.
      if (m == kInProgress) return base::Fail(kCodingArtifactDependencyCycle);
      if (m == kUnvisited) {
        if (auto st = enter(ref, stack); !st) return st;
      }
    }
  }
  return base::Ok();
}

// When feature F depends on G, every task serving a story of G precedes (through
// depends_on) every task serving a story of F; no task serves both.
base::Status codingFeatureOrder(const Table& tasks, const Table& stories, const Table& features) {
  auto feature_of = [&](std::string_view story_id) -> std::string {
    const j::Object* s = stories.Find(story_id);
    return s ? Trimmed(*s, "feature_id") : std::string();
  };
  // Tasks serving a story of each feature.
  std::map<std::string, IDSet, std::less<>> serving;
  for (const auto& [task_id, task] : tasks.order) {
    for (const j::Value& s : ListOf(*task, "story_ids")) {
      const std::string story = TrimmedValue(s);
      if (stories.Contains(story)) serving[feature_of(story)].insert(task_id);
    }
  }
  // Collect everything the task depends on, directly or not. Inserting before pushing means a task
  // reached by two paths is expanded once. The earlier cycle check on depends_on ensures that no
  // task is its own ancestor, which is why a task serving both features fails the test below.
  for (const auto& [task_id, task] : tasks.order) {
    IDSet ancestors;
    std::vector<std::string> todo = {task_id};
    while (!todo.empty()) {
      const j::Object* t = tasks.Find(todo.back());
      todo.pop_back();
      for (const j::Value& d : ListOf(*t, "depends_on")) {
        std::string dep = TrimmedValue(d);
        if (tasks.Contains(dep) && ancestors.insert(dep).second) todo.push_back(std::move(dep));
      }
    }
    for (const j::Value& s : ListOf(*task, "story_ids")) {
      const std::string story = TrimmedValue(s);
      if (!stories.Contains(story)) continue;  // reported by the task checks
      const j::Object* feature = features.Find(feature_of(story));
      if (!feature) continue;
      for (const j::Value& d : ListOf(*feature, "dependencies")) {
        auto it = serving.find(TrimmedValue(d));
        // No task serves the needed feature, so there is nothing to order here. Such a plan still
        // fails later, because every story has scenarios and each must be claimed by a task
        // serving that story.
        if (it == serving.end()) continue;
        for (const auto& other : it->second) {
          if (!ancestors.contains(other)) return base::Fail(kCodingArtifactFeatureDependencyNotPreserved);
        }
      }
    }
  }
  return base::Ok();
}

// Only a boolean true blocks; the text "true", a missing member or a missing list does not.
bool HasBlockingQuestion(const j::Object& artifact) {
  for (const j::Value& q : ListOf(artifact, "open_questions")) {
    const j::Value* b = ObjectOf(q).Find("blocking");
    if (b && b->IsBool() && b->AsBool()) return true;
  }
  return false;
}

// Expands to several statements and declares var in the surrounding scope, so it cannot be the
// body of an if without braces. An error returns from the enclosing function; otherwise the value
// is moved out.
#define TRY_ASSIGN(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
#define TRY(expr)                                                     \
  do {                                                                \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (false)

}  // namespace

base::Result<bool> ValidateCodingArtifactLinks(std::string_view kind, const j::Object& content,
                                               const j::Object& stored_spec, const j::Object& stored_plan) {
  auto fail = [](std::string_view code) -> base::Result<bool> { return base::Fail(code); };

  // --- specification ---
  const j::Object& spec = ObjectOf(kind == kCodingProductSpecKind ? content : stored_spec, "product_spec");
  TRY_ASSIGN(features, codingIndex(spec.Find("features")));
  TRY_ASSIGN(stories, codingIndex(spec.Find("user_stories")));
  TRY_ASSIGN(requirements, codingIndex(spec.Find("requirements")));
  TRY_ASSIGN(criteria, codingIndex(spec.Find("success_criteria")));
  TRY(codingDAG(features, "dependencies"));

  Table scenarios;
  std::map<std::string, std::string, std::less<>> scenario_owner;
  IDSet features_with_story;
  for (const auto& [story_id, story] : stories.order) {
    const std::string feature = Trimmed(*story, "feature_id");
    if (!features.Contains(feature)) return fail(kCodingArtifactFeatureReferenceInvalid);
    features_with_story.insert(feature);
    const j::Array& list = ListOf(*story, "acceptance_scenarios");
    if (list.empty()) return fail(kCodingArtifactStoryAcceptanceMissing);
    for (const j::Value& e : list) {
      const j::Object& sc = ObjectOf(e);
      std::string id = Trimmed(sc, "id");
      // Scenarios and success criteria share one id space because they are merged into pre_release
      // below. A clash let through here could make that later Add drop a criterion silently.
      if (!MatchesCodingID(id) || criteria.Contains(id) || !scenarios.Add(id, &sc)) {
        return fail(kCodingArtifactAcceptanceIDInvalid);
      }
      scenario_owner.emplace(std::move(id), story_id);
    }
  }
  IDSet covered_stories;
  for (const auto& [unused, req] : requirements.order) {
    TRY_ASSIGN(named, codingReferences(req->Find("story_ids"), stories, true));
    covered_stories.insert(named.begin(), named.end());
  }
  for (const j::Value& e : ListOf(spec, "edge_cases")) {
    TRY(codingReferences(ObjectOf(e).Find("story_ids"), stories, true));
  }
  for (const auto& [story_id, unused] : stories.order) {
    if (!covered_stories.contains(story_id)) return fail(kCodingArtifactStoryRequirementMissing);
  }
  for (const auto& [feature_id, unused] : features.order) {
    if (!features_with_story.contains(feature_id)) return fail(kCodingArtifactFeatureStoryMissing);
  }
  // Empty lists are no error in a specification, they merely leave it not ready. For the later
  // kinds the same state becomes an error. Edge cases are not needed for readiness.
  const bool spec_ready = features.size() > 0 && stories.size() > 0 && requirements.size() > 0 &&
                          criteria.size() > 0 && !base::IsBlank(StringOf(spec, "objective")) &&
                          !HasBlockingQuestion(spec);
  if (kind == kCodingProductSpecKind) return spec_ready;
  if (!spec_ready) return fail(kCodingArtifactSpecNotReady);

  // --- implementation plan ---
  const j::Object& plan = kind == kCodingImplementationPlanKind ? content : stored_plan;
  TRY_ASSIGN(phases, codingIndex(plan.Find("phases")));
  const bool plan_ready = phases.size() > 0 && !HasBlockingQuestion(plan);
  if (kind == kCodingImplementationPlanKind) return plan_ready;
  if (kind != kCodingTaskPlanKind) return fail(kCodingArtifactSchemaUnsupported);
  if (!plan_ready) return fail(kCodingArtifactPlanNotReady);

  // --- task plan ---
  TRY_ASSIGN(tasks, codingIndex(content.Find("tasks")));
  if (tasks.size() == 0) return fail(kCodingArtifactTasksMissing);
  TRY(codingDAG(tasks, "depends_on"));
  TRY(codingFeatureOrder(tasks, stories, features));

  // Only the exact text "post_release" moves a criterion to the second table; a missing or padded
  // value counts as pre-release. The results of Add can be ignored because the id checks above
  // rule out clashes.
  Table pre_release = scenarios, post_release;
  for (const auto& [id, c] : criteria.order) {
    (StringOf(*c, "verification") == "post_release" ? post_release : pre_release).Add(id, c);
  }
  IDSet covered_acceptance, covered_requirements;
  for (const auto& [unused, task] : tasks.order) {
    if (!phases.Contains(Trimmed(*task, "phase_id"))) return fail(kCodingArtifactPhaseReferenceInvalid);
    TRY_ASSIGN(task_stories, codingReferences(task->Find("story_ids"), stories, true));
    TRY_ASSIGN(task_reqs, codingReferences(task->Find("requirement_ids"), requirements, true));
    for (const auto& r : task_reqs) {
      // One common story is enough: a task serving US1 may name a requirement of US1 and US2, but
      // not one of US2 alone.
      bool shared = false;
      for (const j::Value& s : ListOf(*requirements.Find(r), "story_ids")) {
        shared = shared || task_stories.contains(TrimmedValue(s));
      }
      if (!shared) return fail(kCodingArtifactTaskStoryRequirementMismatch);
      covered_requirements.insert(r);
    }
    TRY_ASSIGN(items, codingReferences(task->Find("acceptance_ids"), pre_release, true));
    for (const auto& item : items) {
      // Success criteria have no entry in scenario_owner, so any task may claim them; a scenario
      // needs a task that serves its story.
      if (auto owner = scenario_owner.find(item);
          owner != scenario_owner.end() && !task_stories.contains(owner->second)) {
        return fail(kCodingArtifactTaskAcceptanceStoryMismatch);
      }
      covered_acceptance.insert(item);
    }
  }
  for (const auto& [id, unused] : pre_release.order) {
    if (!covered_acceptance.contains(id)) return fail(kCodingArtifactAcceptanceUncovered);
  }
  for (const auto& [id, unused] : requirements.order) {
    if (!covered_requirements.contains(id)) return fail(kCodingArtifactRequirementUncovered);
  }
  IDSet verified;
  for (const j::Value& e : ListOf(content, "verification_plan")) {
    const j::Object& entry = ObjectOf(e);
    std::string id = Trimmed(entry, "acceptance_id");
    const j::Object* item = pre_release.Find(id);
    // Methods and verifications are compared exactly, untrimmed.
    if (!item || verified.contains(id) || StringOf(entry, "method") != StringOf(*item, "verification")) {
      return fail(kCodingArtifactVerificationMismatch);
    }
    verified.insert(std::move(id));
  }
  // The ids in verified are distinct and all come from pre_release, so equal sizes prove that
  // every item has its entry.
  if (verified.size() != pre_release.size()) return fail(kCodingArtifactVerificationMissing);
  IDSet followed;
  for (const j::Value& e : ListOf(content, "post_release_followup")) {
    const j::Object& entry = ObjectOf(e);
    std::string id = Trimmed(entry, "success_criterion_id");
    const j::Object* criterion = post_release.Find(id);
    // Unlike the methods above, measurements are compared trimmed. A repeated criterion is an
    // error even when its entry is identical.
    if (!criterion || followed.contains(id) ||
        Trimmed(entry, "measurement") != Trimmed(*criterion, "measurement")) {
      return fail(kCodingArtifactFollowupInvalid);
    }
    followed.insert(std::move(id));
  }
  if (followed.size() != post_release.size()) return fail(kCodingArtifactFollowupMissing);
  // A task plan has no "not ready" result: it passes or fails with a code.
  return true;
}

}  // namespace application
