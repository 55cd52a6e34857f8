// The checks of role-named video results before publication, and their publication
// entries: a valid result, then one mutation per case.
#include "veskcore/internal/adapter/artifacts/artifact_validators.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using skillruntime::testing::TempDir;
using skillruntime::testing::WriteText;

// A runtime directory with twelve frames, a contact sheet, an empty file, a downloaded
// input, a file outside and a link pointing out of the runtime directory.
class ArtifactValidators : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = (tmp_.path() / "runtime").string();
    root_ = runtime_ + "/";
    for (int i = 0; i < 40; ++i) WriteText(Frame(i), "frame" + std::to_string(i));
    WriteText(runtime_ + "/out/contact.png", "contact");
    WriteText(runtime_ + "/out/empty.png", "");
    WriteText(runtime_ + "/artifacts/transport-cache/0011223344556677-src.mp4", "video");
    WriteText(tmp_.path() / "outside.png", "secret");
    fs::create_symlink(tmp_.path() / "outside.png", runtime_ + "/out/link.png");
    origins_[runtime_ + "/artifacts/transport-cache/0011223344556677-src.mp4"] = "artifact://cloud/src.mp4";
  }
  std::string Frame(int i) const { return runtime_ + "/out/f" + std::to_string(i) + ".png"; }

  static json::Object Sample(int ordinal, const std::string& path) {
    return json::Object{{"sample_ordinal", ordinal}, {"artifact_ref", path}};
  }
  json::Object Temporal(int n) const {
    json::Array samples;
    for (int i = 0; i < n; ++i) samples.push_back(Sample(i, Frame(i)));
    return json::Object{
        {"schema", std::string(kTemporalSamplerResultSchema)},
        {"sample_artifacts", samples},
        {"contact_sheet_artifact", json::Object{{"artifact_ref", runtime_ + "/out/contact.png"}}}};
  }
  json::Object Boundary(int from, int to) const {
    json::Array f, t;
    for (int i = 0; i < from; ++i) f.push_back(Sample(i, Frame(i)));
    for (int i = 0; i < to; ++i) t.push_back(Sample(i, Frame(from + i)));
    return json::Object{{"schema", std::string(kTransitionBoundaryResultSchema)},
                        {"from_sample_artifacts", f},
                        {"to_sample_artifacts", t}};
  }
  static void SetSampleRef(json::Object& o, const std::string& list, int i, json::Value v) {
    o.Find(list)->AsArray()[static_cast<std::size_t>(i)].AsObject().Set("artifact_ref", std::move(v));
  }

  TempDir tmp_;
  std::string runtime_, root_;
  ArtifactOrigins origins_;
};

TEST_F(ArtifactValidators, TemporalSamplerChecks) {
  struct Case {
    std::string name;
    std::function<void(json::Object&)> mutate;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"valid", [](json::Object&) {}, ""},
      {"ordinal 1.0 at position 1",
       [](json::Object& o) {
         o.Find("sample_artifacts")
             ->AsArray()[1]
             .AsObject()
             .Set("sample_ordinal", json::Number::FromText("1.0"));
       },
       ""},
      {"ordinal 1.7 at position 1",
       [](json::Object& o) {
         o.Find("sample_artifacts")
             ->AsArray()[1]
             .AsObject()
             .Set("sample_ordinal", json::Number::FromText("1.7"));
       },
       ""},
      {"publications already present", [](json::Object& o) { o.Set("_artifact_publications", nullptr); },
       "core_artifact_publication_field_forbidden"},
      {"thirteen samples",
       [&](json::Object& o) { o.Find("sample_artifacts")->AsArray().push_back(Sample(12, Frame(12))); },
       "temporal_sampler_publication_input_invalid"},
      {"no samples", [](json::Object& o) { o.Set("sample_artifacts", json::Array{}); },
       "temporal_sampler_publication_input_invalid"},
      {"contact sheet not an object", [](json::Object& o) { o.Set("contact_sheet_artifact", "x"); },
       "temporal_sampler_publication_input_invalid"},
      {"second ordinal 2",
       [](json::Object& o) { o.Find("sample_artifacts")->AsArray()[1].AsObject().Set("sample_ordinal", 2); },
       "temporal_sampler_publication_input_invalid"},
      {"ordinal as string",
       [](json::Object& o) {
         o.Find("sample_artifacts")->AsArray()[0].AsObject().Set("sample_ordinal", "0");
       },
       "temporal_sampler_publication_input_invalid"},
      {"blank ref", [](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, "  "); },
       "temporal_sampler_publication_local_output_required"},
      {"relative ref", [](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, "out/f0.png"); },
       "temporal_sampler_publication_local_output_required"},
      {"ref not a string", [](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, 7); },
       "temporal_sampler_publication_local_output_required"},
      {"same file twice",
       [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 1, " " + Frame(0) + " "); },
       "temporal_sampler_publication_local_output_invalid"},
      {"same file by another spelling",
       [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 1, runtime_ + "/out/./f0.png"); },
       "temporal_sampler_publication_local_output_invalid"},
      {"empty file",
       [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, runtime_ + "/out/empty.png"); },
       "temporal_sampler_publication_local_output_invalid"},
      {"the downloaded input",
       [&](json::Object& o) {
         SetSampleRef(o, "sample_artifacts", 0,
                      runtime_ + "/artifacts/transport-cache/0011223344556677-src.mp4");
       },
       "temporal_sampler_publication_local_output_invalid"},
      {"outside the runtime directory",
       [&](json::Object& o) {
         SetSampleRef(o, "sample_artifacts", 0, (tmp_.path() / "outside.png").string());
       },
       "temporal_sampler_publication_local_output_invalid"},
      {"link out of the runtime directory",
       [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, runtime_ + "/out/link.png"); },
       "temporal_sampler_publication_local_output_invalid"},
      {"a directory", [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, runtime_ + "/out"); },
       "temporal_sampler_publication_local_output_invalid"},
      {"missing file",
       [&](json::Object& o) { SetSampleRef(o, "sample_artifacts", 0, runtime_ + "/out/none.png"); },
       "temporal_sampler_publication_local_output_invalid"},
      {"contact sheet is a sample",
       [&](json::Object& o) {
         o.Set("contact_sheet_artifact", json::Object{{"artifact_ref", Frame(2)}});
       },
       "temporal_sampler_publication_local_output_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object r = Temporal(3);
    c.mutate(r);
    auto roles = validateTemporalSamplerLocalPublicationInput(r, root_, origins_);
    if (c.want.empty()) {
      ASSERT_TRUE(roles) << roles.error().text();
      EXPECT_EQ(roles->size(), 4u);
    } else {
      ASSERT_FALSE(roles);
      EXPECT_EQ(roles.error().text(), c.want);
    }
  }
}

TEST_F(ArtifactValidators, ForbiddenFieldAppliesToEverySchemaAndOtherSchemasPass) {
  json::Object other{{"schema", "tessiva.other.v1"}, {"_artifact_publications", json::Array{}}};
  auto t = validateTemporalSamplerLocalPublicationInput(other, root_, origins_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), kErrPublicationFieldForbidden);
  other.Erase("_artifact_publications");
  EXPECT_TRUE(validateTemporalSamplerLocalPublicationInput(other, root_, origins_).value().empty());
  EXPECT_TRUE(validateTransitionBoundaryLocalPublicationInput(other, root_, origins_).value().empty());
  json::Object not_string{{"schema", 5}};
  EXPECT_TRUE(validateTemporalSamplerLocalPublicationInput(not_string, root_, origins_).value().empty());
}

TEST_F(ArtifactValidators, TemporalRolesSortByNameAndEntriesNeedCloudRefs) {
  json::Object r = Temporal(12);
  auto roles = validateTemporalSamplerLocalPublicationInput(r, root_, origins_);
  ASSERT_TRUE(roles) << roles.error().text();
  std::vector<std::string> names;
  for (const auto& role : *roles) names.push_back(role.ResultRole);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "contact_sheet_artifact", "sample_frame_artifact[0]", "sample_frame_artifact[10]",
                       "sample_frame_artifact[11]", "sample_frame_artifact[1]", "sample_frame_artifact[2]",
                       "sample_frame_artifact[3]", "sample_frame_artifact[4]", "sample_frame_artifact[5]",
                       "sample_frame_artifact[6]", "sample_frame_artifact[7]", "sample_frame_artifact[8]",
                       "sample_frame_artifact[9]"}));
  // As publication leaves it: every file a cloud reference.
  json::Object published = r;
  for (int i = 0; i < 12; ++i)
    SetSampleRef(published, "sample_artifacts", i, " artifact://cloud/f" + std::to_string(i));
  published.Set("contact_sheet_artifact", json::Object{{"artifact_ref", "artifact://cloud/contact"}});
  auto entries = temporalSamplerPublishedArtifactRefs(published, *roles);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 13u);
  EXPECT_EQ((*entries)[0], json::Value(json::Object{{"result_role", "contact_sheet_artifact"},
                                                    {"artifact_ref", "artifact://cloud/contact"}}));
  EXPECT_EQ((*entries)[2], json::Value(json::Object{{"result_role", "sample_frame_artifact[10]"},
                                                    {"artifact_ref", "artifact://cloud/f10"}}));
  SetSampleRef(published, "sample_artifacts", 3, "artifact://desktop/desk/runtime/eA");
  auto bad = temporalSamplerPublishedArtifactRefs(published, *roles);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kErrTemporalSamplerCloudRefRequired);
}

TEST_F(ArtifactValidators, TransitionBoundaryChecks) {
  struct Case {
    std::string name;
    int from, to;
    std::function<void(json::Object&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", 2, 3, [](json::Object&) {}, ""},
      {"p16 schema", 1, 1,
       [](json::Object& o) { o.Set("schema", std::string(kTransitionBoundaryP16ResultSchema)); }, ""},
      {"publications present", 1, 1, [](json::Object& o) { o.Set("_artifact_publications", 1); },
       "core_artifact_publication_field_forbidden"},
      {"thirty-three to samples", 2, 33, [](json::Object&) {},
       "transition_boundary_publication_input_invalid"},
      {"no from samples", 0, 2, [](json::Object&) {}, "transition_boundary_publication_input_invalid"},
      {"bad ordinal", 2, 2,
       [](json::Object& o) {
         o.Find("to_sample_artifacts")->AsArray()[1].AsObject().Set("sample_ordinal", 0);
       },
       "transition_boundary_publication_input_invalid"},
      {"to repeats a from file", 2, 2,
       [&](json::Object& o) { SetSampleRef(o, "to_sample_artifacts", 0, Frame(1)); },
       "transition_boundary_publication_local_output_invalid"},
      {"relative path", 2, 2,
       [](json::Object& o) { SetSampleRef(o, "to_sample_artifacts", 0, "out/f9.png"); },
       "transition_boundary_publication_local_output_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object r = Boundary(c.from, c.to);
    c.mutate(r);
    auto roles = validateTransitionBoundaryLocalPublicationInput(r, root_, origins_);
    if (c.want.empty()) {
      ASSERT_TRUE(roles) << roles.error().text();
      EXPECT_EQ(roles->size(), static_cast<std::size_t>(c.from + c.to));
      EXPECT_EQ(roles->front().ResultRole, "from_endpoint_sample[0]");
      EXPECT_EQ(roles->back().ResultRole, "to_endpoint_sample[" + std::to_string(c.to - 1) + "]");
    } else {
      ASSERT_FALSE(roles);
      EXPECT_EQ(roles.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter
