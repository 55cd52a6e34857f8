#include "veskcore/internal/adapter/core/idempotency.h"

#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record_stream.h"
#include "base/json/record_view.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;

fs::path runtimeRoot(const Config& cfg) {
  std::string dir = base::TrimSpace(cfg.RuntimeDir);
  if (dir.empty()) dir = std::string(kDefaultRuntimeDir);
  return fs::path(dir);
}

std::string nowStamp() {
  auto text = base::RealClock().Now().UTC().FormatRFC3339Nano();
  return text ? *text : std::string();
}

base::Result<std::string> dispatchFingerprint(const tool::ToolDispatch& d) {
  // The form of the dispatch with its key emptied, written from the dispatch itself (a
  // copy would hold its arguments a second time) and hashed piece by piece as it is
  // written: held whole, the form is as large as the arguments.
  base::Sha256Hasher hasher;
  auto st = base::json::EncodeWithoutInPieces(d, "idempotency_key", [&](std::string_view piece) {
    hasher.Update(piece);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return "sha256:" + hasher.FinishHex();
}

namespace {

// An idempotency record as written, its result held by the caller: a run's result may
// be as large as its body, and the record is only written. Its fields are the record's
// own, in the same order (storeIdempotency's test reads the file back as one).
struct IdempotencyRecordOut {
  std::string schema;
  std::string key;
  std::string fingerprint;
  int64_t code = 0;
  std::string message;
  base::json::Borrowed<tool::ToolResult> result;
  std::string stored_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = IdempotencyRecordOut;
    return j::Fields(j::Field("schema", &R::schema), j::Field("key", &R::key),
                     j::Field("fingerprint", &R::fingerprint), j::Field("code", &R::code),
                     j::Field("message", &R::message), j::Field("result", &R::result),
                     j::Field("stored_at", &R::stored_at));
  }
};

}  // namespace

fs::path idempotencyPath(const Config& cfg, std::string_view trimmed_key) {
  return runtimeRoot(cfg) / "data" / "idempotency" / (base::Sha256Hex(trimmed_key) + ".json");
}

std::optional<IdempotencyRecord> loadIdempotency(const Config& cfg, std::string_view trimmed_key) {
  auto text = base::ReadFile(idempotencyPath(cfg, trimmed_key));
  if (!text) return std::nullopt;
  // A result's free-form object sits two levels down (the record, its result), so the file
  // may nest two levels deeper than the JSON the result was read from.
  base::json::DecodeOptions options;
  options.read.max_depth = base::json::kDefaultMaxDepth + 2;
  auto rec = base::json::Decode<IdempotencyRecord>(*text, options);
  if (!rec || rec->schema != kIdempotencySchema || rec->key != trimmed_key) return std::nullopt;
  return std::move(*rec);
}

base::Status storeIdempotency(const Config& cfg, int64_t code, std::string_view message,
                              const tool::ToolDispatch& d, const tool::ToolResult& result) {
  std::string key = base::TrimSpace(d.idempotency_key);
  if (key.empty()) return base::Ok();
  auto fingerprint = dispatchFingerprint(d);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return storeIdempotency(cfg, code, message, key, std::move(*fingerprint), result);
}

base::Status storeIdempotency(const Config& cfg, int64_t code, std::string_view message,
                              std::string_view trimmed_key, std::string fingerprint,
                              const tool::ToolResult& result) {
  const IdempotencyRecordOut rec{std::string(kIdempotencySchema),
                                 std::string(trimmed_key),
                                 std::move(fingerprint),
                                 code,
                                 std::string(message),
                                 {&result},
                                 nowStamp()};
  auto bytes = base::json::Encode(rec);
  if (!bytes) return std::unexpected(bytes.error());
  fs::path path = idempotencyPath(cfg, trimmed_key);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
  return atomicfile::WriteFile(path, *bytes, {.sync = false});
}

}  // namespace veskcore::adapter
