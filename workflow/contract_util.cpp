/*
 * Looks up optional text settings, giving "" when there is none, and tests JSON text.
 */
#include "workflow/contract_util.h"

#include "base/json/reader.h"

namespace workflow {

std::string ConfigString(const Node& node, std::string_view key) {
  const std::string* s = node.config.FindString(key);
  return s ? *s : std::string();
}

std::string MetadataString(const Definition& def, std::string_view key) {
  const std::string* s = def.metadata.FindString(key);
  return s ? *s : std::string();
}

bool IsWellFormedJSON(std::string_view text) {
  // Text nested deeper than 512 levels counts as not well formed, whatever its syntax.
  return base::json::Read(text, {.max_depth = kMaxJsonDepth}).has_value();
}

}  // namespace workflow
