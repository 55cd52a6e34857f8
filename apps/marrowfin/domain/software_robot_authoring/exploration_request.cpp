#include <cctype>
#include <optional>
#include <string>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace {

struct schemeAndHost {
  std::string scheme;  // lower case
  std::string host;    // with port
};

// Scheme and authority host of an absolute or relative URL; nullopt when it does not
// parse (an empty scheme before ":", a control character).
std::optional<schemeAndHost> parseSchemeAndHost(std::string_view s) {
  if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  schemeAndHost out;
  if (!s.empty() && s[0] == ':') return std::nullopt;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    std::size_t i = 1;
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    if (i < s.size() && s[i] == ':') {
      for (char c : s.substr(0, i))
        out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s = s.substr(i + 1);
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    std::string_view authority = s.substr(0, s.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    out.host = std::string(authority);
  }
  return out;
}

}  // namespace

base::Status validateSystemExplorationRequest(const systemExplorationRequest& r) {
  if (r.Schema != kSystemExplorationRequestSchema || r.ApplicationID != "lunari_software_robot" ||
      base::TrimSpace(r.TargetOrigin).empty() || base::TrimSpace(r.StartURL).empty() ||
      base::TrimSpace(r.TargetGrantID).empty() || base::TrimSpace(r.ExplorationScope).empty() ||
      !r.Parameters) {
    return base::Fail(kExplorationRequestInvalid);
  }
  const auto origin = parseSchemeAndHost(r.TargetOrigin);
  const auto start = parseSchemeAndHost(r.StartURL);
  if (!origin || !start || origin->scheme.empty() || origin->host.empty() ||
      start->scheme != origin->scheme || start->host != origin->host) {
    return base::Fail(kExplorationOriginInvalid);
  }
  if (r.MaximumSteps < 1 || r.MaximumSteps > kMaxExplorationLimit || r.MaximumStates < 1 ||
      r.MaximumStates > kMaxExplorationLimit) {
    return base::Fail(kExplorationLimitInvalid);
  }
  const std::vector<webParameterDefinition> none;
  if (!validateWebParameterDefinitions(*r.Parameters,
                                       r.ParameterDefinitions ? *r.ParameterDefinitions : none)) {
    return base::Fail(kExplorationParameterDefinitionsInvalid);
  }
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
