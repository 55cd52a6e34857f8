// Small helpers shared by the start and execution contract checks of this module:
// reading a node's config text, measuring a value's JSON size, exact list tests.
//   std::string cap = workflow::ConfigString(node, "capability_ref");
//   auto size = workflow::JsonSize(business_input);   // nullopt when it cannot be written
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/definition.h"

namespace workflow {

// The config member as a string; a missing or non-string value is "".
std::string ConfigString(const Node& node, std::string_view key);
// The metadata member as a string; a missing or non-string value is "".
std::string MetadataString(const Definition& def, std::string_view key);

// Length of the record form (sorted keys, HTML-safe escapes); nullopt when the value
// cannot be written.
template <class T>
std::optional<size_t> JsonSize(const T& value) {
  auto bytes = base::json::Encode(value);
  if (!bytes) return std::nullopt;
  return bytes->size();
}

// Well-formed JSON text (exactly one value, white space around it allowed).
bool IsWellFormedJSON(std::string_view text);

}  // namespace workflow
