// Validating a 1 MB instance against a schema of about 200 keywords, beside
// python3-jsonschema (the peer) validating the same pair. The peer reports the time of
// the validation alone; so does BM_ValidateValue, and BM_ValidateText adds the reading.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"
#include "base/process.h"

namespace {

namespace js = base::jsonschema;

// An invoice record: 48 constrained members, nested lines, definitions and references.
std::string MakeSchema() {
  // Each pass adds six members, so eight passes give the 48. Every fragment ends in a comma, so
  // props must be followed by another member, here "id", for the schema to stay valid JSON.
  std::string props;
  for (int i = 0; i < 8; ++i) {
    props += "\"code" + std::to_string(i) +
             R"(":{"type":"string","minLength":1,"maxLength":32,"pattern":"^[A-Z]{2}-[0-9]+$"},)";
    props += "\"amount" + std::to_string(i) +
             R"(":{"type":"number","minimum":0,"exclusiveMaximum":1000000,"multipleOf":0.25},)";
    props += "\"ratio" + std::to_string(i) + R"(":{"type":"number","minimum":0,"maximum":1},)";
    props += "\"flag" + std::to_string(i) + R"(":{"type":"boolean"},)";
    props += "\"label" + std::to_string(i) + R"(":{"type":"string","minLength":0,"maxLength":40},)";
    props += "\"count" + std::to_string(i) + R"(":{"type":"integer","minimum":-5,"maximum":1000000},)";
  }
  // Objects with "additionalProperties":false reject unknown names, so a member added in
  // MakeInstance must be added here too. The "if" also holds when "approved" is absent, because
  // "properties" checks only members that are present; "note" is then still required.
  return R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","additionalProperties":false,)"
         R"("required":["records"],"properties":{"records":{"type":"array","minItems":1,"items":{"$ref":"#/$defs/record"}}},)"
         R"("$defs":{"currency":{"enum":["EUR","USD","GBP","CHF"]},)"
         R"("line":{"type":"object","required":["sku","qty"],"additionalProperties":false,"properties":{)"
         R"("sku":{"type":"string","pattern":"^[a-z0-9-]{3,20}$"},"qty":{"type":"integer","minimum":1},)"
         R"("price":{"type":"number","minimum":0},"tags":{"type":"array","uniqueItems":true,"maxItems":8,"items":{"type":"string","maxLength":16}}}},)"
         R"("record":{"type":"object","additionalProperties":false,"required":["id","currency","lines"],"properties":{)" +
         props +
         R"("id":{"type":"integer","minimum":1},"currency":{"$ref":"#/$defs/currency"},)"
         R"("approved":{"type":"boolean"},"note":{"type":["string","null"],"maxLength":200},)"
         R"("lines":{"type":"array","minItems":1,"maxItems":50,"items":{"$ref":"#/$defs/line"}},)"
         R"("customer":{"type":"object","required":["name"],"properties":{"name":{"type":"string","minLength":1},)"
         R"("country":{"type":"string","minLength":2,"maxLength":2}},"propertyNames":{"maxLength":16}}},)"
         R"("dependentRequired":{"approved":["customer"]},"if":{"properties":{"approved":{"const":true}}},)"
         R"("then":{"required":["note"]}}}})";
}

// The size is tested before each record, so the text ends up past min_bytes by at most one record
// and the closing brackets. With min_bytes at 0 the array would be empty and break "minItems":1.
std::string MakeInstance(size_t min_bytes) {
  std::string out = R"({"records":[)";
  for (int r = 0; out.size() < min_bytes; ++r) {
    if (r) out += ",";
    out += "{\"id\":" + std::to_string(r + 1) + R"(,"currency":"EUR","approved":true,"note":"checked",)";
    for (int i = 0; i < 8; ++i) {
      // The number differs for every code: r = 2 and i = 3 give "AB-19", which fits the pattern.
      out += "\"code" + std::to_string(i) + "\":\"AB-" + std::to_string(r * 8 + i) + "\",";
      // Quarters are exact in binary floating point, so "multipleOf":0.25 holds without rounding.
      // For r = 998 and i = 5 the amount is 1.25; the modulo keeps it far below the exclusive
      // maximum.
      static const char* kQuarters[] = {".0", ".25", ".5", ".75"};
      out += "\"amount" + std::to_string(i) + "\":" + std::to_string(r % 997) + kQuarters[i % 4] + ",";
      out += "\"ratio" + std::to_string(i) + "\":0." + std::to_string(r % 10) + ",";
      out += "\"flag" + std::to_string(i) + "\":" + (i % 2 ? "true" : "false") + ",";
      out += "\"label" + std::to_string(i) + "\":\"label " + std::to_string(i) + "\",";
      out += "\"count" + std::to_string(i) + "\":" + std::to_string(r + i) + ",";
    }
    out += R"("customer":{"name":"Customer )" + std::to_string(r) + R"(","country":"DE"},"lines":[)";
    out += R"({"sku":"sku-)" + std::to_string(r) + R"(","qty":2,"price":12.5,"tags":["a","b"]},)";
    // This second line leaves out "price" and "tags", so the optional members are met both present
    // and absent.
    out += R"({"sku":"sku-x)" + std::to_string(r) + R"(","qty":1}]})";
  }
  return out + "]}";
}

// Keywords in the schema: members of schema objects, not the names under "properties" or "$defs".
int CountKeywords(const base::json::Value& v) {
  int n = 0;
  if (const auto* o = v.IfObject()) {
    for (const auto& m : *o) {
      ++n;
      // The names below these two keywords are chosen by the schema's author, so only their values
      // are descended into. For example, {"type":"object","properties":{"a":{"type":"string"}}}
      // counts 3: both "type" members and "properties", but not "a".
      if ((m.key == "properties" || m.key == "$defs") && m.value.IsObject()) {
        for (const auto& p : m.value.AsObject()) n += CountKeywords(p.value);
      } else {
        n += CountKeywords(m.value);
      }
    }
  } else if (const auto* a = v.IfArray()) {
    for (const auto& e : *a) n += CountKeywords(e);
  }
  return n;
}

struct Pair {
  std::string schema = MakeSchema();
  std::string instance = MakeInstance(1 << 20);
};
// The pair is built on the first call and shared afterwards. The benchmarks call this ahead of
// their loops, which keeps the building out of the measured time.
const Pair& ThePair() {
  static const Pair p;
  return p;
}

void BM_ValidateValue(benchmark::State& state) {
  const Pair& p = ThePair();
  auto schema = js::Compile(p.schema, {});
  auto value = base::json::Read(p.instance);
  if (!schema || !value) {
    state.SkipWithError("schema or instance unreadable");
    return;
  }
  for (auto _ : state) {
    auto st = schema->ValidateValue(*value);
    // A rejected instance marks the run as an error, so an early exit from validation can't pass
    // for a fast result.
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(st);
  }
  // Counting comes after the loop and so isn't timed. The temporary result of Read lives until the
  // whole statement ends, long enough for the reference passed on.
  state.counters["keywords"] = CountKeywords(*base::json::Read(p.schema));
  state.counters["instance_bytes"] = static_cast<double>(p.instance.size());
  // The rate is based on the size of the JSON text, although this loop walks an already parsed
  // value; that makes it comparable with BM_ValidateText.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.instance.size()));
}
BENCHMARK(BM_ValidateValue)->Unit(benchmark::kMillisecond);

void BM_ValidateText(benchmark::State& state) {
  const Pair& p = ThePair();
  auto schema = js::Compile(p.schema, {});
  if (!schema) {
    state.SkipWithError("schema refused");
    return;
  }
  for (auto _ : state) {
    auto st = schema->Validate(p.instance);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.instance.size()));
}
BENCHMARK(BM_ValidateText)->Unit(benchmark::kMillisecond);

void BM_Compile(benchmark::State& state) {
  const Pair& p = ThePair();
  // The compiled schema is a temporary, so its destruction is part of the measured time as well.
  for (auto _ : state) benchmark::DoNotOptimize(js::Compile(p.schema, {}));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

// The peer: python3-jsonschema on the same files; the time is the one it measures itself.
void BM_PythonJsonschema(benchmark::State& state) {
  const Pair& p = ThePair();
  // mkdtemp replaces the X characters in place and returns the same buffer, so this must be a
  // writable array that outlives dir.
  char dir_template[] = "/tmp/jsonschema_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string schema_path = std::string(dir) + "/schema.json",
              instance_path = std::string(dir) + "/instance.json";
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the peer opens it.
  std::ofstream(schema_path) << p.schema;
  std::ofstream(instance_path) << p.instance;
  for (auto _ : state) {
    auto r = base::RunProcess(
        {.program = "/usr/bin/python3", .args = {JSONSCHEMA_PEER, schema_path, instance_path}},
        base::Context::Background());
    if (!r || !r->exited || r->exit_code != 0) {
      state.SkipWithError(("peer failed: " + (r ? r->stderr_data : r.error().text())).c_str());
      // Leaving by break rather than return lets the removal of the files below still run.
      break;
    }
    // SetIterationTime takes seconds, so the peer's output must begin with a number in seconds.
    // Interpreter start-up and file reading count only if the peer includes them.
    state.SetIterationTime(std::strtod(r->stdout_data.c_str(), nullptr));
  }
  unlink(schema_path.c_str());
  unlink(instance_path.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
}
// UseManualTime makes the library report the times passed to SetIterationTime instead of its own
// clock. The fixed count of 3 stops it from choosing the number of iterations, each of which
// starts a process.
BENCHMARK(BM_PythonJsonschema)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
