/*
 * Reads re-execution intents out of an instance's control context. Both lookups fetch a raw JSON
 * value by key and pass it to one decoder, so a missing or malformed entry reads as no intent, not
 * as an error. Nothing here changes the context.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"

#include "base/json/writer.h"

namespace veskcore::adapter {

namespace json = base::json;

std::optional<coreReexecutionIntent> decodeReexecutionIntent(const json::Value& value) {
  auto text = json::Write(value);
  if (!text) return std::nullopt;
  auto intent = json::Decode<coreReexecutionIntent>(*text);
  // An intent that names no node is refused even when its JSON decodes, so callers can rely on a
  // node id.
  if (!intent || intent->input.target.workflow_node_id.empty()) return std::nullopt;
  return std::move(*intent);
}

std::optional<coreReexecutionIntent> activeReexecution(const json::Object& control_context,
                                                       std::string_view node_id) {
  const json::Object* active = control_context.FindObject(kReexecutionActiveKey);
  if (active == nullptr) return std::nullopt;
  const json::Value* entry = active->Find(node_id);
  if (entry == nullptr) return std::nullopt;
  return decodeReexecutionIntent(*entry);
}

bool pendingNodeReexecution(const json::Object& control_context) {
  const json::Value* prepared = control_context.Find(kReexecutionPreparedKey);
  if (prepared == nullptr) return false;
  auto intent = decodeReexecutionIntent(*prepared);
  // Phase "prepared" gives false, as does a record that does not decode; neither holds back a run.
  return intent &&
         (intent->phase == kReexecutionPhaseCommitting || intent->phase == kReexecutionPhaseAccepted);
}

}  // namespace veskcore::adapter
