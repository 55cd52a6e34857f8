// The node re-execution records exchanged with VeskCloud: the request the adapter sends
// (an action on one target node of a local instance) and the result the cloud answers,
// with the graph nodes, effects and authorizations it carries. Field order is the order
// written; "left out when empty" fields carry kOmitEmpty.
//   noderecovery::ReexecutionRequest rq{.action = "preflight", .workflow_instance_id = id,
//                                       .target = {.workflow_node_id = "render"}};
//   auto body = base::json::Encode(rq);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application/creation_experience.h"
#include "base/json/record.h"
#include "workflow/capability_invocation.h"

namespace workflow::noderecovery {

// Words for the request's action field. That field is a plain string, so nothing in the record
// limits it to these four; whoever fills or reads it has to compare against them.
inline constexpr std::string_view kActionInspect = "inspect";
inline constexpr std::string_view kActionPreflight = "preflight";
inline constexpr std::string_view kActionStart = "start";
inline constexpr std::string_view kActionStatus = "status";
// Goes in the request's operation key. That key is left out when empty, so a request without an
// operation does not carry it at all.
inline constexpr std::string_view kOperationGovernanceMigration = "governance_migration";

// The node the client asks to run again, forwarded as given.
struct ReexecutionTarget {
  // Carries kOmitEmpty, so false is expressed by the key's absence rather than by a written false.
  bool reuse_checkpoint = false;
  // The one target key without an omission rule: it is written even when blank, so the target
  // object always names its node field.
  std::string workflow_node_id{};
  std::string node_instance_id{};
  // Zero stands for "no expectation given": the key is then left out, and an expected attempt of 0
  // cannot be told apart from an unset one.
  int64_t expected_attempt_no = 0;
  // Each of these three is left out on its own when empty, so a target may carry one without the
  // others.
  std::string preflight_id{}, confirmation_ref{}, revision_execution_id{};
  // Optional rather than a plain record, so that "no closure expected" differs from a closure
  // whose fields are blank. Test it before dereferencing.
  std::optional<application::ApplicationDesignClosureRef> expected_target_closure{};
  // Compares member by member, the optional closure included, so a member added to the struct
  // joins the comparison without further work.
  bool operator==(const ReexecutionTarget&) const = default;
  // Pairs each key with a pointer to its member. A new member needs a line here too: without one
  // it still compiles and compares, but is not carried in the JSON.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionTarget;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("reuse_checkpoint", &R::reuse_checkpoint, o),
                        json::Field("workflow_node_id", &R::workflow_node_id),
                        json::Field("node_instance_id", &R::node_instance_id, o),
                        json::Field("expected_attempt_no", &R::expected_attempt_no, o),
                        json::Field("preflight_id", &R::preflight_id, o),
                        json::Field("confirmation_ref", &R::confirmation_ref, o),
                        json::Field("revision_execution_id", &R::revision_execution_id, o),
                        json::Field("expected_target_closure", &R::expected_target_closure, o));
  }
};
// The target and its codec stand before ReexecutionRequest, which holds a target by value and so
// needs the complete type.
BASE_JSON_RECORD_CODEC(ReexecutionTarget);

// Four keys and the target are written even when empty; the operation and the two source revision
// keys are not. A request with only action "preflight", an instance id and target node "render"
// therefore still writes node_run_id and invocation_id as empty strings, leaves out the operation
// and source revision keys, and sends a target holding just workflow_node_id.
struct ReexecutionRequest {
  std::string operation{}, source_revision_id{}, source_revision_execution_id{};
  // Callers fill this struct with designated initializers, which C++ accepts only in declaration
  // order. Moving action after workflow_instance_id, or target ahead of either, would stop such
  // callers from compiling.
  std::string action{}, workflow_instance_id{}, node_run_id{}, invocation_id{};
  ReexecutionTarget target{};
  // Relies on the equality of ReexecutionTarget: if that operator were removed, this defaulted one
  // would become deleted and any comparison of requests would fail to compile.
  bool operator==(const ReexecutionRequest&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionRequest;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("operation", &R::operation, o),
                        json::Field("source_revision_id", &R::source_revision_id, o),
                        json::Field("source_revision_execution_id", &R::source_revision_execution_id, o),
                        json::Field("action", &R::action),
                        json::Field("workflow_instance_id", &R::workflow_instance_id),
                        json::Field("node_run_id", &R::node_run_id),
                        json::Field("invocation_id", &R::invocation_id), json::Field("target", &R::target));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionRequest);

// One node of the cloud's re-execution graph.
struct ReexecutionNode {
  // The four collection and parent ids are left out one by one when empty, while node_id and
  // node_instance_id are written regardless. There is no equality operator here, so neither these
  // nodes nor lists of them can be compared with ==.
  std::string node_id{}, node_instance_id{}, collection_id{}, collection_item_id{}, parent_collection_id{},
      parent_item_id{};
  int64_t attempt_no = 0;
  // The status key is written even when blank, but decision is left out when empty, so its absence
  // means that no decision was given.
  std::string status{}, decision{};
  // Left out when false: a node without this key is one that does not offer a preflight.
  bool can_preflight_reexecution = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionNode;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(
        json::Field("node_id", &R::node_id), json::Field("node_instance_id", &R::node_instance_id),
        json::Field("collection_id", &R::collection_id, o),
        json::Field("collection_item_id", &R::collection_item_id, o),
        json::Field("parent_collection_id", &R::parent_collection_id, o),
        json::Field("parent_item_id", &R::parent_item_id, o), json::Field("attempt_no", &R::attempt_no),
        json::Field("status", &R::status), json::Field("decision", &R::decision, o),
        json::Field("can_preflight_reexecution", &R::can_preflight_reexecution, o));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionNode);

// A node outside the re-executed graph, as the adapter computes it: "invalidate" or "reuse".
struct OuterReexecutionNode {
  // Unlike ReexecutionNode, no key here has an omission rule, so decision is present in the JSON
  // even if it is blank. The node is identified by its run id instead of an instance id.
  std::string node_id{}, node_run_id{};
  int64_t attempt_no = 0;
  std::string status{}, decision{};
  bool operator==(const OuterReexecutionNode&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = OuterReexecutionNode;
    return json::Fields(json::Field("node_id", &R::node_id), json::Field("node_run_id", &R::node_run_id),
                        json::Field("attempt_no", &R::attempt_no), json::Field("status", &R::status),
                        json::Field("decision", &R::decision));
  }
};
BASE_JSON_RECORD_CODEC(OuterReexecutionNode);

// All seven keys are written whatever their values, so an effect's shape does not depend on its
// content.
struct ReexecutionEffect {
  std::string node_id{}, contract_id{}, contract_version{}, side_effect_class{}, retry_semantics{};
  // Has no omission rule, so a refusal to replay appears as an explicit false. Adding kOmitEmpty
  // would make a refusal look the same as a missing answer.
  bool replay_allowed = false;
  std::string result_semantics{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionEffect;
    return json::Fields(json::Field("node_id", &R::node_id), json::Field("contract_id", &R::contract_id),
                        json::Field("contract_version", &R::contract_version),
                        json::Field("side_effect_class", &R::side_effect_class),
                        json::Field("retry_semantics", &R::retry_semantics),
                        json::Field("replay_allowed", &R::replay_allowed),
                        json::Field("result_semantics", &R::result_semantics));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionEffect);

// Its four keys have no omission rule. The choice between having a source and having none is made
// one level up, where ReexecutionResult holds this record in an optional and leaves out the whole
// object when it is unset.
struct ReexecutionCheckpointSource {
  std::string reference{}, node_instance_id{};
  int64_t attempt_no = 0;
  std::string status{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionCheckpointSource;
    return json::Fields(json::Field("reference", &R::reference),
                        json::Field("node_instance_id", &R::node_instance_id),
                        json::Field("attempt_no", &R::attempt_no), json::Field("status", &R::status));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionCheckpointSource);

// The authorization for a single host effect. Its ten keys are also the first ten of
// NodeEffectAuthorization, in the same order, so a change to a key here has to be repeated there
// to keep the two alike.
struct HostEffectAuthorization {
  std::string authorization_id{}, task_id{}, run_id{}, node_instance_id{};
  // The attempt the authorization is bound to. It is written even when 0, unlike the target's
  // expected_attempt_no.
  int64_t expected_node_attempt_no = 0;
  std::string tool_code{}, source_execution_ref{}, operation{}, delivery_semantics{}, replay_semantics{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = HostEffectAuthorization;
    return json::Fields(
        json::Field("authorization_id", &R::authorization_id), json::Field("task_id", &R::task_id),
        json::Field("run_id", &R::run_id), json::Field("node_instance_id", &R::node_instance_id),
        json::Field("expected_node_attempt_no", &R::expected_node_attempt_no),
        json::Field("tool_code", &R::tool_code),
        json::Field("source_execution_ref", &R::source_execution_ref),
        json::Field("operation", &R::operation), json::Field("delivery_semantics", &R::delivery_semantics),
        json::Field("replay_semantics", &R::replay_semantics));
  }
};
BASE_JSON_RECORD_CODEC(HostEffectAuthorization);

// The host effect authorization's keys at the same level, then the contract's.
struct NodeEffectAuthorization {
  // The shared members are repeated instead of held as a nested HostEffectAuthorization, because a
  // nested member would be written as an object under a key of its own and change the JSON shape.
  std::string authorization_id{}, task_id{}, run_id{}, node_instance_id{};
  int64_t expected_node_attempt_no = 0;
  std::string tool_code{}, source_execution_ref{}, operation{}, delivery_semantics{}, replay_semantics{};
  // The three keys this record adds. They are listed last in JsonFields, so they follow the ten
  // shared ones in the written object.
  std::string contract_id{}, contract_version{}, argument_semantics{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeEffectAuthorization;
    return json::Fields(
        json::Field("authorization_id", &R::authorization_id), json::Field("task_id", &R::task_id),
        json::Field("run_id", &R::run_id), json::Field("node_instance_id", &R::node_instance_id),
        json::Field("expected_node_attempt_no", &R::expected_node_attempt_no),
        json::Field("tool_code", &R::tool_code),
        json::Field("source_execution_ref", &R::source_execution_ref),
        json::Field("operation", &R::operation), json::Field("delivery_semantics", &R::delivery_semantics),
        json::Field("replay_semantics", &R::replay_semantics), json::Field("contract_id", &R::contract_id),
        json::Field("contract_version", &R::contract_version),
        json::Field("argument_semantics", &R::argument_semantics));
  }
};
BASE_JSON_RECORD_CODEC(NodeEffectAuthorization);

// One side of a configuration change. It has no presence marker, so an unfilled snapshot is still
// written in full, with empty strings and version 0.
struct ProviderConfigurationSnapshot {
  std::string authority{}, enterprise_code{}, instance_code{}, application_id{}, profile_id{};
  int64_t version = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProviderConfigurationSnapshot;
    return json::Fields(
        json::Field("authority", &R::authority), json::Field("enterprise_code", &R::enterprise_code),
        json::Field("instance_code", &R::instance_code), json::Field("application_id", &R::application_id),
        json::Field("profile_id", &R::profile_id), json::Field("version", &R::version));
  }
};
BASE_JSON_RECORD_CODEC(ProviderConfigurationSnapshot);

struct ProviderConfigurationChange {
  std::string schema{};
  // Both sides are held by value and share one type, so source and target have the same six keys
  // and both objects are written even if only one was filled.
  ProviderConfigurationSnapshot source{}, target{};
  std::string authorization_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProviderConfigurationChange;
    return json::Fields(json::Field("schema", &R::schema), json::Field("source", &R::source),
                        json::Field("target", &R::target),
                        json::Field("authorization_id", &R::authorization_id));
  }
};
BASE_JSON_RECORD_CODEC(ProviderConfigurationChange);

// The "data" object of the cloud's answer. The four graph lists have no omission rule: an
// absent list is written null (the compact receipt empties them that way).
struct ReexecutionResult {
  // A plain vector with kOmitEmpty, so an empty list and a missing one look the same in the JSON,
  // unlike the four graph lists. CompactReexecutionReceipt does not touch it, so a stored receipt
  // keeps these authorizations.
  std::vector<NodeEffectAuthorization> host_effect_authorizations{};
  // When this or the change below is unset, its key is left out altogether instead of being
  // written as null.
  std::optional<ReexecutionCheckpointSource> checkpoint_source{};
  std::optional<ProviderConfigurationChange> provider_configuration_change{};
  // A version of 0 is left out, so 0 serves as "not given" for both releases.
  int64_t source_release_version = 0, target_release_version = 0;
  // Held as a generic JSON object, so its keys are carried along without a record type that
  // describes them.
  std::optional<base::json::Object> target_runtime_binding_snapshot_ref{};
  std::optional<application::ApplicationDesignClosureRef> source_closure{}, target_closure{};
  // Every string in this group is left out when empty, the schema among them, so a reader cannot
  // count on finding a schema key.
  std::string source_release_id{}, target_release_id{}, source_revision_id{}, source_revision_execution_id{},
      superseded_child_ref{}, schema{};
  // Of these, workflow_node_id, node_run_id, invocation_id and run_id are written even when blank;
  // task_id, graph_status and preflight_id are left out.
  std::string workflow_node_id{}, node_run_id{}, invocation_id{}, task_id{}, run_id{}, graph_status{},
      preflight_id{};
  // Written even when false, whereas replayed and result_ready further down are left out when
  // false.
  bool ready = false;
  // Held by value and without an omission rule: a result that selected nothing still writes a
  // selected object, with blank ids and attempt 0.
  ReexecutionNode selected{};
  int64_t run_state_version = 0, source_attempt_no = 0;
  // Each graph list has three states: unset is written null, an empty vector is written as an
  // empty array, and a filled one with its entries. Compaction uses reset() and not clear(), which
  // would give the empty array instead. Test a list for presence before dereferencing it, above
  // all on a stored receipt.
  std::optional<std::vector<ReexecutionNode>> nodes{};
  std::optional<std::vector<OuterReexecutionNode>> outer_nodes{};
  std::optional<std::vector<std::string>> blockers{};
  std::optional<std::vector<ReexecutionEffect>> effects{};
  // Separate from host_effect_authorizations, whose key differs only by the final s: this is one
  // optional record of the ten-key type, the other a list of the thirteen-key type.
  std::optional<HostEffectAuthorization> host_effect_authorization{};
  std::string revision_id{};
  int64_t revision_no = 0;
  std::string revision_execution_id{};
  int64_t target_attempt_no = 0;
  std::string status{};
  bool replayed = false;
  std::string error_code{};
  // Compaction leaves this flag alone while it drops execution_result. A stored receipt can
  // therefore say true and hold no result, so test execution_result itself before using it.
  bool result_ready = false;
  std::optional<CoreCloudCapabilityResultEnvelope> execution_result{};
  // Ten keys carry no omission rule: three node, run and invocation ids, run_id, ready, selected
  // and the four graph lists. A default-constructed result therefore writes just those ten, the
  // lists as null.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ReexecutionResult;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(
        json::Field("host_effect_authorizations", &R::host_effect_authorizations, o),
        json::Field("checkpoint_source", &R::checkpoint_source, o),
        json::Field("provider_configuration_change", &R::provider_configuration_change, o),
        json::Field("source_release_version", &R::source_release_version, o),
        json::Field("target_release_version", &R::target_release_version, o),
        json::Field("target_runtime_binding_snapshot_ref", &R::target_runtime_binding_snapshot_ref, o),
        json::Field("source_closure", &R::source_closure, o),
        json::Field("target_closure", &R::target_closure, o),
        json::Field("source_release_id", &R::source_release_id, o),
        json::Field("target_release_id", &R::target_release_id, o),
        json::Field("source_revision_id", &R::source_revision_id, o),
        json::Field("source_revision_execution_id", &R::source_revision_execution_id, o),
        json::Field("superseded_child_ref", &R::superseded_child_ref, o),
        json::Field("schema", &R::schema, o), json::Field("workflow_node_id", &R::workflow_node_id),
        json::Field("node_run_id", &R::node_run_id), json::Field("invocation_id", &R::invocation_id),
        json::Field("task_id", &R::task_id, o), json::Field("run_id", &R::run_id),
        json::Field("graph_status", &R::graph_status, o), json::Field("preflight_id", &R::preflight_id, o),
        json::Field("ready", &R::ready), json::Field("selected", &R::selected),
        json::Field("run_state_version", &R::run_state_version, o),
        json::Field("source_attempt_no", &R::source_attempt_no, o), json::Field("nodes", &R::nodes),
        json::Field("outer_nodes", &R::outer_nodes), json::Field("blockers", &R::blockers),
        json::Field("effects", &R::effects),
        json::Field("host_effect_authorization", &R::host_effect_authorization, o),
        json::Field("revision_id", &R::revision_id, o), json::Field("revision_no", &R::revision_no, o),
        json::Field("revision_execution_id", &R::revision_execution_id, o),
        json::Field("target_attempt_no", &R::target_attempt_no, o), json::Field("status", &R::status, o),
        json::Field("replayed", &R::replayed, o), json::Field("error_code", &R::error_code, o),
        json::Field("result_ready", &R::result_ready, o),
        json::Field("execution_result", &R::execution_result, o));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionResult);

// The result as it is stored: the four graph lists emptied (written null) and the execution
// result dropped.
ReexecutionResult CompactReexecutionReceipt(ReexecutionResult result);

}  // namespace workflow::noderecovery
