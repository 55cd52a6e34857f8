// A Codex client whose app-server is the cloud service: every request line is posted to
// the cloud's Codex route, and the cloud's finished turn comes back as the answer and
// notifications a local app-server sends while a turn runs.
//   auto client = software_robot_authoring::newCloudCodexClient(host_cloud_post);
//   if (!client) return client.error();
//   (*client)->Initialize(ctx);
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_post.h"
#include "base/error.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kCloudCodexNotConfigured = "software_robot_cloud_codex_not_configured";
inline constexpr std::string_view kCloudCodexRpcPath = "/api/v1/lunari-software-robot/codex-rpc";
// Each forwarded line's own bound. A line written to the stream is forwarded by a task of
// its own; a request the client answers through the writer's LineAnswerer is forwarded on
// the client's thread and also ends when that caller gives up.
inline constexpr std::chrono::seconds kCloudCodexCallTimeout{120};
inline constexpr int kCloudCallFailedCode = -32000;
inline constexpr int kCloudTurnDecodeFailedCode = -32603;

// The bridge's line stream alone, as the client gets it; its writer is also a
// veskcore::codexappserver::LineAnswerer.
struct CloudCodexStream {
  std::shared_ptr<veskcore::codexappserver::StreamReader> reader;
  std::shared_ptr<veskcore::codexappserver::StreamWriter> writer;
  std::shared_ptr<veskcore::codexappserver::StreamCloser> closer;
};
CloudCodexStream newCloudCodexRPCStream(CloudPostFunc cloud_post);

// A client over a fresh bridge stream, without a dynamic-tool handler. Closing the
// client cancels the cloud calls still in flight and waits for their tasks.
[[nodiscard]] base::Result<std::unique_ptr<veskcore::codexappserver::Client>> newCloudCodexClient(
    CloudPostFunc cloud_post);

}  // namespace apps::marrowfin::domain::software_robot_authoring
