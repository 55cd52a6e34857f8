/*
 * Drives the service's grant issue and binding through a test rig whose clock the tests move by
 * hand. Web grants are issued over HTTP, then handed to bindSoftwareRobotWebGrant, which checks
 * them against the tool, user and run instance and writes the approved values into the caller's
 * arguments in place. Run grants are filed directly and bound by bindSoftwareRobotRunGrant in the
 * same way. The order of calls inside a test matters, because a successful binding uses up a grant
 * while a refusal must leave it usable, and later steps rely on both.
 */
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::ObjectOf;
using testing::SealedDefinition;
using testing::ServiceRig;

// Success becomes the empty string, so one string comparison covers both outcomes and a failed
// check prints the error text that came back.
std::string errText(const base::Status& st) { return st ? std::string() : st.error().text(); }

// Goes through ServeHTTP and not straight to the handler, so path matching and the desktop token
// check are exercised too. Passing false for the token leaves the header out altogether, which is
// how the 401 case is made.
base::http::Response serveGrantRoute(Service& svc, std::string method, std::string body, bool token = true) {
  base::http::Request rq;
  rq.method = std::move(method);
  rq.path = "/orvanta/v1/software-robot/web-authoring/grant";
  rq.body = std::move(body);
  if (token) rq.headers.Set("X-Desktop-Token", "tok");
  base::http::Response rs;
  svc.ServeHTTP(rs, rq);
  return rs;
}

// Issues a web grant through the route and returns its "data".
json::Object issueWebGrant(Service& svc, bool allow_commit) {
  auto rs =
      serveGrantRoute(svc, "POST",
                      std::string(R"({"target_origin":"https://erp.example.test/app","start_url":)"
                                  R"("https://erp.example.test/app/list?q=1","control_authorized":true,)"
                                  R"("allow_scoped_commit":)") +
                          (allow_commit ? "true}" : "false}"));
  // EXPECT is used because googletest's ASSERT macros need a function that returns void. On a
  // failure the helper carries on and may return an empty object.
  EXPECT_EQ(rs.status, 200) << rs.body;
  auto env = ObjectOf(rs.body);
  const auto* data = env.FindObject("data");
  // The pointer leads into the local envelope, so the object is copied out before that envelope is
  // destroyed.
  return data ? *data : json::Object{};
}

TEST(CoreApplicationRoutes, TableIsExactAndUnservedRoutesAnswerUnavailable) {
  ServiceRig rig;
  auto routes = rig.svc->HTTPRoutes();
  // The table's size and order are part of what is checked: adding, removing or moving a route
  // means changing the numbers and indexes here.
  ASSERT_EQ(routes.size(), 16u);
  EXPECT_EQ(routes[3], "/orvanta/v1/software-robot/run/grant");
  // Overwriting an entry of the returned vector must not show up in the next call, which proves
  // that callers get a copy and not the shared table.
  routes[0] = "/changed";
  EXPECT_EQ(rig.svc->HTTPRoutes()[0], "/orvanta/v1/software-robot/windows");
  EXPECT_EQ(rig.svc->Tools().size(), 13u);

  struct Case {
    std::string path;
    bool token;
    int status;
    std::string body;
  };
  // A trailing slash or a capital letter is enough to miss the table and get the plain-text 404,
  // even with a token. The listed path without a token gets 401 as JSON. The last case sends an
  // empty body, which the MCP route reports as a JSON-RPC parse error with HTTP status 400.
  const Case cases[] = {
      {"/orvanta/v1/software-robot/run/grant/", true, 404, "404 page not found\n"},
      {"/orvanta/v1/software-robot/Run/grant", true, 404, "404 page not found\n"},
      {"/orvanta/v1/software-robot/run/grant", false, 401,
       "{\"code\":401,\"msg\":\"desktop_token_invalid\"}\n"},
      {"/orvanta/v1/software-robot/mcp", true, 400,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse_error\"}}\n"},
  };
  for (const auto& c : cases) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = c.path;
    if (c.token) rq.headers.Set("X-Desktop-Token", "tok");
    base::http::Response rs;
    rig.svc->ServeHTTP(rs, rq);
    EXPECT_EQ(rs.status, c.status) << c.path;
    EXPECT_EQ(rs.body, c.body) << c.path;
  }
}

TEST(CoreApplicationRoutes, WriteJSONEscapesMarkup) {
  base::http::Response rs;
  writeJSON(rs, 400, json::Object{{"code", 4002}, {"msg", "a<b>&c"}});
  EXPECT_EQ(rs.body, "{\"code\":4002,\"msg\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
}

TEST(CoreApplicationWebScope, CanonicalScopeTable) {
  struct Case {
    std::string origin, start, want_origin, want_start, err;
  };
  // An accepted origin is trimmed, its scheme is put in lower case, and path, query and fragment
  // are dropped, while an explicit port such as 8080 stays. The start URL must then match in
  // scheme, host and port: 444 against the default port, http against https, and a host in
  // capitals are all out of scope. User details are refused in either URL, and so are an origin
  // without a host and one without a scheme.
  const Case cases[] = {
      {" https://erp.example.test/app/x?y#z ", "https://erp.example.test/a?b=1", "https://erp.example.test",
       "https://erp.example.test/a?b=1", ""},
      {"HTTP://erp.example.test:8080", "http://erp.example.test:8080/", "http://erp.example.test:8080",
       "http://erp.example.test:8080/", ""},
      {"https://erp.example.test", "https://erp.example.test:444/", "", "",
       "software_robot_web_start_url_out_of_scope"},
      {"https://erp.example.test", "http://erp.example.test/", "", "",
       "software_robot_web_start_url_out_of_scope"},
      {"https://erp.example.test", "https://u:p@erp.example.test/", "", "",
       "software_robot_web_start_url_out_of_scope"},
      {"https://erp.example.test", "https://ERP.example.test/", "", "",
       "software_robot_web_start_url_out_of_scope"},
      {"https://erp.example.test", "", "", "", "software_robot_web_start_url_out_of_scope"},
      {"ftp://erp.example.test", "ftp://erp.example.test/", "", "", "software_robot_web_origin_invalid"},
      {"https://u@erp.example.test", "https://erp.example.test/", "", "",
       "software_robot_web_origin_invalid"},
      {"https://", "https:///", "", "", "software_robot_web_origin_invalid"},
      {"erp.example.test", "erp.example.test", "", "", "software_robot_web_origin_invalid"},
  };
  for (const auto& c : cases) {
    auto got = canonicalWebScope(c.origin, c.start);
    // An empty err marks a row that must succeed; the two want fields are read just for those
    // rows.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.origin << " " << got.error().text();
      EXPECT_EQ(got->origin, c.want_origin);
      EXPECT_EQ(got->start_url, c.want_start);
    } else {
      ASSERT_FALSE(got.has_value()) << c.origin << " " << c.start;
      EXPECT_EQ(got.error().text(), c.err) << c.origin << " " << c.start;
    }
  }
  const std::string id = newWebGrantID("target");
  // The prefix has 18 characters and the part after it 48, so an id is 66 long. The inequality
  // below shows that the same kind gives a different id on a second call.
  EXPECT_EQ(id.size(), std::string("lunari-web-target-").size() + 48);
  EXPECT_TRUE(id.starts_with("lunari-web-target-"));
  EXPECT_NE(id, newWebGrantID("target"));
}

TEST(CoreApplicationWebGrant, RouteRefusalsAndIssue) {
  ServiceRig rig;
  struct Case {
    std::string method, body;
    bool token;
    int status;
    std::string msg;
  };
  // The rows differ in how far a request gets. The string "true" does not count as the boolean
  // true for control_authorized, and the ftp row has a valid authorization, so its error comes
  // from the scope check instead. The last row puts 71,680 spaces in front of the object.
  const Case cases[] = {
      {"GET", "", true, 405, "method_not_allowed"},
      {"POST", "{}", false, 401, "desktop_token_invalid"},
      {"POST", "not json", true, 400, "software_robot_web_authorization_invalid"},
      {"POST",
       R"({"target_origin":"https://a.test","start_url":"https://a.test/","control_authorized":"true"})",
       true, 400, "software_robot_web_authorization_invalid"},
      {"POST", R"({"target_origin":"ftp://a.test","start_url":"ftp://a.test/","control_authorized":true})",
       true, 400, "software_robot_web_origin_invalid"},
      {"POST", std::string(70 * 1024, ' ') + "{}", true, 400, "software_robot_web_authorization_invalid"},
  };
  for (const auto& c : cases) {
    auto rs = serveGrantRoute(*rig.svc, c.method, c.body, c.token);
    EXPECT_EQ(rs.status, c.status) << c.method << " " << c.msg;
    auto env = ObjectOf(rs.body);
    // FindString returns a pointer that is null when the key is absent, so a reply without msg
    // fails the comparison instead of crashing the test.
    EXPECT_EQ(env.FindString("msg") ? *env.FindString("msg") : "", c.msg);
  }
  // A refused request must leave nothing behind, and the count of 2 further down depends on
  // starting from zero here.
  EXPECT_EQ(rig.svc->grantCounts().web, 0u);

  auto data = issueWebGrant(*rig.svc, false);
  EXPECT_EQ(*data.FindString("target_origin"), "https://erp.example.test");
  EXPECT_EQ(*data.FindString("start_url"), "https://erp.example.test/app/list?q=1");
  EXPECT_EQ(*data.FindString("side_effect_policy"), "stop_before_commit");
  EXPECT_EQ(*data.FindString("side_effect_grant_id"), "");
  // The expiry can be compared as an exact string because the service takes its time from the
  // rig's clock and not from the machine's.
  EXPECT_EQ(*data.FindString("expires_at"), "2026-01-01T00:30:00Z");
  EXPECT_TRUE(data.FindString("target_grant_id")->starts_with("lunari-web-target-"));
  EXPECT_TRUE(data.FindString("replay_grant_id")->starts_with("lunari-web-replay-"));
  // One issue files two entries, which fits the separate target and replay ids in the reply.
  // Anyone changing what is filed must also revisit the count in the expiry test.
  EXPECT_EQ(rig.svc->grantCounts().web, 2u);
  auto commit = issueWebGrant(*rig.svc, true);
  EXPECT_EQ(*commit.FindString("side_effect_policy"), "allow_scoped_commit");
  EXPECT_TRUE(commit.FindString("side_effect_grant_id")->starts_with("lunari-web-commit-"));
}

TEST(CoreApplicationWebGrant, AuthoringOnceThenThreeReplaysThenRefusal) {
  ServiceRig rig;
  auto data = issueWebGrant(*rig.svc, false);
  const std::string target = *data.FindString("target_grant_id");
  const std::string replay = *data.FindString("replay_grant_id");

  // A replay grant is refused until its authoring grant has been bound. The same id succeeds later
  // in this test, so this early attempt must not spoil it.
  json::Object early{{"replay_grant_id", replay}};
  EXPECT_EQ(
      errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_replay_test", early, "ent", "u1", "wf-1")),
      "software_robot_web_replay_grant_invalid");

  // The arguments are awkward on purpose: the grant id has spaces around it, and
  // demonstration_parameters is a string where an object is expected. Binding has to trim the
  // first and replace the second.
  const auto authorArgs = [&](std::string origin) {
    return json::Object{{"target_grant_id", " " + target + " "},
                        {"target_origin", std::move(origin)},
                        {"side_effect_policy", "stop_before_commit"},
                        {"side_effect_grant_id", ""},
                        {"demonstration_parameters", "not an object"}};
  };
  // The next three attempts each change one thing: the origin, the side-effect policy, then the
  // user. They run before the successful binding so that its success also proves that none of them
  // used up the grant.
  auto wrong_origin = authorArgs("https://other.test");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_author", wrong_origin, "ent",
                                                       "u1", "wf-1")),
            "software_robot_web_grant_invalid");
  auto wrong_policy = authorArgs("https://erp.example.test/");
  wrong_policy.Set("side_effect_policy", "allow_scoped_commit");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_author", wrong_policy, "ent",
                                                       "u1", "wf-1")),
            "software_robot_web_side_effect_grant_invalid");
  auto other_user = authorArgs("https://erp.example.test");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_author", other_user, "ent", "u2",
                                                       "wf-1")),
            "software_robot_web_grant_invalid");

  // Two trailing slashes are still accepted as the granted origin, and the arguments are rewritten
  // to the canonical form without them.
  auto author = authorArgs("https://erp.example.test//");
  ASSERT_EQ(
      errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_author", author, "ent", "u1", "wf-1")),
      "");
  EXPECT_EQ(author.FindBool("authorization_verified"), std::optional<bool>(true));
  EXPECT_EQ(*author.FindString("target_origin"), "https://erp.example.test");
  // The string passed as demonstration_parameters has become an object that holds the start URL
  // from the grant, which the caller did not send.
  EXPECT_EQ(*author.FindObject("demonstration_parameters")->FindString("start_url"),
            "https://erp.example.test/app/list?q=1");
  // A second authoring attempt gets its own error code, so a caller can tell a spent grant from
  // one that is unknown or does not match.
  auto again = authorArgs("https://erp.example.test");
  EXPECT_EQ(
      errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_author", again, "ent", "u1", "wf-1")),
      "software_robot_web_authoring_grant_already_bound");

  // Authoring was bound under wf-1, so a replay from wf-2 is refused. This refusal does not count
  // as a use, since three replays still succeed after it.
  json::Object other_instance{{"replay_grant_id", replay}};
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_replay_acceptance", other_instance,
                                                       "ent", "u1", "wf-2")),
            "software_robot_web_replay_grant_invalid");
  for (int i = 0; i < 3; ++i) {
    // Fresh arguments are built on each pass because binding writes into them. The extra keep
    // entry shows that the grant's values are merged into replay_parameters and do not replace the
    // object.
    json::Object args{{"replay_grant_id", replay}, {"replay_parameters", json::Object{{"keep", 1}}}};
    ASSERT_EQ(
        errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_replay_test", args, "ent", "u1", "wf-1")),
        "")
        << i;
    EXPECT_EQ(args.FindBool("web_replay_authorization_verified"), std::optional<bool>(true));
    EXPECT_EQ(*args.FindString("side_effect_policy"), "stop_before_commit");
    const auto* rp = args.FindObject("replay_parameters");
    EXPECT_EQ(*rp->FindString("target_origin"), "https://erp.example.test");
    EXPECT_TRUE(rp->Contains("keep"));
  }
  // Uses 1, 2 and 3 succeeded in the loop, so this fourth one finds the replay grant exhausted and
  // gets the same error as a replay that was never allowed.
  json::Object fourth{{"replay_grant_id", replay}};
  EXPECT_EQ(
      errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_replay_test", fourth, "ent", "u1", "wf-1")),
      "software_robot_web_replay_grant_invalid");
  // A refused binding must not leave the verified marker in the arguments, because later code
  // could take the marker for an approval.
  EXPECT_FALSE(fourth.Contains("web_replay_authorization_verified"));
}

TEST(CoreApplicationWebGrant, ExplorationAndExpiryToTheSecond) {
  ServiceRig rig;
  auto commit = issueWebGrant(*rig.svc, true);
  // Exploration does not accept a grant that allows a scoped commit, even when user and enterprise
  // match. The plain grant issued next is accepted by the same tool.
  json::Object explore_commit{{"target_grant_id", *commit.FindString("target_grant_id")}};
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_explore_system", explore_commit,
                                                       "ent", "u1", "wf-1")),
            "software_robot_web_exploration_grant_invalid");

  auto plain = issueWebGrant(*rig.svc, false);
  // The clock now stands exactly on the expiry time, and that last second still counts as valid. A
  // comparison that also refused equality would break the binding below.
  rig.clock.Advance(kGrantLifetime);
  json::Object at_expiry{{"target_grant_id", *plain.FindString("target_grant_id")}};
  ASSERT_EQ(errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_codex_explore_system", at_expiry,
                                                       "ent", "u1", "wf-1")),
            "");
  EXPECT_EQ(*at_expiry.FindString("start_url"), "https://erp.example.test/app/list?q=1");
  rig.clock.Advance(std::chrono::seconds(1));
  // This replay grant was also never authored, yet the error is the general grant error and not
  // the replay one used elsewhere, so expiry is reported ahead of the replay rules.
  json::Object late{{"replay_grant_id", *plain.FindString("replay_grant_id")}};
  EXPECT_EQ(
      errText(rig.svc->bindSoftwareRobotWebGrant("software_robot_replay_test", late, "ent", "u1", "wf-1")),
      "software_robot_web_grant_invalid");
  // Filing a new grant drops the expired ones; the live two stay.
  (void)issueWebGrant(*rig.svc, false);
  // The two earlier issues had filed four entries, all expired by now. Without the clean-up the
  // count would be 6.
  EXPECT_EQ(rig.svc->grantCounts().web, 2u);
}

TEST(CoreApplicationRunGrant, DefinitionRefTable) {
  struct Case {
    std::string text, robot;
    int64_t version;
  };
  // The prefix is optional and outer spaces are trimmed. The split is at the last "@", so "a@b@+7"
  // gives robot "a@b" and version 7, with the plus sign allowed. Zero, negative, empty and
  // trailing-letter versions are refused, as is the 20-digit one, which does not fit in int64_t.
  const Case cases[] = {
      {"software-robot://desk.robot@2", "desk.robot", 2},
      {" desk.robot@2 ", "desk.robot", 2},
      {"a@b@+7", "a@b", 7},
      {"software-robot://@1", "", 0},
      {"desk.robot@0", "", 0},
      {"desk.robot@-3", "", 0},
      {"desk.robot@", "", 0},
      {"desk.robot", "", 0},
      {"desk.robot@1x", "", 0},
      {"desk.robot@99999999999999999999", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseSoftwareRobotDefinitionRef(c.text);
    // Version 0 in a row stands for an expected refusal. This works because no valid reference has
    // a version below 1.
    if (c.version > 0) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->robot_id, c.robot);
      EXPECT_EQ(got->version, c.version);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().text(), "software_robot_definition_ref_invalid");
    }
  }
}

TEST(CoreApplicationRunGrant, BinderTable) {
  ServiceRig rig;
  rig.Install(SealedDefinition(testing::kDeskRobot));
  rig.Install(SealedDefinition(testing::kDeskRobot, "web.robot", 1, "web"));
  // Besides the operation and the grant id, the caller sends an origin, a window handle and
  // authorized actions of its own. The checks after a successful binding show which of these are
  // replaced or removed.
  const auto execArgs = [](std::string ref, std::string grant, std::string op) {
    return json::Object{
        {"definition_ref", std::move(ref)},
        {"parameters", json::Object{{"operation_id", std::move(op)},
                                    {"execution_grant_id", std::move(grant)},
                                    {"target_origin", "https://evil.test"},
                                    {"native_window", 999},
                                    {"authorized_actions", json::Object{{"delete_row", true}}}}}};
  };
  auto g = rig.RunGrant("g-win", "desk.robot", 2, "windows");
  rig.svc->fileRunGrant(g);
  // The copies differ from the good grant in their id and one more field, so a refusal can be
  // pinned on the user or on the version alone.
  auto other_user = g;
  other_user.GrantID = "g-user";
  other_user.UserID = "u2";
  rig.svc->fileRunGrant(other_user);
  auto other_version = g;
  other_version.GrantID = "g-version";
  other_version.Version = 3;
  rig.svc->fileRunGrant(other_version);

  struct Case {
    std::string name;
    json::Object args;
    std::string err;
  };
  // Most rows name the good grant g-win, so their errors come from the reference, the parameters,
  // the operation or the definition. A blank operation id counts as missing, while an unknown one
  // is reported as invalid.
  std::vector<Case> cases;
  cases.push_back(
      {"bad ref", execArgs("desk.robot@0", "g-win", "press"), "software_robot_definition_ref_invalid"});
  cases.push_back({"no params", json::Object{{"definition_ref", "desk.robot@2"}},
                   "software_robot_run_parameters_required"});
  cases.push_back({"no op", execArgs("desk.robot@2", "g-win", "  "), "software_robot_operation_id_required"});
  cases.push_back(
      {"not installed", execArgs("desk.robot@9", "g-win", "press"), "software_robot_definition_not_ready"});
  cases.push_back(
      {"bad op", execArgs("desk.robot@2", "g-win", "nope"), "software_robot_operation_id_invalid"});
  cases.push_back(
      {"other user", execArgs("desk.robot@2", "g-user", "press"), "software_robot_run_grant_invalid"});
  cases.push_back(
      {"other version", execArgs("desk.robot@2", "g-version", "press"), "software_robot_run_grant_invalid"});
  cases.push_back(
      {"unknown grant", execArgs("desk.robot@2", "g-none", "press"), "software_robot_run_grant_invalid"});
  // The loop variable is not const because the binder takes the arguments by reference and may
  // write to them.
  for (auto& c : cases) {
    EXPECT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(c.args, "ent", "u1", "run-1")), c.err) << c.name;
  }
  // None of the refusals used the grant: it binds once now, then never again.
  auto ok = execArgs("software-robot://desk.robot@2", " g-win ", " press ");
  ASSERT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(ok, "ent", "u1", "run-1")), "");
  const auto& p = *ok.FindObject("parameters");
  EXPECT_EQ(*p.FindString("operation_id"), "press");
  // The caller sent 999 as the window, and the value after binding is 0x1234, so the caller's
  // number has been overridden. The process id and the receipt were not sent at all.
  EXPECT_EQ(p.FindNumber("native_window")->AsUint64(), std::optional<uint64_t>(0x1234));
  EXPECT_EQ(p.FindNumber("expected_process_id")->AsUint64(), std::optional<uint64_t>(77));
  EXPECT_EQ(*p.FindString("authorization_receipt"), "software-robot-run-consent:abc");
  // A grant without scoped commit never carries the caller's authorised actions or origin.
  EXPECT_FALSE(p.Contains("authorized_actions"));
  EXPECT_FALSE(p.Contains("target_origin"));
  // The same valid request fails the second time: a run grant is good for one binding, unlike a
  // web replay grant with its three uses.
  auto twice = execArgs("desk.robot@2", "g-win", "press");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(twice, "ent", "u1", "run-1")),
            "software_robot_run_grant_invalid");

  auto commit = rig.RunGrant("g-commit", "desk.robot", 2, "windows");
  commit.AllowScopedCommit = true;
  rig.svc->fileRunGrant(commit);
  auto with_commit = execArgs("desk.robot@2", "g-commit", "fill");
  ASSERT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(with_commit, "ent", "u1", "run-2")), "");
  // The caller sent delete_row alone, and fill_field is there as well after binding, so the set is
  // not a plain echo of the request. Such actions appear here because the grant allows a scoped
  // commit.
  EXPECT_EQ(*with_commit.FindObject("parameters")->FindObject("authorized_actions"),
            (json::Object{{"delete_row", true}, {"fill_field", true}}));

  auto web = rig.RunGrant("g-web", "web.robot", 1, "web");
  web.SideEffectGrantID = "lunari-run-commit-x";
  rig.svc->fileRunGrant(web);
  auto web_args = execArgs("web.robot@1", "g-web", "fill");
  ASSERT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(web_args, "ent", "u1", "run-3")), "");
  const auto& wp = *web_args.FindObject("parameters");
  EXPECT_EQ(*wp.FindString("target_origin"), "https://erp.example.test");
  EXPECT_EQ(*wp.FindString("target_grant_id"), "g-web");
  EXPECT_EQ(*wp.FindString("side_effect_grant_id"), "lunari-run-commit-x");
  EXPECT_FALSE(wp.Contains("native_window"));
  EXPECT_FALSE(wp.Contains("authorized_actions"));
}

TEST(CoreApplicationRunGrant, ExpiryToTheSecondAndInvalidation) {
  ServiceRig rig;
  rig.Install(SealedDefinition(testing::kDeskRobot));
  const auto args = [](std::string grant) {
    return json::Object{
        {"definition_ref", "desk.robot@2"},
        {"parameters", json::Object{{"operation_id", "press"}, {"execution_grant_id", grant}}}};
  };
  // Two grants are filed at the same moment because a binding uses one up: the first is tried
  // exactly at expiry and the second one second later.
  rig.svc->fileRunGrant(rig.RunGrant("g-edge", "desk.robot", 2, "windows"));
  rig.svc->fileRunGrant(rig.RunGrant("g-late", "desk.robot", 2, "windows"));
  rig.clock.Advance(kGrantLifetime);
  auto edge = args("g-edge");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(edge, "ent", "u1", "r")), "");
  rig.clock.Advance(std::chrono::seconds(1));
  auto late = args("g-late");
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(late, "ent", "u1", "r")),
            "software_robot_run_grant_invalid");
  // Filing drops the expired grants; an invalidation drops the rest.
  rig.svc->fileRunGrant(rig.RunGrant("g-invalidated", "desk.robot", 2, "windows"));
  // Filing has cleared out g-late, so the new grant alone is left. This also makes sure there is
  // something for the invalidation to remove.
  EXPECT_EQ(rig.svc->grantCounts().run, 1u);
  rig.svc->InvalidateAuthorization(base::Context::Background());
  auto after = args("g-invalidated");
  // A grant removed by invalidation gives the same error as an unknown or expired one, although
  // its lifetime has not run out.
  EXPECT_EQ(errText(rig.svc->bindSoftwareRobotRunGrant(after, "ent", "u1", "r")),
            "software_robot_run_grant_invalid");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
