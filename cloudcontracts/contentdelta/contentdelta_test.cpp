/*
 * Runs Do against a FakeCloud that hands out scripted answers, then checks the returned body, the
 * headers the cloud received and the receipt file on disk. The fixture keeps one receipt path for
 * a whole test, so each post sees what the previous one stored, and the order of posts matters.
 * Apply is tested separately, without HTTP, by a table of documents and deltas. Documents are
 * compared as exact text, which is how the tests notice a number being reformatted.
 */
#include "cloudcontracts/contentdelta/contentdelta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"

namespace cloudcontracts::contentdelta {
namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;

std::string readFile(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

// An empty cursor leaves the header out altogether, which stands for a cloud that offers no cursor
// to store.
Answer full(std::string body, std::string cursor) {
  Answer a = Answer::Json(200, std::move(body));
  if (!cursor.empty()) a.headers.Add("X-Vesk-Content-Cursor", cursor);
  return a;
}
// The content type is exactly kDeltaContentType, with no parameters, because that is what makes Do
// treat a 2xx body as changes. The status can be set to show that other answers are not applied.
Answer delta(std::string body, std::string cursor, int status = 200) {
  Answer a{.status = status, .body = std::move(body)};
  a.headers.Add("Content-Type", std::string(kDeltaContentType));
  if (!cursor.empty()) a.headers.Add("X-Vesk-Content-Cursor", cursor);
  return a;
}

class ContentDeltaTest : public ::testing::Test {
 protected:
  // The default body matters: two calls with the same path and no body argument send the same URL
  // and body, so the second may use the receipt of the first.
  Exchange post(std::string path, std::string body = "{}") {
    base::http::ClientRequest rq{.method = "POST", .url = cloud_.url() + path, .body = std::move(body)};
    rq.headers.Add("Content-Type", "application/json");
    return Do(client_, base::Context::Background(), rq, receipt_);
  }
  FakeCloud cloud_;
  base::http::Client client_;
  base::testkit::TempDir tmp_{"contentdelta"};
  // Members are built in declaration order, so tmp_ must stay above dir_, and dir_ before
  // receipt_. The data/content_sync folders are not made here; Do has to create them.
  std::filesystem::path dir_ = tmp_.path(), receipt_ = dir_ / "data/content_sync/r.json";
};

TEST_F(ContentDeltaTest, FirstFullThenDeltaWithCursor) {
  cloud_.On("POST", "/w",
            {full(R"({"a":1.50,"list":[1,2,3]})", "c1"),
             delta(R"({"changes":[{"path":["list","1"],"value":2.0},{"path":["b"],"value":"x"}]})", "c2")});
  auto first = post("/w");
  ASSERT_TRUE(first.status) << first.status.error().text();
  // 1.50 must not turn into 1.5, as numbers keep their literal text.
  EXPECT_EQ(first.body, R"({"a":1.50,"list":[1,2,3]})");
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-Vesk-Content-Delta"), "1");
  // With no receipt yet, the request announces delta support but has no cursor to send.
  EXPECT_FALSE(reqs[0].headers.Has("X-Vesk-Content-Cursor"));
  std::string url = cloud_.url() + "/w";
  EXPECT_NE(readFile(receipt_).find(R"("cursor":"c1","content":{"a":1.50,"list":[1,2,3]}})"),
            std::string::npos);

  auto second = post("/w");
  ASSERT_TRUE(second.status) << second.status.error().text();
  // Path ["list","1"] replaces the item at index 1, so 2 becomes 2.0, and ["b"] adds a new member
  // after the existing ones.
  EXPECT_EQ(second.body, R"({"a":1.50,"list":[1,2.0,3],"b":"x"})");
  EXPECT_EQ(cloud_.Requests()[1].headers.Get("X-Vesk-Content-Cursor"), "c1");
  EXPECT_NE(readFile(receipt_).find(R"("cursor":"c2")"), std::string::npos);
  // The receipt file is compact, with no trailing newline, and leaves no temporary behind.
  EXPECT_NE(readFile(receipt_).back(), '\n');
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(receipt_.parent_path()), {}), 1);
}

// A delta needs a previous document even when its change list is empty. The failure keeps the
// response for the caller but gives no body and creates no receipt.
TEST_F(ContentDeltaTest, DeltaWithoutReceiptFailsWithEndOfInput) {
  cloud_.On("POST", "/w", delta(R"({"changes":[]})", "c1"));
  auto ex = post("/w");
  ASSERT_FALSE(ex.status);
  EXPECT_EQ(ex.status.error().code(), "content_delta_apply");
  EXPECT_TRUE(ex.response.has_value());
  EXPECT_TRUE(ex.body.empty());
  EXPECT_FALSE(std::filesystem::exists(receipt_));
}

// The first answer stores c1 for /w with skill_code a. The second post changes only the body and
// the third only the query, so each shows on its own that a mismatch stops the cursor from being
// sent.
TEST_F(ContentDeltaTest, ReceiptBoundToUrlAndBody) {
  cloud_.On("POST", "/w", {full(R"({"v":1})", "c1"), full(R"({"v":2})", ""), full(R"({"v":3})", "c3")});
  ASSERT_TRUE(post("/w", R"({"skill_code":"a"})").status);
  std::string before = readFile(receipt_);
  // Same URL, another body: no cursor; a reply without a cursor leaves the receipt.
  ASSERT_TRUE(post("/w", R"({"skill_code":"b"})").status);
  EXPECT_FALSE(cloud_.Requests()[1].headers.Has("X-Vesk-Content-Cursor"));
  EXPECT_EQ(readFile(receipt_), before);
  // Another query: not used either, overwritten when the answer brings a cursor.
  ASSERT_TRUE(post("/w?x=1", R"({"skill_code":"a"})").status);
  EXPECT_FALSE(cloud_.Requests()[2].headers.Has("X-Vesk-Content-Cursor"));
  EXPECT_NE(readFile(receipt_).find("c3"), std::string::npos);
}

TEST_F(ContentDeltaTest, NonSuccessAndParameterisedTypeAreNotDeltas) {
  Answer charset = full(R"({"changes":[]})", "");
  charset.headers.Set("Content-Type", std::string(kDeltaContentType) + "; charset=utf-8");
  cloud_.On("POST", "/a", charset);
  // Applying this change would fail with content_delta_remove_root, so an ok status proves that
  // the 404 body was passed through untouched. Its cursor c9 must not create a receipt either.
  cloud_.On("POST", "/b", delta(R"({"changes":[{"path":[],"remove":true}]})", "c9", 404));
  auto a = post("/a");
  ASSERT_TRUE(a.status);
  EXPECT_EQ(a.body, R"({"changes":[]})");
  auto b = post("/b");
  ASSERT_TRUE(b.status);
  EXPECT_EQ(b.response->status, 404);
  EXPECT_EQ(b.body, R"({"changes":[{"path":[],"remove":true}]})");
  EXPECT_FALSE(std::filesystem::exists(receipt_));
}

TEST_F(ContentDeltaTest, SizeCap) {
  std::string exact(kMaxResponseBytes, ' ');
  // The digit 1 followed by spaces is still one valid JSON value, so this body is exactly 64 MiB
  // (67108864 bytes) and may pass. One more space goes over the cap.
  exact[0] = '1';
  cloud_.On("POST", "/exact", Answer::Json(200, exact));
  cloud_.On("POST", "/over", Answer::Json(200, exact + " "));
  auto ok = post("/exact");
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  EXPECT_EQ(ok.body.size(), kMaxResponseBytes);
  auto over = post("/over");
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().text(), "content_delta_response_too_large");
}

TEST_F(ContentDeltaTest, UnchangedReceiptIsNotRewritten) {
  cloud_.On("POST", "/w", full(R"({"v":1})", "c1"));
  ASSERT_TRUE(post("/w").status);
  auto t0 = std::filesystem::last_write_time(receipt_);
  // Moving the time back an hour makes a rewrite visible even if the file system keeps coarse
  // timestamps.
  std::filesystem::last_write_time(receipt_, t0 - std::chrono::hours(1));
  ASSERT_TRUE(post("/w").status);
  EXPECT_EQ(std::filesystem::last_write_time(receipt_), t0 - std::chrono::hours(1));
}

struct ApplyCase {
  const char* name;
  const char* previous;
  const char* delta;
  const char* want;  // result, or the error text
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw struct.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, Applies) {
  const auto& c = GetParam();
  auto got = Apply(c.previous, c.delta);
  // Result and error text share one column, so a case that fails unexpectedly shows its error code
  // in the mismatch.
  EXPECT_EQ(got ? *got : got.error().text(), c.want);
}

// Arrays keep their length: index 3 of a three-item list is refused rather than appended, and so
// is removing an item. Removing an absent member of an existing object changes nothing, while an
// absent parent is an error. In LaterChangesSeeEarlier, b first becomes [0] and the second change
// then turns item 0 into 1e3. A change with neither value nor remove writes null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTest,
    ::testing::Values(
        ApplyCase{"ReplaceRoot", R"({"a":1})", R"({"changes":[{"path":[],"value":{"n":1.50}}]})",
                  R"({"n":1.50})"},
        ApplyCase{"RemoveRoot", R"({"a":1})", R"({"changes":[{"path":[],"remove":true}]})",
                  "content_delta_remove_root"},
        ApplyCase{"IndexPastEnd", R"({"l":[1,2,3]})", R"({"changes":[{"path":["l","3"],"value":0}]})",
                  "content_delta_index_invalid"},
        ApplyCase{"RemoveArrayItem", R"({"l":[1,2,3]})", R"({"changes":[{"path":["l","0"],"remove":true}]})",
                  "content_delta_index_invalid"},
        ApplyCase{"RemoveMissingMember", R"({"a":{}})", R"({"changes":[{"path":["a","b"],"remove":true}]})",
                  R"({"a":{}})"},
        ApplyCase{"MissingParent", R"({})", R"({"changes":[{"path":["a","b"],"remove":true}]})",
                  "content_delta_path_missing"},
        ApplyCase{"StringParent", R"({"a":"s"})", R"({"changes":[{"path":["a","b"],"remove":true}]})",
                  "content_delta_path_invalid"},
        ApplyCase{"LaterChangesSeeEarlier", R"({"a":{}})",
                  R"({"changes":[{"path":["a","b"],"value":[0]},{"path":["a","b","0"],"value":1e3}]})",
                  R"({"a":{"b":[1e3]}})"},
        ApplyCase{"SecondValue", R"({"a":1} {})", R"({"changes":[]})", "content_delta_invalid_json"},
        ApplyCase{"NullValueWhenAbsent", R"({"a":1})", R"({"changes":[{"path":["a"]}]})", R"({"a":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cloudcontracts::contentdelta
