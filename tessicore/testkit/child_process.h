// Test support: runs the tessicore program as a child (base::testkit::ChildProcess)
// and reads the boot report's ports.
//   auto child = ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", {"--http-listen",
//   "--serve"}); BootReport boot = ReadBootReport(*child);  // boot.http_port, boot.json
#pragma once

#include <cstdint>
#include <string>

#include "base/testkit/child_process.h"

namespace tessicore::testkit {

using base::testkit::ChildProcess;

struct BootReport {
  std::string json;  // the whole line
  uint16_t http_port = 0;
  uint16_t socket_port = 0;
  bool ok = false;  // the line parsed and carries the services
};

// Reads the boot report line (60 s at most) and the two listener ports in it.
BootReport ReadBootReport(ChildProcess& child);

}  // namespace tessicore::testkit
