/*
 * Maps request paths to the software robot handlers and writes JSON replies for them. ServeHTTP
 * looks the path up in one fixed table, passes a match to its handler and answers 404 for the
 * rest. It checks neither the method nor the token itself, so a handler has to do both. The same
 * table is what HTTPRoutes reports to the host, which keeps the advertised and the served paths in
 * step.
 */
#include "base/json/writer.h"

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

constexpr std::string_view kWebAuthoringGrantPath = "/orvanta/v1/software-robot/web-authoring/grant";
// The table below repeats some of these strings as literals. A constant that no longer equals its
// table entry would make its branch in ServeHTTP unreachable, and the path would fall through to
// the unavailable reply.
constexpr std::string_view kCatalogPath = "/orvanta/v1/software-robot/catalog";
constexpr std::string_view kDefinitionsPath = "/orvanta/v1/software-robot/definitions";
constexpr std::string_view kReadinessPath = "/orvanta/v1/software-robot/readiness";
constexpr std::string_view kExplorationsPath = "/orvanta/v1/software-robot/explorations";

const std::vector<std::string>& routeTable() {
  // Built once, on first use, and shared by later calls. The order is visible to callers through
  // HTTPRoutes, and tests look entries up by index.
  static const std::vector<std::string> routes = {
      "/orvanta/v1/software-robot/windows",
      "/orvanta/v1/software-robot/catalog",
      "/orvanta/v1/software-robot/readiness",
      "/orvanta/v1/software-robot/run/grant",
      std::string(kWebAuthoringGrantPath),
      "/orvanta/v1/software-robot/explorations",
      "/orvanta/v1/software-robot/recordings/start",
      "/orvanta/v1/software-robot/recordings/events",
      "/orvanta/v1/software-robot/recordings/stop",
      "/orvanta/v1/software-robot/recordings/review",
      "/orvanta/v1/software-robot/web-recordings/start",
      "/orvanta/v1/software-robot/web-recordings/events",
      "/orvanta/v1/software-robot/web-recordings/stop",
      "/orvanta/v1/software-robot/definitions",
      "/orvanta/v1/software-robot/web-picker/pick",
      "/orvanta/v1/software-robot/mcp",
  };
  return routes;
}

}  // namespace

void writeJSON(base::http::Response& rs, int status, const json::Value& payload) {
  rs.headers.Set("Content-Type", "application/json");
  rs.status = status;
  // The record form already escapes "<", ">" and "&".
  auto text = json::Write(payload);
  // If the payload cannot be written, the body is left empty while the status and content type
  // stay as set.
  rs.body = text ? *text + "\n" : std::string();
}

// Returns a copy, so a caller may change its list without affecting the routing.
std::vector<std::string> Service::HTTPRoutes() const { return routeTable(); }

void Service::ServeHTTP(base::http::Response& rs, base::http::Request& rq) {
  for (const auto& path : routeTable()) {
    // The comparison is exact: a trailing slash or a different letter case does not match and ends
    // in the 404.
    if (rq.path != path) continue;
    if (path == kWebAuthoringGrantPath) return handleSoftwareRobotWebAuthoringGrant(rq, rs);
    if (path == kCatalogPath) return handleSoftwareRobotCatalog(*this, rq, rs);
    if (path == kDefinitionsPath) return handleSoftwareRobotDefinitionSave(*this, rq, rs);
    if (path == kRunGrantPath) return handleSoftwareRobotRunGrant(*this, rq, rs);
    if (path == kWebPickerPath) return handleSoftwareRobotWebPicker(*this, rq, rs);
    if (path == kReadinessPath) return handleSoftwareRobotReadiness(*this, rq, rs);
    if (path == kExplorationsPath) return handleSoftwareRobotExplorations(*this, rq, rs);
    if (path == kMCPPath) return handleSoftwareRobotMCP(*this, rq, rs);
    if (path == "/orvanta/v1/software-robot/windows") return handleSoftwareRobotWindows(rq, rs);
    if (path == "/orvanta/v1/software-robot/recordings/start")
      return handleSoftwareRobotRecordingStart(rq, rs);
    if (path == "/orvanta/v1/software-robot/recordings/events")
      return handleSoftwareRobotRecordingEvents(rq, rs);
    if (path == "/orvanta/v1/software-robot/recordings/stop") return handleSoftwareRobotRecordingStop(rq, rs);
    if (path == "/orvanta/v1/software-robot/recordings/review")
      return handleSoftwareRobotRecordingReview(rq, rs);
    if (path == "/orvanta/v1/software-robot/web-recordings/start")
      return handleSoftwareRobotWebRecordingStart(rq, rs);
    if (path == "/orvanta/v1/software-robot/web-recordings/events")
      return handleSoftwareRobotWebRecordingEvents(rq, rs);
    if (path == "/orvanta/v1/software-robot/web-recordings/stop")
      return handleSoftwareRobotWebRecordingStop(rq, rs);
    // Reached by a path that is in the table but has no branch above. A newly listed route
    // therefore answers 401 or 503 until a handler is wired in.
    return handleUnavailableRoute(rq, rs);
  }
  // An unlisted path gets this reply with or without a token, because no authorization check has
  // run at this point.
  rs.status = 404;
  rs.headers.Set("Content-Type", "text/plain; charset=utf-8");
  rs.body = "404 page not found\n";
}

// Routes whose handlers are not hosted yet answer as the adapter's unavailable routes,
// behind the same desktop token check as every route.
void Service::handleUnavailableRoute(base::http::Request& rq, base::http::Response& rs) {
  // With no Authorized callback set, the request is refused, so a host that was not fully
  // configured does not open the route.
  if (!host.Authorized || !host.Authorized(rq)) {
    return writeJSON(rs, 401, json::Object{{"code", 401}, {"msg", "desktop_token_invalid"}});
  }
  writeJSON(rs, 503, json::Object{{"code", 503}, {"msg", "adapter_route_unavailable"}});
}

}  // namespace apps::marrowfin::adapter::coreapplication
