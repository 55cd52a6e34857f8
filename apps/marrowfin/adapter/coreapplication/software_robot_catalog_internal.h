// Small readers shared by the catalogue's source files: trimmed first-of texts and
// typed metadata and argument lookups (a value of another JSON type counts as absent).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "software_robot/model.h"

namespace apps::marrowfin::adapter::coreapplication {
class Service;
}

namespace apps::marrowfin::adapter::coreapplication::catalog_internal {

// The first candidate that is not blank, trimmed; "" when all are blank.
std::string trimmedFirst(std::initializer_list<std::string_view> candidates);
const std::string* metaString(const software_robot::Definition& def, std::string_view key);
std::string metaTrimmed(const software_robot::Definition& def, std::string_view key);
std::string objString(const base::json::Object& o, std::string_view key);
// True only for the boolean true.
bool objFlag(const base::json::Object& o, std::string_view key);

// The sweep for one identity; true when it installed a changed definition (or could not
// list). When it returns false, listing holds the store's listing it worked on.
bool sweepConfiguredCapabilityContracts(Service& svc, const std::string& enterprise, const std::string& user,
                                        std::vector<software_robot::DefinitionSyncEnvelope>* listing);
// The catalogue answer's bytes for a listing: noise candidates deleted and left out, the
// rest grouped. "" when it cannot be encoded.
std::string softwareRobotCatalogAnswer(Service& svc, const std::string& enterprise, const std::string& user,
                                       std::vector<software_robot::DefinitionSyncEnvelope> listed,
                                       std::string sync_warning);

}  // namespace apps::marrowfin::adapter::coreapplication::catalog_internal
