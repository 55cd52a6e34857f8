/*
 * Judges whether the service can work and opens the Codex client for a run. Readiness is worked
 * out afresh at each call from the file system and the provider, through a free function that also
 * accepts a null service. Client opening has two separate routes: if host functions were given
 * they alone decide and the settings in config_ are not consulted, otherwise config_ alone counts.
 */
#include "apps/marrowfin/domain/software_robot_authoring/service.h"

#include <sys/stat.h>

#include <filesystem>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "base/text.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/opener.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace cx = veskcore::codexappserver;

namespace {

// An absolute path naming something that is not a directory (a link to a file counts).
bool usableExecutable(const std::string& path) {
  // Blanks around the path are tolerated, but a relative path such as bin/chrome is refused, as it
  // would depend on the process's current directory.
  const std::string p = base::TrimSpace(path);
  if (p.empty() || !std::filesystem::path(p).is_absolute()) return false;
  // stat follows links, so a link is judged by its target and a dangling one fails like a missing
  // file.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The live registry is created here whatever the arguments are, so liveSessions() can dereference
// live_ without a check.
Service::Service(Config config, softwarerobotrecording::Store* recordings,
                 std::shared_ptr<ExplorationReasoningProvider> provider,
                 std::shared_ptr<const CodexResources> codex)
    : config_(std::move(config)),
      recordings_(recordings),
      provider_(std::move(provider)),
      codex_(std::move(codex)),
      live_(std::make_shared<liveAuthoringRegistry>()) {}

struct Readiness ReadinessOf(const Service* service) {
  struct Readiness r;
  // Without a store nothing further is examined, so this is the only reason reported even if the
  // browser is missing too.
  if (!service || !service->recordings()) {
    r.ReasonCodes.emplace_back(kRecordingStoreUnavailable);
    return r;
  }
  r.BrowserReady = usableExecutable(service->config().BrowserExecutable);
  if (!r.BrowserReady) r.ReasonCodes.emplace_back(kBrowserNotConfigured);
  if (const auto& provider = service->explorationProvider()) {
    // The id is filled in before readiness is known, so a provider that is not ready is still
    // named.
    r.ExplorationProviderID = provider->ID();
    r.ExplorationProviderReady = provider->Readiness().has_value();
    // A ready provider with some other id leaves CodexReady false, yet Ready can still be true,
    // since it does not depend on CodexReady.
    r.CodexReady = r.ExplorationProviderReady && (r.ExplorationProviderID == kLocalCodexProviderID ||
                                                  r.ExplorationProviderID == kCloudCodexProviderID);
  }
  if (!r.ExplorationProviderReady) r.ReasonCodes.emplace_back(kExplorationProviderNotConfigured);
  r.Ready = r.BrowserReady && r.ExplorationProviderReady;
  return r;
}

struct Readiness Service::Readiness() const {
  return ReadinessOf(this);
}

base::Result<std::shared_ptr<cx::Client>> Service::openCodexClientWithMode(const base::Context& ctx,
                                                                           const std::string& working_dir,
                                                                           bool connect_only) const {
  // A configured endpoint rules out the cloud bridge. With EndpointConfigured set, a CloudPost
  // given and Open empty, the answer is therefore kCodexConnectionNotConfigured.
  if (codex_) {
    if (!codex_->EndpointConfigured && codex_->CloudPost) {
      auto client = newCloudCodexClient(codex_->CloudPost);
      if (!client) return base::Fail(client.error());
      return std::shared_ptr<cx::Client>(std::move(*client));
    }
    if (codex_->Open) return codex_->Open(ctx, working_dir, connect_only);
    return base::Fail(kCodexConnectionNotConfigured);
  }
  auto client = cx::Open(ctx,
                         {.Endpoint = config_.AppServerEndpoint,
                          .BearerToken = config_.AppServerToken,
                          .Executable = config_.CodexExecutable,
                          .CodexHome = config_.CodexHome},
                         {.WorkingDirectory = working_dir}, nullptr);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<cx::Client>(std::move(*client));
}

// Only a positive setting is used: 5 s stays 5 s, while 0 and -5 s both give 90 s.
std::chrono::nanoseconds Service::decisionTimeout() const {
  return config_.DecisionTimeout > std::chrono::nanoseconds::zero()
             ? config_.DecisionTimeout
             : std::chrono::nanoseconds(kDefaultDecisionTimeout);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
