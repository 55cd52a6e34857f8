// Hydration over real loopback HTTP: references become cached files, the skill's field
// selection, own-runtime references, the cache, and every failure leaving no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using base::testkit::FakeArtifact;
using skillruntime::testing::ParseObject;
using skillruntime::testing::ReadText;
using skillruntime::testing::WriteText;
using testing::ArtifactRig;

const base::Context kBg = base::Context::Background();

// Gives the 16 hex digits that open a cached file's name: the first 8 bytes of the reference's
// SHA-256. The hash covers the exact characters, so callers must pass the reference already
// trimmed of blanks.
std::string Prefix(const std::string& ref) { return base::HexEncode(base::Sha256(ref).substr(0, 8)); }

// Covers the whole path of one download: finding a reference at any depth, naming and protecting
// the cached file, recording where it came from, and the form of the request sent to the cloud.
TEST(ArtifactHydration, NestedReferenceBecomesACachedFileAndRepeatsAreFetchedOnce) {
  ArtifactRig rig;
  const std::string ref = "artifact://cloud/proj/clip one.mp4";
  rig.cloud_store.Put(ref, {.body = "mp4 bytes", .content_type = "video/mp4"});
  // The same reference stands once deep inside a list and once at the top, both with blanks around
  // it. "artifact:/x" has one slash and so is no reference, and 2.50 checks that untouched numbers
  // keep their spelling.
  json::Object args =
      ParseObject(R"({"list":[{"n":1},{"deep":{"v":"  artifact://cloud/proj/clip one.mp4 "}}],)"
                  R"("again":"  artifact://cloud/proj/clip one.mp4 ","plain":"artifact:/x","n":2.50})");
  auto h = rig.transfer().Hydrate(kBg, "some_unlisted_skill", args);
  ASSERT_TRUE(h) << h.error().text();
  // The hash is taken from the trimmed reference, while the name part keeps its inner blank: "clip
  // one.mp4".
  const std::string want = rig.cache_dir() + "/" + Prefix(ref) + "-clip one.mp4";
  const json::Object& deep = *h->arguments.FindArray("list")->at(1).AsObject().FindObject("deep");
  EXPECT_EQ(*deep.FindString("v"), want);
  EXPECT_EQ(*h->arguments.FindString("again"), want);
  EXPECT_EQ(*h->arguments.FindString("plain"), "artifact:/x");
  // Compares the number's text, since a round trip through a double would turn 2.50 into 2.5.
  EXPECT_EQ(h->arguments.FindNumber("n")->text(), "2.50");
  // Origins map the local path back to the argument exactly as it was written, blanks included.
  // Two uses of one file give a single entry.
  EXPECT_EQ(h->origins, (ArtifactOrigins{{want, "  artifact://cloud/proj/clip one.mp4 "}}));
  EXPECT_EQ(ReadText(want), "mp4 bytes");
  // Mode 0600 on the file and 0700 on the directory: other accounts of the machine can neither
  // read nor list the downloads.
  EXPECT_EQ(fs::status(want).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(rig.cache_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto rq = rig.cloud.Requests("GET", base::testkit::kCloudArtifactContentPath);
  ASSERT_EQ(rq.size(), 1u);
  // The query holds the trimmed reference in form encoding: ":" becomes %3A, "/" becomes %2F and
  // the blank becomes "+".
  EXPECT_EQ(rq[0].raw_query, "ref=artifact%3A%2F%2Fcloud%2Fproj%2Fclip+one.mp4");
  EXPECT_EQ(rq[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_FALSE(rq[0].headers.Has("X-Tessi-Task-ID"));
  // A later hydration is served from the cache without asking the cloud.
  ASSERT_TRUE(rig.transfer().Hydrate(kBg, "x", args));
  // The second call passes another skill name, so this also shows that a cached file is not tied
  // to the skill that first asked for it.
  EXPECT_EQ(rig.cloud_store.Downloads(ref), 1u);
}

// Some skills have fixed fields in which references are replaced; text elsewhere in their
// arguments must pass through even when it looks like a reference. The cases pin those fields
// down, along with what happens to absent, null, blank and wrongly typed values.
TEST(ArtifactHydration, FieldSelectionBySkill) {
  ArtifactRig rig;
  for (std::string name : {"a.mp4", "b.mp3", "m1.png", "m2.png", "img.png", "q.mp4", "r.mp4"}) {
    rig.cloud_store.Put("artifact://cloud/" + name, {.body = "bytes of " + name});
  }
  // Rebuilds the expected cache path from the same parts as the transfer: the directory, the hash
  // prefix of the full reference, and the reference's last segment.
  auto path = [&](const std::string& name) {
    return rig.cache_dir() + "/" + Prefix("artifact://cloud/" + name) + "-" + name;
  };
  // One skill with its arguments. The check looks at the hydrated arguments, and origins is the
  // number of files that took the place of a reference.
  struct Case {
    std::string skill;
    std::string args;
    std::function<void(const json::Object&)> check;
    std::size_t origins;
  };
  const std::vector<Case> cases = {
      {" video_audio_mix ",
       R"({"video_artifact_ref":"artifact://cloud/a.mp4","other":"artifact://cloud/b.mp3"})",
       [&](const json::Object& o) {
         // The skill name is passed with blanks around it, and its field selection still applies.
         EXPECT_EQ(*o.FindString("video_artifact_ref"), path("a.mp4"));
         // This skill's optional music field is added as null when the caller leaves it out, so
         // the key is present in the hydrated arguments.
         ASSERT_TRUE(o.Contains("background_music_artifact_ref"));
         EXPECT_TRUE(o.Find("background_music_artifact_ref")->IsNull());
         EXPECT_EQ(*o.FindString("other"), "artifact://cloud/b.mp3");
       },
       1},
      {"video_shot_compose", R"({"video_artifact_ref":"artifact://cloud/a.mp4"})",
       [&](const json::Object& o) {
         // Here the reference itself reaches the skill, although the same field is replaced by a
         // path for video_audio_mix.
         EXPECT_EQ(*o.FindString("video_artifact_ref"), "artifact://cloud/a.mp4");
       },
       0},
      {"video_quality_review",
       R"({"video_artifact_ref":"artifact://cloud/q.mp4","video_artifact":{"artifact_ref":"artifact://cloud/r.mp4",)"
       R"("kind":"artifact://cloud/a.mp4"},"extra":"artifact://cloud/a.mp4"})",
       [&](const json::Object& o) {
         EXPECT_EQ(*o.FindString("video_artifact_ref"), path("q.mp4"));
         // An absent reference field stays absent for this skill, unlike the music field above.
         EXPECT_FALSE(o.Contains("reference_artifact_ref"));
         EXPECT_EQ(*o.FindObject("video_artifact")->FindString("artifact_ref"), path("r.mp4"));
         // Within video_artifact the artifact_ref is replaced, while its neighbour "kind" keeps
         // its text. That leaves two origins: q.mp4 and r.mp4.
         EXPECT_EQ(*o.FindObject("video_artifact")->FindString("kind"), "artifact://cloud/a.mp4");
         EXPECT_EQ(*o.FindString("extra"), "artifact://cloud/a.mp4");
       },
       2},
      {"video_media_probe", R"({"reference_artifact_ref":null,"video_artifact":{"n":1}})",
       [&](const json::Object& o) {
         // An explicit null is kept, and a nested object without artifact_ref does not gain one.
         EXPECT_TRUE(o.Find("reference_artifact_ref")->IsNull());
         EXPECT_FALSE(o.FindObject("video_artifact")->Contains("artifact_ref"));
       },
       0},
      {"video_source_feature_extract",
       R"({"image_artifact_refs":["artifact://cloud/img.png"],"geometry_evidence":{"regions":[{"id":1},)"
       R"({"mask_artifact_ref":"artifact://cloud/m1.png"},{"mask_artifact_ref":"  "},)"
       R"({"mask_artifact_ref":"artifact://cloud/m2.png"},"artifact://cloud/a.mp4"],"k":"artifact://cloud/a.mp4"}})",
       [&](const json::Object& o) {
         EXPECT_EQ(o.FindArray("image_artifact_refs")->at(0).AsString(), path("img.png"));
         const json::Object& g = *o.FindObject("geometry_evidence");
         const json::Array& r = *g.FindArray("regions");
         // Regions keep their number and order. One without a mask gains no key, a blank mask
         // stays as written, and a region that is a plain string is passed on unchanged, so three
         // files are fetched: img.png, m1.png and m2.png.
         EXPECT_FALSE(r[0].AsObject().Contains("mask_artifact_ref"));
         EXPECT_EQ(*r[1].AsObject().FindString("mask_artifact_ref"), path("m1.png"));
         EXPECT_EQ(*r[2].AsObject().FindString("mask_artifact_ref"), "  ");
         EXPECT_EQ(*r[3].AsObject().FindString("mask_artifact_ref"), path("m2.png"));
         EXPECT_EQ(r[4].AsString(), "artifact://cloud/a.mp4");
         EXPECT_EQ(*g.FindString("k"), "artifact://cloud/a.mp4");
       },
       3},
      {"video_source_feature_extract", R"({"geometry_evidence":{"regions":"none"}})",
       [&](const json::Object& o) {
         // Regions of the wrong type become null without failing the call, whereas
         // geometry_evidence itself being no object is an error, as the end of this test shows.
         EXPECT_TRUE(o.FindObject("geometry_evidence")->Find("regions")->IsNull());
       },
       0},
      {"video_source_feature_extract", R"({"image_artifact_refs":[]})",
       [&](const json::Object& o) { EXPECT_FALSE(o.Contains("geometry_evidence")); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill + " " + c.args);
    const json::Object args = ParseObject(c.args);
    auto h = rig.transfer().Hydrate(kBg, c.skill, args);
    ASSERT_TRUE(h) << h.error().text();
    c.check(h->arguments);
    EXPECT_EQ(h->origins.size(), c.origins);
  }
  // b.mp3 appeared in "other", outside the selected fields, so it must not have been downloaded at
  // all, not merely left out of the result.
  EXPECT_EQ(rig.cloud_store.Downloads("artifact://cloud/b.mp3"), 0u);
  auto bad = rig.transfer().Hydrate(kBg, "video_source_feature_extract",
                                    ParseObject(R"({"geometry_evidence":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kErrGeometryEvidenceInvalid);
}

// A reference to this desk's own runtime names a file that is already local, so it is resolved to
// its place without a copy. The relative path comes from outside and must not lead out of the
// runtime directory.
TEST(ArtifactHydration, OwnRuntimeReferencesAreUsedInPlaceAndConfined) {
  ArtifactRig rig;
  WriteText(rig.runtime_dir() + "/out/a.png", "mine");
  fs::create_directories(rig.runtime_dir() + "/out/dir");
  WriteText(rig.tmp.path() / "secret.txt", "secret");
  // By its name the link is an acceptable path below out/. It can be told from a.png solely by
  // following it, so a check of the path text alone would let this case through.
  fs::create_symlink(rig.tmp.path() / "secret.txt", rig.runtime_dir() + "/out/link.txt");
  rig.shell_store.Put("artifact://desktop/other-desk/runtime/b3V0L2EucG5n", {.body = "from shell"});
  auto own = [](const std::string& rel) { return desktopRuntimeArtifactRef("desk-01", rel); };
  struct Case {
    std::string ref;
    std::string want;  // a path, or an error code
  };
  // Harmless forms are tidied, so "out//./a.png" equals "out/a.png", but a parent step is refused
  // even where it would lead back inside. The explicit length 11 keeps the zero byte and the "x"
  // after the nine characters of "out/a.png"; without it the string would end early and name the
  // real file. A refused reference gives runtime_ref_invalid, while an acceptable path holding no
  // regular file, such as out/dir or out/none.png, gives runtime_unavailable.
  const std::vector<Case> cases = {
      {own("out/a.png"), rig.runtime_dir() + "/out/a.png"},
      {own("out//./a.png"), rig.runtime_dir() + "/out/a.png"},
      {own("../runtime/out/a.png"), "desktop_artifact_runtime_ref_invalid"},
      {own("out/../../x"), "desktop_artifact_runtime_ref_invalid"},
      {own("/etc/passwd"), "desktop_artifact_runtime_ref_invalid"},
      {own("."), "desktop_artifact_runtime_ref_invalid"},
      {own("out\\a.png"), "desktop_artifact_runtime_ref_invalid"},
      {own(std::string("out/a.png\0x", 11)), "desktop_artifact_runtime_ref_invalid"},
      {"artifact://desktop/desk-01/runtime/!!", "desktop_artifact_runtime_ref_invalid"},
      {own("out/link.txt"), "desktop_artifact_runtime_ref_invalid"},
      {own("out/dir"), "desktop_artifact_runtime_unavailable"},
      {own("out/none.png"), "desktop_artifact_runtime_unavailable"},
      {"artifact://desktop/other-desk/runtime/b3V0L2EucG5n",
       rig.cache_dir() + "/" + Prefix("artifact://desktop/other-desk/runtime/b3V0L2EucG5n") +
           "-artifact.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto h = rig.transfer().Hydrate(kBg, "any", json::Object{{"in", c.ref}});
    // Expected paths are absolute and error codes do not start with a slash, so the first
    // character tells success from failure.
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(*h->arguments.FindString("in"), c.want);
      EXPECT_EQ(h->origins.at(c.want), c.ref);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text(), c.want);
    }
  }
  // The shell runtime was asked once, without credentials; the own files were not copied.
  auto rq = rig.shell.Requests("GET", base::testkit::kShellArtifactContentPath);
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_FALSE(rq[0].headers.Has("Authorization"));
  EXPECT_EQ(rig.cloud.Requests().size(), 0u);
  // The single cache entry belongs to the other desk's file; the two successful own references
  // added nothing.
  EXPECT_EQ(rig.CacheNames().size(), 1u);

  rig.cfg.ShellRuntimeURL = " ";
  // The transfer already exists at this point, so the changed setting takes effect after
  // rebuilding it.
  rig.Rebuild();
  // The instance "x" is not this desk, so the reference needs the shell runtime and must fail with
  // its own code when no address is configured for it.
  auto no_shell = rig.transfer().Hydrate(kBg, "any", json::Object{{"in", "artifact://desktop/x/y"}});
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error().text(), kErrDesktopArtifactShellRuntimeUnavailable);
}

// A cached file is found by its hash prefix and extension, not by its full name, because the name
// may have come from response headers that are unknown before the request.
TEST(ArtifactHydration, CacheLookupRules) {
  ArtifactRig rig;
  const std::string ref = "artifact://cloud/p/clip.MP4";
  const std::string p = Prefix(ref);
  rig.cloud_store.Put(ref, {.body = "fresh"});
  fs::create_directories(rig.cache_dir());
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name → content
    std::string want_name;                                   // served from the cache; "" downloads
  };
  // The reference ends in ".MP4" and still matches a cached ".mp4". In the second case the prefix
  // fits both files, but the extension rules out a.png and the differing base name of b.mp4 does
  // not matter. An unfinished ".tmp" file and a file under another reference's prefix are passed
  // over.
  const std::vector<Case> cases = {
      {{{p + "-clip.mp4", "cached"}}, p + "-clip.mp4"},
      {{{p + "-a.png", "other ext"}, {p + "-b.mp4", "b"}}, p + "-b.mp4"},
      {{{p + "-clip.mp4", ""}}, ""},
      {{{p + "-clip.mp4.tmp", "half"}}, ""},
      {{{"0000000000000000-clip.mp4", "another ref"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front().first);
    // A case that downloads leaves "fresh" in the cache, which would serve the next case, so the
    // directory is emptied first.
    fs::remove_all(rig.cache_dir());
    fs::create_directories(rig.cache_dir());
    for (const auto& [name, content] : c.files) WriteText(rig.cache_dir() + "/" + name, content);
    // The download counter runs on across the cases, so each one compares against the value it
    // started with.
    const std::size_t before = rig.cloud_store.Downloads(ref);
    auto h = rig.transfer().Hydrate(kBg, "any", json::Object{{"v", ref}});
    ASSERT_TRUE(h) << h.error().text();
    if (c.want_name.empty()) {
      EXPECT_EQ(rig.cloud_store.Downloads(ref), before + 1);
      EXPECT_EQ(ReadText(*h->arguments.FindString("v")), "fresh");
    } else {
      EXPECT_EQ(rig.cloud_store.Downloads(ref), before);
      EXPECT_EQ(*h->arguments.FindString("v"), rig.cache_dir() + "/" + c.want_name);
    }
  }
}

// The first failing reference must end the call with a stable error code, and no partial or
// temporary file may stay in the cache, where a later lookup could meet it.
TEST(ArtifactHydration, FailuresEndTheHydrationAndLeaveNoFile) {
  // The setup adjusts the configuration before the first transfer() call. The requests field
  // counts what reaches the fake cloud, so 0 means the failure came before anything arrived there.
  struct Case {
    std::string name;
    FakeArtifact artifact;
    std::function<void(ArtifactRig&)> setup;
    std::string want;
    std::size_t requests;
  };
  const std::string good = "0123456789";
  // The size case sends 4096 bytes against a bound of 4095, one byte too many. A digest header
  // that cannot be decoded counts as a mismatch and is not ignored. In the refused connection the
  // address leads away from the fake cloud, hence no request there although one was tried.
  const std::vector<Case> cases = {
      {"blank token",
       {.body = good},
       [](ArtifactRig& r) { r.cfg.InstanceToken = "  "; },
       "cloud_artifact_transport_unavailable",
       0},
      {"blank base URL",
       {.body = good},
       [](ArtifactRig& r) { r.cfg.VeskCloudBaseURL = ""; },
       "cloud_artifact_transport_unavailable",
       0},
      {"missing", {.body = good}, nullptr, "cloud_artifact_download_bad_status:404", 1},
      {"digest mismatch",
       {.body = good, .digest_override = base::testkit::FakeArtifacts::ContentDigest("else")},
       nullptr,
       "cloud_artifact_download_digest_mismatch",
       1},
      {"undecodable digest",
       {.body = good, .digest_override = "sha-256=:!!:"},
       nullptr,
       "cloud_artifact_download_digest_mismatch",
       1},
      {"over the size bound",
       {.body = std::string(4096, 'x')},
       [](ArtifactRig& r) { r.limits.max_download_bytes = 4095; },
       "cloud_artifact_download_too_large",
       1},
      {"stalls past the time-out",
       {.body = good, .stall_after = 3},
       [](ArtifactRig& r) { r.limits.stall_timeout = std::chrono::milliseconds(200); },
       "cloud_artifact_download_failed:artifact_transfer_stalled",
       1},
      {"file name leaves the cache",
       {.body = good, .content_disposition = "attachment; filename=\"..\""},
       nullptr,
       "artifact_file_name_invalid",
       1},
      {"connection refused",
       {.body = good},
       [](ArtifactRig& r) { r.cfg.VeskCloudBaseURL = "http://127.0.0.1:1"; },
       "cloud_artifact_download_failed:http_connect",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactRig rig;
    const std::string ref = "artifact://cloud/p/" + c.name + ".bin";
    // The "missing" case is not stored, which makes the fake cloud answer 404.
    if (c.name != "missing") rig.cloud_store.Put(ref, c.artifact);
    if (c.setup) c.setup(rig);
    // The second list element shows that the work stops at the first failure: had it been tried,
    // the cloud would have seen one more request than the case allows.
    auto h = rig.transfer().Hydrate(
        kBg, "any",
        json::Object{{"ok", "plain"}, {"list", json::Array{ref, "artifact://cloud/never-reached"}}});
    ASSERT_FALSE(h);
    // Compares the start of the text, so that an error may carry further detail after its code.
    EXPECT_TRUE(h.error().text().starts_with(c.want)) << h.error().text();
    EXPECT_EQ(rig.cloud.Requests().size(), c.requests);
    EXPECT_EQ(rig.CacheNames(), (std::vector<std::string>{})) << "a failed download leaves no file";
  }
}

// Eight threads ask for the same two references at once. They must share one download per
// reference and all receive the same path.
TEST(ArtifactHydration, ConcurrentHydrationsOfOneReferenceDownloadOnce) {
  ArtifactRig rig;
  const std::string ref = "artifact://cloud/shared.bin";
  // 1 << 20 is 1,048,576 bytes, large enough to make it likely that the other threads arrive while
  // the first download still runs.
  rig.cloud_store.Put(ref, {.body = std::string(1 << 20, 'z')});
  rig.cloud_store.Put("artifact://cloud/other.bin", {.body = "o"});
  // Taken before the threads start, so they share one transfer and none of them builds it.
  auto& transfer = rig.transfer();
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto h = transfer.Hydrate(kBg, "any", json::Object{{"a", ref}, {"b", "artifact://cloud/other.bin"}});
      // Every thread writes its own element of a vector that is not resized, so no lock is needed.
      // A failure puts its error text there, which shows up in the comparison after the joins.
      paths[static_cast<std::size_t>(i)] = h ? *h->arguments.FindString("a") : h.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(rig.cloud_store.Downloads(ref), 1u);
  EXPECT_EQ(rig.cloud_store.Downloads("artifact://cloud/other.bin"), 1u);
  // Exactly the two finished files: no duplicate and no temporary file remains.
  EXPECT_EQ(rig.CacheNames().size(), 2u);
}

// Removal depends on both the temporary name and the age. A fresh temporary file may belong to a
// transfer that is still writing, and a finished download is kept however old it is.
TEST(ArtifactHydration, StaleTemporaryDownloadsAreRemovedWhenTheTransferIsBuilt) {
  ArtifactRig rig;
  const std::string dir = rig.cache_dir();
  WriteText(dir + "/.0011223344556677-download.00aa.tmp", "half, from a killed run");
  WriteText(dir + "/.8899aabbccddeeff-download.11bb.tmp", "still being written");
  WriteText(dir + "/0011223344556677-a.png", "a finished download");
  // Five minutes back marks the first temporary file as abandoned; the second keeps its current
  // time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(dir + "/.0011223344556677-download.00aa.tmp", old);
  fs::last_write_time(dir + "/0011223344556677-a.png", old);
  (void)rig.transfer();
  auto names = rig.CacheNames();
  // Sorting makes the comparison independent of the order in which the directory is listed; "."
  // sorts before "0".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".8899aabbccddeeff-download.11bb.tmp", "0011223344556677-a.png"}));
}

}  // namespace
}  // namespace veskcore::adapter
