// The web side of the robot runtime: the web target of a run, the run parameters that
// steer it, the per-origin browser session pool with one profile directory per origin,
// the element picker and the interactive login window.
//   auto session = AcquireWebSession(ctx, runtime, target, resolveOriginRuntimeDir(dir, origin, fallback));
//   auto pick = PickWebElement(ctx, runtime, "http://erp/orders", "http://erp", 30s);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/clock.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kAllowScopedCommit = "allow_scoped_commit";

// The web target of a run.
struct webReplayTarget {
  std::string StartURL{}, Origin{}, TargetGrantID{}, SideEffectPolicy{}, SideEffectGrantID{};
  std::optional<base::json::Object> Parameters{};
  // Commits are allowed under "allow_scoped_commit" with a side-effect grant.
  bool commitAllowed() const { return SideEffectPolicy == kAllowScopedCommit && !SideEffectGrantID.empty(); }
};

// The browser session a run on target opens: its start page, origin and grants, no
// evidence prefix.
WebConfig webSessionConfig(const webReplayTarget& target, std::string browser_executable,
                           std::string runtime_dir, bool headless);

// The boolean itself, or a text that lower-cased and trimmed is "true", "1" or "yes".
bool boolValue(const base::json::Value* value);
// Entries that are not null as trimmed texts; none for an absent or empty object.
std::optional<std::map<std::string, std::string>> toStringMap(const base::json::Object* object);
// The default text rendering of a value, trimmed (numbers in their shortest form).
std::string valueText(const base::json::Value& value);
// The trimmed text under name (account and password names also through their aliases),
// else the trimmed fallback.
std::string resolveWebParameterValue(const base::json::Object* parameters, std::string_view name,
                                     std::string_view fallback);
bool shouldRunHeadless(const base::json::Object* parameters);
bool keepBrowserOpen(const base::json::Object* parameters);
int resolvePaginationMaxPages(const base::json::Object* parameters);
// Trimmed, lower-cased, without trailing "/".
std::string normalizeOriginKey(std::string_view origin);
// <web dir>/live_explore/<16 hex of shortID(origin)> for a non-blank origin, else fallback.
std::string resolveOriginRuntimeDir(std::string_view web_runtime_dir, std::string_view origin,
                                    std::string_view fallback);
// The current UTC time in RFC 3339 with up to nine fraction digits.
std::string timeText(const base::Clock& clock = base::RealClock());

struct AcquiredWebSession {
  std::shared_ptr<WebSession> session;
  bool reused = false;
};

// A live pooled session of the origin (given the target's grant), else a new one
// started and, for a non-blank origin, pooled. A visible request never gets a headless
// session (that one is closed and replaced).
[[nodiscard]] base::Result<AcquiredWebSession> AcquireWebSession(const base::Context& ctx,
                                                                 NativeSoftwareRobotRuntime& runtime,
                                                                 const webReplayTarget& target,
                                                                 std::string_view runtime_dir);
void StoreReusableWebSession(NativeSoftwareRobotRuntime* runtime, std::string_view origin,
                             std::shared_ptr<WebSession> session);

// The element picker on a visible session of the origin.
[[nodiscard]] base::Result<base::json::Object> PickWebElement(
    const base::Context& ctx, NativeSoftwareRobotRuntime& runtime, std::string_view start_url,
    std::string_view origin, std::chrono::milliseconds timeout, const base::Clock& clock = base::RealClock());

// Opens (or reuses) a visible session of the origin for the user to log in, waiting at
// most 120 s for the login when asked. Answers {"status": "opened", "authenticated",
// "detected_account", "target_origin", "start_url"}; only configuration and start
// failures are errors.
[[nodiscard]] base::Result<base::json::Object> OpenWebLoginSession(
    const base::Context& ctx, NativeSoftwareRobotRuntime& runtime, std::string_view start_url,
    std::string_view origin, bool switch_account, bool wait_for_login,
    const base::Clock& clock = base::RealClock());

}  // namespace apps::marrowfin::domain::localcapability
