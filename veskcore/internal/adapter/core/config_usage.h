// What `tessiadapter --help` prints: every environment variable the adapter reads, with
// its default and what it does, and the values of them LoadConfig cannot use.
//   if (wants_help) { std::fputs(AdapterUsage().c_str(), stdout); return 0; }
//   for (const std::string& line : UnusableSettings(ProcessEnv())) base::Log(line);
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/usage.h"
#include "veskcore/internal/adapter/core/config.h"

namespace veskcore::adapter {

// The variables LoadConfig reads, in its order, then those read where they are used.
std::span<const base::UsageEntry> AdapterEnvironment();
// The command line: only "--help".
std::span<const base::UsageEntry> AdapterOptions();

std::string AdapterUsage();

// One line for each set value that LoadConfig reads as its default instead (a boolean in
// none of the accepted spellings, a callback mode other than "sync" and "async").
std::vector<std::string> UnusableSettings(const EnvLookup& lookup);

}  // namespace veskcore::adapter
