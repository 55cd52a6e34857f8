// UTF-16 ("wide") text to UTF-8, in the manner of the Windows conversion call: the
// size asked for counts the terminating NUL, and a failed conversion gives size 0.
//   std::string out; size_t n = Utf16ToUtf8(u"h\u00e9", &out);   // n == 4, out == "h\xc3\xa9"
#pragma once

#include <cstddef>
#include <string>

namespace legacy::platform {

// Converts the NUL-terminated text to UTF-8 into *out (without the NUL) and returns
// the converted size including the NUL; 0 for a null text or an unpaired surrogate.
size_t Utf16ToUtf8(const char16_t* text, std::string* out);

}  // namespace legacy::platform
