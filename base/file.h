// Whole-file reads: the file's bytes as one string, or why it could not be read.
//   auto text = base::ReadFile("desktop.json");
//   if (!text) return base::Fail("config_unreadable", text.error());  // "...:No such file or directory"
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Every byte of the file, unchanged (binary). Fails with "file_read_failed" wrapping the
// system error when the file cannot be opened or read; a directory cannot be read.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace base
