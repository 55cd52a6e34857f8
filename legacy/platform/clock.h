// Windows clocks for the legacy runtime: a 32-bit millisecond tick count that wraps
// (about every 49.7 days) and the system time in 100-ns units since 1601-01-01 UTC.
//   uint32_t start = GetTickCount();  ...  uint32_t elapsed = GetTickCount() - start;
#pragma once

#include <cstdint>

namespace legacy::platform {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Milliseconds since an arbitrary start, modulo 2^32; differences stay right across a wrap.
uint32_t GetTickCount();
// The wall clock in 100-ns units since 1601-01-01 UTC.
uint64_t GetSystemTimeAsFileTime();
// The calling thread's id.
uint32_t GetCurrentThreadId();

}  // namespace legacy::platform
