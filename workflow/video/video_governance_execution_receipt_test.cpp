/*
 * Runs the governance receipt validator and decoder against receipts built by a shared fixture,
 * one deliberate change at a time. Table rows name a receipt version, a mutation and the exact
 * error code expected, with an empty code standing for acceptance. Each loop builds a new receipt
 * per row, mutates it and only then validates it, so rows share no state and their order does not
 * matter. A further table checks how blanks around the schema switch version rules off, and the
 * last test encodes receipts and reads them back under each of the four schemas.
 */
#include "workflow/video/video_governance_execution_receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_governance_receipt_testing.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;
using R = VideoGovernanceExecutionReceipt;

// Returns a new receipt by value, so a row may damage its copy freely. The rows "v1" to "v4" prove
// that the unchanged fixture passes, which is what lets other rows blame their mutation for an
// error.
R Receipt(int version) { return testing::GovernanceReceipt(version); }

// One row of a rule table: build the receipt of the given version, apply mutate, validate, compare
// the code. The name is printed on failure, since the loop itself gives no other hint of the row.
struct Case {
  const char* name;
  int version;
  std::function<void(R&)> mutate;
  // Compared as a whole string, so a code that carries a suffix, such as
  // "..._tool_refs_duplicate:t", must be written with it.
  std::string code;
};

TEST(VideoGovernanceExecutionReceipt, RulesOfEachVersion) {
  const std::string kInvalid = "video_governance_execution_receipt_invalid";
  const std::string kInvocation = "video_governance_execution_receipt_invocation_incomplete";
  const std::string kTerminal = "video_governance_execution_receipt_terminal_result_invalid";
  const std::string kUnexpected = "video_governance_execution_receipt_release_unexpected";
  const std::string kRelease = "video_governance_execution_receipt_release_invalid";
  // Clears the whole invocation block at once. Version 2 rejects that, while versions 3 and 4
  // accept it; the row "v3 invocation without input" shows that an id without its input hash is
  // still rejected there.
  const auto no_invocation = [](R& r) {
    r.invocation_id.clear();
    r.input_content_hash.clear();
    r.workflow_version = 0;
  };
  // Rows keep to a single departure from a valid receipt where they can, and limits are tested
  // from both sides. For example "govrcpt_" is 8 bytes, so an id of 24 bytes passes and one of 23
  // is invalid. Terminal selection splits by version: 1 and 2 refuse it, 3 demands it, 4 accepts
  // its absence.
  const std::vector<Case> cases = {
      {"v1", 1, [](R&) {}, ""},
      {"v2", 2, [](R&) {}, ""},
      {"v3", 3, [](R&) {}, ""},
      {"v4", 4, [](R&) {}, ""},
      {"unknown schema", 1, [](R& r) { r.schema = "orvanta.governance_execution_receipt.v5"; }, kInvalid},
      {"16 bytes after the prefix", 1, [](R& r) { r.receipt_id = "govrcpt_" + std::string(16, 'x'); }, ""},
      {"15 bytes after the prefix", 1, [](R& r) { r.receipt_id = "govrcpt_" + std::string(15, 'x'); },
       kInvalid},
      {"stage padded", 1, [](R& r) { r.execution_stage = " evaluation "; }, ""},
      {"stage unknown", 1, [](R& r) { r.execution_stage = "draft"; }, kInvalid},
      {"negative tenant", 1, [](R& r) { r.tenant_id = -1; }, kInvalid},
      {"attempt 0", 1, [](R& r) { r.attempt = 0; }, kInvalid},
      {"binding hash", 1, [](R& r) { r.capability_binding.content_hash = "sha256:X"; }, kInvalid},
      {"validators failed", 1, [](R& r) { r.validation.deterministic_validators_passed = false; }, kInvalid},
      {"topology unknown", 1, [](R& r) { r.validation.critic_topology = "inline"; }, kInvalid},
      {"unset time", 1, [](R& r) { r.created_at = {}; }, kInvalid},
      {"v1 carries no invocation rule", 1, [](R& r) { r.invocation_id = "inv.1"; }, ""},
      {"v2 without invocation", 2, no_invocation, kInvocation},
      {"v3 blank invocation id", 3, no_invocation, ""},
      {"v4 blank invocation id", 4, no_invocation, ""},
      {"v3 invocation without input", 3, [](R& r) { r.input_content_hash.clear(); }, kInvocation},
      {"v3 without terminal", 3, [](R& r) { r.terminal_result_selection.reset(); }, kTerminal},
      {"v4 without terminal", 4, [](R& r) { r.terminal_result_selection.reset(); }, ""},
      {"v1 with terminal", 1,
       [](R& r) {
         // A malformed selection yields this same code, as "v3 terminal hash" shows, so the hashes
         // here are written in full form to make presence alone the reason for the rejection.
         r.terminal_result_selection = VideoGovernanceTerminalResultSelection{"t", "n", Hash('1'), Hash('2')};
       },
       kTerminal},
      {"v2 with terminal", 2,
       [](R& r) { r.terminal_result_selection = Receipt(3).terminal_result_selection; }, kTerminal},
      {"v3 terminal hash", 3, [](R& r) { r.terminal_result_selection->outcome_value_hash = "x"; }, kTerminal},
      {"v4 without context", 4, [](R& r) { r.context_ref.reset(); }, kRelease},
      {"v3 with context", 3, [](R& r) { r.context_ref = Receipt(4).context_ref; }, kUnexpected},
      {"v2 with release", 2, [](R& r) { r.execution_release = Receipt(4).execution_release; }, kUnexpected},
      {"v4 without release", 4, [](R& r) { r.execution_release.reset(); }, ""},
      {"context artifact bare", 4, [](R& r) { r.context_ref->artifact_ref = "artifact://"; }, ""},
      {"context artifact with a space", 4, [](R& r) { r.context_ref->artifact_ref = "artifact://a b"; },
       kRelease},
      {"context other attempt", 4, [](R& r) { r.context_ref->attempt = 1; }, kRelease},
      {"context other node", 4, [](R& r) { r.context_ref->node_id = "other"; }, kRelease},
      {"context blank version", 4, [](R& r) { r.context_ref->application_version = " "; }, kRelease},
      {"context schema padded", 4, [](R& r) { r.context_ref->schema += " "; }, kRelease},
      {"constants absent", 4, [](R& r) { r.execution_release->selected_constants.reset(); }, kRelease},
      {"constants empty", 4, [](R& r) { r.execution_release->selected_constants->clear(); }, ""},
      {"constants b then a", 4, [](R& r) { std::ranges::reverse(*r.execution_release->selected_constants); },
       kRelease},
      {"constant path twice", 4, [](R& r) { (*r.execution_release->selected_constants)[1].path = "a.b"; },
       kRelease},
      {"constant version padded", 4,
       [](R& r) { (*r.execution_release->selected_constants)[1].version = "2 "; }, kRelease},
      {"constant path unsafe", 4, [](R& r) { (*r.execution_release->selected_constants)[1].path = "a..c"; },
       kRelease},
      {"no consumed assets", 4, [](R& r) { r.execution_release->consumed_assets->clear(); }, kRelease},
      {"same kind without tool codes", 4,
       [](R& r) {
         // Assets 1 and 2 of the fixture share a kind and are told apart by tool code. With both
         // codes cleared nothing orders one before the other, and the list is refused.
         auto& a = *r.execution_release->consumed_assets;
         a[1].tool_code.clear();
         a[2].tool_code.clear();
       },
       kRelease},
      {"tool codes b then a", 4,
       [](R& r) {
         // Swapping keeps the same set of assets and changes only their sequence, so this row
         // fails on order alone. Together with "kind going down" it pins the order as kind first,
         // then tool code.
         std::swap((*r.execution_release->consumed_assets)[1], (*r.execution_release->consumed_assets)[2]);
       },
       kRelease},
      {"kind going down", 4, [](R& r) { (*r.execution_release->consumed_assets)[0].kind = "zeta"; },
       kRelease},
      {"negative asset version", 4, [](R& r) { (*r.execution_release->consumed_assets)[1].version = -1; },
       kRelease},
      {"release version 0", 4, [](R& r) { r.execution_release->release_version = 0; }, kRelease},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run reports all
  // broken rules.
  for (const auto& c : cases) {
    R r = Receipt(c.version);
    // Mutations dereference optional parts such as context_ref and execution_release without a
    // check, so a row must pick a version whose fixture fills the part it edits.
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoGovernanceExecutionReceipt(r)), c.code) << c.name;
  }
}

// These rules do not depend on the version, or at least are shown on version 1 throughout, where
// the invocation, terminal and release blocks of later versions cannot produce an error first.
TEST(VideoGovernanceExecutionReceipt, EvidenceCriticAssetsAndModels) {
  const std::vector<Case> cases = {
      {"tool receipt instead of models", 1,
       [](R& r) {
         // Clearing leaves the list present but empty. A tool receipt reference then serves as the
         // evidence, whereas the next row, with no model list and no added tool reference, is
         // incomplete.
         r.model_invocations->clear();
         r.tool_receipt_refs = {{"tool.1"}};
       },
       ""},
      {"neither", 1, [](R& r) { r.model_invocations.reset(); },
       "video_governance_execution_receipt_evidence_incomplete"},
      {"no loaded assets", 1, [](R& r) { r.loaded_asset_refs->clear(); },
       "video_governance_execution_receipt_evidence_incomplete"},
      {"downstream critic not yet passed", 1,
       [](R& r) {
         // A required critic that has not passed is accepted under this topology, because an
         // independent critic comes after the receipt. The same flag under the fixture's own
         // topology gives critic_incomplete.
         r.validation.critic_required = true;
         r.validation.critic_topology = "downstream_independent";
       },
       ""},
      {"downstream critic run by the harness", 1,
       [](R& r) {
         // The two statements contradict each other: a critic cannot be independent and downstream
         // while the harness ran it. The code names the topology, not the missing pass.
         r.validation.critic_required = true;
         r.validation.critic_topology = "downstream_independent";
         r.validation.critic_executed_by_harness = true;
       },
       "video_governance_execution_receipt_critic_topology_invalid"},
      {"inline critic not passed", 1, [](R& r) { r.validation.critic_required = true; },
       "video_governance_execution_receipt_critic_incomplete"},
      {"inline critic passed", 1,
       [](R& r) {
         // Both flags are needed here; the row above sets only critic_required and is refused.
         r.validation.critic_required = true;
         r.validation.critic_passed = true;
       },
       ""},
      {"asset version 0", 1, [](R& r) { (*r.loaded_asset_refs)[0].version = 0; },
       "video_governance_execution_receipt_asset_invalid"},
      {"asset bad hash", 1, [](R& r) { (*r.loaded_asset_refs)[1].content_hash = "x"; },
       "video_governance_execution_receipt_asset_invalid"},
      {"same asset twice", 1, [](R& r) { r.loaded_asset_refs->push_back((*r.loaded_asset_refs)[0]); },
       "video_governance_execution_receipt_assets_duplicate:asset.a@1#" + Hash('a')},
      {"same asset with and without hash", 1,
       [](R& r) {
         // The hash is part of an asset's identity. The fixture's entry has the key "asset.a@1#"
         // followed by its hash, while this one has no hash, so the two are not duplicates
         // although id and version agree.
         r.loaded_asset_refs->push_back({"asset.a", 1, ""});
       },
       ""},
      {"blank evidence", 1,
       [](R& r) {
         // A value made of blanks counts as empty, and one such entry spoils the list even beside
         // a good one.
         r.evidence_refs = {{"ev.1", " "}};
       },
       "video_governance_execution_receipt_evidence_refs_empty"},
      {"repeated tool ref", 1,
       [](R& r) {
         // References are compared after trimming, so "t" and " t" collide, and the code reports
         // the trimmed text "t".
         r.tool_receipt_refs = {{"t", " t"}};
       },
       "video_governance_execution_receipt_tool_refs_duplicate:t"},
      {"repeated schema", 1,
       [](R& r) {
         r.required_receipt_schemas = {{"x", "x"}};
       },
       "video_governance_execution_receipt_required_schemas_duplicate:x"},
      {"ai receipt without schema", 1,
       [](R& r) {
         // A required schema is met by an object that names it, not by the mere presence of an
         // object; this one holds only an id.
         r.required_receipt_schemas = {{"tessiva.ai_invocation_receipt.v1"}};
         r.ai_invocation_receipt = j::Object{{"id", j::Value("a")}};
       },
       "video_governance_execution_receipt_ai_receipt_missing"},
      {"ai receipt padded schema", 1,
       [](R& r) {
         // The receipt's schema is trimmed before it is matched, so blanks around the right name
         // still satisfy the requirement.
         r.required_receipt_schemas = {{"tessiva.ai_invocation_receipt.v1"}};
         r.ai_invocation_receipt = j::Object{{"schema", j::Value(" tessiva.ai_invocation_receipt.v1 ")}};
       },
       ""},
      {"capability receipt absent", 1,
       [](R& r) { r.required_receipt_schemas = {{"tessiva.capability_execution_receipt.v1"}}; },
       "video_governance_execution_receipt_capability_receipt_missing"},
      {"harness receipt of another schema", 1,
       [](R& r) {
         // The object has a schema, but a different one, which counts the same as having no
         // receipt. The row after this shows that requiring "tessiva.other.v1" itself demands
         // nothing.
         r.required_receipt_schemas = {{"tessiva.video_harness_governance_receipt.v1"}};
         r.video_harness_governance_receipt = j::Object{{"schema", j::Value("tessiva.other.v1")}};
       },
       "video_governance_execution_receipt_harness_receipt_missing"},
      {"other schema required", 1, [](R& r) { r.required_receipt_schemas = {{"tessiva.other.v1"}}; }, ""},
      {"request count 0", 1, [](R& r) { (*r.model_invocations)[0].request_count = 0; },
       "video_governance_execution_receipt_model_invalid"},
      {"negative tokens", 1, [](R& r) { (*r.model_invocations)[0].reasoning_tokens = -1; },
       "video_governance_execution_receipt_model_invalid"},
      {"usage unknown", 1, [](R& r) { (*r.model_invocations)[0].usage_status = "estimated"; },
       "video_governance_execution_receipt_model_invalid"},
      {"failed model call is well formed", 1, [](R& r) { (*r.model_invocations)[0].status = "failed"; }, ""},
  };
  for (const auto& c : cases) {
    R r = Receipt(c.version);
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoGovernanceExecutionReceipt(r)), c.code) << c.name;
  }
}

// A schema written with blanks around it is accepted but gets no version's rules: no
// invocation block, no terminal selection required, no release or context reference.
// Only a present terminal selection reads the trimmed schema.
TEST(VideoGovernanceExecutionReceipt, PaddedSchemaGetsNoVersionRules) {
  const std::string kInvocation = "video_governance_execution_receipt_invocation_incomplete";
  const std::string kTerminal = "video_governance_execution_receipt_terminal_result_invalid";
  const std::string kUnexpected = "video_governance_execution_receipt_release_unexpected";
  // The returned lambda outlives the parameters of pad, so it must capture before and after by
  // value; references would dangle by the time a row runs.
  const auto pad = [](std::string before, std::string after) {
    return [=](R& r) { r.schema = before + r.schema + after; };
  };
  // Both parts must go. A padded version 4 schema no longer permits them, so leaving either would
  // give kUnexpected instead of the acceptance this row expects.
  const auto no_release = [](R& r) {
    r.context_ref.reset();
    r.execution_release.reset();
  };
  // One row is validated twice, with the schema as the fixture writes it and with blanks added, to
  // show which errors hang on an exact schema match.
  struct Padded {
    const char* name;
    int version;
    std::function<void(R&)> pad, mutate;
    std::string exact, padded;  // the code with the schema as is, and padded
  };
  const std::vector<Padded> cases = {
      {"v4 keeps its context reference", 4, pad(" ", ""), [](R&) {}, "", kUnexpected},
      {"v4 with a tab keeps its context reference", 4, pad("", "\t"), [](R&) {}, "", kUnexpected},
      {"v4 without release or context", 4, pad("", "\t"), no_release,
       "video_governance_execution_receipt_release_invalid", ""},
      {"v3 without terminal selection", 3, pad("", " "), [](R& r) { r.terminal_result_selection.reset(); },
       kTerminal, ""},
      {"v3 with a broken terminal selection", 3, pad("", " "),
       [](R& r) { r.terminal_result_selection->terminal_id = " "; }, kTerminal, kTerminal},
      {"v2 without invocation block", 2, pad(" ", ""), [](R& r) { r.input_content_hash.clear(); },
       kInvocation, ""},
      {"v1 with a terminal selection", 1, pad("\n", ""),
       [](R& r) { r.terminal_result_selection = Receipt(3).terminal_result_selection; }, kTerminal,
       kTerminal},
  };
  for (const auto& c : cases) {
    // The mutation is applied before the copy is taken, so both receipts carry the same defect and
    // differ only in their schema. Copying first would leave the padded one undamaged.
    R exact = Receipt(c.version);
    c.mutate(exact);
    R padded = exact;
    c.pad(padded);
    EXPECT_EQ(CodeOf(ValidateVideoGovernanceExecutionReceipt(exact)), c.exact) << c.name;
    EXPECT_EQ(CodeOf(ValidateVideoGovernanceExecutionReceipt(padded)), c.padded)
        << c.name << ": " << padded.schema;
  }
}

// Tries each version's encoding under each of the four schemas, sixteen pairs, of which only the
// four matching ones may decode. Later checks separate a decoding failure from an unsupported
// schema and from a broken rule.
TEST(VideoGovernanceExecutionReceipt, DecodedOnlyAsItsOwnVersion) {
  const std::string_view schemas[] = {kVideoGovernanceExecutionReceiptV1, kVideoGovernanceExecutionReceiptV2,
                                      kVideoGovernanceExecutionReceiptV3, kVideoGovernanceExecutionReceiptV4};
  for (int version = 1; version <= 4; ++version) {
    R r = Receipt(version);
    // Nested raw JSON with blanks and unsorted keys is the part most likely to shift in a round
    // trip. The comparison below is with the first encoding, not this text, so it proves that
    // decoding and encoding again changes nothing.
    r.task_contract = j::RawJson{R"({"b": 1, "a": [true]})"};
    const std::string raw = *j::Encode(r);
    for (int as = 1; as <= 4; ++as) {
      // Versions count from 1 and the array from 0, hence the shift.
      auto got = DecodeVideoGovernanceExecutionReceipt(raw, schemas[as - 1]);
      if (as == version) {
        // ASSERT is needed because the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << version << ": " << got.error().text();
        EXPECT_EQ(*j::Encode(*got), raw);
      } else {
        ASSERT_FALSE(got.has_value()) << version << " as " << as;
        EXPECT_EQ(got.error().text(), "video_governance_execution_receipt_schema_unsupported");
      }
    }
  }
  // A schema of the wrong JSON type fails while decoding, before it can be judged unsupported.
  EXPECT_EQ(DecodeVideoGovernanceExecutionReceipt(R"({"schema":1})", kVideoGovernanceExecutionReceiptV1)
                .error()
                .text(),
            "video_governance_execution_receipt_decode_failed");
  std::string extra = *j::Encode(Receipt(1));
  // Position 1 is just behind the opening brace, and the trailing comma joins the new member to
  // the existing ones. The text stays valid JSON, so the unknown member is the only cause of the
  // failure.
  extra.insert(1, R"("unknown":1,)");
  EXPECT_EQ(DecodeVideoGovernanceExecutionReceipt(extra, kVideoGovernanceExecutionReceiptV1).error().text(),
            "video_governance_execution_receipt_decode_failed");
  // A valid reading of the wrong record still runs the rules.
  R broken = Receipt(2);
  // Clearing the id alone is enough for version 2, even with the input hash and workflow version
  // still in place.
  broken.invocation_id.clear();
  EXPECT_EQ(DecodeVideoGovernanceExecutionReceipt(*j::Encode(broken), kVideoGovernanceExecutionReceiptV2)
                .error()
                .text(),
            "video_governance_execution_receipt_invocation_incomplete");
}

}  // namespace
}  // namespace workflow
