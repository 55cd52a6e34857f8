/*
 * Finds "$" references in JSON templates and replaces them with data from a DataContext.
 * ParseReference splits the text into root, node id and path, WalkReference follows that path
 * through the context, and Resolve rebuilds a template around the values found. WalkReferences
 * goes over a template without any context and hands each required reference to a visitor. Both
 * recursions start at depth 1 and fail beyond kMaxJsonDepth.
 */
#include "workflow/reference.h"

#include <re2/re2.h>

#include "base/json/reader.h"
#include "base/text.h"
#include "workflow/definition.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Compiled once, on first use. Accepts, for example, "$workflow.input", "$workflow.context.user"
// and "$node.n1.result.items"; a node or interaction id must be followed by "result".
const re2::RE2& ReferencePattern() {
  static const re2::RE2 pattern(
      R"(^\$(workflow\.(input|context)|node\.[A-Za-z0-9_-]+\.result|interaction\.[A-Za-z0-9_-]+\.result)(\.[A-Za-z0-9_-]+)*$)");
  return pattern;
}

// An error whose text is prefix followed by the inner error's text; the chain is not
// kept because the text is what callers compare.
base::Error Nest(std::string prefix, const base::Error& inner) { return base::Error(prefix + inner.text()); }

base::Error TooDeep() { return base::Error(std::string(base::json::kTooDeep)); }

// Has three outcomes: a value, an error, or an empty optional, which tells the caller to leave the
// member or element out.
base::Result<std::optional<Value>> Resolve(const Value& value, const DataContext& context, size_t depth) {
  if (depth > kMaxJsonDepth) return std::unexpected(TooDeep());
  if (const Object* obj = value.IfObject()) {
    // The optional form counts only when it is the object's sole member; with other keys beside
    // it, the object is resolved like any other.
    if (obj->size() == 1 && obj->begin()->key == kOptionalRefMember) {
      const std::string* text = obj->begin()->value.IfString();
      if (!text) return base::Fail(kOptionalReferenceInvalid);
      auto ref = ParseReference(*text);
      if (!ref) return base::Fail(kOptionalReferenceInvalid);
      auto walked = WalkReference(*ref, context);
      if (walked) return std::optional<Value>(std::move(*walked));
      // Only a missing path becomes "absent". A path that runs through a non-object is still an
      // error, even for an optional reference.
      if (walked.error().code() == kReferencePathMissing) return std::optional<Value>();
      return std::unexpected(walked.error());
    }
    Object out;
    out.reserve(obj->size());
    for (const auto& m : *obj) {
      auto r = Resolve(m.value, context, depth + 1);
      // Each level puts its own key or index in front, so a failure in the third element of "a"
      // reads "a: [2]: " and then the cause.
      if (!r) return std::unexpected(Nest(m.key + ": ", r.error()));
      if (*r) out.AppendUnique(m.key, std::move(**r));
    }
    return std::optional<Value>(Value(std::move(out)));
  }
  if (const Array* arr = value.IfArray()) {
    Array out;
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      auto r = Resolve((*arr)[i], context, depth + 1);
      if (!r) return std::unexpected(Nest("[" + std::to_string(i) + "]: ", r.error()));
      // An absent element closes the gap: of three elements with the middle one absent, two
      // remain. Indexes in error texts are those of the template.
      if (*r) out.push_back(std::move(**r));
    }
    return std::optional<Value>(Value(std::move(out)));
  }
  if (const std::string* s = value.IfString()) {
    const std::string trimmed = base::TrimSpace(*s);
    // Text not starting with "$" is returned with its spaces kept. "cost $5" stays literal, but
    // "$5" is taken for a reference and fails to parse.
    if (trimmed.empty() || trimmed[0] != '$') return std::optional<Value>(value);
    auto ref = ParseReference(*s);
    if (!ref) return std::unexpected(ref.error());
    auto walked = WalkReference(*ref, context);
    if (!walked) return std::unexpected(walked.error());
    // The value found is not resolved again, so text in the data that begins with "$" stays as it
    // is.
    return std::optional<Value>(std::move(*walked));
  }
  return std::optional<Value>(value);
}

base::Status Walk(const Value& value, const ReferenceVisitor& visit, size_t depth);

base::Status WalkObject(const Object& obj, const ReferenceVisitor& visit, size_t depth) {
  if (depth > kMaxJsonDepth) return base::Fail(TooDeep());
  for (const auto& m : obj) {
    // Optional references, and whatever lies under that key, are not shown to the visitor.
    if (m.key == kOptionalRefMember) continue;
    if (auto st = Walk(m.value, visit, depth + 1); !st) return st;
  }
  return base::Ok();
}

base::Status Walk(const Value& value, const ReferenceVisitor& visit, size_t depth) {
  if (depth > kMaxJsonDepth) return base::Fail(TooDeep());
  if (const std::string* s = value.IfString()) {
    const std::string trimmed = base::TrimSpace(*s);
    // The visitor gets the text untrimmed, and its first failure ends the walk.
    if (!trimmed.empty() && trimmed[0] == '$') return visit(*s);
    return base::Ok();
  }
  if (const Object* obj = value.IfObject()) return WalkObject(*obj, visit, depth);
  if (const Array* arr = value.IfArray()) {
    for (const auto& v : *arr) {
      if (auto st = Walk(v, visit, depth + 1); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

// "$node.n1.result.items" gives root "node", node_id "n1" and path ["items"]; "$workflow.input.a"
// gives root "workflow.input" and path ["a"].
base::Result<Reference> ParseReference(std::string_view value) {
  std::string trimmed = base::TrimSpace(value);
  // The full match guarantees at least two parts for a workflow root and three for the others,
  // which the fixed indexes and iterator offsets below rely on.
  if (!re2::RE2::FullMatch(trimmed, ReferencePattern())) return base::Fail(kReferenceInvalid);
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(trimmed).substr(1);
  for (size_t start = 0;;) {
    const size_t dot = rest.find('.', start);
    parts.emplace_back(
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Reference ref;
  if (parts[0] == "workflow") {
    ref.root = "workflow." + parts[1];
    ref.path.assign(parts.begin() + 2, parts.end());
  } else {
    ref.root = parts[0];
    ref.node_id = parts[1];
    ref.path.assign(parts.begin() + 3, parts.end());
  }
  // Moved only now because rest is a view into trimmed; the parts are copies and stay valid.
  ref.raw = std::move(trimmed);
  return ref;
}

base::Result<Value> WalkReference(const Reference& ref, const DataContext& context) {
  // Stands in for a node or interaction without a result: a path into it is reported as missing,
  // which an optional reference tolerates, and a reference without a path yields an empty object.
  static const Object kEmpty;
  const Object* base_object = nullptr;
  if (ref.root == kRootWorkflowInput) {
    base_object = &context.workflow_input;
  } else if (ref.root == kRootWorkflowContext) {
    base_object = &context.workflow_context;
  } else if (ref.root == kRootNode || ref.root == kRootInteraction) {
    const auto& results = ref.root == kRootNode ? context.node_results : context.interactions;
    auto it = results.find(ref.node_id);
    base_object = it == results.end() ? &kEmpty : &it->second;
  } else {
    return base::Fail(kReferenceRootInvalid);
  }
  if (ref.path.empty()) return Value(*base_object);
  const Object* current = base_object;
  const Value* found = nullptr;
  for (const auto& segment : ref.path) {
    // For path [a, b] the first round looks up a in the root object; the second needs a to be an
    // object before it looks up b. Arrays cannot be entered by index.
    if (found) {
      current = found->IfObject();
      if (!current) return base::Fail(kReferencePathNotObject, base::Error(ref.raw));
    }
    found = current->Find(segment);
    if (!found) return base::Fail(kReferencePathMissing, base::Error(ref.raw));
  }
  return *found;
}

base::Result<std::optional<Value>> ResolveValue(const Value& value, const DataContext& context) {
  return Resolve(value, context, 1);
}

base::Result<Object> ResolveInput(const Object& input, const DataContext& context) {
  // The template is walked as an object value; building that value copies it, which is
  // cheap next to the copy resolution makes anyway.
  auto r = Resolve(Value(input), context, 1);
  if (!r) return std::unexpected(r.error());
  // The input may itself be one optional reference, so the result can be absent or a non-object;
  // both are refused.
  if (!*r || !(*r)->IsObject()) return base::Fail(kInputMustBeObject);
  return std::move((*r)->AsObject());
}

base::Status WalkReferences(const Value& value, const ReferenceVisitor& visit) {
  return Walk(value, visit, 1);
}

// Enters at WalkObject with the same starting depth, so the object need not be copied into a Value
// first.
base::Status WalkReferences(const Object& value, const ReferenceVisitor& visit) {
  return WalkObject(value, visit, 1);
}

}  // namespace workflow
