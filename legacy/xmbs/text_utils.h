// Small text helpers the legacy modules share: trimming a NUL-terminated buffer in
// place, and wide (UTF-16) text to UTF-8.
//   char buf[] = "  192.168.1.7\r\n";  TrimSpaceInPlace(buf);   // "192.168.1.7"
#pragma once

#include <string>

namespace legacy::xmbs {

// Removes leading and trailing space, tab, LF, VT, FF and CR in place; null is ignored.
void TrimSpaceInPlace(char* text);
// "(null)" for a null text; empty for an empty text or one that does not convert.
std::string WideToUtf8(const char16_t* text);

}  // namespace legacy::xmbs
