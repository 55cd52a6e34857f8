#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace {

bool navigationKey(std::string_view name) { return name == "start_url" || name == "target_origin"; }

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  std::string first = base::TrimSpace(base::FirstNonBlank(values));
  return first.empty() ? "unknown" : first;
}

// Trimming first changes nothing here: white space holds no brace.
base::Result<std::string_view> jsonObjectText(std::string_view message) {
  const auto open = message.find('{');
  const auto close = message.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail(kJSONObjectMissing);
  }
  return message.substr(open, close - open + 1);
}

std::string shortID(std::string_view text) { return base::HexEncode(base::Sha256(text).substr(0, 8)); }

std::vector<std::string> webParameterNames(const base::json::Object& parameters) {
  std::vector<std::string> names;
  for (const auto& member : parameters.members()) {
    std::string name = base::TrimSpace(member.key);
    if (!name.empty() && !navigationKey(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool webParameterExists(const base::json::Object& parameters, std::string_view name) {
  const std::string trimmed = base::TrimSpace(name);
  return !trimmed.empty() && !navigationKey(trimmed) && parameters.Find(trimmed) != nullptr;
}

base::Result<std::vector<webParameterDefinition>> decodeWebParameterDefinitions(
    const base::json::Value* value) {
  if (!value || value->IsNull()) return base::Fail(kParameterDefinitionsRequired);
  std::vector<webParameterDefinition> definitions;
  if (auto st = base::json::FromValue(*value, definitions); !st) return base::Fail(st.error());
  return definitions;
}

base::Status validateWebParameterDefinitions(const base::json::Object& parameters,
                                             const std::vector<webParameterDefinition>& definitions) {
  const std::vector<std::string> names = webParameterNames(parameters);
  if (definitions.size() != names.size()) return base::Fail(kParameterDefinitionsIncomplete);
  std::set<std::string> seen;
  for (const webParameterDefinition& d : definitions) {
    const std::string name = base::TrimSpace(d.Name);
    if (name.empty() || base::TrimSpace(d.Description).empty() ||
        base::CodePointCount(d.Description) > kMaxParameterDescription || !seen.insert(name).second ||
        !webParameterExists(parameters, name)) {
      return base::Fail(kParameterDefinitionInvalid);
    }
  }
  for (const std::string& name : names) {
    if (!seen.contains(name)) return base::Fail(kParameterDefinitionsIncomplete);
  }
  return base::Ok();
}

std::vector<webParameterDefinition> safeWebParameterCatalog(
    const base::json::Object& parameters, const std::vector<webParameterDefinition>& definitions) {
  const std::vector<std::string> names = webParameterNames(parameters);
  std::vector<webParameterDefinition> catalog;
  for (const webParameterDefinition& d : definitions) {
    std::string name = base::TrimSpace(d.Name);
    if (!std::binary_search(names.begin(), names.end(), name)) continue;
    catalog.push_back({.Name = std::move(name), .Description = base::TrimSpace(d.Description)});
  }
  std::stable_sort(
      catalog.begin(), catalog.end(),
      [](const webParameterDefinition& a, const webParameterDefinition& b) { return a.Name < b.Name; });
  return catalog;
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
