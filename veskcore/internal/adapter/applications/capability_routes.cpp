#include "veskcore/internal/adapter/applications/capability_routes.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/json/record.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/envelope.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace http = base::http;

namespace {

constexpr int kCodeDeploymentRejected = 4001;
constexpr int kCodeResolveRefused = 4221;

class CapabilityRoutes final : public CapabilityRouting {
 public:
  explicit CapabilityRoutes(Server& s) : s_(s) {}

  void ServeDeployment(http::Request& rq, http::Response& rs) override {
    if (rq.body_too_large) return writeEnvelope(rs, 400, 400, kMsgInvalidJSON);
    auto profile = json::Decode<application::DeploymentProfile>(rq.body);
    if (!profile) return writeEnvelope(rs, 400, 400, kMsgInvalidJSON);
    if (auto st = s_.capabilityStore().Save(*profile); !st) {
      return writeEnvelope(rs, 400, kCodeDeploymentRejected, st.error().text());
    }
    json::Object data;
    data.AppendUnique("application_id", json::Value(profile->application_id));
    data.AppendUnique("profile_id", json::Value(profile->profile_id));
    writeJSON(rs, 200, Envelope(0, "ok", json::Value(std::move(data))));
  }

  void ServeResolve(http::Request& rq, http::Response& rs) override {
    if (rq.body_too_large) return writeEnvelope(rs, 400, 400, kMsgInvalidJSON);
    capabilityrouter::ResolveRequest request;
    if (!json::DecodeInto(rq.body, request)) return writeEnvelope(rs, 400, 400, kMsgInvalidJSON);
    std::string().swap(rq.body);  // the request holds all the resolution needs of it
    auto plan = s_.capabilityStore().Resolve(request, [this](const auto& target, const auto& provider) {
      return capabilityProviderHealthy(s_, target, provider);
    });
    if (!plan) return writeEnvelope(rs, 422, kCodeResolveRefused, plan.error().text());
    auto text = json::Encode(*plan);
    if (!text) return writeEnvelope(rs, 422, kCodeResolveRefused, text.error().text());
    writeEnvelope(rs, 200, 0, "ok", &*text);
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<CapabilityRouting> NewCapabilityRouting(Server& s) {
  return std::make_shared<CapabilityRoutes>(s);
}

bool capabilityProviderHealthy(const Server& s, const application::ExecutionTarget& target,
                               const application::Provider& provider) {
  std::string path = base::TrimSpace(target.health_check.path);
  std::string address = base::TrimSpace(target.endpoint);
  if (const std::string* h = provider.config.FindString("health_endpoint"); h && !base::IsBlank(*h)) {
    address = base::TrimSpace(*h);
    path.clear();
  }
  if (address.empty()) return path.empty();
  if (!path.empty()) {
    address = base::TrimTrailingSlashes(address);
    size_t lead = path.find_first_not_of('/');
    address += "/" + (lead == std::string::npos ? std::string() : path.substr(lead));
  }
  int64_t seconds = target.health_check.timeout_seconds;
  if (seconds <= 0) seconds = 2;
  seconds = std::min<int64_t>(seconds, 10);
  http::ClientRequest rq{.method = "GET", .url = address};
  rq.timeout = std::chrono::seconds(seconds);
  rq.follow_redirects = true;
  // The status line and headers decide; the call ends there, so a body that is slow,
  // endless or huge is closed unread.
  int status = 0;
  rq.on_headers = [&status](int code, const http::Headers&) -> base::Status {
    status = code;
    return base::Fail("health_probe_head_received");
  };
  rq.body_sink = [](std::string_view) -> base::Status { return {}; };
  (void)s.httpClient().Do(base::Context::Background(), rq);
  return status >= 200 && status <= 399;
}

}  // namespace veskcore::adapter
