// Shaping a query robot's extracted page data into its answer: the expected table is
// checked, the query's filters are applied to the extracted rows, and counts,
// completeness and how the filters ran are written so that a caller can tell a complete
// answer from one page of a longer list. A page without tables answers one summary row.
//   auto st = localcapability::FilterAndShapeQueryOutput(contract, input, &extracted);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/contract.h"
#include "apps/marrowfin/domain/localcapability/input.h"
#include "base/error.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kTableNotFound = "table_not_found";
inline constexpr std::string_view kTableSchemaMismatch = "table_schema_mismatch";
inline constexpr std::string_view kQueryFilterControlNotFound = "query_filter_control_not_found";

inline constexpr std::string_view kFilterModeNone = "none";
inline constexpr std::string_view kFilterModePageQuery = "page_query";
inline constexpr std::string_view kFilterModeExtractedScope = "extracted_scope";

// Filters and shapes extracted (nullptr: nothing was extracted) in place. On an error the
// data is left as it was.
[[nodiscard]] base::Status FilterAndShapeQueryOutput(const CapabilityContract& contract,
                                                     const NormalizedCapabilityInput& input,
                                                     base::json::Object* extracted);

// True when the row satisfies every filter (a blank wanted value always holds).
bool recordMatchesQueryFilters(const CapabilityContract& contract, const StringMap& filters,
                               const base::json::Object& row);

// Column headers as texts: a list of texts unchanged, other lists by their text forms.
std::vector<std::string> toStringSlice(const base::json::Value* value);

}  // namespace apps::marrowfin::domain::localcapability
