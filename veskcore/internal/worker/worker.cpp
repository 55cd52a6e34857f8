#include "veskcore/internal/worker/worker.h"

#include "base/crypto.h"
#include "base/json/record.h"
#include "base/text.h"

namespace veskcore::worker {

namespace {

constexpr std::string_view kSkillSync = "veskcore.skill_sync";
constexpr std::string_view kWorkflowSnapshotSync = "veskcore.workflow_snapshot_sync";
constexpr std::string_view kAuthorizationProjection = "veskcore.authorization_projection";
constexpr std::string_view kAccountSessionControl = "veskcore.account_session_control";

const base::ContextKey<bool> kStopSkillWithContext{"worker_stop_skill_with_context"};

bool commandIs(const Command& cmd, std::string_view skill, std::string_view action) {
  const std::string* given = cmd.Input.FindString("action");
  return base::TrimSpace(cmd.SkillName) == skill && given && base::TrimSpace(*given) == action;
}

}  // namespace

bool isSkillSyncCommand(const Command& cmd) { return commandIs(cmd, kSkillSync, "skill_sync_request"); }
bool isWorkflowSnapshotSyncCommand(const Command& cmd) {
  return commandIs(cmd, kWorkflowSnapshotSync, "workflow_snapshot_install");
}
bool isAuthorizationProjectionRefreshCommand(const Command& cmd) {
  return commandIs(cmd, kAuthorizationProjection, "authorization_projection_refresh");
}
bool isAccountSessionReplacedCommand(const Command& cmd) {
  return commandIs(cmd, kAccountSessionControl, "account_session_replaced");
}

base::Context stopSkillWithContext(const base::Context& ctx) {
  return base::Context::WithValue(ctx, kStopSkillWithContext, true);
}

bool skillStopsWithContext(const base::Context& ctx) {
  const bool* stoppable = ctx.Value(kStopSkillWithContext);
  return stoppable && *stoppable;
}

std::string topicOwner(const Config& cfg) {
  if (cfg.ServiceWorker) return std::string(kPlatformOwner);
  return base::TrimSpace(cfg.EnterpriseCode);
}

const std::vector<std::string>& defaultCapabilities() {
  static const std::vector<std::string> kDefaults = {"desktop.echo", "desktop.system.health",
                                                     "desktop.workflow.run", "local_skill"};
  return kDefaults;
}

Presence presenceRecord(const Config& cfg, std::string_view status, base::Timestamp at) {
  const base::Timestamp local = at.Local();
  Presence p;
  p.capabilities = cfg.Capabilities.empty() ? defaultCapabilities() : cfg.Capabilities;
  p.client_id = cfg.ClientID;
  p.desktop_instance_code = cfg.DesktopInstanceCode;
  p.enterprise_code = topicOwner(cfg);
  p.reported_at = local;
  p.status = std::string(status);
  if (cfg.SharedComputeEnabled) {
    application::SharedComputeNodeAdvertisement ad;
    ad.schema = std::string(kSharedComputeNodeSchema);
    ad.instance_code = cfg.DesktopInstanceCode;
    ad.state = status == kPresenceOnline ? "benchmarking" : "offline";
    ad.resources = cfg.SharedComputeResources;
    ad.capabilities = cfg.SharedComputeCapabilities;
    ad.encryption_key_id = cfg.SharedComputeEncryptionKeyID;
    ad.encryption_public_key = cfg.SharedComputeEncryptionPublicKey;
    // Times before 1970 cannot occur on a running machine; they would count as 0.
    const int64_t nanos = local.UnixNanos();
    ad.sequence = nanos > 0 ? static_cast<uint64_t>(nanos) : 0;
    ad.reported_at = local;
    p.shared_compute = std::move(ad);
  }
  return p;
}

base::Result<std::string> presencePayload(const Config& cfg, std::string_view status, base::Timestamp at) {
  return base::json::Encode(presenceRecord(cfg, status, at));
}

std::string presenceTopic(const Config& cfg) {
  std::string principal = base::TrimSpace(cfg.MQTTUsername);
  if (principal.empty()) {
    std::string joined = topicOwner(cfg);
    joined.push_back('\0');
    joined += base::TrimSpace(cfg.DesktopInstanceCode);
    principal = "kvw-" + base::Base64Encode(joined, base::Base64::kRawURL);
  }
  return "veskshell/" + principal + "/presence";
}

namespace {
std::string topicBase(const Config& cfg) {
  return "veskshell/" + topicOwner(cfg) + "/" + base::TrimSpace(cfg.DesktopInstanceCode);
}
}  // namespace

std::string defaultCommandTopic(const Config& cfg) { return topicBase(cfg) + "/commands/+"; }

std::string defaultResultPrefix(const Config& cfg) { return topicBase(cfg) + "/results/"; }

}  // namespace veskcore::worker
