// Private-profile (INI) functions as the legacy runtime uses them: section and key
// names are trimmed and case-insensitive, values trimmed, unquoted and cut to the
// caller's buffer; a write replaces the key's line in place or appends it, keeps every
// other line, and rewrites the file through a temporary file and a rename.
//   char v[512];  GetPrivateProfileString("UTMQ", "CID", "dev", v, sizeof v, "./data/Hostserver.ini");
//   WritePrivateProfileString("KVW", "user_id", "u1", "./data/Hostserver.ini");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace legacy::platform {

// Copies the value (or def, or "" when def is null) into buf, cut to size - 1 bytes and
// NUL-terminated; returns the number of bytes copied. A missing file reads as empty.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                                 size_t size, const char* file);
// The value's leading decimal number (optional sign); def when the key is missing,
// 0 when the value starts with no digit.
int32_t GetPrivateProfileInt(const char* section, const char* key, int32_t def, const char* file);
// The decimal-prefix conversion the profile numbers use: white space, an optional sign,
// the digits up to the first other character, wrapped to 32 bits; 0 without digits.
int32_t LeadingInt(const char* text);
// Replaces or adds key=value (creating the file and the section when needed); false
// when the file could not be written. A null value removes the key. A section, key or
// value that could start a line of its own (CR, LF or NUL anywhere, a key opening with
// "[" or holding "=", a section holding "]") is refused and nothing is written: a
// caller that logs its refusals checks with ProfileTextRefused first.
bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);
// The same with a value of known length, so an embedded NUL is seen and refused.
bool WritePrivateProfileString(const char* section, const char* key, std::string_view value,
                               const char* file);
// Why the write would be refused ("section", "key" or "value"), or null when it is safe.
const char* ProfileTextRefused(std::string_view section, std::string_view key, std::string_view value);

// Writes the whole file through a temporary file beside it and a rename, so a reader or
// a crash sees the old file or the new one, never a part; false, with errno set by the
// step that failed, when it failed.
bool WriteProfileFile(const char* file, const char* text, size_t size);
// Removes the temporary files of earlier rewrites of this file whose process is gone
// (a kill between write and rename leaves them); a live writer's file is kept.
void RemoveStaleProfileTemps(const char* file);

}  // namespace legacy::platform
