// The five local-revision routes over real HTTP through the dispatch server, with a fake
// cloud behind the cloud upstream: the exact success bodies and what goes to the cloud, the
// refusals before any cloud call, the cloud's refusals and malformed or oversize answers, the
// bindings of preflight and revision ids, the unavailable upstream, and the method checked
// before the token.
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using base::testkit::FakeCloud;

// The user the tests act for: Insert gives instances to "ent" and "u1" by default, Run saves node
// runs under this identity, and the bindings made by the routes are expected to carry the same
// pair. An instance of "u2" therefore counts as somebody else's.
const rt::Identity kRevisionOwner{"ent", "u1"};
constexpr std::string_view kRoutes = "/orvanta/v1/workflow/local-revisions";
// The sub-paths match the adapter's except for one: /start-candidate here is /candidates/start at
// the cloud, so the two constants cannot be swapped by prefix alone.
constexpr std::string_view kCloudRoutes = "/api/v1/core/workflow/local-revisions";

// A route's answer with its raw body, for the answers checked byte for byte.
struct RevisionAnswer {
  // Stays 0 when Call got no HTTP answer, so a comparison with a real status fails instead of
  // passing by accident.
  int status = 0;
  std::string body;
  testing::EnvelopeAnswer envelope;
};

// Pastes data in as raw JSON and does not escape msg, so callers pass text that is already valid.
// CloudOK("{}") gives {"code":0,"msg":"ok","data":{}}.
std::string CloudOK(const std::string& data, int64_t code = 0, const std::string& msg = "ok") {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":)" + data + "}";
}

// A revision as the cloud writes it, with a member the adapter does not know.
std::string CloudRevision(const std::string& id, const std::string& status = "candidate_running") {
  // Two things here must not survive into DesktopRevision: the member cloud_only, which is
  // dropped, and the trailing zeros of the fraction, so 10:00:00.500Z is answered as 10:00:00.5Z.
  return R"({"revision_id":")" + id + R"(","status":")" + status +
         R"(","base_revision":3,"target":{"shot_id":"s2"},"created_at":"2026-03-01T10:00:00.500Z",)"
         R"("cloud_only":true})";
}
// The same revision as the adapter answers it.
std::string DesktopRevision(const std::string& id, const std::string& status = "candidate_running") {
  // Compared byte for byte inside whole answers, so the member order matters as much as the
  // values.
  return R"({"revision_id":")" + id + R"(","status":")" + status +
         R"(","base_revision":3,"target":{"shot_id":"s2"},"created_at":"2026-03-01T10:00:00.5Z"})";
}

// Each test calls Start first, since svc() and revisions() reach into the running server, then
// fills the store with Insert and Run, scripts the fake cloud with On, and sends requests through
// Get, Post or Call. The checks look at three places: the route's answer, the requests the cloud
// recorded, and the bindings kept in memory.
class LocalRevisionRoutes : public ::testing::Test {
 protected:
  // The settings are written before route_.Start. The doubled slash and the blanks around the
  // token are there on purpose: the tests expect the cloud to be called without either. With cloud
  // false the token is a single blank, which has to count as none; the base URL stays set, so an
  // empty request log still proves that nobody called.
  void Start(bool cloud = true) {
    route_.cfg.VeskCloudBaseURL = cloud_.url() + "//";
    route_.cfg.InstanceToken = cloud ? " inst-tok " : " ";
    route_.Start(runner_);
  }
  rt::Service& svc() { return route_.host().service(); }
  WorkflowLocalRevisions& revisions() { return *route_.server->workflowLocalRevisions(); }

  // An instance waiting for the user (never run at start-up), of workflow "wf" in app.video.
  void Insert(const std::string& id, const std::string& user = "u1") {
    rt::InstanceRecord r = rt::testing::PlainInstance("ent", user, id);
    r.status = "waiting_user";
    // An ASSERT in a helper returns from the helper alone. The calling test goes on, so a failed
    // insert shows up here first and then as odd answers further down.
    ASSERT_TRUE(svc().InsertInstance(r)) << id;
  }
  // The attempt number and the node id decide which run readiness reports to the cloud; harness is
  // the id it sends, and a blank one means there is nothing to send yet.
  void Run(const std::string& instance, const std::string& node, int64_t attempt,
           const std::string& harness) {
    rt::NodeRun run{.instance_id = instance, .node_id = node, .attempt = attempt, .status = "succeeded"};
    run.harness_task_id = harness;
    ASSERT_TRUE(svc().SaveNodeRun(kRevisionOwner, run));
  }

  // Sends one request and keeps both the raw body and the parsed envelope. Passing token as false
  // leaves out the desktop token, which is how the order of the method, decoding and token checks
  // is tested.
  RevisionAnswer Call(const std::string& method, const std::string& route, const std::string& body = "",
                      bool token = true) {
    const base::http::ClientResponse rs = route_.Send(method, route, body, token);
    // Without an answer there is no body to parse, so the default RevisionAnswer with status 0 is
    // returned.
    if (rs.status == 0) return {};
    return {
        .status = rs.status, .body = rs.body, .envelope = testing::ReadEnvelopeAnswer(rs.status, rs.body)};
  }
  // The query is appended as given, so callers include the question mark and do the escaping
  // themselves, as in "?workflow_instance_id=wfi+2".
  RevisionAnswer Get(const std::string& sub, const std::string& query) {
    return Call("GET", std::string(kRoutes) + sub + query);
  }
  RevisionAnswer Post(const std::string& sub, const std::string& body) {
    return Call("POST", std::string(kRoutes) + sub, body);
  }
  // A refusal carries its HTTP status a second time as the envelope's code, so both are compared
  // with the same number. The data member is not looked at; tests that care about it compare the
  // raw body.
  static void ExpectRefusal(const RevisionAnswer& rs, int status, const std::string& msg) {
    EXPECT_EQ(rs.status, status) << rs.body;
    EXPECT_EQ(rs.envelope.code(), status);
    EXPECT_EQ(rs.envelope.msg(), msg);
  }
  std::string CloudPath(const std::string& sub) const { return std::string(kCloudRoutes) + sub; }

  // Members are destroyed in reverse order, so route_, declared last, goes first, while the cloud
  // whose URL it was given and the runner still exist. Keep this order.
  FakeCloud cloud_;
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
  testing::WorkflowRouteServer route_{"local-revisions"};
};

// A preflight that passes every check once "wfi_1" has been inserted. Other tests append to it, a
// second value or many blanks, to spoil a body that is otherwise good.
const std::string kPreflightBody =
    R"({"workflow_instance_id":"wfi_1","intervention_id":"reshoot","target_type":"shot",)"
    R"("target_selector":{"shot_id":"s2"},"parameters":{"prompt":"brighter"}})";

// Three runs are saved, and only one may be named to the cloud: attempt 2 of
// production_orchestrate. Attempt 3 has the higher number but belongs to node s1, so choosing by
// attempt alone would send "ht-other".
TEST_F(LocalRevisionRoutes, ReadinessAsksTheCloudForTheLatestOrchestrationRun) {
  // The answer contains members that must vanish on the way through: "extra" inside a parameter
  // field, "later" at the top, and the empty "options" list, which is known but left out when
  // empty.
  cloud_.On(
      "POST", CloudPath("/readiness"),
      Answer::Json(200, CloudOK(R"({"ready":true,"status":"ready","current_active_revision_no":2,)"
                                R"("interventions":[{"intervention_id":"reshoot","target_kind":"shot",)"
                                R"("label":"Reshoot","parameter_fields":[{"name":"prompt","label":"P",)"
                                R"("type":"text","required":true,"options":[],"extra":1}]}],)"
                                R"("targets":[{"intervention_id":"reshoot","target_type":"shot",)"
                                R"("target_kind":"shot","target_selector":{"shot_id":"s2"},"label":"Shot 2",)"
                                R"("order":2,"runtime_node_id":"rn","node_id":"n","attempt_no":1}],)"
                                R"("later":"ignored"})")));
  Start();
  Insert("wfi_1");
  Run("wfi_1", "production_orchestrate", 1, "ht-old");
  Run("wfi_1", "production_orchestrate", 2, "ht-2");
  Run("wfi_1", "s1", 3, "ht-other");

  // The query decodes to " wfi_1 ". The blanks must be gone before the lookup, and the body
  // checked below shows that the cloud gets the trimmed id too.
  RevisionAnswer rs = Get("/readiness", "?workflow_instance_id=%20wfi_1%20");
  ASSERT_EQ(rs.status, 200) << rs.body;
  // The whole body is compared, closing newline included, so a change in member order or in what
  // is left out when empty breaks this even if the JSON means the same.
  EXPECT_EQ(rs.body,
            R"({"code":0,"data":{"ready":true,"status":"ready","current_active_revision_no":2,)"
            R"("interventions":[{"intervention_id":"reshoot","target_kind":"shot","label":"Reshoot",)"
            R"("parameter_fields":[{"name":"prompt","label":"P","type":"text","required":true}]}],)"
            R"("targets":[{"intervention_id":"reshoot","target_type":"shot","target_kind":"shot",)"
            R"("target_selector":{"shot_id":"s2"},"label":"Shot 2","order":2,"runtime_node_id":"rn",)"
            R"("node_id":"n","attempt_no":1}]},"msg":"ok"})"
            "\n");
  auto calls = cloud_.Requests("POST", CloudPath("/readiness"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, CloudPath("/readiness"));  // the base URL's slashes are dropped
  // The token was configured as " inst-tok "; the blanks would otherwise end up inside the header.
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  // The caller sent nothing but the instance id. The workflow and application ids come from the
  // stored instance, and the last two members from the chosen node run.
  EXPECT_EQ(calls[0].body,
            R"({"workflow_instance_id":"wfi_1","workflow_id":"wf","application_id":"app.video",)"
            R"("workflow_node_id":"production_orchestrate","harness_task_id":"ht-2"})");
}

// Two ways to have no reference: an instance with no run at all, and one whose newest run has a
// blank harness id.
TEST_F(LocalRevisionRoutes, ReadinessWithoutARuntimeReferenceAsksNobody) {
  Start();
  Insert("wfi_none");
  Insert("wfi_blank");
  Run("wfi_blank", "production_orchestrate", 1, "ht-1");
  // Attempt 1 still has "ht-1", but falling back to it would ask the cloud about a run that has
  // been superseded.
  Run("wfi_blank", "production_orchestrate", 2, " \t");  // the latest run decides
  for (const char* id : {"wfi_none", "wfi_blank"}) {
    SCOPED_TRACE(id);
    RevisionAnswer rs = Get("/readiness", std::string("?workflow_instance_id=") + id);
    EXPECT_EQ(rs.status, 200);
    // Not being ready is an ordinary answer here: HTTP 200 and code 0 outside, with the reason in
    // the code inside data.
    EXPECT_EQ(rs.body, R"({"code":0,"data":{"ready":false,"status":"unavailable",)"
                       R"("code":"workflow_local_revision_runtime_ref_not_ready"},"msg":"ok"})"
                       "\n");
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Readiness differs from the other routes: whatever goes wrong at the cloud, the caller gets HTTP
// 200 with ready false, and the failure text moves into data.code. The preflight test below sends
// similar failures through a route that does refuse.
TEST_F(LocalRevisionRoutes, ReadinessFoldsEveryCloudFailureIntoItsAnswer) {
  Start();
  Insert("wfi_1");
  Run("wfi_1", "production_orchestrate", 1, "ht-1");
  struct Case {
    std::string name;
    Answer answer;
    std::string code;  // a prefix for the unreachable cloud
  };
  // The body is parsed before the status is judged, so the 502 with plain text is an invalid
  // response and not a rejection. A refusal keeps the cloud's message with blanks trimmed, "
  // revision_locked " becoming "revision_locked"; a blank message gives the general code. The last
  // body is well-formed JSON, but its 2,097,152 x's plus the wrapping pass the 2 MiB limit.
  const std::vector<Case> cases = {
      {"dropped", Answer::Drop(), "workflow_local_revision_cloud_unreachable:"},
      {"refused with a message", Answer::Json(409, R"({"code":409,"msg":" revision_locked ","data":{}})"),
       "revision_locked"},
      {"refused without one", Answer::Json(200, R"({"code":7,"msg":"  "})"),
       "workflow_local_revision_cloud_rejected"},
      {"not JSON", Answer::Text(502, "bad gateway"), "workflow_local_revision_cloud_response_invalid"},
      {"no data", Answer::Json(200, R"({"code":0,"msg":"ok"})"),
       "workflow_local_revision_cloud_response_invalid"},
      {"data of the wrong type", Answer::Json(200, CloudOK(R"({"ready":"yes"})")),
       "workflow_local_revision_cloud_response_invalid"},
      {"over 2 MiB",
       Answer::Json(200, CloudOK(R"({"ready":true,"status":")" + std::string(2 << 20, 'x') + "\"}")),
       "workflow_local_revision_cloud_response_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same route is scripted again on each round, so the newest answer has to replace the one
    // before.
    cloud_.On("POST", CloudPath("/readiness"), c.answer);
    RevisionAnswer rs = Get("/readiness", "?workflow_instance_id=wfi_1");
    ASSERT_EQ(rs.status, 200) << rs.body;
    EXPECT_EQ(rs.envelope.msg(), "ok");
    const json::Object& data = rs.envelope.data();
    // Comparing with an optional holding false also fails when "ready" is absent, which a plain
    // test for falseness would let pass.
    EXPECT_EQ(data.FindBool("ready"), std::optional<bool>(false));
    ASSERT_NE(data.FindString("status"), nullptr);
    EXPECT_EQ(*data.FindString("status"), "unavailable");
    ASSERT_NE(data.FindString("code"), nullptr);
    const std::string code = *data.FindString("code");
    // A code ending in a colon is a prefix: the unreachable cloud appends the transport's own
    // text, which varies. The size check demands that something follows the colon. The other codes
    // must match exactly.
    if (c.code.ends_with(":")) {
      EXPECT_TRUE(code.starts_with(c.code) && code.size() > c.code.size()) << code;
    } else {
      EXPECT_EQ(code, c.code);
    }
  }
}

// An instance owned by another user gets the same 404 as one that does not exist, and a blank id
// the same 400 as an absent one. No answers are scripted, and the log at the end shows that the
// cloud was not asked.
TEST_F(LocalRevisionRoutes, InstanceChecksComeBeforeAnyCloudCall) {
  Start();
  Insert("wfi_theirs", "u2");
  // The empty sub-path is the list route, which shares these checks with readiness.
  for (const char* sub : {"/readiness", ""}) {
    SCOPED_TRACE(sub);
    ExpectRefusal(Get(sub, "?workflow_instance_id=%20"), 400, "workflow_instance_id_required");
    ExpectRefusal(Get(sub, ""), 400, "workflow_instance_id_required");
    ExpectRefusal(Get(sub, "?workflow_instance_id=wfi_theirs"), 404, "workflow_not_found");
    ExpectRefusal(Get(sub, "?workflow_instance_id=wfi_missing"), 404, "workflow_not_found");
  }
  // This body also lacks the target, selector and parameters, yet the answer names the instance
  // id: that check comes first.
  ExpectRefusal(Post("/preflight", R"({"workflow_instance_id":" ","intervention_id":"x"})"), 400,
                "workflow_instance_id_required");
  // The intervention is missing as well, so 404 here shows that the instance is looked up before
  // the remaining fields are judged.
  ExpectRefusal(Post("/preflight", R"({"workflow_instance_id":"wfi_theirs"})"), 404, "workflow_not_found");
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Listing has a side effect: every revision with a usable id is bound to the caller and the
// instance, which is what later decisions are checked against. The instance id contains a space so
// that decoding and encoding again are both exercised.
TEST_F(LocalRevisionRoutes, TheListBindsEveryNamedRevisionToTheInstance) {
  Start();
  Insert("wfi 2");
  cloud_.On("GET", std::string(kCloudRoutes),
            Answer::Json(200, CloudOK(R"({"items":[)" + CloudRevision("rev-b") + "," + CloudRevision(" ") +
                                      "," + CloudRevision("rev-a", "adopted") + R"(],"next":"x"})")));
  RevisionAnswer rs = Get("", "?workflow_instance_id=wfi+2");
  ASSERT_EQ(rs.status, 200) << rs.body;
  // The order is the cloud's (b, blank, a), not sorted, and "next" is dropped. The revision with a
  // blank id stays in the answer although it gets no binding.
  EXPECT_EQ(rs.body, R"({"code":0,"data":{"items":[)" + DesktopRevision("rev-b") + "," +
                         DesktopRevision(" ") + "," + DesktopRevision("rev-a", "adopted") +
                         R"(]},"msg":"ok"})" + "\n");
  auto calls = cloud_.Requests("GET", std::string(kCloudRoutes));
  ASSERT_EQ(calls.size(), 1u);
  // The id was decoded to "wfi 2" for the lookup and is encoded again for the cloud; sending it
  // unencoded would break the query.
  EXPECT_EQ(calls[0].raw_query, "workflow_instance_id=wfi+2");
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].body, "");
  for (const char* id : {"rev-a", "rev-b"}) {
    auto bound = revisions().revision(id);
    ASSERT_TRUE(bound) << id;
    EXPECT_EQ(bound->EnterpriseCode, "ent");
    EXPECT_EQ(bound->UserID, "u1");
    EXPECT_EQ(bound->WorkflowInstanceID, "wfi 2");
  }
  // Binding a blank id would let unrelated revisions without an id share one entry.
  EXPECT_FALSE(revisions().revision(" "));

  // An empty list and one the cloud left out are answered as they came.
  cloud_.On("GET", std::string(kCloudRoutes), Answer::Json(201, CloudOK(R"({"items":[]})")));
  // The cloud's 201 is as good as 200 and is not passed on in the data.
  EXPECT_EQ(Get("", "?workflow_instance_id=wfi+2").body, R"({"code":0,"data":{"items":[]},"msg":"ok"})"
                                                         "\n");
  cloud_.On("GET", std::string(kCloudRoutes), Answer::Json(200, CloudOK("{}")));
  // An absent list becomes null and an empty one stays [], so the two cases remain distinct for
  // the caller.
  EXPECT_EQ(Get("", "?workflow_instance_id=wfi+2").body, R"({"code":0,"data":{"items":null},"msg":"ok"})"
                                                         "\n");
}

TEST_F(LocalRevisionRoutes, APreflightIsCheckedForwardedAsSentAndBound) {
  Start();
  Insert("wfi_1");
  struct Case {
    std::string name, body, msg;
  };
  // Has no braces, so each case opens the object, adds its own members and closes it.
  const std::string base = R"("workflow_instance_id":"wfi_1","intervention_id":"reshoot",)";
  // Two codes separate two stages. A body that cannot be decoded (unknown key, trailing data,
  // wrong type, too long) is request_invalid; one that decodes but breaks a rule is
  // preflight_invalid. The "wrong type" case also lacks a selector and parameters, but decoding
  // fails first. In the last case 131072 blanks, exactly 128 KiB, follow a valid body, so its own
  // length takes it over the limit.
  const std::vector<Case> refused = {
      {"target type in another case",
       "{" + base + R"("target_type":"Shot","target_selector":{"a":1},"parameters":{"b":1}})",
       "workflow_local_revision_preflight_invalid"},
      {"unknown target type",
       "{" + base + R"("target_type":"scene","target_selector":{"a":1},"parameters":{"b":1}})",
       "workflow_local_revision_preflight_invalid"},
      {"empty parameters", "{" + base + R"("target_type":"shot","target_selector":{"a":1},"parameters":{}})",
       "workflow_local_revision_preflight_invalid"},
      {"empty selector", "{" + base + R"("target_type":"shot","target_selector":{},"parameters":{"b":1}})",
       "workflow_local_revision_preflight_invalid"},
      {"no selector", "{" + base + R"("target_type":"shot","parameters":{"b":1}})",
       "workflow_local_revision_preflight_invalid"},
      {"blank intervention",
       R"({"workflow_instance_id":"wfi_1","intervention_id":" ","target_type":"shot","target_selector":{"a":1},"parameters":{"b":1}})",
       "workflow_local_revision_preflight_invalid"},
      {"unknown key",
       "{" + base + R"("target_type":"shot","target_selector":{"a":1},"parameters":{"b":1},"x":1})",
       "workflow_local_revision_request_invalid"},
      {"trailing data", kPreflightBody + " {}", "workflow_local_revision_request_invalid"},
      {"not JSON", "{", "workflow_local_revision_request_invalid"},
      {"wrong type", "{" + base + R"("target_type":1})", "workflow_local_revision_request_invalid"},
      {"over 128 KiB", kPreflightBody + std::string(131072, ' '), "workflow_local_revision_request_invalid"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(Post("/preflight", c.body), 400, c.msg);
  }
  EXPECT_TRUE(cloud_.Requests().empty());

  // A target type with blanks around it passes and goes to the cloud as written; white space
  // that keeps the body within its limit is fine.
  cloud_.On(
      "POST", CloudPath("/preflight"),
      Answer::Json(
          200,
          CloudOK(
              R"({"preflight_id":"pf-1","workflow_instance_id":"wfi_1","intervention_id":"reshoot",)"
              R"("target":{"shot_id":"s2"},"parameters":{"prompt":"brighter"},)"
              R"("retained_instances":[{"id":"wfi_0","label":"Kept"}],"rerun_instances":[],)"
              R"("external_calls":[{"kind":"model","code":"video.gen","label":"Gen","charge_hint":"3 credits"}],)"
              R"("confirmation_policy":{"required":true,"prompt":"Sure?"},)"
              R"("current_active_revision_no":2,"extra":{}})")));
  // The keys are deliberately out of order, z before a and y before b, and two strings carry
  // blanks, so that the forwarded body shows what is rewritten and what is kept.
  const std::string spaced =
      R"({"workflow_instance_id":"wfi_1","intervention_id":" reshoot","target_type":" shot ",)"
      R"("target_selector":{"z":1,"a":{"y":2,"b":3}},"parameters":{"prompt":"brighter"}})";
  // The JSON is under 200 bytes, so with 100000 blanks the body stays below 131072.
  RevisionAnswer rs = Post("/preflight", spaced + std::string(100000, ' '));
  ASSERT_EQ(rs.status, 200) << rs.body;
  // The unknown "extra" is gone, while the empty "rerun_instances" is written as []: unlike a
  // readiness field's options, it is not left out when empty.
  EXPECT_EQ(
      rs.body,
      R"({"code":0,"data":{"preflight_id":"pf-1","workflow_instance_id":"wfi_1","intervention_id":"reshoot",)"
      R"("target":{"shot_id":"s2"},"parameters":{"prompt":"brighter"},)"
      R"("retained_instances":[{"id":"wfi_0","label":"Kept"}],"rerun_instances":[],)"
      R"("external_calls":[{"kind":"model","code":"video.gen","label":"Gen","charge_hint":"3 credits"}],)"
      R"("confirmation_policy":{"required":true,"prompt":"Sure?"},"current_active_revision_no":2},"msg":"ok"})"
      "\n");
  auto calls = cloud_.Requests("POST", CloudPath("/preflight"));
  ASSERT_EQ(calls.size(), 1u);
  // The padding after the body is gone and the selector's keys are sorted at both levels,
  // {"z":1,"a":{"y":2,"b":3}} becoming {"a":{"b":3,"y":2},"z":1}. The strings " reshoot" and "
  // shot " keep their blanks: trimming serves the check alone.
  EXPECT_EQ(calls[0].body,
            R"({"workflow_instance_id":"wfi_1","intervention_id":" reshoot","target_type":" shot ",)"
            R"("target_selector":{"a":{"b":3,"y":2},"z":1},"parameters":{"prompt":"brighter"}})");
  // The binding is stored under the id the cloud gave out, and it is what /start-candidate later
  // consults to learn the instance.
  auto bound = revisions().preflight("pf-1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->WorkflowInstanceID, "wfi_1");
  EXPECT_EQ(bound->UserID, "u1");

  // Lists the cloud leaves out are written null; an answer without an instance id is the
  // request's.
  cloud_.On("POST", CloudPath("/preflight"), Answer::Json(200, CloudOK(R"({"preflight_id":"pf-2"})")));
  rs = Post("/preflight", kPreflightBody);
  ASSERT_EQ(rs.status, 200) << rs.body;
  // The missing id is answered as an empty string, not filled in from the request. The
  // confirmation policy is written as an object even when absent, with required false and no
  // prompt.
  EXPECT_EQ(
      rs.body,
      R"({"code":0,"data":{"preflight_id":"pf-2","workflow_instance_id":"","intervention_id":"",)"
      R"("target":null,"parameters":null,"retained_instances":null,"rerun_instances":null,)"
      R"("external_calls":null,"confirmation_policy":{"required":false},"current_active_revision_no":0},"msg":"ok"})"
      "\n");
  EXPECT_TRUE(revisions().preflight("pf-2"));
}

TEST_F(LocalRevisionRoutes, APreflightAnswerThatIsNotTheRequestsBindsNothing) {
  Start();
  Insert("wfi_1");
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string msg;
  };
  // The first two answers decode and are refused for what they say: the wrong instance, or no id
  // to bind. HTTP 409 is a refusal even with code 0, and its status is kept; HTTP 200 with code
  // 40001 is one too, but has no error status to pass on and becomes 500. Valid JSON followed by
  // stray text counts as undecodable.
  const std::vector<Case> cases = {
      {"another instance",
       Answer::Json(200, CloudOK(R"({"preflight_id":"pf-x","workflow_instance_id":"wfi_2"})")), 400,
       "workflow_local_revision_preflight_result_invalid"},
      {"blank id", Answer::Json(200, CloudOK(R"({"preflight_id":" ","workflow_instance_id":"wfi_1"})")), 400,
       "workflow_local_revision_preflight_result_invalid"},
      {"refused, message trimmed", Answer::Json(409, R"({"code":0,"msg":"  local_revision_base_stale \n"})"),
       409, "local_revision_base_stale"},
      {"refused without a message", Answer::Json(200, R"({"code":40001,"msg":""})"), 500,
       "workflow_local_revision_cloud_rejected"},
      {"undecodable", Answer::Json(200, R"({"code":0,"msg":"ok","data":{"preflight_id":"pf-x"}} trailing)"),
       400, "workflow_local_revision_cloud_response_invalid"},
      {"over 2 MiB",
       Answer::Json(
           200, CloudOK(R"({"preflight_id":"pf-x","intervention_id":")" + std::string(2 << 20, 'x') + "\"}")),
       400, "workflow_local_revision_cloud_response_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.On("POST", CloudPath("/preflight"), c.answer);
    ExpectRefusal(Post("/preflight", kPreflightBody), c.status, c.msg);
    // "pf-x" appears in the first, fifth and sixth answers; a binding made before the answer was
    // fully checked would be found here.
    EXPECT_FALSE(revisions().preflight("pf-x"));
  }
  // A dropped connection is answered 500, whereas an answer that arrived but could not be used is
  // 400.
  cloud_.On("POST", CloudPath("/preflight"), Answer::Drop());
  RevisionAnswer rs = Post("/preflight", kPreflightBody);
  EXPECT_EQ(rs.status, 500) << rs.body;
  EXPECT_TRUE(rs.envelope.msg().starts_with("workflow_local_revision_cloud_unreachable:")) << rs.body;
}

// Follows an id from preflight to candidate: the preflight binds "pf-1" to an instance, and
// starting it hands that instance on to the new revision, because the cloud's revision does not
// name one.
TEST_F(LocalRevisionRoutes, AStartedCandidateIsBoundToItsPreflight) {
  Start();
  Insert("wfi_1");
  // "pf-1" is not bound yet, but these bodies fail on their blank or absent fields before any
  // binding is looked up.
  for (const char* body : {R"({"preflight_id":" ","confirmation_ref":"c1"})", R"({"preflight_id":"pf-1"})",
                           R"({"preflight_id":"pf-1","confirmation_ref":"\t"})"}) {
    SCOPED_TRACE(body);
    ExpectRefusal(Post("/start-candidate", body), 400, "workflow_local_revision_candidate_invalid");
  }
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":"c1","x":0})"), 400,
                "workflow_local_revision_request_invalid");
  // A preflight of another identity, and one whose instance is gone: no cloud call.
  revisions().bindPreflight("pf-other", {"ent", "u2", "wfi_1"});
  // The binding lists enterprise, user and instance. The user is "u1" as in the caller's identity,
  // so this entry shows that the enterprise is compared as well.
  revisions().bindPreflight("pf-foreign-ent", {"ent2", "u1", "wfi_1"});
  // The identity matches here and the instance is absent from the store, so the refusal changes
  // from preflight_not_found to workflow_not_found.
  revisions().bindPreflight("pf-gone", {"ent", "u1", "wfi_gone"});
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-other","confirmation_ref":"c1"})"), 400,
                "workflow_local_revision_preflight_not_found");
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-foreign-ent","confirmation_ref":"c1"})"), 400,
                "workflow_local_revision_preflight_not_found");
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-gone","confirmation_ref":"c1"})"), 404,
                "workflow_not_found");
  EXPECT_TRUE(cloud_.Requests().empty());

  // The answer names no instance, so "pf-1" is bound to the "wfi_1" of the request.
  cloud_.On("POST", CloudPath("/preflight"), Answer::Json(200, CloudOK(R"({"preflight_id":"pf-1"})")));
  ASSERT_EQ(Post("/preflight", kPreflightBody).status, 200);
  cloud_.On("POST", CloudPath("/candidates/start"), Answer::Json(201, CloudOK(CloudRevision("rev-1"))));
  RevisionAnswer rs = Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":" c1 "})");
  // A successful start is answered 202 with "accepted" whether the cloud said 201, as here, or
  // 200, as for "rev-2" below.
  ASSERT_EQ(rs.status, 202) << rs.body;
  EXPECT_EQ(rs.body, R"({"code":0,"data":)" + DesktopRevision("rev-1") + R"(,"msg":"accepted"})" + "\n");
  auto calls = cloud_.Requests("POST", CloudPath("/candidates/start"));
  ASSERT_EQ(calls.size(), 1u);
  // The confirmation must not be blank, but it is forwarded with its blanks, as the caller wrote
  // it.
  EXPECT_EQ(calls[0].body, R"({"preflight_id":"pf-1","confirmation_ref":" c1 "})");
  auto bound = revisions().revision("rev-1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->WorkflowInstanceID, "wfi_1");

  // The cloud judges a preflight the adapter has not seen; its revision has no instance.
  cloud_.On("POST", CloudPath("/candidates/start"), Answer::Json(200, CloudOK(CloudRevision("rev-2"))));
  rs = Post("/start-candidate", R"({"preflight_id":"pf-unseen","confirmation_ref":"c1"})");
  ASSERT_EQ(rs.status, 202) << rs.body;
  // The revision is bound to the caller all the same, so another user cannot decide on it; the
  // empty instance records that none is known.
  bound = revisions().revision("rev-2");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->EnterpriseCode, "ent");
  EXPECT_EQ(bound->UserID, "u1");
  EXPECT_EQ(bound->WorkflowInstanceID, "");

  // A started candidate without a revision id is refused and binds nothing.
  cloud_.On("POST", CloudPath("/candidates/start"), Answer::Json(200, CloudOK(R"({"revision_id":"  "})")));
  // The record decodes but its id is blank, hence result_invalid. The array below is not a
  // revision at all and fails earlier, as cloud_response_invalid.
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":"c1"})"), 400,
                "workflow_local_revision_result_invalid");
  EXPECT_FALSE(revisions().revision("  "));
  cloud_.On("POST", CloudPath("/candidates/start"), Answer::Json(200, CloudOK("[]")));
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":"c1"})"), 400,
                "workflow_local_revision_cloud_response_invalid");
}

TEST_F(LocalRevisionRoutes, ADecisionIsCheckedAndForwardedUntrimmed) {
  Start();
  Insert("wfi_1");
  // Each body breaks one rule: the decision is case-sensitive and from a fixed set, the
  // confirmation and revision id must not be blank, and the expected revision number starts at 1,
  // so 0 and -3 are both refused.
  const std::vector<std::string> invalid = {
      R"({"revision_id":"rev-1","decision":"Adopt","confirmation_ref":"c1","expected_active_revision_no":2})",
      R"({"revision_id":"rev-1","decision":"keep","confirmation_ref":"c1","expected_active_revision_no":2})",
      R"({"revision_id":"rev-1","decision":"adopt","confirmation_ref":" ","expected_active_revision_no":2})",
      R"({"revision_id":"rev-1","decision":"adopt","confirmation_ref":"c1","expected_active_revision_no":0})",
      R"({"revision_id":"rev-1","decision":"adopt","confirmation_ref":"c1","expected_active_revision_no":-3})",
      R"({"revision_id":"","decision":"adopt","confirmation_ref":"c1","expected_active_revision_no":2})",
  };
  for (const auto& body : invalid) {
    SCOPED_TRACE(body);
    ExpectRefusal(Post("/decision", body), 400, "workflow_local_revision_decision_invalid");
  }
  // The decision and confirmation are missing too, but 1.5 does not fit an integer member, so
  // decoding fails before those rules are reached.
  ExpectRefusal(Post("/decision", R"({"revision_id":"rev-1","expected_active_revision_no":1.5})"), 400,
                "workflow_local_revision_request_invalid");
  // Bound by hand to set up states the routes would not reach here: a revision of another user,
  // and one of the caller's whose instance is gone.
  revisions().bindRevision("rev-theirs", {"ent", "u9", "wfi_1"});
  revisions().bindRevision("rev-gone", {"ent", "u1", "wfi_gone"});
  ExpectRefusal(Post("/decision", R"({"revision_id":"rev-theirs","decision":"adopt","confirmation_ref":"c1",)"
                                  R"("expected_active_revision_no":2})"),
                400, "workflow_local_revision_not_found");
  ExpectRefusal(Post("/decision", R"({"revision_id":"rev-gone","decision":"adopt","confirmation_ref":"c1",)"
                                  R"("expected_active_revision_no":2})"),
                404, "workflow_not_found");
  EXPECT_TRUE(cloud_.Requests().empty());

  revisions().bindRevision("rev-1", {"ent", "u1", "wfi_1"});
  cloud_.On(
      "POST", CloudPath("/decision"),
      Answer::Json(200, CloudOK(R"({"revision_id":"rev-1","revision_execution_id":"rx-1","status":"adopted",)"
                                R"("preview_artifact":{"uri":"a://p"},"base_revision":3,"target":{},)"
                                R"("created_at":"2026-03-01T10:00:00+08:00"})")));
  // The members are already in the order the adapter writes them, so the forwarded body can be
  // compared with this very string. The decision passes the check with blanks around it and keeps
  // them.
  const std::string body =
      R"({"revision_id":"rev-1","decision":" reject_candidate ","confirmation_ref":"c1",)"
      R"("expected_active_revision_no":3})";
  RevisionAnswer rs = Post("/decision", body);
  ASSERT_EQ(rs.status, 200) << rs.body;
  // The time keeps its +08:00 offset instead of being turned into UTC, and the empty target stays
  // {}. The status is the cloud's, although the request asked to reject: the adapter does not
  // compare the two.
  EXPECT_EQ(rs.body,
            R"({"code":0,"data":{"revision_id":"rev-1","revision_execution_id":"rx-1","status":"adopted",)"
            R"("preview_artifact":{"uri":"a://p"},"base_revision":3,"target":{},)"
            R"("created_at":"2026-03-01T10:00:00+08:00"},"msg":"ok"})"
            "\n");
  auto calls = cloud_.Requests("POST", CloudPath("/decision"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, body);
  // The decision leaves the bindings as they were.
  EXPECT_EQ(revisions().revision("rev-1")->WorkflowInstanceID, "wfi_1");

  // A revision the adapter has not seen goes to the cloud, which refuses it here.
  cloud_.On("POST", CloudPath("/decision"),
            Answer::Json(404, R"({"code":404,"msg":"local_revision_not_found"})"));
  // The cloud's 404 reaches the caller as 400 with the cloud's message, unlike the 409 of the
  // preflight test, which keeps its status.
  ExpectRefusal(
      Post("/decision", R"({"revision_id":"rev-unseen","decision":"restore_prior","confirmation_ref":"c1",)"
                        R"("expected_active_revision_no":1})"),
      400, "local_revision_not_found");
  // Forwarding an unknown id must not create a binding when the cloud refuses it.
  EXPECT_FALSE(revisions().revision("rev-unseen"));
}

// With no cloud to judge them, unknown ids are refused locally, the reverse of what happens when
// one is configured. Instance and binding checks still come first; only requests that pass them
// learn that the upstream is not ready.
TEST_F(LocalRevisionRoutes, WithoutACloudTheUpstreamIsNotReady) {
  Start(/*cloud=*/false);
  Insert("wfi_1");
  Run("wfi_1", "production_orchestrate", 1, "ht-1");
  // The status is "upstream_not_ready" and not the "unavailable" used for a cloud that failed, so
  // a caller can tell a missing configuration from an outage.
  const std::string not_ready =
      R"({"ready":false,"status":"upstream_not_ready","code":"workflow_local_revision_upstream_not_ready"})";
  RevisionAnswer rs = Get("/readiness", "?workflow_instance_id=wfi_1");
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, R"({"code":0,"data":)" + not_ready + R"(,"msg":"ok"})" + "\n");
  // Readiness answers 200 with this object as its data; the other four routes answer 503 and wrap
  // the same object in data.readiness.
  const std::string refused = R"({"code":503,"data":{"readiness":)" + not_ready +
                              R"(},"msg":"workflow_local_revision_upstream_not_ready"})" + "\n";
  rs = Get("", "?workflow_instance_id=wfi_1");
  EXPECT_EQ(rs.status, 503);
  EXPECT_EQ(rs.body, refused);
  rs = Post("/preflight", kPreflightBody);
  EXPECT_EQ(rs.status, 503);
  EXPECT_EQ(rs.body, refused);
  // Ids the adapter has not seen are refused, not sent on.
  ExpectRefusal(Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":"c1"})"), 400,
                "workflow_local_revision_preflight_not_found");
  ExpectRefusal(Post("/decision", R"({"revision_id":"rev-1","decision":"adopt","confirmation_ref":"c1",)"
                                  R"("expected_active_revision_no":1})"),
                400, "workflow_local_revision_not_found");
  // A binding of this process reaches the upstream, which is not ready.
  revisions().bindPreflight("pf-1", {"ent", "u1", "wfi_1"});
  // The instance is empty, as after starting an unseen preflight. There is nothing to look up, so
  // the decision below gets to the upstream and is answered 503 instead of 404.
  revisions().bindRevision("rev-1", {"ent", "u1", ""});
  rs = Post("/start-candidate", R"({"preflight_id":"pf-1","confirmation_ref":"c1"})");
  EXPECT_EQ(rs.status, 503);
  EXPECT_EQ(rs.body, refused);
  rs = Post("/decision", R"({"revision_id":"rev-1","decision":"adopt","confirmation_ref":"c1",)"
                         R"("expected_active_revision_no":1})");
  EXPECT_EQ(rs.status, 503);
  EXPECT_EQ(rs.body, refused);
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(LocalRevisionRoutes, TheMethodIsCheckedBeforeTheToken) {
  Start();
  Insert("wfi_1");
  struct Case {
    std::string sub, wrong;
  };
  // The wrong method differs by route, and GET on /preflight shows that a method valid for a
  // neighbouring route is refused as well.
  for (const auto& c : std::vector<Case>{{"/readiness", "POST"},
                                         {"", "DELETE"},
                                         {"/preflight", "GET"},
                                         {"/start-candidate", "PUT"},
                                         {"/decision", "PUT"}}) {
    SCOPED_TRACE(c.sub);
    // Both rounds expect the same bytes. Were the token checked first, the round without it would
    // give 401.
    for (bool token : {false, true}) {
      RevisionAnswer rs = Call(c.wrong, std::string(kRoutes) + c.sub, "", token);
      EXPECT_EQ(rs.status, 405);
      EXPECT_EQ(rs.body, R"({"code":405,"msg":"method_not_allowed"})"
                         "\n");
    }
  }
  // The right method without the token meets the guard.
  ExpectRefusal(Call("GET", std::string(kRoutes) + "?workflow_instance_id=wfi_1", "", false), 401,
                "desktop_token_invalid");
  // "{}" is sent because it decodes; an empty or broken body would be refused with 400 before the
  // token is looked at.
  ExpectRefusal(Call("POST", std::string(kRoutes) + "/decision", "{}", false), 401, "desktop_token_invalid");
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The three POST routes decode their body before the guard: a body that does not decode
// answers 400 "workflow_local_revision_request_invalid" with or without the token, in the
// same bytes, while a body that decodes still meets the guard; nothing reaches the cloud.
TEST_F(LocalRevisionRoutes, ThePostRoutesDecodeTheirBodyBeforeTheGuard) {
  Start();
  Insert("wfi_1");
  const std::vector<std::string> routes = {"/preflight", "/start-candidate", "/decision"};
  struct Case {
    std::string name, body;
  };
  // The last body is "{}" and 131072 blanks, 131074 bytes in all: its JSON would decode, so
  // nothing but the length can cause the refusal.
  const std::vector<Case> undecodable = {
      {"a syntax error", R"({"preflight_id":)"},
      {"an unknown key", R"({"unknown_key":1})"},
      {"trailing data", "{} {}"},
      {"over 128 KiB", "{}" + std::string(131072, ' ')},
  };
  for (const std::string& sub : routes) {
    SCOPED_TRACE(sub);
    const std::string path = std::string(kRoutes) + sub;
    for (const Case& c : undecodable) {
      SCOPED_TRACE(c.name);
      const RevisionAnswer without = Call("POST", path, c.body, false);
      ExpectRefusal(without, 400, "workflow_local_revision_request_invalid");
      // The second call differs in the token alone; equal bytes mean that the answer does not
      // depend on it.
      EXPECT_EQ(without.body, Call("POST", path, c.body, true).body);
    }
    // "{}" lacks every required field, yet the answer is 401: the rules on fields come after the
    // guard, and decoding alone comes before it.
    ExpectRefusal(Call("POST", path, "{}", false), 401, "desktop_token_invalid");
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The answer decoder alone: statuses the cloud may use and what each envelope gives.
TEST(LocalRevisionAnswers, StatusCodeMessageAndData) {
  struct Case {
    int status;
    std::string body;
    bool want_data;
    std::string error;  // "" for success
  };
  // The pairs 199 and 200, 299 and 300 mark the edges of success; code 0 does not rescue a status
  // outside them. A null data counts as present, while an absent one passes only if want_data is
  // false, as the two 204 cases show. The code must be a number, so "0" in quotes is invalid. The
  // 500 with HTML fails in parsing, before its status is considered.
  const std::vector<Case> cases = {
      {200, R"({"code":0,"data":{"a":1}})", true, ""},
      {299, R"({"code":0,"data":null,"more":[1]})", true, ""},
      {204, R"({"code":0})", false, ""},
      {204, R"({"code":0})", true, "workflow_local_revision_cloud_response_invalid"},
      {300, R"({"code":0,"msg":"moved_elsewhere","data":{}})", true, "moved_elsewhere"},
      {199, R"({"code":0,"data":{}})", true, "workflow_local_revision_cloud_rejected"},
      {200, R"({"code":"0","data":{}})", true, "workflow_local_revision_cloud_response_invalid"},
      {200, R"([{"code":0}])", true, "workflow_local_revision_cloud_response_invalid"},
      {200, "", true, "workflow_local_revision_cloud_response_invalid"},
      {500, "<html>", true, "workflow_local_revision_cloud_response_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto got = decodeWorkflowLocalRevisionAnswer(c.status, c.body, c.want_data);
    if (c.error.empty()) {
      // The streamed message is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got) << got.error().text();
    } else {
      // An ASSERT, since error() on the next line may be read only when there is no value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter
