// Listings across every identity: the instances a restart could resume, and the pages of
// one workflow's instances in a stable order.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/text.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"

namespace workflow::runtimev1 {
namespace {

using base::Fail;

// Matches the exact text. A new waiting status has to be added here, or its instances are not
// offered after a restart.
bool IsRecoverableStatus(std::string_view status) {
  return status == "queued" || status == "running" || status == "waiting_user" ||
         status == "waiting_confirmation" || status == "waiting_approval" || status == "waiting_external";
}

// A limit out of range becomes the default, not the nearest bound: 0 and kMaxPageLimit + 1 both
// give kDefaultPageLimit.
int PageLimit(int limit) { return limit < 1 || limit > kMaxPageLimit ? kDefaultPageLimit : limit; }

// (time, id) of a is after that of b: a later time, or the same instant and a greater id.
bool KeyAfter(const base::Timestamp& at, std::string_view a_id, const base::Timestamp& bt,
              std::string_view b_id) {
  const int c = at.Compare(bt);
  return c > 0 || (c == 0 && a_id > b_id);
}

}  // namespace

// Returns the good instances and reports the bad ones beside them, so one broken snapshot does not
// stop the others from being resumed.
RecoverableInstancesResult Service::RecoverableInstances(int limit) const {
  limit = PageLimit(limit);
  RecoverableInstancesResult result;
  std::vector<RecoverySnapshotFailure> failures;
  {
    // Records are copied under the shared lock, so the sort and the cut below can run without it.
    std::shared_lock lock(mu_);
    for (const auto& [key, r] : instances_.map()) {
      if (!IsRecoverableStatus(r.status) || PendingLocked(key)) continue;
      if (auto st = ValidateStoredInstanceSnapshot(&r, video_); !st) {
        failures.push_back({.instance_id = r.instance_id, .code = st.error().text()});
        continue;
      }
      result.instances.push_back(r);
    }
  }
  SortInstances(result.instances);
  // Cutting after the sort keeps the latest starts. The failures are not cut, so the error covers
  // each bad snapshot found.
  if (result.instances.size() > static_cast<size_t>(limit))
    result.instances.resize(static_cast<size_t>(limit));
  if (!failures.empty()) result.error = RecoverySnapshotValidationError(failures);
  return result;
}

base::Result<InstancePage> Service::InstancesByWorkflowIDPage(std::string_view workflow_id,
                                                              const std::vector<std::string>& statuses,
                                                              int limit,
                                                              const InstancePageCursor* cursor) const {
  const std::string wanted = base::TrimSpace(workflow_id);
  if (wanted.empty()) return Fail(kWorkflowIDRequired);
  limit = PageLimit(limit);
  // Blank entries are dropped. A list of blanks only leaves the filter empty, which lets every
  // status through.
  std::set<std::string> filter;
  for (const auto& s : statuses) {
    std::string status = base::ToLowerASCII(base::TrimSpace(s));
    if (!status.empty()) filter.insert(std::move(status));
  }
  std::vector<InstanceRecord> candidates;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, r] : instances_.map()) {
      if (r.workflow_id != wanted || PendingLocked(key)) continue;
      if (!filter.empty() && !filter.contains(base::ToLowerASCII(r.status))) continue;
      // Unlike RecoverableInstances, one invalid snapshot among the matches fails the whole call.
      if (auto st = ValidateStoredInstanceSnapshot(&r, video_); !st) return Fail(st.error());
      candidates.push_back(r);
    }
  }
  // The arguments are swapped to sort ascending: a comes first when b's key is after a's. Oldest
  // update first, then the smaller id.
  std::ranges::sort(candidates, [](const InstanceRecord& a, const InstanceRecord& b) {
    return KeyAfter(b.updated_at, b.instance_id, a.updated_at, a.instance_id);
  });
  InstancePage page;
  if (candidates.empty()) return page;
  InstancePageCursor current;
  if (cursor) {
    current = *cursor;
  } else {
    // The first page fixes the end of the walk at the newest match of that moment. An instance
    // updated later lies past this bound, so steady updates can't keep the walk from ending.
    current.through_updated_at = candidates.back().updated_at;
    current.through_instance_id = candidates.back().instance_id;
  }
  size_t passed = 0;
  for (auto& c : candidates) {
    if (!KeyAfter(c.updated_at, c.instance_id, current.after_updated_at, current.after_instance_id)) continue;
    if (KeyAfter(c.updated_at, c.instance_id, current.through_updated_at, current.through_instance_id))
      continue;
    // Counts matches beyond the page too, which is how a further page is detected. With updates at
    // 1, 2, 3 and limit 2, the page holds 1 and 2, passed is 3, and the next cursor runs from
    // after 2 through 3.
    ++passed;
    if (page.instances.size() < static_cast<size_t>(limit)) page.instances.push_back(std::move(c));
  }
  if (passed > static_cast<size_t>(limit)) {
    const InstanceRecord& last = page.instances.back();
    page.next = InstancePageCursor{.after_updated_at = last.updated_at,
                                   .after_instance_id = last.instance_id,
                                   .through_updated_at = current.through_updated_at,
                                   .through_instance_id = current.through_instance_id};
  }
  return page;
}

base::Result<InstanceListPage> Service::ListInstancesPage(const Identity& id, int limit,
                                                          const InstanceListCursor* cursor) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (limit < 1 || limit > kMaxInstanceLimit) limit = kDefaultInstanceLimit;
  // (start, id) of a comes first: a later start, or the same instant and a smaller id.
  auto first = [](const base::Timestamp& at, std::string_view a_id, const base::Timestamp& bt,
                  std::string_view b_id) {
    const int c = at.Compare(bt);
    return c > 0 || (c == 0 && a_id < b_id);
  };
  std::vector<const InstanceRecord*> order;
  InstanceListPage page;
  // Held until the return, because `order` points at records inside the map.
  std::shared_lock lock(mu_);
  for (const auto& [key, r] : instances_.map()) {
    if (r.enterprise_code != id.enterprise_code || r.owner_user_id != id.user_id || PendingLocked(key))
      continue;
    // Checked before the cursor, so an invalid snapshot of this owner fails every page, not just
    // the one it would be on.
    if (auto st = ValidateStoredInstanceSnapshot(&r, video_); !st) return Fail(st.error());
    // Keeps only what comes strictly after the cursor. An instance started during the walk sorts
    // before it and is skipped.
    if (cursor && !first(cursor->after_started_at, cursor->after_instance_id, r.started_at, r.instance_id))
      continue;
    order.push_back(&r);
  }
  std::ranges::sort(order, [&](const InstanceRecord* a, const InstanceRecord* b) {
    return first(a->started_at, a->instance_id, b->started_at, b->instance_id);
  });
  // Must be read before the resize, which would hide that more records follow.
  const bool more = order.size() > static_cast<size_t>(limit);
  if (more) order.resize(static_cast<size_t>(limit));
  page.instances.reserve(order.size());
  for (const InstanceRecord* r : order) page.instances.push_back(*r);
  if (more) {
    page.next = InstanceListCursor{.after_started_at = page.instances.back().started_at,
                                   .after_instance_id = page.instances.back().instance_id};
  }
  return page;
}

base::Result<std::vector<InstanceRecord>> Service::InstancesByWorkflowID(
    std::string_view workflow_id, const std::vector<std::string>& statuses, int limit) const {
  // Without a cursor this is the first page only; its next cursor is dropped, so a caller can't
  // tell that more matches exist.
  auto page = InstancesByWorkflowIDPage(workflow_id, statuses, limit, nullptr);
  if (!page) return Fail(page.error());
  return std::move(page->instances);
}

}  // namespace workflow::runtimev1
