#include "veskcore/internal/adapter/dispatch/idempotency_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/json/record_stream.h"
#include "veskcore/internal/adapter/core/idempotency.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

// The whole file in a string of its size: it may be as large as a body, and a string
// grown in steps would hold half as much again while it grows. Records are written whole
// and renamed into place, so the size is the file's.
bool ReadRecordFile(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* p, size_t n) {
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        got += static_cast<size_t>(r);
      }
      return got;
    });
  }
  ::close(fd);
  return ok;
}

// Where IdempotencyRecord's fields are.
constexpr size_t kSchemaField = json::FieldIndex<IdempotencyRecord>("schema");
constexpr size_t kKeyField = json::FieldIndex<IdempotencyRecord>("key");
constexpr size_t kFingerprintField = json::FieldIndex<IdempotencyRecord>("fingerprint");
constexpr size_t kCodeField = json::FieldIndex<IdempotencyRecord>("code");
constexpr size_t kResultField = json::FieldIndex<IdempotencyRecord>("result");
static_assert(std::max({kSchemaField, kKeyField, kFingerprintField, kCodeField, kResultField}) <
              json::kFieldCount<IdempotencyRecord>);

}  // namespace

std::optional<StoredReplay> readStoredReplay(const Config& cfg, std::string_view trimmed_key) {
  StoredReplay out;
  if (!ReadRecordFile(idempotencyPath(cfg, trimmed_key), out.text)) return std::nullopt;
  // At the default depth, two levels under loadIdempotency's: a record nested deeper is
  // left to it.
  const auto fields = json::RecordFormFields<IdempotencyRecord>(out.text);
  if (!fields) return std::nullopt;
  // Its small fields as the record's codec reads them.
  auto schema = json::Decode<std::string>((*fields)[kSchemaField]);
  auto key = json::Decode<std::string>((*fields)[kKeyField]);
  auto fingerprint = json::Decode<std::string>((*fields)[kFingerprintField]);
  auto code = json::Decode<int64_t>((*fields)[kCodeField]);
  if (!schema || *schema != kIdempotencySchema || !key || *key != trimmed_key || !fingerprint || !code) {
    return std::nullopt;
  }
  out.fingerprint = std::move(*fingerprint);
  out.code = *code;
  const std::string_view result = (*fields)[kResultField];
  out.result_begin = static_cast<size_t>(result.data() - out.text.data());
  out.result_size = result.size();
  return out;
}

}  // namespace veskcore::adapter
