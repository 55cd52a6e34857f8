// The dispatch's identity on cloud artifact requests (service-worker mode) and the
// digest of large downloads checked while they arrive, over real loopback HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using base::testkit::FakeArtifacts;
using base::testkit::kCloudArtifactContentPath;
using base::testkit::kCloudArtifactImportPath;
using base::testkit::kShellArtifactContentPath;
using skillruntime::testing::ReadText;
using skillruntime::testing::WriteText;
using testing::ArtifactRig;

// Fills in just the two fields that the task headers are made from.
tool::ToolDispatch Identity(std::string enterprise, std::string task) {
  tool::ToolDispatch d;
  d.enterprise_code = std::move(enterprise);
  d.task_id = std::move(task);
  return d;
}

// The task headers of one logged request, "" where absent.
std::pair<std::string, std::string> TaskHeaders(const base::testkit::LoggedRequest& rq) {
  return {rq.headers.Has("X-Tessi-Enterprise") ? std::string(rq.headers.Get("X-Tessi-Enterprise")) : "<none>",
          rq.headers.Has("X-Tessi-Task-ID") ? std::string(rq.headers.Get("X-Tessi-Task-ID")) : "<none>"};
}

// One dispatch goes through all three operations: Hydrate downloads from both stores, Publish
// uploads a local file, and Promote uploads what a desktop reference names.
TEST(ArtifactTaskHeaders, ServiceWorkerCloudRequestsCarryTheDispatchIdentity) {
  ArtifactRig rig;
  // Must be set before the first call of rig.transfer(), which builds the transfer with its own
  // copy of cfg.
  rig.cfg.ServiceWorker = true;
  const std::string cloud_ref = "artifact://cloud/in/a.txt";
  // The instance here is not the rig's "desk-01", so the reference does not name one of this
  // adapter's own runtime files and its content comes from the shell store.
  const std::string shell_ref = "artifact://desktop/shell-host/b.txt";
  rig.cloud_store.Put(cloud_ref, {.body = "a"});
  rig.shell_store.Put(shell_ref, {.body = "b"});
  WriteText(rig.runtime_dir() + "/out/o.txt", "o");
  // Derived contexts keep the values: the transfer may add its own deadline or cancel.
  const base::Context ctx =
      base::Context::WithTimeout(contextFromDispatch(Identity(" ENT-1 ", "task-9\t")), std::chrono::hours(1));

  auto h = rig.transfer().Hydrate(ctx, "any", json::Object{{"a", cloud_ref}, {"b", shell_ref}});
  ASSERT_TRUE(h) << h.error().text();
  // Publish is given the origins that Hydrate returned, so the hydration has to come first.
  auto p = rig.transfer().Publish(ctx, json::Object{{"o", rig.runtime_dir() + "/out/o.txt"}}, h->origins);
  ASSERT_TRUE(p) << p.error().text();
  auto promoted = rig.transfer().Promote(ctx, json::Object{{"d", shell_ref}});
  ASSERT_TRUE(promoted) << promoted.error().text();

  // The dispatch held " ENT-1 " and "task-9" with a tab after it; the headers carry both values
  // trimmed.
  const std::pair<std::string, std::string> want{"ENT-1", "task-9"};
  auto downloads = rig.cloud.Requests("GET", kCloudArtifactContentPath);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(TaskHeaders(downloads[0]), want);
  auto uploads = rig.cloud.Requests("POST", kCloudArtifactImportPath);
  ASSERT_EQ(uploads.size(), 2u);  // the published output, then the promoted reference
  EXPECT_EQ(TaskHeaders(uploads[0]), want);
  EXPECT_EQ(TaskHeaders(uploads[1]), want);
  // The shell runtime is asked without authorization and without task headers.
  for (const auto& rq : rig.shell.Requests("GET", kShellArtifactContentPath)) {
    EXPECT_EQ(TaskHeaders(rq), std::make_pair(std::string("<none>"), std::string("<none>")));
    EXPECT_FALSE(rq.headers.Has("Authorization"));
  }
}

TEST(ArtifactTaskHeaders, OnlyNonBlankValuesInServiceWorkerModeAreSent) {
  struct Case {
    std::string name;
    bool worker;
    std::optional<tool::ToolDispatch> dispatch;  // none: a context without values
    std::pair<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"desktop mode", false, Identity("ENT-1", "task-1"), {"<none>", "<none>"}},
      {"no dispatch values", true, std::nullopt, {"<none>", "<none>"}},
      {"blank task id", true, Identity("ENT-1", "  "), {"ENT-1", "<none>"}},
      {"blank enterprise", true, Identity("", "task-2"), {"<none>", "task-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case gives an empty cache and an empty request log. With a shared one the
    // file could come from the cache, and no download would be there to inspect.
    ArtifactRig rig;
    rig.cfg.ServiceWorker = c.worker;
    rig.cloud_store.Put("artifact://cloud/x.txt", {.body = "x"});
    const base::Context ctx = c.dispatch ? contextFromDispatch(*c.dispatch) : base::Context::Background();
    auto h = rig.transfer().Hydrate(ctx, "any", json::Object{{"x", "artifact://cloud/x.txt"}});
    ASSERT_TRUE(h) << h.error().text();
    auto downloads = rig.cloud.Requests("GET", kCloudArtifactContentPath);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(TaskHeaders(downloads[0]), c.want);
  }
  // A header set earlier is replaced, not repeated.
  base::http::Headers headers{{"X-Tessi-Task-ID", "stale"}};
  addServiceWorkerTaskHeaders(contextFromDispatch(Identity("E", "fresh")), headers);
  // Values lists every occurrence of the header, so a stale value left beside the fresh one would
  // show up here.
  EXPECT_EQ(headers.Values("X-Tessi-Task-ID"), std::vector<std::string>{"fresh"});
  EXPECT_EQ(headers.Get("X-Tessi-Enterprise"), "E");
}

TEST(ArtifactDigest, LargeDownloadsAreCheckedAsTheyArrive) {
  ArtifactRig rig;
  // 9 MiB, or 9,437,184 bytes.
  std::string content(9 << 20, '\0');
  // The low byte of i * 131 repeats every 256 bytes; i >> 11 changes every 2048 bytes and makes
  // neighbouring blocks differ. Byte 0 is 0, for example, while byte 2048 is 0 ^ 1 = 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
  const std::string source = (rig.tmp.path() / "big.bin").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store serves it.
  std::ofstream(source, std::ios::binary) << content;
  std::string tampered = content;
  // One flipped bit changes the digest but not the length, so a length check could not notice the
  // mismatch.
  tampered.back() ^= 1;

  rig.cloud_store.Put("artifact://cloud/big/good.bin", {.file = source});
  // The served bytes are the same good file; only the announced digest belongs to other content.
  rig.cloud_store.Put("artifact://cloud/big/bad.bin",
                      {.file = source, .digest_override = FakeArtifacts::ContentDigest(tampered)});

  auto good =
      rig.transfer().downloadCloudArtifact(base::Context::Background(), "artifact://cloud/big/good.bin");
  ASSERT_TRUE(good) << good.error().text();
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of binary data,
  // as EXPECT_EQ would.
  EXPECT_TRUE(ReadText(*good) == content);

  auto bad =
      rig.transfer().downloadCloudArtifact(base::Context::Background(), "artifact://cloud/big/bad.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kErrCloudArtifactDownloadDigestMismatch);
  // Only the good file is in the cache; the bad one left no name behind.
  EXPECT_EQ(rig.CacheNames().size(), 1u);
}

}  // namespace
}  // namespace veskcore::adapter
