// Reference parsing, escapes, path cleaning, name confinement, the media-type table and
// the names and keys derived from files; escapes and keys are checked against python3.
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/process.h"
#include "veskcore/internal/adapter/artifacts/artifact_media_types.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

using skillruntime::testing::TempDir;
using skillruntime::testing::WriteText;

// Each row gives a reference with the extension and last element expected. In
// "b.tar.gz?x=1.png#y.jpg" the query and fragment are dropped before the last dot is looked for,
// which leaves ".gz". In "a.b/c" the dot belongs to a directory, so there is no extension.
TEST(ArtifactRefs, ExtensionAndLastElementFromTheUrlPath) {
  struct Case {
    std::string ref, ext, last;
  };
  const std::vector<Case> cases = {
      {"artifact://cloud/a/b/clip.MP4", ".MP4", "clip.MP4"},
      {"artifact://cloud/a/b.tar.gz?x=1.png#y.jpg", ".gz", "b.tar.gz"},
      {"artifact://cloud/a.b/c", "", "c"},
      {"artifact://cloud/dir/", "", ""},
      {"artifact://cloud/%E5%9B%BE.png", ".png", "\xE5\x9B\xBE.png"},
      {"artifact://cloud/bad%zz.png", "", ""},  // not a URL: no extension
      {"artifact://cloud/a b.png", ".png", "a b.png"},
      {"artifact://cloud/a\tb.png", "", ""},  // a control byte does not parse
      {"artifact://desktop/desk-01/runtime/b3V0L2EucG5n", "", "b3V0L2EucG5n"},
      {"artifact://cloud/..%2f..%2fx.png", ".png", "..%2f..%2fx.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(artifactRefExtension(c.ref), c.ext);
    // The "%2f" row holds the undecoded element, which the decoding function does not return, so
    // that row is checked by itself after the loop.
    if (c.ref.find("%2f") == std::string::npos) {
      EXPECT_EQ(artifactRefLastElement(c.ref), c.last);
    }
  }
  // "%2f" decodes to a separator inside the element: the last element is what follows it.
  EXPECT_EQ(artifactRefLastElement("artifact://cloud/..%2f..%2fx.png"), "x.png");
}

TEST(ArtifactRefs, CleanPathFoldsLikeALexicalClean) {
  // In "/a/b/../../.." the first two ".." remove b and a, and the third has nothing left above the
  // root, so "/" remains. In "../a/../.." only a can be folded: a leading ".." has no known parent
  // name and must stay, which gives "../..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"/r/./x/../y", "/r/y"},
      {".", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ArtifactRefs, ConfinedFileNamesRefuseEverythingThatLeavesTheDirectory) {
  // The last name needs its explicit length 3. Built from the literal alone it would end at the
  // NUL and become "a", a name that is accepted.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "/etc", std::string("a\0b", 3)}) {
    auto r = confinedFileName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kErrArtifactFileNameInvalid);
  }
  // Only the whole names "." and ".." are special. "..." and "..a" merely begin with dots and are
  // ordinary file names.
  for (std::string ok : {"a.png", "...", "..a", "a b.txt"}) EXPECT_EQ(confinedFileName(ok).value(), ok);
}

// Root ends in "/", and the function adds a "/" to the path before it compares. So "/r/run" counts
// as inside, while "/r/runner/a.png" differs from the root at the byte after "run". Case matters
// too.
TEST(ArtifactRefs, InsideTheRuntimeRootComparesBytes) {
  EXPECT_TRUE(insideRuntimeRoot("/r/run/a.png", "/r/run/"));
  EXPECT_TRUE(insideRuntimeRoot("/r/run", "/r/run/"));
  EXPECT_FALSE(insideRuntimeRoot("/r/runner/a.png", "/r/run/"));
  EXPECT_FALSE(insideRuntimeRoot("/r/Run/a.png", "/r/run/"));
}

TEST(ArtifactRefs, EscapesAndDesktopRefsAgreeWithPython) {
  auto python = base::LookPath("/usr/bin/python3");
  ASSERT_TRUE(python) << "python3 is needed for this test";
  // The samples cover reserved and unreserved marks, a blank, a separator, UTF-8 and raw bytes.
  // The last one states its length because it starts with a NUL.
  const std::vector<std::string> samples = {"artifact://cloud/a b/c?d=e&f#g", "~-._*'()!", "desk 01/ü",
                                            "$&+:=@,;", std::string("\x00\x7f\xff", 3)};
  std::string input;
  std::string ours;
  for (const auto& s : samples) {
    // Hex keeps a sample on one line of the script's input, whatever bytes it contains.
    input += base::HexEncode(s) + "\n";
    // Field order and single blanks must match the script's print call, because the two outputs
    // are compared as whole texts.
    ours +=
        queryEscape(s) + " " + pathSegmentEscape(s) + " " + desktopRuntimeArtifactRef(s, "out/" + s) + "\n";
  }
  base::ProcessOptions o;
  o.program = *python;
  // quote leaves letters, digits and "_.-~" alone by itself, so safe names only the extra bytes a
  // path segment keeps, and none for a query. The token is encoded from the raw path bytes, with
  // its "=" padding cut off.
  o.args = {"-c",
            "import sys, urllib.parse, base64\n"
            "for line in sys.stdin:\n"
            "    b = bytes.fromhex(line.strip())\n"
            "    q = urllib.parse.quote_plus(b, safe='')\n"
            "    p = urllib.parse.quote(b, safe='$&+:=@')\n"
            "    inst = urllib.parse.quote(b.strip(b' \\t\\r\\n\\v\\f'), safe='$&+:=@')\n"
            "    tok = base64.urlsafe_b64encode(b'out/' + b).rstrip(b'=').decode()\n"
            "    print(q, p, 'artifact://desktop/' + inst + '/runtime/' + tok)\n"};
  o.stdin_data = input;
  auto r =
      base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r) << r.error().text();
  // A script that starts but exits with an error is reported with its own stderr, instead of as a
  // puzzling text difference below.
  ASSERT_TRUE(r->Success()) << r->stderr_data;
  EXPECT_EQ(r->stdout_data, ours);
}

TEST(ArtifactMediaTypes, BuiltInTableBothWays) {
  EXPECT_EQ(mediaTypeForExtension(".PNG"), "image/png");
  EXPECT_EQ(mediaTypeForExtension(".json"), "application/json");
  EXPECT_EQ(mediaTypeForExtension(".nope"), "");
  // Case and parameters of the media type do not matter here. The order of the list does:
  // artifactResponseFileName takes the first entry, so a JPEG without a usable name is stored as
  // "artifact.jpe".
  EXPECT_EQ(extensionsForMediaType("Image/JPEG; q=1"), (std::vector<std::string>{".jpe", ".jpeg", ".jpg"}));
  // The table's type for ".txt" carries a charset, as the upload cases below show, yet the bare
  // type must still find it.
  EXPECT_EQ(extensionsForMediaType("text/plain"), (std::vector<std::string>{".txt"}));
  EXPECT_TRUE(extensionsForMediaType("application/x-unknown").empty());
  EXPECT_TRUE(extensionsForMediaType("").empty());
  struct Case {
    std::string path, type;
  };
  // "/r.d/noext" has a dot in its directory only, so the base name must be cut out before the
  // extension is sought. The Windows path checks the same cut at a backslash.
  for (const Case& c : std::vector<Case>{{"/r/a.MP4", "video/mp4"},
                                         {"/r/a.txt", "text/plain; charset=utf-8"},
                                         {"/r/noext", "application/octet-stream"},
                                         {"/r.d/noext", "application/octet-stream"},
                                         {"C:\\r.d\\a.wav", "audio/wav"},
                                         {"/r/a.unknown", "application/octet-stream"}}) {
    EXPECT_EQ(artifactUploadContentType(c.path), c.type) << c.path;
  }
}

TEST(ArtifactRefs, DownloadFileNameRules) {
  struct Case {
    std::string ref;
    base::http::Headers headers;
    std::string want;  // a name, or an error code
  };
  // The rows follow the order of the sources: Content-Disposition, the reference, then
  // Content-Type. A header name of "." falls through to the reference, but ".." is refused
  // outright. A header path is cut to its last element, whereas "a%5C..%5Cb.mp4" from the
  // reference keeps its decoded backslashes and is refused.
  const std::vector<Case> cases = {
      {"artifact://cloud/x", {{"Content-Disposition", "attachment; filename=\"shot 1.png\""}}, "shot 1.png"},
      {"artifact://cloud/x", {{"Content-Disposition", "attachment; filename=\"dir/sub/a.png\""}}, "a.png"},
      {"artifact://cloud/x",
       {{"Content-Disposition", "attachment; filename=\"C:\\\\tmp\\\\a.png\""}},
       "a.png"},
      {"artifact://cloud/x",
       {{"Content-Disposition", "attachment; filename=a.bin; filename*=UTF-8''%E5%9B%BE.png"}},
       "\xE5\x9B\xBE.png"},
      {"artifact://cloud/x",
       {{"Content-Disposition", "attachment; filename=\"..\""}},
       "artifact_file_name_invalid"},
      {"artifact://cloud/x",
       {{"Content-Disposition", "attachment; filename*=UTF-8''a%00b.png"}},
       "artifact_file_name_invalid"},
      {"artifact://cloud/x/clip.mp4", {{"Content-Disposition", "attachment; filename=\".\""}}, "clip.mp4"},
      {"artifact://cloud/x/clip.mp4", {}, "clip.mp4"},
      {"artifact://cloud/x/a%5C..%5Cb.mp4", {}, "artifact_file_name_invalid"},
      {"artifact://cloud/x/clip", {{"Content-Type", "image/jpeg"}}, "artifact.jpe"},
      {"artifact://cloud/x/clip", {{"Content-Type", "application/x-nothing"}}, "artifact.bin"},
      {"artifact://cloud/x/clip", {}, "artifact.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " " + std::string(c.headers.Get("Content-Disposition")));
    auto got = artifactResponseFileName(c.ref, c.headers);
    // A name and an error code share the want column, so one comparison serves both outcomes.
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

TEST(ArtifactRefs, OperationKeyAgreesWithPython) {
  TempDir dir;
  const auto path = dir.path() / "frame 01.PNG";
  // The length 9 counts the NUL inside the content, which shows that hashing does not stop there.
  WriteText(path, std::string("png\0bytes", 9));
  auto key = serviceWorkerArtifactOperationKey(path.string());
  ASSERT_TRUE(key) << key.error().text();
  auto python = base::LookPath("/usr/bin/python3");
  ASSERT_TRUE(python);
  base::ProcessOptions o;
  o.program = *python;
  // The material uses the raw 32-byte digest of the file, not its hex form. The name keeps its
  // capitals while ".PNG" still maps to image/png. end='' avoids a newline that the key does not
  // have.
  o.args = {"-c",
            "import sys, hashlib, os\n"
            "p = sys.argv[1]\n"
            "d = hashlib.sha256(open(p, 'rb').read()).digest()\n"
            "m = os.path.basename(p).encode() + b'\\0' + b'image/png' + b'\\0' + d\n"
            "print('service-worker-generated-artifact:v2:sha256:' + hashlib.sha256(m).hexdigest(), end='')\n",
            path.string()};
  auto r =
      base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r && r->Success());
  EXPECT_EQ(*key, r->stdout_data);
  auto missing = serviceWorkerArtifactOperationKey((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrArtifactFileUnreadable));
}

}  // namespace
}  // namespace veskcore::adapter
