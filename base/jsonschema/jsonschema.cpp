/*
 * Compiles a JSON Schema (draft 4, 6, 7, 2019-09 or 2020-12) into a flat vector of nodes and
 * checks JSON values against it. CompileValue settles the draft, then Compiler indexes
 * identifiers, anchors and schema positions before it turns those positions into nodes that name
 * their subschemas and reference targets by index. Most draft differences are resolved there, so
 * Evaluator can walk the nodes with few questions about dialect. Schema::Impl owns the documents
 * as well as the nodes, because nodes point into the documents for enum and const values.
 * Evaluator holds the changing state of a single validation and passes annotations upwards for the
 * unevaluated keywords.
 */
#include "base/jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/compare.h"
#include "base/json/reader.h"
#include "base/jsonschema/decimal.h"
#include "base/jsonschema/uri.h"
#include "base/text.h"
#include "base/url.h"

namespace base::jsonschema {
namespace {

using base::json::Array;
using base::json::Kind;
using base::json::Object;
using base::json::Value;

// Deeper schemas and instances are refused: equality and hashing recurse per level.
constexpr size_t kMaxDepth = 512;
// Nested evaluations (subschemas and references) on one path; a dynamic reference can
// loop in ways no static check sees, and this keeps such a schema from exhausting the stack.
constexpr int kMaxEvalDepth = 2048;
// Documents a schema may pull in through the caller's document source.
constexpr size_t kMaxDocuments = 64;

// Bits, so that a "type" list fits one byte: ["string", "null"] becomes 32 | 1 = 33. A mask of 0
// means the schema does not restrict the type. Number and integer have separate bits; TypeMatches
// makes "number" accept integers too.
enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

// An unknown name gives nullopt rather than 0, because 0 in Node::types would silently mean "no
// restriction".
std::optional<uint8_t> TypeBitOf(std::string_view s) {
  if (s == "null") return kTypeNull;
  if (s == "boolean") return kTypeBoolean;
  if (s == "object") return kTypeObject;
  if (s == "array") return kTypeArray;
  if (s == "number") return kTypeNumber;
  if (s == "string") return kTypeString;
  if (s == "integer") return kTypeInteger;
  return std::nullopt;
}

// Compares after dropping one trailing '#' and turning https into http, so the spellings with and
// without an empty fragment name the same draft. Any other URI gives nullopt, which callers take
// as a custom meta-schema, as a reason to fall back to another draft, or as an error.
std::optional<Draft> DraftOf(std::string_view uri) {
  std::string u(uri);
  if (!u.empty() && u.back() == '#') u.pop_back();
  if (u.rfind("https://", 0) == 0) u = "http://" + u.substr(8);
  if (u == "http://json-schema.org/draft-04/schema") return Draft::k4;
  if (u == "http://json-schema.org/draft-06/schema") return Draft::k6;
  if (u == "http://json-schema.org/draft-07/schema") return Draft::k7;
  if (u == "http://json-schema.org/draft/2019-09/schema") return Draft::k2019_09;
  if (u == "http://json-schema.org/draft/2020-12/schema") return Draft::k2020_12;
  return std::nullopt;
}

// AtLeast6 and AtLeast7 exclude the older drafts, so a newly added enumerator would count as
// later. AtLeast2019 lists its drafts and would have to be extended by hand.
bool AtLeast6(Draft d) { return d != Draft::k4; }
bool AtLeast7(Draft d) { return d != Draft::k4 && d != Draft::k6; }
bool AtLeast2019(Draft d) { return d == Draft::k2019_09 || d == Draft::k2020_12; }

// The is_transparent tag, together with std::equal_to<>, lets Node::properties be searched with a
// string_view, so Members need not build a std::string for each member it looks up.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One compiled schema: the keywords that take part in validation, subschemas by index.
struct Node {
  // Throughout this struct -1 in an index field means the keyword is absent; other values index
  // the vector of nodes. When this field is not -1 the rest of the node is irrelevant to
  // evaluation.
  int8_t boolean = -1;  // a boolean schema: 0 or 1
  uint8_t types = 0;
  bool unique_items = false;
  bool draft4_integers = false;  // draft 4: an integer is a literal without fraction or exponent
  bool collects = false;         // has unevaluated*: gathers the annotations of its own keywords
  bool contains_marks = false;   // 2020-12: items matching "contains" count as evaluated
  bool has_number_checks = false;
  // Index into Schema::Impl::resources. Eval compares it with the innermost scope entry to notice
  // when evaluation crosses into another resource.
  int resource = 0;
  int ref = -1;
  int dynamic_ref = -1;
  std::string dynamic_name;  // set when the reference may resolve dynamically
  int recursive_ref = -1;
  bool recursive_dynamic = false;
  // Both pointers lead into a document owned by Schema::Impl, so the documents must live as long
  // as the nodes. Null means the keyword is absent, which differs from "const": null, where the
  // pointer is set and leads to a JSON null.
  const Value* const_value = nullptr;
  const Array* enum_values = nullptr;
  // Draft 4's boolean exclusiveMinimum and exclusiveMaximum are already folded in: CompileNode
  // stores such a bound in the exclusive field and leaves the inclusive one empty.
  std::optional<Decimal> minimum, exclusive_minimum, maximum, exclusive_maximum, multiple_of;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties, max_properties;
  // An absent min_contains counts as 1, while an explicit 0 lets "contains" succeed with no match.
  // Neither is looked at unless contains is set.
  std::optional<uint64_t> min_contains, max_contains;
  // Shared pointers, because an RE2 object can be neither copied nor moved while nodes are moved
  // around during compiling.
  std::shared_ptr<const re2::RE2> pattern;
  std::vector<std::string> required;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> properties;
  std::vector<std::pair<std::shared_ptr<const re2::RE2>, int>> pattern_properties;
  int additional_properties = -1;
  int property_names = -1;
  // Draft 7's "dependencies" is split on compiling: entries that are name lists land here and
  // entries that are schemas in dependent_schemas, the same places the later keywords fill.
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, int>> dependent_schemas;
  std::vector<int> all_of, any_of, one_of;
  int not_schema = -1, if_schema = -1, then_schema = -1, else_schema = -1;
  // Holds "prefixItems" of 2020-12 as well as the list form of "items" from older drafts, so Items
  // knows one layout only.
  std::vector<int> prefix_items;
  int items = -1;  // the items after prefix_items
  int contains = -1;
  int unevaluated_properties = -1, unevaluated_items = -1;
};

// A schema resource: a document or a subschema with an identifier of its own.
struct Resource {
  std::string uri;
  bool recursive_anchor = false;
  // Filled by Compiler::Run once nodes exist, and only for resources with a recursive anchor;
  // otherwise it stays -1.
  int root_node = -1;
  // Filled at the end of Compiler::Drain, when the nodes of the anchored schemas have their
  // indices.
  std::vector<std::pair<std::string, int>> dynamic_anchors;  // name, node
};

// The place of a schema: an index into the documents and an escaped JSON Pointer, "" for the
// document's root. The defaulted ordering makes it usable as a map key, so two spellings of a
// pointer would count as two places.
struct Loc {
  int doc = 0;
  std::string ptr;
  auto operator<=>(const Loc&) const = default;
};

struct DocInfo {
  Draft draft = Draft::k2020_12;
  std::string uri;
};

// What a schema's "$vocabulary" turns on (a custom meta-schema may leave some out).
struct Vocabularies {
  // Both default to true, which is the right setting when no custom meta-schema is in play.
  bool applicator = true;
  bool validation = true;
};

// The long General_Category names of ECMA-262's property escapes, which RE2 knows only
// by their short names.
std::string_view ShortCategoryName(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> kNames = {
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
      {"Private_Use", "Co"},
      {"Surrogate", "Cs"},
      {"Letter", "L"},
      {"Lowercase_Letter", "Ll"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Titlecase_Letter", "Lt"},
      {"Uppercase_Letter", "Lu"},
      {"Mark", "M"},
      {"Combining_Mark", "M"},
      {"Spacing_Mark", "Mc"},
      {"Enclosing_Mark", "Me"},
      {"Nonspacing_Mark", "Mn"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"},
      {"Close_Punctuation", "Pe"},
      {"Final_Punctuation", "Pf"},
      {"Initial_Punctuation", "Pi"},
      {"Other_Punctuation", "Po"},
      {"Open_Punctuation", "Ps"},
      {"Symbol", "S"},
      {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"},
      {"Math_Symbol", "Sm"},
      {"Other_Symbol", "So"},
      {"Separator", "Z"},
      {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"},
      {"Space_Separator", "Zs"},
  };
  // A name not in the table, such as a script name or a short category, is passed through and left
  // for RE2 to accept or refuse. The returned view points at a literal or at the argument's own
  // text, so it must not outlive the latter.
  auto it = kNames.find(name);
  return it == kNames.end() ? name : it->second;
}

// ECMA-262 property escapes (\p{Letter}, \p{gc=Lu}, \p{Script=Greek}) in the forms RE2
// reads; everything else, escaped backslashes included, is left as written.
std::string Re2PropertyEscapes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A backslash at the very end has nothing to pair with and is copied alone.
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char next = pattern[i + 1];
    const size_t close = pattern.find('}', i + 2);
    if ((next != 'p' && next != 'P') || i + 2 >= pattern.size() || pattern[i + 2] != '{' ||
        close == std::string_view::npos) {
      // The escape is copied as a pair and both characters are skipped. That keeps an escaped
      // backslash from opening a property escape: in \\p{Letter} the two backslashes go out
      // together and p{Letter} follows as ordinary text.
      out.append(pattern.substr(i, 2));
      ++i;
      continue;
    }
    // For \p{gc=Lu} the name is "gc=Lu"; the prefix is cut off and \p{Lu} is written. \p{Letter}
    // becomes \p{L}. At most one prefix is removed.
    std::string_view name = pattern.substr(i + 3, close - i - 3);
    for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc="}) {
      if (name.starts_with(prefix)) {
        name.remove_prefix(prefix.size());
        break;
      }
    }
    out += '\\';
    out += next;
    out += '{';
    out += ShortCategoryName(name);
    out += '}';
    // The loop's own increment then steps past the closing brace.
    i = close;
  }
  return out;
}

// Returns null for a pattern RE2 cannot compile, which includes lookaround and backreferences; the
// callers turn that into a schema error, so RE2's own logging is switched off. Matching time stays
// linear in the text, as RE2 does not backtrack.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view ecma) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const std::string pattern = Re2PropertyEscapes(ecma);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

// A value built in memory may hold what JSON cannot (a NaN, a literal that is no number).
bool NumberIsJson(const base::json::Number& n) {
  using Origin = base::json::Number::Origin;
  // The origin decides which check is needed: a double may be NaN or infinite, and a literal may
  // be arbitrary text that Decimal cannot parse. Other origins are accepted as they are.
  if (n.origin() == Origin::kDouble) return std::isfinite(n.AsDouble());
  if (n.origin() == Origin::kLiteral) return Decimal::Parse(n.text()).has_value();
  return true;
}

// At most limit levels deep, and every number one JSON can hold.
bool ValueIsJson(const Value& root, size_t limit) {
  // Walks with its own stack, because the depth of the value is not yet known and recursion here
  // could exhaust the real one. The root is at depth 1, and nested numbers take a level like
  // containers do: [[1]] reaches depth 3, while [["a"]] reaches 2 since strings are not pushed.
  std::vector<std::pair<const Value*, size_t>> stack = {{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return false;
    if (const auto* n = v->IfNumber(); n && !NumberIsJson(*n)) return false;
    if (const auto* a = v->IfArray()) {
      for (const auto& e : *a) {
        if (e.IsArray() || e.IsObject() || e.IsNumber()) stack.push_back({&e, depth + 1});
      }
    } else if (const auto* o = v->IfObject()) {
      for (const auto& m : *o) {
        if (m.value.IsArray() || m.value.IsObject() || m.value.IsNumber())
          stack.push_back({&m.value, depth + 1});
      }
    }
  }
  return true;
}

// Reads the number's text instead of going through a double, so that 0.1 or a very long integer
// takes part in comparisons with its decimal value and not a rounded one.
Decimal NumberOf(const base::json::Number& n) {
  auto d = Decimal::Parse(n.text());
  if (d) return *std::move(d);
  // Numbers built in memory always have JSON syntax; this only guards the impossible.
  return Decimal::Parse("0").value();
}

// A cheap test that avoids parsing: "12" passes, while "12.0" and "1e2" do not and need a Decimal
// to tell whether they are whole.
bool PlainIntegerText(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// Kept out of line, with the other number work below: the recursive walks stay small
// on the stack.
[[gnu::noinline]] bool NumbersEqual(const base::json::Number& a, const base::json::Number& b) {
  // Identical text settles the common case without parsing. 1 and 1.0 differ in text and are
  // compared as Decimals.
  return a.text() == b.text() || NumberOf(a) == NumberOf(b);
}

[[gnu::noinline]] size_t NumberHash(const base::json::Number& n) {
  // Hashes the parsed form, not the text, since 1 and 1.0 are Equal and must share a hash. This
  // rests on equal Decimals having the same digits, exponent and sign.
  Decimal d = NumberOf(n);
  return std::hash<std::string_view>()(d.digits) ^ (std::hash<int64_t>()(d.exponent) * 31) ^
         (d.negative ? 0x5bd1 : 0);
}

[[gnu::noinline]] bool IsIntegral(const base::json::Number& n) {
  return PlainIntegerText(n.text()) || NumberOf(n).IsInteger();
}

// JSON equality as schemas define it: numbers by value (1 == 1.0), objects as maps.
bool Equal(const Value& a, const Value& b) { return base::json::EqualBy(a, b, NumbersEqual); }

// A hash consistent with Equal.
size_t Hash(const Value& v) {
  // Recurses once per nesting level, so callers must have limited the depth beforehand. Different
  // values may collide; Unique confirms a match with Equal.
  std::hash<std::string_view> h;
  switch (v.kind()) {
    case Kind::kNull:
      return 0x9e37;
    case Kind::kBool:
      return v.AsBool() ? 0x51ed : 0x2718;
    case Kind::kNumber:
      return NumberHash(v.AsNumber());
    case Kind::kString:
      return h(v.AsString()) * 7 + 1;
    case Kind::kArray: {
      size_t r = 0xa5a5;
      // Multiplying before mixing in the next element makes the result depend on order, as array
      // equality does. For objects below, the members' hashes are added up instead.
      for (const auto& e : v.AsArray()) r = r * 1000003 ^ Hash(e);
      return r;
    }
    case Kind::kObject: {
      size_t r = 0x3c3c;
      for (const auto& m : v.AsObject()) r += h(m.key) * 1000003 ^ Hash(m.value);  // order does not count
      return r;
    }
  }
  return 0;
}

// ---- compiling ----------------------------------------------------------------------

class Compiler {
 public:
  // Keeps references only: the options and the three vectors must outlive the compiler. The
  // vectors belong to the Schema::Impl being built, so results appear there directly.
  Compiler(const CompileOptions& options, std::vector<std::unique_ptr<const Value>>& docs,
           std::vector<Node>& nodes, std::vector<Resource>& resources)
      : options_(options), docs_(docs), nodes_(nodes), resources_(resources) {}

  // Compiles the document docs_[0]; the index of its root node, or nullopt (see error()).
  std::optional<int> Run(Draft draft, Vocabularies vocab) {
    // Expects docs_ to hold exactly the main document, and infos_ to be empty, since both vectors
    // are indexed by the same document number from here on. The order is fixed: indexing must
    // finish before compiling, because references look up identifiers and anchors that may stand
    // later in the document.
    vocab_ = vocab;
    infos_.push_back({draft, options_.resource_id});
    if (!IndexDoc(0)) return std::nullopt;
    int root = NodeFor(Loc{0, ""}, docs_[0].get(), false);
    if (!Drain()) return std::nullopt;
    // Done after Drain, as references met while compiling can load documents and so add resources.
    for (size_t i = 0; i < resources_.size(); ++i) {
      auto it = node_of_.find(resource_roots_[i]);
      if (resources_[i].recursive_anchor && it != node_of_.end()) resources_[i].root_node = it->second;
    }
    if (!CheckCycles()) return std::nullopt;
    return root;
  }

  const std::string& error() const { return error_; }

  // Loads a document named by "$schema" or a reference through the caller's source.
  const Value* LoadDocument(const std::string& uri) {
    // Returns null when there is no source, the limit is reached, nothing is found or the text
    // does not parse. Only the last case records an error here; a more general message from the
    // caller then has no effect, because Refuse keeps the first.
    if (!options_.documents || docs_.size() >= kMaxDocuments) return nullptr;
    auto text = options_.documents->Load(uri);
    if (!text) return nullptr;
    auto doc = base::json::Read(*text, {.max_depth = kMaxDepth});
    if (!doc) {
      Refuse("document \"" + uri + "\" cannot be read: " + doc.error().text());
      return nullptr;
    }
    // Each document sits behind its own pointer, so the Value addresses kept in nodes and queues
    // stay valid when the vector grows.
    docs_.push_back(std::make_unique<const Value>(*std::move(doc)));
    return docs_.back().get();
  }

 private:
  // Keeps the first reason and drops later ones, which tend to be consequences of it. Returns
  // false so that a caller can refuse and return in a single statement.
  bool Refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // A URI that is already known gives back its existing index, and the first root location stays
  // in force. resources_ and resource_roots_ must grow together, as they share their index.
  int AddResource(const std::string& uri, const Loc& loc) {
    auto it = resource_by_uri_.find(uri);
    if (it != resource_by_uri_.end()) return it->second;
    int r = static_cast<int>(resources_.size());
    resources_.push_back({uri});
    resource_roots_.push_back(loc);
    resource_by_uri_[uri] = r;
    return r;
  }

  // Records identifiers, anchors and the base URI of every schema position of a
  // document, and queues every position for compiling.
  bool IndexDoc(int doc) {
    // Visits only places where the draft expects a schema, using an explicit stack. An "$id"
    // inside "enum", "const" or "default" is therefore plain data and registers nothing.
    Draft d = infos_[doc].draft;
    struct Item {
      const Value* v;
      std::string ptr;
      std::string base;
      int resource;
      bool allow_bool;
    };
    // Registers the URI the document was loaded under before its own identifier is read, so a
    // relative identifier has a base and ResolveRef finds the document again by the URI it asked
    // for.
    int root_resource = AddResource(infos_[doc].uri, Loc{doc, ""});
    std::vector<Item> stack;
    stack.push_back({docs_[doc].get(), "", infos_[doc].uri, root_resource, false});
    while (!stack.empty()) {
      Item it = std::move(stack.back());
      stack.pop_back();
      Loc loc{doc, it.ptr};
      positions_.push_back({loc, it.v, it.allow_bool});
      const Object* o = it.v->IfObject();
      // Booleans have no identifier and no children, but still need a position so that they are
      // compiled. A main document that is a number or string also ends up here and is refused
      // later by CompileNode.
      if (!o) {
        pos_[loc] = {it.base, it.resource};
        continue;
      }
      std::string base = it.base;
      int resource = it.resource;
      const Value* id = o->Find(d == Draft::k4 ? "id" : "$id");
      // Before 2019-09 the siblings of "$ref" are ignored, and that includes the identifier: it
      // must not change the base against which the reference is resolved.
      if (id && !(o->Find("$ref") && !AtLeast2019(d))) {
        if (!id->IsString()) return Refuse("identifier must be a string at #" + it.ptr);
        const std::string& s = id->AsString();
        auto resolved = uri::Resolve(base, s);
        if (!resolved) return Refuse("identifier cannot be resolved at #" + it.ptr);
        auto [u, frag] = uri::SplitFragment(*resolved);
        // Up to draft 7 an identifier with a fragment serves as an anchor. In a document with base
        // "root.json", "$id": "#foo" registers "root.json#foo".
        if (!frag.empty()) {
          if (AtLeast2019(d)) return Refuse("identifier with a fragment at #" + it.ptr);
          anchors_[u + "#" + frag] = loc;
        }
        // A pure fragment such as "#foo" leaves the base and the resource alone; anything else
        // starts a new base for this schema and those below it.
        if (s.empty() || s[0] != '#') {
          base = u;
          // At the document's root the identifier is a second name for the resource that already
          // exists, so the new URI is mapped to the same index. emplace leaves an earlier owner of
          // that URI in place.
          if (it.ptr.empty()) {
            resource_by_uri_.emplace(u, resource);
            resources_[resource].uri = u;
          } else {
            resource = AddResource(u, loc);
          }
        }
      }
      if (AtLeast2019(d)) {
        // The second character of the key tells the two keywords apart: 'd' is "$dynamicAnchor",
        // which 2019-09 does not have.
        for (const char* key : {"$anchor", "$dynamicAnchor"}) {
          const Value* a = o->Find(key);
          if (!a || (d == Draft::k2019_09 && key[1] == 'd')) continue;
          static const re2::RE2 kAnchor2020("^[A-Za-z_][-A-Za-z0-9._]*$");
          static const re2::RE2 kAnchor2019("^[A-Za-z][-A-Za-z0-9.:_]*$");
          if (!a->IsString() ||
              !re2::RE2::FullMatch(a->AsString(), d == Draft::k2020_12 ? kAnchor2020 : kAnchor2019)) {
            return Refuse(std::string("\"") + key + "\" is not a valid anchor name at #" + it.ptr);
          }
          // A dynamic anchor is also entered as an ordinary one, so that "$ref" and the static
          // step of "$dynamicRef" can find it by name.
          anchors_[resources_[resource].uri + "#" + a->AsString()] = loc;
          if (key[1] == 'd') dynamic_locs_.push_back({resource, a->AsString(), loc});
        }
        if (d == Draft::k2019_09) {
          if (const Value* ra = o->Find("$recursiveAnchor")) {
            if (!ra->IsBool()) return Refuse("\"$recursiveAnchor\" must be a boolean at #" + it.ptr);
            // The keyword has an effect only at the root of a resource; elsewhere it is checked
            // for its type and otherwise ignored.
            if (ra->AsBool() && resource_roots_[resource] == loc)
              resources_[resource].recursive_anchor = true;
          }
        }
      }
      // Stored after the identifier was handled, so a reference in this very schema resolves
      // against the schema's own identifier. The push lambda below hands the same updated base and
      // resource to the children.
      pos_[loc] = {base, resource};
      auto push = [&](const Value& v, std::string child, bool allow_bool = false) {
        // Anything that cannot be a schema is skipped without an error. CompileNode looks at the
        // same keyword later and produces the message.
        if (v.IsObject() || v.IsBool()) stack.push_back({&v, std::move(child), base, resource, allow_bool});
      };
      for (const auto& m : *o) {
        const std::string k = m.key.str();
        std::string child = it.ptr + "/" + uri::EscapeToken(k);
        // The three flags say how the keyword holds schemas in this draft. "dependencies" counts
        // as a map although its values may be name lists; push skips those because they are
        // arrays.
        bool map_of_schemas = k == "properties" || k == "patternProperties" || k == "definitions" ||
                              (AtLeast2019(d) && (k == "$defs" || k == "dependentSchemas")) ||
                              (!AtLeast2019(d) && k == "dependencies");
        bool one_schema = k == "additionalProperties" || k == "not" || k == "items" ||
                          (AtLeast6(d) && (k == "contains" || k == "propertyNames")) ||
                          (AtLeast7(d) && (k == "if" || k == "then" || k == "else")) ||
                          (d != Draft::k2020_12 && k == "additionalItems") ||
                          (AtLeast2019(d) && (k == "unevaluatedProperties" || k == "unevaluatedItems"));
        // "items" can carry two flags before 2020-12: an array takes the list branch, and an
        // object or boolean falls through to the single-schema branch.
        bool list_of_schemas = k == "allOf" || k == "anyOf" || k == "oneOf" ||
                               (d != Draft::k2020_12 && k == "items") ||
                               (d == Draft::k2020_12 && k == "prefixItems");
        if (map_of_schemas && m.value.IsObject()) {
          for (const auto& e : m.value.AsObject()) push(e.value, child + "/" + uri::EscapeToken(e.key));
        } else if (list_of_schemas && m.value.IsArray()) {
          const Array& a = m.value.AsArray();
          for (size_t i = 0; i < a.size(); ++i) push(a[i], child + "/" + std::to_string(i));
        } else if (one_schema) {
          // Draft 4 takes booleans for these two keywords only.
          push(m.value, child, k == "additionalProperties" || k == "additionalItems");
        }
      }
    }
    return true;
  }

  struct PosInfo {
    std::string base;
    int resource = 0;
  };

  // Base URI and resource at a location: those of the nearest indexed ancestor.
  PosInfo PosAt(Loc loc) const {
    // A reference may point below an unknown keyword, where nothing was indexed. For "/x/y" the
    // lookups are "/x/y", "/x" and then "", the root, which IndexDoc has entered.
    while (true) {
      auto it = pos_.find(loc);
      if (it != pos_.end()) return it->second;
      auto slash = loc.ptr.rfind('/');
      if (slash == std::string::npos) return {infos_[loc.doc].uri, 0};
      loc.ptr.resize(slash);
    }
  }

  // Hands out one node per location. The index exists before the node is compiled, which is what
  // lets a schema refer to itself: the second request finds the entry and stops. A later call for
  // the same location returns that node whatever v and allow_bool it passes.
  int NodeFor(const Loc& loc, const Value* v, bool allow_bool) {
    auto it = node_of_.find(loc);
    if (it != node_of_.end()) return it->second;
    int n = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    node_of_[loc] = n;
    queue_.push_back({n, loc, v, allow_bool});
    return n;
  }

  bool Drain() {
    // Every schema position is compiled, reachable or not, so a malformed subschema is
    // refused wherever it stands.
    while (!queue_.empty() || positions_done_ < positions_.size()) {
      // The outer loop is needed because compiling a node may load another document, whose
      // positions are appended behind those already done.
      for (; positions_done_ < positions_.size(); ++positions_done_) {
        const auto& p = positions_[positions_done_];
        NodeFor(p.loc, p.v, p.allow_bool);
      }
      while (!queue_.empty()) {
        // Moved out before compiling, since CompileNode adds to queue_ and would invalidate a
        // reference into it. The node is built in a local variable for the same reason: NodeFor
        // can reallocate nodes_.
        Pending p = std::move(queue_.back());
        queue_.pop_back();
        Node node;
        if (!CompileNode(p, node)) return false;
        nodes_[p.node] = std::move(node);
      }
    }
    // Follows the document order of IndexDoc's walk and not the order of compiling; it has to wait
    // until the nodes above have been created.
    for (const auto& dl : dynamic_locs_) {
      auto it = node_of_.find(dl.loc);
      if (it != node_of_.end()) resources_[dl.resource].dynamic_anchors.push_back({dl.name, it->second});
    }
    return true;
  }

  struct Target {
    Loc loc;
    const Value* v = nullptr;
    std::string fragment;
  };

  // Turns a reference into a location and a value, loading the document if its URI is unknown.
  // nullopt means an error has been recorded and the caller only has to return. The target's node
  // is created by the caller through NodeFor.
  std::optional<Target> ResolveRef(std::string_view ref, const std::string& base, const std::string& at) {
    auto abs = uri::Resolve(base, ref);
    if (!abs) {
      Refuse("reference \"" + std::string(ref) + "\" cannot be resolved at #" + at);
      return std::nullopt;
    }
    auto [u, frag] = uri::SplitFragment(*abs);
    auto res = resource_by_uri_.find(u);
    if (res == resource_by_uri_.end()) {
      if (const Value* doc = LoadDocument(u)) {
        // A loaded document follows its own "$schema" if that names a known draft, and otherwise
        // the draft of the main document.
        Draft d = infos_[0].draft;
        if (const auto* o = doc->IfObject()) {
          if (const auto* s = o->FindString("$schema"); s && DraftOf(*s)) d = *DraftOf(*s);
        }
        // Must come before IndexDoc, which reads infos_ at the document's index. LoadDocument has
        // just appended to docs_, so the two vectors are level again.
        infos_.push_back({d, u});
        if (!IndexDoc(static_cast<int>(docs_.size()) - 1)) return std::nullopt;
        res = resource_by_uri_.find(u);
      }
    }
    if (res == resource_by_uri_.end()) {
      Refuse("reference to another document \"" + *abs + "\" at #" + at);
      return std::nullopt;
    }
    // Decoded before use because a fragment is percent-encoded in a URI, while pointers and anchor
    // names are stored undecorated.
    auto decoded = base::PercentDecode(frag);
    if (!decoded) {
      Refuse("reference \"" + std::string(ref) + "\" is malformed at #" + at);
      return std::nullopt;
    }
    Loc root = resource_roots_[res->second];
    Target t;
    t.fragment = *decoded;
    if (decoded->empty()) {
      t.loc = root;
    } else if ((*decoded)[0] == '/') {
      // The pointer counts from the root of the resource, not of the document. If the resource
      // sits at "/$defs/a", the fragment "/items" leads to "/$defs/a/items".
      t.loc = Loc{root.doc, root.ptr + *decoded};
    } else {
      auto a = anchors_.find(u + "#" + *decoded);
      if (a == anchors_.end()) {
        Refuse("unknown anchor in reference \"" + std::string(ref) + "\" at #" + at);
        return std::nullopt;
      }
      t.loc = a->second;
    }
    // Also guards against pointers that exist but lead to data, for example "#/required", which is
    // an array and not a schema.
    t.v = uri::FollowPointer(*docs_[t.loc.doc], t.loc.ptr);
    if (!t.v || !(t.v->IsObject() || t.v->IsBool())) {
      Refuse("reference \"" + std::string(ref) + "\" names no schema at #" + at);
      return std::nullopt;
    }
    return t;
  }

  struct Pending {
    int node;
    Loc loc;
    const Value* v;
    bool allow_bool;
  };

  // Translates one schema into a node. Subschemas are only queued, never compiled from here, so
  // nesting costs no stack. Returns false after Refuse, and the half-filled node is then dropped.
  bool CompileNode(const Pending& p, Node& node) {
    const Draft d = infos_[p.loc.doc].draft;
    const std::string& ptr = p.loc.ptr;
    PosInfo info = PosAt(p.loc);
    node.resource = info.resource;
    node.draft4_integers = d == Draft::k4;
    if (p.v->IsBool()) {
      if (d == Draft::k4 && !p.allow_bool) return Refuse("boolean schema in draft 4 at #" + ptr);
      node.boolean = p.v->AsBool() ? 1 : 0;
      return true;
    }
    const Object* o = p.v->IfObject();
    if (!o) return Refuse("schema must be an object at #" + ptr);
    // Main document only: a custom meta-schema's vocabularies apply to it.
    const Vocabularies vocab = p.loc.doc == 0 ? vocab_ : Vocabularies{};

    // The suffix must be escaped just as IndexDoc escapes it. Otherwise the lookup in node_of_
    // would miss and the subschema would get a second node under another pointer.
    auto sub = [&](const std::string& suffix, const Value& v) -> int {
      return NodeFor(Loc{p.loc.doc, ptr + suffix}, &v, false);
    };
    auto key_at = [&](const std::string& k) { return ptr + "/" + uri::EscapeToken(k); };
    // Draft 4 insists on an integer literal, so "minLength": 3.0 is refused there, while later
    // drafts go by the value.
    auto count = [&](const Value& v, const std::string& k) -> std::optional<uint64_t> {
      std::optional<uint64_t> c;
      if (const auto* n = v.IfNumber()) {
        if (d != Draft::k4 || n->IsIntegerLiteral()) c = NumberOf(*n).AsCount();
      }
      if (!c) Refuse("\"" + k + "\" must be a non-negative integer at #" + key_at(k));
      return c;
    };
    // Used for lists of member names; duplicates are refused. The set views the strings in the
    // document and not those in out, since the latter move when the vector grows.
    auto names = [&](const Value& v, const std::string& what,
                     bool non_empty) -> std::optional<std::vector<std::string>> {
      const Array* a = v.IfArray();
      std::vector<std::string> out;
      std::set<std::string_view> seen;
      if (!a || (non_empty && a->empty())) {
        Refuse(what + " must be a" + (non_empty ? " non-empty" : "n") + " array of names at #" + ptr);
        return std::nullopt;
      }
      for (const auto& e : *a) {
        if (!e.IsString() || !seen.insert(e.AsString()).second) {
          Refuse(what + " must hold distinct strings at #" + ptr);
          return std::nullopt;
        }
        out.push_back(e.AsString());
      }
      return out;
    };
    auto schema_list = [&](const std::string& k, const Value& v, std::vector<int>& out) {
      const Array* a = v.IfArray();
      if (!a || a->empty()) return Refuse("\"" + k + "\" must be a non-empty array at #" + key_at(k));
      for (size_t i = 0; i < a->size(); ++i) {
        if (!(*a)[i].IsObject() && !(*a)[i].IsBool())
          return Refuse("\"" + k + "\" must hold schemas at #" + key_at(k));
        out.push_back(sub("/" + uri::EscapeToken(k) + "/" + std::to_string(i), (*a)[i]));
      }
      return true;
    };
    // For a keyword that takes a single schema. Writes the node index through out, replacing the
    // -1 that stands for "absent".
    auto one = [&](const std::string& k, const Value& v, int& out) {
      if (!v.IsObject() && !v.IsBool()) return Refuse("\"" + k + "\" must be a schema at #" + key_at(k));
      out = sub("/" + uri::EscapeToken(k), v);
      return true;
    };
    auto schema_map = [&](const std::string& k, const Value& v,
                          std::vector<std::pair<std::string, int>>* out) {
      const Object* m = v.IfObject();
      if (!m) return Refuse("\"" + k + "\" must be an object at #" + key_at(k));
      for (const auto& e : *m) {
        if (!e.value.IsObject() && !e.value.IsBool())
          return Refuse("\"" + k + "\" must hold schemas at #" + key_at(k));
        int n = sub("/" + uri::EscapeToken(k) + "/" + uri::EscapeToken(e.key), e.value);
        // A null out means the schemas are checked and compiled but not attached to this node, as
        // "definitions" needs.
        if (out) out->push_back({e.key.str(), n});
      }
      return true;
    };
    auto number = [&](const std::string& k, const Value& v) -> std::optional<Decimal> {
      if (!v.IsNumber()) {
        Refuse("\"" + k + "\" must be a number at #" + key_at(k));
        return std::nullopt;
      }
      return NumberOf(v.AsNumber());
    };

    // Looked at ahead of the other keywords because in older drafts it ends the matter: the node
    // then has a reference and nothing else.
    if (const Value* ref = o->Find("$ref")) {
      if (!ref->IsString()) return Refuse("\"$ref\" must be a string at #" + ptr);
      auto t = ResolveRef(ref->AsString(), info.base, ptr);
      if (!t) return false;
      node.ref = NodeFor(t->loc, t->v, false);
      if (!AtLeast2019(d)) return true;  // up to draft 7 the siblings of "$ref" do not apply
    }
    // The main document is compiled under one draft, so a nested "$schema" has to name that draft.
    // An unknown URI gives nullopt, which differs from d and is refused as well.
    if (const Value* s = o->Find("$schema"); s && AtLeast2019(d) && !ptr.empty() && p.loc.doc == 0) {
      if (!s->IsString() || DraftOf(s->AsString()) != d)
        return Refuse("embedded resource of another dialect at #" + ptr);
    }

    for (const auto& m : *o) {
      const std::string k = m.key.str();
      const Value& v = m.value;
      const bool validation = vocab.validation, applicator = vocab.applicator;
      if (k == "type" && validation) {
        if (v.IsString()) {
          auto bit = TypeBitOf(v.AsString());
          if (!bit) return Refuse("unknown type at #" + key_at(k));
          node.types = *bit;
        } else if (const Array* a = v.IfArray(); a && !a->empty()) {
          for (const auto& e : *a) {
            auto bit = e.IsString() ? TypeBitOf(e.AsString()) : std::nullopt;
            // A repeated name is recognized by its bit being set already. ["number", "integer"] is
            // accepted, as those are different bits.
            if (!bit || (node.types & *bit)) return Refuse("\"type\" list is malformed at #" + key_at(k));
            node.types |= *bit;
          }
        } else {
          return Refuse("\"type\" must be a type name or a non-empty list at #" + key_at(k));
        }
      } else if (k == "enum" && validation) {
        // Only draft 4 forbids an empty list. In later drafts it compiles, and since the pointer
        // is set, no value can match it.
        if (!v.IsArray() || (d == Draft::k4 && v.AsArray().empty())) {
          return Refuse("\"enum\" must be an array at #" + key_at(k));
        }
        node.enum_values = &v.AsArray();
      } else if (k == "const" && validation && AtLeast6(d)) {
        node.const_value = &v;
      } else if (k == "multipleOf" && validation) {
        auto n = number(k, v);
        if (!n) return false;
        if (n->negative || n->IsZero())
          return Refuse("\"multipleOf\" must be greater than zero at #" + key_at(k));
        node.multiple_of = n;
      } else if ((k == "maximum" || k == "minimum") && validation) {
        auto n = number(k, v);
        if (!n) return false;
        const Value* excl = o->Find(k == "maximum" ? "exclusiveMaximum" : "exclusiveMinimum");
        // In draft 4 "maximum": 5 with "exclusiveMaximum": true is stored as exclusive_maximum =
        // 5, so the evaluator does not need to know the draft.
        bool d4_exclusive = d == Draft::k4 && excl && excl->IsBool() && excl->AsBool();
        auto& slot = k == "maximum" ? (d4_exclusive ? node.exclusive_maximum : node.maximum)
                                    : (d4_exclusive ? node.exclusive_minimum : node.minimum);
        slot = n;
      } else if ((k == "exclusiveMaximum" || k == "exclusiveMinimum") && validation) {
        // For draft 4 this branch only checks the form; the flag itself was taken into account
        // beside the bound it modifies.
        if (d == Draft::k4) {
          if (!v.IsBool()) return Refuse("\"" + k + "\" must be a boolean at #" + key_at(k));
          if (!o->Find(k == "exclusiveMaximum" ? "maximum" : "minimum")) {
            return Refuse("\"" + k + "\" needs its bound at #" + key_at(k));
          }
        } else {
          auto n = number(k, v);
          if (!n) return false;
          (k == "exclusiveMaximum" ? node.exclusive_maximum : node.exclusive_minimum) = n;
        }
      } else if ((k == "maxLength" || k == "minLength" || k == "maxItems" || k == "minItems" ||
                  k == "maxProperties" || k == "minProperties") &&
                 validation) {
        auto c = count(v, k);
        if (!c) return false;
        (k == "maxLength"       ? node.max_length
         : k == "minLength"     ? node.min_length
         : k == "maxItems"      ? node.max_items
         : k == "minItems"      ? node.min_items
         : k == "maxProperties" ? node.max_properties
                                : node.min_properties) = c;
      } else if ((k == "minContains" || k == "maxContains") && validation && AtLeast2019(d)) {
        auto c = count(v, k);
        if (!c) return false;
        (k == "minContains" ? node.min_contains : node.max_contains) = c;
      } else if (k == "pattern" && validation) {
        if (!v.IsString() || !(node.pattern = CompilePattern(v.AsString()))) {
          return Refuse("\"pattern\" is not a usable pattern at #" + key_at(k));
        }
      } else if (k == "required" && validation) {
        // Draft 4 demands at least one name; later drafts allow an empty list, which then requires
        // nothing.
        auto n = names(v, "\"required\"", d == Draft::k4);
        if (!n) return false;
        node.required = *std::move(n);
      } else if (k == "uniqueItems" && validation) {
        if (!v.IsBool()) return Refuse("\"uniqueItems\" must be a boolean at #" + key_at(k));
        node.unique_items = v.AsBool();
      } else if (k == "dependentRequired" && validation && AtLeast2019(d)) {
        const Object* deps = v.IfObject();
        if (!deps) return Refuse("\"dependentRequired\" must be an object at #" + key_at(k));
        for (const auto& e : *deps) {
          auto n = names(e.value, "dependency", false);
          if (!n) return false;
          node.dependent_required.push_back({e.key.str(), *std::move(n)});
        }
      } else if (k == "format") {
        // Only the type is checked. Nothing is stored, so "format" never makes a value fail.
        if (!v.IsString()) return Refuse("\"format\" must be a string at #" + key_at(k));
      } else if (k == "properties" && applicator) {
        std::vector<std::pair<std::string, int>> props;
        if (!schema_map(k, v, &props)) return false;
        // Keys within one JSON object map to nodes by name. insert keeps the first entry should a
        // name occur twice.
        node.properties.insert(props.begin(), props.end());
      } else if (k == "patternProperties" && applicator) {
        std::vector<std::pair<std::string, int>> pats;
        if (!schema_map(k, v, &pats)) return false;
        for (auto& [pat, n] : pats) {
          auto re = CompilePattern(pat);
          if (!re) return Refuse("unusable pattern \"" + pat + "\" at #" + key_at(k));
          node.pattern_properties.push_back({std::move(re), n});
        }
      } else if ((k == "definitions" || (k == "$defs" && AtLeast2019(d))) && !schema_map(k, v, nullptr)) {
        // The call to schema_map is part of the condition, so this body runs only on failure. On
        // success the chain goes on to the conditions below, none of which names these two
        // keywords.
        return false;
      } else if (k == "additionalProperties" && applicator) {
        if (!one(k, v, node.additional_properties)) return false;
      } else if (k == "propertyNames" && applicator && AtLeast6(d)) {
        if (!one(k, v, node.property_names)) return false;
      } else if (k == "contains" && applicator && AtLeast6(d)) {
        if (!one(k, v, node.contains)) return false;
        node.contains_marks = d == Draft::k2020_12;
      } else if (k == "not" && applicator) {
        if (!one(k, v, node.not_schema)) return false;
      } else if ((k == "if" || k == "then" || k == "else") && applicator && AtLeast7(d)) {
        if (!one(k, v, k == "if" ? node.if_schema : k == "then" ? node.then_schema : node.else_schema))
          return false;
      } else if ((k == "allOf" || k == "anyOf" || k == "oneOf") && applicator) {
        if (!schema_list(k, v, k == "allOf" ? node.all_of : k == "anyOf" ? node.any_of : node.one_of))
          return false;
      } else if (k == "items" && applicator) {
        // The list form maps to prefix_items with "additionalItems" as the rest. With the single
        // form prefix_items stays empty, so node.items covers the array from index 0.
        if (v.IsArray() && d != Draft::k2020_12) {
          if (!schema_list(k, v, node.prefix_items)) return false;
          if (const Value* more = o->Find("additionalItems")) {
            if (!one("additionalItems", *more, node.items)) return false;
          }
        } else if (!one(k, v, node.items)) {
          return false;
        }
      } else if (k == "additionalItems" && applicator && d != Draft::k2020_12) {
        // Applies only beside an "items" list (handled there); still a schema.
        if (!v.IsObject() && !v.IsBool())
          return Refuse("\"additionalItems\" must be a schema at #" + key_at(k));
      } else if (k == "prefixItems" && applicator && d == Draft::k2020_12) {
        if (!schema_list(k, v, node.prefix_items)) return false;
      } else if (k == "dependencies" && !AtLeast2019(d)) {
        const Object* deps = v.IfObject();
        if (!deps) return Refuse("\"dependencies\" must be an object at #" + key_at(k));
        for (const auto& e : *deps) {
          // Each entry chooses its own meaning by its type, so one "dependencies" object can fill
          // both lists of the node.
          if (e.value.IsArray()) {
            auto n = names(e.value, "dependency", d == Draft::k4);
            if (!n) return false;
            node.dependent_required.push_back({e.key.str(), *std::move(n)});
          } else if (e.value.IsObject() || (e.value.IsBool() && AtLeast6(d))) {
            node.dependent_schemas.push_back(
                {e.key.str(), sub("/dependencies/" + uri::EscapeToken(e.key), e.value)});
          } else {
            return Refuse("dependency must be a schema or a list of names at #" + key_at(k));
          }
        }
      } else if (k == "dependentSchemas" && applicator && AtLeast2019(d)) {
        if (!schema_map(k, v, &node.dependent_schemas)) return false;
      } else if (k == "unevaluatedProperties" && applicator && AtLeast2019(d)) {
        if (!one(k, v, node.unevaluated_properties)) return false;
        // Makes Eval run this node through Collecting, which supplies the annotations that
        // Unevaluated reads without a null check.
        node.collects = true;
      } else if (k == "unevaluatedItems" && applicator && AtLeast2019(d)) {
        if (!one(k, v, node.unevaluated_items)) return false;
        node.collects = true;
      } else if (k == "$dynamicRef" && d == Draft::k2020_12) {
        if (!v.IsString()) return Refuse("\"$dynamicRef\" must be a string at #" + ptr);
        // The target is resolved statically even if it may be replaced at run time: it is the
        // fallback when no resource in scope declares the anchor.
        auto t = ResolveRef(v.AsString(), info.base, ptr);
        if (!t) return false;
        node.dynamic_ref = NodeFor(t->loc, t->v, false);
        // Dynamic only when the static target declares the same dynamic anchor.
        const Value* anchor = t->v->IsObject() ? t->v->AsObject().Find("$dynamicAnchor") : nullptr;
        if (!t->fragment.empty() && t->fragment[0] != '/' && anchor && anchor->IsString() &&
            anchor->AsString() == t->fragment) {
          node.dynamic_name = t->fragment;
        }
      } else if (k == "$recursiveRef" && d == Draft::k2019_09) {
        if (!v.IsString()) return Refuse("\"$recursiveRef\" must be a string at #" + ptr);
        auto t = ResolveRef(v.AsString(), info.base, ptr);
        if (!t) return false;
        node.recursive_ref = NodeFor(t->loc, t->v, false);
        // Dynamic only if the static target is the root of a resource with a recursive anchor. The
        // anchors are known by now, because IndexDoc ran over the target's document before the
        // reference could be resolved.
        auto target = PosAt(t->loc);
        node.recursive_dynamic =
            resources_[target.resource].recursive_anchor && resource_roots_[target.resource] == t->loc;
      } else if (k == "$vocabulary" && AtLeast2019(d)) {
        const Object* voc = v.IfObject();
        if (!voc) return Refuse("\"$vocabulary\" must be an object at #" + ptr);
        // Checks the form only. The keyword takes effect in VocabulariesOf, when the document
        // serves as the meta-schema of another.
        for (const auto& e : *voc) {
          if (!e.value.IsBool()) return Refuse("\"$vocabulary\" values must be booleans at #" + ptr);
        }
      }
      // Everything else is an annotation ("title", "default", content keywords, ...) or
      // not a keyword of this dialect, and takes no part in validation.
    }
    // Lets Keywords skip the Decimal conversion for numbers that no bound applies to.
    node.has_number_checks =
        node.minimum || node.maximum || node.exclusive_minimum || node.exclusive_maximum || node.multiple_of;
    return true;
  }

  // References that apply in place must not come round to where they started: every
  // instance would be evaluated without end.
  bool CheckCycles() {
    // The edges follow keywords that apply to the same value. "properties", "items" and similar
    // are left out because they move down to a smaller value: a tree schema that recurses through
    // "items" is fine, while {"allOf": [{"$ref": "#"}]} goes from node 0 to node 1 and back and is
    // refused.
    size_t n = nodes_.size();
    std::vector<std::vector<int>> edges(n);
    for (size_t i = 0; i < n; ++i) {
      const Node& node = nodes_[i];
      auto& e = edges[i];
      for (int t : {node.ref, node.dynamic_ref, node.recursive_ref, node.not_schema, node.if_schema,
                    node.then_schema, node.else_schema}) {
        if (t >= 0) e.push_back(t);
      }
      for (const auto* list : {&node.all_of, &node.any_of, &node.one_of})
        e.insert(e.end(), list->begin(), list->end());
      for (const auto& ds : node.dependent_schemas) e.push_back(ds.second);
      // The scope at run time is unknown here, so an edge is added to each node the name could
      // resolve to. This may refuse a schema whose loop would not be reached in practice.
      if (!node.dynamic_name.empty()) {
        for (const auto& r : resources_) {
          for (const auto& [name, t] : r.dynamic_anchors) {
            if (name == node.dynamic_name) e.push_back(t);
          }
        }
      }
      if (node.recursive_dynamic) {
        for (const auto& r : resources_) {
          if (r.recursive_anchor && r.root_node >= 0) e.push_back(r.root_node);
        }
      }
    }
    // A depth-first search with three states. kOpen nodes lie on the current path, so meeting one
    // closes a cycle; meeting a kDone node only means that two paths share it.
    enum Mark : uint8_t { kNew, kOpen, kDone };
    std::vector<Mark> mark(n, kNew);
    for (size_t start = 0; start < n; ++start) {
      if (mark[start] != kNew) continue;
      std::vector<std::pair<int, size_t>> stack = {{static_cast<int>(start), 0}};
      mark[start] = kOpen;
      while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next == edges[v].size()) {
          mark[v] = kDone;
          stack.pop_back();
          continue;
        }
        // next must be advanced before the push_back below, which can reallocate the stack and
        // leave v and next dangling.
        int w = edges[v][next++];
        if (mark[w] == kOpen) return Refuse("circular reference");
        if (mark[w] == kNew) {
          mark[w] = kOpen;
          stack.push_back({w, 0});
        }
      }
    }
    return true;
  }

  struct Position {
    Loc loc;
    const Value* v;
    bool allow_bool;
  };
  struct DynamicLoc {
    int resource;
    std::string name;
    Loc loc;
  };

  const CompileOptions& options_;
  std::vector<std::unique_ptr<const Value>>& docs_;
  std::vector<Node>& nodes_;
  std::vector<Resource>& resources_;
  Vocabularies vocab_;
  // Runs parallel to docs_: the entry at an index gives the draft and the URI of the document
  // there.
  std::vector<DocInfo> infos_;
  // Runs parallel to resources_ and gives the location where each one begins.
  std::vector<Loc> resource_roots_;
  // Several URIs can lead to one index, such as the URI a document was loaded under and its own
  // identifier.
  std::map<std::string, int> resource_by_uri_;
  // Keyed by resource URI, '#' and the anchor name.
  std::map<std::string, Loc> anchors_;
  std::map<Loc, PosInfo> pos_;
  std::map<Loc, int> node_of_;
  std::vector<Position> positions_;
  size_t positions_done_ = 0;
  std::vector<DynamicLoc> dynamic_locs_;
  std::vector<Pending> queue_;
  std::string error_;
};

// The vocabularies a custom meta-schema turns on; nullopt (with why) when it requires
// one this validator does not know.
std::optional<Vocabularies> VocabulariesOf(const Object& meta, Draft draft, std::string& why) {
  const Object* voc = meta.FindObject("$vocabulary");
  // Without "$vocabulary" nothing is switched off.
  if (!voc) return Vocabularies{};
  const std::string prefix = draft == Draft::k2019_09 ? "https://json-schema.org/draft/2019-09/vocab/"
                                                      : "https://json-schema.org/draft/2020-12/vocab/";
  static const std::set<std::string> kKnown = {"core",   "applicator",        "validation", "unevaluated",
                                               "format", "format-annotation", "content",    "meta-data"};
  // Once the keyword is present its list is complete: what it does not mention is off, so a
  // meta-schema without "validation" makes "type" or "maximum" inert.
  Vocabularies out{.applicator = false, .validation = false};
  for (const auto& e : *voc) {
    bool known = e.key.rfind(prefix, 0) == 0 && kKnown.count(e.key.substr(prefix.size()));
    if (!known) {
      // The value says whether the vocabulary is required. An unknown one marked true is an error,
      // and one marked false is passed over. For a known vocabulary the value makes no difference:
      // being listed turns it on.
      if (e.value.IsBool() && e.value.AsBool()) {
        why = "required vocabulary \"" + e.key + "\" is unknown";
        return std::nullopt;
      }
      continue;
    }
    std::string name = e.key.substr(prefix.size());
    if (name == "applicator") out.applicator = true;
    if (name == "validation") out.validation = true;
  }
  return out;
}

// ---- validating ---------------------------------------------------------------------

// Which members or items of the instance at one location some keyword has evaluated.
struct Annotations {
  // One byte per member or item, by position in the instance. A vector may be shorter than the
  // instance, or empty; positions beyond its end count as not evaluated.
  std::vector<uint8_t> props, items;
  void Merge(const Annotations& o) {
    if (props.size() < o.props.size()) props.resize(o.props.size());
    for (size_t i = 0; i < o.props.size(); ++i) props[i] |= o.props[i];
    if (items.size() < o.items.size()) items.resize(o.items.size());
    for (size_t i = 0; i < o.items.size(); ++i) items[i] |= o.items[i];
  }
};

// i must be below n, the full count of members or items. Sizing to n at the first mark avoids
// growing step by step, and nothing is allocated while nothing is marked.
void Mark(std::vector<uint8_t>& marks, size_t i, size_t n) {
  if (marks.size() < n) marks.resize(n);
  marks[i] = 1;
}

}  // namespace

struct Schema::Impl {
  Draft draft = Draft::k2020_12;
  std::vector<std::unique_ptr<const Value>> docs;  // enum and const values point here
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  int root = 0;
};

namespace {

class Evaluator {
 public:
  // The scope starts with the root's resource, so scope_.back() in Eval has an element to read.
  // One object serves one validation, as the error and the depth flag are not reset.
  explicit Evaluator(const Schema::Impl& s) : s_(s) { scope_.push_back(s.nodes[s.root].resource); }

  // ann is null when no enclosing schema asks what was evaluated, which allows shortcuts in
  // "anyOf" and "contains". After a false result ann may be partly filled and must not be used.
  bool Eval(int n, const Value& v, Annotations* ann) {
    const Node& node = s_.nodes[n];
    if (node.boolean >= 0) return node.boolean == 1 || Fail("no value is allowed here");
    if (depth_ >= kMaxEvalDepth) {
      // The flag stays set, and Error() then reports it ahead of any keyword's message.
      too_deep_ = true;
      return false;
    }
    ++depth_;
    // Only a change of resource is pushed, so the scope lists the resources passed through and not
    // each node. DynamicTarget and RecursiveTarget depend on that list.
    bool pushed = node.resource != scope_.back();
    if (pushed) scope_.push_back(node.resource);
    bool ok = node.collects ? Collecting(node, v, ann) : Keywords(node, v, ann);
    if (pushed) scope_.pop_back();
    --depth_;
    return ok;
  }

  // A node with unevaluated* sees only the annotations of its own keywords.
  [[gnu::noinline]] bool Collecting(const Node& node, const Value& v, Annotations* ann) {
    // Starts empty, so that marks made by a sibling or an outer schema stay out of sight. They are
    // merged outwards only on success, since a failed schema contributes no annotations. Being out
    // of line, it keeps the two vectors off the frames of nodes that do not need them.
    Annotations mine;
    bool ok = Keywords(node, v, &mine);
    if (ok && ann) ann->Merge(mine);
    return ok;
  }

  std::string Error() const {
    if (too_deep_) return "schema applies too deeply";
    return error_.empty() ? "value does not match the schema" : error_;
  }

 private:
  bool Fail(std::string_view what) {
    // The first failure wins, and trial evaluations under Quiet record nothing. A failure at item
    // 2 of member "tags" reads "[tags][2]: value has the wrong type"; one at the root starts with
    // "/".
    if (quiet_ == 0 && error_.empty()) {
      std::string path;
      for (const auto& seg : path_)
        path += "[" + (seg.key ? seg.key->str() : std::to_string(seg.index)) + "]";
      error_ = (path.empty() ? std::string("/") : path) + ": " + std::string(what);
    }
    return false;
  }

  // Messages built only on failure, out of the recursive path's frames.
  [[gnu::noinline]] bool FailNamed(std::string_view before, std::string_view name, std::string_view after) {
    return Fail(std::string(before) + std::string(name) + std::string(after));
  }

  // A null key marks an array item, for which index is used. The key pointer refers to the
  // instance, which outlives the evaluation.
  struct Seg {
    const base::json::Key* key;
    size_t index;
  };
  // Evaluates a subschema at a member or item, naming it in the failure.
  bool At(int n, const Value& v, const base::json::Key* key, size_t index) {
    path_.push_back({key, index});
    // Annotations are not passed on: they describe a single location, and the child is a different
    // one.
    bool ok = Eval(n, v, nullptr);
    path_.pop_back();
    return ok;
  }

  bool Quiet(int n, const Value& v, Annotations* ann) {
    // A counter and not a flag, because an "anyOf" may sit inside a "not" and the inner one must
    // not switch messages back on.
    ++quiet_;
    bool ok = Eval(n, v, ann);
    --quiet_;
    return ok;
  }

  int DynamicTarget(const Node& node) const {
    // The outermost resource with the anchor wins, so a schema that extends another can redirect
    // the references inside it. With no match in scope the static target applies.
    if (node.dynamic_name.empty()) return node.dynamic_ref;
    for (int r : scope_) {  // outermost first
      for (const auto& [name, t] : s_.resources[r].dynamic_anchors) {
        if (name == node.dynamic_name) return t;
      }
    }
    return node.dynamic_ref;
  }

  int RecursiveTarget(const Node& node) const {
    int t = node.recursive_ref;
    if (!node.recursive_dynamic) return t;
    // Walks outwards and stops at the first resource without a recursive anchor, ending at the
    // outermost of the unbroken run. With A, C and D anchored, B not, and scope A, B, C, D, the
    // result is the root of C.
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      const Resource& r = s_.resources[*it];
      if (!r.recursive_anchor || r.root_node < 0) break;
      t = r.root_node;
    }
    return t;
  }

  bool TypeMatches(const Node& node, const Value& v) const {
    switch (v.kind()) {
      case Kind::kNull:
        return node.types & kTypeNull;
      case Kind::kBool:
        return node.types & kTypeBoolean;
      case Kind::kString:
        return node.types & kTypeString;
      case Kind::kArray:
        return node.types & kTypeArray;
      case Kind::kObject:
        return node.types & kTypeObject;
      case Kind::kNumber: {
        // Checked first, as "number" covers integers as well. For "integer" alone, 1.0 is accepted
        // from draft 6 on but not in draft 4.
        if (node.types & kTypeNumber) return true;
        if (!(node.types & kTypeInteger)) return false;
        const auto& num = v.AsNumber();
        if (node.draft4_integers) return num.IsIntegerLiteral();
        return IsIntegral(num);
      }
    }
    return false;
  }

  bool Keywords(const Node& node, const Value& v, Annotations* ann) {
    // The references go first and run in place, with the same value and the same ann, so what they
    // evaluate is visible to the unevaluated keywords of this node.
    if (node.ref >= 0 && !Eval(node.ref, v, ann)) return false;
    if (node.dynamic_ref >= 0 && !Eval(DynamicTarget(node), v, ann)) return false;
    if (node.recursive_ref >= 0 && !Eval(RecursiveTarget(node), v, ann)) return false;
    if (node.types && !TypeMatches(node, v)) return Fail("value has the wrong type");
    if (node.const_value && !Equal(*node.const_value, v)) return Fail("value is not the constant");
    if (node.enum_values) {
      bool found = false;
      for (const auto& e : *node.enum_values) {
        if (Equal(e, v)) {
          found = true;
          break;
        }
      }
      if (!found) return Fail("value is not one of the enumerated values");
    }
    // Keywords for a type apply only to values of that type: "minLength" lets a number through.
    // Null and booleans have no such keywords.
    switch (v.kind()) {
      case Kind::kNumber:
        if (node.has_number_checks && !Number(node, v.AsNumber())) return false;
        break;
      case Kind::kString:
        if (!String(node, v.AsString())) return false;
        break;
      case Kind::kArray:
        if (!Items(node, v.AsArray(), ann)) return false;
        break;
      case Kind::kObject:
        if (!Members(node, v, ann)) return false;
        break;
      default:
        break;
    }
    for (int c : node.all_of) {
      if (!Eval(c, v, ann)) return false;
    }
    if ((!node.any_of.empty() || !node.one_of.empty() || node.not_schema >= 0 || node.if_schema >= 0) &&
        !Branches(node, v, ann)) {
      return false;
    }
    // Has to come last, because it acts on what the keywords above have left unmarked. ann is not
    // null here: nodes with these keywords have collects set and arrive through Collecting.
    if ((node.unevaluated_items >= 0 || node.unevaluated_properties >= 0) && !Unevaluated(node, v, ann))
      return false;
    return true;
  }

  // anyOf, oneOf, not, if/then/else: subschemas whose failure need not fail the node.
  [[gnu::noinline]] bool Branches(const Node& node, const Value& v, Annotations* ann) {
    if (!node.any_of.empty()) {
      bool any = false;
      for (int c : node.any_of) {
        // With annotations wanted, each branch has to run, since any that matches adds its marks.
        // Otherwise the first match is enough.
        if (ann) {
          Annotations branch;
          if (Quiet(c, v, &branch)) any = true, ann->Merge(branch);
        } else if (Quiet(c, v, nullptr)) {
          any = true;
          break;
        }
      }
      if (!any) return Fail("value matches none of the \"anyOf\" schemas");
    }
    if (!node.one_of.empty()) {
      int matched = 0;
      Annotations chosen;
      for (int c : node.one_of) {
        Annotations branch;
        if (Quiet(c, v, ann ? &branch : nullptr)) {
          // A second match already decides the outcome, so the remaining branches are skipped.
          // chosen holds the marks of the first match and is merged only if it stayed the only
          // one.
          if (++matched > 1) break;
          if (ann) chosen = std::move(branch);
        }
      }
      if (matched != 1) return Fail("value must match exactly one of the \"oneOf\" schemas");
      if (ann) ann->Merge(chosen);
    }
    if (node.not_schema >= 0 && Quiet(node.not_schema, v, nullptr))
      return Fail("value matches the \"not\" schema");
    // "if" never fails the node; it only selects a branch, and its marks count only when it holds.
    // The selected branch runs without Quiet so that its own message reaches the user. Without
    // "if", "then" and "else" are not looked at.
    if (node.if_schema >= 0) {
      Annotations cond;
      bool holds = Quiet(node.if_schema, v, ann ? &cond : nullptr);
      if (holds && ann) ann->Merge(cond);
      int branch = holds ? node.then_schema : node.else_schema;
      if (branch >= 0 && !Eval(branch, v, ann)) return false;
    }
    return true;
  }

  [[gnu::noinline]] bool Unevaluated(const Node& node, const Value& v, Annotations* ann) {
    if (node.unevaluated_items >= 0 && v.IsArray()) {
      const Array& a = v.AsArray();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i < ann->items.size() && ann->items[i]) continue;
        if (!At(node.unevaluated_items, a[i], nullptr, i)) return false;
        // Marked so that an outer schema with an unevaluated keyword, which receives these marks
        // by merging, regards the item as dealt with.
        Mark(ann->items, i, a.size());
      }
    }
    if (node.unevaluated_properties >= 0 && v.IsObject()) {
      const auto& members = v.AsObject().members();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i < ann->props.size() && ann->props[i]) continue;
        if (!At(node.unevaluated_properties, members[i].value, &members[i].key, 0)) return false;
        Mark(ann->props, i, members.size());
      }
    }
    return true;
  }

  [[gnu::noinline]] bool Number(const Node& node, const base::json::Number& num) {
    // Converted once for up to five comparisons. Decimal arithmetic matters for "multipleOf": as
    // doubles, 0.3 divided by 0.1 is not a whole number.
    Decimal x = NumberOf(num);
    if (node.minimum && Compare(x, *node.minimum) < 0) return Fail("value is less than the minimum");
    if (node.exclusive_minimum && Compare(x, *node.exclusive_minimum) <= 0) {
      return Fail("value is not greater than the exclusive minimum");
    }
    if (node.maximum && Compare(x, *node.maximum) > 0) return Fail("value is greater than the maximum");
    if (node.exclusive_maximum && Compare(x, *node.exclusive_maximum) >= 0) {
      return Fail("value is not less than the exclusive maximum");
    }
    if (node.multiple_of && !IsMultipleOf(x, *node.multiple_of))
      return Fail("value is not a multiple of \"multipleOf\"");
    return true;
  }

  [[gnu::noinline]] bool String(const Node& node, const std::string& s) {
    if (node.min_length || node.max_length) {
      // Length is counted in code points, not bytes, and only if a limit asks for it: "é" takes
      // two bytes in UTF-8 but has length 1.
      uint64_t n = base::CodePointCount(s);
      if (node.min_length && n < *node.min_length) return Fail("string is shorter than \"minLength\"");
      if (node.max_length && n > *node.max_length) return Fail("string is longer than \"maxLength\"");
    }
    // The pattern may match anywhere in the string, so "a" accepts "cat". A schema that wants the
    // whole string has to write ^ and $.
    if (node.pattern && !re2::RE2::PartialMatch(s, *node.pattern))
      return Fail("string does not match \"pattern\"");
    return true;
  }

  bool Items(const Node& node, const Array& a, Annotations* ann) {
    if (node.min_items && a.size() < *node.min_items) return Fail("array has fewer items than \"minItems\"");
    if (node.max_items && a.size() > *node.max_items) return Fail("array has more items than \"maxItems\"");
    if (node.unique_items && !Unique(a)) return Fail("array items are not unique");
    // An array shorter than the list is no error; the surplus schemas go unused. With two prefix
    // schemas and five items, items 0 and 1 are checked here and 2 to 4 against node.items.
    size_t prefix = std::min(node.prefix_items.size(), a.size());
    for (size_t i = 0; i < prefix; ++i) {
      if (!At(node.prefix_items[i], a[i], nullptr, i)) return false;
      if (ann) Mark(ann->items, i, a.size());
    }
    if (node.items >= 0) {
      for (size_t i = node.prefix_items.size(); i < a.size(); ++i) {
        if (!At(node.items, a[i], nullptr, i)) return false;
        if (ann) Mark(ann->items, i, a.size());
      }
    }
    if (node.contains >= 0) {
      uint64_t want = node.min_contains.value_or(1);
      uint64_t found = 0;
      // Stopping early is possible only if neither the exact count nor the marks of later matches
      // matter.
      bool need_all = ann || node.max_contains;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!Quiet(node.contains, a[i], nullptr)) continue;
        ++found;
        if (ann && node.contains_marks) Mark(ann->items, i, a.size());
        if (!need_all && found >= want) break;
      }
      if (found < want) return Fail("array has too few items matching \"contains\"");
      if (node.max_contains && found > *node.max_contains)
        return Fail("array has too many items matching \"contains\"");
    }
    return true;
  }

  [[gnu::noinline]] static bool Unique(const Array& a) {
    // Sorting by hash brings candidates together, so that Equal runs only within a group of the
    // same hash and not on each pair of items. The index in the pair leads back to the item after
    // sorting.
    std::vector<std::pair<size_t, size_t>> hashes;
    hashes.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) hashes.push_back({Hash(a[i]), i});
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 0; i < hashes.size(); ++i) {
      for (size_t j = i + 1; j < hashes.size() && hashes[j].first == hashes[i].first; ++j) {
        if (Equal(a[hashes[i].second], a[hashes[j].second])) return false;
      }
    }
    return true;
  }

  bool Members(const Node& node, const Value& v, Annotations* ann) {
    const Object& o = v.AsObject();
    const auto& members = o.members();
    if (node.min_properties && members.size() < *node.min_properties) {
      return Fail("object has fewer members than \"minProperties\"");
    }
    if (node.max_properties && members.size() > *node.max_properties) {
      return Fail("object has more members than \"maxProperties\"");
    }
    for (const auto& r : node.required) {
      if (!o.Find(r)) return FailNamed("required member \"", r, "\" is missing");
    }
    for (const auto& [name, needed] : node.dependent_required) {
      if (!o.Find(name)) continue;
      for (const auto& r : needed) {
        if (!o.Find(r)) return FailNamed("member \"", r, "\" is required with another");
      }
    }
    if (!node.properties.empty() || !node.pattern_properties.empty() || node.additional_properties >= 0) {
      for (size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        bool matched = false;
        // "properties" and "patternProperties" both apply when both match; "additionalProperties"
        // applies only if neither did. With "foo" listed and the pattern "^f", the member "foo" is
        // checked twice and "bar" goes to the additional schema.
        auto p = node.properties.find(std::string_view(m.key));
        if (p != node.properties.end()) {
          matched = true;
          if (!At(p->second, m.value, &m.key, 0)) return false;
        }
        for (const auto& [re, n] : node.pattern_properties) {
          if (!re2::RE2::PartialMatch(m.key.view(), *re)) continue;
          matched = true;
          if (!At(n, m.value, &m.key, 0)) return false;
        }
        if (!matched && node.additional_properties >= 0) {
          if (!At(node.additional_properties, m.value, &m.key, 0)) return false;
          matched = true;
        }
        if (matched && ann) Mark(ann->props, i, members.size());
      }
    }
    if (node.property_names >= 0) {
      for (const auto& m : members) {
        // The name is wrapped in a string value and checked as an instance of its own. It marks
        // nothing, as checking a name does not evaluate the member's value.
        if (!At(node.property_names, Value(m.key), &m.key, 0)) return false;
      }
    }
    for (const auto& [name, n] : node.dependent_schemas) {
      // The schema applies to the whole object and not to the named member, hence Eval with the
      // same ann and no path segment.
      if (o.Find(name) && !Eval(n, v, ann)) return false;
    }
    return true;
  }

  const Schema::Impl& s_;
  std::vector<int> scope_;  // schema resources entered, outermost first
  std::vector<Seg> path_;
  std::string error_;
  int quiet_ = 0;
  // Counts the calls of Eval now active, apart from boolean schemas, which return before it is
  // raised.
  int depth_ = 0;
  bool too_deep_ = false;
};

Status Check(const Schema::Impl& s, const Value& instance) {
  // A fresh evaluator for each call keeps the changing state out of Schema::Impl, which validation
  // only reads.
  Evaluator e(s);
  if (e.Eval(s.root, instance, nullptr)) return Ok();
  return Fail(kMismatch, Error(e.Error()));
}

}  // namespace

Draft Schema::draft() const { return impl_->draft; }

Result<Schema> Compile(std::string_view schema_json, const CompileOptions& options) {
  // The reader limits the depth while parsing. CompileValue checks again, because it also accepts
  // values that never went through the reader.
  auto doc = base::json::Read(schema_json, {.max_depth = kMaxDepth});
  if (!doc) return Fail(kSchemaInvalid, doc.error());
  return CompileValue(*doc, options);
}

Result<Schema> CompileValue(const base::json::Value& schema, const CompileOptions& options) {
  // Has to come before anything that recurses over the value, such as comparing it with "enum" or
  // "const".
  if (!ValueIsJson(schema, kMaxDepth)) {
    return Fail(kSchemaInvalid, Error("schema nested too deeply or holding a number JSON cannot"));
  }
  auto impl = std::make_shared<Schema::Impl>();
  Draft draft = options.default_draft;
  Vocabularies vocab;
  // The schema is copied into the Impl, so pointers to "enum" and "const" values do not depend on
  // the caller's object.
  impl->docs.push_back(std::make_unique<const Value>(schema));
  Compiler compiler(options, impl->docs, impl->nodes, impl->resources);
  if (const Object* o = schema.IfObject()) {
    if (const Value* s = o->Find("$schema")) {
      std::optional<Draft> d = s->IsString() ? DraftOf(s->AsString()) : std::nullopt;
      if (!d && s->IsString()) {
        // A custom meta-schema: its own dialect, and the vocabularies it turns on.
        const Value* meta = compiler.LoadDocument(uri::SplitFragment(s->AsString()).uri);
        const Object* mo = meta ? meta->IfObject() : nullptr;
        const std::string* ms = mo ? mo->FindString("$schema") : nullptr;
        // A custom meta-schema is usable only if it is loaded and itself names 2019-09 or 2020-12,
        // the drafts that have vocabularies. In other cases d stays empty and the schema is
        // refused just below.
        if (ms && DraftOf(*ms) && AtLeast2019(*DraftOf(*ms))) {
          d = DraftOf(*ms);
          std::string why;
          auto v = VocabulariesOf(*mo, *d, why);
          if (!v) return Fail(kSchemaInvalid, Error(why));
          vocab = *v;
        }
      }
      if (!d) return Fail(kSchemaInvalid, Error("unknown \"$schema\""));
      draft = *d;
    }
  }
  // The meta-schema document, if one was loaded, is not part of the compiled schema.
  impl->docs.resize(1);
  // docs holds one document again at this point, which Run relies on: a leftover meta-schema at
  // index 1 would shift the numbers of documents loaded later against infos_.
  auto root = compiler.Run(draft, vocab);
  if (!root) return Fail(kSchemaInvalid, Error(compiler.error()));
  impl->draft = draft;
  impl->root = *root;
  Schema out;
  out.impl_ = std::move(impl);
  return out;
}

Status Schema::Validate(std::string_view instance_json) const {
  auto doc = base::json::Read(instance_json, {.max_depth = kMaxDepth});
  // Text that is not readable JSON gives kInstanceInvalid, unlike a well-formed value that breaks
  // the schema, which gives kMismatch.
  if (!doc) return Fail(kInstanceInvalid, doc.error());
  return Check(*impl_, *doc);
}

Status Schema::ValidateValue(const base::json::Value& instance) const {
  // A value built in memory has not passed the reader's depth limit, and Equal and Hash recurse
  // over it during validation.
  if (!ValueIsJson(instance, kMaxDepth)) {
    return Fail(kInstanceInvalid, Error("value nested too deeply or holding a number JSON cannot"));
  }
  return Check(*impl_, instance);
}

}  // namespace base::jsonschema
