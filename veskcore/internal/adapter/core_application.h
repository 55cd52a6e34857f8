// The software-robot application composed into the adapter and the private resources the
// adapter lends it: server callbacks, the cloud POST, the native core bridge and the
// opener of Codex connections.
//   auto reg = newCoreApplicationRegistry([s] { return s.get(); }, cfg);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/applicationruntime/registry.h"
#include "veskcore/internal/adapter/core/config.h"

namespace base::http {
class Client;
}
namespace veskcore::codexappserver {
class Client;
}

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kErrCloudRequestRejected = "software_robot_cloud_request_rejected";
inline constexpr std::string_view kErrCloudResponseInvalid = "software_robot_cloud_response_invalid";
inline constexpr std::string_view kErrCapabilityResolverUnavailable =
    "application_capability_resolver_unavailable";
// Replies of the cloud are read up to this many bytes; a longer one is refused whole.
inline constexpr uint64_t kApplicationCloudReadLimit = 16u << 20;

// The registry holding the software-robot application, or the registration error. The
// getter is read at call time: the server does not exist yet while this runs.
[[nodiscard]] base::Result<std::shared_ptr<const applicationruntime::Registry>> newCoreApplicationRegistry(
    std::function<Server*()> server, const Config& cfg);

// POST of a JSON payload to the cloud; a 2xx body is decoded into *target.
[[nodiscard]] base::Status applicationCloudPost(const base::Context& ctx, const base::http::Client& client,
                                                const Config& cfg, const std::string& path,
                                                const base::json::Value& payload, base::json::Value* target);

// True for "127.0.0.1", "localhost" and "::1" (trimmed, lower-cased).
bool applicationNativeLoopback(std::string_view host);

// The bridge to the native core. It never follows a redirect, and Call refuses an
// endpoint that ValidateConfiguration refuses: the token travels in the body.
class applicationNativeBridge final : public apps::marrowfin::domain::localcapability::NativeBridgeTransport {
 public:
  applicationNativeBridge(std::string base_url, std::string bridge_token,
                          std::shared_ptr<const base::http::Client> client);
  [[nodiscard]] base::Status ValidateConfiguration() override;
  [[nodiscard]] base::Status Call(const base::Context& ctx, std::string_view operation,
                                  const base::json::Object& input,
                                  std::optional<base::json::Value>* output) override;

 private:
  std::string base_url_, bridge_token_;
  std::shared_ptr<const base::http::Client> client_;
};

std::shared_ptr<applicationNativeBridge> newApplicationNativeBridge(
    std::string base_url, std::string bridge_token, std::shared_ptr<const base::http::Client> client);

// The adapter's opener of Codex clients, lent to the software-robot application: the
// configured app-server endpoint is dialled (also whenever the caller asks for a
// connection only), else the configured Codex program is started in the caller's
// working directory, with TESSI_CODEX_HTTP_PROXY as it reads at that moment.
class applicationCodexConnection {
 public:
  // Takes the endpoint, token, Codex program and Codex home of cfg.
  explicit applicationCodexConnection(const Config& cfg);
  bool EndpointConfigured() const;
  // Closing the client ends the connection or stops the child; ctx bounds a child's life.
  [[nodiscard]] base::Result<std::shared_ptr<codexappserver::Client>> Open(const base::Context& ctx,
                                                                           const std::string& working_dir,
                                                                           bool connect_only) const;

 private:
  std::string endpoint_, token_, executable_, home_;
};

}  // namespace veskcore::adapter
