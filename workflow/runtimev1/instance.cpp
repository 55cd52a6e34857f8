/*
 * Builds the keys the store files its records under, checks the caller's identity, orders
 * instances by start and makes random ids. The key functions join their parts with NUL after
 * trimming them, except for the instance id of a journal key, which goes in as given. Ids come
 * from a pool private to each thread, which refills when it runs out or when the process turns out
 * to be a forked child. A journal event takes its id from that pool and its sequence from the end
 * of the journal.
 */
#include "workflow/runtimev1/instance.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"

namespace workflow::runtimev1 {

bool IsTerminalInstanceStatus(std::string_view status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCanceled ||
         status == kStatusTimedOut || status == kStatusUnknown;
}

base::Status ValidateIdentity(std::string_view enterprise_code, std::string_view user_id) {
  if (base::IsBlank(enterprise_code)) return base::Fail(kEnterpriseCodeRequired);
  if (base::IsBlank(user_id)) return base::Fail(kUserIDRequired);
  return {};
}

std::string RuntimeKey(std::string_view enterprise_code, std::string_view id) {
  std::string key = base::TrimSpace(enterprise_code);
  // The NUL marks where the code ends: without it "ab" with "c" and "a" with "bc" would give one
  // key.
  key.push_back('\0');
  key += base::TrimSpace(id);
  return key;
}

void SortInstances(std::vector<InstanceRecord>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    // With A at 10:00 and B and C both at 10:05, B passes A, then C passes A and stops behind B:
    // B, C, A.
    for (size_t j = i; j > 0 && items[j].started_at.After(items[j - 1].started_at); --j) {
      std::swap(items[j], items[j - 1]);
    }
  }
}

std::string JournalKey(std::string_view enterprise_code, std::string_view instance_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key.append(instance_id);
  return key;
}

std::string DefinitionKey(std::string_view enterprise_code, std::string_view user_id,
                          std::string_view workflow_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(user_id);
  key.push_back('\0');
  key += base::TrimSpace(workflow_id);
  return key;
}

namespace {

constexpr size_t kIDBytes = 12;
// 1536 bytes, so one draw serves 128 ids.
constexpr size_t kPoolBytes = kIDBytes * 128;

// Bumped in a forked child, so it never hands out the bytes its parent also holds.
std::atomic<uint64_t> fork_epoch{0};

void ForkedChild() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// Bytes of the system's random generator, drawn a block at a time: one draw costs about
// as much as an id, and a run of a workflow makes a few ids per node.
struct RandomPool {
  std::string bytes{};
  size_t used = 0;
  uint64_t epoch = 0;

  base::Result<std::string_view> Take(size_t n) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
    const uint64_t now = fork_epoch.load(std::memory_order_relaxed);
    // Without the fork handler a copied pool could not be noticed, so each call then draws just
    // its own n bytes.
    if (!registered || epoch != now || used + n > bytes.size()) {
      auto fresh = base::RandomBytes(registered ? kPoolBytes : n);
      if (!fresh) return base::Fail(fresh.error());
      bytes = std::move(*fresh);
      used = 0;
      epoch = now;
    }
    // The view points into `bytes` and is valid only until the next refill.
    std::string_view out(bytes.data() + used, n);
    used += n;
    return out;
  }
};

}  // namespace

base::Result<std::string> NewID(std::string_view prefix) {
  thread_local RandomPool pool;
  auto bytes = pool.Take(kIDBytes);
  if (!bytes) return base::Fail(bytes.error());
  std::string id;
  id.reserve(prefix.size() + 1 + 2 * kIDBytes);
  id.append(prefix).push_back('_');
  // Encoding must come before the wipe below, because the view reads the pool's own bytes.
  base::AppendHex(id, *bytes);
  // Each byte goes into one id only.
  std::fill(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used - kIDBytes),
            pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), '\0');
  return id;
}

base::Result<Event> NewJournalEvent(const std::vector<Event>* journal) {
  auto event_id = NewID(kEventIDPrefix);
  if (!event_id) return base::Fail(event_id.error());
  Event event;
  event.event_id = std::move(*event_id);
  // Counts on from the last event, not from the size: a last sequence of 7 gives 8.
  event.sequence = journal && !journal->empty() ? journal->back().sequence + 1 : 1;
  return event;
}

base::Result<std::string> NewIDIfEmpty(std::string_view value, std::string_view prefix) {
  if (base::IsBlank(value)) return NewID(prefix);
  return base::TrimSpace(value);
}

}  // namespace workflow::runtimev1
