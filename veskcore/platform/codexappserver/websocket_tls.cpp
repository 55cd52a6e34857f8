/*
 * Dials a WebSocket over TLS by instantiating the shared Dial template for TlsLink, with plan and
 * deadline passed through unchanged.
 */
#include "veskcore/platform/codexappserver/websocket_dial.h"

namespace veskcore::codexappserver::ws_internal {

base::Result<std::shared_ptr<StreamBase>> DialTls(const base::Context& ctx, const DialPlan& plan,
                                                  SteadyClock::time_point deadline) {
  return Dial<TlsLink>(ctx, plan, deadline);
}

}  // namespace veskcore::codexappserver::ws_internal
