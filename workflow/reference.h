// References between workflow values ($workflow.input.x, $node.fetch.result.total,
// $interaction.ask.result._actor_id) and the resolution of a node's input template
// against the running instance's data context. Used by the coordinator and the validator.
//   auto ref = workflow::ParseReference(" $node.fetch.result.order ");  // node_id "fetch"
//   auto input = workflow::ResolveInput(node.input, ctx);               // a new object
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace workflow {

inline constexpr std::string_view kReferenceInvalid = "workflow_reference_invalid";
inline constexpr std::string_view kReferenceRootInvalid = "workflow_reference_root_invalid";
inline constexpr std::string_view kReferencePathNotObject = "workflow_reference_path_not_object";
inline constexpr std::string_view kReferencePathMissing = "workflow_reference_path_missing";
inline constexpr std::string_view kOptionalReferenceInvalid = "workflow_optional_reference_invalid";
inline constexpr std::string_view kInputMustBeObject = "workflow_input_must_be_object";
inline constexpr std::string_view kOptionalRefMember = "$optional_ref";

inline constexpr std::string_view kRootWorkflowInput = "workflow.input";
inline constexpr std::string_view kRootWorkflowContext = "workflow.context";
inline constexpr std::string_view kRootNode = "node";
inline constexpr std::string_view kRootInteraction = "interaction";

struct Reference {
  std::string raw;                // the reference text after trimming
  std::string root;               // one of the four roots above
  std::string node_id;            // for "node" and "interaction"
  std::vector<std::string> path;  // segments after the root ("result" excluded)
};

// What references read; the coordinator fills it before resolving.
struct DataContext {
  base::json::Object workflow_input;
  base::json::Object workflow_context;  // instance_id, workflow_id, owner_user_id, enterprise_code
  std::map<std::string, base::json::Object> node_results;  // by node id, latest succeeded run
  std::map<std::string, base::json::Object> interactions;  // by node id, with _interaction_id and _actor_id
};

// Trims white space and matches the reference syntax; else kReferenceInvalid.
[[nodiscard]] base::Result<Reference> ParseReference(std::string_view value);

// The value a parsed reference names. Errors: "workflow_reference_path_not_object:" or
// "workflow_reference_path_missing:" followed by the trimmed text. A node or interaction
// without an entry reads as an object without members, so a bare $node.x.result yields {}.
[[nodiscard]] base::Result<base::json::Value> WalkReference(const Reference& ref, const DataContext& context);

// Resolves a template value: references replaced by what they name, optional references
// to missing paths left out. nullopt means omitted. Errors carry the position where they
// arose ("items: [0]: v: workflow_reference_path_missing:$node.a.result.v").
[[nodiscard]] base::Result<std::optional<base::json::Value>> ResolveValue(const base::json::Value& value,
                                                                          const DataContext& context);

// Resolves a node's input template (an empty object stands for an absent one) into a new
// object; the template is never changed.
[[nodiscard]] base::Result<base::json::Object> ResolveInput(const base::json::Object& input,
                                                            const DataContext& context);

// Calls visit with every string whose trimmed form begins with "$", as written; members
// named $optional_ref are skipped with everything under them. Returns visit's first error.
using ReferenceVisitor = std::function<base::Status(const std::string&)>;
[[nodiscard]] base::Status WalkReferences(const base::json::Value& value, const ReferenceVisitor& visit);
[[nodiscard]] base::Status WalkReferences(const base::json::Object& value, const ReferenceVisitor& visit);

}  // namespace workflow
