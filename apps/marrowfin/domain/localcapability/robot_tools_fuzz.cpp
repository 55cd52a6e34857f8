// Fuzzes the robot tools' argument handling with no services behind them: every tool
// must answer "success" or "failed" whatever its arguments (the test replay runs the
// interpreter over the scripted adapter), definition references must read back as
// written, and the acceptance suite's made-up values must come out of any contract and
// any records, valid UTF-8 or not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/marrowfin/domain/localcapability/acceptance.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "base/json/reader.h"

namespace skill = veskcore::skill;

namespace {

using namespace apps::marrowfin::domain::localcapability;
namespace json = base::json;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ref = parseDefinitionRef(text)) {
    auto back = parseDefinitionRef(definitionRef(ref->robot_id, ref->version));
    Check(back && back->robot_id == ref->robot_id && back->version == ref->version);
  }
  auto doc = json::Read(text);
  if (!doc || !doc->IsObject()) return 0;
  const json::Object& o = doc->AsObject();
  skill::Dispatch d{.user_id = "u1", .enterprise_code = "ent", .task_id = "t", .dispatch_id = "d"};
  if (const std::string* tool = o.FindString("tool_name")) d.tool_name = *tool;
  if (const json::Object* args = o.FindObject("arguments")) d.arguments = *args;
  const base::Context ctx;
  auto [result, handled] = ExecuteWithAuthoringServices(ctx, d, nullptr, nullptr, nullptr, nullptr);
  if (handled) Check(result.status == "success" || result.status == "failed");
  if (!handled) Check(result == skill::Result{});

  CapabilityContract contract;
  if (const json::Value* c = o.Find("contract"); c && json::FromValue(*c, contract)) {
    std::vector<json::Object> records;
    if (const json::Array* list = o.FindArray("records")) {
      for (const json::Value& v : *list) {
        if (const json::Object* r = v.IfObject()) records.push_back(*r);
      }
    }
    const json::Object* record = records.empty() ? nullptr : &records.back();
    const std::string* keyword = o.FindString("keyword");
    auto [value, code] = discoverAmbiguousOrPartialTarget(contract, keyword ? *keyword : "", record, records);
    Check(code == "target_not_unique" || code == "target_not_found");
    (void)synthesizeUpdatePatch(contract, {}, record, "A1B2");
    const json::Object* seed = o.FindObject("seed");
    (void)synthesizeCreateInputs(contract, seed ? *seed : json::Object{}, "A1B2");
    (void)ValidateContractForAcceptance(contract);
  }
  return 0;
}
