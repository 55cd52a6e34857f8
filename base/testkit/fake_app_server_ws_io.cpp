// The plain listener's line transport, compiled apart from the listener itself (see
// fake_app_server_ws.cpp) so that neither unit is heavy.
#include "base/testkit/fake_app_server_ws_internal.h"

namespace base::testkit::ws_internal {

template class WsLineIO<tcp::socket&>;

}  // namespace base::testkit::ws_internal
