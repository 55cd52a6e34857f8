// Replays of idempotency records from their own bytes, for the invoke route. A record
// file that is exactly the record form of what it decodes to is answered with its
// result's bytes and never read into values (a result of records of short fields takes
// six times its bytes once read); any other file is left to loadIdempotency, which reads
// it as ever. With the dispatch's fingerprint hashed as its form is written, a replay
// holds no more than the request's body and its dispatch, and then the record's text.
//   auto fp = dispatchFingerprint(d);
//   if (auto stored = readStoredReplay(cfg, key); stored && fp && stored->fingerprint == *fp) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {

// What a replay needs of a stored record: what loadIdempotency would read of its
// fingerprint and code, and its file, whose bytes at [result_begin, +result_size) are
// what its result encodes to.
struct StoredReplay {
  std::string fingerprint;
  int64_t code = 0;
  std::string text;
  size_t result_begin = 0;
  size_t result_size = 0;

  std::string_view result() const { return std::string_view(text).substr(result_begin, result_size); }
};

// The key's record when its file is one that loadIdempotency reads to a record of this
// key and schema and whose result encodes back to the file's own bytes; nullopt for no
// file or any other (loadIdempotency then decides, as ever).
std::optional<StoredReplay> readStoredReplay(const Config& cfg, std::string_view trimmed_key);

}  // namespace veskcore::adapter
