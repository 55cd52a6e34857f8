#include "apps/marrowfin/domain/localcapability/web_runtime.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/json/writer.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/url.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccountNames[] = {"login_account", "后台账号", "账号"};
constexpr std::string_view kPasswordNames[] = {"login_password", "密码", "登录密码"};
constexpr auto kReadyTimeout = 15s;
constexpr auto kLoginWait = 120s;

std::string trimOrigin(std::string_view origin) { return base::TrimTrailingSlashes(base::TrimSpace(origin)); }

bool textFlag(std::string_view s) {
  const std::string t = base::TrimSpace(base::ToLowerASCII(s));
  return t == "true" || t == "1" || t == "yes";
}

template <size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

bool boolValue(const json::Value* value) {
  if (!value) return false;
  if (value->IsBool()) return value->AsBool();
  if (const std::string* s = value->IfString()) return textFlag(*s);
  return false;
}

std::string valueText(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kString:
      return base::TrimSpace(value.AsString());
    case json::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case json::Kind::kNumber: {
      const json::Number& n = value.AsNumber();
      if (auto i = n.AsInt64()) return std::to_string(*i);
      if (auto u = n.AsUint64()) return std::to_string(*u);
      std::string out;
      if (!json::AppendDouble(out, n.AsDouble())) return std::string(n.text());
      return out;
    }
    case json::Kind::kNull:
      return "";
    default: {
      auto text = json::Write(value);
      return text ? base::TrimSpace(*text) : "";
    }
  }
}

std::optional<std::map<std::string, std::string>> toStringMap(const json::Object* object) {
  if (!object || object->empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& m : *object) {
    if (m.value.IsNull()) continue;
    out[m.key.str()] = valueText(m.value);
  }
  return out;
}

std::string resolveWebParameterValue(const json::Object* parameters, std::string_view name,
                                     std::string_view fallback) {
  auto textAt = [&](std::string_view key) -> std::string {
    if (!parameters) return "";
    const std::string* s = parameters->FindString(key);
    return s && !base::IsBlank(*s) ? base::TrimSpace(*s) : "";
  };
  if (parameters && !parameters->empty()) {
    if (std::string v = textAt(name); !v.empty()) return v;
    auto aliases = [&](const auto& names) -> std::string {
      for (std::string_view n : names) {
        if (std::string v = textAt(n); !v.empty()) return v;
      }
      return "";
    };
    if (isOneOf(name, kAccountNames)) {
      if (std::string v = aliases(kAccountNames); !v.empty()) return v;
    } else if (isOneOf(name, kPasswordNames)) {
      if (std::string v = aliases(kPasswordNames); !v.empty()) return v;
    }
  }
  return base::TrimSpace(fallback);
}

bool shouldRunHeadless(const json::Object* parameters) {
  if (!parameters || parameters->empty()) return true;
  return !boolValue(parameters->Find("show_browser"));
}

bool keepBrowserOpen(const json::Object* parameters) {
  if (!parameters || parameters->empty()) return false;
  for (std::string_view key : {"keep_browser_open", "reuse_browser_session"}) {
    const json::Value* v = parameters->Find(key);
    if (!v) continue;
    if (v->IsBool()) return v->AsBool();
    if (const std::string* s = v->IfString()) return textFlag(*s);
  }
  return false;
}

int resolvePaginationMaxPages(const json::Object* parameters) {
  if (!parameters || parameters->empty()) return 1;
  if (const json::Value* v = parameters->Find("max_pages")) {
    int64_t limit = 0;
    if (const json::Number* n = v->IfNumber()) {
      if (auto i = n->AsInt64(); i && n->IsIntegerLiteral()) {
        limit = *i;
      } else {
        const double d = std::trunc(n->AsDouble());
        if (std::isfinite(d) && d > 0 && d < 2e9) limit = static_cast<int64_t>(d);
      }
    } else if (const std::string* s = v->IfString()) {
      const std::string t = base::TrimSpace(*s);
      int64_t parsed = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
      if (ec == std::errc() && p == t.data() + t.size()) limit = parsed;
    }
    if (limit > 0) return static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max()));
  }
  if (boolValue(parameters->Find("auto_paginate"))) return 3;
  return 1;
}

WebConfig webSessionConfig(const webReplayTarget& target, std::string browser_executable,
                           std::string runtime_dir, bool headless) {
  return WebConfig{.BrowserExecutable = std::move(browser_executable),
                   .RuntimeDirectory = std::move(runtime_dir),
                   .StartURL = target.StartURL,
                   .TargetGrantID = target.TargetGrantID,
                   .AllowedOrigin = target.Origin,
                   .SideEffectPolicy = target.SideEffectPolicy,
                   .SideEffectGrantID = target.SideEffectGrantID,
                   .EvidenceRefPrefix = "",
                   .Headless = headless};
}

std::string normalizeOriginKey(std::string_view origin) {
  return base::TrimTrailingSlashes(base::ToLowerASCII(base::TrimSpace(origin)));
}

std::string resolveOriginRuntimeDir(std::string_view web_runtime_dir, std::string_view origin,
                                    std::string_view fallback) {
  const std::string trimmed = trimOrigin(origin);
  if (trimmed.empty()) return std::string(fallback);
  return (std::filesystem::path(web_runtime_dir) / "live_explore" / shortID(trimmed).substr(0, 16)).string();
}

std::string timeText(const base::Clock& clock) {
  auto t = clock.Now().UTC().FormatRFC3339Nano();
  return t ? *t : "";
}

// --- pool ---

std::shared_ptr<WebSession> NativeSoftwareRobotRuntime::pooledSession(std::string_view key) const {
  std::lock_guard lock(session_pool_mu_);
  auto it = active_web_sessions_.find(key);
  return it == active_web_sessions_.end() ? nullptr : it->second;
}

void NativeSoftwareRobotRuntime::dropPooledSession(std::string_view key,
                                                   const std::shared_ptr<WebSession>& session) {
  std::lock_guard lock(session_pool_mu_);
  auto it = active_web_sessions_.find(key);
  if (it != active_web_sessions_.end() && it->second == session) active_web_sessions_.erase(it);
}

void NativeSoftwareRobotRuntime::storePooledSession(std::string_view key,
                                                    std::shared_ptr<WebSession> session) {
  std::lock_guard lock(session_pool_mu_);
  active_web_sessions_.insert_or_assign(std::string(key), std::move(session));
}

void StoreReusableWebSession(NativeSoftwareRobotRuntime* runtime, std::string_view origin,
                             std::shared_ptr<WebSession> session) {
  if (!runtime || !session) return;
  const std::string key = normalizeOriginKey(origin);
  if (key.empty()) return;
  runtime->storePooledSession(key, std::move(session));
}

base::Result<AcquiredWebSession> AcquireWebSession(const base::Context& ctx,
                                                   NativeSoftwareRobotRuntime& runtime,
                                                   const webReplayTarget& target,
                                                   std::string_view runtime_dir) {
  const std::string key = normalizeOriginKey(target.Origin);
  const json::Object* params = target.Parameters ? &*target.Parameters : nullptr;
  const bool headless = shouldRunHeadless(params);
  if (!key.empty()) {
    if (auto pooled = runtime.pooledSession(key)) {
      if (!headless && pooled->IsHeadless()) {
        (void)pooled->Close();
        runtime.dropPooledSession(key, pooled);
      } else if (pooled->IsAlive(ctx)) {
        pooled->UpdateGrant(target.TargetGrantID, target.SideEffectPolicy, target.SideEffectGrantID, "");
        if (!headless) pooled->BringToFront(ctx);
        return AcquiredWebSession{std::move(pooled), true};
      } else {
        runtime.dropPooledSession(key, pooled);
      }
    }
  }
  const WebConfig config =
      webSessionConfig(target, runtime.webBrowserExecutable(), std::string(runtime_dir), headless);
  auto started = runtime.webSessions().Start(ctx, config);
  if (!started) return base::Fail(started.error());
  std::shared_ptr<WebSession> session = std::move(*started);
  if (auto st = session->WaitForReady(ctx, target.TargetGrantID, kReadyTimeout); !st) {
    (void)session->Close();
    return base::Fail(st.error());
  }
  if (!key.empty()) StoreReusableWebSession(&runtime, target.Origin, session);
  return AcquiredWebSession{std::move(session), false};
}

namespace {
base::Status requireWebConfigured(const NativeSoftwareRobotRuntime& runtime) {
  if (base::IsBlank(runtime.webBrowserExecutable()) || base::IsBlank(runtime.webRuntimeDir())) {
    return base::Fail(kWebRuntimeNotConfigured);
  }
  return base::Ok();
}
}  // namespace

base::Result<json::Object> PickWebElement(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                          std::string_view start_url, std::string_view origin,
                                          std::chrono::milliseconds timeout, const base::Clock& clock) {
  if (auto st = requireWebConfigured(runtime); !st) return base::Fail(st.error());
  webReplayTarget target{.StartURL = std::string(start_url),
                         .Origin = std::string(origin),
                         .TargetGrantID = "picker-" + shortID(std::string(origin) + ":" + timeText(clock)),
                         // No commits: the browser refuses a session without a policy.
                         .SideEffectPolicy = std::string(webautomation::kPolicyStopBeforeCommit),
                         .Parameters = json::Object{{"show_browser", true}}};
  const std::string fallback =
      (std::filesystem::path(runtime.webRuntimeDir()) / "picker" / shortID(origin)).string();
  auto acquired = AcquireWebSession(ctx, runtime, target,
                                    resolveOriginRuntimeDir(runtime.webRuntimeDir(), origin, fallback));
  if (!acquired) return base::Fail(acquired.error());
  StoreReusableWebSession(&runtime, origin, acquired->session);
  return acquired->session->PickElement(ctx, timeout);
}

base::Result<json::Object> OpenWebLoginSession(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                               std::string_view start_url, std::string_view origin,
                                               bool switch_account, bool wait_for_login,
                                               const base::Clock& clock) {
  if (auto st = requireWebConfigured(runtime); !st) return base::Fail(st.error());
  webReplayTarget target{
      .StartURL = std::string(start_url),
      .Origin = std::string(origin),
      .TargetGrantID = "login-" + shortID(std::string(origin) + ":" + timeText(clock)),
      .SideEffectPolicy = std::string(webautomation::kPolicyStopBeforeCommit),
      .Parameters =
          json::Object{{"show_browser", true}, {"keep_browser_open", true}, {"reuse_browser_session", true}}};
  const std::string fallback =
      (std::filesystem::path(runtime.webRuntimeDir()) / "login" / shortID(origin)).string();
  auto acquired = AcquireWebSession(ctx, runtime, target,
                                    resolveOriginRuntimeDir(runtime.webRuntimeDir(), origin, fallback));
  if (!acquired) return base::Fail(acquired.error());
  WebSession& session = *acquired->session;
  if (switch_account) {
    (void)session.ClearAuthSession(ctx);
    (void)clock.Sleep(ctx, 700ms);
  }
  if (!session.IsHeadless()) session.BringToFront(ctx);
  bool authenticated = session.IsAuthenticated(ctx);
  if (authenticated) {
    session.RemoveLoginPromptBanner(ctx);
  } else {
    session.ShowLoginPromptBanner(ctx);
    if (wait_for_login) {
      const auto deadline = clock.SteadyNow() + kLoginWait;
      // A page in the middle of the login's own navigation may miss one liveness check:
      // the window counts as gone only when two checks in a row find it so.
      bool missed = false;
      for (int checks = 1; clock.SteadyNow() < deadline; ++checks) {
        if (ctx.Done()) break;
        if (!session.IsAlive(ctx)) {
          if (missed || !clock.Sleep(ctx, 400ms)) break;
          missed = true;
          continue;
        }
        missed = false;
        if (session.IsAuthenticated(ctx)) {
          session.RemoveLoginPromptBanner(ctx);
          (void)clock.Sleep(ctx, 500ms);
          authenticated = true;
          break;
        }
        if (checks % 5 == 0) session.ShowLoginPromptBanner(ctx);
        if (!clock.Sleep(ctx, 400ms)) break;
      }
    }
  }
  const std::string account = authenticated ? session.DetectLoggedInIdentity(ctx) : "";
  StoreReusableWebSession(&runtime, origin, acquired->session);
  return json::Object{{"status", "opened"},
                      {"authenticated", authenticated},
                      {"detected_account", account},
                      {"target_origin", std::string(origin)},
                      {"start_url", std::string(start_url)}};
}

}  // namespace apps::marrowfin::domain::localcapability
