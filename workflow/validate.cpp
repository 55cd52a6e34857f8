/*
 * Checks a workflow definition and gathers the issues it finds instead of stopping at the first.
 * Validator runs its steps in a fixed order: the node step registers ids, the edge step numbers
 * them and fills the adjacency lists, and the shape, reachability, cycle and reference steps read
 * both. Issues collect in one vector, which is sorted by path and code at the end. A definition
 * without nodes ends after the member checks. ValidateDraft runs the same validation and keeps
 * only a listed subset of the codes.
 */
#include "workflow/validate.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "workflow/reference.h"
#include "workflow/schema.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Codes that make even a draft invalid. Others, such as node_dead_end, are dropped by
// ValidateDraft, so a half-drawn graph can pass. The array length is written out and must grow
// with the list.
constexpr std::array<std::string_view, 15> kDraftBlockingCodes = {
    "schema_unsupported",        "workflow_id_required", "workflow_name_required",   "workflow_scope_invalid",
    "workflow_status_invalid",   "node_id_required",     "node_id_duplicate",        "node_type_invalid",
    "edge_id_required",          "edge_id_duplicate",    "edge_source_missing",      "edge_target_missing",
    "embedded_secret_forbidden", "json_schema_invalid",  "json_schema_type_required"};

// A config member that is missing or not a string counts as blank.
bool BlankMember(const Object& obj, std::string_view key) {
  const std::string* s = obj.FindString(key);
  return !s || base::IsBlank(*s);
}

// Tells an intended reference from a plain literal: " $x" counts, while "x" and a blank string do
// not.
bool StartsWithDollarTrimmed(const std::string& s) {
  const std::string t = base::TrimSpace(s);
  return !t.empty() && t[0] == '$';
}

// "-" to "_" and Unicode lower case, code point by code point (invalid bytes kept).
std::string NormaliseSecretKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* s = reinterpret_cast<const uint8_t*>(key.data());
  const int32_t n = static_cast<int32_t>(key.size());
  // U8_NEXT moves i past the bytes it reads, so the loop has no increment of its own.
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // ICU gives a negative value for an ill-formed sequence; the bytes from start to i are copied
    // as they stand.
    if (c < 0) {
      out.append(key.substr(start, i - start));
      continue;
    }
    if (c == '-') c = '_';
    c = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
    (void)err;  // a code point from U8_NEXT always fits in four bytes
    out.append(buf, len);
  }
  return out;
}

// Matches whole names, or the ending "_secret". "API-Key" becomes "api_key" and "Client-Secret"
// becomes "client_secret", so both match; "token_count" does not.
bool SecretLikeKey(std::string_view key) {
  const std::string k = NormaliseSecretKey(key);
  return k == "password" || k == "token" || k == "api_key" || k == "secret" ||
         std::string_view(k).ends_with("_secret");
}

// Indexed("nodes", 2) gives "nodes[2]"; Member below adds ".name" in the same way, and together
// they build the issue paths.
std::string Indexed(std::string_view path, size_t i) {
  return std::string(path) + "[" + std::to_string(i) + "]";
}
std::string Member(std::string_view path, std::string_view name) {
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

// Bit set over interned graph ids.
class Bits {
 public:
  // Rounds up to whole 64-bit words: 64 ids take one word, 65 take two, none take none.
  explicit Bits(size_t n = 0) : words_((n + 63) / 64) {}
  void Set(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  // An index past the end reads as not set. The shift binds tighter than the mask, so the wanted
  // bit is moved down first and then isolated.
  bool Test(size_t i) const { return i / 64 < words_.size() && (words_[i / 64] >> (i % 64) & 1); }
  // Merges over the words both sets have and never grows this one.
  void Or(const Bits& o) {
    for (size_t i = 0; i < words_.size() && i < o.words_.size(); ++i) words_[i] |= o.words_[i];
  }

 private:
  std::vector<uint64_t> words_;
};

// Good for one run, since Finish moves the issues out. It holds references into the definition,
// which must outlive it and stay unchanged meanwhile.
class Validator {
 public:
  // An absent node list is replaced by a static empty one, so nodes_ refers to a real vector
  // either way and no list is copied.
  explicit Validator(const Definition& def) : def_(def), nodes_(def.nodes ? *def.nodes : kNoNodes) {}

  ValidationResult Run() {
    CheckMembers();
    // Stopping here spares the caller the start, end and entry issues that would follow from the
    // same cause.
    if (nodes_.empty()) {
      Add("workflow_nodes_required", "nodes", "at least one node is required");
      return Finish();
    }
    CheckNodes();
    CheckEdges();
    CheckShape();
    CheckReachability();
    CheckCycles();
    CheckReferences();
    return Finish();
  }

 private:
  static inline const std::vector<Node> kNoNodes;
  static inline const std::vector<Edge> kNoEdges;

  void Add(std::string_view code, std::string path, std::string message) {
    issues_.push_back({std::string(code), std::move(path), std::move(message)});
  }

  ValidationResult Finish() {
    // Paths compare as text, so "nodes[10]" comes before "nodes[2]". The stable sort leaves issues
    // with equal path and code in the order they were found, which matters for the reachability
    // issues that share the path "nodes".
    std::stable_sort(issues_.begin(), issues_.end(), [](const ValidationIssue& a, const ValidationIssue& b) {
      if (a.path != b.path) return a.path < b.path;
      return a.code < b.code;
    });
    ValidationResult r;
    // Must be read before the vector is moved into the result.
    r.valid = issues_.empty();
    r.issues = std::move(issues_);
    return r;
  }

  // --- step 1: definition members and schema texts ---

  void CheckMembers() {
    if (def_.schema != kDefinitionSchema) {
      Add("schema_unsupported", "schema", "definition schema must be tessiva.workflow_definition.v1");
    }
    if (base::IsBlank(def_.workflow_id))
      Add("workflow_id_required", "workflow_id", "workflow_id is required");
    if (base::IsBlank(def_.name)) Add("workflow_name_required", "name", "name is required");
    if (def_.scope != "personal" && def_.scope != "enterprise_template") {
      Add("workflow_scope_invalid", "scope", "scope must be personal or enterprise_template");
    }
    if (def_.status != "draft" && def_.status != "published" && def_.status != "disabled") {
      Add("workflow_status_invalid", "status", "status must be draft, published, or disabled");
    }
    CheckSchemaText(def_.input_schema.text, "input_schema");
    CheckSchemaText(def_.output_schema.text, "output_schema");
  }

  void CheckSchemaText(const std::string& raw, const std::string& path) {
    // An empty text means that no schema was given, which is allowed.
    if (raw.empty()) return;
    auto schema = ReadSchemaObject(raw);
    if (!schema) {
      Add("json_schema_invalid", path, "schema must be a JSON object");
      return;
    }
    // A type that is present but not a string, such as an array of types, is reported like a
    // missing one.
    const std::string* type = schema->FindString("type");
    if (!type || type->empty()) Add("json_schema_type_required", path + ".type", "schema type is required");
  }

  // --- step 3: nodes ---

  void CheckNodes() {
    // Count registered nodes only; one skipped for a blank or repeated id adds to neither.
    int starts = 0, ends = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      const std::string path = Indexed("nodes", i);
      // Ids are registered trimmed, so "a" and " a " collide.
      std::string id = base::TrimSpace(n.id);
      if (id.empty()) {
        Add("node_id_required", path + ".id", "node id is required");
        continue;
      }
      // The first holder keeps the id. A repeated node skips the rest of this loop, so its type,
      // name and config are not examined here, though its input is still read in the reference
      // step.
      if (registered_.contains(id)) {
        Add("node_id_duplicate", path + ".id", "node id must be unique");
        continue;
      }
      registered_.emplace(id, i);
      // The map has no useful order, so this list lets later steps report in the order of the
      // definition.
      registration_order_.push_back(id);
      if (!IsValidNodeType(n.type)) Add("node_type_invalid", path + ".type", "unsupported node type");
      if (base::IsBlank(n.name)) Add("node_name_required", path + ".name", "node name is required");
      if (n.type == "start") ++starts;
      if (n.type == "end") ++ends;
      CheckNodeConfig(n, path);
      // One application id is enough, on the workflow or on the node. harness_task nodes are not
      // held to this rule.
      if (n.type == "capability" && base::IsBlank(def_.application_id) &&
          BlankMember(n.config, "application_id")) {
        Add("capability_application_id_required", path + ".config.application_id",
            "capability node requires workflow application_id or node application_id");
      }
      CheckSecrets(n.config, path + ".config", 1);
      CheckSchemaText(n.output_schema.text, path + ".output_schema");
    }
    if (starts != 1) Add("start_node_count_invalid", "nodes", "workflow must contain exactly one start node");
    if (ends < 1) Add("end_node_required", "nodes", "workflow must contain at least one end node");
    // entry_node_id is looked up as written against trimmed ids, so padding makes it miss. It must
    // also name a node of type "start", not merely an existing one.
    auto entry = registered_.find(def_.entry_node_id);
    if (entry == registered_.end() || nodes_[entry->second].type != "start") {
      Add("entry_node_invalid", "entry_node_id", "entry_node_id must reference the start node");
    }
  }

  // Node types without a branch here need no config member. An unsupported type falls through as
  // well, having been reported by the caller.
  void CheckNodeConfig(const Node& n, const std::string& path) {
    const Object& c = n.config;
    if (n.type == "delay") {
      const auto* d = c.FindNumber("duration_seconds");
      // Written as a negation so that zero, negative values and NaN all fail, along with a missing
      // number.
      if (!d || !(d->AsDouble() > 0)) {
        Add("delay_duration_invalid", path + ".config.duration_seconds", "delay duration must be positive");
      }
    } else if (n.type == "skill") {
      if (BlankMember(c, "skill_ref"))
        Add("skill_ref_required", path + ".config.skill_ref", "skill node requires skill_ref");
      const std::string* scope = c.FindString("execution_scope");
      // A missing scope becomes an empty string and is reported like a wrong one; padding around a
      // right one is accepted.
      const std::string trimmed = scope ? base::TrimSpace(*scope) : std::string();
      if (trimmed != "desktop.local" && trimmed != "desktop.cloud") {
        Add("skill_execution_scope_invalid", path + ".config.execution_scope",
            "skill execution_scope must be desktop.local or desktop.cloud");
      }
    } else if (n.type == "capability") {
      if (BlankMember(c, "capability_ref")) {
        Add("capability_ref_required", path + ".config.capability_ref",
            "capability node requires capability_ref");
      }
    } else if (n.type == "harness_task") {
      if (BlankMember(c, "capability_ref")) {
        Add("harness_capability_ref_required", path + ".config.capability_ref",
            "harness_task requires capability_ref");
      }
    } else if (IsInteractionNodeType(n.type)) {
      if (BlankMember(c, "prompt"))
        Add("interaction_prompt_required", path + ".config.prompt", "interaction node requires a prompt");
    }
  }

  // Flags a member when its key looks secret and its value is a string that is not blank, then
  // descends into the value. In node 0, {"auth":{"Api-Key":"x"}} is reported at
  // nodes[0].config.auth.Api-Key, with the key as written and not as normalised.
  void CheckSecrets(const Object& obj, const std::string& path, size_t depth) {
    // The depth counts objects and arrays alike and bounds the recursion between this method and
    // CheckSecretsIn.
    if (depth > kMaxJsonDepth) return;
    for (const auto& m : obj) {
      const std::string member_path = Member(path, m.key);
      const std::string* s = m.value.IfString();
      if (s && !base::IsBlank(*s) && SecretLikeKey(m.key)) {
        Add("embedded_secret_forbidden", member_path,
            "secrets must be referenced from governed configuration, not embedded in a workflow");
      }
      CheckSecretsIn(m.value, member_path, depth + 1);
    }
  }

  void CheckSecretsIn(const Value& v, const std::string& path, size_t depth) {
    if (depth > kMaxJsonDepth) return;
    if (const Object* o = v.IfObject()) {
      // The depth is passed on unchanged because the step into this value has already been
      // counted.
      CheckSecrets(*o, path, depth);
    } else if (const Array* a = v.IfArray()) {
      for (size_t i = 0; i < a->size(); ++i) CheckSecretsIn((*a)[i], Indexed(path, i), depth + 1);
    }
  }

  // --- step 4: edges ---

  int Intern(const std::string& id) {
    // Gives each new id text the next number from 0 and returns the old number for a known one.
    // names_, out_ and in_ grow together, so a number from here indexes all three.
    auto [it, added] = ids_.emplace(id, static_cast<int>(names_.size()));
    if (added) {
      names_.push_back(id);
      out_.emplace_back();
      in_.emplace_back();
    }
    return it->second;
  }
  // Does not add the id; -1 means that neither a node nor an edge has mentioned it.
  int Lookup(const std::string& id) const {
    auto it = ids_.find(id);
    return it == ids_.end() ? -1 : it->second;
  }

  void CheckEdges() {
    // Registered ids are numbered before any edge is read, so a node without edges has a number
    // too. CheckShape and CheckReachability index with Lookup unchecked and depend on this.
    for (const auto& id : registration_order_) Intern(id);
    std::unordered_set<std::string> seen;
    const auto& edges = def_.edges ? *def_.edges : kNoEdges;
    for (size_t i = 0; i < edges.size(); ++i) {
      const Edge& e = edges[i];
      const std::string path = Indexed("edges", i);
      // A blank id is reported as required each time and never as a duplicate.
      if (base::IsBlank(e.id)) {
        Add("edge_id_required", path + ".id", "edge id is required");
      } else if (seen.contains(e.id)) {
        Add("edge_id_duplicate", path + ".id", "edge id must be unique");
      }
      seen.insert(e.id);
      // Edge ends are compared as written with the trimmed node ids, so a padded end counts as
      // missing.
      if (!registered_.contains(e.source))
        Add("edge_source_missing", path + ".source", "edge source node does not exist");
      if (!registered_.contains(e.target))
        Add("edge_target_missing", path + ".target", "edge target node does not exist");
      // Two empty ends are already reported as missing and are not called a self edge. A real self
      // edge also enters the graph, so the cycle step reports it again.
      if (e.source == e.target && !e.source.empty())
        Add("edge_self_cycle", path, "self edges are not allowed");
      // Ends that name no node are numbered as well. A node whose only edge leads to a missing
      // target therefore still has an outgoing edge and gets no node_dead_end on top.
      const int s = Intern(e.source);
      const int t = Intern(e.target);
      out_[s].push_back(t);
      in_[t].push_back(s);
      if (e.condition) CheckCondition(*e.condition, path + ".condition", 1);
    }
  }

  void CheckCondition(const Condition& c, const std::string& path, size_t depth) {
    if (depth > kMaxJsonDepth) return;
    if (!IsValidConditionOp(c.op)) {
      Add("condition_op_invalid", path + ".op", "unsupported condition operator");
      // The operator decides how the other members are read, so nothing more is checked under an
      // unknown one.
      return;
    }
    if (c.op == "and" || c.op == "or") {
      if (c.items.empty())
        Add("condition_items_required", path + ".items", "logical condition requires child items");
      // Children extend the path, as in edges[0].condition.items[1].op.
      for (size_t k = 0; k < c.items.size(); ++k)
        CheckCondition(c.items[k], Indexed(path + ".items", k), depth + 1);
      return;
    }
    // Only text that begins with "$" has to parse as a reference; other strings and other kinds of
    // value are literals. Whether the referenced node lies upstream is not tested for conditions.
    const std::string* left = c.left.IfString();
    if (left && StartsWithDollarTrimmed(*left) && !ParseReference(*left)) {
      Add("condition_reference_invalid", path + ".left", "invalid condition reference");
    }
  }

  // --- steps 5 to 7: graph shape ---

  void CheckShape() {
    // One pass over the list finds every registered id's shape path.
    std::unordered_map<std::string, size_t> exact;
    // emplace keeps the first position when an id text occurs twice.
    for (size_t i = 0; i < nodes_.size(); ++i) exact.emplace(nodes_[i].id, i);
    for (const auto& id : registration_order_) {
      const Node& n = nodes_[registered_.at(id)];
      const int g = Lookup(id);
      // The issue points at a node whose id is written exactly like the registered one. A node
      // written " a " is registered as "a", finds no such entry and falls back to the path
      // "nodes".
      auto it = exact.find(id);
      const std::string path = it == exact.end() ? "nodes" : Indexed("nodes", it->second);
      const bool has_in = !in_[g].empty();
      const bool has_out = !out_[g].empty();
      if (n.type == "start" && has_in)
        Add("start_node_has_incoming", path, "start node cannot have incoming edges");
      if (n.type == "end" && has_out)
        Add("end_node_has_outgoing", path, "end node cannot have outgoing edges");
      if (n.type != "start" && !has_in)
        Add("node_unreachable", path, "non-start node must have an incoming edge");
      if (n.type != "end" && !has_out) Add("node_dead_end", path, "non-end node must have an outgoing edge");
    }
  }

  void CheckReachability() {
    // Two marking passes: along the edges from the entry, then against them from all the end
    // nodes. Ids that only edges mention take part in both walks, but issues are raised for
    // registered ids alone.
    std::vector<bool> forward(names_.size());
    const int entry = Lookup(def_.entry_node_id);
    // With an unknown entry nothing is marked, and every registered node is then reported as
    // unreachable from it.
    if (entry >= 0) {
      std::vector<int> stack{entry};
      forward[entry] = true;
      while (!stack.empty()) {
        const int u = stack.back();
        stack.pop_back();
        // Pushed in reverse so that the first edge is followed first; the marked set would be the
        // same either way.
        for (auto it = out_[u].rbegin(); it != out_[u].rend(); ++it) {
          if (!forward[*it]) {
            // Marked when pushed and not when popped, so an id is stacked once at most and cycles
            // end.
            forward[*it] = true;
            stack.push_back(*it);
          }
        }
      }
    }
    for (const auto& id : registration_order_) {
      if (!forward[Lookup(id)])
        Add("node_unreachable_from_entry", "nodes", "node is unreachable from entry: " + id);
    }
    // A breadth-first walk started from all the end nodes together costs one pass however many
    // there are.
    std::vector<bool> backward(names_.size());
    std::vector<int> queue;
    for (const auto& id : registration_order_) {
      if (nodes_[registered_.at(id)].type == "end") {
        const int g = Lookup(id);
        backward[g] = true;
        queue.push_back(g);
      }
    }
    // queue grows inside the loop. The inner loop iterates a list in in_, so a reallocation of
    // queue does not disturb it.
    for (size_t head = 0; head < queue.size(); ++head) {
      for (int p : in_[queue[head]]) {
        if (!backward[p]) {
          backward[p] = true;
          queue.push_back(p);
        }
      }
    }
    for (const auto& id : registration_order_) {
      if (!backward[Lookup(id)])
        Add("node_cannot_reach_end", "nodes", "node cannot reach an end node: " + id);
    }
  }

  void CheckCycles() {
    // kOnPath marks ids on the current search path; an edge to one of them closes a cycle. An edge
    // to a kFinished id cannot, because everything below that id has already been explored.
    enum : uint8_t { kUnvisited, kOnPath, kFinished };
    std::vector<uint8_t> state(names_.size(), kUnvisited);
    std::vector<bool> member(names_.size());
    bool any = false;
    // Iterative depth-first search, so a long chain cannot exhaust the stack.
    std::vector<std::pair<int, size_t>> stack;
    for (const auto& id : registration_order_) {
      const int root = Lookup(id);
      if (state[root] != kUnvisited) continue;
      state[root] = kOnPath;
      stack.push_back({root, 0});
      while (!stack.empty()) {
        // u and next refer into the top stack element, and push_back may move it, so neither may
        // be used after the push below.
        auto& [u, next] = stack.back();
        if (next < out_[u].size()) {
          const int v = out_[u][next++];
          if (state[v] == kOnPath) {
            // Only the two ends of the closing edge are marked. For a to b to c and back to a,
            // searched from a, the message names a and c but not b.
            member[u] = member[v] = any = true;
          } else if (state[v] == kUnvisited) {
            state[v] = kOnPath;
            stack.push_back({v, 0});
          }
        } else {
          state[u] = kFinished;
          stack.pop_back();
        }
      }
    }
    if (!any) return;
    std::vector<std::string> ids;
    for (size_t g = 0; g < names_.size(); ++g) {
      if (member[g]) ids.push_back(names_[g]);
    }
    // Sorted so that the names do not appear in numbering order; the whole result is one issue,
    // whatever the number of cycles.
    std::sort(ids.begin(), ids.end());
    std::string message = "v1 graph must be acyclic; cycle includes: ";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) message += ", ";
      message += ids[i];
    }
    Add("workflow_cycle_not_supported", "edges", std::move(message));
  }

  // --- step 8: references ---

  // Ancestors are computed once per id and shared. A walk that comes back to an id it is
  // still expanding takes that id's ancestors as empty (only on cyclic graphs).
  const Bits& Ancestors(int root) {
    // Sized on first use, which comes after the edge step, so names_ has stopped growing. The
    // returned reference stays valid because memo_ is not resized again.
    if (memo_.empty()) {
      memo_.resize(names_.size());
      expanding_.resize(names_.size());
    }
    if (memo_[root]) return *memo_[root];
    // next is the position of the predecessor to look at next, and set gathers the ancestors found
    // so far.
    struct Frame {
      int id;
      size_t next;
      Bits set;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, Bits(names_.size())});
    expanding_[root] = true;
    while (!stack.empty()) {
      // f dangles once push_back moves the stack, which is why the loop continues straight after
      // the push below.
      Frame& f = stack.back();
      if (f.next < in_[f.id].size()) {
        const int p = in_[f.id][f.next++];
        // The direct predecessor goes in at once; its own ancestors come from the memo, or from
        // the merge after its frame is popped. For edges a to b and b to c, c starts with b and
        // gains a when b finishes.
        f.set.Set(p);
        if (memo_[p]) {
          f.set.Or(*memo_[p]);
        } else if (!expanding_[p]) {
          expanding_[p] = true;
          stack.push_back({p, 0, Bits(names_.size())});
        }
        continue;
      }
      // Copied out because f refers to the frame that is about to be popped.
      const int id = f.id;
      memo_[id] = std::move(f.set);
      expanding_[id] = false;
      stack.pop_back();
      // The frame now on top is the one that asked for this id, so it takes over the finished set.
      if (!stack.empty()) stack.back().set.Or(*memo_[id]);
    }
    return *memo_[root];
  }

  // True when some path of edges leads from target to referrer. Ids unknown to the graph give
  // false, and on an acyclic graph a node is not upstream of itself.
  bool IsUpstream(const std::string& target, const std::string& referrer) {
    const int t = Lookup(target);
    const int r = Lookup(referrer);
    if (t < 0 || r < 0) return false;
    return Ancestors(r).Test(t);
  }

  // Parsed schemas, read once per definition: the input schema and each node's output schema.
  const std::optional<Value>& InputSchema() {
    // The outer optional says whether the text has been read, the inner one whether it was a
    // usable schema, so a broken text is parsed only once.
    if (!input_schema_) {
      auto s = ReadSchemaObject(def_.input_schema.text);
      input_schema_.emplace(s ? std::optional<Value>(Value(std::move(*s))) : std::nullopt);
    }
    return *input_schema_;
  }
  bool InputGuaranteed(const std::vector<std::string>& path) {
    // A reference to the whole input always holds, and without a schema there is nothing to hold a
    // path against.
    if (path.empty() || def_.input_schema.text.empty()) return true;
    const auto& s = InputSchema();
    return s && SchemaPathGuaranteed(s->AsObject(), path);
  }
  bool InputDeclared(const std::vector<std::string>& path) {
    if (path.empty()) return true;
    // The opposite of InputGuaranteed: with no schema nothing is declared, so an optional
    // reference to an input member is reported where a plain one passes.
    if (def_.input_schema.text.empty()) return false;
    const auto& s = InputSchema();
    return s && SchemaMapPathDeclared(&*s, path);
  }
  bool OutputGuaranteed(size_t node_index, const std::vector<std::string>& path) {
    const std::string& raw = nodes_[node_index].output_schema.text;
    if (path.empty() || raw.empty()) return true;
    // Keyed by node position. A schema that cannot be read is stored as empty, so it is not parsed
    // again and fails every path asked of it.
    auto [it, added] = output_schemas_.try_emplace(node_index);
    if (added) it->second = ReadSchemaObject(raw);
    return it->second && SchemaPathGuaranteed(*it->second, path);
  }

  void CheckReferences() {
    // Covers every node in the list, including those that the node step skipped.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      const std::string path = Indexed("nodes", i) + ".input";
      const std::string referrer = base::TrimSpace(n.id);
      // Two passes over the same input: optional references are reported at their exact member,
      // plain ones at the node's input as a whole.
      CheckOptionalIn(n.input, path, referrer, 1);
      (void)WalkReferences(n.input, [&](const std::string& text) {
        CheckPlain(text, path, referrer);
        return base::Ok();
      });
    }
  }

  void CheckOptionalIn(const Object& obj, const std::string& path, const std::string& referrer,
                       size_t depth) {
    if (depth > kMaxJsonDepth) return;
    // An object with the $optional_ref member is taken as a reference and not searched further;
    // any other object is searched member by member.
    if (obj.Contains(kOptionalRefMember)) {
      CheckOptional(obj, path, referrer);
      return;
    }
    for (const auto& m : obj) CheckOptionalValue(m.value, Member(path, m.key), referrer, depth + 1);
  }

  void CheckOptionalValue(const Value& v, const std::string& path, const std::string& referrer,
                          size_t depth) {
    if (depth > kMaxJsonDepth) return;
    if (const Object* o = v.IfObject()) {
      CheckOptionalIn(*o, path, referrer, depth);
    } else if (const Array* a = v.IfArray()) {
      for (size_t k = 0; k < a->size(); ++k)
        CheckOptionalValue((*a)[k], Indexed(path, k), referrer, depth + 1);
    }
  }

  // Raises at most one issue per reference, since each test relies on the one before it.
  void CheckOptional(const Object& obj, const std::string& path, const std::string& referrer) {
    if (obj.size() > 1) {
      Add("optional_reference_shape_invalid", path, "$optional_ref must be the only member");
      return;
    }
    const std::string at = Member(path, kOptionalRefMember);
    const std::string* text = obj.FindString(kOptionalRefMember);
    if (!text) {
      Add("optional_reference_invalid", at, "optional reference must be a string");
      return;
    }
    auto ref = ParseReference(*text);
    if (!ref) {
      Add("optional_reference_invalid", at, "invalid optional reference: " + *text);
      return;
    }
    if (ref->root == kRootWorkflowInput) {
      // Being declared is enough for an optional reference; a plain one needs the value to be
      // required or to have a default.
      if (!InputDeclared(ref->path)) {
        Add("optional_reference_workflow_input_undeclared", at,
            "optional workflow input must be declared: " + *text);
      }
      return;
    }
    // Context references are accepted once they parse, here and in CheckPlain, as no declaration
    // or node stands behind them to compare with.
    if (ref->root == kRootWorkflowContext) return;
    auto target = registered_.find(ref->node_id);
    if (target == registered_.end()) {
      Add("optional_reference_node_missing", at, "optional reference node does not exist: " + ref->node_id);
    } else if (!IsUpstream(ref->node_id, referrer)) {
      Add("optional_reference_not_upstream", at,
          "optional reference must target an upstream node: " + ref->node_id);
    } else if (ref->root == kRootInteraction && !IsInteractionNodeType(nodes_[target->second].type)) {
      Add("optional_reference_interaction_type_invalid", at,
          "optional interaction reference must target an interaction node");
    }
  }

  // The stricter counterpart of CheckOptional. Once the target node is found the remaining tests
  // are independent, so one reference can raise several issues.
  void CheckPlain(const std::string& text, const std::string& path, const std::string& referrer) {
    auto ref = ParseReference(text);
    if (!ref) {
      Add("reference_invalid", path, "invalid reference: " + text);
      return;
    }
    if (ref->root == kRootWorkflowInput) {
      if (!InputGuaranteed(ref->path)) {
        Add("reference_workflow_input_not_guaranteed", path,
            "workflow input reference must be required or have a default: " + text);
      }
      return;
    }
    if (ref->root == kRootWorkflowContext) return;
    auto target = registered_.find(ref->node_id);
    if (target == registered_.end()) {
      Add("reference_node_missing", path, "reference node does not exist: " + ref->node_id);
      // The tests below read the target node, so the method cannot go on without one.
      return;
    }
    const Node& t = nodes_[target->second];
    const bool interaction = ref->root == kRootInteraction;
    if (!IsUpstream(ref->node_id, referrer)) {
      Add("reference_not_upstream", path, "reference must target an upstream node: " + ref->node_id);
    }
    if (interaction && !IsInteractionNodeType(t.type)) {
      Add("reference_interaction_type_invalid", path,
          "interaction reference must target an interaction node");
    }
    // Node outputs are judged by the target's output_schema, and a target without one accepts any
    // path.
    if (!interaction && !OutputGuaranteed(target->second, ref->path)) {
      Add("reference_node_output_not_guaranteed", path,
          "node output reference must be required or have a default: " + text);
    }
    // Interaction responses are judged by the input_schema in the target's config, where being
    // declared is enough.
    if (interaction && !SchemaMapPathDeclared(t.config.Find("input_schema"), ref->path)) {
      Add("reference_interaction_output_undeclared", path,
          "interaction response reference is not declared: " + text);
    }
  }

  const Definition& def_;
  const std::vector<Node>& nodes_;
  std::vector<ValidationIssue> issues_;

  // Registered nodes: trimmed id to list position, and the ids in registration order.
  std::unordered_map<std::string, size_t> registered_;
  // Every id here has an entry in registered_, which is why later steps call at() without testing
  // first.
  std::vector<std::string> registration_order_;

  // The graph over interned id texts (edge ends as written, registered ids).
  std::unordered_map<std::string, int> ids_;
  std::vector<std::string> names_;
  // Numbers from Intern index both lists; parallel edges appear once for each edge.
  std::vector<std::vector<int>> out_, in_;

  // Empty until the first upstream question, so a definition without node references never pays
  // for it.
  std::vector<std::optional<Bits>> memo_;
  std::vector<bool> expanding_;
  std::optional<std::optional<Value>> input_schema_;
  std::unordered_map<size_t, std::optional<Object>> output_schemas_;
};

}  // namespace

// A new Validator for each call means that no cached schema or ancestor set outlives one
// definition.
ValidationResult Validate(const Definition& def) { return Validator(def).Run(); }

ValidationResult ValidateDraft(const Definition& def) {
  ValidationResult full = Validate(def);
  ValidationResult r;
  // Moves the kept issues out of the local full result; they stay in sorted order.
  for (auto& issue : full.issues) {
    if (std::find(kDraftBlockingCodes.begin(), kDraftBlockingCodes.end(), issue.code) !=
        kDraftBlockingCodes.end()) {
      r.issues.push_back(std::move(issue));
    }
  }
  // Recomputed from what was kept: a draft whose only issue is node_dead_end is valid here, though
  // Validate refuses it.
  r.valid = r.issues.empty();
  return r;
}

}  // namespace workflow
