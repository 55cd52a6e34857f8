// The workflow definition record: the typed graph the run coordinator executes, its
// record JSON and canonical JSON, and the definition digest that instances, starts,
// snapshots and the video contracts record. Every operation works on a copy.
//   auto def = workflow::DecodeDefinition(body);
//   auto digest = workflow::Digest(*def);                      // "sha256:<64 hex>"
//   bool same = *PreparedDefinitionComparableJSON(a) == *PreparedDefinitionComparableJSON(b);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace workflow {

inline constexpr std::string_view kDefinitionSchema = "tessiva.workflow_definition.v1";
// Decoding a definition from outside JSON failed (syntax, kinds, depth or size); the
// reader's or decoder's error is the cause.
inline constexpr std::string_view kDefinitionDecodeFailed = "workflow_definition_decode_failed";
// Deepest nesting accepted in definitions and schema texts read from outside. Every
// recursive walk of this module stays within it.
inline constexpr size_t kMaxJsonDepth = 512;

// Metadata members that describe the local installation; the digest leaves them out.
inline constexpr std::string_view kMetadataPackageVersion = "application_package_version";
inline constexpr std::string_view kMetadataInstallationInstanceCode =
    "application_installation_instance_code";

// --- records of the application preparation contract, carried and hashed only ---

struct PreferenceProviderReference {
  std::string field{}, capability_code{}, operation_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreferenceProviderReference;
    return json::Fields(json::Field("field", &R::field), json::Field("capability_code", &R::capability_code),
                        json::Field("operation_code", &R::operation_code));
  }
};
BASE_JSON_RECORD_CODEC(PreferenceProviderReference);

struct PreparationPreferenceScope {
  std::string capability_code{}, operation_code{};
  base::json::RawJson values_schema{};  // null when absent
  std::vector<PreferenceProviderReference> provider_references{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparationPreferenceScope;
    return json::Fields(json::Field("capability_code", &R::capability_code),
                        json::Field("operation_code", &R::operation_code),
                        json::Field("values_schema", &R::values_schema),
                        json::Field("provider_references", &R::provider_references, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(PreparationPreferenceScope);

struct PreparationConsentDeclaration {
  std::string code{};
  base::json::RawJson evidence_schema{};  // null when absent
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparationConsentDeclaration;
    return json::Fields(json::Field("code", &R::code), json::Field("evidence_schema", &R::evidence_schema));
  }
};
BASE_JSON_RECORD_CODEC(PreparationConsentDeclaration);

struct PreparationContract {
  base::json::RawJson request_schema{};
  std::vector<std::string> reference_kinds{};
  std::vector<PreparationPreferenceScope> preference_scopes{};
  std::vector<PreparationConsentDeclaration> consents{};
  std::string code{}, version{};
  base::json::RawJson state_schema{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparationContract;
    return json::Fields(json::Field("request_schema", &R::request_schema, json::kOmitEmpty),
                        json::Field("reference_kinds", &R::reference_kinds, json::kOmitEmpty),
                        json::Field("preference_scopes", &R::preference_scopes, json::kOmitEmpty),
                        json::Field("consents", &R::consents, json::kOmitEmpty),
                        json::Field("code", &R::code), json::Field("version", &R::version),
                        json::Field("state_schema", &R::state_schema, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(PreparationContract);

// --- the definition graph ---

struct Position {
  double x = 0, y = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return json::Fields(json::Field("x", &Position::x), json::Field("y", &Position::y));
  }
};
BASE_JSON_RECORD_CODEC(Position);

// An edge guard. `left` and `right` are literals, reference strings or $optional_ref
// objects; null stands for absent. `items` are the operands of "and" and "or".
struct Condition {
  std::string op{};
  base::json::Value left{}, right{};
  std::vector<Condition> items{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Condition;
    return json::Fields(json::Field("op", &R::op), json::Field("left", &R::left, json::kOmitEmpty),
                        json::Field("right", &R::right, json::kOmitEmpty),
                        json::Field("items", &R::items, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Condition);

struct Node {
  std::string id{}, type{}, name{};
  Position position{};
  base::json::Object config{}, input{};
  base::json::RawJson output_schema{};
  base::json::Object ui{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Node;
    return json::Fields(json::Field("id", &R::id), json::Field("type", &R::type),
                        json::Field("name", &R::name), json::Field("position", &R::position),
                        json::Field("config", &R::config, json::kOmitEmpty),
                        json::Field("input", &R::input, json::kOmitEmpty),
                        json::Field("output_schema", &R::output_schema, json::kOmitEmpty),
                        json::Field("ui", &R::ui, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Node);

struct Edge {
  std::string id{}, source{}, target{}, source_port{}, target_port{};
  std::optional<Condition> condition{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Edge;
    return json::Fields(json::Field("id", &R::id), json::Field("source", &R::source),
                        json::Field("target", &R::target),
                        json::Field("source_port", &R::source_port, json::kOmitEmpty),
                        json::Field("target_port", &R::target_port, json::kOmitEmpty),
                        json::Field("condition", &R::condition, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Edge);

// Carried, stored and hashed with the definition; nothing acts on it.
struct RuntimePolicy {
  int64_t max_duration_seconds = 0;
  std::string failure_strategy{};
  int64_t max_parallelism = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RuntimePolicy;
    return json::Fields(json::Field("max_duration_seconds", &R::max_duration_seconds, json::kOmitEmpty),
                        json::Field("failure_strategy", &R::failure_strategy, json::kOmitEmpty),
                        json::Field("max_parallelism", &R::max_parallelism, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RuntimePolicy);

// `nodes` and `edges` tell absent (written null) from empty (written []), because the
// comparable JSON and the digest depend on it.
struct Definition {
  std::optional<PreparationContract> application_preparation{};
  std::string schema{}, application_id{}, workflow_id{}, name{}, description{}, scope{};
  int64_t revision = 0, version = 0;
  std::string status{}, entry_node_id{};
  std::optional<std::vector<Node>> nodes{};
  std::optional<std::vector<Edge>> edges{};
  base::json::RawJson input_schema{}, output_schema{};
  RuntimePolicy runtime_policy;
  base::json::Object metadata{};

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Definition;
    return json::Fields(json::Field("application_preparation", &R::application_preparation, json::kOmitEmpty),
                        json::Field("schema", &R::schema),
                        json::Field("application_id", &R::application_id, json::kOmitEmpty),
                        json::Field("workflow_id", &R::workflow_id), json::Field("name", &R::name),
                        json::Field("description", &R::description, json::kOmitEmpty),
                        json::Field("scope", &R::scope), json::Field("revision", &R::revision),
                        json::Field("version", &R::version, json::kOmitEmpty),
                        json::Field("status", &R::status), json::Field("entry_node_id", &R::entry_node_id),
                        json::Field("nodes", &R::nodes), json::Field("edges", &R::edges),
                        json::Field("input_schema", &R::input_schema, json::kOmitEmpty),
                        json::Field("output_schema", &R::output_schema, json::kOmitEmpty),
                        json::Field("runtime_policy", &R::runtime_policy),
                        json::Field("metadata", &R::metadata, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Definition);

// The closed value sets; comparisons are exact and case-sensitive.
bool IsValidNodeType(std::string_view type);
bool IsValidConditionOp(std::string_view op);
bool IsInteractionNodeType(std::string_view type);  // "user_input", "confirmation", "approval"

// Reads a definition from outside JSON (exactly one value, nesting up to kMaxJsonDepth).
// Lenient decoding skips unknown members; strict decoding rejects them at any depth.
// Failures are kDefinitionDecodeFailed with the reader's or decoder's error as cause.
[[nodiscard]] base::Result<Definition> DecodeDefinition(
    std::string_view json_text, base::json::Members members = base::json::Members::kLenient);

// Record JSON of the whole definition.
[[nodiscard]] base::Result<std::string> EncodeDefinition(const Definition& def);

// The content hash: record JSON of a copy without the two installation metadata
// members, SHA-256, "sha256:" and 64 lower-case hex digits. Errors are the writer's.
[[nodiscard]] base::Result<std::string> Digest(Definition def);

// Canonical JSON of the whole record, metadata included. Two definitions are the same
// contract exactly when both encode and the bytes are equal.
[[nodiscard]] base::Result<std::string> PreparedDefinitionComparableJSON(Definition def);

// Canonical JSON of any record or value: its record JSON read back keeping number
// literals, written again with every object's members in ascending byte order.
template <class T>
[[nodiscard]] base::Result<std::string> CanonicalJSON(const T& value) {
  return base::json::EncodeCanonical(value);
}

}  // namespace workflow
