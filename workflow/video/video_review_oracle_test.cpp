// The seals of the structured review report and the shot records checked against an independent
// python3 model (testdata/video_review_oracle.py, on the record form of
// video_contract_oracle.py): random records in loose JSON with tied sort keys, decoded
// strictly, sealed by their own sealer, compared byte for byte and hash for hash. A second
// run covers the production records: the performance choreography, the shot production
// context and plan, the shot sequence bootstrap (canonical JSON) and the threshold pin set hash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "workflow/oracle_test_fixture.h"
#include "workflow/video/video_performance_choreography.h"
#include "workflow/video/video_quality_execution_binding.h"
#include "workflow/video/video_shot_authorization.h"
#include "workflow/video/video_shot_execution_manifest.h"
#include "workflow/video/video_shot_production_plan.h"
#include "workflow/video/video_shot_sequence_bootstrap.h"
#include "workflow/video/video_structured_review.h"

namespace json = base::json;

namespace workflow {
namespace {

using Check =
    std::function<void(const std::string& input, const std::string& preimage, const std::string& hash)>;

// The record's own sealer (on a copy) against the oracle's preimage and hash.
template <class T, class Seal>
Check SealedBy(Seal seal) {
  return [seal](const std::string& input, const std::string& preimage, const std::string& hash) {
    T record;
    auto st = DecodeStrictContractJSON(input, record);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
    T copy = record;
    auto sealed = seal(copy);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    T emptied = *sealed;
    emptied.content_hash.clear();
    EXPECT_EQ(*base::json::Encode(emptied), preimage) << input;
    EXPECT_EQ(sealed->content_hash, hash);
  };
}

// The embedded manifest is put in canonical order first, as its check does before the
// authorisation is sealed; the preimage of a v3 authorisation is its canonical JSON.
Check GenerationSealedBy() {
  return [](const std::string& input, const std::string& preimage, const std::string& hash) {
    VideoShotGenerationAuthorization a;
    auto st = DecodeStrictContractJSON(input, a);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
    ASSERT_TRUE(SealVideoShotExecutionManifest(a.shot_manifest).has_value());
    auto sealed = SealVideoShotGenerationAuthorization(a);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    VideoShotGenerationAuthorization emptied = *sealed;
    emptied.content_hash.clear();
    const bool v3 = a.schema == kVideoShotGenerationAuthorizationSchemaV3;
    EXPECT_EQ(v3 ? *base::json::EncodeCanonical(emptied) : *base::json::Encode(emptied), preimage) << input;
    EXPECT_EQ(sealed->content_hash, hash);
  };
}

// Hands each case of the review oracle to the check of its kind; how many of each kind
// were checked.
std::map<std::string, size_t> CheckEachCase(const char* seed, const std::string& count,
                                            const std::vector<std::string>& extra_args,
                                            const std::map<std::string, Check>& checks) {
  std::map<std::string, size_t> seen;
  oraclefix::ForEachCase("video_review_oracle.py", seed, count, extra_args, [&](const base::json::Object& o) {
    const std::string kind = *o.FindString("kind");
    SCOPED_TRACE(kind + " case " + std::to_string(seen[kind]));
    auto check = checks.find(kind);
    ASSERT_NE(check, checks.end()) << "no sealer for " << kind;
    check->second(*o.FindString("input"), *o.FindString("preimage"), *o.FindString("hash"));
    ++seen[kind];
  });
  return seen;
}

TEST(VideoReviewOracle, AgreesOnSeals) {
  const std::map<std::string, Check> checks = {
      {"structured_review_report", SealedBy<VideoStructuredReviewReport>(SealVideoStructuredReviewReport)},
      {"shot_execution_manifest", SealedBy<VideoShotExecutionManifest>(SealVideoShotExecutionManifest)},
      {"candidate_set_authorization",
       SealedBy<VideoShotCandidateSetAuthorization>(SealVideoShotCandidateSetAuthorization)},
      {"candidate_selection_receipt",
       SealedBy<VideoShotCandidateSelectionReceipt>(SealVideoShotCandidateSelectionReceipt)},
      {"generation_authorization", GenerationSealedBy()},
      {"shot_production_validation_report",
       SealedBy<VideoShotProductionValidationReport>(SealVideoShotProductionValidationReport)},
      {"shot_relay_input", SealedBy<VideoShotRelayInput>(SealVideoShotRelayInput)},
  };
  const std::string count = oraclefix::Count("150");

  std::map<std::string, size_t> seen = CheckEachCase("20261216", count, {}, checks);
  for (const auto& [kind, check] : checks) EXPECT_EQ(std::to_string(seen[kind]), count) << kind;
}

// The choreography sealer orders the lists of the plan it is given and writes the hash only
// into the copy it returns: afterwards the caller's plan reads as the preimage, its own hash
// member untouched.
Check ChoreographySealedBy() {
  return [](const std::string& input, const std::string& preimage, const std::string& hash) {
    VideoPerformanceChoreographyPlan plan;
    auto st = DecodeStrictContractJSON(input, plan);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
    const std::string given_hash = plan.content_hash;
    auto sealed = SealVideoPerformanceChoreography(plan);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    EXPECT_EQ(sealed->content_hash, hash);
    VideoPerformanceChoreographyPlan emptied = *sealed;
    emptied.content_hash.clear();
    EXPECT_EQ(*base::json::Encode(emptied), preimage) << input;
    EXPECT_EQ(plan.content_hash, given_hash);
    plan.content_hash.clear();
    EXPECT_EQ(*base::json::Encode(plan), preimage) << "the caller's plan is left in sealed order";
  };
}

// A validation brings every embedded manifest into canonical order before the bootstrap is
// sealed; the preimage is the bootstrap's canonical JSON.
Check BootstrapSealedBy() {
  return [](const std::string& input, const std::string& preimage, const std::string& hash) {
    VideoShotSequenceBootstrap b;
    auto st = DecodeStrictContractJSON(input, b);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
    if (b.production_plan.shot_manifests) {
      for (VideoShotExecutionManifest& m : *b.production_plan.shot_manifests) {
        ASSERT_TRUE(SealVideoShotExecutionManifest(m).has_value());
      }
    }
    if (b.shots) {
      for (VideoShotSequenceEntry& e : *b.shots) {
        ASSERT_TRUE(SealVideoShotExecutionManifest(e.authorization.shot_manifest).has_value());
      }
    }
    auto sealed = SealVideoShotSequenceBootstrap(b);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    VideoShotSequenceBootstrap emptied = *sealed;
    emptied.content_hash.clear();
    EXPECT_EQ(*base::json::EncodeCanonical(emptied), preimage);
    EXPECT_EQ(sealed->content_hash, hash);
  };
}

struct PinList {
  std::vector<VideoQualityThresholdProfilePin> pins{};
  static constexpr auto JsonFields() { return json::Fields(json::Field("pins", &PinList::pins)); }
};

// The oracle's input is the bare list of pins.
Check PinSetHashedBy() {
  return [](const std::string& input, const std::string& preimage, const std::string& hash) {
    PinList list;
    auto st = DecodeStrictContractJSON("{\"pins\":" + input + "}", list);
    ASSERT_TRUE(st.has_value()) << st.error().text() << "\n" << input;
    auto set_hash = VideoQualityThresholdProfilePinSetHash(list.pins);
    ASSERT_TRUE(set_hash.has_value()) << set_hash.error().text();
    EXPECT_EQ(*set_hash, hash) << "oracle preimage: " << preimage;
  };
}

TEST(VideoReviewOracle, AgreesOnProductionSeals) {
  const std::map<std::string, Check> checks = {
      {"performance_choreography", ChoreographySealedBy()},
      {"shot_production_context", SealedBy<VideoShotProductionContext>(SealVideoShotProductionContext)},
      {"shot_production_plan", SealedBy<VideoShotProductionPlan>(SealVideoShotProductionPlan)},
      {"threshold_pin_set", PinSetHashedBy()},
      {"shot_sequence_bootstrap", BootstrapSealedBy()},
  };
  const std::string count = oraclefix::Count("60");

  std::map<std::string, size_t> seen = CheckEachCase("20261217", count, {"production"}, checks);
  const size_t n = std::stoul(count);
  for (const auto& [kind, check] : checks)
    EXPECT_EQ(seen[kind], kind == "shot_sequence_bootstrap" ? (n + 3) / 4 : n) << kind;
}

}  // namespace
}  // namespace workflow
