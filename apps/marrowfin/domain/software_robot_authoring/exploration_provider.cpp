#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"

#include <sys/stat.h>

#include <filesystem>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "base/text.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/opener.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace cx = veskcore::codexappserver;

namespace {

// Queried afresh each time: the program may be installed while the adapter runs.
bool executableFile(const std::string& path) {
  const std::string p = base::TrimSpace(path);
  if (p.empty() || !std::filesystem::path(p).is_absolute()) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

bool hasLocalCodexConfigured(const CodexResources* codex, const Config& config) {
  const bool endpoint = codex ? codex->EndpointConfigured && static_cast<bool>(codex->Open)
                              : !base::TrimSpace(config.AppServerEndpoint).empty();
  return endpoint || executableFile(config.CodexExecutable);
}

codexExplorationProvider::codexExplorationProvider(Config config, std::shared_ptr<const CodexResources> codex)
    : config_(std::move(config)), codex_(std::move(codex)) {}

bool codexExplorationProvider::usesCloudBridge() const {
  return codex_ && !codex_->EndpointConfigured && static_cast<bool>(codex_->CloudPost);
}

std::string codexExplorationProvider::AdapterRef() const {
  return std::string(usesCloudBridge() ? kCloudAdapterRef : kLocalAdapterRef);
}
std::string codexExplorationProvider::ID() const {
  return std::string(usesCloudBridge() ? kCloudCodexProviderID : kLocalCodexProviderID);
}
std::string codexExplorationProvider::ProviderType() const {
  return std::string(usesCloudBridge() ? kCloudProviderType : kLocalProviderType);
}

base::Status codexExplorationProvider::Readiness() const {
  if (hasLocalCodexConfigured(codex_.get(), config_)) return base::Ok();
  if (codex_ && codex_->CloudPost) return base::Ok();
  return base::Fail(kExplorationProviderNotConfigured);
}

base::Result<std::shared_ptr<cx::Client>> codexExplorationProvider::openLocalClient(
    const base::Context& ctx, const std::string& working_dir) const {
  if (codex_ && codex_->Open) return codex_->Open(ctx, working_dir, /*connect_only=*/false);
  // With host functions but no opener a child is started even if an endpoint is set.
  const std::string endpoint = codex_ ? std::string() : config_.AppServerEndpoint;
  auto client = cx::Open(ctx,
                         {.Endpoint = endpoint,
                          .BearerToken = config_.AppServerToken,
                          .Executable = config_.CodexExecutable,
                          .CodexHome = config_.CodexHome},
                         {.WorkingDirectory = working_dir}, nullptr);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<cx::Client>(std::move(*client));
}

base::Result<std::unique_ptr<ExplorationReasoningSession>> codexExplorationProvider::setUp(
    const base::Context& ctx, base::Result<std::shared_ptr<cx::Client>> opened,
    const ExplorationReasoningSessionRequest& request) const {
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<cx::Client> client = std::move(*opened);
  if (!client) return base::Fail(kExplorationProviderNotConfigured);
  if (auto st = client->Initialize(ctx); !st) {
    (void)client->Close();
    return base::Fail(st.error());
  }
  auto thread = client->StartThreadDetailed(ctx, {.Model = request.Model,
                                                  .WorkingDirectory = request.WorkingDirectory,
                                                  .BaseInstructions = request.Instructions,
                                                  .DeveloperInstructions = {},
                                                  .ServiceName = std::string(kExplorationServiceName),
                                                  .Tools = {}});
  if (!thread) {
    (void)client->Close();
    return base::Fail(thread.error());
  }
  const std::string provider_id = base::TrimSpace(request.ProviderID);
  const std::string provider_type = base::TrimSpace(request.ProviderType);
  ExplorationReasoningSessionInfo info{.SessionID = thread->ID,
                                       .ProviderID = provider_id.empty() ? ID() : provider_id,
                                       .ProviderType = provider_type.empty() ? ProviderType() : provider_type,
                                       .Implementation = std::string(kCodexAppServerImplementation),
                                       .ModelProvider = thread->ModelProvider,
                                       .Model = thread->Model};
  return std::unique_ptr<ExplorationReasoningSession>(
      std::make_unique<codexExplorationSession>(std::move(client), std::move(info)));
}

base::Result<std::unique_ptr<ExplorationReasoningSession>> codexExplorationProvider::Start(
    const base::Context& ctx, const ExplorationReasoningSessionRequest& request) const {
  if (auto st = Readiness(); !st) return base::Fail(st.error());
  const bool has_cloud = codex_ && static_cast<bool>(codex_->CloudPost);
  auto cloudClient = [&]() -> base::Result<std::shared_ptr<cx::Client>> {
    auto client = newCloudCodexClient(codex_ ? codex_->CloudPost : CloudPostFunc{});
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<cx::Client>(std::move(*client));
  };
  const bool cloud_first = usesCloudBridge() || (request.ProviderType == kCloudProviderType && has_cloud);
  const base::Context& lifetime = request.Lifetime ? *request.Lifetime : ctx;
  if (cloud_first) {
    auto session = setUp(ctx, cloudClient(), request);
    if (session || !hasLocalCodexConfigured(codex_.get(), config_)) return session;
    return setUp(ctx, openLocalClient(lifetime, request.WorkingDirectory), request);
  }
  auto session = setUp(ctx, openLocalClient(lifetime, request.WorkingDirectory), request);
  if (session || !has_cloud) return session;
  return setUp(ctx, cloudClient(), request);
}

codexExplorationSession::codexExplorationSession(std::shared_ptr<cx::Client> client,
                                                 ExplorationReasoningSessionInfo info)
    : client_(std::move(client)), info_(std::move(info)) {}

codexExplorationSession::~codexExplorationSession() = default;

base::Status codexExplorationSession::Close() {
  if (!client_) return base::Ok();
  return client_->Close();
}

base::Status codexExplorationSession::Decide(const base::Context& ctx, std::string_view prompt,
                                             const base::json::Object& output_schema,
                                             ExplorationReasoningTurn& turn) {
  return DecideWithImages(ctx, prompt, {}, output_schema, turn);
}

base::Status codexExplorationSession::DecideWithImages(const base::Context& ctx, std::string_view prompt,
                                                       const std::vector<std::string>& images,
                                                       const base::json::Object& output_schema,
                                                       ExplorationReasoningTurn& turn) {
  if (!client_ || base::TrimSpace(prompt).empty()) return base::Fail(kProviderRequestInvalid);
  cx::TurnOptions options{.Effort = "low", .Summary = "concise", .OutputSchema = output_schema};
  for (const std::string& image : images) {
    std::string url = base::TrimSpace(image);
    if (url.starts_with("data:image/") || url.starts_with("https://"))
      options.Images.push_back({.URL = std::move(url), .LocalPath = {}, .Detail = {}});
  }
  auto result = client_->RunTurnWithOptions(ctx, info_.SessionID, prompt, options);
  if (!result) return base::Fail(result.error());
  turn.TurnID = result->TurnID;
  turn.Status = result->Status;
  turn.ErrorMessage = result->ErrorMessage;
  turn.FinalMessage = result->FinalMessage;
  turn.Usage = result->Usage.value_or(base::json::Object{});
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
