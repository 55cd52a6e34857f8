/*
 * Settles the choice of transport in one place and leaves the checking of the settings to the
 * transport chosen.
 */
#include "veskcore/platform/codexappserver/opener.h"

#include "base/text.h"
#include "veskcore/platform/codexappserver/process.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace veskcore::codexappserver {

base::Result<std::unique_ptr<Client>> Open(const base::Context& ctx, const OpenerConfig& config,
                                           const OpenRequest& request, ToolHandler handler) {
  // The endpoint is trimmed here for the choice alone: two spaces count as blank and start a
  // child, unless ConnectOnly sends them to Connect anyway.
  if (request.ConnectOnly || !base::TrimSpace(config.Endpoint).empty()) {
    return Connect(ctx, {.Endpoint = config.Endpoint, .BearerToken = config.BearerToken}, std::move(handler));
  }
  // The handler is moved here or above, never twice, because the dialling branch has returned.
  auto started = StartProcess(ctx,
                              {.Executable = config.Executable,
                               .WorkingDirectory = request.WorkingDirectory,
                               .CodexHome = config.CodexHome,
                               .HTTPProxy = request.HTTPProxy},
                              std::move(handler));
  if (!started) return base::Fail(started.error());
  // The client's closer holds the process, so the handle itself is not needed.
  return std::move(started->client);
}

}  // namespace veskcore::codexappserver
