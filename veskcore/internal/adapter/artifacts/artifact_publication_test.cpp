// Publication and promotion over real loopback HTTP: desktop references of runtime files,
// uploads in service-worker mode with their operation keys and reply handling, the
// upload bound, links planted among outputs, role listings, and promotion.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_testing.h"
#include "veskcore/internal/adapter/artifacts/artifact_validators.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using base::testkit::Answer;
using base::testkit::kCloudArtifactImportPath;
using skillruntime::testing::ParseObject;
using skillruntime::testing::ReadText;
using skillruntime::testing::WriteText;
using testing::ArtifactRig;

const base::Context kBg = base::Context::Background();

// Output files of a run inside the rig's runtime directory, one downloaded input, and a
// link planted among the outputs that points outside.
struct Outputs {
  // The body reads files through the rig and stores a reference to it, so the rig must outlive
  // this object. The Hydrate call also means rig.transfer() has been used by the time a test
  // starts changing the config.
  explicit Outputs(ArtifactRig& rig) : rig(rig) {
    WriteText(Out("a.png"), "png");
    WriteText(Out("b.txt"), "text");
    WriteText(Out("copy.png"), "png");
    WriteText(Out("empty.txt"), "");
    WriteText(rig.tmp.path() / "outside.png", "secret");
    fs::create_symlink(rig.tmp.path() / "outside.png", Out("link.png"));
    rig.cloud_store.Put("artifact://cloud/in/src.mp4", {.body = "source"});
    // The leading space is deliberate input: origins must give the reference back exactly as
    // written, space included.
    auto h = rig.transfer().Hydrate(kBg, "any", json::Object{{"v", " artifact://cloud/in/src.mp4"}});
    input = *h->arguments.FindString("v");
    origins = h->origins;
  }
  // Joins without cleaning, so a test can pass "./a.png" to get a second spelling of the same
  // file.
  std::string Out(const std::string& name) const { return rig.runtime_dir() + "/out/" + name; }
  ArtifactRig& rig;
  // Local path of the downloaded copy, which is a key in origins once cleaned.
  std::string input;
  ArtifactOrigins origins;
};

// Covers every way a string can leave the rewrite in desktop mode: turned into a desktop
// reference, mapped back to its origin, or left alone for one of several reasons.
TEST(ArtifactPublication, DesktopPublishesRuntimeFilesAsDesktopReferences) {
  ArtifactRig rig;
  Outputs out(rig);
  // Swaps the last seven characters of the runtime path for capitals, giving a path that differs
  // from the root in letters only. The root comparison is byte by byte, so it must not match.
  std::string upper = rig.runtime_dir();
  upper.replace(upper.size() - 7, 7, "RUNTIME");
  // The nested "b" value uses "//" and "/./" to show that paths are cleaned before they are
  // compared and encoded, and that the walk reaches strings inside arrays and objects.
  json::Object result{
      {"a", out.Out("a.png")},
      {"list", json::Array{json::Object{{"b", rig.runtime_dir() + "//out/./b.txt"}}, 3, nullptr}},
      {"input", out.input},
      {"empty", out.Out("empty.txt")},
      {"relative", "out/a.png"},
      {"outside", (rig.tmp.path() / "outside.png").string()},
      {"case", upper + "/out/a.png"},
      {"dir", rig.runtime_dir() + "/out"},
      {"missing", out.Out("none.png")},
      {"link", out.Out("link.png")},
      {"cloud", " artifact://cloud/x"},
      {"blank", ""}};
  auto p = rig.transfer().Publish(kBg, result, out.origins);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p->FindString("a"), desktopRuntimeArtifactRef("desk-01", "out/a.png"));
  EXPECT_EQ(*p->FindArray("list")->at(0).AsObject().FindString("b"),
            desktopRuntimeArtifactRef("desk-01", "out/b.txt"));
  // Values that are not strings go through the walk untouched.
  EXPECT_EQ(p->FindArray("list")->at(1), json::Value(3));
  EXPECT_EQ(*p->FindString("input"), " artifact://cloud/in/src.mp4");
  EXPECT_EQ(*p->FindString("empty"), desktopRuntimeArtifactRef("desk-01", "out/empty.txt"));
  // Each key stops at a different check: "relative" has no leading slash, "outside" and "case"
  // fail the root comparison, "dir" is a directory, "missing" does not exist, "link" resolves to a
  // file outside, "cloud" already has the cloud prefix, and "blank" is empty.
  for (std::string unchanged : {"relative", "outside", "case", "dir", "missing", "link", "cloud", "blank"}) {
    EXPECT_EQ(*p->FindString(unchanged), *result.FindString(unchanged)) << unchanged;
  }
  // Desktop mode only names files, so no import request may have been made.
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 0u);
  // The reference resolves back to the same file.
  auto back = rig.transfer().Hydrate(kBg, "any", json::Object{{"v", *p->FindString("a")}});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back->arguments.FindString("v"), out.Out("a.png"));
}

TEST(ArtifactPublication, DesktopWithoutInstanceCodeFailsOnlyForRuntimeFiles) {
  ArtifactRig rig;
  Outputs out(rig);
  // A single space counts as no instance code, because the check is for blank and not just empty.
  rig.cfg.InstanceCode = " ";
  // Tests here call Rebuild whenever they change the config or limits after rig.transfer() has
  // been used.
  rig.Rebuild();
  // Neither value reaches the instance check: the first lies outside the root, and the second is
  // found in origins before it.
  auto none =
      rig.transfer().Publish(kBg, json::Object{{"x", "/elsewhere/a.png"}, {"in", out.input}}, out.origins);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none->FindString("in"), " artifact://cloud/in/src.mp4");
  auto some = rig.transfer().Publish(kBg, json::Object{{"x", out.Out("a.png")}}, out.origins);
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().text(), kErrDesktopArtifactInstanceRequired);
}

// Follows uploads through one call and then a second, separating the two ways a repeat is handled:
// the per-call map avoids a second request, while the operation key lets a second request name the
// same artifact.
TEST(ArtifactPublication, ServiceWorkerUploadsEachFileOnceWithItsOperationKey) {
  ArtifactRig rig;
  Outputs out(rig);
  rig.cfg.ServiceWorker = true;
  rig.Rebuild();
  // "a" and "again" clean to the same path, so the second takes the reference the first one got.
  json::Object result{{"a", out.Out("a.png")},
                      {"again", out.Out("./a.png")},
                      {"b", out.Out("b.txt")},
                      {"in", out.input},
                      {"link", out.Out("link.png")}};
  auto p = rig.transfer().Publish(kBg, result, out.origins);
  ASSERT_TRUE(p) << p.error().text();
  auto imports = rig.cloud_store.Imports();
  // Five values lead to two uploads: "again" reuses the first, "in" maps back to its origin, and
  // "link" is refused by the link check and keeps its path.
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(*p->FindString("a"), imports[0].artifact_ref);
  EXPECT_EQ(*p->FindString("again"), imports[0].artifact_ref);
  EXPECT_EQ(*p->FindString("b"), imports[1].artifact_ref);
  EXPECT_EQ(*p->FindString("in"), " artifact://cloud/in/src.mp4");
  EXPECT_EQ(*p->FindString("link"), out.Out("link.png"));
  EXPECT_EQ(imports[0].filename, "a.png");
  EXPECT_EQ(imports[0].body, "png");
  EXPECT_EQ(imports[0].content_type, "image/png");
  EXPECT_EQ(imports[0].authorization, "Bearer inst-tok");
  EXPECT_EQ(imports[0].operation_key, serviceWorkerArtifactOperationKey(out.Out("a.png")).value());
  EXPECT_EQ(imports[1].content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 2u);
  // An identical file of another run sends the same key, and names the same artifact.
  WriteText(rig.runtime_dir() + "/run2/a.png", "png");
  // A new call starts with an empty map, so this file really is sent again. Its directory differs,
  // but its name and content match the first a.png.
  auto second = rig.transfer().Publish(kBg, json::Object{{"a", rig.runtime_dir() + "/run2/a.png"}}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->FindString("a"), imports[0].artifact_ref);
  auto sent = rig.cloud.Requests("POST", kCloudArtifactImportPath);
  // The query holds both the filename and the operation key, so equal queries need the same base
  // name as well as the same key.
  EXPECT_EQ(sent.back().raw_query, sent.front().raw_query);
}

TEST(ArtifactPublication, UploadRepliesAndBounds) {
  // Here want is a prefix of the error text, since some errors go on with a detail from the JSON
  // reader or the HTTP client.
  struct Case {
    std::string name;
    std::vector<Answer> replies;
    std::string want;
  };
  // The first two cases carry a 200 status and still fail, one for the wrong reference prefix and
  // one for a code other than 0. The 413 body has 600 characters, of which 512 are kept. A code
  // sent as the string "0" is refused, not converted.
  const std::vector<Case> cases = {
      {"desktop reference in a 200 reply",
       {Answer::Json(200, R"({"code":0,"msg":"stored","data":{"artifact_ref":"artifact://desktop/x"}})")},
       "cloud_artifact_upload_bad_status:200:stored"},
      {"non-zero code",
       {Answer::Json(200, R"({"code":7,"msg":"quota","data":{"artifact_ref":"artifact://cloud/x"}})")},
       "cloud_artifact_upload_bad_status:200:quota"},
      {"500 with an empty body",
       {Answer::Text(500, " \n")},
       "cloud_artifact_upload_bad_status:500:500 Internal Server Error"},
      {"413 with a body",
       {Answer::Text(413, std::string(600, 'e'))},
       "cloud_artifact_upload_bad_status:413:" + std::string(512, 'e')},
      {"not JSON", {Answer::Json(200, "<html>")}, "cloud_artifact_upload_response_invalid:"},
      {"code not a number",
       {Answer::Json(200, R"({"code":"0"})")},
       "cloud_artifact_upload_response_invalid:"},
      {"dropped", {Answer::Drop()}, "cloud_artifact_upload_failed:"},
  };
  // Each case gets its own rig, so scripted replies and recorded imports cannot leak from one case
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactRig rig;
    rig.cfg.ServiceWorker = true;
    WriteText(rig.runtime_dir() + "/o.bin", "data");
    rig.cloud_store.ScriptImports(c.replies);
    auto p = rig.transfer().Publish(kBg, json::Object{{"o", rig.runtime_dir() + "/o.bin"}}, {});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with(c.want)) << p.error().text();
    // A refused or dropped reply must leave no stored import behind.
    EXPECT_TRUE(rig.cloud_store.Imports().empty());
  }
  // Over the bound: refused before any byte goes out; a blank token before any request.
  ArtifactRig rig;
  rig.cfg.ServiceWorker = true;
  // The bound is inclusive: "four" has 4 bytes and passes, while "five!" has 5 and is refused.
  rig.limits.max_upload_bytes = 4;
  WriteText(rig.runtime_dir() + "/ok.bin", "four");
  WriteText(rig.runtime_dir() + "/big.bin", "five!");
  auto ok = rig.transfer().Publish(kBg, json::Object{{"o", rig.runtime_dir() + "/ok.bin"}}, {});
  ASSERT_TRUE(ok) << ok.error().text();
  auto big = rig.transfer().Publish(kBg, json::Object{{"o", rig.runtime_dir() + "/big.bin"}}, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), kErrCloudArtifactUploadTooLarge);
  // The one request is that of ok.bin; the oversized file added none.
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 1u);
  // Uses the file that was just accepted, so the failure can come only from the missing token and
  // not from the bound.
  rig.cfg.InstanceToken = "";
  rig.Rebuild();
  auto no_token = rig.transfer().Publish(kBg, json::Object{{"o", rig.runtime_dir() + "/ok.bin"}}, {});
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().text(), kErrCloudArtifactTransportUnavailable);
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 1u);
}

// Checks the listing added to results that match one of the two role schemas, and that the checks
// made before the walk stop a result early.
TEST(ArtifactPublication, RoleNamedResultsListTheirPublishedReferences) {
  // Builds a result with three frames and a contact sheet, writing the files as it goes, because
  // the paths must exist to be published.
  auto temporal = [](ArtifactRig& rig) {
    json::Array samples;
    for (int i = 0; i < 3; ++i) {
      const std::string f = rig.runtime_dir() + "/s/f" + std::to_string(i) + ".png";
      WriteText(f, "frame" + std::to_string(i));
      samples.push_back(json::Object{{"sample_ordinal", i}, {"artifact_ref", f}});
    }
    WriteText(rig.runtime_dir() + "/s/sheet.png", "sheet");
    return json::Object{
        {"schema", std::string(kTemporalSamplerResultSchema)},
        {"sample_artifacts", samples},
        {"contact_sheet_artifact", json::Object{{"artifact_ref", rig.runtime_dir() + "/s/sheet.png"}}}};
  };
  // The smallest boundary result used here: one sample on each side, giving two listed entries.
  auto boundary = [](ArtifactRig& rig) {
    WriteText(rig.runtime_dir() + "/b/from.png", "from");
    WriteText(rig.runtime_dir() + "/b/to.png", "to");
    return json::Object{{"schema", std::string(kTransitionBoundaryResultSchema)},
                        {"from_sample_artifacts",
                         json::Array{json::Object{{"sample_ordinal", 0},
                                                  {"artifact_ref", rig.runtime_dir() + "/b/from.png"}}}},
                        {"to_sample_artifacts",
                         json::Array{json::Object{{"sample_ordinal", 0},
                                                  {"artifact_ref", rig.runtime_dir() + "/b/to.png"}}}}};
  };
  {  // On a desktop the files become desktop references, which the listing refuses.
    ArtifactRig rig;
    // The local checks accept these paths and the rewrite succeeds; the error comes from the last
    // stage, which wants cloud references.
    auto t = rig.transfer().Publish(kBg, temporal(rig), {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), kErrTemporalSamplerCloudRefRequired);
    auto b = rig.transfer().Publish(kBg, boundary(rig), {});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), kErrTransitionBoundaryCloudRefRequired);
  }
  ArtifactRig rig;
  rig.cfg.ServiceWorker = true;
  auto t = rig.transfer().Publish(kBg, temporal(rig), {});
  ASSERT_TRUE(t) << t.error().text();
  const json::Array& entries = *t->FindArray("_artifact_publications");
  // Three sample frames plus one contact sheet make four entries.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(*entries[0].AsObject().FindString("result_role"), "contact_sheet_artifact");
  // The entry must hold the same reference as the rewritten result, which shows the listing was
  // built after the rewrite.
  EXPECT_EQ(*entries[0].AsObject().FindString("artifact_ref"),
            *t->FindObject("contact_sheet_artifact")->FindString("artifact_ref"));
  // The contact sheet takes index 0, so the frames follow at 1 to 3 and entry 3 is the frame with
  // ordinal 2.
  EXPECT_EQ(*entries[3].AsObject().FindString("result_role"), "sample_frame_artifact[2]");
  auto b = rig.transfer().Publish(kBg, boundary(rig), {});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->FindArray("_artifact_publications")->size(), 2u);
  // A failing check uploads nothing.
  const std::size_t before = rig.cloud_store.Imports().size();
  json::Object bad = temporal(rig);
  // The mere presence of the key is refused, even with a null value, so a result cannot bring its
  // own listing.
  bad.Set("_artifact_publications", nullptr);
  auto refused = rig.transfer().Publish(kBg, bad, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kErrPublicationFieldForbidden);
  EXPECT_EQ(rig.cloud_store.Imports().size(), before);
}

// Promotes one reference that resolves to a file in this rig's runtime directory and one served by
// the shell store, then checks that failures send no further request.
TEST(ArtifactPromotion, DesktopReferencesAreUploadedOncePerCall) {
  ArtifactRig rig;
  WriteText(rig.runtime_dir() + "/out/a.png", "own file");
  const std::string own = desktopRuntimeArtifactRef("desk-01", "out/a.png");
  const std::string shell_ref = "artifact://desktop/shell-host/doc.pdf";
  rig.shell_store.Put(shell_ref, {.body = "pdf", .content_type = "application/pdf"});
  // The same reference appears once with spaces and once without, so three desktop references
  // stand for two distinct files. The cloud reference, the plain text and the number must come
  // back unchanged.
  json::Object input{{"a", " " + own + " "},
                     {"b", json::Array{own, shell_ref}},
                     {"c", "artifact://cloud/already"},
                     {"d", "plain"},
                     {"n", 1}};
  auto p = rig.transfer().Promote(kBg, input);
  ASSERT_TRUE(p) << p.error().text();
  auto imports = rig.cloud_store.Imports();
  ASSERT_EQ(imports.size(), 2u);
  // The key is built from the trimmed reference, although the first value seen had spaces around
  // it.
  EXPECT_EQ(imports[0].operation_key, "desktop-artifact-promotion:" + own);
  EXPECT_EQ(imports[0].body, "own file");
  EXPECT_EQ(imports[1].operation_key, "desktop-artifact-promotion:" + shell_ref);
  EXPECT_EQ(imports[1].body, "pdf");
  EXPECT_EQ(imports[1].content_type, "application/pdf");
  EXPECT_EQ(*p->FindString("a"), imports[0].artifact_ref);
  EXPECT_EQ(p->FindArray("b")->at(0).AsString(), imports[0].artifact_ref);
  EXPECT_EQ(p->FindArray("b")->at(1).AsString(), imports[1].artifact_ref);
  EXPECT_EQ(*p->FindString("c"), "artifact://cloud/already");
  EXPECT_EQ(*p->FindString("d"), "plain");
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 2u);

  // "own file" has 8 bytes, so with a bound of 3 the reference still resolves locally but its
  // upload is refused.
  rig.limits.max_upload_bytes = 3;
  rig.Rebuild();
  auto big = rig.transfer().Promote(kBg, json::Object{{"a", own}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), kErrCloudArtifactUploadTooLarge);
  // The reference is well formed and names this instance, but no file called "none" exists, so the
  // call fails before the upload.
  auto missing =
      rig.transfer().Promote(kBg, json::Object{{"a", desktopRuntimeArtifactRef("desk-01", "none")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kErrDesktopArtifactRuntimeUnavailable);
  // Still the two requests of the first call: neither failure reached the network import.
  EXPECT_EQ(rig.cloud.Count("POST", kCloudArtifactImportPath), 2u);
}

}  // namespace
}  // namespace veskcore::adapter
