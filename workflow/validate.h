// Full validation of a workflow definition: identity members, nodes and their settings,
// edges and conditions, graph shape (one start, reachable ends, no cycles), references in
// node inputs and the schemas carried. Every problem becomes an issue; the list is sorted
// by path, then code. Called before starts, installs, state-file loads and publishing.
//   auto result = workflow::Validate(def);
//   if (!result.valid) return ValidationError(result);   // issues[i].code, .path, .message
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/definition.h"

namespace workflow {

struct ValidationIssue {
  std::string code{}, path{}, message{};
  bool operator==(const ValidationIssue&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ValidationIssue;
    return json::Fields(json::Field("code", &R::code), json::Field("path", &R::path),
                        json::Field("message", &R::message));
  }
};
BASE_JSON_RECORD_CODEC(ValidationIssue);

struct ValidationResult {
  bool valid = true;
  std::vector<ValidationIssue> issues{};  // written [] when there is none
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ValidationResult;
    return json::Fields(json::Field("valid", &R::valid), json::Field("issues", &R::issues));
  }
};
BASE_JSON_RECORD_CODEC(ValidationResult);

// Never fails and never changes the definition.
ValidationResult Validate(const Definition& def);

// Validate, keeping only the issues that make a draft malformed (in the same order).
ValidationResult ValidateDraft(const Definition& def);

}  // namespace workflow
