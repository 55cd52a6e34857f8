#include "workflow/runtimev1/run_loop.h"

#include <set>
#include <unordered_map>

#include "base/text.h"
#include "workflow/evaluate.h"
#include "workflow/runtimev1/node_execution.h"
#include "workflow/runtimev1/production_bindings.h"
#include "workflow/runtimev1/production_receipt.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

using base::Fail;

// A latest run in one of these marks its node as done.
bool DoneStatus(std::string_view status) { return status == kNodeRunSucceeded || status == "skipped"; }

bool Succeeded(const LatestRuns& latest, const std::string& node_id) {
  auto it = latest.find(node_id);
  return it != latest.end() && it->second.status == kNodeRunSucceeded;
}

bool IsInteractiveNode(std::string_view type) {
  return type == "user_input" || type == "confirmation" || type == "approval";
}

std::string_view WaitingStatusOf(std::string_view type) {
  if (type == "confirmation") return kStatusWaitingConfirmation;
  if (type == "approval") return kStatusWaitingApproval;
  return kStatusWaitingUser;
}

// The readiness rule over node's incoming edges, in their order; source_succeeded(i)
// tells whether the source of incoming[i] has a succeeded latest run.
// The two node types the readiness rule tells apart.
struct ReadyKind {
  bool start = false, join = false;
  explicit ReadyKind(const Node& node) : start(node.type == "start"), join(node.type == "parallel_join") {}
};

template <class SourceSucceeded>
base::Result<bool> ReadyBy(ReadyKind kind, const std::vector<const Edge*>& incoming,
                           SourceSucceeded&& source_succeeded, const DataContext& context) {
  if (kind.start) return true;
  if (incoming.empty()) return false;
  size_t completed = 0, active = 0;
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (!source_succeeded(i)) continue;
    const Edge* e = incoming[i];
    auto matched = EvaluateCondition(e->condition ? &*e->condition : nullptr, context);
    if (!matched) return Fail(matched.error());
    ++completed;
    if (*matched) ++active;
  }
  if (kind.join) return completed == incoming.size() && active == incoming.size();
  return active >= 1;
}

base::Result<bool> ReadyOver(const Node& node, const std::vector<const Edge*>& incoming,
                             const LatestRuns& latest, const DataContext& context) {
  return ReadyBy(
      ReadyKind(node), incoming, [&](size_t i) { return Succeeded(latest, incoming[i]->source); }, context);
}

// What Run knows of each node id of the definition (its nodes and the sources of its edges)
// from the round's latest-run view: flags by slot instead of a lookup per node and edge.
// Lists per node or slot are kept flat (an offset per node or slot into one vector), so a
// Run's setup makes a few vectors, not several per node.
struct NodeSlots {
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::unordered_map<std::string, size_t> slot_of{};
  std::vector<size_t> node_slot{};  // by node index
  // The incoming edges of each target id, in definition order.
  std::unordered_map<std::string, std::vector<const Edge*>> edges_to{};
  std::vector<const std::vector<const Edge*>*> incoming{};  // by node index
  // The sources' slots of node i's incoming edges, same order:
  // source_slots[source_begin[i] .. source_begin[i + 1]).
  std::vector<size_t> source_begin{}, source_slots{};
  std::vector<char> done{}, succeeded{};  // by slot
  // Read each round for every node not done: the types are compared once per Run.
  std::vector<ReadyKind> kind{};  // by node index
  std::vector<size_t> ends{};     // indices of the end nodes, in definition order
  // A node none of whose sources succeeded is not ready (unless it is the start): kept up
  // to date from the changed runs, so a round passes over such a node at once.
  // The nodes with an edge from slot s, per edge: feed_nodes[feed_begin[s] .. feed_begin[s + 1]).
  std::vector<size_t> feed_begin{}, feed_nodes{};
  std::vector<size_t> succeeded_sources{};  // by node index, per edge
  // The node indices with the id of slot s: first_node[s], then next_node[i] of each, up
  // to kNone.
  std::vector<size_t> first_node{}, next_node{};
  // The nodes a round looks at, in definition order: not done, and a start node or one
  // with a succeeded source. Only Update changes it, never while a round walks it.
  std::set<size_t> open{};

  NodeSlots(const std::vector<Node>& nodes, const std::vector<Edge>* edges) {
    static const std::vector<const Edge*> kNoEdges;
    auto slot = [&](const std::string& node_id) {
      return slot_of.try_emplace(node_id, slot_of.size()).first->second;
    };
    if (edges) {
      edges_to.reserve(edges->size());
      for (const Edge& e : *edges) edges_to[e.target].push_back(&e);
    }
    const size_t n = nodes.size();
    slot_of.reserve(n);
    node_slot.reserve(n);
    kind.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      node_slot.push_back(slot(nodes[i].id));
      kind.emplace_back(nodes[i]);
      if (nodes[i].type == "end") ends.push_back(i);
    }
    incoming.reserve(n);
    source_begin.reserve(n + 1);
    for (const Node& node : nodes) {
      auto in = edges_to.find(node.id);
      incoming.push_back(in == edges_to.end() ? &kNoEdges : &in->second);
      source_begin.push_back(source_slots.size());
      for (const Edge* e : *incoming.back()) source_slots.push_back(slot(e->source));
    }
    source_begin.push_back(source_slots.size());
    const size_t slots = slot_of.size();
    done.assign(slots, 0);
    succeeded.assign(slots, 0);
    // Counted, then filled in node order: each slot's targets in the order of their nodes.
    feed_begin.assign(slots + 1, 0);
    for (size_t source : source_slots) ++feed_begin[source + 1];
    for (size_t s = 0; s < slots; ++s) feed_begin[s + 1] += feed_begin[s];
    feed_nodes.resize(source_slots.size());
    std::vector<size_t> filled(feed_begin.begin(), feed_begin.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = source_begin[i]; k < source_begin[i + 1]; ++k)
        feed_nodes[filled[source_slots[k]]++] = i;
    }
    succeeded_sources.assign(n, 0);
    first_node.assign(slots, kNone);
    next_node.assign(n, kNone);
    std::vector<size_t> last(slots, kNone);
    for (size_t i = 0; i < n; ++i) {
      const size_t s = node_slot[i];
      (last[s] == kNone ? first_node[s] : next_node[last[s]]) = i;
      last[s] = i;
      Reopen(i);
    }
  }

  bool NoSourceSucceeded(size_t index) const { return !kind[index].start && succeeded_sources[index] == 0; }

  void Reopen(size_t index) {
    if (done[node_slot[index]] || NoSourceSucceeded(index)) {
      open.erase(index);
    } else {
      open.insert(index);
    }
  }

  void Update(const LatestRuns& latest, const std::vector<std::string>& changed) {
    for (const std::string& node_id : changed) {
      auto s = slot_of.find(node_id);
      if (s == slot_of.end()) continue;
      const size_t slot = s->second;
      auto run = latest.find(node_id);
      const std::string_view status = run == latest.end() ? std::string_view() : run->second.status;
      done[slot] = DoneStatus(status);
      for (size_t index = first_node[slot]; index != kNone; index = next_node[index]) Reopen(index);
      const char now = status == kNodeRunSucceeded;
      if (now != succeeded[slot]) {
        for (size_t k = feed_begin[slot]; k < feed_begin[slot + 1]; ++k) {
          const size_t target = feed_nodes[k];
          now ? ++succeeded_sources[target] : --succeeded_sources[target];
          Reopen(target);
        }
        succeeded[slot] = now;
      }
    }
  }
};

// nodeReady over the slots' flags; the same edges in the same order as NodeReady.
base::Result<bool> ReadyOverSlots(const Node& node, size_t index, const NodeSlots& slots,
                                  const DataContext& context) {
  const size_t* sources = slots.source_slots.data() + slots.source_begin[index];
  return ReadyBy(
      slots.kind[index], *slots.incoming[index], [&](size_t i) { return slots.succeeded[sources[i]] != 0; },
      context);
}

// Each completed interaction's response by its node, with the interaction's id and actor.
void AddCompletedInteractions(DataContext& ctx, const std::vector<Interaction>& interactions) {
  for (const Interaction& ia : interactions) {
    if (ia.status != kInteractionCompleted) continue;
    json::Object entry = ia.response;
    entry.Set("_interaction_id", ia.interaction_id);
    entry.Set("_actor_id", ia.actor_id);
    ctx.interactions[ia.node_id] = std::move(entry);
  }
}

// The round's data context, kept from round to round: the instance's part once per Run,
// node results only for the nodes whose latest run changed, interactions afresh.
void RefreshDataContext(DataContext& ctx, const LatestRuns& latest, const std::vector<std::string>& changed,
                        const std::vector<Interaction>& interactions) {
  for (const std::string& node_id : changed) {
    auto it = latest.find(node_id);
    if (it != latest.end() && it->second.status == kNodeRunSucceeded) {
      ctx.node_results.insert_or_assign(node_id, it->second.output);
    } else {
      ctx.node_results.erase(node_id);
    }
  }
  ctx.interactions.clear();
  AddCompletedInteractions(ctx, interactions);
}

void MergeRuntimeMap(json::Object& into, const json::Object& patch) {
  for (const auto& m : patch.members()) {
    json::Value* current = into.Find(m.key);
    if (m.value.IsObject() && current != nullptr && current->IsObject()) {
      MergeRuntimeMap(current->AsObject(), m.value.AsObject());
    } else {
      into.Set(m.key, m.value);
    }
  }
}

}  // namespace

DataContext BuildDataContext(const InstanceRecord& instance, const LatestRuns& latest,
                             const std::vector<Interaction>& interactions) {
  DataContext ctx;
  // Defaults of the input schema are there for references even where the start kept the
  // input as given (application inputs): the definition validator takes them as guaranteed.
  ctx.workflow_input = ApplySchemaDefaults(instance.definition.input_schema.text, instance.input);
  ctx.workflow_context.Set("instance_id", instance.instance_id);
  ctx.workflow_context.Set("workflow_id", instance.workflow_id);
  ctx.workflow_context.Set("owner_user_id", instance.owner_user_id);
  ctx.workflow_context.Set("enterprise_code", instance.enterprise_code);
  for (const auto& [node_id, run] : latest) {
    if (run.status == kNodeRunSucceeded) ctx.node_results.emplace(node_id, run.output);
  }
  AddCompletedInteractions(ctx, interactions);
  return ctx;
}

base::Result<bool> NodeReady(const Node& node, const Definition& def, const LatestRuns& latest,
                             const DataContext& context) {
  std::vector<const Edge*> incoming;
  if (def.edges) {
    for (const Edge& e : *def.edges) {
      if (e.target == node.id) incoming.push_back(&e);
    }
  }
  return ReadyOver(node, incoming, latest, context);
}

bool AutoInteractionEnabled(const json::Object& config, const json::Object& workflow_input) {
  const std::string* mode_value = config.FindString("auto_response_mode");
  const std::string mode = mode_value ? base::TrimSpace(*mode_value) : std::string();
  if (mode.empty()) return false;
  const json::Object* response = config.FindObject("auto_response");
  if (response == nullptr || response->empty()) return false;
  const std::string* selected = workflow_input.FindString("experience_mode");
  std::string chosen = selected ? *selected : std::string();
  if (base::IsBlank(chosen)) {
    chosen.clear();
    if (const json::Object* draft = workflow_input.FindObject("request_draft")) {
      if (const std::string* s = draft->FindString("experience_mode")) chosen = *s;
    }
  }
  return base::TrimSpace(chosen) == mode;
}

json::Object ApplyNodeInputIntervention(const InstanceRecord& instance, std::string_view node_id,
                                        json::Object resolved) {
  json::Object out = std::move(resolved);
  const json::Object* interventions = !instance.node_input_interventions.empty()
                                          ? &instance.node_input_interventions
                                          : instance.input.FindObject(kNodeInputInterventionsKey);
  if (interventions == nullptr) return out;
  const json::Object* entry = interventions->FindObject(base::TrimSpace(node_id));
  if (entry == nullptr) return out;
  const json::Object* patch = entry->FindObject("input_patch");
  if (patch == nullptr) return out;
  MergeRuntimeMap(out, *patch);
  return out;
}

base::Status Coordinator::Run(const base::Context& ctx, const Identity& id,
                              std::string_view instance_id) const {
  if (service == nullptr) return Fail(kServiceRequired);
  auto got = service->GetInstance(id, instance_id);
  if (!got) return Fail(got.error());
  // The run's copy: definition, input, context and identity fields stay as they were at
  // the start; changes made meanwhile take effect at the next Run.
  const InstanceRecord instance = std::move(*got);
  const std::string& iid = instance.instance_id;
  if (IsTerminalInstanceStatus(instance.status) || instance.status == kStatusCheckpointReturned)
    return base::Ok();
  // A control action stopped this run before it took the instance on. A stoppable run is
  // never asked for a paused instance, so one read paused here was paused after the ask
  // and is left to its resume.
  if (const RunStop* stop = RunStopOf(ctx); stop && (stop->Requested() || instance.status == kStatusPaused))
    return base::Ok();

  // A pause or cancel that arrives between the read above and this write is kept.
  auto started = SetRunStatusOnly(id, iid, std::string(kStatusRunning), instance.output, instance.status);
  if (!started) return Fail(started.error());
  if (*started != kStatusRunning) return base::Ok();
  (void)service->AppendEvent(
      id, Event{.instance_id = iid, .type = "instance.running", .status = std::string(kStatusRunning)});
  if (auto st = Checkpoint(); !st) return st;

  static const std::vector<Node> kNoNodes;
  const std::vector<Node>& nodes = instance.definition.nodes ? *instance.definition.nodes : kNoNodes;
  // Derived once per Run and kept up to date from the runs saved between two reads: the
  // latest-run view, the data context and the flags of each node.
  NodeSlots slots(nodes, instance.definition.edges ? &*instance.definition.edges : nullptr);
  NodeRunView view;
  DataContext data = BuildDataContext(instance, LatestRuns{}, {});
  std::vector<std::string> changed;
  auto refresh = [&]() -> base::Status {
    if (auto st = service->RefreshNodeRunView(id, iid, view); !st) return st;
    std::vector<std::string> now = view.TakeChanged();
    slots.Update(view.latest(), now);
    changed.insert(changed.end(), now.begin(), now.end());
    return base::Ok();
  };
  const int64_t round_limit = 3 * static_cast<int64_t>(nodes.size());
  // The input is the run's copy's, so every executor node carries the same digest of it.
  const base::Result<std::string> workflow_input_hash = WorkflowInputContentHash(instance);

  auto append = [&](const Node& node, std::string type, std::string status, json::Object payload) {
    AppendNodeEvent(id, iid, node, std::move(type), std::move(status), std::move(payload));
  };

  for (int64_t rounds = 0;; ++rounds) {
    if (rounds > round_limit) {
      return Fail(FailInstance(id, iid, kRoundLimitExceeded,
                               ExecutionFailure(base::Error("coordinator round limit exceeded"))));
    }
    if (ctx.Done()) {
      // The action that stopped the run owns the status, even when a resume has already
      // queued the instance again for the next run.
      if (RunStopRequested(ctx)) return base::Ok();
      auto stored = service->GetInstance(id, iid);
      if (stored && (stored->status == kStatusPaused || stored->status == kStatusCanceled)) return base::Ok();
      const base::Status err = ctx.Err();
      return Fail(FailInstance(
          id, iid, kContextCanceled,
          ExecutionFailure(err ? base::Error(std::string(base::kContextCanceled)) : err.error())));
    }
    if (auto st = refresh(); !st) return st;
    LatestRuns& latest = view.mutable_latest();
    auto interactions = service->Interactions(id, iid);
    if (!interactions) return Fail(interactions.error());
    RefreshDataContext(data, latest, changed, *interactions);
    changed.clear();
    bool progress = false, waiting = false;
    // An answered interaction completes its node: the answer is the output, and the input
    // under "interaction".
    auto complete_answered = [&](const Node& node, const json::Object& response) {
      json::Object input;
      input.Set("interaction", response);
      NodeExecutionResult result;
      result.output = response;
      return CompleteNode(id, instance, node, latest, input, std::move(result));
    };

    // The nodes it passes over are done or have no succeeded source, so not ready.
    for (size_t index : slots.open) {
      const Node& node = nodes[index];
      auto ready = ReadyOverSlots(node, index, slots, data);
      if (!ready) return Fail(FailInstance(id, iid, kConditionFailed, ExecutionFailure(ready.error())));
      if (!*ready) continue;

      const Interaction* completed = nullptr;
      const Interaction* pending = nullptr;
      for (const Interaction& ia : *interactions) {
        if (ia.node_id != node.id) continue;
        if (ia.status == kInteractionCompleted) completed = &ia;
        if (ia.status == kInteractionPending && pending == nullptr) pending = &ia;
      }

      if (IsInteractiveNode(node.type)) {
        if (completed != nullptr) {
          if (auto st = complete_answered(node, completed->response); !st) return st;
          progress = true;
          continue;
        }
        if (pending == nullptr) {
          auto resolved = ResolveInput(node.input, data);
          if (!resolved) {
            return Fail(FailNode(id, instance, node, latest, kInputResolutionFailed,
                                 ExecutionFailure(resolved.error())));
          }
          Interaction ia;
          ia.instance_id = iid;
          ia.node_id = node.id;
          ia.type = node.type;
          if (const std::string* prompt = node.config.FindString("prompt"))
            ia.prompt = base::TrimSpace(*prompt);
          if (const json::Object* schema = node.config.FindObject("input_schema")) ia.input_schema = *schema;
          ia.input = ApplyNodeInputIntervention(instance, node.id, std::move(*resolved));
          auto created = service->CreateInteraction(id, std::move(ia));
          if (!created) return Fail(created.error());
          if (AutoInteractionEnabled(node.config, instance.input)) {
            const json::Object* auto_response = node.config.FindObject("auto_response");
            auto response = ResolveInput(auto_response ? *auto_response : json::Object{}, data);
            if (!response) {
              return Fail(FailNode(id, instance, node, latest, kAutoInteractionResolutionFailed,
                                   ExecutionFailure(response.error())));
            }
            auto done = service->CompleteInteraction(id, created->interaction_id,
                                                     std::string(kAutoInteractionActor), *response);
            if (!done) {
              return Fail(FailNode(id, instance, node, latest, kAutoInteractionInvalid,
                                   ExecutionFailure(done.error())));
            }
            json::Object payload;
            payload.Set("interaction_id", done->interaction_id);
            const json::Value* mode = instance.input.Find("experience_mode");
            payload.Set("experience_mode", mode ? *mode : json::Value());
            append(node, "interaction.auto_completed", std::string(kInteractionCompleted),
                   std::move(payload));
            if (auto st = complete_answered(node, done->response); !st) return st;
            progress = true;
            continue;
          }
          NodeRun run;
          if (auto run_id = NewID(kNodeRunIDPrefix)) run.node_run_id = std::move(*run_id);
          run.instance_id = iid;
          run.node_id = node.id;
          run.attempt = NextAttempt(latest, node.id);
          run.status = kNodeRunWaiting;
          run.output.Set("interaction_id", created->interaction_id);
          (void)service->SaveNodeRun(id, std::move(run));
          json::Object payload;
          payload.Set("interaction_id", created->interaction_id);
          payload.Set("interaction_type", node.type);
          payload.Set("prompt", created->prompt);
          append(node, "interaction.created", std::string(kNodeRunWaiting), std::move(payload));
        }
        (void)SetRunStatusOnly(id, iid, std::string(WaitingStatusOf(node.type)), std::nullopt);
        if (auto st = Checkpoint(); !st) return st;
        waiting = true;
        continue;
      }

      // Execution step.
      if (auto it = latest.find(node.id);
          it != latest.end() && it->second.status == kNodeRunWaiting && pending != nullptr) {
        waiting = true;
        continue;
      }
      auto resolved = ResolveInput(node.input, data);
      if (!resolved) {
        return Fail(
            FailNode(id, instance, node, latest, kInputResolutionFailed, ExecutionFailure(resolved.error())));
      }
      const json::Object input = ApplyNodeInputIntervention(instance, node.id, std::move(*resolved));
      auto st = ExecuteNode(ctx, id, instance, node, latest, input, &workflow_input_hash);
      if (st && RunStopRequested(ctx)) return base::Ok();  // no further node starts
      if (st) {
        progress = true;
      } else if (IsWaitingForExternalTask(st.error())) {
        waiting = true;
      } else {
        return st;
      }
    }

    // End of round.
    if (auto st = refresh(); !st) return st;
    const Node* end = nullptr;
    for (size_t index : slots.ends) {
      if (Succeeded(latest, nodes[index].id)) {
        end = &nodes[index];
        break;
      }
    }
    if (end != nullptr) {
      const json::Object final_output = latest.at(end->id).output;
      return Succeed(id, instance, latest, final_output);
    }
    if (waiting) {
      if (progress) continue;
      for (const Interaction& ia : *interactions) {
        if (ia.status == kInteractionPending) return Fail(ErrWaitingForInteraction());
      }
      for (const auto& [node_id, run] : latest) {
        if (run.status == kNodeRunWaiting && !run.harness_task_id.empty()) {
          (void)SetRunStatusOnly(id, iid, std::string(kStatusWaitingExternal), std::nullopt);
          return Fail(ErrWaitingForExternalTask());
        }
      }
      return Fail(ErrWaitingForInteraction());
    }
    if (progress) continue;
    return Fail(FailInstance(id, iid, kGraphStalled,
                             ExecutionFailure(base::Error("no executable node and no successful end"))));
  }
}

base::Status Coordinator::Succeed(const Identity& id, const InstanceRecord& instance,
                                  const LatestRuns& latest, const json::Object& final_output) const {
  const std::string& iid = instance.instance_id;
  const NodeVideoServices& video = NodeVideo();
  if (auto st = ValidateCompletedVideoRepair(instance, latest, video); !st) {
    return Fail(FailInstance(id, iid, kRepairRecheckIncomplete, ExecutionFailure(st.error())));
  }
  json::Object metadata;
  metadata.Set("workflow_id", instance.workflow_id);
  metadata.Set("workflow_version", instance.workflow_version);
  if (instance.production_context) {
    auto receipt = NewProductionArtifactReceiptForDefinition(*instance.production_context, iid, final_output,
                                                             latest, instance.definition, ProductionVideo());
    if (!receipt)
      return Fail(FailInstance(id, iid, kProductionReceiptFailed, ExecutionFailure(receipt.error())));
    auto value = json::ToValue(*receipt);
    if (!value) return Fail(FailInstance(id, iid, kProductionReceiptFailed, ExecutionFailure(value.error())));
    metadata.Set(std::string(kProductionReceiptKey), std::move(*value));
  }
  Artifact artifact;
  artifact.instance_id = iid;
  artifact.type = kDefaultArtifactType;
  artifact.title = instance.definition.name + std::string(kResultArtifactTitleSuffix);
  artifact.content_type = kDefaultArtifactContentType;
  artifact.content = final_output;
  artifact.metadata = std::move(metadata);
  if (auto made = service->CreateArtifact(id, std::move(artifact)); !made) {
    return Fail(FailInstance(id, iid, kArtifactPersistFailed, ExecutionFailure(made.error())));
  }
  // A pause or cancel that came after the last node keeps the instance; its resume finds
  // the end node done and succeeds at once.
  auto updated = service->UpdateInstanceStatusUnless(id, iid, std::string(kStatusSucceeded), final_output,
                                                     std::nullopt, {kStatusPaused, kStatusCanceled});
  if (!updated) return Fail(updated.error());
  if (*updated != kStatusSucceeded) return base::Ok();
  (void)service->AppendEvent(id, Event{.instance_id = iid,
                                       .type = "instance.succeeded",
                                       .status = std::string(kStatusSucceeded),
                                       .payload = OutputEventSummary(final_output)});
  if (auto plan = ActiveVideoRepairPlan(instance, video)) {
    const std::string* boundary = plan->FindString("boundary_node_id");
    const std::string* plan_hash = plan->FindString("content_hash");
    const std::string* issue_hash = plan->FindString("issue_hash");
    json::Object payload;
    payload.Set("plan_hash", plan_hash ? *plan_hash : std::string());
    payload.Set("issue_hash", issue_hash ? *issue_hash : std::string());
    payload.Set("attempt", IntegerOf(plan->Find("attempt")));
    (void)service->AppendEvent(id, Event{.instance_id = iid,
                                         .node_id = boundary ? *boundary : std::string(),
                                         .type = "quality.repair_completed",
                                         .status = "pass",
                                         .payload = std::move(payload)});
  }
  return Checkpoint();
}

}  // namespace workflow::runtimev1
