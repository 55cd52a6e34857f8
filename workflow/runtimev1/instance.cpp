#include "workflow/runtimev1/instance.h"

#include <utility>

#include "base/crypto.h"
#include "base/text.h"

namespace workflow::runtimev1 {

bool IsTerminalInstanceStatus(std::string_view status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCanceled ||
         status == kStatusTimedOut || status == kStatusUnknown;
}

base::Status ValidateIdentity(std::string_view enterprise_code, std::string_view user_id) {
  if (base::IsBlank(enterprise_code)) return base::Fail(kEnterpriseCodeRequired);
  if (base::IsBlank(user_id)) return base::Fail(kUserIDRequired);
  return {};
}

std::string RuntimeKey(std::string_view enterprise_code, std::string_view id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(id);
  return key;
}

void SortInstances(std::vector<InstanceRecord>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && items[j].started_at.After(items[j - 1].started_at); --j) {
      std::swap(items[j], items[j - 1]);
    }
  }
}

std::string JournalKey(std::string_view enterprise_code, std::string_view instance_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key.append(instance_id);
  return key;
}

std::string DefinitionKey(std::string_view enterprise_code, std::string_view user_id,
                          std::string_view workflow_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(user_id);
  key.push_back('\0');
  key += base::TrimSpace(workflow_id);
  return key;
}

base::Result<std::string> NewID(std::string_view prefix) {
  auto hex = base::RandomHex(12);
  if (!hex) return base::Fail(hex.error());
  std::string id(prefix);
  id.push_back('_');
  id += *hex;
  return id;
}

base::Result<std::string> NewIDIfEmpty(std::string_view value, std::string_view prefix) {
  std::string trimmed = base::TrimSpace(value);
  if (!trimmed.empty()) return trimmed;
  return NewID(prefix);
}

}  // namespace workflow::runtimev1
