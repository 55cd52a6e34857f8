// Small text helpers the legacy modules share: trimming a NUL-terminated buffer in
// place, wide (UTF-16) text to UTF-8, and the one masking of secrets in log lines.
//   char buf[] = "  192.168.1.7\r\n";  TrimSpaceInPlace(buf);   // "192.168.1.7"
#pragma once

#include <string>
#include <string_view>

namespace legacy::xmbs {

// Removes leading and trailing space, tab, LF, VT, FF and CR in place; null is ignored.
void TrimSpaceInPlace(char* text);
// "(null)" for a null text; empty for an empty text or one that does not convert.
std::string WideToUtf8(const char16_t* text);
// What a log line shows of a secret (session id, sid, phone number, token): its last
// four characters behind "***" when it has more than eight, else "***" alone; "" stays "".
std::string MaskSecret(std::string_view secret);
// The JSON text for a log line, with the string value of every secret member replaced:
// by "***" for a password (a name holding "pwd" or "pass"), through MaskSecret for the
// other secrets (names holding token, session, secret, sid, access_key, encryption_key
// or aes_key, in any case), at any depth. Works on the text alone, so a broken or cut
// text is masked too; an unterminated secret value is replaced to the end.
std::string MaskJsonSecrets(std::string_view json);

}  // namespace legacy::xmbs
