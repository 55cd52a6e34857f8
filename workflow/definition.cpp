/*
 * Decodes, encodes and compares workflow definitions and holds their closed sets of names. Digest
 * and PreparedDefinitionComparableJSON both reduce a definition to comparable text, but the digest
 * ignores where the definition is installed and the comparable JSON does not.
 */
#include "workflow/definition.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "workflow/contenthash.h"

namespace json = base::json;

namespace workflow {
namespace {

constexpr std::array<std::string_view, 15> kNodeTypes = {
    "start",          "end",      "condition",  "parallel_split", "parallel_join", "delay",
    "retry_boundary", "skill",    "capability", "harness_task",   "transform",     "user_input",
    "confirmation",   "approval", "result"};

constexpr std::array<std::string_view, 10> kConditionOps = {"eq",  "ne",       "gt",     "gte", "lt",
                                                            "lte", "contains", "exists", "and", "or"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

bool IsValidNodeType(std::string_view type) { return Contains(kNodeTypes, type); }
bool IsValidConditionOp(std::string_view op) { return Contains(kConditionOps, op); }
// These three are also in kNodeTypes; a new interaction type has to be added in both places.
bool IsInteractionNodeType(std::string_view type) {
  return type == "user_input" || type == "confirmation" || type == "approval";
}

base::Result<Definition> DecodeDefinition(std::string_view json_text, json::Members members) {
  json::DecodeOptions options;
  options.members = members;
  options.read.max_depth = kMaxJsonDepth;
  auto def = json::Decode<Definition>(json_text, options);
  // Wraps the cause, so callers can test for one code and still see the detail.
  if (!def) return base::Fail(kDefinitionDecodeFailed, def.error());
  return def;
}

base::Result<std::string> EncodeDefinition(const Definition& def) { return json::Encode(def); }

base::Result<std::string> Digest(Definition def) {
  // A fresh map without the installation members; the caller's map is untouched since
  // def is our own copy.
  if (!def.metadata.empty()) {
    json::Object kept;
    for (const auto& m : def.metadata) {
      if (m.key != kMetadataPackageVersion && m.key != kMetadataInstallationInstanceCode) {
        kept.AppendUnique(m.key, m.value);
      }
    }
    // If only installation members were present, metadata is now empty and is omitted, giving the
    // same digest as a definition without metadata.
    def.metadata = std::move(kept);
  }
  return HashRecordJSON(def);
}

// Metadata stays in: two copies differing only in package version share a digest but compare as
// different here.
base::Result<std::string> PreparedDefinitionComparableJSON(Definition def) { return CanonicalJSON(def); }

}  // namespace workflow
