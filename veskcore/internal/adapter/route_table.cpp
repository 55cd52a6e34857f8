// The route table: canonical-path redirect, exact path match, per-route admission, the
// same admission decided from a request head before its body is read, and the value
// limit every route that reads a JSON body is held to once the body is in.
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"
#include "veskcore/internal/adapter/mcp/mcp.h"
#include "veskcore/internal/adapter/workflowhost/video_parent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"

namespace veskcore::adapter {

namespace http = base::http;
namespace json = base::json;

namespace {

using Body = std::function<void(Server&, http::Request&, http::Response&)>;
// True when the service behind a route is its null object.
using Unbuilt = bool (*)(const Services&);

// A null object answers 503 whatever the request holds, so the table gives that answer
// before any body byte is read.
template <class Service>
bool IsNullObject(const std::shared_ptr<Service>& service) {
  const Service& held = *service;
  return typeid(held) == typeid(Service);
}

bool MethodIn(const http::Request& rq, const std::vector<std::string_view>& methods) {
  for (auto m : methods)
    if (rq.method == m) return true;
  return false;
}

http::Admission Refuse(http::Response answer) {
  http::Admission a;
  a.refuse = std::move(answer);
  return a;
}

http::Admission Refuse(void (*write)(http::Response&)) {
  http::Response rs;
  write(rs);
  return Refuse(std::move(rs));
}

// The built-in routes' answer to a body they cannot decode.
http::Response InvalidJSON() {
  http::Response rs;
  writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  return rs;
}

// The runtime sync route's answer to a body it cannot decode.
http::Response SyncInvalidJSON() {
  http::Response rs;
  writeEnvelope(rs, 400, 400, kMsgInvalidJSON);
  return rs;
}

// Readers of peers' bodies go at most kDefaultMaxDepth and a few levels deep; the weighing
// goes further, so that a document it stops in for its depth is one that every reader
// stops in sooner, having built less than was weighed.
constexpr std::size_t kWeighedDepth = 2 * json::kDefaultMaxDepth;

// The value limit, set here for every route that reads a JSON body: a body whose first
// value would take more than json::PeerValueBytes of its size once read is answered
// before any handler reads it. Whatever its shape, what one request holds then stays
// within eight times its bytes and 64 MiB. Bodies too short to pass the limit cost
// nothing; others are weighed without building anything.
bool ValueTooLarge(std::string_view body) {
  return !json::CheckValueLimit(body, json::PeerValueBytes(body.size()), kWeighedDepth);
}

// How a route answers a body over the value limit, in its own form; null for a route
// that reads no JSON body.
using HeavyAnswer = void (*)(http::Response&);

// True (and answered) when the route reads a JSON body and this one is over the limit.
bool RefusedAsHeavy(const http::Request& rq, http::Response& rs, HeavyAnswer answer) {
  if (!answer || !ValueTooLarge(rq.body)) return false;
  answer(rs);
  return true;
}

// Routes that serve several methods read a body for those that change something; what a
// GET or HEAD brings is never read.
bool ReadsNoBody(const http::Request& rq) { return rq.method == "GET" || rq.method == "HEAD"; }

// The native resource routes' own form: {"error_code":...}.
void WriteNativeJSONTooLarge(http::Response& rs) {
  writeJSONText(rs, 413, R"({"error_code":"json_too_large"})");
}

// How a route takes a body once its head passed: the cap, the answer over it (unset:
// the route's handler sees body_too_large and answers in its own form), whether its
// service is missing, and its answer to a body over the value limit.
struct BodyRule {
  std::uint64_t cap = kMaxRouteBodyBytes;
  std::optional<http::Response> too_large{};
  Unbuilt unbuilt = nullptr;
  HeavyAnswer heavy = writeJSONTooLarge;
};

BodyRule BuiltIn(std::uint64_t cap = kMaxRouteBodyBytes) { return {cap, InvalidJSON(), nullptr}; }
// A route that reads no body: nothing of one is weighed.
BodyRule NoBody() { return {kMaxRouteBodyBytes, InvalidJSON(), nullptr, nullptr}; }

http::Admission AdmitBody(const Server& s, const BodyRule& rule) {
  if (rule.unbuilt && rule.unbuilt(s.services())) return Refuse(writeRouteUnavailable);
  http::Admission a;
  a.max_body_bytes = rule.cap;
  a.too_large = rule.too_large;
  return a;
}

// One route: its handler, and what it decides from the request head alone. The two
// give the same answer for every head whose answer does not need the body.
struct Route {
  http::Handler serve;
  std::function<http::Admission(const http::Request& head)> admit;
};

// What the table does before a route body runs. `at_once`: the body answers without
// waiting on anything, so the listener's event loop runs it itself.
Route OpenGet(std::shared_ptr<Server> s, void (*body)(Server&, http::Request&, http::Response&),
              bool at_once = false) {
  return {[s, body](http::Request& rq, http::Response& rs) {
            if (rq.method != "GET") return writeMethodNotAllowed(rs);
            body(*s, rq, rs);
          },
          [s, at_once](const http::Request& head) {
            if (head.method != "GET") return Refuse(writeMethodNotAllowed);
            http::Admission a = AdmitBody(*s, BuiltIn());
            a.answer_in_loop = at_once;
            return a;
          }};
}

Route MethodThenToken(std::shared_ptr<Server> s, std::vector<std::string_view> methods, Body body,
                      BodyRule rule = BuiltIn()) {
  return {[s, methods, body = std::move(body), heavy = rule.heavy](http::Request& rq, http::Response& rs) {
            if (!MethodIn(rq, methods)) return writeMethodNotAllowed(rs);
            if (!s->authorized(rq)) return writeTokenInvalid(rs);
            if (RefusedAsHeavy(rq, rs, heavy)) return;
            body(*s, rq, rs);
          },
          [s, methods, rule = std::move(rule)](const http::Request& head) {
            if (!MethodIn(head, methods)) return Refuse(writeMethodNotAllowed);
            if (!s->authorized(head)) return Refuse(writeTokenInvalid);
            return AdmitBody(*s, rule);
          }};
}

// The route answers method and token in its own form, so only a missing service is
// answered from the head. A body is weighed when its method is `reads` (the route checks
// the token the body carries itself).
Route Raw(std::shared_ptr<Server> s, Body body, BodyRule rule, std::string_view reads = "POST") {
  return {[s, body = std::move(body), heavy = rule.heavy, reads](http::Request& rq, http::Response& rs) {
            if (rq.method == reads && RefusedAsHeavy(rq, rs, heavy)) return;
            body(*s, rq, rs);
          },
          [s, rule = std::move(rule)](const http::Request&) { return AdmitBody(*s, rule); }};
}

// early_refusal, when set, answers a method outside `methods` before the guard runs. An
// empty `methods` hands every method to the host, which answers the method itself.
Route Workflow(std::shared_ptr<Server> s, std::vector<std::string_view> methods, WorkflowRoute route,
               void (*early_refusal)(http::Response&) = nullptr) {
  return {[s, methods, route, early_refusal](http::Request& rq, http::Response& rs) {
            if (early_refusal && !MethodIn(rq, methods)) return early_refusal(rs);
            auto identity = s->requireWorkflowRequest(rq, rs);
            if (!identity) return;
            if (!methods.empty() && !MethodIn(rq, methods)) return writeMethodNotAllowed(rs);
            if (!ReadsNoBody(rq) && RefusedAsHeavy(rq, rs, writeJSONTooLarge)) return;
            s->services().workflow_host->Serve(route, *identity, rq, rs);
          },
          [s, methods, early_refusal](const http::Request& head) {
            if (early_refusal && !MethodIn(head, methods)) return Refuse(early_refusal);
            // The guard looks at the headers only; it runs on a copy of the head.
            http::Request copy = head;
            http::Response rs;
            if (!s->requireWorkflowRequest(copy, rs)) return Refuse(std::move(rs));
            if (!methods.empty() && !MethodIn(head, methods)) return Refuse(writeMethodNotAllowed);
            return AdmitBody(*s, {kMaxRouteBodyBytes, std::nullopt,
                                  [](const Services& sv) { return IsNullObject(sv.workflow_host); }});
          }};
}

// The local-revision POST routes: the method, then the body's decoding, then the guard. A
// body that does not decode answers 400 whoever sent it; the guard still runs before
// anything is looked up or sent upstream. An unguarded body is taken no further than the
// decoder reads.
Route WorkflowDecodeFirst(std::shared_ptr<Server> s, WorkflowRoute route) {
  return {[s, route](http::Request& rq, http::Response& rs) {
            if (rq.method != "POST") return writeMethodNotAllowed(rs);
            if (RefusedAsHeavy(rq, rs, writeJSONTooLarge)) return;
            if (!workflowLocalRevisionBodyDecodes(route, rq))
              return writeWorkflowLocalRevisionRequestInvalid(rs);
            auto identity = s->requireWorkflowRequest(rq, rs);
            if (!identity) return;
            s->services().workflow_host->Serve(route, *identity, rq, rs);
          },
          [s](const http::Request& head) {
            if (head.method != "POST") return Refuse(writeMethodNotAllowed);
            http::Response invalid;
            writeWorkflowLocalRevisionRequestInvalid(invalid);
            return AdmitBody(*s, {kMaxLocalRevisionRequestBytes, std::move(invalid),
                                  [](const Services& sv) { return IsNullObject(sv.workflow_host); }});
          }};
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

// The canonical-path redirect, the exact path match, and the worker host's two paths
// in front of them.
class RouteTable {
 public:
  explicit RouteTable(std::shared_ptr<Server> s) : s_(std::move(s)) {}

  void Add(std::string path, Route route) { routes_.emplace(std::move(path), std::move(route)); }

  void Serve(http::Request& rq, http::Response& rs) const {
    std::string clean;
    const Route* route = Find(rq, &clean);
    if (!clean.empty()) return Redirect(rq, rs, clean);
    if (!route) return writeNotFound(rs);
    route->serve(rq, rs);
  }

  // What the process handler (worker host, then this table) answers from the head alone,
  // or the body cap of the route.
  http::Admission Admit(const http::Request& head) const {
    if (head.path == kWorkerStatusPath || head.path == kWorkerConnectPath) {
      return AdmitBody(*s_, {kMaxRouteBodyBytes, std::nullopt,
                             [](const Services& sv) { return IsNullObject(sv.worker_host); }});
    }
    std::string clean;
    const Route* route = Find(head, &clean);
    if (!clean.empty()) {
      http::Response rs;
      Redirect(head, rs, clean);
      return Refuse(std::move(rs));
    }
    if (!route) return Refuse(writeNotFound);
    return route->admit(head);
  }

 private:
  // The route of the request, or null; clean is set when the answer is a redirect there.
  const Route* Find(const http::Request& rq, std::string* clean) const {
    if (!IsCleanRequestPath(rq.path)) {
      std::string cleaned = CleanRequestPath(rq.path);
      if (cleaned != rq.path) {
        *clean = std::move(cleaned);
        return nullptr;
      }
    }
    auto it = routes_.find(rq.path);
    return it == routes_.end() ? nullptr : &it->second;
  }

  std::shared_ptr<Server> s_;
  std::unordered_map<std::string, Route> routes_;
};

namespace {

std::mutex g_process_mu;
// The table of the process handler still in use; the handler owns it.
std::weak_ptr<const RouteTable> g_process_table;

}  // namespace

std::shared_ptr<RouteTable> Server::BuildRouteTable() {
  std::shared_ptr<Server> s = self_.lock();
  using W = WorkflowRoute;
  auto table = std::make_shared<RouteTable>(s);
  auto add = [&](std::string path, Route r) { table->Add(std::move(path), std::move(r)); };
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
  auto deployment = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().capabilities->ServeDeployment(rq, rs);
  };
  auto resolve = [](Server& sv, http::Request& rq, http::Response& rs) {
    sv.services().capabilities->ServeResolve(rq, rs);
  };
  const Unbuilt no_sync = [](const Services& sv) { return IsNullObject(sv.runtime_sync); };
  const Unbuilt no_native = [](const Services& sv) { return IsNullObject(sv.native_resources); };
  const Unbuilt no_mcp = [](const Services& sv) { return IsNullObject(sv.mcp); };
  const Unbuilt no_capabilities = [](const Services& sv) { return IsNullObject(sv.capabilities); };

  add("/orvanta/v1/ready", OpenGet(s, ServeReady, /*at_once=*/true));
  add("/orvanta/v1/health", OpenGet(s, ServeHealth));
  add("/orvanta/v1/runtime/policy", MethodThenToken(s, {"POST", "PUT"}, handleRuntimePolicy));
  add("/orvanta/v1/runtime/sync",
      MethodThenToken(s, {"POST"}, sync,
                      {kMaxRouteBodyBytes, SyncInvalidJSON(), no_sync, writeJSONTooLarge}));
  add("/orvanta/v1/runtime/session/invalidate",
      MethodThenToken(s, {"POST"}, invalidate, {kMaxRouteBodyBytes, SyncInvalidJSON(), no_sync, nullptr}));
  add("/orvanta/v1/skills/invoke", MethodThenToken(s, {"POST"}, handleInvoke, BuiltIn(kMaxInvokeBodyBytes)));
  add("/orvanta/v1/resources/native/invoke",
      Raw(s, native_invoke, {kMaxNativeResourceBodyBytes, std::nullopt, no_native, WriteNativeJSONTooLarge}));
  add("/orvanta/v1/resources/native/readiness",
      Raw(s, native_readiness, {kMaxNativeResourceBodyBytes, std::nullopt, no_native, nullptr}));
  add("/orvanta/v1/tasks/status", MethodThenToken(s, {"GET"}, handleBackgroundJobStatus, NoBody()));
  // /mcp weighs what it reads of the body (its first kMaxMcpBodyBytes), once method, token
  // and origin passed, and answers in JSON-RPC.
  add("/mcp", Route{[s, no_mcp](http::Request& rq, http::Response& rs) {
                      if (!no_mcp(s->services()) && !s->services().mcp->AnswerFromHead(rq) &&
                          ValueTooLarge(std::string_view(rq.body).substr(0, kMaxMcpBodyBytes))) {
                        return writeMcpJSONTooLarge(rs);
                      }
                      s->services().mcp->Serve(rq, rs);
                    },
                    [s, no_mcp](const http::Request& head) {
                      if (no_mcp(s->services())) return Refuse(writeRouteUnavailable);
                      if (auto answer = s->services().mcp->AnswerFromHead(head))
                        return Refuse(std::move(*answer));
                      return AdmitBody(*s, {kMcpBodyAdmitBytes, std::nullopt, nullptr});
                    }});
  add("/orvanta/v1/applications/deployment",
      MethodThenToken(s, {"POST", "PUT"}, deployment,
                      {kMaxRouteBodyBytes, std::nullopt, no_capabilities, writeJSONTooLarge}));
  add("/orvanta/v1/capabilities/resolve",
      MethodThenToken(s, {"POST"}, resolve,
                      {kMaxRouteBodyBytes, std::nullopt, no_capabilities, writeJSONTooLarge}));
  add("/orvanta/v1/workflow/instances", Workflow(s, {"GET", "POST"}, W::kInstances));
  add("/orvanta/v1/workflow/instances/start-receipt", Workflow(s, {"GET"}, W::kStartReceipt));
  add("/orvanta/v1/workflow/instances/detail", Workflow(s, {"GET"}, W::kInstanceDetail));
  add("/orvanta/v1/workflow/instances/runtime", Workflow(s, {"GET"}, W::kInstanceRuntime));
  add("/orvanta/v1/workflow/instances/real-joint-acceptances",
      Workflow(s, {"GET"}, W::kRealJointAcceptances));
  add("/orvanta/v1/workflow/instances/events", Workflow(s, {"GET"}, W::kInstanceEvents));
  add("/orvanta/v1/workflow/instances/control", Workflow(s, {"POST"}, W::kInstanceControl));
  // The local-revision routes answer a wrong method before the guard.
  const auto method_first = writeMethodNotAllowed;
  add("/orvanta/v1/workflow/local-revisions/readiness",
      Workflow(s, {"GET"}, W::kLocalRevisionReadiness, method_first));
  add("/orvanta/v1/workflow/local-revisions", Workflow(s, {"GET"}, W::kLocalRevisions, method_first));
  add("/orvanta/v1/workflow/local-revisions/preflight", WorkflowDecodeFirst(s, W::kLocalRevisionPreflight));
  add("/orvanta/v1/workflow/local-revisions/start-candidate",
      WorkflowDecodeFirst(s, W::kLocalRevisionStartCandidate));
  add("/orvanta/v1/workflow/local-revisions/decision", WorkflowDecodeFirst(s, W::kLocalRevisionDecision));
  add("/orvanta/v1/workflow/interactions/complete", Workflow(s, {"POST"}, W::kInteractionComplete));
  add("/orvanta/v1/video/production/progress",
      Workflow(s, {"GET"}, W::kVideoProductionProgress, writeVideoProductionProgressMethodNotAllowed));
  // The shot-sequence route checks its store before the method, in its own words.
  add("/orvanta/v1/video/production/shot-sequence", Workflow(s, {}, W::kVideoShotSequence));
  // Application routes come after the fixed ones; a path already taken stays with the
  // first registration. Their checks are their own, so the table adds only the body cap
  // and, for a request that passes the token check they all make, the value limit.
  for (auto& route : services_.applications->Routes()) {
    add(std::move(route.path),
        Route{[s, handler = std::move(route.handler)](http::Request& rq, http::Response& rs) {
                if (!ReadsNoBody(rq) && s->authorized(rq) && RefusedAsHeavy(rq, rs, writeJSONTooLarge))
                  return;
                handler(rq, rs);
              },
              [s](const http::Request&) {
                return AdmitBody(*s, {kMaxRouteBodyBytes, std::nullopt, nullptr});
              }});
  }
  return table;
}

http::Handler Server::Handler() {
  std::shared_ptr<const RouteTable> table = BuildRouteTable();
  return [table](http::Request& rq, http::Response& rs) { table->Serve(rq, rs); };
}

http::Handler Server::ProcessHandler() {
  std::shared_ptr<const RouteTable> table = BuildRouteTable();
  {
    std::lock_guard lock(g_process_mu);
    g_process_table = table;
  }
  http::Handler wrapped =
      services_.worker_host->Wrap([table](http::Request& rq, http::Response& rs) { table->Serve(rq, rs); });
  // The worker host answers its connect route itself: its JSON body is held to the same
  // limit, once method and token passed.
  return [s = self_.lock(), wrapped = std::move(wrapped)](http::Request& rq, http::Response& rs) {
    if (rq.path == kWorkerConnectPath && rq.method == "POST" && s->authorized(rq) &&
        RefusedAsHeavy(rq, rs, writeJSONTooLarge)) {
      return;
    }
    wrapped(rq, rs);
  };
}

http::Admission ProcessAdmission(const http::Request& head) {
  std::shared_ptr<const RouteTable> table;
  {
    std::lock_guard lock(g_process_mu);
    table = g_process_table.lock();
  }
  if (table) return table->Admit(head);
  // No process handler: the body caps alone; the handlers answer what is over them.
  http::Admission a;
  a.max_body_bytes = head.path == "/orvanta/v1/skills/invoke" ? kMaxInvokeBodyBytes : kMaxRouteBodyBytes;
  return a;
}

}  // namespace veskcore::adapter
