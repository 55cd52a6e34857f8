// Idempotency records of immediate runs: one compact JSON file per trimmed key under
// RuntimeDir/data/idempotency, named by the key's SHA-256. The invoke route replays or
// refuses a repeated key from them; background jobs write them when they end.
//   auto rec = loadIdempotency(cfg, "K1");
//   storeIdempotency(cfg, 0, "ok", dispatch, result);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

inline constexpr std::string_view kIdempotencySchema = "veskcore.idempotency_record.v1";

struct IdempotencyRecord {
  std::string schema;
  std::string key;
  std::string fingerprint;
  int64_t code = 0;
  std::string message;
  tool::ToolResult result;
  std::string stored_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = IdempotencyRecord;
    return j::Fields(j::Field("schema", &R::schema), j::Field("key", &R::key),
                     j::Field("fingerprint", &R::fingerprint), j::Field("code", &R::code),
                     j::Field("message", &R::message), j::Field("result", &R::result),
                     j::Field("stored_at", &R::stored_at));
  }
};
BASE_JSON_RECORD_CODEC(IdempotencyRecord);

// The runtime directory trimmed, ".runtime" when blank.
std::filesystem::path runtimeRoot(const Config& cfg);
// "sha256:" + hex digest of the dispatch's record form without its idempotency key. A
// dispatch that cannot be encoded is an error (never the digest of no bytes).
[[nodiscard]] base::Result<std::string> dispatchFingerprint(const tool::ToolDispatch& d);
std::filesystem::path idempotencyPath(const Config& cfg, std::string_view trimmed_key);
std::optional<IdempotencyRecord> loadIdempotency(const Config& cfg, std::string_view trimmed_key);
// Writes the record when the dispatch has a non-blank key (a blank key is Ok): a
// uniquely named temporary file and a plain rename, without flushes (a record lost to a
// power cut only means the key runs again).
[[nodiscard]] base::Status storeIdempotency(const Config& cfg, int64_t code, std::string_view message,
                                            const tool::ToolDispatch& d, const tool::ToolResult& result);
// The same for a key (trimmed, non-empty) whose dispatch's fingerprint was taken before
// the run, for a run that may take the dispatch's arguments over.
[[nodiscard]] base::Status storeIdempotency(const Config& cfg, int64_t code, std::string_view message,
                                            std::string_view trimmed_key, std::string fingerprint,
                                            const tool::ToolResult& result);

// UTC now, RFC 3339 with up to nine fraction digits.
std::string nowStamp();

}  // namespace veskcore::adapter
