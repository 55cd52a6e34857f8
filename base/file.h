// Whole-file reads and writes: the file's bytes as one string, or why they could not
// be read; all of a buffer written to an open descriptor.
//   auto text = base::ReadFile("desktop.json");
//   if (!text) return base::Fail("config_unreadable", text.error());  // "...:No such file or directory"
//   if (auto st = base::WriteAll(fd, bytes); !st) { ::close(fd); return st; }
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Every byte of the file, unchanged (binary). Fails with "file_read_failed" wrapping the
// system error when the file cannot be opened or read; a directory cannot be read.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Every byte from fd up to its end, interrupted reads retried. Fails with the system
// error (Error::FromErrno). The descriptor stays open either way.
[[nodiscard]] Result<std::string> ReadAll(int fd);

// All of bytes to fd, interrupted and short writes retried. Fails with the system error
// (Error::FromErrno; a write that makes no progress is EIO). The descriptor stays open.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes);

// Creates or truncates path (a new file gets mode; an existing one keeps its own) and
// writes all of bytes to it, in place. Fails with the system error (Error::FromErrno).
// For state files, write a temporary file this way and replace the target atomically.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Creates dir and each missing parent with mode (an existing directory is kept as it
// is); an empty path is nothing to do. Fails with the system error (Error::FromErrno),
// ENOTDIR when dir or one of its parents is not a directory.
[[nodiscard]] Status MakeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace base
