// What `tessiadapter --help` prints: every environment variable the adapter reads, with
// its default and what it does, and the values of them LoadConfig cannot use.
//   if (wants_help) { std::fputs(AdapterUsage().c_str(), stdout); return 0; }
//   for (const std::string& line : UnusableSettings(ProcessEnv())) base::Log(line);
#pragma once

#include <string>
#include <vector>

#include "veskcore/internal/adapter/core/config.h"

namespace veskcore::adapter {

std::string AdapterUsage();

// One line for each set value that LoadConfig reads as its default instead (a boolean in
// none of the accepted spellings, a callback mode other than "sync" and "async").
std::vector<std::string> UnusableSettings(const EnvLookup& lookup);

}  // namespace veskcore::adapter
