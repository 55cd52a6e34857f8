// Content hash + validation of a 500-state robot definition, beside the floor: RapidJSON's
// own Writer streaming the same bytes, then SHA-256 over them.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/writer_check.h"
#include "software_robot/model.h"
#include "software_robot/validate.h"

namespace json = base::json;

namespace {

using namespace software_robot;

// The other counts follow from this one: 500 states give 1500 elements, 3000 locators and 499
// transitions.
constexpr int kStates = 500;

// A valid definition: a chain of 500 screens, each with two required anchors and one
// optional anchor, three elements with two locators each, a transition to the next
// screen and one operation walking the chain. Reals are not whole numbers and texts
// need no escaping, so both writers give the same bytes.
Definition MakeDefinition() {
  Definition d;
  d.schema = std::string(kDefinitionSchema);
  d.robot_id = "bench.chain-robot";
  d.version = 7;
  d.application_binding = {.platform = "web",
                           .managed_app_ref = "managed-app://web/erp.example.test",
                           .origins = {"https://erp.example.test"}};
  // These four lists are optional, so each must be given an empty vector before the loop can push
  // into it.
  d.states.emplace();
  d.elements.emplace();
  d.transitions.emplace();
  d.operations.emplace();
  Operation op{.operation_id = "walk-chain", .name = "Walk the chain"};
  op.entry_states = std::vector<std::string>{"screen-0"};
  op.steps.emplace();
  for (int i = 0; i < kStates; ++i) {
    const std::string s = "screen-" + std::to_string(i);
    State st{.state_id = s, .name = "Screen number " + std::to_string(i)};
    // The required weights add up to 0.5 + 0.25 = 0.75, exactly the minimum score set below, so
    // the optional anchor's 0.125 isn't needed to reach it. All four are sums of powers of two and
    // therefore exact as doubles.
    st.recognition.required_anchors = std::vector<WeightedAnchor>{{s + ".title", 0.5}, {s + ".next", 0.25}};
    st.recognition.optional_anchors = {{s + ".help", 0.125}};
    st.recognition.minimum_score = 0.75;
    d.states->push_back(std::move(st));
    // The part names must agree with the anchors above and with the transition's target below,
    // which refer to elements by the same pattern: for state 3, "screen-3.title", "screen-3.next"
    // and "screen-3.help".
    for (const char* part : {"title", "next", "help"}) {
      Element e{
          .element_id = s + "." + part, .name = std::string(part) + " of " + s, .semantic_role = "click"};
      e.state_refs = std::vector<std::string>{s};
      // Only the css locator has properties. The text locator leaves them empty, so the data
      // covers both outcomes of the writer's check for empty properties.
      e.locators = std::vector<Locator>{{.locator_id = "css." + std::to_string(i) + "." + part,
                                         .type = "css",
                                         .priority = 10,
                                         .confidence = 0.9,
                                         .properties = json::Object{{"selector", "#" + s + "-" + part}}},
                                        {.locator_id = "text." + std::to_string(i) + "." + part,
                                         .type = "text",
                                         .priority = 1,
                                         .confidence = 0.5}};
      d.elements->push_back(std::move(e));
    }
    // The last screen has no successor, so i = 499 adds no transition and no step.
    if (i + 1 < kStates) {
      Transition t{.transition_id = "go-" + std::to_string(i),
                   .from_state = s,
                   .to_state = "screen-" + std::to_string(i + 1),
                   .action = {.type = "click", .target_element_ref = s + ".next"},
                   .risk = {.level = "low"}};
      // The rule reads its state from the transition just built, so the expected state always
      // equals the destination, for instance "screen-1" for "go-0".
      t.postconditions =
          std::vector<ValidationRule>{{.type = "state", .state_ref = t.to_state, .timeout_ms = 5000}};
      // The step has to copy the transition's id before the next line moves the transition away.
      op.steps->push_back({t.transition_id});
      d.transitions->push_back(std::move(t));
    }
  }
  d.operations->push_back(std::move(op));
  // StringObject writes members in stored order and doesn't sort them, so "module_name" has to
  // stay ahead of "start_url" for the bytes to match the encoder's.
  d.metadata = json::Object{{"module_name", "bench"}, {"start_url", "https://erp.example.test/start"}};
  return d;
}

// --- the floor: the same bytes through RapidJSON's Writer ---

using W = rapidjson::Writer<rapidjson::StringBuffer>;

// With omit_empty set, an empty value drops the key as well as the value; otherwise an empty
// string is written as "". Call sites have to choose the way the encoder does for that member.
void Str(W& w, const char* key, const std::string& v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  w.Key(key);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

void Texts(W& w, const char* key, const std::vector<std::string>& v) {
  w.Key(key);
  w.StartArray();
  for (const auto& s : v) w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
}

void Anchors(W& w, const char* key, const std::vector<WeightedAnchor>& v) {
  w.Key(key);
  w.StartArray();
  for (const auto& a : v) {
    w.StartObject();
    Str(w, "element_ref", a.element_ref);
    w.Key("weight");
    w.Double(a.weight);
    w.EndObject();
  }
  w.EndArray();
}

// Only the string members the bench definition's free-form objects hold.
void StringObject(W& w, const json::Object& o) {
  w.StartObject();
  for (const auto& m : o) Str(w, m.key.c_str(), m.value.AsString());
  w.EndObject();
}

// Walks the definition by hand in the encoder's member order; moving, adding or dropping a member
// here makes the byte comparison in Fixture fail. The optional lists are dereferenced without a
// check, which holds only because MakeDefinition fills every one of them. Members the bench
// definition doesn't use are not written, so this is no general encoder.
void WriteDefinition(W& w, const Definition& d) {
  w.StartObject();
  Str(w, "schema", d.schema);
  Str(w, "robot_id", d.robot_id);
  w.Key("version");
  w.Int64(d.version);
  // The fixture's definition has no hash yet, so this member is left out of the output.
  Str(w, "content_hash", d.content_hash, true);
  w.Key("application_binding");
  w.StartObject();
  Str(w, "platform", d.application_binding.platform);
  Str(w, "managed_app_ref", d.application_binding.managed_app_ref);
  Texts(w, "origins", d.application_binding.origins);
  w.EndObject();
  w.Key("states");
  w.StartArray();
  for (const State& s : *d.states) {
    w.StartObject();
    Str(w, "state_id", s.state_id);
    Str(w, "name", s.name);
    w.Key("recognition");
    w.StartObject();
    Anchors(w, "required_anchors", *s.recognition.required_anchors);
    Anchors(w, "optional_anchors", s.recognition.optional_anchors);
    w.Key("minimum_score");
    w.Double(s.recognition.minimum_score);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("elements");
  w.StartArray();
  for (const Element& e : *d.elements) {
    w.StartObject();
    Str(w, "element_id", e.element_id);
    Str(w, "name", e.name);
    Str(w, "semantic_role", e.semantic_role, true);
    Texts(w, "state_refs", *e.state_refs);
    w.Key("locators");
    w.StartArray();
    for (const Locator& l : *e.locators) {
      w.StartObject();
      Str(w, "locator_id", l.locator_id);
      Str(w, "type", l.type);
      w.Key("priority");
      w.Int64(l.priority);
      w.Key("confidence");
      w.Double(l.confidence);
      // An empty object is left out entirely, key included, as happens for the text locators.
      if (!l.properties.empty()) {
        w.Key("properties");
        StringObject(w, l.properties);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("transitions");
  w.StartArray();
  for (const Transition& t : *d.transitions) {
    w.StartObject();
    Str(w, "transition_id", t.transition_id);
    Str(w, "from_state", t.from_state);
    Str(w, "to_state", t.to_state);
    w.Key("action");
    w.StartObject();
    Str(w, "type", t.action.type);
    Str(w, "target_element_ref", t.action.target_element_ref, true);
    w.EndObject();
    w.Key("postconditions");
    w.StartArray();
    // MakeDefinition gives each transition exactly one rule, so this inner loop runs once per
    // transition.
    for (const ValidationRule& r : *t.postconditions) {
      w.StartObject();
      Str(w, "type", r.type);
      Str(w, "state_ref", r.state_ref, true);
      w.Key("timeout_ms");
      w.Int64(r.timeout_ms);
      w.EndObject();
    }
    w.EndArray();
    w.Key("risk");
    w.StartObject();
    Str(w, "level", t.risk.level);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("operations");
  w.StartArray();
  for (const Operation& o : *d.operations) {
    w.StartObject();
    Str(w, "operation_id", o.operation_id);
    Str(w, "name", o.name);
    Texts(w, "entry_states", *o.entry_states);
    w.Key("steps");
    w.StartArray();
    for (const Step& s : *o.steps) {
      w.StartObject();
      Str(w, "transition_ref", s.transition_ref);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("metadata");
  StringObject(w, d.metadata);  // built with its keys in ascending order
  w.EndObject();
}

// Proves the comparison fair before anything is timed: the encoder and the hand-written RapidJSON
// walk must give the same bytes, and the definition must pass validation, so the validator isn't
// timed on a rejected input. An invalid definition aborts the program.
struct Fixture {
  // The default initializer runs before the constructor body, so the definition is complete when
  // it is encoded there.
  Definition def = MakeDefinition();
  std::string bytes;
  Fixture() {
    bytes = *EncodeDefinition(def);
    rapidjson::StringBuffer sb;
    W w(sb);
    WriteDefinition(w, def);
    benchcheck::RequireSameBytes(bytes, {sb.GetString(), sb.GetSize()});
    if (!ValidateDefinition(def).valid) {
      std::fprintf(stderr, "the bench definition is not valid\n");
      std::abort();
    }
  }
};

// Built on the first call and shared read-only by every benchmark. Each one calls it ahead of its
// loop, so building and checking the fixture never falls into timed work.
const Fixture& F() {
  static const Fixture f;
  return f;
}

// The combined cost to set against the RapidJSON and SHA-256 floor; BM_ContentHash and BM_Validate
// time its two halves separately.
void BM_HashAndValidate(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto hash = DefinitionContentHash(f.def);
    if (!hash) state.SkipWithError("hash failed");
    const DefinitionValidation v = ValidateDefinition(f.def);
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(v.valid);
  }
  // Each iteration counts as the size of the encoded definition, whatever the hash does
  // internally. The hashing benchmarks and both SHA-256 ones use this same size, so their
  // bytes-per-second figures compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_HashAndValidate)->Unit(benchmark::kMicrosecond);

void BM_ContentHash(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto hash = DefinitionContentHash(f.def);
    if (!hash) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMicrosecond);

// A sealed definition, as VerifyDefinitionContentHash sees it: hashed on a copy with its
// hash emptied.
void BM_ContentHashSealed(benchmark::State& state) {
  const auto& f = F();
  Definition sealed = f.def;
  // The hash is taken from the unsealed definition and stored in the copy before the loop, so
  // neither the copying nor this first hash is timed. The difference from BM_ContentHash is the
  // extra cost of a definition that already carries its hash.
  sealed.content_hash = *DefinitionContentHash(f.def);
  for (auto _ : state) {
    auto hash = DefinitionContentHash(sealed);
    if (!hash) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_ContentHashSealed)->Unit(benchmark::kMicrosecond);

// Reports no byte rate, because validation works on the definition in memory and not on its
// encoded bytes.
void BM_Validate(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    const DefinitionValidation v = ValidateDefinition(f.def);
    benchmark::DoNotOptimize(v.valid);
  }
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

// Floor: the same bytes streamed by RapidJSON's Writer, then SHA-256.
void BM_RapidJsonWriterSha256Floor(benchmark::State& state) {
  const auto& f = F();
  // Kept outside the loop so its memory is reused: Clear empties the buffer but keeps its
  // capacity, and after the first pass the output normally needs no further growth.
  rapidjson::StringBuffer sb;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    sb.Clear();
    // A RapidJSON Writer accepts one root value, so every pass needs a new one on the cleared
    // buffer.
    W w(sb);
    WriteDefinition(w, f.def);
    // GetSize leaves out the terminating null that GetString adds, so exactly the JSON bytes are
    // hashed. The digest stays raw; no text form is made of it.
    SHA256(reinterpret_cast<const unsigned char*>(sb.GetString()), sb.GetSize(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_RapidJsonWriterSha256Floor)->Unit(benchmark::kMicrosecond);

// SHA-256 alone over the encoded bytes.
void BM_Sha256Only(benchmark::State& state) {
  const auto& f = F();
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    // Hashes the bytes encoded once in the fixture. Taking this time from the floor's leaves
    // roughly what the RapidJSON writing costs.
    SHA256(reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
