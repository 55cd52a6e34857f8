// Test support: a TCP port on 127.0.0.1 that was free a moment ago (bound to 0, read
// back, released). Another process may take it before the caller binds it.
//   uint16_t port = base::testkit::FreePort();  // 0 when no socket could be bound
#pragma once

#include <cstdint>

namespace base::testkit {

uint16_t FreePort();

}  // namespace base::testkit
