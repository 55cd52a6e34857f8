// Test support only: the rigs of the cloud exchanges are in cloud_rig_testing.h; include
// that header. This one stays for test files that still name it.
#pragma once

#include "veskcore/internal/adapter/cloud_rig_testing.h"
