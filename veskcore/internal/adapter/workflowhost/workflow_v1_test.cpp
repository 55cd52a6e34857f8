// The rules every workflow route shares: the error-to-status table with the exact answer
// bytes, strict single-value decoding, ids as path segments, and cloud answers read with
// a bound over real HTTP from the fake cloud.
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter {
namespace {

using base::testkit::Answer;

// Calls the shared helpers directly and compares exact results, since routes depend on the status,
// the body bytes and the error codes. Error texts go through writeCoreWorkflowError into a
// response, while bodies and ids go straight to their checkers. The exchange tests run a client
// against a fake cloud in which each path misbehaves in one way. The plain exchange reports only
// an error; the sorted one also tells whether the cloud had answered.
TEST(WorkflowErrorStatus, EveryRowOfTheTableInOrder) {
  struct Case {
    std::string text;
    int status;
  };
  // A text that no rule matches ends as 500, as workflow_revision_conflict does. Rules look at how
  // the whole text ends, so a detail can hide a known code or, as with connection_invalid, supply
  // one.
  const Case cases[] = {
      {"workflow_not_found", 404},
      {"workflow_snapshot_not_installed", 409},
      {"production_manifest_revision_stale", 409},
      {"workflow_snapshot_update_required", 409},
      {"video_change_request_terminal_checkpoint_required", 409},
      {"prepared_start_cloud_channel_required", 400},
      {"workflow_definition_invalid", 400},
      {"video_repair_scope_exceeded", 400},
      {"workflow_node_not_in_workflow", 400},
      {"workflow_packaging_revision_field_not_allowed", 400},
      {"workflow_intervention_node_not_found", 400},  // only the engine's own not-found is 404
      {"workflow_instance_terminal", 409},
      {"workflow_instance_not_paused", 409},
      {"workflow_instance_not_failed", 409},
      {"video_quality_findings_not_confirmed", 409},
      {"prepared_start_identity_mismatch", 409},
      {"workflow_revision_conflict", 500},
      {"workflow_interaction_not_pending", 500},
      {"workflow_snapshot_not_authorized", 500},
      // A detail after the colon decides: the whole text is matched.
      {"workflow_definition_mismatch:byte 12 differs", 500},
      {"prepared_start_consume_unreachable:dial tcp: connection_invalid", 400},
      {"workflow_instance_terminal:detail", 500},
      // Order: "_stale" is tested before "_mismatch", "_required" before "_invalid".
      {"x_mismatch_stale", 409},
      {"x_invalid_required", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::http::Response rs;
    writeCoreWorkflowError(rs, base::Error(c.text));
    EXPECT_EQ(rs.status, c.status);
    // The status appears both on the response and as "code" in the body, and the body ends with a
    // newline, so the two must change together.
    EXPECT_EQ(rs.body, "{\"code\":" + std::to_string(c.status) + ",\"msg\":\"" + c.text + "\"}\n");
  }
}

TEST(WorkflowErrorStatus, WrappedNotFoundIs404) {
  // The outer text says nothing about a missing instance. The 404 comes from the wrapped cause, so
  // adding context to an error does not change the answer.
  base::Error wrapped("workflow_instance_read_failed",
                      base::Error(std::string(workflow::runtimev1::kErrNotFound)));
  EXPECT_EQ(coreWorkflowErrorStatus(wrapped), 404);
}

// Declares only "a", which makes "b" an undeclared member in the cases below.
struct Body {
  std::string a;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("a", &Body::a)); }
};

// Whitespace after the value is accepted, but a second value or stray text is not. A body cut off
// inside its object is a syntax error, not trailing JSON.
TEST(DecodeCoreSingleJSON, OneValueOnlyAndNoUndeclaredMembers) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"{} \n", ""},
      {"{\"a\":\"x\"}", ""},
      {"{}{}", "trailing_json"},
      {"{} stray", "trailing_json"},
      {"{} 1", "trailing_json"},
      {"{\"b\":1}", std::string(base::json::kUnknownMember)},
      {"{\"a\":", std::string(base::json::kSyntaxError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Body b;
    auto st = decodeCoreSingleJSON(c.body, b);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // Compares the code and not the full text, which is only printed to help when the check
      // fails.
      EXPECT_EQ(st.error().code(), c.error) << st.error().text();
    }
  }
}

TEST(WorkflowIDPathSegment, RefusesWhatCouldLeaveItsFolder) {
  // The explicit length of 3 keeps the zero byte and the "b"; built from the pointer alone, the
  // string would end at "a" and the case would pass for a valid id.
  const std::string nul("a\0b", 3);
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\\b"), nul}) {
    SCOPED_TRACE(bad);
    auto seg = workflowIDPathSegment("instance", bad);
    ASSERT_FALSE(seg);
    // The error names the kind of id that was refused and leaves the refused value out.
    EXPECT_EQ(seg.error().text(), "workflow_path_segment_invalid:instance");
  }
  // Dots are refused only when the whole id is "." or "..". Inside a longer name they cannot step
  // out of a folder, so "x..y" is returned unchanged.
  for (std::string good : {"wfi_0123", "...x", "a.b", "x..y"}) {
    auto seg = workflowIDPathSegment("node", good);
    ASSERT_TRUE(seg) << good;
    EXPECT_EQ(*seg, good);
  }
}

TEST(BoundedCloudExchange, AnAnswerOverTheLimitIsAnErrorNeverCut) {
  base::testkit::FakeCloud cloud;
  // The body is exactly as long as the limit of 64, which shows that the bound is inclusive.
  cloud.On("POST", "/exact", Answer::Text(200, std::string(64, 'x')));
  cloud.On("POST", "/over", Answer::Text(200, std::string(5001, 'x')));
  base::http::Client client;
  auto exact = boundedCloudExchange(base::Context::Background(), client,
                                    {.method = "POST", .url = cloud.url() + "/exact"}, 64);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 64u);
  auto over = boundedCloudExchange(base::Context::Background(), client,
                                   {.method = "POST", .url = cloud.url() + "/over"}, 64);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kErrCloudAnswerTooLarge);
}

TEST(BoundedCloudSortedExchange, TellsAnAnswerThatCannotBeReadFromACloudNotReached) {
  base::testkit::FakeCloud cloud;
  cloud.On("POST", "/ok", Answer::Text(200, "fine"));
  // One byte above the limit of 5000 used in this test, so the edge itself is checked.
  cloud.On("POST", "/over", Answer::Text(200, std::string(5001, 'x')));
  cloud.On("POST", "/cut", testing::TruncatedAnswer(R"({"code":)"));
  cloud.On("POST", "/drop", Answer::Drop());
  base::http::Client client;
  struct Case {
    // ok and answered are separate because a failure can come after the cloud replied: /over and
    // /cut are answered failures, /drop is an unanswered one.
    std::string path;
    bool ok, answered;
    int own_calls;      // the caller's own hook runs once a head is read, not on a refused length
    std::string error;  // the failure's text, "" for any
  };
  const std::vector<Case> cases = {
      {"/ok", true, true, 1, ""},
      {"/over", false, true, 0, std::string(kErrCloudAnswerTooLarge)},
      {"/cut", false, true, 1, ""},
      {"/drop", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int own_calls = 0;
    base::http::ClientRequest rq{.method = "POST", .url = cloud.url() + c.path};
    // The caller's hook has to survive the exchange's own handling of the headers, so the count
    // must be 1 for /ok and /cut. For /over it stays 0, as the length is refused first.
    rq.on_headers = [&own_calls](int, const base::http::Headers&) -> base::Status {
      ++own_calls;
      return base::Ok();
    };
    auto out = boundedCloudSortedExchange(base::Context::Background(), client, std::move(rq), 5000);
    EXPECT_EQ(own_calls, c.own_calls);
    // Fatal on purpose: the lines below read either the value or the error, and the wrong one must
    // not be touched.
    ASSERT_EQ(out.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out->body, "fine");
      continue;
    }
    EXPECT_EQ(out.error().answered, c.answered);
    EXPECT_FALSE(out.error().error.text().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().error.text(), c.error);
    }
  }
  // Nothing listens at all.
  auto refused = boundedCloudSortedExchange(base::Context::Background(), client,
                                            {.method = "POST", .url = "http://127.0.0.1:1/x"}, 64);
  // A refused connection is sorted like a dropped one: there was no answer from the cloud.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().answered);
}

}  // namespace
}  // namespace veskcore::adapter
