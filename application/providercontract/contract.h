// The provider contract document a deployment profile's provider may carry: what the
// provider is, how it is deployed, and which legacy fields were migrated into it. Nothing
// reads its contents; it is decoded with the profile, copied into the policy snapshot
// (where its encoding fixes the snapshot hash) and into the local projection. Members the
// records do not declare are dropped on decoding.
//   auto c = base::json::Decode<application::providercontract::Contract>(text);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"

namespace application::providercontract {

// A list that tells absent (written null) from empty (written []), as the cloud writes them.
template <class T>
using List = std::optional<std::vector<T>>;

// Says where a statement comes from and for how long it holds. It stands before the other records
// because they hold it by value or in an optional, which needs the complete type. Nothing here
// checks that expires_at lies after effective_at.
struct Source {
  std::string kind, reference, owner, scope;
  base::Timestamp effective_at;
  // Unset means no expiry was given; the key is then left out, whereas effective_at is always
  // written.
  std::optional<base::Timestamp> expires_at;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Source;
    // The key names and the kOmitEmpty flags shape the encoding. Renaming a key or changing a flag
    // therefore alters the snapshot hash of profiles that carry a contract, even when their data
    // is the same.
    return pcj::Fields(pcj::Field("kind", &R::kind), pcj::Field("reference", &R::reference),
                       pcj::Field("owner", &R::owner), pcj::Field("scope", &R::scope),
                       pcj::Field("effective_at", &R::effective_at),
                       pcj::Field("expires_at", &R::expires_at, pcj::kOmitEmpty));
  }
};
// The records that are not templates each have such a line after the struct; a new record needs
// one too. Fact, being a template, has none.
BASE_JSON_RECORD_CODEC(Source);

// A statement about the provider with where it comes from.
template <class T>
struct Fact {
  // The state is written even when value and source are not: a default-built Fact encodes as
  // {"state":""}. The pairing is not enforced, so a reader must test value itself and not infer it
  // from the state.
  std::string state;
  // The optional keeps "no value" apart from a value that happens to be an empty string or zero.
  std::optional<T> value;
  std::optional<Source> source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Fact<T>;
    return pcj::Fields(pcj::Field("state", &R::state), pcj::Field("value", &R::value, pcj::kOmitEmpty),
                       pcj::Field("source", &R::source, pcj::kOmitEmpty));
  }
};

// An identifier with its version, used to point at something without embedding it. Both parts are
// written even when empty, and nothing here resolves the reference or checks that it exists.
struct Ref {
  std::string id, version;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("id", &Ref::id), pcj::Field("version", &Ref::version));
  }
};
BASE_JSON_RECORD_CODEC(Ref);

// The number is held as text, so it comes back digit for digit: "0.10" keeps its last zero, which
// a double would lose. Code that calculates with it must parse it and handle text that is not a
// number.
struct Quantity {
  std::string value, unit;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("value", &Quantity::value), pcj::Field("unit", &Quantity::unit));
  }
};
BASE_JSON_RECORD_CODEC(Quantity);

// Used in lists rather than a map, so the order is kept and nothing stops two entries from sharing
// a name.
struct NamedQuantity {
  std::string name;
  Quantity quantity;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("name", &NamedQuantity::name),
                       pcj::Field("quantity", &NamedQuantity::quantity));
  }
};
BASE_JSON_RECORD_CODEC(NamedQuantity);

// Both bounds are text. Parse them before comparing, since as strings "10" sorts before "9". An
// empty bound is written as "", and nothing here requires minimum to be at most maximum.
struct Range {
  std::string minimum, maximum;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("minimum", &Range::minimum), pcj::Field("maximum", &Range::maximum));
  }
};
BASE_JSON_RECORD_CODEC(Range);

// Like Fact but without a value: the state itself is the answer. It is text rather than a bool, so
// it can hold more than yes and no.
struct Support {
  std::string state;
  std::optional<Source> source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("state", &Support::state),
                       pcj::Field("source", &Support::source, pcj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Support);

// Describes one input of an operation. Its type is named by a string at run time, so the default
// and the enum values are raw JSON: a number for one parameter, a string or an object for another.
struct Parameter {
  List<std::string> path;
  std::string name, type, unit;
  bool required = false;
  // Written under the key "default", which C++ reserves as a keyword; enum_values is written as
  // "enum" for the same reason.
  Fact<base::json::RawJson> default_value;
  Fact<Range> range;
  // Flagged kOmitEmpty, as is path, so an absent list leaves its key out; lists without the flag
  // are written as null when absent.
  List<base::json::RawJson> enum_values;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Parameter;
    return pcj::Fields(pcj::Field("path", &R::path, pcj::kOmitEmpty), pcj::Field("name", &R::name),
                       pcj::Field("type", &R::type), pcj::Field("unit", &R::unit),
                       pcj::Field("required", &R::required), pcj::Field("default", &R::default_value),
                       pcj::Field("range", &R::range), pcj::Field("enum", &R::enum_values, pcj::kOmitEmpty),
                       pcj::Field("source", &R::source));
  }
};
BASE_JSON_RECORD_CODEC(Parameter);

// A kind together with the names of the fields it concerns. The names are plain strings, so
// renaming a parameter does not update the rules that mention it.
struct Rule {
  std::string kind;
  List<std::string> fields;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("kind", &Rule::kind), pcj::Field("fields", &Rule::fields));
  }
};
BASE_JSON_RECORD_CODEC(Rule);

// How an operation behaves while it runs. Points answered by a state alone use Support; those that
// need a text or an amount use Fact.
struct Behavior {
  List<std::string> modes;
  Support stateful;
  Fact<std::string> session_isolation;
  Support resume, progress, query, callback, cancellation;
  Fact<std::string> cancellation_boundary, idempotency_scope;
  // Three levels deep: the Fact's value is a Quantity with its own value. A day would be
  // {"state":"...","value":{"value":"24","unit":"h"}}, so the number sits at value.value.
  Fact<Quantity> idempotency_ttl;
  List<NamedQuantity> timeouts;
  Fact<std::string> retry, compensation, side_effects;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Behavior;
    // No key here has kOmitEmpty, so each appears in every encoded operation. A further key
    // without the flag would change the encoding of existing contracts that have operations.
    return pcj::Fields(
        pcj::Field("modes", &R::modes), pcj::Field("stateful", &R::stateful),
        pcj::Field("session_isolation", &R::session_isolation), pcj::Field("resume", &R::resume),
        pcj::Field("progress", &R::progress), pcj::Field("query", &R::query),
        pcj::Field("callback", &R::callback), pcj::Field("cancellation", &R::cancellation),
        pcj::Field("cancellation_boundary", &R::cancellation_boundary),
        pcj::Field("idempotency_scope", &R::idempotency_scope),
        pcj::Field("idempotency_ttl", &R::idempotency_ttl), pcj::Field("timeouts", &R::timeouts),
        pcj::Field("retry", &R::retry), pcj::Field("compensation", &R::compensation),
        pcj::Field("side_effects", &R::side_effects));
  }
};
BASE_JSON_RECORD_CODEC(Behavior);

// The bounds are integers here, not text as in Range. They start at 0 and are always written, so a
// bound of 0 cannot be told from one that was never set.
struct InputPort {
  std::string name, kind;
  int64_t minimum = 0, maximum = 0;
  std::string transport;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = InputPort;
    return pcj::Fields(pcj::Field("name", &R::name), pcj::Field("kind", &R::kind),
                       pcj::Field("minimum", &R::minimum), pcj::Field("maximum", &R::maximum),
                       pcj::Field("transport", &R::transport));
  }
};
BASE_JSON_RECORD_CODEC(InputPort);

// The size is in integers while fps stays text, which lets a rate such as "30000/1001" be kept
// exactly.
struct VideoPreset {
  int64_t width = 0, height = 0;
  std::string fps;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = VideoPreset;
    return pcj::Fields(pcj::Field("width", &R::width), pcj::Field("height", &R::height),
                       pcj::Field("fps", &R::fps));
  }
};
BASE_JSON_RECORD_CODEC(VideoPreset);

// The four frame numbers are integers that start at 0. Code that divides by frame_step, or takes a
// remainder with it, must rule out 0 first, because integer division by zero is undefined.
struct VideoTiming {
  std::string fps;
  int64_t frame_minimum = 0, frame_maximum = 0, frame_step = 0, frame_remainder = 0;
  std::string duration_convention;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = VideoTiming;
    return pcj::Fields(pcj::Field("fps", &R::fps), pcj::Field("frame_minimum", &R::frame_minimum),
                       pcj::Field("frame_maximum", &R::frame_maximum),
                       pcj::Field("frame_step", &R::frame_step),
                       pcj::Field("frame_remainder", &R::frame_remainder),
                       pcj::Field("duration_convention", &R::duration_convention));
  }
};
BASE_JSON_RECORD_CODEC(VideoTiming);

// The video part of an Extension, mixing plain lists, sourced facts and support states.
struct Video {
  List<std::string> input_modes;
  List<InputPort> inputs;
  // Uses a plain vector inside the Fact, not List: the optional value already tells an absent list
  // from an empty one, and a second optional would add a state without meaning.
  Fact<std::vector<VideoPreset>> native_presets;
  Fact<VideoTiming> timing;
  Fact<Ref> prompt_contract;
  Support audio, seed, upscale;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Video;
    return pcj::Fields(pcj::Field("input_modes", &R::input_modes), pcj::Field("inputs", &R::inputs),
                       pcj::Field("native_presets", &R::native_presets), pcj::Field("timing", &R::timing),
                       pcj::Field("prompt_contract", &R::prompt_contract), pcj::Field("audio", &R::audio),
                       pcj::Field("seed", &R::seed), pcj::Field("upscale", &R::upscale));
  }
};
BASE_JSON_RECORD_CODEC(Video);

// The model part of an Extension. The token counts are sourced quantities, so each can lack a
// value and carries its number as text with a unit.
struct ModelAPI {
  Fact<Quantity> context_tokens, output_tokens;
  List<std::string> modalities;
  Fact<std::vector<std::string>> structured_output;
  Support streaming, tool_calling;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = ModelAPI;
    return pcj::Fields(
        pcj::Field("context_tokens", &R::context_tokens), pcj::Field("output_tokens", &R::output_tokens),
        pcj::Field("modalities", &R::modalities), pcj::Field("structured_output", &R::structured_output),
        pcj::Field("streaming", &R::streaming), pcj::Field("tool_calling", &R::tool_calling));
  }
};
BASE_JSON_RECORD_CODEC(ModelAPI);

// The agent part of an Extension. Runtime and protocol are plain references, written even when
// empty, while the model binding is a Fact and may state that there is no value.
struct Agent {
  Ref runtime, protocol;
  Fact<std::string> workspace_boundary;
  Fact<std::vector<std::string>> tool_permissions;
  Fact<std::string> approval;
  Fact<Ref> model_binding;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Agent;
    return pcj::Fields(pcj::Field("runtime", &R::runtime), pcj::Field("protocol", &R::protocol),
                       pcj::Field("workspace_boundary", &R::workspace_boundary),
                       pcj::Field("tool_permissions", &R::tool_permissions),
                       pcj::Field("approval", &R::approval), pcj::Field("model_binding", &R::model_binding));
  }
};
BASE_JSON_RECORD_CODEC(Agent);

// The tool part of an Extension. Its three lists have no kOmitEmpty, so an absent one is written
// as null and an empty one as [].
struct Tool {
  List<std::string> input_formats, output_formats;
  List<NamedQuantity> resources;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Tool;
    return pcj::Fields(pcj::Field("input_formats", &R::input_formats),
                       pcj::Field("output_formats", &R::output_formats),
                       pcj::Field("resources", &R::resources));
  }
};
BASE_JSON_RECORD_CODEC(Tool);

// Carries the details that belong to one sort of provider. Nothing forces exactly one part to be
// set: none, several or all four can be present, so a reader must test each. Each part has
// kOmitEmpty; giving a new one the flag too leaves the encoding of existing contracts unchanged.
struct Extension {
  Ref ref;
  std::optional<Video> video;
  std::optional<ModelAPI> model_api;
  std::optional<Agent> agent;
  std::optional<Tool> tool;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Extension;
    return pcj::Fields(pcj::Field("ref", &R::ref), pcj::Field("video", &R::video, pcj::kOmitEmpty),
                       pcj::Field("model_api", &R::model_api, pcj::kOmitEmpty),
                       pcj::Field("agent", &R::agent, pcj::kOmitEmpty),
                       pcj::Field("tool", &R::tool, pcj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Extension);

// One thing the provider can do. The schemas appear twice, as versioned references and as inline
// JSON, and nothing here checks that the two agree.
struct Operation {
  Ref ref;
  std::string capability_code;
  Ref input_schema_ref, output_schema_ref;
  base::json::RawJson input_schema, output_schema;
  List<Parameter> parameters;
  // The only list in this record with kOmitEmpty; the others are written as null when absent.
  List<Rule> rules;
  List<std::string> prerequisites, required_observations, unsupported;
  Behavior behavior;
  Extension extension;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Operation;
    return pcj::Fields(
        pcj::Field("ref", &R::ref), pcj::Field("capability_code", &R::capability_code),
        pcj::Field("input_schema_ref", &R::input_schema_ref),
        pcj::Field("output_schema_ref", &R::output_schema_ref), pcj::Field("input_schema", &R::input_schema),
        pcj::Field("output_schema", &R::output_schema), pcj::Field("parameters", &R::parameters),
        pcj::Field("rules", &R::rules, pcj::kOmitEmpty), pcj::Field("prerequisites", &R::prerequisites),
        pcj::Field("required_observations", &R::required_observations),
        pcj::Field("unsupported", &R::unsupported), pcj::Field("behavior", &R::behavior),
        pcj::Field("extension", &R::extension), pcj::Field("source", &R::source));
  }
};
BASE_JSON_RECORD_CODEC(Operation);

// One movement of data between two named places. The names are free text, so flows connect only
// where the spelling matches.
struct DataFlow {
  std::string from, to;
  List<std::string> data;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("from", &DataFlow::from), pcj::Field("to", &DataFlow::to),
                       pcj::Field("data", &DataFlow::data));
  }
};
BASE_JSON_RECORD_CODEC(DataFlow);

// Where data goes and what may be done with it. Apart from training, which is a Support, each
// entry is a Fact, so every statement can name its own source.
struct DataPolicy {
  Fact<std::string> invocation_location, inference_location;
  Fact<std::vector<DataFlow>> flows;
  Fact<std::string> retention, deletion;
  Support training;
  Fact<std::string> license;
  Fact<std::vector<std::string>> allowed_uses;
  Fact<std::string> output_rights;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = DataPolicy;
    return pcj::Fields(pcj::Field("invocation_location", &R::invocation_location),
                       pcj::Field("inference_location", &R::inference_location),
                       pcj::Field("flows", &R::flows), pcj::Field("retention", &R::retention),
                       pcj::Field("deletion", &R::deletion), pcj::Field("training", &R::training),
                       pcj::Field("license", &R::license), pcj::Field("allowed_uses", &R::allowed_uses),
                       pcj::Field("output_rights", &R::output_rights));
  }
};
BASE_JSON_RECORD_CODEC(DataPolicy);

// What the provider is, apart from any installation of it. It embeds its operations in full,
// whereas Deployment refers back by Ref and by operation name.
struct Definition {
  Ref ref;
  std::string name;
  Fact<std::string> vendor;
  std::string implementation_kind;
  Ref implementation;
  // A Fact, since a provider may have no model to name; implementation and adapter are plain
  // references and are always written.
  Fact<Ref> model;
  Ref adapter;
  std::string lifecycle;
  Source source;
  List<Operation> operations;
  DataPolicy data;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Definition;
    return pcj::Fields(pcj::Field("ref", &R::ref), pcj::Field("name", &R::name),
                       pcj::Field("vendor", &R::vendor),
                       pcj::Field("implementation_kind", &R::implementation_kind),
                       pcj::Field("implementation", &R::implementation), pcj::Field("model", &R::model),
                       pcj::Field("adapter", &R::adapter), pcj::Field("lifecycle", &R::lifecycle),
                       pcj::Field("source", &R::source), pcj::Field("operations", &R::operations),
                       pcj::Field("data", &R::data));
  }
};
BASE_JSON_RECORD_CODEC(Definition);

// A bound set by the deployment for one parameter of one operation. Both are named by plain
// strings, while an Operation is identified by id and version, so the link does not say which
// version is meant.
struct Limit {
  std::string operation, parameter;
  Range range;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("operation", &Limit::operation), pcj::Field("parameter", &Limit::parameter),
                       pcj::Field("range", &Limit::range), pcj::Field("source", &Limit::source));
  }
};
BASE_JSON_RECORD_CODEC(Limit);

// A value set by the deployment, separate from the default_value in Parameter. Nothing here ranks
// the two or checks this one against a Limit.
struct Default {
  std::string operation, parameter;
  base::json::RawJson value;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("operation", &Default::operation),
                       pcj::Field("parameter", &Default::parameter), pcj::Field("value", &Default::value),
                       pcj::Field("source", &Default::source));
  }
};
BASE_JSON_RECORD_CODEC(Default);

// The version is text with no stated order; "1.10" sorts before "1.9" as a string. A default-built
// entry is not required.
struct Dependency {
  std::string name, version;
  bool required = false;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    return pcj::Fields(pcj::Field("name", &Dependency::name), pcj::Field("version", &Dependency::version),
                       pcj::Field("required", &Dependency::required));
  }
};
BASE_JSON_RECORD_CODEC(Dependency);

// How one installation uses the definition: the target, the enabled operations and its own limits,
// defaults and quotas.
struct Deployment {
  // False by default, so a deployment built in code stays disabled until it is switched on.
  bool enabled = false;
  // The key "definition" holds only an id and version here, but the whole Definition in Contract.
  // Nothing enforces that the two name the same one, so change both together.
  Ref ref, definition;
  std::string target_id;
  // An absent list is written as null and an empty one as [], so "not stated" and "none enabled"
  // stay distinct.
  List<std::string> enabled_operations;
  List<Limit> limits;
  List<Default> defaults;
  List<NamedQuantity> quotas;
  List<Dependency> dependencies;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Deployment;
    return pcj::Fields(pcj::Field("enabled", &R::enabled), pcj::Field("ref", &R::ref),
                       pcj::Field("definition", &R::definition), pcj::Field("target_id", &R::target_id),
                       pcj::Field("enabled_operations", &R::enabled_operations),
                       pcj::Field("limits", &R::limits), pcj::Field("defaults", &R::defaults),
                       pcj::Field("quotas", &R::quotas), pcj::Field("dependencies", &R::dependencies),
                       pcj::Field("source", &R::source));
  }
};
BASE_JSON_RECORD_CODEC(Deployment);

// Records that one older field was carried into the contract. The old path is a list of strings,
// so a key that contains a dot stays distinct: ["a.b"] is not ["a","b"].
struct MigratedField {
  List<std::string> legacy_path;
  // The conversion is left out of the encoding when empty, while contract_field is written even
  // then.
  std::string contract_field, conversion;
  Source source;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = MigratedField;
    return pcj::Fields(
        pcj::Field("legacy_path", &R::legacy_path), pcj::Field("contract_field", &R::contract_field),
        pcj::Field("conversion", &R::conversion, pcj::kOmitEmpty), pcj::Field("source", &R::source));
  }
};
BASE_JSON_RECORD_CODEC(MigratedField);

// The root record, tying one definition to one deployment of it. The members are held by value, so
// copying a contract copies the whole tree and the copies share nothing.
struct Contract {
  // Empty unless filled in; neither this record nor its field list sets or checks it.
  std::string schema;
  Definition definition;
  Deployment deployment;
  // Left out when absent, so a contract without migrated fields encodes with just the other three
  // keys.
  List<MigratedField> migrated_fields;
  static constexpr auto JsonFields() {
    namespace pcj = base::json;
    using R = Contract;
    return pcj::Fields(pcj::Field("schema", &R::schema), pcj::Field("definition", &R::definition),
                       pcj::Field("deployment", &R::deployment),
                       pcj::Field("migrated_fields", &R::migrated_fields, pcj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Contract);

}  // namespace application::providercontract
