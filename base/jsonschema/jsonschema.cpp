#include "base/jsonschema/jsonschema.h"

#include "base/json/writer.h"
#include "base/text.h"

#include <re2/re2.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

// valijson aborts on a malformed schema unless it may throw. Its adapter would also
// make RapidJSON's assertions throw, but only for this file: RapidJSON keeps one
// assertion everywhere, and the adapter's warning about that is turned off (CMakeLists).
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace base::jsonschema {
namespace {

namespace rj = rapidjson;

// Deeper documents are refused: valijson and the translation below recurse per level.
constexpr int kMaxDepth = 512;
// Table of reference targets inside the translated document (see README.md).
constexpr const char* kTargets = "x-tessiva-targets";
constexpr const char* kPatternKeyword = "x-tessiva-re2-pattern";
constexpr const char* kMinLengthKeyword = "x-tessiva-min-length";
constexpr const char* kMaxLengthKeyword = "x-tessiva-max-length";
constexpr const char* kObjectKeyword = "x-tessiva-pattern-properties";

struct Failure {
  std::string detail;
};

[[noreturn]] void Refuse(std::string detail) { throw Failure{std::move(detail)}; }

// ---- reading ---------------------------------------------------------------------------

// Object members that occur twice keep their last value, as other JSON readers do.
void Dedupe(rj::Value& v, rj::Document::AllocatorType& a, int depth) {
  if (depth > kMaxDepth) Refuse("document nested too deeply");
  if (v.IsArray()) {
    for (auto& e : v.GetArray()) Dedupe(e, a, depth + 1);
  } else if (v.IsObject()) {
    std::map<std::string, rj::SizeType> last;
    rj::SizeType i = 0;
    for (auto& m : v.GetObject()) last[std::string(m.name.GetString(), m.name.GetStringLength())] = i++;
    if (last.size() != v.MemberCount()) {
      rj::Value out(rj::kObjectType);
      i = 0;
      for (auto& m : v.GetObject()) {
        if (last[std::string(m.name.GetString(), m.name.GetStringLength())] == i++) {
          out.AddMember(rj::Value(m.name, a), rj::Value(m.value, a), a);
        }
      }
      v = out;
    }
    for (auto& m : v.GetObject()) Dedupe(m.value, a, depth + 1);
  }
}

// From draft 6 on, 1.0 is an integer; valijson only knows integers by their storage.
void IntegralDoubles(rj::Value& v) {
  if (v.IsDouble()) {
    double d = v.GetDouble();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) v.SetInt64(static_cast<int64_t>(d));
  } else if (v.IsArray()) {
    for (auto& e : v.GetArray()) IntegralDoubles(e);
  } else if (v.IsObject()) {
    for (auto& m : v.GetObject()) IntegralDoubles(m.value);
  }
}

bool ReadJSON(std::string_view text, rj::Document& doc, std::string& why) {
  doc.Parse<rj::kParseIterativeFlag | rj::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    why = std::string(rj::GetParseError_En(doc.GetParseError())) + " at offset " +
          std::to_string(doc.GetErrorOffset());
    return false;
  }
  try {
    Dedupe(doc, doc.GetAllocator(), 0);
  } catch (const Failure& f) {
    why = f.detail;
    return false;
  }
  return true;
}

std::string_view Str(const rj::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// ---- URIs and pointers -----------------------------------------------------------------

bool HasScheme(std::string_view u) {
  if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  for (size_t i = 1; i < u.size(); ++i) {
    char c = u[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::pair<std::string, std::string> SplitFragment(std::string_view u) {
  auto hash = u.find('#');
  if (hash == std::string_view::npos) return {std::string(u), ""};
  return {std::string(u.substr(0, hash)), std::string(u.substr(hash + 1))};
}

std::string RemoveDotSegments(std::string path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  std::string seg;
  std::vector<std::string> parts;
  for (char c : path.substr(absolute ? 1 : 0)) {
    if (c == '/') {
      parts.push_back(seg);
      seg.clear();
    } else {
      seg += c;
    }
  }
  parts.push_back(seg);
  for (i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".") {
      if (i + 1 == parts.size()) out.emplace_back();
    } else if (parts[i] == "..") {
      if (!out.empty()) out.pop_back();
      if (i + 1 == parts.size()) out.emplace_back();
    } else {
      out.push_back(parts[i]);
    }
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + out[k];
  return r;
}

// RFC 3986 reference resolution, enough for schema identifiers; the result has no fragment
// handling of its own (the caller splits it off).
std::optional<std::string> ResolveURI(std::string_view base, std::string_view ref) {
  if (HasScheme(ref)) return std::string(ref);
  auto [b, bfrag] = SplitFragment(base);
  if (ref.empty()) return b;
  if (ref[0] == '#') return b + std::string(ref);
  auto colon = b.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = b.substr(0, colon + 1);
  std::string rest = b.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return std::nullopt;  // a URN has no hierarchy to resolve against
  if (ref.rfind("//", 0) == 0) return scheme + std::string(ref);
  auto path_start = rest.find('/', 2);
  std::string authority = rest.substr(0, path_start == std::string::npos ? rest.size() : path_start);
  std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  auto q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  std::string merged;
  if (ref[0] == '/') {
    merged = std::string(ref);
  } else if (ref[0] == '?') {
    merged = path + std::string(ref);
    return scheme + authority + merged;
  } else {
    auto slash = path.rfind('/');
    merged = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + std::string(ref);
  }
  auto qpos = merged.find('?');
  std::string query = qpos == std::string::npos ? "" : merged.substr(qpos);
  std::string p = qpos == std::string::npos ? merged : merged.substr(0, qpos);
  return scheme + authority + RemoveDotSegments(p) + query;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EscapeToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Follows a JSON pointer ("" or "/a/0"); nullptr when it names nothing.
const rj::Value* Follow(const rj::Value& root, std::string_view pointer) {
  const rj::Value* cur = &root;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  size_t i = 1;
  while (true) {
    size_t end = pointer.find('/', i);
    std::string_view raw = pointer.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    std::string tok;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '0') tok += '~', ++k;
      else if (raw[k] == '~' && k + 1 < raw.size() && raw[k + 1] == '1') tok += '/', ++k;
      else if (raw[k] == '~') return nullptr;
      else tok += raw[k];
    }
    if (cur->IsObject()) {
      auto it = cur->FindMember(rj::Value(tok.data(), static_cast<rj::SizeType>(tok.size())));
      if (it == cur->MemberEnd()) return nullptr;
      cur = &it->value;
    } else if (cur->IsArray()) {
      if (tok.empty() || tok.size() > 9 || (tok.size() > 1 && tok[0] == '0')) return nullptr;
      for (char c : tok) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return nullptr;
      }
      size_t idx = std::stoul(tok);
      if (idx >= cur->Size()) return nullptr;
      cur = &(*cur)[static_cast<rj::SizeType>(idx)];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    i = end + 1;
  }
}

// ---- the RE2 "pattern" constraint ------------------------------------------------------

class PatternConstraint : public valijson::constraints::PolyConstraint {
 public:
  explicit PatternConstraint(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    if (re2::RE2::PartialMatch(target.asString(), *re_)) return true;
    if (results) results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
    return false;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) PatternConstraint(*this); }
  size_t sizeOf() const override { return sizeof(PatternConstraint); }
  std::shared_ptr<const re2::RE2> re_;
};

std::shared_ptr<const re2::RE2> CompilePattern(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

class PatternBuilder : public valijson::ConstraintBuilder {
 public:
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    auto re = CompilePattern(value.asString());
    if (!re) Refuse("invalid pattern");
    return new PatternConstraint(std::move(re));
  }
};

// ---- string lengths in code points ------------------------------------------------------

// valijson counts a string only up to its first NUL; JSON strings may hold U+0000.
class LengthConstraint : public valijson::constraints::PolyConstraint {
 public:
  LengthConstraint(uint64_t limit, bool is_max) : limit_(limit), is_max_(is_max) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    std::string s;
    if (!target.isString() || !target.getString(s)) return true;
    uint64_t n = base::CodePointCount(s);
    if (is_max_ ? n <= limit_ : n >= limit_) return true;
    if (results) {
      results->pushError(context, std::string("String should be ") + (is_max_ ? "no more" : "no fewer") + " than " +
                                      std::to_string(limit_) + " characters in length.");
    }
    return false;
  }

 private:
  Constraint* cloneInto(void* ptr) const override { return new (ptr) LengthConstraint(*this); }
  size_t sizeOf() const override { return sizeof(LengthConstraint); }
  uint64_t limit_;
  bool is_max_;
};

class LengthBuilder : public valijson::ConstraintBuilder {
 public:
  explicit LengthBuilder(bool is_max) : is_max_(is_max) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new LengthConstraint(static_cast<uint64_t>(value.asInteger()), is_max_);
  }

 private:
  bool is_max_;
};

// ---- "patternProperties" on RE2 --------------------------------------------------------

// Compiled schemas of the targets that the object constraint validates members against;
// filled once compilation is done, read only afterwards.
using OwnSchemas = std::map<int, std::unique_ptr<valijson::Schema>>;

// "patternProperties" with the "additionalProperties" beside it: members whose names
// match a pattern must satisfy its schema; members neither named in "properties" nor
// matched must satisfy "additionalProperties".
class PatternPropertiesConstraint : public valijson::constraints::PolyConstraint {
 public:
  struct Pattern {
    std::shared_ptr<const re2::RE2> re;
    int target;
  };
  PatternPropertiesConstraint(const OwnSchemas* own, std::shared_ptr<const std::set<std::string>> names,
                              std::shared_ptr<const std::vector<Pattern>> patterns, std::optional<int> additional,
                              bool forbid_additional)
      : own_(own), names_(std::move(names)), patterns_(std::move(patterns)), additional_(additional),
        forbid_additional_(forbid_additional) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isObject()) return true;
    bool ok = true;
    target.applyToObject([&](const std::string& name, const valijson::adapters::Adapter& value) {
      bool matched = false;
      for (const auto& p : *patterns_) {
        if (!re2::RE2::PartialMatch(name, *p.re)) continue;
        matched = true;
        if (!Satisfies(p.target, value)) ok = false;
      }
      if (!matched && !names_->count(name)) {
        if (forbid_additional_ || (additional_ && !Satisfies(*additional_, value))) ok = false;
      }
      if (!ok && results) {
        auto where = context;
        where.push_back("[" + name + "]");
        results->pushError(where, "Object member does not match its 'patternProperties' or 'additionalProperties'.");
      }
      return ok;
    });
    return ok;
  }

 private:
  bool Satisfies(int target, const valijson::adapters::Adapter& value) const {
    const auto* concrete = dynamic_cast<const valijson::adapters::RapidJsonAdapter*>(&value);
    auto it = own_->find(target);
    if (!concrete || it == own_->end()) return false;
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    return validator.validate(*it->second, *concrete, nullptr);
  }
  Constraint* cloneInto(void* ptr) const override { return new (ptr) PatternPropertiesConstraint(*this); }
  size_t sizeOf() const override { return sizeof(PatternPropertiesConstraint); }

  const OwnSchemas* own_;
  std::shared_ptr<const std::set<std::string>> names_;
  std::shared_ptr<const std::vector<Pattern>> patterns_;
  std::optional<int> additional_;
  bool forbid_additional_;
};

class PatternPropertiesBuilder : public valijson::ConstraintBuilder {
 public:
  explicit PatternPropertiesBuilder(const OwnSchemas* own) : own_(own) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& spec) const override {
    auto names = std::make_shared<std::set<std::string>>();
    auto patterns = std::make_shared<std::vector<PatternPropertiesConstraint::Pattern>>();
    std::optional<int> additional;
    bool forbid = false;
    spec.applyToObject([&](const std::string& key, const valijson::adapters::Adapter& v) {
      if (key == "names") {
        v.applyToArray([&](const valijson::adapters::Adapter& n) {
          names->insert(n.asString());
          return true;
        });
      } else if (key == "patterns") {
        v.applyToArray([&](const valijson::adapters::Adapter& pair) {
          std::string pattern;
          int target = 0;
          int i = 0;
          pair.applyToArray([&](const valijson::adapters::Adapter& e) {
            if (i++ == 0) pattern = e.asString();
            else target = static_cast<int>(e.asInteger());
            return true;
          });
          auto re = CompilePattern(pattern);
          if (!re) Refuse("invalid pattern");
          patterns->push_back({std::move(re), target});
          return true;
        });
      } else if (key == "additional") {
        if (v.isBool()) forbid = true;
        else additional = static_cast<int>(v.asInteger());
      }
      return true;
    });
    return new PatternPropertiesConstraint(own_, names, patterns, additional, forbid);
  }

 private:
  const OwnSchemas* own_;
};

// ---- translation to what valijson honours ----------------------------------------------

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

class Translator {
 public:
  Translator(const rj::Value& root, Draft draft, std::string base)
      : root_(root), draft_(draft), root_base_(std::move(base)) {}

  // Fills out with {"allOf":[{"$ref": target 0}], kTargets: {...}}.
  void Run(rj::Document& out) {
    alloc_ = &out.GetAllocator();
    Index(root_, "", root_base_, 0);
    targets_ = rj::Value(rj::kObjectType);
    TargetFor("");
    while (!pending_.empty()) {
      std::string p = pending_.front();
      pending_.pop_front();
      const rj::Value* node = Follow(root_, p);
      current_target_ = target_index_[p];
      rj::Value t = Translate(*node, p, true, 0);
      std::string key = std::to_string(target_index_[p]);
      targets_.AddMember(rj::Value(key.c_str(), *alloc_), t, *alloc_);
    }
    CheckRefCycles();
    out.SetObject();
    rj::Value all(rj::kArrayType);
    all.PushBack(RefTo(0), *alloc_);
    out.AddMember("allOf", all, *alloc_);
    out.AddMember(rj::StringRef(kTargets), targets_, *alloc_);
  }

 private:
  bool D6() const { return draft_ != Draft::k4; }
  bool D7() const { return draft_ != Draft::k4 && draft_ != Draft::k6; }
  bool D2019() const { return draft_ == Draft::k2019_09 || draft_ == Draft::k2020_12; }
  bool D2020() const { return draft_ == Draft::k2020_12; }
  const char* IdKey() const { return D6() ? "$id" : "id"; }

  // Records resource identifiers, anchors and the base URI of every schema position.
  void Index(const rj::Value& node, const std::string& ptr, const std::string& base, int depth) {
    if (depth > kMaxDepth) Refuse("schema nested too deeply");
    if (!node.IsObject()) return;
    std::string here = base;
    auto id = node.FindMember(IdKey());
    if (id != node.MemberEnd() && id->value.IsString()) {
      auto resolved = ResolveURI(base, Str(id->value));
      if (!resolved) Refuse("identifier cannot be resolved at #" + ptr);
      auto [uri, frag] = SplitFragment(*resolved);
      if (!frag.empty()) {
        if (D2019()) Refuse("identifier with a fragment at #" + ptr);
        anchors_[uri + "#" + frag] = ptr;
      }
      if (Str(id->value).empty() || Str(id->value)[0] != '#') {
        here = uri;
        resources_.emplace(uri, ptr);
      }
    }
    if (D2019()) {
      auto anchor = node.FindMember("$anchor");
      if (anchor != node.MemberEnd() && anchor->value.IsString()) {
        anchors_[SplitFragment(here).first + "#" + std::string(Str(anchor->value))] = ptr;
      }
    }
    base_at_[ptr] = here;
    for (auto& m : node.GetObject()) {
      std::string key(Str(m.name));
      std::string child = ptr + "/" + EscapeToken(key);
      if (m.value.IsObject() &&
          (key == "properties" || key == "patternProperties" || key == "definitions" || key == "$defs" ||
           key == "dependentSchemas" || key == "dependencies")) {
        for (auto& e : m.value.GetObject()) Index(e.value, child + "/" + EscapeToken(Str(e.name)), here, depth + 1);
      } else if (m.value.IsArray() &&
                 (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "items" || key == "prefixItems")) {
        for (rj::SizeType i = 0; i < m.value.Size(); ++i) Index(m.value[i], child + "/" + std::to_string(i), here, depth + 1);
      } else if (m.value.IsObject() && key != "enum" && key != "const" && key != "default" && key != "examples") {
        Index(m.value, child, here, depth + 1);
      }
    }
  }

  // The base URI in force at a pointer: that of the nearest indexed ancestor.
  std::string BaseAt(std::string p) const {
    while (true) {
      auto it = base_at_.find(p);
      if (it != base_at_.end()) return it->second;
      auto slash = p.rfind('/');
      if (slash == std::string::npos) return root_base_;
      p.resize(slash);
    }
  }

  int TargetFor(const std::string& ptr) {
    auto it = target_index_.find(ptr);
    if (it != target_index_.end()) return it->second;
    int n = next_target_++;
    target_index_[ptr] = n;
    pending_.push_back(ptr);
    return n;
  }

  // valijson keys the subschemas of "propertyNames" and of schema dependencies by their
  // parent's path, so they would alias; behind a reference of their own they do not.
  rj::Value Detached(rj::Value translated) { return RefTo(DetachedIndex(std::move(translated))); }
  int DetachedIndex(rj::Value translated) {
    int n = next_target_++;
    std::string key = std::to_string(n);
    targets_.AddMember(rj::Value(key.c_str(), *alloc_), translated, *alloc_);
    return n;
  }

 public:
  // Targets compiled as schemas of their own, for the object constraint below.
  const std::vector<int>& own_roots() const { return own_roots_; }

 private:

  rj::Value RefTo(int n) {
    rj::Value r(rj::kObjectType);
    std::string ref = std::string("#/") + kTargets + "/" + std::to_string(n);
    r.AddMember("$ref", rj::Value(ref.c_str(), *alloc_), *alloc_);
    return r;
  }

  // Resolves a "$ref" to the pointer of its target in the one document.
  std::string ResolveRef(std::string_view ref, const std::string& base, const std::string& at) {
    auto abs = ResolveURI(base, ref);
    if (!abs) Refuse("reference \"" + std::string(ref) + "\" cannot be resolved at #" + at);
    auto [uri, frag] = SplitFragment(*abs);
    auto res = resources_.find(uri);
    if (res == resources_.end()) {
      if (uri != SplitFragment(root_base_).first) Refuse("reference to another document \"" + *abs + "\" at #" + at);
    }
    std::string res_ptr = res == resources_.end() ? "" : res->second;
    auto decoded = PercentDecode(frag);
    if (!decoded) Refuse("reference \"" + std::string(ref) + "\" is malformed at #" + at);
    std::string target;
    if (decoded->empty()) {
      target = res_ptr;
    } else if ((*decoded)[0] == '/') {
      target = res_ptr + *decoded;
    } else {
      auto a = anchors_.find(uri + "#" + *decoded);
      if (a == anchors_.end()) Refuse("unknown anchor in reference \"" + std::string(ref) + "\" at #" + at);
      target = a->second;
    }
    if (Follow(root_, target) == nullptr) Refuse("reference \"" + std::string(ref) + "\" names nothing at #" + at);
    return target;
  }

  void NeedNonNegativeInteger(const rj::Value& v, const char* key, const std::string& at) {
    bool ok = v.IsUint64() || (D6() && v.IsDouble() && v.GetDouble() >= 0 && v.GetDouble() == std::trunc(v.GetDouble()));
    if (!ok) Refuse(std::string("\"") + key + "\" must be a non-negative integer at #" + at);
  }

  void NeedStringArray(const rj::Value& v, const std::string& what, const std::string& at, bool non_empty) {
    if (!v.IsArray()) Refuse(what + " must be an array at #" + at);
    std::set<std::string> seen;
    for (auto& e : v.GetArray()) {
      if (!e.IsString()) Refuse(what + " must hold strings at #" + at);
      if (!seen.insert(std::string(Str(e))).second) Refuse(what + " repeats a name at #" + at);
    }
    if (non_empty && v.Empty()) Refuse(what + " must not be empty at #" + at);
  }

  rj::Value Copy(const rj::Value& v) { return rj::Value(v, *alloc_); }

  // in_place: the node applies to the same instance as its target's root, so a reference
  // from here back to that target would loop without consuming any input.
  rj::Value Translate(const rj::Value& node, const std::string& ptr, bool in_place, int depth) {
    if (depth > kMaxDepth) Refuse("schema nested too deeply");
    if (node.IsBool()) {
      if (!D6()) Refuse("boolean schema in draft 4 at #" + ptr);
      return rj::Value(node.GetBool());
    }
    if (!node.IsObject()) Refuse("schema must be an object at #" + ptr);
    std::string base = BaseAt(ptr);

    static const std::set<std::string> kRefused = {
        "unevaluatedProperties", "unevaluatedItems", "minContains", "maxContains", "$dynamicRef",
        "$dynamicAnchor", "$recursiveRef", "$recursiveAnchor", "$vocabulary"};
    if (D2019()) {
      for (auto& m : node.GetObject()) {
        std::string k(Str(m.name));
        if (kRefused.count(k)) Refuse("unsupported keyword \"" + k + "\" at #" + ptr);
      }
    }
    // Subschemas that apply to the same instance, and those that apply to a part of it.
    auto sub = [&](const rj::Value& v, const std::string& p) { return Translate(v, p, in_place, depth + 1); };
    auto down = [&](const rj::Value& v, const std::string& p) { return Translate(v, p, false, depth + 1); };
    auto member = [&](const char* k) -> const rj::Value* {
      auto it = node.FindMember(k);
      return it == node.MemberEnd() ? nullptr : &it->value;
    };

    rj::Value out(rj::kObjectType);
    std::vector<rj::Value> extra;  // further conjuncts, appended to "allOf"
    rj::Value ref_node;
    bool has_ref = false;
    if (const rj::Value* ref = member("$ref")) {
      if (!ref->IsString()) Refuse("\"$ref\" must be a string at #" + ptr);
      std::string target = ResolveRef(Str(*ref), base, ptr);
      int n = TargetFor(target);
      if (in_place) in_place_refs_[current_target_].insert(n);
      ref_node = RefTo(n);
      has_ref = true;
      if (!D2019()) return ref_node;  // up to draft 7 the siblings of "$ref" do not apply
    }

    for (auto& m : node.GetObject()) {
      std::string k(Str(m.name));
      const rj::Value& v = m.value;
      std::string at = ptr + "/" + EscapeToken(k);
      if (k == "type") {
        static const std::set<std::string> kTypes = {"null", "boolean", "object", "array", "number", "string", "integer"};
        if (v.IsString()) {
          if (!kTypes.count(std::string(Str(v)))) Refuse("unknown type at #" + at);
        } else if (v.IsArray()) {
          std::set<std::string> seen;
          for (auto& e : v.GetArray()) {
            if (!e.IsString() || !kTypes.count(std::string(Str(e))) || !seen.insert(std::string(Str(e))).second) {
              Refuse("\"type\" list is malformed at #" + at);
            }
          }
        } else {
          Refuse("\"type\" must be a string or a list at #" + at);
        }
        out.AddMember("type", Copy(v), *alloc_);
      } else if (k == "enum") {
        if (!v.IsArray() || (!D6() && v.Empty())) Refuse("\"enum\" must be an array at #" + at);
        out.AddMember("enum", Copy(v), *alloc_);
      } else if (k == "const" && D6()) {
        out.AddMember("const", Copy(v), *alloc_);
      } else if (k == "multipleOf") {
        if (!v.IsNumber() || v.GetDouble() <= 0) Refuse("\"multipleOf\" must be a positive number at #" + at);
        out.AddMember("multipleOf", Copy(v), *alloc_);
      } else if (k == "maximum" || k == "minimum") {
        if (!v.IsNumber()) Refuse("\"" + k + "\" must be a number at #" + at);
        out.AddMember(rj::Value(k.c_str(), *alloc_), Copy(v), *alloc_);
      } else if (k == "exclusiveMaximum" || k == "exclusiveMinimum") {
        if (D6() ? !v.IsNumber() : !v.IsBool()) Refuse("\"" + k + "\" has the wrong type at #" + at);
        // Draft 4's boolean form only qualifies its "maximum"/"minimum".
        if (!D6() && !member(k == "exclusiveMaximum" ? "maximum" : "minimum")) continue;
        out.AddMember(rj::Value(k.c_str(), *alloc_), Copy(v), *alloc_);
      } else if (k == "maxLength" || k == "minLength" || k == "maxItems" || k == "minItems" ||
                 k == "maxProperties" || k == "minProperties") {
        NeedNonNegativeInteger(v, k.c_str(), at);
        uint64_t limit = v.IsUint64() ? v.GetUint64() : static_cast<uint64_t>(v.GetDouble());
        rj::Value n;
        n.SetInt64(limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
        const char* key = k == "minLength" ? kMinLengthKeyword : k == "maxLength" ? kMaxLengthKeyword : nullptr;
        if (key) {
          out.AddMember(rj::StringRef(key), n, *alloc_);
        } else {
          out.AddMember(rj::Value(k.c_str(), *alloc_), n, *alloc_);
        }
      } else if (k == "pattern") {
        if (!v.IsString() || !CompilePattern(Str(v))) Refuse("\"pattern\" is not a usable pattern at #" + at);
        out.AddMember(rj::StringRef(kPatternKeyword), Copy(v), *alloc_);
      } else if (k == "required") {
        NeedStringArray(v, "\"required\"", at, !D6());
        out.AddMember("required", Copy(v), *alloc_);
      } else if (k == "uniqueItems") {
        if (!v.IsBool()) Refuse("\"uniqueItems\" must be a boolean at #" + at);
        out.AddMember("uniqueItems", Copy(v), *alloc_);
      } else if (k == "properties") {
        if (!v.IsObject()) Refuse("\"properties\" must be an object at #" + at);
        rj::Value o(rj::kObjectType);
        for (auto& e : v.GetObject()) {
          o.AddMember(rj::Value(e.name, *alloc_), down(e.value, at + "/" + EscapeToken(Str(e.name))), *alloc_);
        }
        out.AddMember("properties", o, *alloc_);
      } else if (k == "patternProperties") {
        // valijson would match these with its own ECMA matcher; they go to the RE2 object constraint.
        if (!v.IsObject()) Refuse("\"patternProperties\" must be an object at #" + at);
        rj::Value spec(rj::kObjectType), names(rj::kArrayType), patterns(rj::kArrayType);
        if (const rj::Value* props = member("properties"); props && props->IsObject()) {
          for (auto& e : props->GetObject()) names.PushBack(rj::Value(e.name, *alloc_), *alloc_);
        }
        for (auto& e : v.GetObject()) {
          if (!CompilePattern(Str(e.name))) Refuse("unusable pattern at #" + at);
          int n = DetachedIndex(down(e.value, at + "/" + EscapeToken(Str(e.name))));
          own_roots_.push_back(n);
          rj::Value pair(rj::kArrayType);
          pair.PushBack(rj::Value(e.name, *alloc_), *alloc_).PushBack(n, *alloc_);
          patterns.PushBack(pair, *alloc_);
        }
        spec.AddMember("names", names, *alloc_).AddMember("patterns", patterns, *alloc_);
        if (const rj::Value* more = member("additionalProperties")) {
          rj::Value t = down(*more, ptr + "/additionalProperties");
          if (t.IsBool() && t.GetBool()) {
            // true adds nothing
          } else if (t.IsBool()) {
            spec.AddMember("additional", false, *alloc_);
          } else {
            int n = DetachedIndex(std::move(t));
            own_roots_.push_back(n);
            spec.AddMember("additional", n, *alloc_);
          }
        }
        out.AddMember(rj::StringRef(kObjectKeyword), spec, *alloc_);
      } else if (k == "additionalProperties" && member("patternProperties")) {
        continue;  // part of the object constraint
      } else if (k == "propertyNames" && D6()) {
        out.AddMember("propertyNames", Detached(down(v, at)), *alloc_);
      } else if (k == "additionalProperties" || (k == "contains" && D6())) {
        out.AddMember(rj::Value(k.c_str(), *alloc_), down(v, at), *alloc_);
      } else if (k == "not" || ((k == "if" || k == "then" || k == "else") && D7())) {
        out.AddMember(rj::Value(k.c_str(), *alloc_), sub(v, at), *alloc_);
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
        if (!v.IsArray() || v.Empty()) Refuse("\"" + k + "\" must be a non-empty array at #" + at);
        rj::Value a(rj::kArrayType);
        for (rj::SizeType i = 0; i < v.Size(); ++i) a.PushBack(sub(v[i], at + "/" + std::to_string(i)), *alloc_);
        out.AddMember(rj::Value(k.c_str(), *alloc_), a, *alloc_);
      } else if (k == "items") {
        if (D2020()) {
          if (v.IsArray()) Refuse("\"items\" must be a schema at #" + at);
          if (member("prefixItems")) continue;  // handled with "prefixItems"
          out.AddMember("items", down(v, at), *alloc_);
        } else if (v.IsArray()) {
          rj::Value a(rj::kArrayType);
          for (rj::SizeType i = 0; i < v.Size(); ++i) a.PushBack(down(v[i], at + "/" + std::to_string(i)), *alloc_);
          out.AddMember("items", a, *alloc_);
          if (const rj::Value* more = member("additionalItems")) {
            out.AddMember("additionalItems", down(*more, ptr + "/additionalItems"), *alloc_);
          }
        } else {
          out.AddMember("items", down(v, at), *alloc_);
        }
      } else if (k == "prefixItems" && D2020()) {
        if (!v.IsArray() || v.Empty()) Refuse("\"prefixItems\" must be a non-empty array at #" + at);
        rj::Value a(rj::kArrayType);
        for (rj::SizeType i = 0; i < v.Size(); ++i) a.PushBack(down(v[i], at + "/" + std::to_string(i)), *alloc_);
        out.AddMember("items", a, *alloc_);
        if (const rj::Value* rest = member("items")) {
          if (rest->IsArray()) Refuse("\"items\" must be a schema at #" + ptr + "/items");
          out.AddMember("additionalItems", down(*rest, ptr + "/items"), *alloc_);
        }
      } else if (k == "dependencies" && !D2019()) {
        if (!v.IsObject()) Refuse("\"dependencies\" must be an object at #" + at);
        rj::Value o(rj::kObjectType);
        for (auto& e : v.GetObject()) {
          std::string eat = at + "/" + EscapeToken(Str(e.name));
          if (e.value.IsArray()) {
            NeedStringArray(e.value, "dependency", eat, !D6());
            o.AddMember(rj::Value(e.name, *alloc_), Copy(e.value), *alloc_);
          } else {
            o.AddMember(rj::Value(e.name, *alloc_), Detached(sub(e.value, eat)), *alloc_);
          }
        }
        out.AddMember("dependencies", o, *alloc_);
      } else if ((k == "dependentRequired" || k == "dependentSchemas") && D2019()) {
        if (!v.IsObject()) Refuse("\"" + k + "\" must be an object at #" + at);
        rj::Value o(rj::kObjectType);
        for (auto& e : v.GetObject()) {
          std::string eat = at + "/" + EscapeToken(Str(e.name));
          if (k == "dependentRequired") {
            NeedStringArray(e.value, "dependency", eat, false);
            o.AddMember(rj::Value(e.name, *alloc_), Copy(e.value), *alloc_);
          } else {
            o.AddMember(rj::Value(e.name, *alloc_), Detached(sub(e.value, eat)), *alloc_);
          }
        }
        // valijson knows both forms as "dependencies"; each gets a conjunct of its own.
        rj::Value c(rj::kObjectType);
        c.AddMember("dependencies", o, *alloc_);
        extra.push_back(std::move(c));
      } else if (k == "$schema" && !ptr.empty() && D2019()) {
        if (!v.IsString() || DraftOf(Str(v)) != draft_) Refuse("embedded resource of another dialect at #" + at);
      } else if ((k == "$defs" && D2019()) || k == "definitions") {
        if (!v.IsObject()) Refuse("\"" + k + "\" must be an object at #" + at);
      }
      // Everything else is an annotation ("format", "title", content keywords, ...)
      // or not a keyword of this dialect, and does not take part in validation.
    }
    if (has_ref && out.ObjectEmpty() && extra.empty()) return ref_node;
    if (has_ref) extra.insert(extra.begin(), std::move(ref_node));
    if (!extra.empty()) {
      auto all = out.FindMember("allOf");
      if (all == out.MemberEnd()) {
        out.AddMember("allOf", rj::Value(rj::kArrayType), *alloc_);
        all = out.FindMember("allOf");
      }
      for (auto& e : extra) all->value.PushBack(e, *alloc_);
    }
    return out;
  }

  // References that apply in place must not come round to where they started: valijson
  // would recurse without end on every instance.
  void CheckRefCycles() {
    enum Mark { kNew, kOpen, kDone };
    std::map<int, Mark> mark;
    std::function<void(int)> visit = [&](int t) {
      mark[t] = kOpen;
      for (int n : in_place_refs_[t]) {
        if (mark[n] == kOpen) Refuse("circular reference");
        if (mark[n] == kNew) visit(n);
      }
      mark[t] = kDone;
    };
    for (int t = 0; t < next_target_; ++t) {
      if (mark[t] == kNew) visit(t);
    }
  }

  const rj::Value& root_;
  Draft draft_;
  std::string root_base_;
  rj::Document::AllocatorType* alloc_ = nullptr;
  std::map<std::string, std::string> resources_;
  std::map<std::string, std::string> anchors_;
  std::map<std::string, std::string> base_at_;
  std::map<std::string, int> target_index_;
  int next_target_ = 0;
  int current_target_ = 0;
  std::map<int, std::set<int>> in_place_refs_;
  std::vector<int> own_roots_;
  std::deque<std::string> pending_;
  rj::Value targets_;
};

}  // namespace

struct Schema::Impl {
  Draft draft;
  rj::Document translated;
  valijson::Schema schema;
  OwnSchemas own;  // targets validated by the pattern-properties constraint
};

Draft Schema::draft() const { return impl_->draft; }

Result<Schema> Compile(std::string_view schema_json, const CompileOptions& options) {
  rj::Document doc;
  std::string why;
  if (!ReadJSON(schema_json, doc, why)) return Fail(std::string(kSchemaInvalid), Error(why));
  Draft draft = options.default_draft;
  if (doc.IsObject()) {
    auto s = doc.FindMember("$schema");
    if (s != doc.MemberEnd()) {
      std::optional<Draft> d = s->value.IsString() ? DraftOf(Str(s->value)) : std::nullopt;
      if (!d) return Fail(std::string(kSchemaInvalid), Error("unknown \"$schema\""));
      draft = *d;
    }
  }
  if (draft != Draft::k4) IntegralDoubles(doc);
  auto impl = std::make_shared<Schema::Impl>();
  impl->draft = draft;
  try {
    Translator translator(doc, draft, options.resource_id);
    translator.Run(impl->translated);
    auto parse = [&](valijson::Schema& into) {
      valijson::SchemaParser parser(draft == Draft::k4 ? valijson::SchemaParser::kDraft4
                                                       : valijson::SchemaParser::kDraft7);
      parser.addConstraintBuilder(kPatternKeyword, new PatternBuilder());
      parser.addConstraintBuilder(kMinLengthKeyword, new LengthBuilder(false));
      parser.addConstraintBuilder(kMaxLengthKeyword, new LengthBuilder(true));
      parser.addConstraintBuilder(kObjectKeyword, new PatternPropertiesBuilder(&impl->own));
      valijson::adapters::RapidJsonAdapter adapter(impl->translated);
      parser.populateSchema(adapter, into);
    };
    // The same document, rooted in turn at each target the object constraint needs.
    rj::Value& root_ref = impl->translated["allOf"][0]["$ref"];
    for (int n : translator.own_roots()) {
      std::string ref = std::string("#/") + kTargets + "/" + std::to_string(n);
      root_ref.SetString(ref.c_str(), impl->translated.GetAllocator());
      auto own = std::make_unique<valijson::Schema>();
      parse(*own);
      impl->own.emplace(n, std::move(own));
    }
    root_ref.SetString((std::string("#/") + kTargets + "/0").c_str(), impl->translated.GetAllocator());
    parse(impl->schema);
  } catch (const Failure& f) {
    return Fail(std::string(kSchemaInvalid), Error(f.detail));
  } catch (const std::exception& e) {
    return Fail(std::string(kSchemaInvalid), Error(e.what()));
  }
  Schema out;
  out.impl_ = std::move(impl);
  return out;
}

Result<Schema> CompileValue(const base::json::Value& schema, const CompileOptions& options) {
  auto text = base::json::WriteAsIs(schema);
  if (!text) return Fail(std::string(kSchemaInvalid), text.error());
  return Compile(std::string_view(*text), options);
}

Status Schema::ValidateValue(const base::json::Value& instance) const {
  auto text = base::json::WriteAsIs(instance);
  if (!text) return Fail(std::string(kInstanceInvalid), text.error());
  return Validate(std::string_view(*text));
}

Status Schema::Validate(std::string_view instance_json) const {
  rj::Document doc;
  std::string why;
  if (!ReadJSON(instance_json, doc, why)) return Fail(std::string(kInstanceInvalid), Error(why));
  if (impl_->draft != Draft::k4) IntegralDoubles(doc);
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::RapidJsonAdapter adapter(doc);
  bool ok = false;
  try {
    ok = validator.validate(impl_->schema, adapter, &results);
  } catch (const std::exception& e) {
    return Fail(std::string(kMismatch), Error(e.what()));
  }
  if (ok) return Ok();
  std::string detail = "value does not match the schema";
  valijson::ValidationResults::Error first;
  if (results.popError(first)) {
    std::string path;
    for (size_t i = 1; i < first.context.size(); ++i) path += first.context[i];
    detail = (path.empty() ? std::string("/") : path) + ": " + first.description;
  }
  return Fail(std::string(kMismatch), Error(detail));
}

}  // namespace base::jsonschema
