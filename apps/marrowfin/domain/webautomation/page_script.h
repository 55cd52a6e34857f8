// Building page scripts: inputs enter them only as JSON encodings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace apps::marrowfin::domain::webautomation {

// The JSON string of s.
std::string Quote(std::string_view s);
// The function expression script applied to the shared page helpers and then to inputs
// (JSON encodings joined by commas; may be empty).
std::string WithHelpers(std::string_view script, std::string_view inputs = {});
// True for the errors of an evaluation whose document was replaced by a navigation.
bool LeftThePage(const base::Error& e);

}  // namespace apps::marrowfin::domain::webautomation
