// The code rule of application records: after trimming white space, a lower-case ASCII
// letter, then lower-case letters and digits in groups joined by single points,
// underscores or hyphens ("image.generate", "face_swap-v2"). No length limit.
//   if (!application::validCode(ctx.capability_code)) return base::Fail("..._invalid");
#pragma once

#include <string_view>

namespace application {

// True when the trimmed value matches ^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)*$.
bool validCode(std::string_view value);

}  // namespace application
