#include "apps/marrowfin/domain/softwarerobotrecording/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "apps/marrowfin/domain/softwarerobotrecording/png_image.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotrecording {
namespace {

namespace fs = std::filesystem;
using software_robot::ExecutedToolReceipt;
using software_robot::RecordedEvent;
using statefile::testing::Put;
using statefile::testing::Slurp;
using statefile::testing::TempDir;

TargetScope Native() {
  return {.native_window = 0x1234, .process_id = 77, .authorization_receipt = "grant-r1"};
}
TargetScope Web() {
  return {.authorization_receipt = "grant-r2",
          .kind = "web",
          .origin = "https://erp.example",
          .target_grant_id = "tg"};
}

Screenshot Shot(int64_t w, int64_t h, std::string purpose = "before_action") {
  Screenshot s{w, h, std::string(static_cast<size_t>(w * h * 4), '\0'), std::move(purpose)};
  for (size_t i = 0; i < s.bgra.size(); ++i) s.bgra[i] = static_cast<char>(i % 251);
  return s;
}

RecordedEvent Event(int64_t seq, std::string type = "click") {
  RecordedEvent e;
  e.sequence = seq;
  e.type = std::move(type);
  return e;
}

ExecutedToolReceipt Receipt(int64_t seq) {
  ExecutedToolReceipt r;
  r.receipt_ref = "local://lunari-web/r" + std::to_string(seq);
  r.sequence = seq;
  r.tool = "web_fill";
  r.action_type = "fill";
  r.parameter_name = "customer";
  r.before_state_hash = "sha256:before";
  r.side_effect = true;
  r.status = "succeeded";
  return r;
}

const base::Timestamp kStart = base::Timestamp::FromUnix(1767225600, 0, 8 * 3600);

struct Fixture {
  TempDir dir;
  std::unique_ptr<Store> store;
  Fixture() {
    auto s = Store::New(dir.path() / "recordings");
    EXPECT_TRUE(s) << s.error().text();
    if (s) store = std::move(*s);
  }
  base::Result<Session> Start(std::string_view id, const TargetScope& scope = Native()) {
    return store->Start(id, "ent", "u1", "run-1", "app://erp", scope, kStart);
  }
  fs::path SessionDir(std::string_view id) { return store->root() / SessionDirName(id); }
};

TEST(RecordingStore, NativeSessionFromStartToStopAndReadBack) {
  Fixture f;
  auto started = f.Start("rec-1");
  ASSERT_TRUE(started) << started.error().text();
  const fs::path session_file = f.SessionDir("rec-1") / "session.json";
  EXPECT_NE(Slurp(session_file).find(R"("events":null)"), std::string::npos);
  EXPECT_NE(Slurp(session_file).find(R"("captured_at":"2026-01-01T00:00:00Z")"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.SessionDir("rec-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto early_stop = f.store->Stop("rec-1", "ent", "u1", {});
  ASSERT_FALSE(early_stop);
  EXPECT_EQ(early_stop.error().text(), kEventRequired);
  EXPECT_EQ(f.store->Read("rec-1", "ent", "u1")->status, kStatusRecording);

  EXPECT_EQ(f.store->Append("rec-1", "ent", "u1", Native(), Event(2), {}).error().text(),
            kEventSequenceInvalid);
  EXPECT_EQ(f.store->Append("rec-1", "ent", "u1", Native(), Event(1, "  "), {}).error().text(),
            kEventSequenceInvalid);
  TargetScope other = Native();
  other.process_id = 78;
  EXPECT_EQ(f.store->Append("rec-1", "ent", "u1", other, Event(1), {}).error().text(), kScopeMismatch);
  EXPECT_EQ(f.store->Append("rec-1", "ent", "u2", Native(), Event(1), {}).error().text(), kScopeMismatch);

  auto one = f.store->Append("rec-1", "ent", "u1", Native(), Event(1),
                             {Shot(2560, 1440), Shot(1000, 3000, "after_action")});
  ASSERT_TRUE(one) << one.error().text();
  const std::string prefix = "local://software-robot-recordings/rec-1/screenshots/";
  const json::Array* refs = (*one->bundle.events)[0].arguments.FindArray("screenshot_refs");
  ASSERT_NE(refs, nullptr);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].AsString(), prefix + "000001-00.png");
  EXPECT_EQ((*refs)[1].AsString(), prefix + "000001-01.png");
  struct Want {
    std::string file;
    uint32_t w, h;
  } wants[] = {{"000001-00.png", 1280, 720}, {"000001-01.png", 426, 1280}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(wants[i].file);
    const std::string bytes = Slurp(f.SessionDir("rec-1") / "screenshots" / wants[i].file);
    auto size = DecodePNGSize(bytes, 16384);
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(size->width, wants[i].w);
    EXPECT_EQ(size->height, wants[i].h);
    EXPECT_EQ(one->bundle.artifacts[i].content_hash, "sha256:" + base::Sha256Hex(bytes));
    EXPECT_EQ(one->bundle.artifacts[i].kind, kKindScreenshot);
    auto served = f.store->ReadArtifact("rec-1", "ent", "u1", prefix + wants[i].file);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(served->bytes, bytes);
    EXPECT_EQ(served->content_type, "image/png");
  }
  EXPECT_EQ(one->bundle.artifacts[1].purpose, "after_action");

  ASSERT_TRUE(f.store->Append("rec-1", "ent", "u1", Native(), Event(2, "type"), {}));
  auto stopped = f.store->Stop("rec-1", "ent", "u1", {});
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, kStatusStopped);

  // The hash is over the exact bundle text in the written file.
  const std::string whole = Slurp(session_file);
  const size_t begin = whole.find(R"("bundle":)");
  const size_t end = whole.find(R"(,"status":"stopped")");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string bundle_text = whole.substr(begin + 9, end - begin - 9);
  ASSERT_TRUE(json::IsValid(bundle_text));
  EXPECT_EQ(stopped->content_hash, "sha256:" + base::Sha256Hex(bundle_text));

  EXPECT_EQ(f.store->Stop("rec-1", "ent", "u1", {}).error().text(), kStopForbidden);
  EXPECT_EQ(f.store->Abort("rec-1", "ent", "u1", "x", {}).error().text(), kAbortForbidden);
  EXPECT_EQ(f.store->Append("rec-1", "ent", "u1", Native(), Event(3), {}).error().text(), kScopeMismatch);

  // A fresh store on the same root reads the same session.
  auto reopened = Store::New(f.store->root());
  ASSERT_TRUE(reopened);
  auto back = (*reopened)->Read("rec-1", "ent", "u1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content_hash, stopped->content_hash);
  EXPECT_EQ(software_robot::ItemsOf(back->bundle.events).size(), 2u);
  EXPECT_EQ((*reopened)->Read("rec-1", "ent2", "u1").error().text(), kScopeMismatch);
}

// A session must read back whatever it took: the deepest locator a dispatch's arguments
// may carry, read at the module's depth, becomes a recorded event's target hint.
TEST(RecordingStore, DeepestAcceptedTargetHintReadsBack) {
  Fixture f;
  ASSERT_TRUE(f.Start("rec-1"));
  const size_t arrays = software_robot::kMaxJsonDepth - 4;  // dispatch, arguments, locator, "x"
  auto dispatch = json::Read(R"({"arguments":{"demonstration_locator":{"x":)" + std::string(arrays, '[') +
                                 std::string(arrays, ']') + "}}}",
                             {.max_depth = software_robot::kMaxJsonDepth});
  ASSERT_TRUE(dispatch);
  RecordedEvent event = Event(1, "invoke");
  event.target_hint = *dispatch->AsObject().FindObject("arguments")->FindObject("demonstration_locator");
  ASSERT_TRUE(f.store->Append("rec-1", "ent", "u1", Native(), event, {}));
  auto reopened = Store::New(f.store->root());
  ASSERT_TRUE(reopened);
  auto read = (*reopened)->Read("rec-1", "ent", "u1");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->bundle.events->size(), 1u);
  EXPECT_EQ((*read->bundle.events)[0].target_hint, event.target_hint);
}

TEST(RecordingStore, WebReceiptsAndAbort) {
  Fixture f;
  ASSERT_TRUE(f.Start("web-1", Web()));
  const std::string png = Slurp(fs::path(TESSIVA_TESTDATA_DIR) / "web_shot_3x2.png");
  ASSERT_FALSE(png.empty());
  for (int64_t seq = 1; seq <= 7; ++seq) {
    auto appended = f.store->AppendWebReceipt("web-1", "ent", "u1", Web(), Receipt(seq), png);
    ASSERT_TRUE(appended) << appended.error().text();
    if (seq == 7) {
      EXPECT_EQ(appended->screenshot_ref, "local://software-robot-recordings/web-1/screenshots/000007-0.png");
      const RecordedEvent& e = appended->session.bundle.events->back();
      EXPECT_EQ(e.type, "fill");
      EXPECT_EQ(e.observed_before, std::vector<std::string>{"sha256:before"});
      EXPECT_EQ(e.observed_after, std::vector<std::string>{""});
      auto args = json::Write(json::Value(e.arguments));
      ASSERT_TRUE(args);
      EXPECT_EQ(*args,
                R"({"parameter_name":"customer","receipt_ref":"local://lunari-web/r7",)"
                R"("screenshot_refs":["local://software-robot-recordings/web-1/screenshots/000007-0.png"],)"
                R"("side_effect":true,"tool":"web_fill"})");
    }
  }
  EXPECT_EQ(Slurp(f.SessionDir("web-1") / "screenshots" / "000007-0.png"), png);

  ExecutedToolReceipt failed = Receipt(8);
  failed.status = "failed";
  struct Case {
    std::string name;
    ExecutedToolReceipt receipt;
    std::string png;
  } refusals[] = {
      {"sequence skipped", Receipt(9), png},
      {"not succeeded", failed, png},
      {"no bytes", Receipt(8), ""},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = f.store->AppendWebReceipt("web-1", "ent", "u1", Web(), c.receipt, c.png);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), kWebReceiptInvalid);
  }
  EXPECT_FALSE(fs::exists(f.SessionDir("web-1") / "screenshots" / "000008-0.png"));

  // The screenshot is the browser's: bytes that are no PNG, or a cut one, are kept as given
  // and hashed as written.
  const std::string not_png = std::string("\x89PNG not really\0", 16);
  const std::string truncated = png.substr(0, png.size() - 12);
  int64_t seq = 8;
  for (const std::string& bytes : {not_png, truncated}) {
    SCOPED_TRACE(seq);
    auto kept = f.store->AppendWebReceipt("web-1", "ent", "u1", Web(), Receipt(seq), bytes);
    ASSERT_TRUE(kept) << kept.error().text();
    const std::string name = "00000" + std::to_string(seq) + "-0.png";
    EXPECT_EQ(Slurp(f.SessionDir("web-1") / "screenshots" / name), bytes);
    EXPECT_EQ(kept->session.bundle.artifacts.back().content_hash, "sha256:" + base::Sha256Hex(bytes));
    auto served = f.store->ReadArtifact("web-1", "ent", "u1", kept->screenshot_ref);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(served->content_type, "image/png");
    ++seq;
  }

  ASSERT_TRUE(f.Start("native-1"));
  EXPECT_EQ(f.store->AppendWebReceipt("native-1", "ent", "u1", Native(), Receipt(1), png).error().text(),
            kScopeMismatch);

  auto aborted = f.store->Abort("web-1", "ent", "u1", " a b / c ", {});
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, kStatusAborted);
  EXPECT_EQ(aborted->content_hash, "");
  ASSERT_EQ(aborted->bundle.redactions.size(), 1u);
  EXPECT_EQ(aborted->bundle.redactions[0].field_path, "session");
  EXPECT_EQ(aborted->bundle.redactions[0].rule, "aborted:a_b___c");
  EXPECT_EQ(f.store->Read("web-1", "ent", "u1")->status, kStatusAborted);
  EXPECT_EQ(f.store->Stop("web-1", "ent", "u1", {}).error().text(), kStopForbidden);
}

TEST(RecordingStore, StartChecksAndSessionNames) {
  Fixture f;
  TargetScope no_grant = Web();
  no_grant.target_grant_id.clear();
  TargetScope no_pid = Native();
  no_pid.process_id = 0;
  TargetScope no_receipt = Native();
  no_receipt.authorization_receipt.clear();
  for (const TargetScope& s : {no_grant, no_pid, no_receipt}) {
    EXPECT_EQ(f.Start("x", s).error().text(), kScopeInvalid);
  }
  EXPECT_EQ(f.store->Start("x", "ent", "u1", "", "app", Native(), {}).error().text(), kScopeInvalid);
  ASSERT_TRUE(f.Start("dup"));
  EXPECT_EQ(f.Start("dup").error().text(), kSessionExists);

  ASSERT_TRUE(f.Start("a b"));
  EXPECT_TRUE(fs::exists(f.store->root() / "a_b" / "session.json"));
  EXPECT_EQ(f.store->Read("a_b", "ent", "u1").error().text(), kStateInvalid);
  EXPECT_TRUE(f.store->Read("a b", "ent", "u1"));

  ASSERT_TRUE(f.Start(".."));
  EXPECT_TRUE(fs::exists(f.store->root() / "__" / "session.json"));
  EXPECT_EQ(SessionDirName(" 录制/1 "), "___1");
  EXPECT_EQ(SessionDirName("."), "_");
  // A blank id would name the root itself: refused as a path segment, by every operation.
  EXPECT_EQ(f.Start("   ").error().text(), statefile::kPathSegmentInvalid);
  EXPECT_EQ(f.Start(" \t\n").error().text(), statefile::kPathSegmentInvalid);
  EXPECT_EQ(f.store->Read("   ", "ent", "u1").error().text(), statefile::kPathSegmentInvalid);
  EXPECT_EQ(f.store->AppendWebReceipt("   ", "ent", "u1", Web(), Receipt(1), "x").error().text(),
            statefile::kPathSegmentInvalid);
  EXPECT_FALSE(fs::exists(f.store->root() / "session.json"));

  auto missing = f.store->Read("nope", "ent", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);
  EXPECT_EQ(Store::New("  ").error().text(), kRootRequired);
}

TEST(RecordingStore, StartNeverOverwritesOnAFailedCheck) {
  Fixture f;
  ASSERT_TRUE(f.Start("keep"));
  ASSERT_TRUE(f.store->Append("keep", "ent", "u1", Native(), Event(1), {}));
  const fs::path file = f.SessionDir("keep") / "session.json";
  const std::string before = Slurp(file);
  // A session folder that cannot be searched: the status check fails with something other
  // than "does not exist" (ENOTDIR here), and Start must report it, not start over.
  const fs::path blocked = f.store->root() / "blocked";
  std::ofstream(blocked) << "a file where the folder should be";
  auto got = f.Start("blocked");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().SystemErrno(), ENOTDIR);
  EXPECT_EQ(Slurp(blocked), "a file where the folder should be");
  EXPECT_EQ(f.Start("keep").error().text(), kSessionExists);
  EXPECT_EQ(Slurp(file), before);
}

TEST(RecordingStore, ScreenshotRefusalsLeaveNoFiles) {
  Fixture f;
  ASSERT_TRUE(f.Start("shots"));
  Screenshot short_bytes = Shot(4, 4);
  short_bytes.bgra.pop_back();
  struct Case {
    std::string name;
    Screenshot shot;
    std::string code;
  } cases[] = {
      {"one byte short", short_bytes, std::string(kScreenshotInvalid)},
      {"no purpose", Shot(2, 2, ""), std::string(kScreenshotInvalid)},
      {"too wide", Screenshot{16385, 1, std::string(16385 * 4, '\0'), "p"}, std::string(kScreenshotInvalid)},
      {"zero height", Screenshot{1, 0, "", "p"}, std::string(kScreenshotInvalid)},
      {"scales to width 0", Shot(1, 16384), std::string(kPNGEncodeFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.store->Append("shots", "ent", "u1", Native(), Event(1), {c.shot});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
  }
  const fs::path shots = f.SessionDir("shots") / "screenshots";
  EXPECT_TRUE(!fs::exists(shots) || fs::is_empty(shots));
  EXPECT_EQ(software_robot::ItemsOf(f.store->Read("shots", "ent", "u1")->bundle.events).size(), 0u);
}

TEST(RecordingStore, ReadArtifactServesOnlyListedScreenshots) {
  Fixture f;
  ASSERT_TRUE(f.Start("a"));
  ASSERT_TRUE(f.Start("b"));
  ASSERT_TRUE(f.store->Append("a", "ent", "u1", Native(), Event(1), {Shot(3, 3)}));
  ASSERT_TRUE(f.store->Append("b", "ent", "u1", Native(), Event(1), {Shot(3, 3)}));
  const std::string base_ref = "local://software-robot-recordings/";
  EXPECT_TRUE(f.store->ReadArtifact("a", "ent", "u1", base_ref + "a/screenshots/000001-00.png"));
  for (const std::string& ref :
       {base_ref + "a/normalized-evidence.json", base_ref + "b/screenshots/000001-00.png",
        base_ref + "a/session.json", base_ref + "a/../b/screenshots/000001-00.png"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(f.store->ReadArtifact("a", "ent", "u1", ref).error().text(), kArtifactForbidden);
  }
  EXPECT_EQ(f.store->ReadArtifact("a", "ent", "u2", base_ref + "a/screenshots/000001-00.png").error().text(),
            kScopeMismatch);
}

}  // namespace
}  // namespace apps::marrowfin::domain::softwarerobotrecording
