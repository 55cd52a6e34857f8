// Record-form encoding + SHA-256 of a tool dispatch against RapidJSON's own Writer
// producing the same bytes (the floor), and reading against RapidJSON's DOM.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace {

namespace j = base::json;
using veskcore::tool::ToolDispatch;

// A dispatch of a few KB with nested free-form arguments, free of the characters the
// two writers escape differently (so both give the same bytes).
ToolDispatch MakeDispatch() {
  ToolDispatch d;
  d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
  d.tenant_id = 1024;
  d.user_id = "u-20394857";
  d.enterprise_code = "ent-acme-industrial";
  d.application_code = "software_robot";
  d.instance_code = "desk-7f3a9c21";
  d.session_generation = "g-42";
  d.authorization_epoch = "e-17";
  d.task_id = "task-2026-12-15-000123";
  d.domain_code = "finance";
  d.task_code = "invoice_reconcile";
  d.tool_name = "software_robot.run";
  d.executor_type = "application_tool";
  d.capability_package_code = "pkg.invoices";
  d.side_effect_level = "write";
  d.idempotency_key = "idem-9f8e7d6c5b4a";
  d.result_callback.protocol_version = "orvanta.ai_task_tool_result.v1";
  d.result_callback.method = "POST";
  d.result_callback.path = "/orvanta/v1/results/task-2026-12-15-000123";
  j::Object args;
  args.Set("robot_id", "robot.invoice.reconcile");
  args.Set("max_rows", 500);
  args.Set("threshold", 0.25);
  j::Array rows;
  for (int i = 0; i < 24; ++i) {
    j::Object row;
    row.Set("invoice_no", "INV-" + std::to_string(100000 + i * 37));
    row.Set("amount", 1250.5 + i);
    row.Set("currency", i % 3 ? "EUR" : "USD");
    row.Set("lines", j::Array{j::Value(i), j::Value(i * 2), j::Value(i * 3)});
    row.Set("approved", i % 2 == 0);
    row.Set("customer", j::Object{{"name", "Customer number " + std::to_string(i)}, {"country", "DE"}});
    rows.push_back(std::move(row));
  }
  args.Set("rows", std::move(rows));
  args.Set("options", j::Object{{"dry_run", false}, {"locale", "de-DE"}, {"timeout_seconds", 30}});
  d.arguments = std::move(args);
  d.invocation_policy.Set("execution_mode", "background");
  d.invocation_policy.Set("max_attempts", 2);
  return d;
}

// The same record as a RapidJSON DOM, members in written order (free-form keys sorted).
void AddValue(const j::Value& v, rapidjson::Value& out, rapidjson::Document::AllocatorType& a);

void AddObject(const j::Object& o, rapidjson::Value& out, rapidjson::Document::AllocatorType& a) {
  std::vector<const j::Member*> ms;
  for (const auto& m : o) ms.push_back(&m);
  std::sort(ms.begin(), ms.end(), [](auto* x, auto* y) { return x->key < y->key; });
  out.SetObject();
  for (const auto* m : ms) {
    rapidjson::Value key(m->key.c_str(), a);
    rapidjson::Value val;
    AddValue(m->value, val, a);
    out.AddMember(key, val, a);
  }
}

void AddValue(const j::Value& v, rapidjson::Value& out, rapidjson::Document::AllocatorType& a) {
  switch (v.kind()) {
    case j::Kind::kNull: out.SetNull(); break;
    case j::Kind::kBool: out.SetBool(v.AsBool()); break;
    case j::Kind::kNumber:
      if (auto i = v.AsNumber().AsInt64(); i && v.AsNumber().origin() == j::Number::Origin::kInt) {
        out.SetInt64(*i);
      } else {
        out.SetDouble(v.AsNumber().AsDouble());
      }
      break;
    case j::Kind::kString: out.SetString(v.AsString().c_str(), a); break;
    case j::Kind::kArray:
      out.SetArray();
      for (const auto& e : v.AsArray()) {
        rapidjson::Value x;
        AddValue(e, x, a);
        out.PushBack(x, a);
      }
      break;
    case j::Kind::kObject: AddObject(v.AsObject(), out, a); break;
  }
}

rapidjson::Document MakeDom(const ToolDispatch& d) {
  rapidjson::Document doc;
  auto& a = doc.GetAllocator();
  doc.SetObject();
  auto str = [&](const char* k, const std::string& s, bool omit) {
    if (omit && s.empty()) return;
    doc.AddMember(rapidjson::StringRef(k), rapidjson::Value(s.c_str(), a), a);
  };
  str("protocol_version", d.protocol_version, false);
  if (d.tenant_id) doc.AddMember("tenant_id", d.tenant_id, a);
  str("user_id", d.user_id, true);
  str("enterprise_code", d.enterprise_code, true);
  str("application_code", d.application_code, true);
  str("app_code", d.app_code, true);
  str("source_app", d.source_app, true);
  str("instance_code", d.instance_code, true);
  str("session_generation", d.session_generation, true);
  str("authorization_epoch", d.authorization_epoch, true);
  str("system_code", d.system_code, true);
  str("task_id", d.task_id, false);
  str("domain_code", d.domain_code, false);
  str("task_code", d.task_code, false);
  str("tool_name", d.tool_name, false);
  str("executor_type", d.executor_type, false);
  str("executor_ref", d.executor_ref, true);
  str("binding_code", d.binding_code, true);
  str("system_instance", d.system_instance, true);
  str("capability_package_code", d.capability_package_code, true);
  str("permission_action", d.permission_action, true);
  rapidjson::Value args;
  AddObject(*d.arguments, args, a);
  doc.AddMember("arguments", args, a);
  if (!d.invocation_policy.empty()) {
    rapidjson::Value p;
    AddObject(d.invocation_policy, p, a);
    doc.AddMember("invocation_policy", p, a);
  }
  str("side_effect_level", d.side_effect_level, true);
  str("idempotency_key", d.idempotency_key, true);
  rapidjson::Value cb(rapidjson::kObjectType);
  cb.AddMember("protocol_version", rapidjson::Value(d.result_callback.protocol_version.c_str(), a), a);
  cb.AddMember("method", rapidjson::Value(d.result_callback.method.c_str(), a), a);
  cb.AddMember("path", rapidjson::Value(d.result_callback.path.c_str(), a), a);
  doc.AddMember("result_callback", cb, a);
  return doc;
}

struct Fixture {
  ToolDispatch dispatch = MakeDispatch();
  rapidjson::Document dom = MakeDom(dispatch);
  std::string bytes;
  Fixture() {
    bytes = *j::Encode(dispatch);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    dom.Accept(w);
    if (bytes != sb.GetString()) {
      std::fprintf(stderr, "the two writers differ:\n%s\n%s\n", bytes.c_str(), sb.GetString());
      std::abort();
    }
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_RecordEncodeSha256(benchmark::State& state) {
  const auto& f = F();
  std::string out;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    out.clear();
    if (!j::EncodeTo(out, f.dispatch)) state.SkipWithError("encode failed");
    SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RecordEncodeSha256);

void BM_RapidJsonWriterSha256(benchmark::State& state) {
  const auto& f = F();
  rapidjson::StringBuffer sb;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    f.dom.Accept(w);
    SHA256(reinterpret_cast<const unsigned char*>(sb.GetString()), sb.GetSize(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RapidJsonWriterSha256);

void BM_RecordEncodeOnly(benchmark::State& state) {
  const auto& f = F();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!j::EncodeTo(out, f.dispatch)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RecordEncodeOnly);

void BM_RapidJsonWriterOnly(benchmark::State& state) {
  const auto& f = F();
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    f.dom.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RapidJsonWriterOnly);

void BM_ReadValue(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto v = j::Read(f.bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_ReadValue);

void BM_DecodeToolDispatch(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    auto d = j::Decode<ToolDispatch>(f.bytes);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_DecodeToolDispatch);

void BM_RapidJsonDomParse(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RapidJsonDomParse);

void BM_RapidJsonDomParseFullPrecision(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RapidJsonDomParseFullPrecision);

}  // namespace

BENCHMARK_MAIN();
