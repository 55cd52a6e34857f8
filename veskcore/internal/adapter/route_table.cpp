// The route table: canonical-path redirect, exact path match, per-route admission.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/adapter/route_paths.h"
#include "veskcore/internal/adapter/server.h"

namespace veskcore::adapter {

namespace http = base::http;

namespace {

// What the table does before a route body runs.
http::Handler OpenGet(std::shared_ptr<Server> s, void (*body)(Server&, http::Request&, http::Response&)) {
  return [s, body](http::Request& rq, http::Response& rs) {
    if (rq.method != "GET") return writeMethodNotAllowed(rs);
    body(*s, rq, rs);
  };
}

http::Handler MethodThenToken(std::shared_ptr<Server> s, std::vector<std::string_view> methods,
                              RouteBody RouteHandlers::*member) {
  return [s, methods = std::move(methods), member](http::Request& rq, http::Response& rs) {
    bool allowed = false;
    for (auto m : methods) allowed = allowed || rq.method == m;
    if (!allowed) return writeMethodNotAllowed(rs);
    if (!s->authorized(rq)) return writeTokenInvalid(rs);
    const RouteBody& body = s->services().routes.*member;
    if (!body) return writeRouteUnavailable(rs);
    body(*s, rq, rs);
  };
}

http::Handler Raw(std::shared_ptr<Server> s, RouteBody RouteHandlers::*member) {
  return [s, member](http::Request& rq, http::Response& rs) {
    const RouteBody& body = s->services().routes.*member;
    if (!body) return writeRouteUnavailable(rs);
    body(*s, rq, rs);
  };
}

http::Handler Workflow(std::shared_ptr<Server> s, std::vector<std::string_view> methods,
                       WorkflowRouteBody RouteHandlers::*member) {
  return [s, methods = std::move(methods), member](http::Request& rq, http::Response& rs) {
    auto identity = s->requireWorkflowRequest(rq, rs);
    if (!identity) return;
    bool allowed = false;
    for (auto m : methods) allowed = allowed || rq.method == m;
    if (!allowed) return writeMethodNotAllowed(rs);
    const WorkflowRouteBody& body = s->services().routes.*member;
    if (!body) return writeRouteUnavailable(rs);
    body(*s, *identity, rq, rs);
  };
}

void ServeReady(Server&, http::Request&, http::Response& rs) {
  static const std::string kBody = R"({"code":0,"data":{"ready":true},"msg":"ok"})";
  writeJSONText(rs, 200, kBody);
}

void ServeHealth(Server& s, http::Request& rq, http::Response& rs) { writeJSON(rs, 200, s.Health(rq.context)); }

void Redirect(const http::Request& rq, http::Response& rs, const std::string& clean) {
  std::string location = EscapePath(clean);
  if (!rq.raw_query.empty()) location.append("?").append(rq.raw_query);
  rs.status = 301;
  rs.headers.Set("Location", location);
  if (rq.method == "GET" || rq.method == "HEAD") {
    rs.headers.Set("Content-Type", "text/html; charset=utf-8");
    rs.body = "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

http::Handler Server::Handler() {
  std::shared_ptr<Server> s = self_.lock();
  using R = RouteHandlers;
  auto table = std::make_shared<std::unordered_map<std::string, http::Handler>>();
  auto add = [&](std::string path, http::Handler h) { table->emplace(std::move(path), std::move(h)); };

  add("/orvanta/v1/ready", OpenGet(s, ServeReady));
  add("/orvanta/v1/health", OpenGet(s, ServeHealth));
  add("/orvanta/v1/runtime/policy", MethodThenToken(s, {"POST", "PUT"}, &R::runtime_policy));
  add("/orvanta/v1/runtime/sync", MethodThenToken(s, {"POST"}, &R::runtime_sync));
  add("/orvanta/v1/runtime/session/invalidate", MethodThenToken(s, {"POST"}, &R::runtime_session_invalidate));
  add("/orvanta/v1/skills/invoke", MethodThenToken(s, {"POST"}, &R::skills_invoke));
  add("/orvanta/v1/resources/native/invoke", Raw(s, &R::native_resource_invoke));
  add("/orvanta/v1/resources/native/readiness", Raw(s, &R::native_resource_readiness));
  add("/orvanta/v1/tasks/status", MethodThenToken(s, {"GET"}, &R::tasks_status));
  add("/mcp", Raw(s, &R::mcp));
  add("/orvanta/v1/applications/deployment", MethodThenToken(s, {"POST", "PUT"}, &R::applications_deployment));
  add("/orvanta/v1/capabilities/resolve", MethodThenToken(s, {"POST"}, &R::capabilities_resolve));
  add("/orvanta/v1/workflow/instances", Workflow(s, {"GET", "POST"}, &R::workflow_instances));
  add("/orvanta/v1/workflow/instances/start-receipt", Workflow(s, {"GET"}, &R::workflow_start_receipt));
  add("/orvanta/v1/workflow/instances/detail", Workflow(s, {"GET"}, &R::workflow_instance_detail));
  add("/orvanta/v1/workflow/instances/runtime", Workflow(s, {"GET"}, &R::workflow_instance_runtime));
  add("/orvanta/v1/workflow/instances/real-joint-acceptances",
      Workflow(s, {"GET"}, &R::workflow_real_joint_acceptances));
  add("/orvanta/v1/workflow/instances/events", Workflow(s, {"GET"}, &R::workflow_instance_events));
  add("/orvanta/v1/workflow/instances/control", Workflow(s, {"POST"}, &R::workflow_instance_control));
  add("/orvanta/v1/workflow/local-revisions/readiness",
      Workflow(s, {"GET"}, &R::workflow_local_revision_readiness));
  add("/orvanta/v1/workflow/local-revisions", Workflow(s, {"GET"}, &R::workflow_local_revisions));
  add("/orvanta/v1/workflow/local-revisions/preflight",
      Workflow(s, {"POST"}, &R::workflow_local_revision_preflight));
  add("/orvanta/v1/workflow/local-revisions/start-candidate",
      Workflow(s, {"POST"}, &R::workflow_local_revision_start_candidate));
  add("/orvanta/v1/workflow/local-revisions/decision", Workflow(s, {"POST"}, &R::workflow_local_revision_decision));
  add("/orvanta/v1/workflow/interactions/complete", Workflow(s, {"POST"}, &R::workflow_interaction_complete));
  add("/orvanta/v1/video/production/progress", Workflow(s, {"GET"}, &R::video_production_progress));
  add("/orvanta/v1/video/production/shot-sequence", Workflow(s, {"GET", "POST"}, &R::video_shot_sequence));
  // Application routes come after the fixed ones; a path already taken stays with the
  // first registration.
  for (const auto& route : services_.application_routes) add(route.path, route.handler);

  return [table](http::Request& rq, http::Response& rs) {
    if (!IsCleanRequestPath(rq.path)) {
      std::string clean = CleanRequestPath(rq.path);
      if (clean != rq.path) return Redirect(rq, rs, clean);
    }
    auto it = table->find(rq.path);
    if (it == table->end()) return writeNotFound(rs);
    it->second(rq, rs);
  };
}

}  // namespace veskcore::adapter
