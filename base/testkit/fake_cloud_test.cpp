/*
 * Sends real HTTP requests to a FakeCloud and checks both ends of the exchange: what the client
 * received and what the fake logged. Each test builds its own fake, so scripts and logs do not
 * carry over from one test to the next, while the tests that go through Post share one client.
 * Order matters within a test: scripts go in before the request they answer, and each request to a
 * scripted sequence uses up one answer, so an earlier post decides what a later one gets.
 */
#include "base/testkit/fake_cloud.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"

namespace base::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr std::string_view kAudit = "/api/v1/desktop/runtime/audit";

Result<http::ClientResponse> Post(const FakeCloud& cloud, std::string_view path, std::string body,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  // Built once, on the first call, even when that call comes from another thread as in
  // WaitForRequestsIsBounded.
  static http::Client client;
  http::Headers h{{"Content-Type", "application/json"}, {"Authorization", "Bearer inst"}};
  return client.Do(Context(), {.method = "POST",
                               .url = cloud.url() + std::string(path),
                               .headers = h,
                               .body = std::move(body),
                               .timeout = timeout});
}

TEST(FakeCloudTest, SequenceOfAnswersThenTheLastRepeats) {
  FakeCloud cloud;
  EXPECT_THAT(cloud.url(), StartsWith("http://127.0.0.1:"));
  cloud.On("POST", std::string(kAudit),
           {Answer::Json(500, "{\"code\":500}"), Answer::Json(200, "{\"code\":0}")});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto rs =
        Post(cloud, std::string(kAudit) + "?try=" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(rs) << rs.error().text();
    statuses.push_back(rs->status);
    EXPECT_EQ(rs->headers.Get("Content-Type"), "application/json");
  }
  // Two answers serve three requests: try=0 takes the 500, try=1 the 200, and try=2 finds no
  // further answer and gets the 200 again. The differing queries do not split the sequence.
  EXPECT_EQ(statuses, (std::vector<int>{500, 200, 200}));

  auto log = cloud.Requests("POST", kAudit);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, kAudit);
  EXPECT_EQ(log[1].raw_query, "try=1");
  EXPECT_EQ(log[1].target, std::string(kAudit) + "?try=1");
  EXPECT_EQ(log[1].body, "{\"n\":1}");
  EXPECT_EQ(log[1].headers.Get("authorization"), "Bearer inst");
  // Not strictly less, as two arrivals may read the same clock value.
  EXPECT_LE(log[0].time, log[2].time);
  EXPECT_EQ(cloud.Count("POST", kAudit), 3u);
  EXPECT_EQ(cloud.Count("GET", kAudit), 0u);
}

TEST(FakeCloudTest, UnscriptedRequestsGetTheDefault) {
  FakeCloud cloud;
  cloud.On("POST", "/known", Answer{.status = 204});
  auto other_method = Post(cloud, "/known/", "");  // a trailing "/" is another path
  ASSERT_TRUE(other_method);
  EXPECT_EQ(other_method->status, 404);
  EXPECT_EQ(other_method->body, "404 page not found\n");

  cloud.SetDefault(Answer::Text(503, "down"));
  auto rs = Post(cloud, "/nothing", "");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->status, 503);
  EXPECT_EQ(rs->body, "down");
  // Changing the default leaves the scripts alone.
  EXPECT_EQ(Post(cloud, "/known", "")->status, 204);
}

TEST(FakeCloudTest, MatchersComeFirstNewestFirst) {
  FakeCloud cloud;
  cloud.On("POST", "/cb", Answer::Json(200, "{}"));
  cloud.OnMatch([](const LoggedRequest& r) -> std::optional<Answer> {
    if (r.body.find("fail") != std::string::npos) return Answer::Json(500, "{\"older\":true}");
    return std::nullopt;
  });
  // "fail-hard" also contains "fail", so the older matcher would answer it with 500; the 502 below
  // shows that this one is asked first. "ok" gets nullopt from both and falls through to the
  // script.
  cloud.OnMatch([](const LoggedRequest& r) -> std::optional<Answer> {
    if (r.body == "fail-hard") return Answer::Json(502, "{}");
    return std::nullopt;
  });
  EXPECT_EQ(Post(cloud, "/cb", "ok")->status, 200);
  EXPECT_EQ(Post(cloud, "/cb", "fail")->status, 500);
  EXPECT_EQ(Post(cloud, "/cb", "fail-hard")->status, 502);

  cloud.Reset();
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_EQ(Post(cloud, "/cb", "fail")->status, 404);
}

TEST(FakeCloudTest, HangHoldsUntilTheClientGivesUp) {
  FakeCloud cloud;
  cloud.On("POST", "/cb", {Answer::Hang(), Answer::Json(200, "{}")});
  auto first = Post(cloud, "/cb", "{}", 200ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "http_timeout");
  // The abandoned request has used up the Hang answer, so the same path now replies.
  auto retry = Post(cloud, "/cb", "{}", 10s);
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(cloud.Count("POST", "/cb"), 2u);
}

TEST(FakeCloudTest, HangEndsWhenTheFakeStops) {
  FakeCloud cloud;
  cloud.On("GET", "/slow", Answer::Hang());
  Result<http::ClientResponse> rs = Fail("not_run");
  std::thread caller([&] {
    static http::Client client;
    rs = client.Do(Context(), {.url = cloud.url() + "/slow"});  // no time-out at all
  });
  // Without this wait, Stop could run before the request arrives, and no hanging request would be
  // released.
  ASSERT_TRUE(cloud.WaitForRequests("GET", "/slow", 1));
  cloud.Stop();
  // rs is written on the caller thread, so it is read only after the join.
  caller.join();
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().code(), "http_transport_failed");
}

TEST(FakeCloudTest, DropClosesWithoutAnswer) {
  FakeCloud cloud;
  cloud.On("POST", "/cb", {Answer::Drop(), Answer::Json(200, "{}")});
  auto dropped = Post(cloud, "/cb", "{}");
  // A client that quietly repeated the dropped POST would receive the 200 and fail here.
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code(), "http_transport_failed");
  auto next = Post(cloud, "/cb", "{}");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->status, 200);
}

TEST(FakeCloudTest, WaitForRequestsIsBounded) {
  FakeCloud cloud;
  EXPECT_FALSE(cloud.WaitForRequests(1, 20ms));
  std::thread later([&] { (void)Post(cloud, "/a", ""); });
  EXPECT_TRUE(cloud.WaitForRequests(1));
  // The request to /a is already logged, but the filtered form does not count it.
  EXPECT_FALSE(cloud.WaitForRequests("POST", "/b", 1, 20ms));
  later.join();
  ASSERT_EQ(cloud.Requests().size(), 1u);
}

}  // namespace
}  // namespace base::testkit
