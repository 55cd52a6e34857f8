// The route table: canonical-path redirect, exact path match, per-route admission.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/adapter/invoke.h"
#include "veskcore/internal/adapter/route_paths.h"
#include "veskcore/internal/adapter/server.h"

namespace veskcore::adapter {

namespace http = base::http;

namespace {

using Body = std::function<void(Server&, http::Request&, http::Response&)>;

bool MethodIn(const http::Request& rq, const std::vector<std::string_view>& methods) {
  for (auto m : methods)
    if (rq.method == m) return true;
  return false;
}

// What the table does before a route body runs.
http::Handler OpenGet(std::shared_ptr<Server> s, void (*body)(Server&, http::Request&, http::Response&)) {
  return [s, body](http::Request& rq, http::Response& rs) {
    if (rq.method != "GET") return writeMethodNotAllowed(rs);
    body(*s, rq, rs);
  };
}

http::Handler MethodThenToken(std::shared_ptr<Server> s, std::vector<std::string_view> methods, Body body) {
  return [s, methods = std::move(methods), body = std::move(body)](http::Request& rq, http::Response& rs) {
    if (!MethodIn(rq, methods)) return writeMethodNotAllowed(rs);
    if (!s->authorized(rq)) return writeTokenInvalid(rs);
    body(*s, rq, rs);
  };
}

// The route answers method and token in its own form.
http::Handler Raw(std::shared_ptr<Server> s, Body body) {
  return [s, body = std::move(body)](http::Request& rq, http::Response& rs) { body(*s, rq, rs); };
}

http::Handler Workflow(std::shared_ptr<Server> s, std::vector<std::string_view> methods,
                       WorkflowRoute route) {
  return [s, methods = std::move(methods), route](http::Request& rq, http::Response& rs) {
    auto identity = s->requireWorkflowRequest(rq, rs);
    if (!identity) return;
    if (!MethodIn(rq, methods)) return writeMethodNotAllowed(rs);
    s->services().workflow_host->Serve(route, *identity, rq, rs);
  };
}

void ServeReady(Server&, http::Request&, http::Response& rs) {
  static const std::string kBody = R"({"code":0,"data":{"ready":true},"msg":"ok"})";
  writeJSONText(rs, 200, kBody);
}

void ServeHealth(Server& s, http::Request& rq, http::Response& rs) {
  writeJSON(rs, 200, s.Health(rq.context));
}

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
  using W = WorkflowRoute;
  auto table = std::make_shared<std::unordered_map<std::string, http::Handler>>();
  auto add = [&](std::string path, http::Handler h) { table->emplace(std::move(path), std::move(h)); };
  // The services are read per request, so a service replaced before the first request
  // (tests) is the one that answers.
  auto sync = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().runtime_sync->ServeSync(rq, rs);
  };
  auto invalidate = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().runtime_sync->ServeInvalidate(rq, rs);
  };
  auto native_invoke = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().native_resources->ServeInvoke(rq, rs);
  };
  auto native_readiness = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().native_resources->ServeReadiness(rq, rs);
  };
  auto mcp = [](Server& sv, http::Request& rq, http::Response& rs) { sv.services().mcp->Serve(rq, rs); };
  auto deployment = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().capabilities->ServeDeployment(rq, rs);
  };
  auto resolve = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().capabilities->ServeResolve(rq, rs);
  };

  add("/orvanta/v1/ready", OpenGet(s, ServeReady));
  add("/orvanta/v1/health", OpenGet(s, ServeHealth));
  add("/orvanta/v1/runtime/policy", MethodThenToken(s, {"POST", "PUT"}, handleRuntimePolicy));
  add("/orvanta/v1/runtime/sync", MethodThenToken(s, {"POST"}, sync));
  add("/orvanta/v1/runtime/session/invalidate", MethodThenToken(s, {"POST"}, invalidate));
  add("/orvanta/v1/skills/invoke", MethodThenToken(s, {"POST"}, handleInvoke));
  add("/orvanta/v1/resources/native/invoke", Raw(s, native_invoke));
  add("/orvanta/v1/resources/native/readiness", Raw(s, native_readiness));
  add("/orvanta/v1/tasks/status", MethodThenToken(s, {"GET"}, handleBackgroundJobStatus));
  add("/mcp", Raw(s, mcp));
  add("/orvanta/v1/applications/deployment", MethodThenToken(s, {"POST", "PUT"}, deployment));
  add("/orvanta/v1/capabilities/resolve", MethodThenToken(s, {"POST"}, resolve));
  add("/orvanta/v1/workflow/instances", Workflow(s, {"GET", "POST"}, W::kInstances));
  add("/orvanta/v1/workflow/instances/start-receipt", Workflow(s, {"GET"}, W::kStartReceipt));
  add("/orvanta/v1/workflow/instances/detail", Workflow(s, {"GET"}, W::kInstanceDetail));
  add("/orvanta/v1/workflow/instances/runtime", Workflow(s, {"GET"}, W::kInstanceRuntime));
  add("/orvanta/v1/workflow/instances/real-joint-acceptances",
      Workflow(s, {"GET"}, W::kRealJointAcceptances));
  add("/orvanta/v1/workflow/instances/events", Workflow(s, {"GET"}, W::kInstanceEvents));
  add("/orvanta/v1/workflow/instances/control", Workflow(s, {"POST"}, W::kInstanceControl));
  add("/orvanta/v1/workflow/local-revisions/readiness", Workflow(s, {"GET"}, W::kLocalRevisionReadiness));
  add("/orvanta/v1/workflow/local-revisions", Workflow(s, {"GET"}, W::kLocalRevisions));
  add("/orvanta/v1/workflow/local-revisions/preflight", Workflow(s, {"POST"}, W::kLocalRevisionPreflight));
  add("/orvanta/v1/workflow/local-revisions/start-candidate",
      Workflow(s, {"POST"}, W::kLocalRevisionStartCandidate));
  add("/orvanta/v1/workflow/local-revisions/decision", Workflow(s, {"POST"}, W::kLocalRevisionDecision));
  add("/orvanta/v1/workflow/interactions/complete", Workflow(s, {"POST"}, W::kInteractionComplete));
  add("/orvanta/v1/video/production/progress", Workflow(s, {"GET"}, W::kVideoProductionProgress));
  add("/orvanta/v1/video/production/shot-sequence", Workflow(s, {"GET", "POST"}, W::kVideoShotSequence));
  // Application routes come after the fixed ones; a path already taken stays with the
  // first registration.
  for (auto& route : services_.applications->Routes()) add(std::move(route.path), std::move(route.handler));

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
