/*
 * Reads a schema text into an object and then interprets it directly against a value, with no
 * compiled form in between. Normalising and output checking share one recursive walk, Apply, which
 * stops at the first failure and reports it as a code plus a dotted member path. Normalising hands
 * Apply a private copy and lets it add defaults; output checking runs the same walk with that
 * switched off. The path queries at the end look at the schema alone and never see a value.
 */
#include "workflow/schema.h"

#include <cmath>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "workflow/definition.h"
#include "workflow/evaluate.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// "integer" is decided by value, not by spelling: 3 and 3.0 pass, 3.5 fails.
bool KindNamed(std::string_view name, const Value& v) {
  if (name == "object") return v.IsObject();
  if (name == "array") return v.IsArray();
  if (name == "string") return v.IsString();
  if (name == "boolean") return v.IsBool();
  if (name == "null") return v.IsNull();
  if (name == "number") return v.IsNumber();
  if (name == "integer") {
    if (!v.IsNumber()) return false;
    const double d = v.AsNumber().AsDouble();
    // trunc leaves an infinity equal to itself, so without isfinite an infinite number would pass
    // as an integer.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;  // an unknown name admits nothing
}

// A type keyword that names nothing imposes nothing: absent, a number such as 5, or a list without
// a single string all admit the value.
bool TypeAdmits(const Value* type, const Value& v) {
  if (!type) return true;
  if (const std::string* name = type->IfString()) return KindNamed(*name, v);
  if (const Array* names = type->IfArray()) {
    // Separates a list that holds no names from one whose names all failed. [5,true] leaves this
    // false and admits everything; ["unicorn",5] sets it and refuses every value.
    bool any_name = false;
    for (const auto& n : *names) {
      if (const std::string* name = n.IfString()) {
        any_name = true;
        if (KindNamed(*name, v)) return true;
      }
    }
    return !any_name;
  }
  return true;
}

// Extends an error path by one level: "workflow.input" and "title" give "workflow.input.title".
std::string Join(std::string_view path, std::string_view name) {
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

// Checks one member's own type and size limits. Its nested members are left to Apply, which
// descends only after this has passed.
base::Status CheckValue(const Value& v, const Object& member_schema, const std::string& path) {
  // Null passes before the type is looked at, so a member typed "string" may hold null, and an
  // unknown type name refuses everything except null.
  if (v.IsNull()) return base::Ok();
  if (!TypeAdmits(member_schema.Find("type"), v)) {
    return base::Fail(kSchemaTypeInvalid, base::Error(path));
  }
  if (const std::string* s = v.IfString()) {
    const auto* min = member_schema.FindNumber("minLength");
    // Length counts code points, not bytes, so "é" has length 1. The comparison is made in
    // floating point, which lets a fractional limit work: 2.5 refuses a length of 2 and accepts 3.
    if (min && min->AsDouble() > static_cast<double>(base::CodePointCount(*s))) {
      return base::Fail(kSchemaMinLength, base::Error(path));
    }
  }
  if (const Array* a = v.IfArray()) {
    const auto* min = member_schema.FindNumber("minItems");
    if (min && min->AsDouble() > static_cast<double>(a->size())) {
      return base::Fail(kSchemaMinItems, base::Error(path));
    }
  }
  return base::Ok();
}

// Presence alone counts here, so a member holding null satisfies the list. Names are compared
// through Contains on the exact text, and entries that are empty or not strings are skipped.
base::Status CheckRequired(const Object& obj, const Object& schema, std::string_view path) {
  const Array* required = schema.FindArray("required");
  if (!required) return base::Ok();
  for (const auto& r : *required) {
    const std::string* name = r.IfString();
    if (!name || name->empty()) continue;
    if (!obj.Contains(*name)) return base::Fail(kSchemaRequired, base::Error(Join(path, *name)));
  }
  return base::Ok();
}

// Decides whether an allOf rule fires. All recognised conditions must hold together; an absent,
// empty or non-object condition never fires, while a non-empty one with neither required nor
// properties always does.
bool IfMatches(const Value& if_value, const Object& obj) {
  const Object* cond = if_value.IfObject();
  if (!cond || cond->empty()) return false;
  if (const Array* required = cond->FindArray("required")) {
    for (const auto& r : *required) {
      const std::string* name = r.IfString();
      if (name && !name->empty() && !obj.Contains(*name)) return false;
    }
  }
  if (const Object* props = cond->FindObject("properties")) {
    for (const auto& p : *props) {
      const Object* member_schema = p.value.IfObject();
      if (!member_schema) continue;
      const Value* expected = member_schema->Find("const");
      if (!expected) continue;
      const Value* actual = obj.Find(p.key);
      // Comparing display texts makes the string "1" equal to the number 1. A member that is
      // absent never matches a const, so the rule stays silent for it.
      if (!actual || DisplayText(*actual) != DisplayText(*expected)) return false;
    }
  }
  return true;
}

// Walks obj against schema; with_defaults fills in missing members that have one (the
// object is then our own copy). depth follows the schema's nesting.
base::Status Apply(Object& obj, const Object& schema, const std::string& path, bool with_defaults,
                   size_t depth) {
  // A then branch also counts as a level, although it stays on the same object and path, so chains
  // of nested rules are bounded too.
  if (depth > kMaxJsonDepth) return base::Fail(base::json::kTooDeep);
  if (const Object* props = schema.FindObject("properties")) {
    for (const auto& p : *props) {
      const Object* member_schema = p.value.IfObject();
      if (!member_schema) continue;
      // Filling comes before the lookup below, so a default goes through the same checks as a
      // supplied value and v is found after obj has grown. A present null is kept, because
      // Contains already sees it.
      if (with_defaults && !obj.Contains(p.key)) {
        if (const Value* def = member_schema->Find("default")) obj.AppendUnique(p.key, *def);
      }
      Value* v = obj.Find(p.key);
      if (!v) continue;
      const std::string member_path = Join(path, p.key);
      if (auto st = CheckValue(*v, *member_schema, member_path); !st) return st;
      // A default that is itself an object is entered as well, so its inner members receive their
      // own defaults.
      if (Object* nested = v->IfObject()) {
        if (auto st = Apply(*nested, *member_schema, member_path, with_defaults, depth + 1); !st) return st;
      }
    }
  }
  // Runs after the loop so that defaults can satisfy required; the price is that a bad listed
  // member is reported ahead of a missing one.
  if (auto st = CheckRequired(obj, schema, path); !st) return st;
  // Rules run last and in order, against the object as it now stands. A default filled in above,
  // or by an earlier then branch, can therefore make a later rule fire.
  if (const Array* rules = schema.FindArray("allOf")) {
    for (const auto& rule : *rules) {
      const Object* r = rule.IfObject();
      if (!r) continue;
      const Value* if_value = r->Find("if");
      if (!if_value || !IfMatches(*if_value, obj)) continue;
      const Object* then = r->FindObject("then");
      if (!then) continue;
      if (auto st = Apply(obj, *then, path, with_defaults, depth + 1); !st) return st;
    }
  }
  return base::Ok();
}

// The deep copy normalisation works on: written as JSON and read back, so every number
// is a 64-bit float; a value that cannot be written is used as it is.
Object DeepCopy(const Object& in) {
  auto bytes = base::json::Write(Value(in));
  if (!bytes) return in;
  base::json::ReadOptions options;
  options.max_depth = kMaxJsonDepth;
  auto back = base::json::Read(*bytes, options);
  if (!back || !back->IsObject()) return in;
  // Moves the object out of the parse result, which is local and dies here, instead of copying the
  // tree again.
  return std::move(back->AsObject());
}

// The member schema named name under schema's properties, or null.
const Value* PropertySchema(const Value* schema, std::string_view name) {
  // Accepting null and non-objects lets callers walk level by level without testing each step.
  const Object* obj = schema ? schema->IfObject() : nullptr;
  const Object* props = obj ? obj->FindObject("properties") : nullptr;
  return props ? props->Find(name) : nullptr;
}

}  // namespace

std::optional<Object> ReadSchemaObject(std::string_view raw) {
  base::json::ReadOptions options;
  options.max_depth = kMaxJsonDepth;
  auto v = base::json::Read(raw, options);
  if (!v) return std::nullopt;
  // A literal null counts as a schema that imposes nothing, which keeps it distinct from text that
  // fails to parse.
  if (v->IsNull()) return Object();
  if (!v->IsObject()) return std::nullopt;
  return std::move(v->AsObject());
}

base::Result<Object> NormalizeInput(std::string_view raw, const Object* input) {
  if (raw.empty()) return input ? DeepCopy(*input) : Object();
  auto schema = ReadSchemaObject(raw);
  if (!schema) return base::Fail(kInputSchemaInvalid);
  return NormalizeObject(&*schema, input, kPathWorkflowInput);
}

base::Result<Object> NormalizeObject(const Object* schema, const Object* input, std::string_view path) {
  // The copy is made even without a schema, so both routes give the caller numbers in the same
  // form.
  Object copy = input ? DeepCopy(*input) : Object();
  if (!schema) return copy;
  // Depth starts at 1 for the root schema. A failure discards the partly filled copy along with
  // the return.
  if (auto st = Apply(copy, *schema, std::string(path), true, 1); !st) return std::unexpected(st.error());
  return copy;
}

base::Status ValidateOutput(std::string_view raw, const Object* output) {
  if (raw.empty()) return base::Ok();
  auto schema = ReadSchemaObject(raw);
  if (!schema) return base::Fail(kOutputSchemaInvalid);
  // Checking without defaults never changes the object; Apply takes a mutable one only
  // because normalisation shares it.
  Object empty;
  // A null output is checked as an empty object, so it fails only where something is required.
  Object& target = output ? const_cast<Object&>(*output) : empty;
  return Apply(target, *schema, std::string(kPathNodeOutput), false, 1);
}

bool SchemaPathGuaranteed(std::string_view raw, const std::vector<std::string>& path) {
  // An empty path or an empty text answers true before any parsing; SchemaMapPathDeclaredRaw
  // answers false for an empty text with a non-empty path.
  if (path.empty() || raw.empty()) return true;
  auto schema = ReadSchemaObject(raw);
  if (!schema) return false;
  return SchemaPathGuaranteed(*schema, path);
}

bool SchemaPathGuaranteed(const Object& schema, const std::vector<std::string>& path) {
  const Object* current = &schema;
  for (const auto& name : path) {
    const Object* props = current ? current->FindObject("properties") : nullptr;
    const Value* member = props ? props->Find(name) : nullptr;
    if (!member) return false;
    bool listed = false;
    // The list is read from the parent, so this must come before current moves down to the member.
    // allOf rules are not consulted: a member required only by a then branch is not guaranteed.
    if (const Array* required = current->FindArray("required")) {
      for (const auto& r : *required) {
        const std::string* s = r.IfString();
        if (s && base::EqualFold(*s, name)) {
          listed = true;
          break;
        }
      }
    }
    current = member->IfObject();  // a non-object member schema has no properties
    // Being required is the parent's statement, a default the member's own. With current null
    // after a schema such as true, only the required list can carry this level, and any further
    // name fails at the lookup above.
    if (!listed && !(current && current->Contains("default"))) return false;
  }
  return true;
}

bool SchemaMapPathDeclared(const Value* schema, const std::vector<std::string>& path) {
  if (path.empty()) return true;
  const Value* current = schema;
  for (const auto& name : path) {
    // Each step descends through properties only, whatever required or default say. A null result
    // ends the walk, since nothing can be declared beneath an undeclared name.
    current = PropertySchema(current, name);
    if (!current) return false;
  }
  return true;
}

bool SchemaMapPathDeclaredRaw(std::string_view raw, const std::vector<std::string>& path) {
  if (path.empty()) return true;
  if (raw.empty()) return false;
  auto schema = ReadSchemaObject(raw);
  if (!schema) return false;
  Value root(std::move(*schema));
  return SchemaMapPathDeclared(&root, path);
}

}  // namespace workflow
