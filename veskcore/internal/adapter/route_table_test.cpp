#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string raw_query = {};
};

http::Response Serve(Server& s, const Call& c) {
  http::Request rq;
  rq.method = c.method;
  rq.path = c.path;
  rq.raw_path = c.path;
  rq.raw_query = c.raw_query;
  rq.target = c.path + (c.raw_query.empty() ? "" : "?" + c.raw_query);
  for (const auto& [k, v] : c.headers) rq.headers.Add(k, v);
  http::Response rs;
  s.Handler()(rq, rs);
  return rs;
}

std::shared_ptr<Server> MakeServer(std::string token, std::string enterprise = "", std::string user = "") {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  // Shared by the servers of this process and removed when it ends.
  static const base::testkit::TempDir runtime("route-table-runtime");
  cfg.RuntimeDir = runtime.path().string();
  cfg.Token = std::move(token);
  cfg.EnterpriseCode = std::move(enterprise);
  cfg.UserID = std::move(user);
  return NewServer(cfg);
}

constexpr const char* kTokenInvalid = R"({"code":401,"msg":"desktop_token_invalid"})"
                                      "\n";
constexpr const char* kMethodNotAllowed = R"({"code":405,"msg":"method_not_allowed"})"
                                          "\n";
constexpr const char* kUnavailable = R"({"code":503,"msg":"adapter_route_unavailable"})"
                                     "\n";

TEST(RouteTable, ReadyAnswersTheEnvelopeWithALineFeed) {
  auto s = MakeServer("secret");
  http::Response rs = Serve(*s, {.path = "/orvanta/v1/ready"});
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rs.body, "{\"code\":0,\"data\":{\"ready\":true},\"msg\":\"ok\"}\n");
}

TEST(RouteTable, OpenRoutesAcceptOnlyGet) {
  auto s = MakeServer("secret");
  for (const char* path : {"/orvanta/v1/ready", "/orvanta/v1/health"}) {
    for (const char* method : {"HEAD", "POST", "get", "PUT"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      http::Response rs = Serve(*s, {.method = method, .path = path});
      EXPECT_EQ(rs.status, 405);
      EXPECT_EQ(rs.body, kMethodNotAllowed);
    }
    EXPECT_EQ(Serve(*s, {.path = path}).status, 200) << path;
  }
}

TEST(RouteTable, PathsWithoutARouteAnswerPlainText404) {
  auto s = MakeServer("");
  for (const char* path :
       {"/", "/orvanta/v1/ready/", "/orvanta/v1/ready/x", "/orvanta/v1", "/ORVANTA/v1/ready",
        "/orvanta/v1/software-robot/catalog/", "/orvanta/v1/worker/status"}) {
    SCOPED_TRACE(path);
    http::Response rs = Serve(*s, {.path = path});
    EXPECT_EQ(rs.status, 404);
    EXPECT_EQ(rs.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rs.body, "404 page not found\n");
  }
}

TEST(RouteTable, NonCanonicalPathsRedirectToTheCleanedPath) {
  auto s = MakeServer("");
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"//orvanta/v1/ready", "", "/orvanta/v1/ready"},
      {"/orvanta/./v1/ready", "a=1&b=2", "/orvanta/v1/ready?a=1&b=2"},
      {"/orvanta/x/../v1/ready", "", "/orvanta/v1/ready"},
      {"/orvanta/v1//ready/", "", "/orvanta/v1/ready/"},
      {"/../orvanta/v1/ready", "", "/orvanta/v1/ready"},
      {"/a/..", "", "/"},
      {"/nothing//here", "", "/nothing/here"},
      {"/a b/./c", "", "/a%20b/c"},
      {"/x\r\nSet-Cookie: y/./z", "", "/x%0D%0ASet-Cookie:%20y/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response rs = Serve(*s, {.path = c.path, .raw_query = c.query});
    EXPECT_EQ(rs.status, 301);
    EXPECT_EQ(rs.headers.Get("Location"), c.location);
  }
}

TEST(RouteTable, TokenCheck) {
  auto s = MakeServer("s3cret");
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    bool admitted;
  } cases[] = {
      {"no token", {}, false},
      {"X-Vesk-Token", {{"X-Vesk-Token", "s3cret"}}, true},
      {"X-Vesk-Token any case, trimmed", {{"x-vesk-token", "  s3cret\t"}}, true},
      {"Bearer", {{"Authorization", "Bearer s3cret"}}, true},
      {"Authorization trimmed", {{"authorization", " Bearer s3cret "}}, true},
      {"bare token", {{"Authorization", "s3cret"}}, true},
      {"lower-case bearer", {{"Authorization", "bearer s3cret"}}, false},
      {"two blanks after Bearer", {{"Authorization", "Bearer  s3cret"}}, false},
      {"wrong X-Vesk-Token decides alone",
       {{"X-Vesk-Token", "nope"}, {"Authorization", "Bearer s3cret"}},
       false},
      {"blank X-Vesk-Token falls back", {{"X-Vesk-Token", "  "}, {"Authorization", "Bearer s3cret"}}, true},
      {"wrong token", {{"X-Vesk-Token", "s3cre"}}, false},
      {"token with suffix", {{"X-Vesk-Token", "s3cretx"}}, false},
      {"Bearer alone", {{"Authorization", "Bearer "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response rs =
        Serve(*s, {.method = "POST", .path = "/orvanta/v1/runtime/session/invalidate", .headers = c.headers});
    if (c.admitted) {
      // Admitted: with no authorization stored, invalidation has nothing to remove.
      EXPECT_EQ(rs.body, "{\"code\":0,\"msg\":\"authorization_projection_invalidated\"}\n");
    } else {
      EXPECT_EQ(rs.status, 401);
      EXPECT_EQ(rs.body, kTokenInvalid);
    }
  }
}

TEST(RouteTable, WithoutATokenEveryTokenRouteAdmits) {
  auto s = MakeServer("");
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"POST", "/orvanta/v1/runtime/policy"},
      {"PUT", "/orvanta/v1/runtime/policy"},
      {"POST", "/orvanta/v1/runtime/sync"},
      {"POST", "/orvanta/v1/runtime/session/invalidate"},
      {"POST", "/orvanta/v1/skills/invoke"},
      {"GET", "/orvanta/v1/tasks/status"},
      {"POST", "/orvanta/v1/applications/deployment"},
      {"POST", "/orvanta/v1/capabilities/resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response rs = Serve(*s, {.method = c.method, .path = c.path});
    std::string_view path = c.path;
    if (path == "/orvanta/v1/runtime/policy" || path == "/orvanta/v1/skills/invoke" ||
        path == "/orvanta/v1/tasks/status" || path == "/orvanta/v1/runtime/sync" ||
        path == "/orvanta/v1/runtime/session/invalidate" || path == "/orvanta/v1/applications/deployment" ||
        path == "/orvanta/v1/capabilities/resolve") {
      // Wired routes: admitted, then answered by their bodies.
      EXPECT_NE(rs.status, 401);
      EXPECT_NE(rs.status, 503);
      continue;
    }
    EXPECT_EQ(rs.status, 503);
    EXPECT_EQ(rs.body, kUnavailable);
  }
}

TEST(RouteTable, MethodIsCheckedBeforeTheToken) {
  auto s = MakeServer("s3cret");
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/orvanta/v1/runtime/sync"},
      {"HEAD", "/orvanta/v1/tasks/status"},
      {"GET", "/orvanta/v1/skills/invoke"},
      {"DELETE", "/orvanta/v1/runtime/policy"},
      {"GET", "/orvanta/v1/applications/deployment"},
      {"PUT", "/orvanta/v1/capabilities/resolve"},
      {"post", "/orvanta/v1/runtime/session/invalidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Response rs = Serve(*s, {.method = c.method, .path = c.path});
    EXPECT_EQ(rs.status, 405);
    EXPECT_EQ(rs.body, kMethodNotAllowed);
  }
}

TEST(RouteTable, WorkflowGuardRunsTokenThenIdentityThenMethod) {
  auto unbound = MakeServer("s3cret");
  auto bound = MakeServer("s3cret", " acme ", "u1");
  const std::pair<std::string, std::string> good{"X-Vesk-Token", "s3cret"};
  struct Case {
    const char* name;
    Server* server;
    const char* method;
    bool token;
    int status;
    std::string body;
  } cases[] = {
      {"wrong token on an unbound desktop", unbound.get(), "GET", false, 401, kTokenInvalid},
      {"wrong method and wrong token", bound.get(), "DELETE", false, 401, kTokenInvalid},
      {"unbound identity", unbound.get(), "GET", true, 409,
       "{\"code\":409,\"msg\":\"core_workflow_identity_not_bound\"}\n"},
      {"unbound identity, wrong method", unbound.get(), "DELETE", true, 409,
       "{\"code\":409,\"msg\":\"core_workflow_identity_not_bound\"}\n"},
      {"bound, wrong method", bound.get(), "PUT", true, 405, kMethodNotAllowed},
      {"bound, admitted", bound.get(), "GET", true, 200,
       "{\"code\":0,\"data\":{\"items\":[]},\"msg\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{.method = c.method, .path = "/orvanta/v1/workflow/instances"};
    if (c.token) call.headers.push_back(good);
    http::Response rs = Serve(*c.server, call);
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(rs.body, c.body);
  }
}

// A workflow host that answers only the detail route, recording the identity it got.
class DetailHost : public WorkflowHost {
 public:
  void Serve(WorkflowRoute route, const WorkflowIdentity& id, http::Request& rq,
             http::Response& rs) override {
    if (route != WorkflowRoute::kInstanceDetail) return WorkflowHost::Serve(route, id, rq, rs);
    seen = id.enterprise_code + "/" + id.user_id;
    rs.status = 200;
  }
  std::string seen;
};

// Applications declaring the given routes.
class RouteApps : public ApplicationRegistry {
 public:
  explicit RouteApps(std::vector<ApplicationRoute> routes) : routes_(std::move(routes)) {}
  std::vector<ApplicationRoute> Routes() const override { return routes_; }

 private:
  std::vector<ApplicationRoute> routes_;
};

TEST(RouteTable, WiredBodiesReceiveTheBoundIdentity) {
  auto s = MakeServer("", " acme ", " u1 ");
  auto host = std::make_shared<DetailHost>();
  s->services().workflow_host = host;
  const std::string& seen = host->seen;
  EXPECT_EQ(Serve(*s, {.path = "/orvanta/v1/workflow/instances/detail"}).status, 200);
  EXPECT_EQ(seen, "acme/u1");
}

TEST(RouteTable, RawRoutesAndApplicationRoutes) {
  auto s = MakeServer("s3cret");
  // The native-resource routes and /mcp answer methods and tokens in their own forms.
  EXPECT_EQ(Serve(*s, {.method = "DELETE", .path = "/mcp"}).body, "{\"error\":\"method_not_allowed\"}\n");
  EXPECT_EQ(Serve(*s, {.method = "PUT", .path = "/orvanta/v1/resources/native/readiness"}).body,
            "{\"schema\":\"veskcore.native_resource_readiness.v1\",\"ready\":false,"
            "\"error_code\":\"method_not_allowed\"}\n");
  s->services().applications = std::make_shared<RouteApps>(std::vector<ApplicationRoute>{
      {"/orvanta/v1/software-robot/catalog", [](http::Request&, http::Response& rs) { rs.status = 299; }},
      {"/orvanta/v1/ready", [](http::Request&, http::Response& rs) { rs.status = 298; }}});
  EXPECT_EQ(Serve(*s, {.path = "/orvanta/v1/software-robot/catalog"}).status, 299);
  EXPECT_EQ(Serve(*s, {.path = "/orvanta/v1/ready"}).status, 200);  // fixed routes come first
}

}  // namespace
}  // namespace veskcore::adapter

namespace veskcore::adapter {
namespace {

TEST(RoutePaths, QuickCheckAgreesWithCleaning) {
  for (const char* path : {"/", "/a", "/a/", "/a/b", "//", "/a//b", "/./a", "/a/.", "/a/..", "/a/../", "/..",
                           "/.a", "/a./b", "/...", "", "a", "/a/b//", "/a/./", "/orvanta/v1/ready"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IsCleanRequestPath(path), CleanRequestPath(path) == path);
  }
}

}  // namespace
}  // namespace veskcore::adapter
