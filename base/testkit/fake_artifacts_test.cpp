/*
 * Checks FakeArtifacts through real HTTP requests to a FakeCloud on a local port. Each request
 * test builds its own cloud and store, so counts and logs start from zero, while the HTTP client
 * is shared. The cases cover downloads, imports, stalled bodies and query decoding.
 */
#include "base/testkit/fake_artifacts.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"

namespace base::testkit {
namespace {

// Built on first use and kept for the whole run.
http::Client& Client() {
  static http::Client client;
  return client;
}

TEST(FakeArtifactsTest, ServesStoredArtifactsWithTheirHeadersAndDigest) {
  FakeCloud cloud;
  FakeArtifacts store(cloud);
  // The reference holds a space on purpose: the URL below writes it as a plus sign and the colon
  // and slashes as percent codes, so the lookup works only if ref is decoded.
  store.Put(
      "artifact://cloud/a b.png",
      {.body = "png", .content_type = "image/png", .content_disposition = "attachment; filename=\"a.png\""});
  auto rs = Client().Do(
      Context(), {.url = cloud.url() + "/api/v1/artifacts/content?ref=artifact%3A%2F%2Fcloud%2Fa+b.png"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->status, 200);
  EXPECT_EQ(rs->body, "png");
  EXPECT_EQ(rs->headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(rs->headers.Get("Content-Disposition"), "attachment; filename=\"a.png\"");
  EXPECT_EQ(rs->headers.Get("Content-Digest"), FakeArtifacts::ContentDigest("png"));
  auto missing = Client().Do(Context(), {.url = cloud.url() + "/api/v1/artifacts/content?ref=x"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(store.Downloads("artifact://cloud/a b.png"), 1u);
  // A download that found nothing is counted as well.
  EXPECT_EQ(store.Downloads("x"), 1u);
  EXPECT_EQ(cloud.Requests().size(), 2u);
}

TEST(FakeArtifactsTest, ImportsAreStoredOncePerOperationKeyAndScriptsComeFirst) {
  FakeCloud cloud;
  FakeArtifacts store(cloud);
  // One scripted answer, so the first post gets 503 and the later ones reach the store.
  store.ScriptImports({Answer::Json(503, "{}")});
  auto post = [&](const std::string& query, std::string body) {
    return Client().Do(Context(), {.method = "POST",
                                   .url = cloud.url() + "/api/v1/artifacts/import?" + query,
                                   .headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}},
                                   .body = std::move(body)});
  };
  EXPECT_EQ(post("filename=a.txt&operation_key=k1", "one")->status, 503);
  // Same key as the refused upload, yet it is stored as new, because the scripted answer recorded
  // nothing.
  auto first = post("filename=a.txt&operation_key=k1", "one");
  // The parameters are swapped to show that they are found by name, not by position.
  auto again = post("operation_key=k1&filename=a.txt", "one");
  auto other = post("filename=b%20c.txt", "two");
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->body, again->body);
  EXPECT_NE(first->body, other->body);
  auto imports = store.Imports();
  // Four posts leave two entries: the scripted one was not stored, and the repeat of k1 got the
  // first one's reference.
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].operation_key, "k1");
  EXPECT_EQ(imports[0].content_type, "text/plain");
  EXPECT_EQ(imports[0].authorization, "Bearer t");
  EXPECT_EQ(imports[1].filename, "b c.txt");
  EXPECT_EQ(first->body,
            R"({"code":0,"msg":"ok","data":{"artifact_ref":")" + imports[0].artifact_ref + "\"}}");
}

TEST(FakeArtifactsTest, StalledAnswerEndsWhenTheClientGivesUpOrTheFakeStops) {
  FakeCloud cloud;
  FakeArtifacts store(cloud);
  // Ten bytes with a stall after four: the client is promised 10 and receives "0123".
  store.Put("r", {.body = "0123456789", .stall_after = 4});
  std::string got;
  // The client gives up once it has the bytes sent before the stall.
  auto gave_up = Client().Do(Context(), {.url = cloud.url() + "/api/v1/artifacts/content?ref=r",
                                         .body_sink = [&](std::string_view b) -> Status {
                                           got += b;
                                           // Failing from the sink is how the client gives up;
                                           // waiting for more would block on the stall.
                                           if (got.size() >= 4) return Fail("enough");
                                           return Status();
                                         }});
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(got, "0123");
  Result<http::ClientResponse> rs = Fail("not_run");
  std::thread caller(
      [&] { rs = Client().Do(Context(), {.url = cloud.url() + "/api/v1/artifacts/content?ref=r"}); });
  // The count includes the request given up above, so 2 means the second one has reached the cloud
  // before Stop is called.
  ASSERT_TRUE(cloud.WaitForRequests(2));
  cloud.Stop();
  // The thread writes rs, so it is joined before rs is read.
  caller.join();
  // Stopping ends the stall with at most 4 of the 10 promised bytes sent, which the client has to
  // report as a failure.
  EXPECT_FALSE(rs);
}

TEST(FakeArtifactsTest, QueryParamsDecodeTheFormEncoding) {
  // %2B becomes a plus sign, a bare plus becomes a space, and the malformed %zz is left as it is.
  EXPECT_EQ(FakeArtifacts::QueryParam("a=1&ref=x%2By+z%zz", "ref"), "x+y z%zz");
  // A name without an equals sign is present with an empty value, unlike the absent one below.
  EXPECT_EQ(FakeArtifacts::QueryParam("a=1&flag", "flag"), "");
  EXPECT_EQ(FakeArtifacts::QueryParam("a=1", "ref"), std::nullopt);
}

}  // namespace
}  // namespace base::testkit
