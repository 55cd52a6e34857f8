// The governance runtime records checked against an independent python3 model
// (testdata/video_governance_oracle.py): seals of random runtime bindings, application
// policies and bundles, parent states and output validations read from loose JSON, the
// harness identity texts, and the record form governance receipts of all four versions
// read back to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "workflow/oracle_test_fixture.h"
#include "workflow/video/video_application_policy_bundle.h"
#include "workflow/video/video_governance_execution_receipt.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_harness_stage_exchange.h"
#include "workflow/video/video_production_parent_state.h"

namespace workflow {
namespace {

namespace j = base::json;
// A decoding failure is reported with its input but does not stop the caller, which goes on with
// whatever the record holds by then.
template <class T>
T Read(const std::string& input) {
  T record{};
  auto st = DecodeStrictContractJSON(input, record);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text()) << "\n" << input;
  return record;
}

// Checks a seal in two steps: first the encoded record with its hash field emptied, against the
// model's preimage, then the hash. A mismatch in the first shows which field differs, which the
// hash alone could not tell. The ASSERT leaves only this helper, so later cases still run.
template <class T>
void ExpectSeal(const std::string& input, const std::string& preimage, const std::string& hash,
                base::Result<T> (*seal)(const T&)) {
  const T record = Read<T>(input);
  auto sealed = seal(record);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text() << "\n" << input;
  // Starts from the sealed record, not the input, so that changes made by sealing are part of the
  // comparison.
  T emptied = *sealed;
  emptied.content_hash.clear();
  EXPECT_EQ(*j::Encode(emptied), preimage) << input;
  EXPECT_EQ(sealed->content_hash, hash);
}

// Policies are digested directly, with no preimage to compare, so a failure prints the input
// instead.
template <class T>
void ExpectPolicyHash(const std::string& input, const std::string& hash) {
  auto digest = DigestPolicyValue(Read<T>(input));
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  EXPECT_EQ(*digest, hash) << input;
}

TEST(VideoGovernanceOracle, AgreesOnSealsIdentitiesAndReceipts) {
  const std::string count = oraclefix::Count("300");

  std::map<std::string, size_t> seen;
  oraclefix::ForEachCase(
      "video_governance_oracle.py", "20261215", count, {}, [&](const base::json::Object& o) {
        const std::string kind = *o.FindString("kind");
        // The count is read before it is raised, so the first case of a kind is traced as case 0.
        SCOPED_TRACE(kind + " case " + std::to_string(seen[kind]));
        ++seen[kind];
        // Identity cases carry parts and expected ids but are not read for input, preimage or
        // hash, so this branch must return before those are looked up and dereferenced.
        if (kind == "harness_identity") {
          const auto& p = *o.FindArray("parts");
          // The parts are positional and the model must emit them in the same order. Indices 0 to
          // 8 are used: 0 to 4 feed the coordination id, 5 to 7 join them in the idempotency key,
          // and 8 goes into the commit id.
          auto part = [&](size_t i) { return p[i].AsString(); };
          const int64_t revision = *o.FindNumber("revision")->AsInt64();
          EXPECT_EQ(VideoHarnessStageCoordinationID(part(0), part(1), revision, part(2), part(3), part(4)),
                    *o.FindString("coordination_id"));
          VideoHarnessStageRequest q;
          q.production_run_id = part(0);
          q.parent_workflow_instance_id = part(5);
          q.stage_code = part(1);
          q.stage_revision = revision;
          q.input_snapshot.content_hash = part(2);
          q.governance_package.content_hash = part(3);
          q.capability.binding_content_hash = part(4);
          q.capability.contract_content_hash = part(6);
          q.response_schema.content_hash = part(7);
          EXPECT_EQ(BuildVideoHarnessStageIdempotencyKey(q), *o.FindString("idempotency_key"));
          // Uses the model's coordination id rather than the one computed above, so a mismatch
          // there does not also fail this check.
          EXPECT_EQ(VideoHarnessStageCommitID(*o.FindString("coordination_id"), part(8)),
                    *o.FindString("commit_id"));
          return;
        }
        const std::string& input = *o.FindString("input");
        const std::string& preimage = *o.FindString("preimage");
        const std::string& hash = *o.FindString("hash");
        if (kind == "governance_runtime_binding") {
          ExpectSeal(input, preimage, hash, SealVideoGovernanceRuntimeBinding);
        } else if (kind == "policy_bundle") {
          ExpectSeal(input, preimage, hash, SealVideoApplicationPolicyBundle);
        } else if (kind == "parent_state") {
          ExpectSeal(input, preimage, hash, SealVideoProductionParentState);
        } else if (kind == "output_validation") {
          ExpectSeal(input, preimage, hash, SealVideoHarnessOutputValidation);
        } else if (kind == "governance_receipt") {
          // Receipts are compared only in the form they encode to after reading; the hash is not
          // used for this kind.
          EXPECT_EQ(*j::Encode(Read<VideoGovernanceExecutionReceipt>(input)), preimage);
        } else if (kind == "policy_hash") {
          const std::string policy = *o.FindString("policy");
          if (policy == "storyboard") ExpectPolicyHash<VideoStoryboardPlanningPolicy>(input, hash);
          if (policy == "performance") ExpectPolicyHash<VideoPerformancePolicy>(input, hash);
          if (policy == "candidate_budget") ExpectPolicyHash<VideoCandidateBudgetPolicy>(input, hash);
          if (policy == "parent_execution") ExpectPolicyHash<VideoParentExecutionPolicy>(input, hash);
          if (policy == "delivery") ExpectPolicyHash<VideoDeliveryProfile>(input, hash);
          if (policy == "baseline") ExpectPolicyHash<VideoApplicationBaselinePolicy>(input, hash);
        } else {
          // A kind without a branch fails the test, so a new kind in the model cannot go by
          // unchecked.
          ADD_FAILURE() << "unknown case " << kind;
        }
      });
  // The totals guard against a model that stops early or drops a kind, which would otherwise pass
  // with fewer comparisons.
  const size_t n = std::stoul(count);
  EXPECT_EQ(seen["governance_runtime_binding"], n);
  EXPECT_EQ(seen["policy_hash"], n);
  // One bundle is expected for every four cases, rounded up: 300 gives 303 / 4 = 75, and 5 gives 8
  // / 4 = 2.
  EXPECT_EQ(seen["policy_bundle"], (n + 3) / 4);
  EXPECT_EQ(seen["parent_state"], n);
  EXPECT_EQ(seen["output_validation"], n);
  EXPECT_EQ(seen["harness_identity"], n);
  EXPECT_EQ(seen["governance_receipt"], n);
}

}  // namespace
}  // namespace workflow
