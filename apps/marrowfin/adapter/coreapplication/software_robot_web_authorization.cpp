#include <algorithm>
#include <cctype>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

struct parsedURL {
  std::string scheme, host, rest;  // rest: path, query and fragment as given
  bool has_user = false;
};

// The parts of an absolute URL that scope checks need; nullopt when it has no scheme.
std::optional<parsedURL> parseURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parsedURL u;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view after = text.substr(colon + 1);
  if (after.substr(0, 2) != "//") {
    u.rest = std::string(after);
    return u;
  }
  after.remove_prefix(2);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  u.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    authority.remove_prefix(at + 1);
  }
  for (const char c : authority) {
    const unsigned char uc = static_cast<unsigned char>(c);
    if (uc < 0x21 || uc == 0x7f) return std::nullopt;
  }
  u.host = std::string(authority);
  return u;
}

std::string stringArg(const json::Object& args, std::string_view key) {
  const auto* s = args.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

// The object under key, replacing anything that is not an object.
json::Object& objectArg(json::Object& args, std::string_view key) {
  auto* v = args.Find(key);
  if (!v || !v->IsObject()) v = &args.Set(std::string(key), json::Object{});
  return v->AsObject();
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<WebScope> canonicalWebScope(std::string_view origin_value, std::string_view start_value) {
  const auto origin = parseURL(base::TrimSpace(origin_value));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https") || origin->host.empty() ||
      origin->has_user) {
    return base::Fail(kErrWebOriginInvalid);
  }
  WebScope scope;
  scope.origin = origin->scheme + "://" + origin->host;
  const auto start = parseURL(base::TrimSpace(start_value));
  if (!start || start->has_user || start->scheme + "://" + start->host != scope.origin) {
    return base::Fail(kErrWebStartURLOutOfScope);
  }
  scope.start_url = scope.origin + start->rest;
  return scope;
}

std::string newWebGrantID(std::string_view kind) {
  auto hex = base::RandomHex(24);
  if (!hex || hex->size() != 48) return {};
  return "lunari-web-" + std::string(kind) + "-" + *hex;
}

void Service::fileWebGrant(const softwareRobotWebGrant& grant, bool replay_only) {
  auto shared = std::make_shared<softwareRobotWebGrant>(grant);
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotWebGrantMu);
  // Expired grants are refused like absent ones, so dropping them changes no answer.
  std::erase_if(softwareRobotWebGrants, [&](const auto& e) { return at.After(e.second->ExpiresAt); });
  while (softwareRobotWebGrants.size() + 2 > kMaxGrantsPerMap) {
    auto oldest = std::min_element(
        softwareRobotWebGrants.begin(), softwareRobotWebGrants.end(),
        [](const auto& a, const auto& b) { return a.second->ExpiresAt.Before(b.second->ExpiresAt); });
    softwareRobotWebGrants.erase(oldest);
  }
  if (!replay_only) softwareRobotWebGrants[grant.TargetGrantID] = shared;
  softwareRobotWebGrants[grant.ReplayGrantID] = shared;
}

void Service::handleSoftwareRobotWebAuthoringGrant(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") {
    return writeJSON(rs, 405, json::Object{{"code", 405}, {"msg", "method_not_allowed"}});
  }
  if (!host.Authorized || !host.Authorized(rq)) {
    return writeJSON(rs, 401, json::Object{{"code", 401}, {"msg", "desktop_token_invalid"}});
  }
  constexpr size_t kBodyLimit = 64 * 1024;
  const auto refuse = [&](int status, int code, std::string_view msg) {
    writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::string(msg)}});
  };
  if (rq.body_too_large || rq.body.size() > kBodyLimit) {
    return refuse(400, 4001, "software_robot_web_authorization_invalid");
  }
  auto body = json::Read(rq.body);
  if (!body || !body->IsObject()) return refuse(400, 4001, "software_robot_web_authorization_invalid");
  const auto& req = body->AsObject();
  // A member of the wrong type does not decode into the request (null counts as absent).
  const auto typed = [&](std::string_view key, bool string) {
    const json::Value* v = req.Find(key);
    return !v || v->IsNull() || (string ? v->IsString() : v->IsBool());
  };
  if (!typed("target_origin", true) || !typed("start_url", true) || !typed("control_authorized", false) ||
      !typed("allow_scoped_commit", false) ||
      req.FindBool("control_authorized") != std::optional<bool>(true)) {
    return refuse(400, 4001, "software_robot_web_authorization_invalid");
  }
  const auto* origin = req.FindString("target_origin");
  const auto* start = req.FindString("start_url");
  auto scope = canonicalWebScope(origin ? *origin : "", start ? *start : "");
  if (!scope) return refuse(400, 4002, scope.error().text());
  const bool allow_commit = req.FindBool("allow_scoped_commit") == std::optional<bool>(true);
  softwareRobotWebGrant grant;
  grant.TargetGrantID = newWebGrantID("target");
  grant.ReplayGrantID = newWebGrantID("replay");
  grant.SideEffectPolicy = std::string(allow_commit ? kPolicyAllowScopedCommit : kPolicyStopBeforeCommit);
  if (allow_commit) grant.SideEffectGrantID = newWebGrantID("commit");
  if (grant.TargetGrantID.empty() || grant.ReplayGrantID.empty() ||
      (allow_commit && grant.SideEffectGrantID.empty())) {
    return refuse(500, 5001, "software_robot_web_grant_generation_failed");
  }
  const Config current = currentConfig();
  grant.EnterpriseCode = current.EnterpriseCode;
  grant.UserID = current.UserID;
  grant.Origin = scope->origin;
  grant.StartURL = scope->start_url;
  grant.ExpiresAt = now().UTC().Add(kGrantLifetime);
  fileWebGrant(grant);
  json::Object data;
  data.Set("target_origin", grant.Origin);
  data.Set("start_url", grant.StartURL);
  data.Set("target_grant_id", grant.TargetGrantID);
  data.Set("replay_grant_id", grant.ReplayGrantID);
  data.Set("side_effect_policy", grant.SideEffectPolicy);
  data.Set("side_effect_grant_id", grant.SideEffectGrantID);
  data.Set("expires_at", grant.ExpiresAt.FormatRFC3339Nano().value_or(""));
  writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
}

base::Status Service::bindSoftwareRobotWebGrant(const std::string& skill_code, json::Object& arguments,
                                                const std::string& enterprise_code,
                                                const std::string& user_id,
                                                const std::string& workflow_instance_id) {
  const bool replay =
      skill_code == "software_robot_replay_test" || skill_code == "software_robot_replay_acceptance";
  const bool exploration = skill_code == "software_robot_codex_explore_system";
  const bool authoring = !replay && !exploration;
  const std::string grant_id = stringArg(arguments, replay ? "replay_grant_id" : "target_grant_id");
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotWebGrantMu);
  const auto it = softwareRobotWebGrants.find(grant_id);
  if (it == softwareRobotWebGrants.end()) return base::Fail(kErrWebGrantInvalid);
  auto& g = *it->second;
  if (at.After(g.ExpiresAt) || g.EnterpriseCode != enterprise_code || g.UserID != user_id) {
    return base::Fail(kErrWebGrantInvalid);
  }
  if (authoring && trimTrailingSlashes(stringArg(arguments, "target_origin")) != g.Origin) {
    return base::Fail(kErrWebGrantInvalid);
  }
  if (authoring && (stringArg(arguments, "side_effect_grant_id") != g.SideEffectGrantID ||
                    stringArg(arguments, "side_effect_policy") != g.SideEffectPolicy)) {
    return base::Fail(kErrWebSideEffectGrantInvalid);
  }
  const bool instance_free = g.WorkflowInstance.empty() || g.WorkflowInstance == workflow_instance_id;
  if (exploration) {
    if (g.SideEffectPolicy != kPolicyStopBeforeCommit || g.AuthorBound || !instance_free) {
      return base::Fail(kErrWebExplorationGrantInvalid);
    }
    g.AuthorBound = true;
    g.WorkflowInstance = workflow_instance_id;
    arguments.Set("authorization_verified", true);
    arguments.Set("target_origin", g.Origin);
    arguments.Set("start_url", g.StartURL);
    return base::Ok();
  }
  if (authoring) {
    if (g.AuthorBound || !instance_free) return base::Fail(kErrWebAuthoringGrantAlreadyBound);
    g.AuthorBound = true;
    g.WorkflowInstance = workflow_instance_id;
    arguments.Set("authorization_verified", true);
    arguments.Set("target_origin", g.Origin);
    objectArg(arguments, "demonstration_parameters").Set("start_url", g.StartURL);
    return base::Ok();
  }
  if (!g.AuthorBound || !instance_free || g.ReplayCount >= 3) return base::Fail(kErrWebReplayGrantInvalid);
  if (g.WorkflowInstance.empty()) g.WorkflowInstance = workflow_instance_id;
  ++g.ReplayCount;
  arguments.Set("web_replay_authorization_verified", true);
  arguments.Set("side_effect_policy", g.SideEffectPolicy);
  arguments.Set("side_effect_grant_id", g.SideEffectGrantID);
  auto& replay_params = objectArg(arguments, "replay_parameters");
  replay_params.Set("start_url", g.StartURL);
  replay_params.Set("target_origin", g.Origin);
  return base::Ok();
}

}  // namespace apps::marrowfin::adapter::coreapplication
