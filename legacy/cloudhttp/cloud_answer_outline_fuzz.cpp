// The one-pass outline of a cloud answer on any bytes: wherever it answers, the value-tree
// reader it stands in for accepts the same text and holds the same top level, for the
// pulls' strict reader and the catalogue answers' legacy reader alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy/cloudhttp/answer_outline_oracle.h"
#include "legacy/cloudhttp/answer_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using legacy::cloudhttp::AnswerReader;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (AnswerReader reader : {AnswerReader::kStrict, AnswerReader::kLegacy}) {
    const std::string d = legacy::cloudhttp::testing::OutlineDisagreement(text, reader);
    if (!d.empty()) {
      std::fprintf(stderr, "outline disagrees: %s\n", d.c_str());
      std::abort();
    }
  }
  return 0;
}
