// The seal of the video contracts checked against an independent python3 model of the
// contract JSON form (testdata/video_contract_oracle.py): random production requests and
// free-form probe records in loose JSON, source evidence, creative promise sets,
// storyboard plans and validation reports, production manifests, method snapshots,
// harness review contracts, quality policy packages and capability requirement plans, and
// the seals of the built-in catalogues recomputed from the same data text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "workflow/oracle_test_fixture.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_creative_promise.h"
#include "workflow/video/video_harness_governance.h"
#include "workflow/video/video_production_focus_catalog.h"
#include "workflow/video/video_production_manifest.h"
#include "workflow/video/video_production_method_snapshot.h"
#include "workflow/video/video_production_request.h"
#include "workflow/video/video_quality_execution_binding.h"
#include "workflow/video/video_quality_issue.h"
#include "workflow/video/video_repair_plan.h"
#include "workflow/video/video_source_geometry_evidence.h"
#include "workflow/video/video_source_mode_catalog.h"
#include "workflow/video/video_source_protection_policy.h"
#include "workflow/video/video_source_temporal_evidence.h"
#include "workflow/video/video_storyboard_plan.h"
#include "workflow/video/video_test_fixture.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace workflow {
namespace {

// Takes the sealing rule from the caller, for records tested through a ContentHashRule and not
// through a sealer of their own. The input is decoded and sealed, then both the hashed bytes and
// the hash are compared. T needs a content_hash member besides the rule's accessor, because the
// last check reads it directly.
template <class T>
void ExpectSeal(const std::string& input, const std::string& preimage, const std::string& hash,
                const ContentHashRule<T>& rule) {
  T record;
  // A failed assertion returns from this helper only, so the calling loop still counts the case
  // and goes on to the next one.
  auto st = DecodeStrictContractJSON(input, record);
  ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
  auto sealed = SealContentHash(record, rule);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // The preimage is rebuilt from the sealed record, not the decoded one, since sealing may have
  // put lists into canonical order. The hash was taken with its own member empty, so it has to be
  // cleared again before encoding.
  T emptied = *sealed;
  rule.hash(emptied).clear();
  // Comparing the text too makes a disagreement show the member that differs; two unequal digests
  // would not tell where to look.
  EXPECT_EQ(*base::json::Encode(emptied), preimage) << input;
  EXPECT_EQ(sealed->content_hash, hash);
}

// The record's own sealer against the oracle's preimage and hash.
template <class T>
void ExpectSealedBy(const std::string& input, const std::string& preimage, const std::string& hash,
                    base::Result<T> (*seal)(const T&)) {
  // T is deduced from the sealer's signature, so the function passed in also decides which record
  // type the input is decoded into.
  T record;
  auto st = DecodeStrictContractJSON(input, record);
  ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
  auto sealed = seal(record);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  T emptied = *sealed;
  emptied.content_hash.clear();
  EXPECT_EQ(*base::json::Encode(emptied), preimage) << input;
  EXPECT_EQ(sealed->content_hash, hash);
}

// The plan and report sealers order the given record in place; a copy is handed over.
base::Result<VideoStoryboardPlan> SealPlanCopy(const VideoStoryboardPlan& p) {
  // ExpectSealedBy passes a const reference, which the in-place sealer cannot bind to, hence the
  // local copy and the same wrapper for reports.
  VideoStoryboardPlan copy = p;
  return SealVideoStoryboardPlan(copy);
}
base::Result<VideoStoryboardValidationReport> SealReportCopy(const VideoStoryboardValidationReport& r) {
  VideoStoryboardValidationReport copy = r;
  return SealVideoStoryboardValidationReport(copy);
}

// The callback picks a branch by the kind of the case and raises one of six counters, which are
// compared with expected totals after the run. Without those totals a missing or shortened list of
// cases would pass unnoticed.
TEST(VideoContractOracle, AgreesOnSealsAndCatalogues) {
  // Kept as text because the oracle run takes it in that form. The total of records is later
  // compared with it as a string, so it has to be plain decimal digits without leading zeros.
  const std::string count = oraclefix::Count("600");

  // This rule sets no canonicalize step, unlike the one for creative promise sets, so it adds no
  // reordering of its own before the hash is taken.
  const ContentHashRule<VideoProductionRequest> request_rule{
      .hash = [](VideoProductionRequest& r) -> std::string& { return r.content_hash; }};
  size_t records = 0, catalogues = 0, evidence = 0, storyboard = 0, governance = 0, quality = 0;
  oraclefix::ForEachCase(
      "video_contract_oracle.py", "20261215", count,
      {std::string(TESSIVA_SOURCE_DIR) + "/workflow/video/video_catalog_data.cpp"},
      [&](const base::json::Object& o) {
        // These three members are needed in every case. The input is looked up only in branches
        // that decode a record, so catalogue cases can do without it.
        const std::string kind = *o.FindString("kind");
        const std::string& hash = *o.FindString("hash");
        const std::string& preimage = *o.FindString("preimage");
        // The number is the count of request and probe records finished so far, not a position
        // within the kind.
        SCOPED_TRACE(kind + " case " + std::to_string(records));
        if (kind == "source_mode_catalog") {
          auto cat = PublishedVideoSourceModeCatalogV1();
          // Inside the lambda a failed assertion leaves the callback before the counter is raised,
          // so the catalogue total fails as well.
          ASSERT_TRUE(cat.has_value());
          VideoSourceModeCatalog emptied = *cat;
          emptied.content_hash.clear();
          EXPECT_EQ(*base::json::Encode(emptied), preimage);
          EXPECT_EQ(cat->content_hash, hash);
          ++catalogues;
        } else if (kind == "production_focus_catalog") {
          auto cat = PublishedVideoProductionFocusCatalogV1();
          ASSERT_TRUE(cat.has_value());
          VideoProductionFocusCatalog emptied = *cat;
          emptied.content_hash.clear();
          EXPECT_EQ(*base::json::Encode(emptied), preimage);
          EXPECT_EQ(cat->content_hash, hash);
          ++catalogues;
        } else if (kind == "temporal_sample_set") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoSourceTemporalSampleSet);
          ++evidence;
        } else if (kind == "geometry_evidence") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoSourceGeometryEvidence);
          ++evidence;
        } else if (kind == "protection_policy") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoSourceProtectionPolicy);
          ++evidence;
        } else if (kind == "product_feature_evidence") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoProductFeatureEvidence);
          ++evidence;
        } else if (kind == "creative_promise_set") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoCreativePromiseSet);
          ++storyboard;
        } else if (kind == "storyboard_plan") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealPlanCopy);
          ++storyboard;
        } else if (kind == "storyboard_validation_report") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealReportCopy);
          ++storyboard;
        } else if (kind == "production_manifest") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoProductionManifest);
          ++governance;
        } else if (kind == "method_snapshot") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoProductionMethodSnapshot);
          ++governance;
        } else if (kind == "harness_review_contract") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoHarnessReviewContract);
          ++governance;
        } else if (kind == "quality_policy_package") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoQualityPolicyPackage);
          ++governance;
        } else if (kind == "capability_requirement_plan") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoCapabilityRequirementPlan);
          ++governance;
        } else if (kind == "quality_issue") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoQualityIssue);
          ++quality;
        } else if (kind == "quality_human_acceptance") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoQualityHumanAcceptance);
          ++quality;
        } else if (kind == "compatibility_profile") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoWorkflowCompatibilityProfile);
          ++quality;
        } else if (kind == "repair_plan") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoRepairPlan);
          ++quality;
        } else if (kind == "compatibility_receipt") {
          ExpectSealedBy(*o.FindString("input"), preimage, hash, SealVideoWorkflowCompatibilityReceipt);
          ++quality;
        } else if (kind == "request") {
          ExpectSeal(*o.FindString("input"), preimage, hash, request_rule);
          ++records;
        } else {
          // Whatever kind has no branch above is decoded as a probe record. A kind newly added to
          // the oracle therefore needs its own branch, or it meets the strict decoder with the
          // wrong type and also raises the records total.
          ExpectSeal(*o.FindString("input"), preimage, hash, testfix::kProbeHash);
          ++records;
        }
      });
  EXPECT_EQ(catalogues, 2u);
  // Requests and probe records share one counter, so only their sum is fixed, not how the oracle
  // divides them.
  EXPECT_EQ(std::to_string(records), count);
  // Each kind in the last four groups is expected count / 4 times, and the factor is the number of
  // kinds in the group. With a count of 600 that is 150 per kind: 600 evidence, 450 storyboard,
  // 750 governance and 750 quality cases. The division comes first because it rounds down: a count
  // of 602 still expects 600 evidence cases, not 602.
  EXPECT_EQ(evidence, 4 * (std::stoul(count) / 4));
  EXPECT_EQ(storyboard, 3 * (std::stoul(count) / 4));
  EXPECT_EQ(governance, 5 * (std::stoul(count) / 4));
  EXPECT_EQ(quality, 5 * (std::stoul(count) / 4));
}

}  // namespace
}  // namespace workflow
