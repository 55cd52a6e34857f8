// Edge conditions: whether an edge counts as taken, evaluated by the coordinator against
// the instance's data context; and the display text of a value that "contains" and
// schema conditions compare.
//   auto taken = workflow::EvaluateCondition(edge.condition ? &*edge.condition : nullptr, ctx);
//   workflow::DisplayText(json::Value(1000000.0));   // "1e+06"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/definition.h"
#include "workflow/reference.h"

namespace workflow {

inline constexpr std::string_view kConditionNumericValuesRequired =
    "workflow_condition_numeric_values_required";
inline constexpr std::string_view kConditionOperatorInvalid = "workflow_condition_operator_invalid";

// A string is itself, a number its shortest form (exponent below 1e-4 and from 1e6 on),
// null "<nil>", an array "[a b]", an object "map[k:v]" with sorted keys.
std::string DisplayText(const base::json::Value& value);

// Deep equality of "eq": same kind; numbers by their 64-bit float value, strings byte
// for byte, arrays in order, objects as maps.
bool ConditionValuesEqual(const base::json::Value& a, const base::json::Value& b);

// No condition is true. Operands are resolved (left first) before the operator is looked
// at, so an operand error wins over an unknown operator. An optional operand whose path
// is missing counts as null.
[[nodiscard]] base::Result<bool> EvaluateCondition(const Condition* condition, const DataContext& context);

}  // namespace workflow
