/*
 * Builds the three waiting outcomes as errors from code constants that the matching tests check
 * again, and derives an attempt's idempotency key from its arguments alone, keeping no state.
 */
#include "workflow/runtimev1/node_executor.h"

#include <charconv>
#include <iterator>

#include "base/crypto.h"

namespace workflow::runtimev1 {

base::Error ErrWaitingForInteraction() { return base::Error(std::string(kErrWaitingForInteraction)); }
base::Error ErrWaitingForExternalTask() { return base::Error(std::string(kErrWaitingForExternalTask)); }
base::Error ErrCheckpointReturned() { return base::Error(std::string(kErrCheckpointReturned)); }

bool IsWaitingForInteraction(const base::Error& err) { return err.Is(kErrWaitingForInteraction); }
bool IsWaitingForExternalTask(const base::Error& err) { return err.Is(kErrWaitingForExternalTask); }
bool IsCheckpointReturned(const base::Error& err) { return err.Is(kErrCheckpointReturned); }

std::string NodeAttemptIdempotencyKey(std::string_view instance_id, std::string_view node_id,
                                      int64_t attempt) {
  // The longest int64_t, "-9223372036854775808", takes 20 characters, so the conversion cannot run
  // out of room and its error code needs no check.
  char digits[24];
  const std::string_view number(digits, std::to_chars(std::begin(digits), std::end(digits), attempt).ptr);
  std::string material;
  material.reserve(instance_id.size() + node_id.size() + 2 + number.size());
  // Without the separator, ids "a" and "bc" would hash the same bytes as "ab" and "c".
  material.append(instance_id).push_back('\0');
  material.append(node_id).push_back('\0');
  material.append(number);
  // "wfk_" and the first 32 hexadecimal digits of the digest: its first 16 bytes.
  std::string key;
  key.reserve(4 + 32);
  key.append("wfk_");
  // The digest view is used up within this statement; stored, it could outlive the digest.
  base::AppendHex(key, std::string_view(base::Sha256(material)).substr(0, 16));
  return key;
}

}  // namespace workflow::runtimev1
