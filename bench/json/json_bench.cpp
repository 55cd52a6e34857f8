// Record-form encoding + SHA-256 of a tool dispatch against RapidJSON's own Writer
// producing the same bytes (the floor), and reading against RapidJSON's DOM (default
// flags) of the same bytes: a dispatch of a few KB ("small") and one whose arguments
// carry a 1,000-instance workflow state file (about 10 MB, "large"). The PeakHeap runs
// count every heap byte held during one read (the input itself excluded). Reads under a
// peer body's value limit (PeerValueBytes) show what weighing the text costs, weighing
// alone (CheckValueLimit) what the route table adds before a route reads a large body,
// and 31 MiB of empty objects what the limit saves. The run ends with the ratios of the
// medians (or of single runs without repetitions).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <mimalloc.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "bench/writer_check.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace {

namespace j = base::json;
using veskcore::tool::ToolDispatch;

// Heap bytes in use and their peak while counting is on (the allocator's usable sizes).
std::atomic<bool> g_counting{false};
// PeakHeap sets this to zero when it starts, so it holds the change since then and not the real
// heap size. It can go below zero when a block from before is freed while counting is on.
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

// fetch_add returns the old value, so delta is added once more to get the level after this change.
// From 100 in use, 50 more make 150, and a peak of 120 is raised to 150. A failed exchange reloads
// peak, so the loop also ends when another thread has stored a higher one. Relaxed order is enough
// because the counters guard no other data.
void Count(int64_t delta) {
  const int64_t now = g_in_use.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Every allocation of the process goes through these: the C entry points and every
// replaceable operator new and delete, on the allocator the programs link (mimalloc's
// own operator new would not pass through malloc).
namespace {

// Counts the usable size of the block and not the size asked for, since that is the number Release
// can find again from the pointer alone. A failed allocation passes through uncounted.
void* Counted(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed)) Count(static_cast<int64_t>(mi_usable_size(p)));
  return p;
}
void Release(void* p) noexcept {
  // The size has to be read before the block is freed.
  if (p && g_counting.load(std::memory_order_relaxed)) Count(-static_cast<int64_t>(mi_usable_size(p)));
  mi_free(p);
}
// The throwing form behind plain new and new[]; NewAligned does the same with an alignment. The
// nothrow operators below call Counted directly and hand the null back.
void* New(size_t n) {
  void* p = Counted(mi_malloc(n));
  if (!p) throw std::bad_alloc();
  return p;
}
void* NewAligned(size_t n, std::align_val_t a) {
  void* p = Counted(mi_malloc_aligned(n, static_cast<size_t>(a)));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {
// These definitions take the place of the C library's functions in this program, so allocations
// made inside linked libraries are counted too. They must stay a full set: a block from one
// allocator given to the free of another would corrupt the heap.
void* malloc(size_t n) noexcept { return Counted(mi_malloc(n)); }
void* calloc(size_t n, size_t size) noexcept { return Counted(mi_calloc(n, size)); }
void* realloc(void* old, size_t n) noexcept {
  // The flag is read once so that both sizes are taken under the same answer. The old size must be
  // read first, because the old block may be gone after the call.
  const bool counting = g_counting.load(std::memory_order_relaxed);
  const int64_t before = counting && old ? static_cast<int64_t>(mi_usable_size(old)) : 0;
  void* p = mi_realloc(old, n);
  // Only the difference counts: from 64 to 160 usable bytes is +96. When a resize to a nonzero
  // size fails, the old block is still held, so nothing is counted; a null result for size zero
  // counts the old block as released.
  if (counting && (p || n == 0)) Count((p ? static_cast<int64_t>(mi_usable_size(p)) : 0) - before);
  return p;
}
// The C function takes the alignment first and mimalloc takes the size first, so the arguments
// change places. aligned_alloc and posix_memalign come through here and are counted once.
void* memalign(size_t alignment, size_t n) noexcept { return Counted(mi_malloc_aligned(n, alignment)); }
void* aligned_alloc(size_t alignment, size_t n) noexcept { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  void* p = memalign(alignment, n);
  // This function reports failure through its return value and leaves *out as it was.
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
// A caller asking for the size of a block has to reach the allocator that made it, so this is
// replaced along with the rest.
size_t malloc_usable_size(void* p) noexcept { return mi_usable_size(p); }
void free(void* p) noexcept { Release(p); }
}

// The operators go straight to mimalloc and not through the malloc above, so a block is counted
// once.
void* operator new(size_t n) { return New(n); }
void* operator new[](size_t n) { return New(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Counted(mi_malloc(n)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Counted(mi_malloc(n)); }
void* operator new(size_t n, std::align_val_t a) { return NewAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return NewAligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Counted(mi_malloc_aligned(n, static_cast<size_t>(a)));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Counted(mi_malloc_aligned(n, static_cast<size_t>(a)));
}
// Each delete form ends in Release. The size and alignment passed to some of them are not needed,
// because mimalloc finds both from the pointer, for aligned blocks as well.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// Peak heap bytes above the level at the start, over one call of f.
template <class F>
int64_t PeakHeap(F&& f) {
  // Both counters are reset before counting is turned on, so no allocation falls between. The peak
  // starts at zero and only rises, so the result is never negative. Allocations of other threads
  // during the call would count too.
  g_in_use.store(0);
  g_peak.store(0);
  g_counting.store(true);
  f();
  g_counting.store(false);
  return g_peak.load();
}

// A dispatch of a few KB with nested free-form arguments, free of the characters the
// two writers escape differently (so both give the same bytes).
ToolDispatch MakeDispatch() {
  // The values are fixed, so the bytes are the same in each run. Fields left unset here, such as
  // app_code and executor_ref, are those MakeDom leaves out when they are empty.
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
    // The amounts all end in .5, which a double holds exactly, so both writers have the same short
    // decimal to print: 1250.5, 1251.5 and so on.
    row.Set("amount", 1250.5 + i);
    row.Set("currency", i % 3 ? "EUR" : "USD");
    // Each row mixes strings, an integer array, a decimal, a bool and a nested object, so the
    // writers meet short values of many kinds and not one long string.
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
  // Pointers are sorted in place of copied members. Without the sort the members would keep their
  // insertion order, and the output would differ from the record form at the first key out of
  // order.
  std::vector<const j::Member*> ms;
  for (const auto& m : o) ms.push_back(&m);
  std::sort(ms.begin(), ms.end(), [](auto* x, auto* y) { return x->key < y->key; });
  out.SetObject();
  for (const auto* m : ms) {
    // Built from a C string, so a key would be cut at a zero byte. Only the dispatch of
    // MakeDispatch comes through here, which has none; the state file, whose keys do, is never
    // turned into this DOM.
    rapidjson::Value key(m->key.c_str(), a);
    rapidjson::Value val;
    AddValue(m->value, val, a);
    // AddMember moves key and val into the object and leaves both null, so they cannot be reused
    // after it.
    out.AddMember(key, val, a);
  }
}

void AddValue(const j::Value& v, rapidjson::Value& out, rapidjson::Document::AllocatorType& a) {
  switch (v.kind()) {
    case j::Kind::kNull:
      out.SetNull();
      break;
    case j::Kind::kBool:
      out.SetBool(v.AsBool());
      break;
    case j::Kind::kNumber:
      // A number is written as an integer only when it came from one: 500 goes in as an integer
      // and 1250.5 as a double. A double with a whole value stays a double, and so does a number
      // that does not fit int64.
      if (auto i = v.AsNumber().AsInt64(); i && v.AsNumber().origin() == j::Number::Origin::kInt) {
        out.SetInt64(*i);
      } else {
        out.SetDouble(v.AsNumber().AsDouble());
      }
      break;
    case j::Kind::kString:
      out.SetString(v.AsString().c_str(), a);
      break;
    case j::Kind::kArray:
      out.SetArray();
      for (const auto& e : v.AsArray()) {
        rapidjson::Value x;
        AddValue(e, x, a);
        out.PushBack(x, a);
      }
      break;
    case j::Kind::kObject:
      AddObject(v.AsObject(), out, a);
      break;
  }
}

// The members are added in the order the record encoder writes them, as the DOM keeps that order
// and the two outputs are compared byte for byte. A field added to ToolDispatch and set in
// MakeDispatch needs its line here, in its place.
rapidjson::Document MakeDom(const ToolDispatch& d) {
  rapidjson::Document doc;
  auto& a = doc.GetAllocator();
  doc.SetObject();
  // omit marks the fields that are left out when empty; the others are written even as "".
  // StringRef keeps only the pointer to the name, so k has to be a literal or something else that
  // outlives the document, while the value is copied.
  auto str = [&](const char* k, const std::string& s, bool omit) {
    if (omit && s.empty()) return;
    doc.AddMember(rapidjson::StringRef(k), rapidjson::Value(s.c_str(), a), a);
  };
  str("protocol_version", d.protocol_version, false);
  // A tenant of zero is left out, as the empty strings marked for omission are.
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
  // The arguments are dereferenced without a test, so the dispatch has to have them set;
  // MakeDispatch always does.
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

// The DOM is built from the dispatch, so dispatch has to be declared first. The constructor writes
// both and hands the two texts to the check, since a ratio of encoders says something only when
// they produce the same bytes.
struct Fixture {
  ToolDispatch dispatch = MakeDispatch();
  rapidjson::Document dom = MakeDom(dispatch);
  std::string bytes;
  Fixture() {
    bytes = *j::Encode(dispatch);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    dom.Accept(w);
    benchcheck::RequireSameBytes(bytes, {sb.GetString(), sb.GetSize()});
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
    // clear leaves the capacity in place, so after the first iteration the encoder writes into
    // memory it already has. sb.Clear does the same for the RapidJSON side.
    out.clear();
    if (!j::EncodeTo(out, f.dispatch)) state.SkipWithError("encode failed");
    SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), md);
    benchmark::DoNotOptimize(md);
  }
  // The size is that of the checked common output, so both encoders report throughput over the
  // same number of bytes.
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RecordEncodeSha256);

void BM_RapidJsonWriterSha256(benchmark::State& state) {
  const auto& f = F();
  rapidjson::StringBuffer sb;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    sb.Clear();
    // A RapidJSON Writer takes one root value and would have to be reset for another, so each
    // iteration makes its own on the cleared buffer.
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    f.dom.Accept(w);
    SHA256(reinterpret_cast<const unsigned char*>(sb.GetString()), sb.GetSize(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes.size());
}
BENCHMARK(BM_RapidJsonWriterSha256);

// The same work as BM_RecordEncodeSha256 without the hash, whose cost is equal on both sides and
// pulls that ratio towards 1.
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

// --- the large document: a dispatch whose arguments carry a workflow state file ---

std::string Hex(uint64_t seed, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The digits depend on the seed alone, so the documents are the same in each run. The arithmetic
  // is unsigned and wraps. The added constant keeps seed 0 from giving a zero state, which the
  // rounds below could never leave and which would print only zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  while (out.size() < digits) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // Each round gives one digit, from the lowest four bits of the state.
    out.push_back(kHex[x & 15]);
  }
  return out;
}

std::string Time(int i, int step) {
  char buf[40];
  // The remainders keep each part in range: the day between 1 and 28, the hour below 24, the
  // microseconds below a million. For i = 1 and step = 2 the day is 2 and the time
  // 02:09:19.217377, where the fraction is 7919 + 2 * 104729. The result has 27 characters, well
  // within the buffer.
  std::snprintf(buf, sizeof buf, "2026-12-%02dT%02d:%02d:%02d.%06dZ", 1 + i % 28, step % 24,
                (i * 7 + step) % 60, (i * 13 + step * 3) % 60, (i * 7919 + step * 104729) % 1000000);
  return buf;
}

// Picked by remainder to vary the text. With six types and eight nodes, nodes 6 and 7 start again
// with "start" and "skill"; the result is test data and not a runnable workflow.
constexpr const char* kNodeTypes[] = {"start", "skill", "capability", "harness_task", "condition", "end"};
constexpr const char* kStatuses[] = {"succeeded", "running", "failed", "waiting_external_task", "queued"};

j::Object MakeNode(int i, int n) {
  j::Object node;
  node.Set("id", "node_" + std::to_string(n));
  node.Set("type", kNodeTypes[n % 6]);
  node.Set("name", "Reconcile step " + std::to_string(n) + " of instance " + std::to_string(i));
  node.Set("position", j::Object{{"x", 120.5 * n}, {"y", 80 + 40 * (n % 3)}});
  node.Set("config", j::Object{{"skill_code", "skill.invoice." + std::to_string(n)},
                               {"timeout_seconds", 300},
                               {"max_attempts", 3},
                               {"params", j::Object{{"sheet", "Invoices " + std::to_string(2020 + n)},
                                                    {"columns", j::Array{"invoice_no", "amount", "currency"}},
                                                    {"threshold", 0.05 * n}}}});
  // The text names the node before this one: node_3 reads the rows of node_2. The test on n keeps
  // the first node from naming node_-1, so it names itself.
  node.Set("input",
           j::Object{{"rows", "{{nodes.node_" + std::to_string(n > 0 ? n - 1 : 0) + ".output.rows}}"}});
  return node;
}

// The values vary with remainders of i, such as 20 workflows, 7 versions and 13 ledgers. The
// records therefore repeat much of their text, as stored state does, while ids, digests and times
// differ.
j::Object MakeInstance(int i, const std::string& id) {
  j::Object rec;
  rec.Set("id", i + 1);
  rec.Set("enterprise_code", "ent-acme-industrial");
  rec.Set("owner_user_id", "u-20394857");
  rec.Set("instance_id", id);
  rec.Set("workflow_id", "wf-invoice-reconcile-" + std::to_string(i % 20));
  rec.Set("workflow_version", i % 7 + 1);
  rec.Set("status", kStatuses[i % 5]);
  rec.Set("test_run", i % 9 == 0);
  rec.Set("definition_digest", "sha256:" + Hex(i, 64));
  rec.Set("started_at", Time(i, 0));
  rec.Set("updated_at", Time(i, 9));
  j::Array nodes, edges;
  for (int n = 0; n < 8; ++n) nodes.push_back(MakeNode(i, n));
  // Seven edges join the eight nodes into a chain, edge_0 from node_0 to node_1 and so on; one
  // more would point past the last node.
  for (int n = 0; n < 7; ++n) {
    edges.push_back(j::Object{{"id", "edge_" + std::to_string(n)},
                              {"source", "node_" + std::to_string(n)},
                              {"target", "node_" + std::to_string(n + 1)}});
  }
  rec.Set("definition_snapshot", j::Object{{"id", "wf-invoice-reconcile-" + std::to_string(i % 20)},
                                           {"name", "Invoice reconciliation"},
                                           {"version", i % 7 + 1},
                                           {"nodes", std::move(nodes)},
                                           {"edges", std::move(edges)}});
  rec.Set("input",
          j::Object{{"period", "2026-11"}, {"ledger", "EU-" + std::to_string(i % 13)}, {"dry_run", false}});
  rec.Set("output",
          j::Object{{"matched", 480 + i % 20}, {"unmatched", i % 20}, {"ratio", 0.96 + (i % 4) * 0.01}});
  return rec;
}

j::Object MakeStateFile(int instances) {
  j::Object inst, events, node_runs, artifacts;
  for (int i = 0; i < instances; ++i) {
    const std::string id = "wfi_" + Hex(1000000 + i, 24);
    // The zero byte is added as a single character, because a string literal would end at it. In
    // JSON it has to be written as an escape, so reading the large document also covers keys that
    // cannot be taken over as they stand. Instances and artifacts use this joined key, events and
    // node runs the plain id.
    const std::string key = std::string("ent-acme-industrial") + '\0' + id;
    // The ids come from the seeds 1000000 + i, one for each instance, as this call expects a key
    // that the object does not hold yet.
    inst.AppendUnique(key, MakeInstance(i, id));
    j::Array ev, runs, arts;
    // Eleven events and eleven runs for each instance make up much of the document's volume. Their
    // seeds lie apart: for instance 3 and n = 4 the event uses 304 and the run 354, so the two
    // lists do not share ids.
    for (int n = 0; n < 11; ++n) {
      ev.push_back(j::Object{
          {"id", "wfe_" + Hex(i * 100 + n, 24)},
          {"instance_id", id},
          {"type", n % 2 ? "node_completed" : "node_started"},
          {"node_id", "node_" + std::to_string(n)},
          {"at", Time(i, n)},
          {"payload", j::Object{{"attempt", 1}, {"message", "step " + std::to_string(n) + " done"}}}});
      runs.push_back(j::Object{{"id", "wfn_" + Hex(i * 100 + n + 50, 24)},
                               {"instance_id", id},
                               {"node_id", "node_" + std::to_string(n)},
                               {"status", kStatuses[(i + n) % 5]},
                               {"attempt", 1 + n % 2},
                               {"started_at", Time(i, n)},
                               {"finished_at", Time(i, n + 1)},
                               {"output", j::Object{{"rows", 500 - n}, {"score", 0.9 + n * 0.01}}}});
    }
    for (int n = 0; n < 2; ++n) {
      arts.push_back(j::Object{{"id", "wfa_" + Hex(i * 10 + n, 24)},
                               {"kind", n ? "report" : "result"},
                               {"uri", "file:///runtime/artifacts/" + id + "/" + std::to_string(n) + ".json"},
                               {"digest", "sha256:" + Hex(i * 10 + n + 7, 64)},
                               {"size_bytes", 20480 + i * 3 + n},
                               {"created_at", Time(i, 10 + n)}});
    }
    events.AppendUnique(id, std::move(ev));
    node_runs.AppendUnique(id, std::move(runs));
    artifacts.AppendUnique(key, std::move(arts));
  }
  j::Object state;
  state.Set("schema", "tessiva.workflow_runtime_snapshot.v1");
  state.Set("definitions", j::Object{});
  state.Set("versions", j::Object{});
  state.Set("instances", std::move(inst));
  state.Set("events", std::move(events));
  state.Set("interactions", j::Object{});
  state.Set("node_runs", std::move(node_runs));
  state.Set("artifacts", std::move(artifacts));
  return state;
}

// Takes the small dispatch and replaces only its arguments. Just the bytes are kept; the tree they
// were written from is freed when the constructor ends.
struct LargeFixture {
  std::string bytes;
  LargeFixture() {
    ToolDispatch d = MakeDispatch();
    d.arguments = j::Object{{"robot_id", "robot.workflow.restore"}, {"snapshot", MakeStateFile(1000)}};
    bytes = *j::Encode(d);
  }
};

// About 10 MiB of mixed values: arrays of numbers (integers, decimals, exponents), long
// strings with escapes and non-ASCII text, nested objects and arrays of objects.
struct MixedFixture {
  std::string bytes;
  MixedFixture() {
    j::Array records;
    size_t size = 0;
    // The loop is bounded by the written size and not by a count: it stops after the record that
    // reaches 10 * 1048576 bytes, so the document ends slightly above that.
    for (int i = 0; size < (10u << 20); ++i) {
      j::Array numbers;
      for (int k = 0; k < 24; ++k) {
        // One third of the numbers are integers, one third small decimals and one third large
        // negative doubles. int64_t{i} makes the product 64 bits wide. For i = 2 and k = 3 the
        // integer is 15838 - 314187 = -298349; for i = 1 and k = 2 the double is -1.05e13.
        numbers.push_back(k % 3 == 0   ? j::Value(int64_t{i} * 7919 - k * 104729)
                          : k % 3 == 1 ? j::Value(i * 0.001 + k * 1.25e-7)
                                       : j::Value(-(i + k) * 3.5e12));
      }
      std::string note = "Line " + std::to_string(i) + " \"quoted\" \\ tab\t 发票核对 ";
      // The target length goes from 600 to 1800 bytes in steps of 200, and blocks of 49 bytes are
      // added until it is reached. The current length is part of the seed, so each block gets a
      // seed of its own.
      while (note.size() < 600 + static_cast<size_t>(i % 7) * 200)
        note += Hex(i * 31 + note.size(), 48) + " ";
      j::Array items;
      for (int k = 0; k < 4; ++k) {
        items.push_back(j::Object{{"sku", "SKU-" + Hex(i * 4 + k, 12)},
                                  {"qty", k + 1},
                                  {"price", 19.99 + k},
                                  {"tags", j::Array{"a", "b", k % 2 == 0}}});
      }
      j::Value record(j::Object{{"id", i},
                                {"name", "record " + std::to_string(i)},
                                {"numbers", std::move(numbers)},
                                {"note", std::move(note)},
                                {"active", i % 2 == 0},
                                {"missing", j::Value()},
                                {"items", std::move(items)},
                                {"meta", j::Object{{"ratio", 0.5 + i % 10 * 0.05}, {"level", i % 5}}}});
      // The record is written once just to learn its size, with one byte more for the comma that
      // will follow it. This has to happen before the move on the next line empties it.
      size += j::Write(record)->size() + 1;
      records.push_back(std::move(record));
    }
    bytes = *j::Write(j::Value(std::move(records)));
  }
};

// 31 MiB of [{},{},...]: the body that takes the most once read.
struct EmptyObjectsFixture {
  std::string bytes = "[";
  EmptyObjectsFixture() {
    while (bytes.size() < (31u << 20)) bytes += "{},";
    // The last comma is overwritten by the bracket: "[{},{}," becomes "[{},{}]". With three bytes
    // for each object the text is exactly 31 MiB and holds 10,835,285 of them.
    bytes.back() = ']';
  }
};

enum class Doc { kSmall, kLarge, kMixed, kEmptyObjects };

// Each document is built on the first request, so a run filtered to the small one never makes the
// large ones. Callers fetch the reference before their timed loop or heap count starts, which
// keeps the building out of both.
const std::string& Bytes(Doc doc) {
  if (doc == Doc::kSmall) return F().bytes;
  if (doc == Doc::kMixed) {
    static const MixedFixture mixed;
    return mixed.bytes;
  }
  if (doc == Doc::kEmptyObjects) {
    static const EmptyObjectsFixture empty;
    return empty.bytes;
  }
  static const LargeFixture large;
  return large.bytes;
}

void BM_ReadValue(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  for (auto _ : state) {
    // The value is destroyed at the end of each iteration, so the time includes freeing the tree,
    // as it does for the RapidJSON document.
    auto v = j::Read(bytes);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
// The label follows the function name after a slash, and RatioReporter looks the results up by
// that text, as in "BM_ReadValue/small". A label changed here has to be changed there too.
BENCHMARK_CAPTURE(BM_ReadValue, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_ReadValue, large, Doc::kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadValue, mixed10MiB, Doc::kMixed)->Unit(benchmark::kMillisecond);

// As a route reads a peer's body: the same documents under their value limit.
void BM_ReadValuePeerLimit(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  // The limit follows from the size of the body and is worked out once. The documents used here
  // have to fit under it, so a refusal ends the run as an error.
  const j::ReadOptions options{.max_value_bytes = j::PeerValueBytes(bytes.size())};
  for (auto _ : state) {
    auto v = j::Read(bytes, options);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_ReadValuePeerLimit, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_ReadValuePeerLimit, large, Doc::kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadValuePeerLimit, mixed10MiB, Doc::kMixed)->Unit(benchmark::kMillisecond);

// What the route table adds for a body it weighs before the route reads it (large ones
// only: a body under about 280 KiB passes without a look).
void BM_CheckValueLimit(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  for (auto _ : state) {
    // Gives only a verdict and no value, so its time can be set against a full read of the same
    // bytes.
    auto st = j::CheckValueLimit(bytes, j::PeerValueBytes(bytes.size()));
    if (!st) state.SkipWithError("refused");
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_CheckValueLimit, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_CheckValueLimit, large, Doc::kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckValueLimit, mixed10MiB, Doc::kMixed)->Unit(benchmark::kMillisecond);

void BM_DecodeToolDispatch(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  for (auto _ : state) {
    // Reads into the typed record where BM_ReadValue gives a generic value; the free-form
    // arguments, nearly all of the large document, are part of both.
    auto d = j::Decode<ToolDispatch>(bytes);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
// The mixed document is missing here because its root is an array, which cannot be read as a
// dispatch.
BENCHMARK_CAPTURE(BM_DecodeToolDispatch, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_DecodeToolDispatch, large, Doc::kLarge)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomParse(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  for (auto _ : state) {
    // The document is made inside the loop so that its allocations and their release are timed, as
    // they are for Read.
    rapidjson::Document dom;
    dom.Parse(bytes.data(), bytes.size());
    if (dom.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_RapidJsonDomParse, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_RapidJsonDomParse, large, Doc::kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonDomParse, mixed10MiB, Doc::kMixed)->Unit(benchmark::kMillisecond);

// RapidJSON's default parse may be off in the last digits of a double. This flag makes it round
// correctly at some cost, which gives a second and stricter floor for reading numbers.
void BM_RapidJsonDomParseFullPrecision(benchmark::State& state, Doc doc) {
  const std::string& bytes = Bytes(doc);
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse<rapidjson::kParseFullPrecisionFlag>(bytes.data(), bytes.size());
    if (dom.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_RapidJsonDomParseFullPrecision, small, Doc::kSmall);
BENCHMARK_CAPTURE(BM_RapidJsonDomParseFullPrecision, large, Doc::kLarge)->Unit(benchmark::kMillisecond);

// Peak heap held while one document is read (and its result alive), in MB and as a
// multiple of the input's size.
enum class Op { kReadValue, kReadValuePeerLimit, kDecodeToolDispatch, kRapidJsonDom };

void BM_PeakHeap(benchmark::State& state, Op op, Doc doc) {
  const std::string& bytes = Bytes(doc);
  int64_t peak = 0;
  for (auto _ : state) {
    // The highest of the iterations is kept, so a run that needed more than the others is not
    // averaged away.
    peak = std::max(
        peak, PeakHeap([&] {
          switch (op) {
            case Op::kReadValue:
              // The result is a temporary that lives to the end of the statement, so the finished
              // value counts together with whatever the reader held beside it.
              benchmark::DoNotOptimize(j::Read(bytes));
              break;
            case Op::kReadValuePeerLimit:
              // The outcome is not tested: for the empty objects a refusal is the expected answer,
              // and the peak then shows what refusing costs.
              benchmark::DoNotOptimize(j::Read(bytes, {.max_value_bytes = j::PeerValueBytes(bytes.size())}));
              break;
            case Op::kDecodeToolDispatch:
              benchmark::DoNotOptimize(j::Decode<ToolDispatch>(bytes));
              break;
            // The document needs a scope of its own inside the switch, and it is freed there while
            // counting is still on, so the counter is not left with blocks that are released
            // later.
            case Op::kRapidJsonDom: {
              rapidjson::Document dom;
              dom.Parse(bytes.data(), bytes.size());
              benchmark::DoNotOptimize(dom);
            }
          }
        }));
  }
  // One MB is a million bytes here, not 1048576. A peak of 30 MB for an input of 10 MB gives
  // x_input 3.
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["x_input"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
}
// The iterations are fixed because the result is a size and not a time; a few are enough. The
// reporter drops the "/iterations:20" that this adds to the name.
BENCHMARK_CAPTURE(BM_PeakHeap, ReadValue_small, Op::kReadValue, Doc::kSmall)->Iterations(20);
BENCHMARK_CAPTURE(BM_PeakHeap, DecodeToolDispatch_small, Op::kDecodeToolDispatch, Doc::kSmall)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_PeakHeap, RapidJsonDom_small, Op::kRapidJsonDom, Doc::kSmall)->Iterations(20);
BENCHMARK_CAPTURE(BM_PeakHeap, ReadValue_large, Op::kReadValue, Doc::kLarge)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakHeap, DecodeToolDispatch_large, Op::kDecodeToolDispatch, Doc::kLarge)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakHeap, RapidJsonDom_large, Op::kRapidJsonDom, Doc::kLarge)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakHeap, ReadValue_mixed10MiB, Op::kReadValue, Doc::kMixed)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakHeap, RapidJsonDom_mixed10MiB, Op::kRapidJsonDom, Doc::kMixed)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakHeap, ReadValue_emptyObjects31MiB, Op::kReadValue, Doc::kEmptyObjects)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Set against the plain read just above: the same text, once under the limit and once without it.
// One iteration is enough for so large a document.
BENCHMARK_CAPTURE(BM_PeakHeap, ReadValuePeerLimit_emptyObjects31MiB, Op::kReadValuePeerLimit,
                  Doc::kEmptyObjects)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The console output followed by the ratios of one run: medians when repeated.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // A failed run has no usable time; without an entry, its ratios are left out at the end.
      if (r.error_occurred) continue;
      // Keyed by function and arguments, without "/iterations:N" and the like.
      const std::string key =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      Seen& s = seen_[key];
      // A median always wins over single runs and is not overwritten by one. Without repetitions
      // no median arrives and the last single run stands.
      if (median || !s.median) {
        // CPU time and not wall time, as the work is all in this process. It is scaled to
        // nanoseconds because the small documents report in another unit than the large ones.
        s.cpu_ns = r.GetAdjustedCPUTime() * Scale(r.time_unit);
        // Only the BM_PeakHeap runs carry this counter; for the others peak_mb keeps its -1.
        if (auto it = r.counters.find("peak_MB"); it != r.counters.end()) s.peak_mb = it->second;
        s.median = median;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (CPU time%s):\n", any_median() ? ", medians" : "");
    Ratio("record encode + SHA-256 / RapidJSON Writer + SHA-256", "BM_RecordEncodeSha256",
          "BM_RapidJsonWriterSha256");
    Ratio("record encode / RapidJSON Writer", "BM_RecordEncodeOnly", "BM_RapidJsonWriterOnly");
    // The names are put together from the registered labels: "BM_ReadValue/small" for times and
    // "BM_PeakHeap/ReadValue_small" for heap peaks. A name that matches nothing drops its line
    // without a message.
    for (const char* doc : {"small", "large"}) {
      const std::string d = doc;
      Ratio("read Value / DOM parse, " + d, "BM_ReadValue/" + d, "BM_RapidJsonDomParse/" + d);
      Ratio("decode ToolDispatch / DOM parse, " + d, "BM_DecodeToolDispatch/" + d,
            "BM_RapidJsonDomParse/" + d);
      Ratio("read Value / DOM full-precision parse, " + d, "BM_ReadValue/" + d,
            "BM_RapidJsonDomParseFullPrecision/" + d);
      Peak("peak heap read Value / DOM, " + d, "BM_PeakHeap/ReadValue_" + d, "BM_PeakHeap/RapidJsonDom_" + d);
      Peak("peak heap decode ToolDispatch / DOM, " + d, "BM_PeakHeap/DecodeToolDispatch_" + d,
           "BM_PeakHeap/RapidJsonDom_" + d);
    }
    Ratio("read Value / DOM parse, mixed10MiB", "BM_ReadValue/mixed10MiB", "BM_RapidJsonDomParse/mixed10MiB");
    Peak("peak heap read Value / DOM, mixed10MiB", "BM_PeakHeap/ReadValue_mixed10MiB",
         "BM_PeakHeap/RapidJsonDom_mixed10MiB");
    for (const char* doc : {"small", "large", "mixed10MiB"}) {
      const std::string d = doc;
      Ratio("read Value under the peer limit / without, " + d, "BM_ReadValuePeerLimit/" + d,
            "BM_ReadValue/" + d);
      Ratio("weighing alone (the route table's) / read Value, " + d, "BM_CheckValueLimit/" + d,
            "BM_ReadValue/" + d);
    }
    Peak("peak heap 31 MiB of {}: refused under the peer limit / read",
         "BM_PeakHeap/ReadValuePeerLimit_emptyObjects31MiB", "BM_PeakHeap/ReadValue_emptyObjects31MiB");
  }

 private:
  struct Seen {
    double cpu_ns = 0;
    // A negative peak means that none was reported, which keeps it apart from a measured zero.
    double peak_mb = -1;
    bool median = false;
  };

  static double Scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    // Reached only for a value outside the four units; the switch has no default, so a compiler
    // can warn when a unit is added to the enum.
    return 1;
  }

  bool any_median() const {
    return std::any_of(seen_.begin(), seen_.end(), [](const auto& kv) { return kv.second.median; });
  }

  // Looks up without inserting, which operator[] would do, so the printing methods can stay const.
  const Seen* Find(const std::string& name) const {
    auto it = seen_.find(name);
    return it == seen_.end() ? nullptr : &it->second;
  }

  void Ratio(const std::string& what, const std::string& a, const std::string& b) const {
    const Seen *x = Find(a), *y = Find(b);
    // Both sides have to have run, which a filter on the command line can prevent, and the divisor
    // has to be above zero.
    if (!x || !y || y->cpu_ns <= 0) return;
    std::printf("  %-58s %6.2fx  (%.0f / %.0f ns)\n", what.c_str(), x->cpu_ns / y->cpu_ns, x->cpu_ns,
                y->cpu_ns);
  }

  void Peak(const std::string& what, const std::string& a, const std::string& b) const {
    const Seen *x = Find(a), *y = Find(b);
    // A peak of zero is allowed above the line but not below it; -1 on either side means that the
    // run had no heap counter.
    if (!x || !y || x->peak_mb < 0 || y->peak_mb <= 0) return;
    std::printf("  %-58s %6.2fx  (%.3f / %.3f MB)\n", what.c_str(), x->peak_mb / y->peak_mb, x->peak_mb,
                y->peak_mb);
  }

  std::map<std::string, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  // Another output format asked for on the command line keeps its own reporter.
  bool console = true;
  // The arguments are looked at before Initialize, which removes the flags it knows from argv.
  // Afterwards the format could no longer be seen here.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    // Without a reporter passed in, the library picks the one for the requested format, and the
    // ratio lines do not get mixed into output meant for a program.
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
