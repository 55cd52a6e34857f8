/*
 * Turns raw tool results into the graph of one exploration and the graph into summaries and a
 * report. An observation becomes a state whose id is derived from its hash, so seeing the same
 * page again yields the same id. Edges refer to those ids, and discoveries are folded into
 * candidates keyed by normalised capability id. The map of states and the list of their order are
 * always extended together, which the summaries and the report depend on. A stored report can be
 * loaded back to continue from its graph.
 */
#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"

#include <algorithm>
#include <cctype>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

namespace {

// Gives null both for a value that is not an object and for a missing member, so callers need one
// check. The result points into value and must not outlive it.
const json::Object* memberObject(const json::Value& value, std::string_view key) {
  return value.IsObject() ? value.AsObject().FindObject(key) : nullptr;
}

std::string memberText(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string();
}

// The receipt of a tool result; one that does not read as a receipt counts as empty.
software_robot::ExecutedToolReceipt resultReceipt(const json::Value& tool_result) {
  software_robot::ExecutedToolReceipt receipt;
  const json::Object* o = memberObject(tool_result, "receipt");
  if (!o) return receipt;
  // Returns a fresh receipt on failure, so that nothing a broken conversion may have filled in
  // gets out.
  if (!json::FromValue(json::Value(*o), receipt)) return software_robot::ExecutedToolReceipt{};
  return receipt;
}

// Orders risks so that a merge can keep the higher one. An unknown or empty text ranks 0, below
// "low", so the first known risk replaces the empty one of a new candidate.
int riskRank(std::string_view risk) {
  if (risk == "low") return 1;
  if (risk == "medium") return 2;
  if (risk == "high") return 3;
  return 0;
}

// Orders how far a capability has been explored; unknown text ranks 0 and therefore cannot
// displace a known status.
int statusRank(std::string_view status) {
  if (status == "entry_observed") return 1;
  if (status == "partially_explored") return 2;
  if (status == "form_observed") return 3;
  if (status == "commit_boundary_observed") return 4;
  return 0;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which bytes above 0x7f can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> appendUnique(const std::vector<std::string>& list,
                                      const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(list.size() + values.size());
  // Both lists pass through here, so blanks and repeats already in the first are removed too, and
  // the first occurrence sets the order. {" a", "b"} with {"b ", "", "c"} gives a, b, c.
  auto take = [&out](const std::string& raw) {
    std::string v = base::TrimSpace(raw);
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) return;
    out.push_back(std::move(v));
  };
  for (const auto& v : list) take(v);
  for (const auto& v : values) take(v);
  return out;
}

// Takes the whole tool result and looks inside its "observation" member. A result of another shape
// gives an empty set, not an error.
std::set<std::string> observationSelectors(const json::Value& tool_result) {
  std::set<std::string> out;
  const json::Object* observation = memberObject(tool_result, "observation");
  if (!observation) return out;
  const json::Array* elements = observation->FindArray("elements");
  if (!elements) return out;
  for (const json::Value& element : *elements) {
    if (!element.IsObject()) continue;
    std::string selector = base::TrimSpace(memberText(element.AsObject(), "selector"));
    if (!selector.empty()) out.insert(std::move(selector));
  }
  return out;
}

// Expects the page observation itself, not the tool result around it as observationSelectors does.
std::vector<std::string> observationLabels(const json::Value& observation) {
  std::vector<std::string> labels;
  if (!observation.IsObject()) return labels;
  const json::Array* elements = observation.AsObject().FindArray("elements");
  if (!elements) return labels;
  for (const json::Value& element : *elements) {
    // Counts distinct labels, because repeats are dropped on insertion: forty buttons with the
    // same text use up one of the thirty places.
    if (labels.size() >= kMaxStateLabels) break;
    if (!element.IsObject()) continue;
    const json::Object& e = element.AsObject();
    // A missing flag compares unequal to true, so an element must state that it is interactive to
    // be listed.
    if (e.FindBool("interactive") != std::optional<bool>(true)) continue;
    const std::string label = firstNonEmpty({memberText(e, "text"), memberText(e, "name")});
    if (label == "unknown") continue;
    labels = appendUnique(labels, {label});
  }
  return labels;
}

std::string observationReceiptRef(const json::Value& tool_result) {
  return resultReceipt(tool_result).receipt_ref;
}

std::string minimizedURL(std::string_view raw) {
  std::string_view s = raw;
  // Must come first, since a '?' or ':' behind the '#' belongs to the fragment. A bad percent
  // escape there still rejects the whole URL, although the fragment is dropped.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    if (!base::PercentDecode(s.substr(hash + 1))) return {};
    s = s.substr(0, hash);
  }
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  std::string scheme;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    std::size_t i = 1;
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    // Without a colon right after these characters there is no scheme; s is left whole and treated
    // as a relative reference.
    if (i < s.size() && s[i] == ':') {
      scheme = lower(std::string(s.substr(0, i)));
      s = s.substr(i + 1);
    }
  } else if (!s.empty() && s[0] == ':') {
    return {};  // a scheme cannot be empty
  }
  // Optional rather than an empty view, so that "p?" keeps its question mark while "p" gains none.
  std::optional<std::string_view> query;
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  std::string out = scheme.empty() ? std::string() : scheme + ":";
  if (s.starts_with("//")) {
    s = s.substr(2);
    const auto slash = s.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    // The query was removed before, so it cannot end up in here.
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    // Searches from the right, so with "a@b@h" everything before the last '@' counts as user
    // information and "h" remains.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!base::PercentDecode(authority.substr(0, at))) return {};
      authority = authority.substr(at + 1);
    }
    if (!base::PercentDecode(authority)) return {};
    out += "//";
    out += authority;
  }
  if (!base::PercentDecode(s)) return {};
  out += s;
  if (query) {
    out += "?";
    out += *query;
  }
  return out;
}

// Returns the id of the observed state and stores the state on first sight. A later observation
// with the same hash changes nothing: URL, title, labels and evidence stay those of the first.
std::string explorationAccumulator::addObservation(const json::Value& tool_result) {
  const json::Object* found = memberObject(tool_result, "observation");
  // A result without an observation is treated as an empty object, so it still yields a state and
  // callers always get a usable id.
  const json::Object observation = found ? *found : json::Object{};
  const software_robot::ExecutedToolReceipt receipt = resultReceipt(tool_result);

  // The hash from the receipt takes precedence; one is computed from the observation just when the
  // receipt has none.
  std::string hash = receipt.after_state_hash;
  if (hash.empty()) {
    // Canonical text (keys sorted): equal observations give equal hashes.
    auto text = json::WriteCanonical(json::Value(observation));
    hash = "sha256:" + shortID(text ? *text : std::string());
  }
  std::string id = "state_" + shortID(hash);
  if (states_.contains(id)) return id;
  states_[id] = systemExplorationState{.StateID = id,
                                       .StateHash = hash,
                                       .URL = minimizedURL(base::TrimSpace(memberText(observation, "url"))),
                                       .Title = base::TrimSpace(memberText(observation, "title")),
                                       .VisibleControlLabels = observationLabels(json::Value(observation)),
                                       .EvidenceRef = receipt.receipt_ref};
  // Appended just once per id, thanks to the early return above; the map alone would lose the
  // order of discovery.
  stateOrder_.push_back(id);
  return id;
}

// Adds one edge per call without looking for repeats, because the report takes its executed action
// count from the number of edges. An action that leaves the page unchanged gives an edge from a
// state to itself.
void explorationAccumulator::addEdge(const std::string& from, const std::string& to,
                                     const json::Value& action_result,
                                     const systemExplorationAction& action) {
  edges_.push_back(systemExplorationEdge{.FromStateID = from,
                                         .ToStateID = to,
                                         .Tool = action.Tool,
                                         .Selector = action.Selector,
                                         .EvidenceRef = resultReceipt(action_result).receipt_ref});
}

// Folds discoveries into the candidates: name, description and category come from the latest one,
// lists grow without repeats, and risk and status can rise but not fall.
void explorationAccumulator::mergeDiscoveries(const std::string& state_id, const std::string& evidence_ref,
                                              const std::vector<systemCapabilityDiscovery>& discoveries) {
  for (const systemCapabilityDiscovery& d : discoveries) {
    // Trimming and lower-casing make " Orders.Query" and "orders.query" one candidate.
    const std::string key = lower(base::TrimSpace(d.CapabilityID));
    systemCapabilityCandidate c;
    if (auto it = candidates_.find(key); it != candidates_.end()) c = it->second;
    c.CapabilityID = key;
    c.Name = base::TrimSpace(d.Name);
    c.Description = base::TrimSpace(d.Description);
    c.Category = d.Category;
    c.EntryStateIDs = appendUnique(c.EntryStateIDs, {state_id});
    c.TriggerSelectors = appendUnique(c.TriggerSelectors, {d.TriggerSelector});
    // An empty boundary selector is dropped by appendUnique, so a discovery without one adds
    // nothing here.
    c.BoundarySelectors = appendUnique(c.BoundarySelectors, {d.BoundarySelector});
    c.RequiredParameters = appendUnique(c.RequiredParameters, d.RequiredParameters);
    c.EvidenceRefs = appendUnique(c.EvidenceRefs, {evidence_ref});
    // A candidate at "medium" stays there when "low" arrives and moves up when "high" does.
    if (riskRank(d.Risk) > riskRank(c.Risk)) c.Risk = d.Risk;
    if (statusRank(d.Status) > statusRank(c.Status)) c.Status = d.Status;
    candidates_[key] = std::move(c);
  }
}

std::vector<json::Object> explorationAccumulator::stateSummaries(int limit) const {
  std::size_t first = 0;
  // The limit is tested as positive before the cast, since a negative int would turn into a huge
  // size. With 12 states and a limit of 8, first is 4 and the last eight are shown.
  if (limit > 0 && stateOrder_.size() > static_cast<std::size_t>(limit)) first = stateOrder_.size() - limit;
  std::vector<json::Object> out;
  for (std::size_t i = first; i < stateOrder_.size(); ++i) {
    // at() would throw for an unknown id; addObservation and restore both fill the map and the
    // order list together, so each id is found.
    const systemExplorationState& s = states_.at(stateOrder_[i]);
    json::Value labels;  // null when the state has none
    if (!s.VisibleControlLabels.empty()) {
      json::Array list;
      for (std::size_t k = 0; k < s.VisibleControlLabels.size() && k < kSummaryLabels; ++k) {
        list.push_back(json::Value(s.VisibleControlLabels[k]));
      }
      labels = json::Value(std::move(list));
    }
    out.push_back(
        json::Object{{"state_id", s.StateID}, {"url", s.URL}, {"title", s.Title}, {"labels", labels}});
  }
  return out;
}

std::vector<json::Object> explorationAccumulator::candidateSummaries(int limit) const {
  // The map keeps ids in ascending byte order.
  std::vector<const systemCapabilityCandidate*> all;
  // Pointers avoid copying whole candidates; they hold because nothing changes the map during this
  // const call.
  for (const auto& [id, c] : candidates_) all.push_back(&c);
  std::size_t first = 0;
  // Cuts by id order, not by age: with 30 candidates and a limit of 24 the six smallest ids are
  // left out.
  if (limit > 0 && all.size() > static_cast<std::size_t>(limit)) first = all.size() - limit;
  std::vector<json::Object> out;
  for (std::size_t i = first; i < all.size(); ++i) {
    out.push_back(json::Object{{"capability_id", all[i]->CapabilityID}, {"status", all[i]->Status}});
  }
  return out;
}

systemExplorationReport explorationAccumulator::report(const std::string& recording_id,
                                                       const std::string& last_turn_id,
                                                       const std::map<std::string, int64_t>& usage,
                                                       const std::string& content_hash,
                                                       const systemExplorationRequest& request,
                                                       const ExplorationReasoningSessionInfo& info,
                                                       std::string_view ending_reason) const {
  systemExplorationReport r;
  r.Schema = std::string(kSystemExplorationReportSchema);
  r.Status = "mapped";
  // The blocked reason is matched by prefix because it carries further text after the colon; the
  // others must match in full.
  const bool partial_reason = ending_reason == kEndMaximumSteps || ending_reason == kEndMaximumStates ||
                              ending_reason == kEndDecisionTurnUnavailable ||
                              ending_reason.starts_with(kEndBlockedFrontierPrefix);
  // Complete coverage needs both an empty frontier and an ending that was not forced. Reaching the
  // step maximum with nothing left to inspect still reports "partial".
  r.CoverageStatus = frontier_.empty() && !partial_reason ? "agent_declared_complete" : "partial";
  r.RecordingID = recording_id;
  r.TargetOrigin = request.TargetOrigin;
  r.ExplorationScope = request.ExplorationScope;
  r.SideEffectPolicy = "stop_before_commit";
  // Follows the order of first sight; iterating over the map would give id order instead.
  for (const std::string& id : stateOrder_) r.States.push_back(states_.at(id));
  r.Edges = edges_;
  for (const auto& [id, c] : candidates_) {
    // Sorts a copy, so the graph keeps its arrival order. Selectors and evidence references are
    // not sorted in the report either.
    systemCapabilityCandidate sorted = c;
    std::sort(sorted.EntryStateIDs.begin(), sorted.EntryStateIDs.end());
    std::sort(sorted.RequiredParameters.begin(), sorted.RequiredParameters.end());
    r.CapabilityCandidates.push_back(std::move(sorted));
  }
  r.RemainingFrontier = frontier_;
  r.ExecutedActionCount = static_cast<int64_t>(edges_.size());
  r.BlockedActionCount = blocked_;
  r.ReasoningSessionID = info.SessionID;
  r.ReasoningTurnID = last_turn_id;
  r.ReasoningProviderID = info.ProviderID;
  r.ReasoningProviderType = info.ProviderType;
  // The two Codex fields repeat the session and turn ids for this implementation; for others they
  // stay empty.
  if (info.Implementation == kCodexAppServerImplementation) {
    r.CodexThreadID = info.SessionID;
    r.CodexTurnID = last_turn_id;
  }
  r.Provider = info.ModelProvider;
  r.Model = info.Model;
  r.Usage = usage;
  r.EvidenceBundleRef = "local://software-robot-recordings/" + recording_id + "/session.json";
  r.EvidenceContentHash = content_hash;
  // ReportRef and ReportHash are still empty at this point, and their JSON fields are left out
  // while they are.
  return r;
}

// Edges and frontier are replaced by those of the report, whereas states and candidates are merged
// into what is already here; a candidate with the same id is overwritten.
void explorationAccumulator::restore(const systemExplorationReport& report) {
  for (const systemExplorationState& s : report.States) {
    // Skipping known ids keeps stateOrder_ free of repeats, which would otherwise show up twice in
    // summaries and reports.
    if (states_.contains(s.StateID)) continue;
    states_[s.StateID] = s;
    stateOrder_.push_back(s.StateID);
  }
  edges_ = report.Edges;
  // The id is used as the key unchanged; ids written by mergeDiscoveries are already trimmed and
  // lower-cased, so later merges find them.
  for (const systemCapabilityCandidate& c : report.CapabilityCandidates) candidates_[c.CapabilityID] = c;
  frontier_ = report.RemainingFrontier;
}

// Null for an unknown id. The pointer stays valid while further states are added, since std::map
// does not move its elements.
const systemExplorationState* explorationAccumulator::state(const std::string& id) const {
  auto it = states_.find(id);
  return it == states_.end() ? nullptr : &it->second;
}

// Looks up the exact key, so callers must pass the normalised id: "orders.query" can match where
// "Orders.Query" does not. A later merge of the same capability changes the object behind the
// pointer.
const systemCapabilityCandidate* explorationAccumulator::candidate(const std::string& id) const {
  auto it = candidates_.find(id);
  return it == candidates_.end() ? nullptr : &it->second;
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
