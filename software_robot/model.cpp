#include "software_robot/model.h"

#include "workflow/contenthash.h"

namespace json = base::json;

namespace software_robot {

namespace {

// Definitions keep their lists in the order given: state order decides ties in
// recognition and step order is the operation, so nothing is re-sorted before hashing.
const workflow::ContentHashRule<Definition> kDefinitionHash{
    .hash = [](Definition& d) -> std::string& { return d.content_hash; }};

}  // namespace

base::Result<std::string> EncodeDefinition(const Definition& definition) { return json::Encode(definition); }

base::Result<std::string> DefinitionContentHash(const Definition& definition) {
  // An unsealed definition is already in the hashed form; only a sealed one needs the
  // copy with its hash emptied.
  if (definition.content_hash.empty()) return workflow::HashRecordJSON(definition);
  return workflow::ComputeContentHash(definition, kDefinitionHash);
}

}  // namespace software_robot
