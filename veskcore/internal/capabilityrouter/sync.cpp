// Deployment sync: one POST for this desktop's authorised profiles and projections, each
// checked against the desktop's identity, then both caches replaced as one set.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "application/deployment_snapshot.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "cloudcontracts/contentdelta/contentdelta.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"

namespace veskcore::capabilityrouter {

namespace json = base::json;
using application::DeploymentProfile;
using application::ShellCreationExperienceProjection;

namespace {

// A list missing from the reply stays empty, as the reply {"code":0} shows. Empty lists are not an
// error: Sync then replaces both caches with empty sets.
struct ReplyData {
  std::vector<ApplicationSyncError> application_errors;
  std::vector<DeploymentProfile> profiles;
  std::vector<ShellCreationExperienceProjection> creation_experience_projections;
  static constexpr auto JsonFields() {
    using R = ReplyData;
    return json::Fields(json::Field("application_errors", &R::application_errors),
                        json::Field("profiles", &R::profiles),
                        json::Field("creation_experience_projections", &R::creation_experience_projections));
  }
};

struct Reply {
  ReplyData data;
  static constexpr auto JsonFields() { return json::Fields(json::Field("data", &Reply::data)); }
};

struct SyncBody {
  std::string enterprise_code, instance_code;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("enterprise_code", &SyncBody::enterprise_code),
                        json::Field("instance_code", &SyncBody::instance_code));
  }
};

// A cloud message passed on as our error only when it is a short snake-case code.
bool SnakeCode(std::string_view msg) {
  // An empty msg would give the caller an error without text, so it does not count as a code.
  if (msg.empty() || msg.size() > 160) return false;
  for (char c : msg)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The key that profiles and projections are matched on: " App.Video " and "app.video" both give
// "app.video".
std::string Lower(std::string_view v) { return base::FoldCase(base::TrimSpace(v)); }

}  // namespace

// The caches are touched only by the replace near the end, after every profile and projection has
// passed, so an earlier refusal leaves them alone. A failed outcome still carries what was
// gathered up to then, such as the cloud's application errors.
SyncOutcome Store::Sync(const base::Context& ctx, std::string_view base_url, std::string_view enterprise_code,
                        std::string_view instance_code, std::string_view user_id,
                        std::string_view session_generation, std::string_view credential) const {
  SyncOutcome out;
  SyncResult& res = out.result;
  const std::string enterprise = base::TrimSpace(enterprise_code);
  const std::string instance = base::TrimSpace(instance_code);
  res.enterprise_code = enterprise;
  res.instance_code = instance;
  // Moves the outcome away, so each call has to be returned at once and nothing may use out or res
  // after it.
  auto fail = [&](base::Error e) {
    out.status = std::unexpected(std::move(e));
    return std::move(out);
  };
  // The status is still the default, success: without an enterprise there is nothing to ask for.
  if (enterprise.empty()) return out;
  std::string url = base::TrimSpace(base_url);
  if (url.empty()) return fail(base::Error(std::string(kErrBaseURLNotConfigured)));
  // A base URL with or without slashes at its end gives the same address.
  url = base::TrimTrailingSlashes(url);
  url += kSyncRoute;

  auto body = json::Encode(SyncBody{enterprise, instance});
  if (!body) return fail(body.error());
  auto rq = cloudrequest::JSONPost(url, std::move(*body), credential);
  // Built on the first call and shared by all later ones, each exchange limited to 20 seconds.
  static const base::http::Client client({.timeout = std::chrono::seconds(20)});
  auto ex = cloudcontracts::contentdelta::Do(client, ctx, std::move(rq),
                                             dataDir() / "content_sync" / "applications.json");
  if (!ex.status) return fail(ex.status.error());
  if (ex.response->status < 200 || ex.response->status > 299) {
    res.http_status = ex.response->status;
    std::string code(kErrSyncBadStatus);
    if (auto v = json::Read(ex.body); v && v->IfObject()) {
      // A body that is not a JSON object, or a msg that is no short code, leaves the general code
      // in place.
      if (const std::string* msg = v->IfObject()->FindString("msg"); msg && SnakeCode(*msg)) code = *msg;
    }
    return fail(base::Error(std::move(code)));
  }
  auto reply = json::Decode<Reply>(ex.body);
  if (!reply) return fail(reply.error());
  res.application_errors = reply->data.application_errors;

  std::vector<DeploymentProfile> kept;
  std::set<std::string> keys;
  std::vector<std::string> applications;
  for (const auto& p : reply->data.profiles) {
    if (p.enterprise_code != enterprise)
      return fail(base::Error("application_deployment_enterprise_mismatch"));
    auto projected = application::ProjectForVeskCore(p);
    if (!projected) return fail(projected.error());
    // insert reports false for a key already there, so the second profile of an application ends
    // the sync.
    if (!keys.insert(Lower(projected->application_id)).second) {
      return fail(base::Error("application_deployment_duplicate"));
    }
    // The id is copied before the profile is moved into kept. The result is set inside the loop,
    // so it stays unset for a reply without profiles.
    applications.push_back(projected->application_id);
    res.applications = applications;
    kept.push_back(std::move(*projected));
  }
  // Read once, so all projections are judged against the same instant.
  const auto now = base::Timestamp::Now(base::RealClock());
  std::set<std::string> seen;
  std::vector<ShellCreationExperienceProjection> projections;
  for (const auto& p : reply->data.creation_experience_projections) {
    if (auto st = application::ValidateShellCreationExperienceProjection(p, now); !st)
      return fail(st.error());
    if (p.enterprise_code != enterprise || p.desktop_instance_code != instance ||
        p.user_id != base::TrimSpace(user_id) ||
        p.session_generation != base::TrimSpace(session_generation)) {
      return fail(base::Error("shell_creation_experience_projection_identity_mismatch"));
    }
    std::string key = Lower(p.application_id);
    // keys holds only this reply's profiles, so their loop must run first. An application known
    // from an earlier sync does not count.
    if (!keys.contains(key))
      return fail(base::Error("shell_creation_experience_projection_application_not_authorized"));
    if (!seen.insert(key).second) return fail(base::Error("shell_creation_experience_projection_duplicate"));
    projections.push_back(p);
  }
  for (auto& p : projections) {
    auto cached = LoadCreationExperienceProjection(p.application_id);
    // With no cached projection that loads, the new one is stored as it came.
    if (!cached) continue;
    ShellCreationExperienceProjection same = p;
    // With the cached time put into the copy, the two texts differ only if something else changed.
    // Cached 1 December against a re-issue of 10 December compares equal, while a new expiry does
    // not.
    same.issued_at = cached->issued_at;
    auto a = json::Encode(same);
    auto b = json::Encode(*cached);
    // A re-issue that changes only the issue time keeps the cached file as it is.
    if (a && b && *a == *b) p = std::move(*cached);
  }
  if (!projections.empty()) res.creation_experience_projections = projections;
  // Called even with empty sets, which is how withdrawn applications leave the caches.
  if (auto st = replaceApplicationSyncCaches(kept, projections); !st) return fail(st.error());
  // Only the reported lists are sorted; the caches were given the cloud's order.
  if (res.applications) std::sort(res.applications->begin(), res.applications->end());
  if (res.creation_experience_projections) {
    std::stable_sort(res.creation_experience_projections->begin(), res.creation_experience_projections->end(),
                     [](const auto& a, const auto& b) { return a.application_id < b.application_id; });
  }
  return out;
}

}  // namespace veskcore::capabilityrouter
