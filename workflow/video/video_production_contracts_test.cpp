/*
 * Runs the checks of VideoProductionContracts() on fixture records turned into JSON objects, each
 * time with a good object first or alongside a changed one. Two kinds of failure are kept apart:
 * an object that does not read as its record gives one of the decode codes, and a readable object
 * with wrong content gives the code of the record's own validator. The method and the profile
 * built near the top are used again further down, for the pin checks and the receipt.
 */
#include "workflow/video/video_production_contracts.h"

#include <gtest/gtest.h>

#include "workflow/video/video_quality_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;

TEST(VideoProductionContracts, ChecksTheContextRecordsByTheirOwnValidators) {
  const ProductionVideoContracts& video = VideoProductionContracts();
  const j::Object method = qfix::AsObject(qfix::Method());
  EXPECT_TRUE(video.ValidateMethodSnapshot(method));
  // The version changes while the stored hash stays as it was, so the record still reads and the
  // hash comparison fails.
  j::Object tampered = method;
  tampered.Set("resolved_method_version", 7);
  EXPECT_EQ(CodeOf(video.ValidateMethodSnapshot(tampered)),
            "video_production_method_snapshot_content_hash_mismatch");
  // The wrong version is still in place, yet the decode code is expected: reading the record comes
  // before its hash check.
  tampered.Set("review_gates", "none");
  EXPECT_EQ(CodeOf(video.ValidateMethodSnapshot(tampered)), kVideoMethodSnapshotDecodeFailed);

  EXPECT_FALSE(video.ValidateRequirementPlan(j::Object{}));
  EXPECT_EQ(CodeOf(video.ValidateRequirementPlan(j::Object{{"requirements", 3}})),
            kVideoRequirementPlanDecodeFailed);

  const Definition d = qfix::Workflow();
  const VideoWorkflowCompatibilityProfile profile = qfix::Profile(d);
  // Sealing a profile that is already sealed has to give back the same hash.
  EXPECT_EQ(*video.SealCompatibilityProfile(qfix::AsObject(profile)), profile.content_hash);
  EXPECT_EQ(video.SealCompatibilityProfile(j::Object{{"version", "one"}}).error().text(),
            kVideoCompatibilityProfileDecodeFailed);

  VideoWorkflowCompatibilityReceipt receipt{.schema = std::string(kVideoWorkflowCompatibilityReceiptSchema),
                                            .requirement_plan_hash = Hash('1'),
                                            .compatibility_profile_id = profile.profile_id,
                                            .compatibility_profile_hash = profile.content_hash,
                                            .application_id = "app.video",
                                            .workflow_id = "wf.video",
                                            .workflow_version = 2,
                                            .workflow_content_hash = profile.workflow_content_hash,
                                            .decision = "compatible",
                                            .covered_capabilities = {"video.generate"},
                                            .covered_quality_gates = {"gate.a"}};
  receipt = *SealVideoWorkflowCompatibilityReceipt(receipt);
  EXPECT_TRUE(video.ValidateCompatibilityReceipt(qfix::AsObject(receipt)));
  // This edit also leaves the sealed hash stale; the expected code shows that the decision text is
  // checked before the hash.
  receipt.decision = "maybe";
  EXPECT_EQ(CodeOf(video.ValidateCompatibilityReceipt(qfix::AsObject(receipt))),
            "video_workflow_compatibility_receipt_invalid");

  const std::vector<VideoQualityThresholdProfilePin> pins = {qfix::Pin("gate.a"), qfix::Pin("gate.s")};
  const std::vector<j::Object> objects = {qfix::AsObject(pins[0]), qfix::AsObject(pins[1])};
  // The hash covers both pins, so passing only the first one below no longer matches it.
  const std::string set_hash = *VideoQualityThresholdProfilePinSetHash(pins);
  EXPECT_TRUE(video.ValidateThresholdProfilePins(objects, set_hash));
  EXPECT_EQ(CodeOf(video.ValidateThresholdProfilePins({objects[0]}, set_hash)),
            "video_quality_threshold_profile_pin_set_hash_mismatch");
  EXPECT_TRUE(video.ValidateMethodThresholdProfilePins(objects, method));
  // With gate.s alone the method's gate.a has no pin, and the code names that gate after the
  // colon.
  EXPECT_EQ(CodeOf(video.ValidateMethodThresholdProfilePins({objects[1]}, method)),
            "video_quality_threshold_profile_pin_gate_mismatch:gate.a");
  EXPECT_EQ(CodeOf(video.ValidateThresholdProfilePins({j::Object{{"version", "x"}}}, set_hash)),
            kVideoThresholdPinDecodeFailed);
}

}  // namespace
}  // namespace workflow
