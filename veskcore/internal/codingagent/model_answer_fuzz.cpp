// Hostile model answers and workspace paths: an answer read as an analysis and as a
// product specification (schema check, then the item checks the handlers rely on before
// they walk the lists), and the input split into a path and a rule for the path rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/value.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"
#include "workflow/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ca = veskcore::codingagent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = ca::internal::modelObject(text)) {
    if (workflow::ValidateOutput(ca::AnalysisSchema(), &*answer) &&
        ca::internal::analysisItemsWellTyped(*answer)) {
      // What analyzeProduct walks after these checks must be there.
      for (const auto& state : *answer->FindArray("current_state")) {
        for (const auto& p : *state.AsObject().FindArray("evidence_paths")) (void)p.AsString();
      }
      for (const auto& q : *answer->FindArray("open_questions"))
        (void)q.AsObject().Find("blocking")->AsBool();
    }
    (void)ca::internal::specificationItemsWellTyped(*answer);
  }
  const std::size_t cut = text.find('\n');
  const std::string_view path = text.substr(0, cut);
  const std::string rule(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  (void)ca::pathAllowed(path, {rule});
  (void)ca::workspacePath(path);
  return 0;
}
