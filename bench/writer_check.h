// A check the writer benchmarks make before they measure: our record writer and the
// RapidJSON floor beside it must write the same bytes, or the comparison measures two
// different documents. Benchmarks only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace benchcheck {

// Aborts, printing both, unless ours and floor are the same bytes.
inline void RequireSameBytes(std::string_view ours, std::string_view floor) {
  if (ours == floor) return;
  std::fprintf(stderr, "the two writers differ:\n%s\n%s\n", std::string(ours).c_str(),
               std::string(floor).c_str());
  std::abort();
}

}  // namespace benchcheck
