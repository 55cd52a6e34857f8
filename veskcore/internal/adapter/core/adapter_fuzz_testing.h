// Test support only, for the fuzz targets: the verdict that keeps a failing input, and the
// split of an input into lines and into an HTTP answer.
//   const testing::FuzzAnswer a = testing::FuzzAnswerOf(data, size);
//   testing::FuzzCheck(a.status != 200 || outcome_has_result);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace veskcore::adapter::testing {

// Aborts, so that libFuzzer stops and keeps the input that broke the promise.
inline void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// The text up to the first newline; `in` moves past it (to empty when there is none).
inline std::string_view FuzzNextLine(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

// An answer written as its first line, whose first three characters give the HTTP status
// (the digits among them, read in order), then the body.
struct FuzzAnswer {
  int status = 0;
  std::string_view head;
  std::string_view body;
};

inline FuzzAnswer FuzzAnswerOf(const uint8_t* data, size_t size) {
  FuzzAnswer a;
  a.body = std::string_view(reinterpret_cast<const char*>(data), size);
  a.head = FuzzNextLine(a.body);
  for (char c : a.head.substr(0, 3)) a.status = c >= '0' && c <= '9' ? a.status * 10 + (c - '0') : a.status;
  return a;
}

}  // namespace veskcore::adapter::testing
