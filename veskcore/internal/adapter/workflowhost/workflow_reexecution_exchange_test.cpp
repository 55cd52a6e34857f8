// The node re-execution exchange over real loopback HTTP with the fake cloud: the request
// as sent (route, body, bearer, desktop identity headers), the refusal before sending, every
// outcome of the answer (result, refusal, pre-commit rejection, status classes, oversize,
// trailing JSON, unknown keys, failed echo checks), no answer at all, and the pre-commit
// rejection recognised through wrapping errors.
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"

namespace veskcore::adapter {
namespace {

namespace nr = workflow::noderecovery;
using base::testkit::Answer;

// Owned copy of the header's string_view constant, so the tests register, count and compare the
// same route that the code under test posts to.
const std::string kRoute(kNodeReexecutionPath);

// Builds the request that ExchangeData answers: node "render", node run "wfn_r1" and invocation
// "wfi_inv1" must stay equal in both helpers, or every success case turns into a response
// mismatch. The action is moved into the record first, so later code reads rq.action and not the
// emptied parameter.
nr::ReexecutionRequest ExchangeRequest(std::string action) {
  nr::ReexecutionRequest rq;
  rq.action = std::move(action);
  rq.workflow_instance_id = "wfi_recover";
  rq.node_run_id = "wfn_r1";
  rq.invocation_id = "wfi_inv1";
  rq.target.workflow_node_id = "render";
  rq.target.node_instance_id = "ni-1";
  rq.target.expected_attempt_no = 2;
  // Only a start names a preflight and a confirmation. The preflight id is then part of the echo
  // check, so "pf-1" here has to match the "preflight_id" in ExchangeData; for the other actions
  // both members stay empty.
  if (rq.action == nr::kActionStart) {
    rq.target.preflight_id = "pf-1";
    rq.target.confirmation_ref = "conf-1";
  }
  return rq;
}

// A result that passes the echo checks of ExchangeRequest, with extra members appended.
std::string ExchangeData(std::string extra = "") {
  // The extra text goes in just before the closing brace, so it must begin with a comma. It can
  // also override a member: ExchangeData(R"(,"run_id":"")") holds "run_id" twice, and the mismatch
  // cases below rely on the later, empty one being the value that is decoded.
  return R"({"workflow_node_id":"render","node_run_id":"wfn_r1","invocation_id":"wfi_inv1","run_id":"run-1",)"
         R"("preflight_id":"pf-1","ready":true,"selected":{"node_id":"render","node_instance_id":"ni-1",)"
         R"("attempt_no":2,"status":"failed"},"nodes":null,"outer_nodes":null,"blockers":null,"effects":null,)"
         R"("revision_id":"rev-1","revision_execution_id":"rx-1")" +
         extra + "}";
}
// Wraps data in the answer envelope. The code here is the envelope's own and is independent of the
// HTTP status given to Answer, which lets a case pair HTTP 201 with code 0 or HTTP 200 with code
// 7. The msg and data are pasted in without escaping, so a msg with a quote or backslash would
// break the JSON.
std::string ExchangeReply(int code, const std::string& msg, const std::string& data = ExchangeData()) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":)" + data + "}";
}

// Gives each test its own fake cloud and server, with the recovery identity already stored, so
// that a test only has to register an answer and call the exchange.
class ReexecutionExchange : public ::testing::Test {
 protected:
  // The exchange resolves the transport identity before it sends anything. Without this stored
  // projection the tests would get an identity error and never reach the answer they registered.
  void SetUp() override { testing::SaveRecoveryIdentityProjection(server_); }
  ReexecutionExchangeOutcome Call(const nr::ReexecutionRequest& rq,
                                  const base::Context& ctx = base::Context::Background()) {
    return requestNodeReexecution(server_, ctx, {"ent", "u1"}, testing::RecoveryIdentityInstance(), rq);
  }
  // Turns success into an empty string, so one comparison covers both outcomes and a failure
  // prints the unexpected error text.
  static std::string Text(const ReexecutionExchangeOutcome& o) { return o.error ? o.error->text() : ""; }

  // Must stay declared before server_, which is initialised from rig_.Build(); members are
  // constructed in declaration order.
  testing::RemoteNodeRig rig_;
  Server& server_ = rig_.Build();
};

TEST_F(ReexecutionExchange, PostsTheRequestWithTheRecoveryTransportIdentity) {
  rig_.cloud.On("POST", kRoute, Answer::Json(200, ExchangeReply(0, "ok")));
  nr::ReexecutionRequest rq = ExchangeRequest("start");
  // These two members are set only in this test. They come first in the expected body below, while
  // the requests of the other tests leave them empty.
  rq.operation = "governance_migration";
  rq.source_revision_id = "rev-0";
  const auto out = Call(rq);
  ASSERT_FALSE(out.error) << Text(out);
  EXPECT_EQ(out.result.run_id, "run-1");
  EXPECT_EQ(out.result.revision_execution_id, "rx-1");
  EXPECT_EQ(out.result.selected.node_instance_id, "ni-1");

  // The base URL is configured with trailing slashes; the route is the same.
  const auto sent = rig_.cloud.Requests("POST", kRoute);
  // ASSERT and not EXPECT, because the lines below index sent[0]. The exact count also shows that
  // one call posts once, with no repeat.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kRoute);
  // The body is compared as text, so this pins member names and their order as well as the values;
  // reordering the fields of the request record fails here.
  EXPECT_EQ(sent[0].body,
            R"({"operation":"governance_migration","source_revision_id":"rev-0","action":"start",)"
            R"("workflow_instance_id":"wfi_recover","node_run_id":"wfn_r1","invocation_id":"wfi_inv1",)"
            R"("target":{"workflow_node_id":"render","node_instance_id":"ni-1","expected_attempt_no":2,)"
            R"("preflight_id":"pf-1","confirmation_ref":"conf-1"}})");
  const auto& h = sent[0].headers;
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Authorization"), "Bearer inst-tok");
  // Values returns the whole list for a header, so a header sent twice fails here, which a single
  // Get might not show.
  EXPECT_EQ(h.Values("X-Tessi-Desktop-Instance-Code"), std::vector<std::string>{"desk-01"});
  EXPECT_EQ(h.Values("X-Tessi-Session-Generation"), std::vector<std::string>{"gen-9"});
  EXPECT_EQ(h.Values("X-Tessi-Authorization-Epoch"), std::vector<std::string>{"epoch-app"});
}

TEST_F(ReexecutionExchange, NothingIsSentWithoutTheTransportIdentity) {
  // A good answer is registered on purpose: if the request did go out, both calls would have
  // something to succeed with and the errors below would not appear.
  rig_.cloud.On("POST", kRoute, Answer::Json(200, ExchangeReply(0, "ok")));
  rig_.RemoveProjection();
  auto out = Call(ExchangeRequest("preflight"));
  EXPECT_EQ(Text(out), "core_cloud_capability_current_authorization_unavailable");
  // The projection is back, but with session "gen-10", while the identity stored by SetUp carries
  // "gen-9", the value seen in the headers of the test above. The error changes from unavailable
  // to mismatch.
  rig_.WriteProjection("ent", "u1", "desk-01", "gen-10");  // a later session than the projection's
  out = Call(ExchangeRequest("start"));
  EXPECT_EQ(Text(out), "node_recovery_current_application_identity_mismatch");
  // Covers both refused calls, since the count runs over the whole test.
  EXPECT_EQ(rig_.cloud.Count("POST", kRoute), 0u);
}

TEST_F(ReexecutionExchange, EachAnswerHasOneOutcome) {
  // The defaults describe a plain error with no result, so a row names the two flags only when it
  // differs. A success row sets keeps_data too, because its result is also filled.
  struct Case {
    std::string name;
    std::string action;
    Answer answer;
    std::string error;  // "" for success
    bool precommit = false;
    bool keeps_data = false;  // the "data" result comes back beside the error
  };
  // Shared by rows that change one condition at a time. A start answered 409 with this code is a
  // pre-commit rejection; the same code with HTTP 500, with HTTP 200 and envelope code 1, or for a
  // preflight is an ordinary error. A start answered 499 still counts, as the last status of the
  // 4xx class.
  const std::string stale = "node_reexecution_preflight_stale";
  // Rows follow the order of the decision: the temporary statuses, which skip the body only for
  // "status"; the strict envelope; the refusals; then the echo checks. HTTP 503 shows the split:
  // "status" gives unavailable, while "preflight" is decoded and gives "cloud_overloaded", or an
  // invalid response when the body is plain text. A msg of two blanks counts as empty and falls
  // back to "node_reexecution_rejected". The echo rows are all HTTP 200 with code 0, so only the
  // content of the result can fail them.
  const std::vector<Case> cases = {
      {"ready preflight", "preflight", Answer::Json(200, ExchangeReply(0, "ok")), "", false, true},
      {"status", "status", Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"status":"running")"))),
       "", false, true},
      {"white space after the envelope", "inspect", Answer::Json(200, ExchangeReply(0, "ok") + " \n\t"), "",
       false, true},
      {"status 503, body unread", "status", Answer::Text(503, "upstream down"),
       "node_reexecution_unavailable"},
      {"status 502", "status", Answer::Json(502, ExchangeReply(0, "ok")), "node_reexecution_unavailable"},
      {"status 504", "status", Answer::Json(504, ExchangeReply(0, "ok")), "node_reexecution_unavailable"},
      {"status 500 is decoded", "status", Answer::Json(500, ExchangeReply(500, "core_busy")), "core_busy",
       false, true},
      {"preflight 503 is decoded", "preflight", Answer::Json(503, ExchangeReply(503, "cloud_overloaded")),
       "cloud_overloaded", false, true},
      {"preflight 503 not an envelope", "preflight", Answer::Text(503, "upstream down"),
       "node_reexecution_response_invalid"},
      {"empty body", "preflight", Answer::Json(200, ""), "node_reexecution_response_invalid"},
      {"unknown top-level key", "preflight",
       Answer::Json(200, R"({"code":0,"msg":"ok","data":)" + ExchangeData() + R"(,"trace":"t"})"),
       "node_reexecution_response_invalid"},
      {"unknown key in the result", "preflight",
       Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"x":1)"))),
       "node_reexecution_response_invalid"},
      {"unknown key in a nested record", "preflight",
       Answer::Json(
           200, ExchangeReply(0, "ok",
                              ExchangeData(R"(,"checkpoint_source":{"reference":"r","node_instance_id":"n",)"
                                           R"("attempt_no":1,"status":"s","extra":true})"))),
       "node_reexecution_response_invalid"},
      {"two JSON values", "preflight", Answer::Json(200, ExchangeReply(0, "ok") + ExchangeReply(0, "ok")),
       "node_reexecution_response_invalid"},
      {"wrong type", "preflight", Answer::Json(200, R"({"code":"0","msg":"ok","data":null})"),
       "node_reexecution_response_invalid"},
      {"201 with code 0", "preflight", Answer::Json(201, ExchangeReply(0, "created")), "created", false,
       true},
      {"201 with code 0, no msg", "preflight", Answer::Json(201, ExchangeReply(0, "")),
       "node_reexecution_rejected", false, true},
      {"302 without a location", "preflight", Answer::Json(302, ExchangeReply(0, "moved")), "moved", false,
       true},
      {"200 with a code, blank msg", "preflight", Answer::Json(200, ExchangeReply(7, "  ")),
       "node_reexecution_rejected", false, true},
      {"refusal with null data", "inspect",
       Answer::Json(403, R"({"code":403,"msg":"core_instance_not_authorized","data":null})"),
       "core_instance_not_authorized"},
      {"refusal without data", "inspect",
       Answer::Json(400, R"({"code":400,"msg":"node_reexecution_request_invalid"})"),
       "node_reexecution_request_invalid"},
      {"start 409 pre-commit", "start", Answer::Json(409, ExchangeReply(409, stale)), stale, true, true},
      {"start 400 pre-commit", "start",
       Answer::Json(400, ExchangeReply(400, "node_reexecution_confirmation_required")),
       "node_reexecution_confirmation_required", true, true},
      {"start 499 pre-commit", "start", Answer::Json(499, ExchangeReply(499, "core_identity_not_bound")),
       "core_identity_not_bound", true, true},
      {"start 500, same code", "start", Answer::Json(500, ExchangeReply(500, stale)), stale, false, true},
      {"start 409, other code", "start", Answer::Json(409, ExchangeReply(409, "node_reexecution_conflict")),
       "node_reexecution_conflict", false, true},
      {"preflight 409, pre-commit code", "preflight", Answer::Json(409, ExchangeReply(409, stale)), stale,
       false, true},
      {"start 200 with a code, pre-commit code", "start", Answer::Json(200, ExchangeReply(1, stale)), stale,
       false, true},
      {"start without revision execution", "start",
       Answer::Json(
           200,
           ExchangeReply(0, "ok",
                         R"({"workflow_node_id":"render","node_run_id":"wfn_r1","invocation_id":"wfi_inv1",)"
                         R"("run_id":"run-1","preflight_id":"pf-1","ready":true,"selected":{"node_id":"",)"
                         R"("node_instance_id":"","attempt_no":0,"status":""},"nodes":null,)"
                         R"("outer_nodes":null,"blockers":null,"effects":null,"revision_id":"rev-1"})")),
       "node_reexecution_response_mismatch", false, true},
      {"start of another preflight", "start",
       Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"preflight_id":"pf-2")"))),
       "node_reexecution_response_mismatch", false, true},
      {"another node", "inspect",
       Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"workflow_node_id":"cut")"))),
       "node_reexecution_response_mismatch", false, true},
      {"another node run", "preflight",
       Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"node_run_id":"wfn_r0")"))),
       "node_reexecution_response_mismatch", false, true},
      {"another invocation", "status",
       Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"invocation_id":"wfi_inv0")"))),
       "node_reexecution_response_mismatch", false, true},
      {"no run id", "preflight", Answer::Json(200, ExchangeReply(0, "ok", ExchangeData(R"(,"run_id":"")"))),
       "node_reexecution_response_mismatch", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one rig, so registering the route again has to replace the answer of the row
    // before.
    rig_.cloud.On("POST", kRoute, c.answer);
    const auto out = Call(ExchangeRequest(c.action));
    EXPECT_EQ(Text(out), c.error);
    // The test for an error comes first, because a success row has no error to dereference.
    EXPECT_EQ(out.error && isReexecutionPrecommitRejection(*out.error), c.precommit);
    if (c.precommit) {
      EXPECT_EQ(asReexecutionPrecommitRejection(*out.error)->code, c.error);
      // As a caller sees it after wrapping it into its own failure.
      EXPECT_TRUE(isReexecutionPrecommitRejection(base::Error("node_reexecution_commit_failed", *out.error)));
    }
    // The node id serves as the sign that "data" was decoded: a default result leaves it empty,
    // and each row that sends a data object fills it. Even the row for another node passes, as
    // "cut" is not empty.
    EXPECT_EQ(out.result.workflow_node_id.empty(), !c.keeps_data);
  }
}

TEST_F(ReexecutionExchange, TheAnswerIsReadToTwoMebibytes) {
  // A valid envelope padded with white space to exactly the limit, then one byte over it.
  std::string fits = ExchangeReply(0, "ok");
  // Pads to 2,097,152 bytes. White space after the envelope is accepted, so the padded body stays
  // valid and only its length is under test.
  fits.resize(kMaxNodeReexecutionAnswerBytes, ' ');
  rig_.cloud.On("POST", kRoute, Answer::Json(200, fits));
  auto out = Call(ExchangeRequest("preflight"));
  EXPECT_EQ(Text(out), "");
  EXPECT_EQ(out.result.run_id, "run-1");

  // One byte more, 2,097,153 in all, and still valid JSON, so the refusal can come only from the
  // limit.
  rig_.cloud.On("POST", kRoute, Answer::Json(200, fits + " "));
  out = Call(ExchangeRequest("preflight"));
  EXPECT_EQ(Text(out), "node_reexecution_response_invalid");
  // Over the limit on a temporary status of "status": the body is not looked at.
  rig_.cloud.On("POST", kRoute, Answer::Json(503, fits + " "));
  EXPECT_EQ(Text(Call(ExchangeRequest("status"))), "node_reexecution_unavailable");
  // Same registered 503 answer as the line above, but "inspect" has no shortcut for temporary
  // statuses, so the body is examined and its size decides.
  EXPECT_EQ(Text(Call(ExchangeRequest("inspect"))), "node_reexecution_response_invalid");

  // The decoder itself refuses a body over the limit however it came.
  base::http::ClientResponse big{.status = 200, .body = fits + " "};
  EXPECT_EQ(decodeReexecutionHTTPResponse("preflight", big).error->text(),
            "node_reexecution_response_invalid");
}

TEST_F(ReexecutionExchange, NoAnswerIsUnavailable) {
  const auto rq = ExchangeRequest("start");
  rig_.cloud.On("POST", kRoute, Answer::Drop());
  EXPECT_EQ(Text(Call(rq)), "node_reexecution_unavailable");

  // The caller's cancellation ends a call that hangs.
  rig_.cloud.On("POST", kRoute, Answer::Hang());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call starts, so the test does not sit through the exchange's 60-second
  // limit.
  ctx.Cancel();
  EXPECT_EQ(Text(Call(rq, ctx)), "node_reexecution_unavailable");

  struct Base {
    std::string name, url;
  };
  // Held refusing: a stopped server's port could be taken by another test's server.
  const base::testkit::RefusedPort refused;
  // The port number is good only while refused is alive, so that object stays outside the loop and
  // lasts through both rows.
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(refused.port());
  for (const Base& b : std::vector<Base>{{"empty base URL", ""}, {"unreachable", closed_url}}) {
    SCOPED_TRACE(b.name);
    testing::RemoteNodeRig rig;
    // The base URL is set before Build. The fixture's own server was already built by the time the
    // test body runs, so each row needs a fresh rig.
    rig.cfg.VeskCloudBaseURL = b.url;
    Server& s = rig.Build();
    // SetUp stored the identity for the fixture's server only. Without it here, the call would
    // stop at the identity error and never try the base URL.
    testing::SaveRecoveryIdentityProjection(s);
    const auto out = requestNodeReexecution(s, base::Context::Background(), {"ent", "u1"},
                                            testing::RecoveryIdentityInstance(), rq);
    EXPECT_EQ(Text(out), "node_reexecution_unavailable");
  }
}

// Checks the marker in the cause chain without any HTTP: a rejection needs both the marker and a
// known pre-commit code, and is found at any depth of wrapping.
TEST(ReexecutionPrecommitRejection, IsRecognisedThroughWrappingAndOnlyByItsMark) {
  const base::Error rejection = reexecutionPrecommitRejection("node_reexecution_preflight_stale");
  EXPECT_EQ(rejection.text(), "node_reexecution_preflight_stale");
  EXPECT_EQ(rejection.code(), "node_reexecution_preflight_stale");
  EXPECT_TRUE(rejection.Is("node_reexecution_preflight_stale"));
  // The error keeps the code but not the cloud's HTTP status, so a start refused with 400 or 499
  // also maps to 409 here.
  EXPECT_EQ(coreWorkflowErrorStatus(rejection), 409);

  // Puts the rejection two levels down. The texts are joined by colons from the outside in, and
  // the marker leaves no trailing colon or extra part.
  const base::Error wrapped("node_reexecution_commit_failed", base::Error("reopen", rejection));
  EXPECT_EQ(wrapped.text(), "node_reexecution_commit_failed:reopen:node_reexecution_preflight_stale");
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(isReexecutionPrecommitRejection(wrapped));
  EXPECT_EQ(asReexecutionPrecommitRejection(wrapped)->code, "node_reexecution_preflight_stale");

  // The same text without the mark, or the mark on a code that is not a pre-commit one.
  EXPECT_FALSE(isReexecutionPrecommitRejection(base::Error("node_reexecution_preflight_stale")));
  EXPECT_FALSE(
      isReexecutionPrecommitRejection(base::Error("x", base::Error("node_reexecution_preflight_stale"))));
  // This one has the marker, but its code says the cloud gave no usable answer, which does not
  // tell whether a start was committed, so it must not pass as a pre-commit rejection.
  EXPECT_FALSE(
      isReexecutionPrecommitRejection(reexecutionPrecommitRejection("node_reexecution_unavailable")));
  // The marker is itself an empty link, so an ordinary empty cause under the right text must not
  // be taken for it.
  EXPECT_FALSE(
      isReexecutionPrecommitRejection(base::Error("node_reexecution_preflight_stale", base::Error())));

  // Callers may reopen an approval on these codes. If one dropped out of the set, a start refused
  // with it would come back as an ordinary error.
  for (std::string_view code :
       {"core_identity_not_bound", "node_reexecution_forbidden", "core_instance_not_authorized",
        "node_recovery_identity_mismatch", "node_reexecution_preflight_stale",
        "node_reexecution_request_invalid", "node_recovery_invocation_not_found",
        "node_reexecution_preflight_mismatch", "node_reexecution_reference_mismatch",
        "node_reexecution_reference_not_found", "node_reexecution_confirmation_required"}) {
    EXPECT_TRUE(reexecutionPrecommitCode(code)) << code;
  }
  // The match is exact: one trailing blank is enough to miss, and nothing is trimmed here.
  EXPECT_FALSE(reexecutionPrecommitCode("node_reexecution_preflight_stale "));
  EXPECT_FALSE(reexecutionPrecommitCode(""));
}

}  // namespace
}  // namespace veskcore::adapter
