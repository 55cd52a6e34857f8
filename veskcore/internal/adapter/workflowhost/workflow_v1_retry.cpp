/*
 * Reworks the node runs of a workflow instance so that part of it can run again, and prepares the
 * input objects that go with this. Retry and revision share one path: an anchor node is widened to
 * its descendants along the edges, and each of those that has a run gets a newer, invalidated run
 * on top. Reconciliation goes the other way and puts one failed run back to waiting without a new
 * attempt. Decisions rest on the latest run of each node, and the instance record passed in is
 * only read.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"

#include <array>
#include <utility>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// The pointer leads into the definition's own node list, so it holds only while that definition
// lives unchanged. Null means that no node has this id.
const workflow::Node* FindNode(const workflow::Definition& def, std::string_view id) {
  for (const auto& n : workflowNodes(def)) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Fixed pairing of verify nodes with the node they check.
std::optional<std::string_view> VerifyPairing(std::string_view failed) {
  // The pairs are spelled out because the names follow no single pattern: tts_final_verify checks
  // tts_generate, not a node called tts_final.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs{{
      {"voice_preflight_verify", "voice_preflight"},
      {"tts_preview_verify", "tts_preview"},
      {"tts_final_verify", "tts_generate"},
  }};
  for (const auto& [k, v] : kPairs) {
    if (k == failed) return v;
  }
  return std::nullopt;
}

// Builds a fresh run instead of editing the old one, so the earlier attempt keeps its own status
// and error. No dispatch or harness task id is carried over, which keeps the new run from being
// tied to the old external work.
rt::NodeRun SupersedingRun(const rt::InstanceRecord& inst, const std::string& node_id,
                           const rt::LatestRuns& latest, std::string_view code, std::string message,
                           const base::Timestamp& now) {
  rt::NodeRun run;
  run.instance_id = inst.instance_id;
  run.node_id = node_id;
  run.attempt = rt::NextAttempt(latest, node_id);
  run.status = std::string(kNodeRunInvalidated);
  run.finished_at = now;
  run.error = rt::ExecutionError{.code = std::string(code), .message = std::move(message)};
  return run;
}

// Saves a superseding run for every definition node in the set that has a run.
base::Result<std::vector<std::string>> Supersede(rt::Service& svc, const rt::Identity& id,
                                                 const rt::InstanceRecord& inst, const rt::LatestRuns& latest,
                                                 const std::set<std::string>& affected, std::string_view code,
                                                 const std::string& message, const base::Timestamp& now) {
  std::vector<std::string> out;
  // Walking the definition, not the set, gives the returned ids in definition order. Nodes without
  // a run are skipped because they have nothing to supersede.
  for (const auto& node : workflowNodes(inst.definition)) {
    if (!affected.contains(node.id) || !latest.contains(node.id)) continue;
    auto saved = svc.SaveNodeRun(id, SupersedingRun(inst, node.id, latest, code, message, now));
    // The first failed save ends the loop; runs saved before it stay saved.
    if (!saved) return base::Fail(saved.error());
    out.push_back(node.id);
  }
  return out;
}

// The node type alone is not enough: the instance must also carry the expected schema, both
// request ids and both references. Reconciliation uses this to accept a run that has no harness
// task id.
bool IsBoundedCloudCapability(const rt::InstanceRecord& inst, const workflow::Node& node) {
  return node.type == "capability" && inst.capability_invocation_schema == kCoreCloudCapabilitySchema &&
         !inst.prepare_id.empty() && !inst.start_request_id.empty() &&
         inst.application_design_closure_ref.has_value() && inst.deployment_policy_ref.has_value();
}

// The fallback goes through the same range checks as a given value, so a default must lie inside
// the range its caller allows, as 0.32 does for a scale of 0.15 to 0.6.
double WorkflowNumber(const json::Object& section, std::string_view key, double fallback) {
  const json::Number* n = section.FindNumber(key);
  return n ? n->AsDouble() : fallback;
}

std::string WorkflowString(const json::Object& section, std::string_view key) {
  const std::string* s = section.FindString(key);
  return s ? *s : std::string();
}

}  // namespace

const std::vector<workflow::Node>& workflowNodes(const workflow::Definition& def) {
  // A static empty list lets the function return a reference even when the definition has no
  // nodes. Otherwise the reference points into the definition and must not outlive it.
  static const std::vector<workflow::Node> kNone;
  return def.nodes ? *def.nodes : kNone;
}

// Works in place and descends through arrays and objects, so an integer 3 at any depth becomes the
// double 3. Integers too large for a double to hold exactly are rounded.
void floatWorkflowNumbers(json::Value& v) {
  if (v.IsNumber()) {
    v = json::Value(json::Number(v.AsNumber().AsDouble()));
  } else if (v.IsArray()) {
    for (auto& item : v.AsArray()) floatWorkflowNumbers(item);
  } else if (v.IsObject()) {
    for (auto& m : v.AsObject()) floatWorkflowNumbers(m.value);
  }
}

// The start itself is part of the result, even if no edge or node mentions it. The set only grows,
// so cycles in the graph still come to an end.
std::set<std::string> workflowDescendants(const workflow::Definition& def, std::string_view start) {
  std::set<std::string> out{std::string(start)};
  if (!def.edges) return out;
  // Passes repeat until one adds nothing, because edges may be listed in any order. With b→c
  // listed before a→b and start a, the first pass adds b, the second adds c and the third ends the
  // loop.
  for (bool added = true; added;) {
    added = false;
    for (const auto& e : *def.edges) {
      if (out.contains(e.source) && !out.contains(e.target)) {
        out.insert(e.target);
        added = true;
      }
    }
  }
  return out;
}

// A node counts as its own ancestor here, since the descendants include the start. Callers rely on
// this to accept the failed node itself as the anchor.
bool workflowNodeIsAncestor(const workflow::Definition& def, std::string_view anchor,
                            std::string_view node_id) {
  return workflowDescendants(def, anchor).contains(std::string(node_id));
}

// Tries the node's configured anchor, then the fixed pairing, then the failed node itself. An
// anchor counts only if the failed node can be reached from it; a blank or unconnected one falls
// through to the next choice.
std::string retryAnchorNodeID(const workflow::Definition& def, std::string_view failed) {
  if (const workflow::Node* node = FindNode(def, failed)) {
    if (const std::string* configured = node->config.FindString("retry_from_node_id")) {
      std::string anchor = base::TrimSpace(*configured);
      if (!anchor.empty() && workflowNodeIsAncestor(def, anchor, failed)) return anchor;
    }
  }
  if (auto paired = VerifyPairing(failed); paired && workflowNodeIsAncestor(def, *paired, failed)) {
    return std::string(*paired);
  }
  return std::string(failed);
}

// For edges a→b→c with b failed and c never run, a request for a supersedes a and b and returns
// those two ids. With no request and no configured anchor or pairing, only b is superseded.
base::Result<WorkflowV1Retry> prepareWorkflowV1Retry(rt::Service& svc, const rt::Identity& id,
                                                     const rt::InstanceRecord& inst,
                                                     std::string_view requested, const base::Timestamp& now) {
  auto runs = svc.NodeRuns(id, inst.instance_id);
  if (!runs) return base::Fail(runs.error());
  rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  const workflow::Node* failed = nullptr;
  for (const auto& node : workflowNodes(inst.definition)) {
    auto it = latest.find(node.id);
    // Only the latest run counts, so a node that failed once and later succeeded is passed over.
    // With several failed nodes, the first in definition order decides.
    if (it != latest.end() && it->second.status == rt::kNodeRunFailed) {
      failed = &node;
      break;
    }
  }
  if (failed == nullptr) return base::Fail(kErrFailedNodeNotFound);
  std::string start = retryAnchorNodeID(inst.definition, failed->id);
  std::string asked = base::TrimSpace(requested);
  if (!asked.empty()) {
    // An anchor that does not lead to the failed node would leave its failed run as the latest
    // one, so it is refused before a run is saved.
    if (!workflowNodeIsAncestor(inst.definition, asked, failed->id))
      return base::Fail(kErrRetryAnchorInvalid);
    start = asked;
  }
  auto ids = Supersede(svc, id, inst, latest, workflowDescendants(inst.definition, start),
                       kReasonRetryInvalidated, "Superseded by retry from " + start, now);
  if (!ids) return base::Fail(ids.error());
  return WorkflowV1Retry{std::move(start), std::move(*ids)};
}

// All anchors are checked before the first save, so one unknown id refuses the whole request with
// no run changed.
base::Result<std::vector<std::string>> invalidateWorkflowV1FromNodes(rt::Service& svc, const rt::Identity& id,
                                                                     const rt::InstanceRecord& inst,
                                                                     const std::vector<std::string>& node_ids,
                                                                     std::string_view reason_code,
                                                                     const base::Timestamp& now) {
  std::set<std::string> affected;
  for (const auto& raw : node_ids) {
    std::string node_id = base::TrimSpace(raw);
    if (FindNode(inst.definition, node_id) == nullptr) return base::Fail(kErrRevisionAnchorNotFound);
    // Overlapping branches count once, so a node below two anchors gets a single superseding run.
    affected.merge(workflowDescendants(inst.definition, node_id));
  }
  // Each accepted anchor adds at least itself, so the set is empty only when no ids were given.
  if (affected.empty()) return base::Fail(kErrRevisionAnchorRequired);
  auto runs = svc.NodeRuns(id, inst.instance_id);
  if (!runs) return base::Fail(runs.error());
  auto ids = Supersede(svc, id, inst, rt::LatestNodeRuns(*runs), affected, reason_code,
                       "Superseded by explicit production revision", now);
  if (!ids) return ids;
  // Nothing was saved in this case, because none of the affected nodes had a run.
  if (ids->empty()) return base::Fail(kErrRevisionAnchorHasNoRuns);
  return ids;
}

// Makes a failed run wait again for work already dispatched outside, and returns the id of its
// node.
base::Result<std::string> prepareWorkflowV1ExternalReconciliation(rt::Service& svc, const rt::Identity& id,
                                                                  const rt::InstanceRecord& inst,
                                                                  std::string_view requested) {
  auto runs = svc.NodeRuns(id, inst.instance_id);
  if (!runs) return base::Fail(runs.error());
  rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  std::string asked = base::TrimSpace(requested);
  std::vector<const workflow::Node*> candidates;
  for (const auto& node : workflowNodes(inst.definition)) {
    // A requested id only narrows the search; that node must still pass the tests below.
    if (!asked.empty() && node.id != asked) continue;
    if (node.type != "capability" && node.type != "harness_task") continue;
    auto it = latest.find(node.id);
    if (it == latest.end() || it->second.status != rt::kNodeRunFailed) continue;
    // Without a dispatch id there is no external work to go back to.
    if (base::IsBlank(it->second.dispatch_id)) continue;
    if (base::IsBlank(it->second.harness_task_id) && !IsBoundedCloudCapability(inst, node)) continue;
    candidates.push_back(&node);
  }
  // The choice must be unique. Two matching nodes are refused just like none, and the caller can
  // then name one of them.
  if (candidates.size() != 1) return base::Fail(kErrExternalReconciliationTargetInvalid);
  // The copy keeps the attempt, the dispatch id and the harness task id; only the status, finish
  // time and error are reset.
  rt::NodeRun run = latest.at(candidates.front()->id);
  run.status = std::string(rt::kNodeRunWaiting);
  run.finished_at.reset();
  run.error.reset();
  if (auto saved = svc.SaveNodeRun(id, std::move(run)); !saved) return base::Fail(saved.error());
  return candidates.front()->id;
}

bool coreWorkflowHasFailedQualityGate(const rt::Identity& id, const rt::Service& svc,
                                      const rt::InstanceRecord& inst) {
  auto runs = svc.NodeRuns(id, inst.instance_id);
  // Unreadable runs give the same answer as no failed gate, so false does not prove that the gates
  // passed.
  if (!runs) return false;
  rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  for (const auto& node : workflowNodes(inst.definition)) {
    // A node without this setting is skipped like one where it is false.
    if (node.config.FindBool("quality_gate_required") != true) continue;
    auto it = latest.find(node.id);
    if (it != latest.end() && it->second.status == rt::kNodeRunFailed) return true;
  }
  return false;
}

// Returns a rebuilt patch, not the given one: each section holds just the known fields, with
// defaults filled in and unknown inner keys dropped. Unknown top-level keys are refused before a
// section is read.
base::Result<json::Object> validateDigitalHumanPackagingPatch(const std::optional<json::Object>& patch) {
  if (!patch || patch->empty()) return base::Fail(kErrPackagingInputRequired);
  for (const auto& m : *patch) {
    if (m.key != "picture_in_picture" && m.key != "background_music" && m.key != "cover") {
      return base::Fail(kErrPackagingFieldNotAllowed);
    }
  }
  json::Object out;
  if (const json::Value* v = patch->Find("picture_in_picture")) {
    if (!v->IsObject()) return base::Fail(kErrPictureInPictureInvalid);
    const json::Object& s = v->AsObject();
    std::string position = WorkflowString(s, "position");
    // Only an empty position gets the default; one with stray spaces is not trimmed and is refused
    // below.
    if (position.empty()) position = "bottom_right";
    if (position != "top_left" && position != "top_right" && position != "bottom_left" &&
        position != "bottom_right") {
      return base::Fail(kErrPictureInPicturePositionInvalid);
    }
    double scale = WorkflowNumber(s, "scale", 0.32);
    double start = WorkflowNumber(s, "start_seconds", 0);
    double end = WorkflowNumber(s, "end_seconds", 0);
    // An end of 0 means no end was set, so start 5 with end 0 passes, while start 5 with end 5 is
    // refused. Both scale limits are themselves allowed.
    if (scale < 0.15 || scale > 0.6 || start < 0 || end < 0 || (end > 0 && start >= end)) {
      return base::Fail(kErrPictureInPictureTimingInvalid);
    }
    out.Set("picture_in_picture",
            json::Object{{"artifact_ref", base::TrimSpace(WorkflowString(s, "artifact_ref"))},
                         {"position", position},
                         {"scale", scale},
                         {"start_seconds", start},
                         {"end_seconds", end}});
  }
  if (const json::Value* v = patch->Find("background_music")) {
    if (!v->IsObject()) return base::Fail(kErrBackgroundMusicInvalid);
    const json::Object& s = v->AsObject();
    double volume = WorkflowNumber(s, "volume", 0.18);
    double start = WorkflowNumber(s, "start_seconds", 0);
    double end = WorkflowNumber(s, "end_seconds", 0);
    // Same timing rule as above; volumes of exactly 0 and 1 are accepted.
    if (volume < 0 || volume > 1 || start < 0 || end < 0 || (end > 0 && start >= end)) {
      return base::Fail(kErrBackgroundMusicTimingInvalid);
    }
    out.Set("background_music",
            json::Object{{"artifact_ref", base::TrimSpace(WorkflowString(s, "artifact_ref"))},
                         {"volume", volume},
                         {"start_seconds", start},
                         {"end_seconds", end}});
  }
  if (const json::Value* v = patch->Find("cover")) {
    if (!v->IsObject()) return base::Fail(kErrCoverInvalid);
    const json::Object& s = v->AsObject();
    std::string title = WorkflowString(s, "title");
    // The limit counts code points, not bytes, and applies before trimming: 120 letters and one
    // trailing space make 121 and are refused.
    if (base::CodePointCount(title) > 120) return base::Fail(kErrCoverTitleTooLong);
    out.Set("cover", json::Object{{"artifact_ref", base::TrimSpace(WorkflowString(s, "artifact_ref"))},
                                  {"title", base::TrimSpace(title)}});
  }
  return out;
}

// Copies by writing the input to text and reading it back, so the result shares nothing with the
// original. A missing input and a failed write or read all give an empty object.
json::Object cloneWorkflowInput(const std::optional<json::Object>& input) {
  if (!input) return {};
  auto text = json::Write(json::Value(*input));
  if (!text) return {};
  auto back = json::Read(*text);
  if (!back || !back->IsObject()) return {};
  // Turns the numbers read back into doubles, so 3 and 3.0 in the input end up in the same form.
  floatWorkflowNumbers(*back);
  return std::move(back->AsObject());
}

}  // namespace veskcore::adapter
