// Fuzzes definition decoding, validation, digests and input resolution: nothing may
// crash, validation must finish with a sorted list, and the record form must read back
// to the same digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workflow/definition.h"
#include "workflow/evaluate.h"
#include "workflow/reference.h"
#include "workflow/schema.h"
#include "workflow/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)workflow::DecodeDefinition(text, base::json::Members::kStrict);
  auto def = workflow::DecodeDefinition(text);
  if (!def) return 0;

  const workflow::ValidationResult result = workflow::Validate(*def);
  if (result.valid != result.issues.empty()) __builtin_trap();
  for (size_t i = 1; i < result.issues.size(); ++i) {
    const auto& a = result.issues[i - 1];
    const auto& b = result.issues[i];
    if (b.path < a.path || (b.path == a.path && b.code < a.code)) __builtin_trap();
  }
  (void)workflow::ValidateDraft(*def);

  auto digest = workflow::Digest(*def);
  auto comparable = workflow::PreparedDefinitionComparableJSON(*def);
  if (digest) {
    if (digest->size() != 71) __builtin_trap();
    auto record = workflow::EncodeDefinition(*def);
    if (!record) __builtin_trap();
    auto again = workflow::DecodeDefinition(*record);
    if (!again) __builtin_trap();
    auto digest_again = workflow::Digest(*again);
    if (!digest_again || *digest_again != *digest) __builtin_trap();
  }

  // Run the coordinator's side over the same values: inputs resolved against the
  // workflow input, conditions evaluated, the input normalised.
  workflow::DataContext ctx;
  ctx.workflow_input = def->metadata;
  auto normalised = workflow::NormalizeInput(def->input_schema.text, &def->metadata);
  if (def->nodes) {
    for (const auto& node : *def->nodes) {
      ctx.node_results[node.id] = node.config;
      (void)workflow::ResolveInput(node.input, ctx);
      (void)workflow::ValidateOutput(node.output_schema.text, &node.config);
    }
  }
  if (def->edges) {
    for (const auto& edge : *def->edges) {
      (void)workflow::EvaluateCondition(edge.condition ? &*edge.condition : nullptr, ctx);
    }
  }
  return 0;
}
