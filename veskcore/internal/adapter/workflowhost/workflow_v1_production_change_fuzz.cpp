// Production change validation on hostile JSON. The input is one object whose members are
// read leniently as the instance's definition, current context and input, and as the
// change request, the next context, the record revision and the input patch. Nothing may
// crash; an accepted change names only nodes of the definition, in its order, and drops
// the pending quality repair from the input; every pattern covers itself.
//   input: {"definition":{...},"current":{...},"input":{...},"change_request":{...},
//           "next":{...},"revision":1,"patch":{...},"paths":[...]}
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"

namespace {

namespace adapter = veskcore::adapter;
namespace json = base::json;

template <class T>
std::optional<T> Member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  T out;
  if (!json::FromValue(*v, out)) return std::nullopt;
  return out;
}

void CheckAnchors(const workflow::Definition& def, const std::vector<std::string>& anchors) {
  const auto& nodes = adapter::workflowNodes(def);
  size_t at = 0;
  for (const std::string& id : anchors) {
    while (at < nodes.size() && nodes[at].id != id) ++at;
    if (at == nodes.size()) std::abort();  // not a node, or out of definition order
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value =
      json::Read(std::string_view(reinterpret_cast<const char*>(data), size), {.max_bytes = 1 << 20});
  if (!value || !value->IsObject()) return 0;
  const json::Object& o = value->AsObject();

  workflow::runtimev1::InstanceRecord inst;
  inst.definition = Member<workflow::Definition>(o, "definition").value_or(workflow::Definition{});
  inst.production_context = Member<workflow::ProductionRunContext>(o, "current");
  if (const json::Object* input = o.FindObject("input")) inst.input = *input;

  adapter::CoreProductionChangeRequest rq;
  rq.change_request = Member<workflow::VideoChangeRequest>(o, "change_request");
  rq.production_context = Member<workflow::ProductionRunContext>(o, "next");
  if (const json::Number* n = o.FindNumber("revision"); n && n->AsInt64())
    rq.change_record_revision = *n->AsInt64();
  if (const json::Object* patch = o.FindObject("patch")) rq.input_patch = *patch;

  if (auto change = adapter::validateCoreProductionChange(inst, rq)) {
    if (change->anchor_node_ids.empty()) std::abort();
    CheckAnchors(inst.definition, change->anchor_node_ids);
    if (change->input.Contains("_quality_repair") || change->input.Contains("_quality_repair_context"))
      std::abort();
  }

  std::vector<std::string> paths = adapter::workflowStringList(o.Find("paths"));
  for (const std::string& p : paths) {
    if (!adapter::manifestChangePathCovered(p, {p})) std::abort();
  }
  CheckAnchors(inst.definition, adapter::productionChangeAnchors(inst.definition, paths));
  for (const std::string& field : adapter::productionChangeInputFields(inst.definition, paths)) {
    if (field.empty()) std::abort();
  }
  return 0;
}
