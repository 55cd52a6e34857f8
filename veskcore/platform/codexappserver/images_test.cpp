/*
 * Runs a real Client against a scripted fake app server and checks how turn options become
 * turn/start parameters and how image notifications become a turn's result. Workspace builds the
 * directory tree that the path cases need, and each test opens a thread through FakePeer before
 * running turns, except the one that uses a foreign thread ID. What was sent is read back from the
 * fake's request log, where requests are counted from zero, so a refused turn must leave no entry
 * or the later indexes shift. Expected JSON is compared as text, which makes key order and spacing
 * part of the checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/writer.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/fake_peer_test_util.h"

namespace veskcore::codexappserver {
namespace {

using testing::Bounded;
using testing::FakePeer;
using testing::Text;
namespace fs = std::filesystem;
namespace j = base::json;

// Every turn completes at once.
constexpr const char* kQuickTurns = R"({"methods":{"turn/start":{"steps":[{"respond":{}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})";

// A workspace with a picture, a sub-directory, a link inside and a link that leaves it.
struct Workspace {
  // A separate temporary directory, so the "escape" link has a target that exists but lies outside
  // the workspace.
  base::testkit::TempDir outside{"codex-outside"};
  FakePeer peer{kQuickTurns};
  // Built from peer.dir, so it must stay declared after peer: members are initialized in
  // declaration order.
  fs::path root = peer.dir.path() / "ws";
  Workspace() {
    fs::create_directories(root / "out" / "deep");
    std::ofstream(root / "shot.png") << "png";
    fs::create_symlink(root / "out" / "deep", root / "inner-link");
    fs::create_symlink(outside.path(), root / "escape");
  }
  // The temporary directory may itself be reached through a link, so expected paths are made
  // canonical before they are compared with what the client sends.
  std::string Resolved(const fs::path& p) const { return fs::canonical(p).string(); }
};

// The first case breaks two rules at once, with two sources and a bad detail, and expects the
// source error; this pins the order of the checks.
TEST(TurnImages, ImageInputsAreCheckedInOrderAndEncoded) {
  Workspace ws;
  auto ctx = Bounded();
  std::string thread = ws.peer.Thread(ctx, ws.root.string());
  std::string png = (ws.root / "shot.png").string();
  struct Case {
    ImageInput image;
    std::string want;  // error, or the item sent
  } cases[] = {
      {{.URL = "https://x/a.png", .LocalPath = png, .Detail = "BAD"}, std::string(kImageSourceInvalid)},
      {{.Detail = "high"}, std::string(kImageSourceInvalid)},
      {{.URL = "https://x/a.png", .Detail = "High"}, std::string(kImageDetailInvalid)},
      {{.URL = "http://x/a.png"}, std::string(kImageURLInvalid)},
      {{.URL = "https://user:pw@x/a.png"}, std::string(kImageURLInvalid)},
      {{.URL = "https:///a.png"}, std::string(kImageURLInvalid)},
      {{.URL = "data:text/plain;base64,aGk="}, std::string(kImageURLInvalid)},
      {{.URL = "https://x y/a.png"}, std::string(kImageURLInvalid)},
      {{.LocalPath = "shot.png"}, std::string(kImageFileInvalid)},
      {{.LocalPath = ws.root.string()}, std::string(kImageFileInvalid)},
      {{.LocalPath = (ws.root / "missing.png").string()}, std::string(kImageFileInvalid)},
      {{.URL = "HTTPS://cdn.example:8443/a.png?x=1", .Detail = "high"},
       R"({"detail":"high","type":"image","url":"HTTPS://cdn.example:8443/a.png?x=1"})"},
      {{.URL = "Data:image/png;base64,iVBORw0KGgo="},
       R"({"type":"image","url":"Data:image/png;base64,iVBORw0KGgo="})"},
      {{.LocalPath = png, .Detail = "original"},
       R"({"detail":"original","path":")" + png + R"(","type":"localImage"})"},
  };
  // Counts accepted turns only, and so doubles as the index of the next request in the log.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.URL + "|" + c.image.LocalPath + "|" + c.image.Detail);
    auto turn = ws.peer.client->RunTurnWithOptions(ctx, thread, "look", {.Images = {c.image}});
    // The first character of want picks the branch: an item starts with a brace, an error text
    // doesn't.
    if (c.want.front() != '{') {
      ASSERT_FALSE(turn);
      EXPECT_EQ(turn.error().text(), c.want);
      EXPECT_EQ(ws.peer.Log().Requests("turn/start").size(), sent) << "nothing is sent";
      continue;
    }
    ASSERT_TRUE(turn) << turn.error().text();
    auto params = ws.peer.Params("turn/start", sent++);
    const j::Array* input = params.FindArray("input");
    ASSERT_TRUE(input);
    // The prompt text is item 0 and the image follows it as item 1.
    ASSERT_EQ(input->size(), 2u);
    EXPECT_EQ(Text((*input)[1]), c.want);
  }
}

// The workspace itself, its parent and a link leading out exist but aren't strictly inside, which
// gives a different error from a relative path, a missing one or a plain file. The inner link is
// accepted and sent as its target, out/deep.
TEST(TurnSandbox, OutputDirectoriesMustLieStrictlyInsideTheWorkspace) {
  Workspace ws;
  auto ctx = Bounded();
  std::string thread = ws.peer.Thread(ctx, ws.root.string());
  struct Case {
    std::string dir;
    std::string want;  // error, or the resolved directory sent
  } cases[] = {
      {ws.root.string(), std::string(kOutputDirectoryOutsideWorkspace)},
      {(ws.root / "..").string(), std::string(kOutputDirectoryOutsideWorkspace)},
      {(ws.root / "escape").string(), std::string(kOutputDirectoryOutsideWorkspace)},
      {"ws/out", std::string(kOutputDirectoryInvalid)},
      {(ws.root / "nope").string(), std::string(kOutputDirectoryInvalid)},
      {(ws.root / "shot.png").string(), std::string(kOutputDirectoryInvalid)},
      {(ws.root / "out").string(), ws.Resolved(ws.root / "out")},
      {(ws.root / "inner-link").string(), ws.Resolved(ws.root / "out" / "deep")},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto turn = ws.peer.client->RunTurnWithOptions(ctx, thread, "write", {.OutputDirectory = c.dir});
    // A resolved directory starts with a slash, so any other first character marks an expected
    // error.
    if (c.want.front() != '/') {
      ASSERT_FALSE(turn);
      EXPECT_EQ(turn.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(turn) << turn.error().text();
    auto params = ws.peer.Params("turn/start", sent++);
    // The prompt and thread ID are removed so that the text comparison covers just what the output
    // directory adds.
    params.Erase("input");
    params.Erase("threadId");
    EXPECT_EQ(
        Text(params),
        R"({"approvalPolicy":"never","cwd":")" + c.want + R"(","runtimeWorkspaceRoots":[")" + c.want +
            R"("],"sandboxPolicy":{"excludeSlashTmp":true,"excludeTmpdirEnvVar":true,"networkAccess":false,"type":"workspaceWrite","writableRoots":[")" +
            c.want + R"("]}})");
  }
}

// Four turns are tried but three are sent: the writable one, then "two" with the reset, then
// "three" without any override.
TEST(TurnSandbox, AWritableTurnIsFollowedByOneReadOnlyReset) {
  Workspace ws;
  auto ctx = Bounded();
  std::string thread = ws.peer.Thread(ctx, ws.root.string());
  ASSERT_TRUE(ws.peer.client->RunTurnWithOptions(ctx, thread, "one",
                                                 {.OutputDirectory = (ws.root / "out").string()}));
  // A refused option leaves the writable flag as it was.
  ASSERT_FALSE(ws.peer.client->RunTurnWithOptions(ctx, thread, "bad", {.OutputDirectory = ws.root.string()}));
  // This turn asks for no options, yet it must carry the read-only policy, since the turn before
  // it on this thread was writable.
  ASSERT_TRUE(ws.peer.client->RunTurn(ctx, thread, "two"));
  ASSERT_TRUE(ws.peer.client->RunTurn(ctx, thread, "three"));
  // Index 1 is turn "two", because the refused turn sent no request.
  auto second = ws.peer.Params("turn/start", 1);
  second.Erase("input");
  second.Erase("threadId");
  // The reset names the directory as it was given to the thread, so it isn't passed through
  // Resolved here.
  std::string root = ws.root.string();
  EXPECT_EQ(Text(second), R"({"cwd":")" + root + R"(","runtimeWorkspaceRoots":[")" + root +
                              R"("],"sandboxPolicy":{"networkAccess":false,"type":"readOnly"}})");
  // Nothing is erased this time: the whole request must be the prompt and the thread ID, which
  // shows that the reset isn't repeated.
  auto third = ws.peer.Params("turn/start", 2);
  EXPECT_EQ(Text(third), R"({"input":[{"text":"three","type":"text"}],"threadId":")" + thread + R"("})");
}

// The directory exists and would be accepted on the thread's own workspace. It fails since the
// client has no directory on record for "foreign" to compare it with.
TEST(TurnSandbox, AThreadThisClientDidNotStartHasNoWorkspace) {
  Workspace ws;
  auto ctx = Bounded();
  ASSERT_TRUE(ws.peer.client->Initialize(ctx));
  auto turn = ws.peer.client->RunTurnWithOptions(ctx, "foreign", "x",
                                                 {.OutputDirectory = (ws.root / "out").string()});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().text(), kOutputDirectoryInvalid);
}

// The script sends the first version of "a" before it answers turn/start, so that image can reach
// the client before the turn is known. The item with an empty ID and the one with a numeric status
// must both vanish without failing the turn.
TEST(TurnImages, GeneratedImagesKeepFirstArrivalOrderWithTheLatestVersion) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"a","status":"inProgress","result":""}}},
    {"respond":{}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"b","status":"completed","result":"B","revisedPrompt":null}}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"","status":"completed"}}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"x","status":7}}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"imageGeneration","id":"a","status":"completed","result":"A","revisedPrompt":"cat","savedPath":"/tmp/a.png","transparentBackground":true,"failure":{"k": 1}}}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  auto turn = peer.client->RunTurn(ctx, peer.Thread(ctx), "draw");
  ASSERT_TRUE(turn) << turn.error().text();
  // Five notifications leave two images: "a" keeps its first place although its final version
  // arrives after "b".
  ASSERT_EQ(turn->Images.size(), 2u);
  EXPECT_EQ(turn->Images[0].ID, "a");
  EXPECT_EQ(turn->Images[0].Status, "completed");
  EXPECT_EQ(turn->Images[1].ID, "b");
  // Encoding the result shows that optional members survive the round trip, with the failure
  // object written back without its extra space.
  auto a = j::Encode(turn->Images[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(
      *a,
      R"({"id":"a","status":"completed","revisedPrompt":"cat","result":"A","savedPath":"/tmp/a.png","transparentBackground":true,"failure":{"k":1}})");
  // An explicit null for revisedPrompt is kept as null, whereas savedPath and the other members
  // that never arrived are left out.
  auto b = j::Encode(turn->Images[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"id":"b","status":"completed","revisedPrompt":null,"result":"B"})");
}

}  // namespace
}  // namespace veskcore::codexappserver
