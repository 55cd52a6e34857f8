// Test helper: runs a function on a new thread with a chosen stack size and waits for
// it, so a test can show that the deepest input it accepts fits a stack a fraction of a
// connection thread's (8 MiB). Sanitizers need several times the room per frame.
//   constexpr size_t kStack = base::testkit::kSanitizedBuild ? size_t{16} << 20 : size_t{1} << 20;
//   ASSERT_TRUE(base::testkit::RunOnStack(kStack, [&] { EXPECT_TRUE(Read(deep)); }));
#pragma once

#include <cstddef>
#include <functional>

namespace base::testkit {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// False when no thread with that stack could be started (fn did not run).
[[nodiscard]] bool RunOnStack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace base::testkit
