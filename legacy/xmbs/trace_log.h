// XMBS_TraceLog: one trace file per module or server part, each line stamped with the
// local time to the microsecond, filtered by level, rotated to one ".bak" file once it
// grows past its size limit. Opening moves the previous run's file to ".bak".
//   XMBS_TraceLog log("./log/manager.log", 1, 1000000);
//   log.Print(0, "PostMessage: target id=%u not found (from=%u)\n", 999u, 362u);
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/ct_string.h"

namespace legacy::xmbs {

inline constexpr int32_t kTraceLogDefaultLimit = 1000000;

struct XMBS_LocalTime {
  int second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;
  int weekday = 0, yearday = 0, dst = 0;
  // Seconds since 1970-01-01 UTC; 64 bits so times past early 2038 stay right.
  int64_t seconds = 0;
  int32_t microseconds = 0;
};

// A value as a trace line shows it: CR, LF and the other control bytes (tab aside)
// become \r, \n and \xHH.
std::string EscapeTraceText(std::string_view text);

// The secret values the process holds (the device cloud's access key, account
// passwords, session ids, MQTT passwords, tokens), remembered where each is learnt.
// Every trace line shows them as "***" wherever they occur, inside a JSON member or
// anywhere else (a cloud message that echoes a request), and the answers handed on to
// the shell are masked with the same set.
//   RememberSecret(access_key);                 // where it is read
//   std::string shown = MaskedKnownSecrets(t);  // "***" in place of each occurrence
//
// A value is found as it is and in the forms a peer may spell it in: as a JSON writer
// escapes it, once or twice (a JSON body echoed inside a JSON string), with non-ASCII
// characters as UTF-8 or as \uXXXX escapes of either case (surrogate pairs beyond the
// BMP), "/" as "\/" or not, the HTML-safe escapes; percent-encoded, %XX of either case,
// of every byte but the unreserved ones or only of what cannot stand in a URL; and as a
// trace line escapes control bytes.
//
// Values shorter than kMinKnownSecretSize bytes are not remembered: they occur by chance
// in ordinary text ("1234" in a port), and are still masked where they stand as JSON
// members (MaskJsonSecrets). A value of fewer than kWholeValueSecretSize characters
// ("public", "12345678") is masked only where it stands as a whole value: neither the
// character before nor the one after continues a word, that is neither is a letter or
// digit of any script nor one of "_-./+~" (which continue names, ids, paths, topics,
// hosts and file names). An escape next to it counts as the character it stands for
// (\" and \n around a value in echoed JSON end it, %2F continues it). So a short
// password is masked in "pwd=12345678&", "\"pwd\":\"12345678\"" and "pwd: 12345678", and
// left as it is in "tessiva/public/status" and "dev-12345678-7". A longer value is masked
// wherever it occurs. A lasting secret (a configured key or password, valid for the whole
// run) is kept for the process's life; of the passing ones (session ids, tokens) at most
// kMaxKnownSecrets are kept, and past that the oldest (an expired session id) goes, never
// a lasting one.
inline constexpr size_t kMinKnownSecretSize = 6;
inline constexpr size_t kWholeValueSecretSize = 12;
inline constexpr size_t kMaxKnownSecrets = 64;
enum class SecretLife { kPassing, kLasting };
void RememberSecret(std::string_view value, SecretLife life = SecretLife::kPassing);
// Replaces every occurrence of a remembered secret in *text, in any of its forms, by
// "***"; true when anything changed. One pass over the text whatever the number of
// secrets; costs a load and nothing else while no secret is remembered.
bool MaskKnownSecrets(std::string* text);
std::string MaskedKnownSecrets(std::string_view text);
// Forgets one value, once it opens nothing any more (a revoked token), so that short-lived
// secrets do not push the lasting ones out of the set.
void ForgetSecret(std::string_view value);
// Forgets every remembered value (tests).
void ForgetKnownSecrets();

// Fills t from the system clock (local broken-down time, month 1-12, full year).
void XMBS_GetLocalTime(XMBS_LocalTime* t);

class XMBS_TraceLog {
 public:
  XMBS_TraceLog(const char* path, uint32_t level, int32_t size_limit);
  XMBS_TraceLog(const XMBS_TraceLog&) = delete;
  XMBS_TraceLog& operator=(const XMBS_TraceLog&) = delete;
  virtual ~XMBS_TraceLog();

  // Writes "[stamp]" and the formatted text when level <= the trace level; the caller
  // supplies the line end. Control bytes of the arguments are escaped (EscapeTraceText),
  // the format's own text is written as it is; a format of just "%s" keeps the text's
  // final line end. Remembered secrets are masked (MaskKnownSecrets). Safe from any
  // thread.
  void Print(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool IsOpen() const { return file_ != nullptr; }
  const XMBS_CTstring& Path() const { return path_; }
  uint32_t Level() const { return level_.load(std::memory_order_relaxed); }
  // Takes effect from the next line; other threads may be printing meanwhile.
  void SetLevel(uint32_t level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> level_;
  XMBS_CTstring path_;
  std::FILE* file_ = nullptr;  // guarded by lock_ after construction
  int32_t size_limit_;
  int64_t written_ = 0;  // bytes in the open file; guarded by lock_
  // The stamp's date and time of day for one second, kept so that most lines skip the
  // conversion to local time; guarded by lock_.
  int64_t stamp_second_ = -1;
  char stamp_prefix_[64] = {};
  // Serialises lines and rotations. Threads of one module print to one log, each line
  // held a few microseconds: a printer that finds it taken spins rather than sleeps.
  platform::CriticalSection lock_{4000};
};

// One trace line when the log exists; a text without arguments is printed as it is,
// never read as a format.
//   TraceLine(log, 0, "[Loader] Finished. Total loaded: %d\n", n);
template <class... Args>
void TraceLine(XMBS_TraceLog* log, uint32_t level, const char* format, Args... args) {
  if (log == nullptr) return;
  if constexpr (sizeof...(args) == 0) {
    log->Print(level, "%s", format);
  } else {
    log->Print(level, format, args...);
  }
}

}  // namespace legacy::xmbs
