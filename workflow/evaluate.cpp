/*
 * Works out whether a condition holds for a given data context. EvaluateCondition starts the
 * recursive Evaluate, which walks nested and/or items and, at a leaf, resolves both operands
 * through Operand before applying the operator. The first error met ends the walk and is returned.
 * Equal serves the operators and the public ConditionValuesEqual, while DisplayText gives the text
 * that a string operand is searched for.
 */
#include "workflow/evaluate.h"

#include <algorithm>
#include <vector>

#include "base/json/compare.h"
#include "base/json/text_form.h"

namespace workflow {
namespace {

using base::json::Kind;
using base::json::Value;

// The data context holds numbers as 64-bit floats, so 1 and 1.0 are equal.
bool SameDouble(const base::json::Number& a, const base::json::Number& b) {
  return a.AsDouble() == b.AsDouble();
}

bool Equal(const Value& a, const Value& b) { return base::json::EqualBy(a, b, SameDouble, kMaxJsonDepth); }

base::Result<Value> Operand(const Value& v, const DataContext& context) {
  auto r = ResolveValue(v, context);
  if (!r) return std::unexpected(r.error());
  if (!*r) return Value();  // omitted optional operand
  return std::move(**r);
}

base::Result<bool> Evaluate(const Condition& c, const DataContext& context, size_t depth) {
  // The root counts as depth 1 and each and/or level adds one, so recursion is bounded even for a
  // condition built in memory.
  if (depth > kMaxJsonDepth) return base::Fail(base::json::kTooDeep);
  if (c.op == "and" || c.op == "or") {
    const bool is_and = c.op == "and";
    for (const auto& item : c.items) {
      auto r = Evaluate(item, context, depth + 1);
      if (!r) return r;
      // One test ends both operators early: a false item settles "and", a true one settles "or".
      // With no items the loop falls through to is_and, so an empty "and" is true and an empty
      // "or" false.
      if (*r != is_and) return !is_and;
    }
    return is_and;
  }
  auto left = Operand(c.left, context);
  if (!left) return std::unexpected(left.error());
  auto right = Operand(c.right, context);
  if (!right) return std::unexpected(right.error());
  const Value& l = *left;
  const Value& r = *right;
  if (c.op == "eq") return Equal(l, r);
  if (c.op == "ne") return !Equal(l, r);
  if (c.op == "gt" || c.op == "gte" || c.op == "lt" || c.op == "lte") {
    if (!l.IsNumber() || !r.IsNumber()) return base::Fail(kConditionNumericValuesRequired);
    const double a = l.AsNumber().AsDouble();
    const double b = r.AsNumber().AsDouble();
    if (c.op == "gt") return a > b;
    if (c.op == "gte") return a >= b;
    if (c.op == "lt") return a < b;
    return a <= b;
  }
  if (c.op == "contains") {
    if (const auto* arr = l.IfArray()) {
      for (const auto& e : *arr) {
        // Elements are compared by kind and value, so the string "1" is not found in [1].
        if (Equal(e, r)) return true;
      }
      return false;
    }
    // The right side is searched for as display text: the number 1000000 becomes 1e+06 and is not
    // found in the string "1000000".
    if (const auto* s = l.IfString()) return s->find(DisplayText(r)) != std::string::npos;
    return false;
  }
  // A missing path under a plain reference has already failed in Operand; an optional one arrives
  // here as null.
  if (c.op == "exists") return !l.IsNull();
  return base::Fail(kConditionOperatorInvalid);
}

}  // namespace

std::string DisplayText(const Value& value) {
  // Numbers of the workflow are 64-bit floats wherever they came from, so an integer
  // built in memory shows as the float it stands for (1000000 as 1e+06).
  switch (value.kind()) {
    case Kind::kNumber:
      return base::json::DefaultFloatText(value.AsNumber().AsDouble());
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : value.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        out += DisplayText(e);
      }
      return out + "]";
    }
    case Kind::kObject: {
      std::vector<const base::json::Member*> members;
      for (const auto& m : value.AsObject()) members.push_back(&m);
      // Sorting pointers leaves the caller's object in its own order and copies no members.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      std::string out = "map[";
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(' ');
        first = false;
        out += m->key + ":" + DisplayText(m->value);
      }
      return out + "]";
    }
    default:
      return base::json::DefaultText(value);
  }
}

bool ConditionValuesEqual(const Value& a, const Value& b) { return Equal(a, b); }

base::Result<bool> EvaluateCondition(const Condition* condition, const DataContext& context) {
  if (!condition) return true;
  return Evaluate(*condition, context, 1);
}

}  // namespace workflow
