/*
 * Checks a confirmed change of a production manifest against a workflow instance and works out
 * where the workflow must run again and with which input. Changed paths are dotted names, matched
 * by whole segments against patterns from the change request and from the definition's metadata.
 * validateCoreProductionChange drives the rest: it refuses a mismatched or out-of-scope change
 * first, then picks the anchor nodes, then merges the input patch. It works on a copy of the input
 * and leaves the instance as it was; the result is for the caller to apply.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change.h"

#include <algorithm>

#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/schema.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// A pattern trimmed, a trailing ".*" dropped.
std::string PatternPrefix(std::string_view pattern) {
  std::string p = base::TrimSpace(pattern);
  // "shots.*" and "shots" both become "shots", so a pattern covers the named path itself as well
  // as what lies below it. A lone "*" stays as it is and is no wildcard.
  if (p.size() >= 2 && p.ends_with(".*")) p.resize(p.size() - 2);
  return p;
}

bool PrefixCovers(std::string_view prefix, std::string_view path) {
  if (path == prefix) return true;
  // The dot after the prefix keeps matches on whole segments: "audio" covers "audio.voice" but not
  // "audiobook". The size test comes first so that the index stays inside the path.
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '.';
}

const json::Object* MetadataObject(const workflow::Definition& def, std::string_view key) {
  return def.metadata.FindObject(key);
}

bool IsDefinitionNode(const workflow::Definition& def, std::string_view id) {
  const auto& nodes = workflowNodes(def);
  return std::any_of(nodes.begin(), nodes.end(), [&](const workflow::Node& n) { return n.id == id; });
}

}  // namespace

// A list that is already typed is copied as it is; only the JSON overload trims and drops entries.
std::vector<std::string> workflowStringList(const std::vector<std::string>& value) { return value; }

// Accepts a single string or an array: " a " gives {"a"}, and ["a", 3, " "] gives {"a"} too, since
// non-strings and blanks are skipped. Null or another JSON type gives an empty list, not an error.
std::vector<std::string> workflowStringList(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (const std::string* s = value->IfString()) {
    std::string t = base::TrimSpace(*s);
    if (!t.empty()) out.push_back(std::move(t));
    return out;
  }
  if (const json::Array* list = value->IfArray()) {
    for (const json::Value& item : *list) {
      const std::string* s = item.IfString();
      if (s == nullptr) continue;
      std::string t = base::TrimSpace(*s);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

// An empty allowed list covers nothing, so a request that allows no changes refuses any changed
// path.
bool manifestChangePathCovered(std::string_view path, const std::vector<std::string>& allowed) {
  const std::string p = base::TrimSpace(path);
  for (const std::string& pattern : allowed) {
    if (PrefixCovers(PatternPrefix(pattern), p)) return true;
  }
  return false;
}

// For a changed path the metadata anchors are tried first, then the nodes whose configured
// sections name the path's first segment. A path that finds neither adds nothing and is not
// reported.
std::vector<std::string> productionChangeAnchors(const workflow::Definition& def,
                                                 const std::vector<std::string>& changed_paths) {
  const json::Object* anchors = MetadataObject(def, kManifestChangeAnchorsKey);
  std::set<std::string> chosen;
  for (const std::string& path : changed_paths) {
    std::vector<std::string> joined;
    if (anchors != nullptr) {
      size_t longest = 0;
      bool any = false;
      for (const json::Member& m : *anchors) {
        const std::string key = PatternPrefix(m.key);
        if (!PrefixCovers(key, path)) continue;
        // The most specific key wins: for "shots.one.text", "shots.one" (9 characters) replaces
        // what "shots.*" (5) had gathered, in either order. Keys of equal length, such as "shots"
        // and "shots.*", have their lists joined.
        if (!any || key.size() > longest) {
          joined.clear();
          longest = key.size();
          any = true;
        } else if (key.size() < longest) {
          continue;
        }
        auto ids = workflowStringList(&m.value);
        joined.insert(joined.end(), ids.begin(), ids.end());
      }
    }
    // A matching key whose list is empty counts as no match, so the path still falls through to
    // the sections.
    if (!joined.empty()) {
      chosen.insert(joined.begin(), joined.end());
      continue;
    }
    // "shots.one.text" gives "shots"; without a dot, find returns npos and substr keeps the whole
    // path.
    const std::string root = path.substr(0, path.find('.'));
    for (const workflow::Node& node : workflowNodes(def)) {
      auto sections = workflowStringList(node.config.Find(kManifestSectionsKey));
      if (std::find(sections.begin(), sections.end(), root) != sections.end()) chosen.insert(node.id);
    }
  }
  // Walking the definition's nodes puts the anchors in definition order and drops ids from the
  // metadata that name no node.
  std::vector<std::string> out;
  for (const workflow::Node& node : workflowNodes(def)) {
    if (chosen.contains(node.id)) out.push_back(node.id);
  }
  return out;
}

// Unlike the anchors, all covering bindings count here, not just the longest. The binding must
// cover the changed path: a change of "shots" does not open a field bound to "shots.one".
std::set<std::string> productionChangeInputFields(const workflow::Definition& def,
                                                  const std::vector<std::string>& changed_paths) {
  std::set<std::string> out;
  const json::Object* bindings = MetadataObject(def, kManifestInputBindingsKey);
  if (bindings == nullptr) return out;
  for (const json::Member& m : *bindings) {
    const std::string key = PatternPrefix(m.key);
    const bool covers = std::any_of(changed_paths.begin(), changed_paths.end(),
                                    [&](const std::string& path) { return PrefixCovers(key, path); });
    if (!covers) continue;
    const std::string* field = m.value.IfString();
    if (field == nullptr) continue;
    std::string trimmed = base::TrimSpace(*field);
    if (!trimmed.empty()) out.insert(std::move(trimmed));
  }
  return out;
}

base::Result<CoreProductionChange> validateCoreProductionChange(const rt::InstanceRecord& inst,
                                                                const CoreProductionChangeRequest& request) {
  if (!inst.production_context || !request.change_request || !request.production_context) {
    return base::Fail(kErrChangeRequestContextRequired);
  }
  // Zero counts as missing, so a revision left unset is refused along with a negative one.
  if (request.change_record_revision <= 0) return base::Fail(kErrChangeRequestRecordRevisionRequired);
  const workflow::VideoChangeRequest& change = *request.change_request;
  if (auto st = workflow::ValidateVideoChangeRequest(change); !st) return base::Fail(st.error());
  // The status alone is not enough: the confirmation evidence must be present and approved as
  // well.
  if (change.status != "confirmed" || !change.confirmation_evidence ||
      !change.confirmation_evidence->approved) {
    return base::Fail(kErrChangeRequestNotConfirmed);
  }
  const workflow::VideoProductionManifest& current = inst.production_context->manifest;
  const workflow::VideoProductionManifest& next = request.production_context->manifest;
  // The request must have been made against the revision the instance holds now; one based on
  // revision 3 is refused once the instance is at 4. The new manifest must keep the same manifest
  // id.
  if (change.manifest_id != current.manifest_id || change.base_manifest_revision != current.revision ||
      next.manifest_id != change.manifest_id) {
    return base::Fail(kErrChangeRequestManifestMismatch);
  }
  if (next.change_summary.change_request_id != change.change_request_id) {
    return base::Fail(kErrChangeRequestManifestMismatch);
  }
  const std::vector<std::string>& changed = next.change_summary.changed_paths;
  // Refused here because the scope loop below would pass an empty list without checking anything.
  if (changed.empty()) return base::Fail(kErrChangeRequestChangedPathsRequired);
  const std::vector<std::string>& allowed = workflow::Items(change.allowed_changes);
  for (const std::string& path : changed) {
    if (!manifestChangePathCovered(path, allowed)) return base::Fail(kErrChangeRequestScopeExceeded);
  }
  // These node ids are only checked to exist in the definition; the anchors come from the changed
  // paths, not from this proposal.
  for (const auto* group : {&change.proposed_affected_nodes, &change.candidate_invalidations}) {
    for (const std::string& id : *group) {
      if (!IsDefinitionNode(inst.definition, id))
        return base::Fail(kErrChangeRequestProposedNodeNotInWorkflow);
    }
  }
  CoreProductionChange out;
  out.anchor_node_ids = productionChangeAnchors(inst.definition, changed);
  if (out.anchor_node_ids.empty()) return base::Fail(kErrChangeRequestAnchorNotFound);

  // A pending quality repair does not survive a change of the manifest.
  out.input = cloneWorkflowInput(inst.input);
  out.input.Erase(kQualityRepairInputKey);
  out.input.Erase(kQualityRepairContextInputKey);
  // Without a patch the copied input goes back as it is, without being normalised against the
  // schema.
  if (!request.input_patch || request.input_patch->empty()) return out;

  const std::set<std::string> fields = productionChangeInputFields(inst.definition, changed);
  // A single field outside the bindings of the changed paths refuses the whole patch.
  for (const json::Member& m : *request.input_patch) {
    if (!fields.contains(m.key.str())) return base::Fail(kErrChangeRequestInputFieldNotAllowed);
  }
  for (const json::Member& m : *request.input_patch) out.input.Set(m.key, m.value);
  // Normalised after the merge, so the schema is applied to the complete input and not to the
  // patch alone.
  auto normalized = workflow::NormalizeInput(inst.definition.input_schema.text, &out.input);
  if (!normalized) return base::Fail(normalized.error());
  out.input = std::move(*normalized);
  return out;
}

}  // namespace veskcore::adapter
