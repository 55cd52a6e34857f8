// The web proposal compiler: the receipts of a finished web authoring run become, with
// no model involved, a candidate robot definition: two states, one element per action
// plus the page and the success evidence, one transition per action, one operation that
// replays them in order, and one inference per compiled item citing its receipt.
//   auto proposal = compileWebProposal(definitions, *collector.Receipts(), request);
//   if (!proposal) ...;   // only kWebReceiptsIncomplete
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/error.h"
#include "base/json/value.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kWebReceiptsIncomplete = "software_robot_web_receipts_incomplete";

inline constexpr std::string_view kStateActive = "state_active";
inline constexpr std::string_view kStateDone = "state_done";
inline constexpr std::string_view kPageBodyElement = "page_body";
inline constexpr std::string_view kExecuteOperation = "execute";

// One element from a receipt's target hint (null: no hint). Only text hint values count,
// each trimmed; a field label that comes out "unknown" is left out.
software_robot::Element webReceiptElementWithHint(std::string_view element_id, std::string_view state_id,
                                                  std::string_view selector,
                                                  const base::json::Object* target_hint,
                                                  std::string_view parameter_name);

// Deterministic: the same receipts and request always give the same proposal. Only
// succeeded receipts with a non-blank hint selector count; at least one action and a
// final assertion with a receipt reference are needed, else kWebReceiptsIncomplete.
// The definition carries no content hash; the caller validates it.
[[nodiscard]] base::Result<software_robot::CompilerProposal> compileWebProposal(
    const std::vector<webParameterDefinition>& definitions,
    const std::vector<software_robot::ExecutedToolReceipt>& receipts,
    const software_robot::AuthoringRequest& request);

}  // namespace apps::marrowfin::domain::software_robot_authoring
