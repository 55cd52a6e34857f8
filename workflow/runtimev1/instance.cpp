#include "workflow/runtimev1/instance.h"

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
