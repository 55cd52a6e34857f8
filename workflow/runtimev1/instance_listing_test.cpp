// The instance listing sorts by reference: the same order as SortInstances over the
// records in key order (latest start first, equal starts in key order), for any page.
#include <gtest/gtest.h>

#include <random>

#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace workflow::runtimev1 {
namespace {

TEST(InstanceListing, MatchesSortInstancesWithTies) {
  Service svc;
  std::mt19937 rng(7);
  std::vector<InstanceRecord> all;  // in key order: ids are zero-padded
  for (int i = 0; i < 300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "wfi_%04d", i);
    InstanceRecord r = testing::PlainInstance("ent", "u1", id);
    r.started_at = testing::T0().Add(std::chrono::seconds(rng() % 20));  // many equal starts
    ASSERT_TRUE(svc.InsertInstance(r));
    all.push_back(r);
  }
  ASSERT_TRUE(svc.InsertInstance(testing::PlainInstance("ent", "u2", "wfi_other")));
  SortInstances(all);
  for (int limit : {1, 50, 200}) {
    SCOPED_TRACE(limit);
    auto page = svc.ListInstances({"ent", "u1"}, limit);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < page->size(); ++i) EXPECT_EQ((*page)[i].instance_id, all[i].instance_id) << i;
  }
}

TEST(InstanceListing, PagesWalkEveryInstanceOnceInListingOrder) {
  Service svc;
  std::mt19937 rng(11);
  std::vector<InstanceRecord> all;
  for (int i = 0; i < 450; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "wfi_%04d", i);
    InstanceRecord r = testing::PlainInstance("ent", "u1", id);
    r.started_at = testing::T0().Add(std::chrono::seconds(rng() % 30));
    ASSERT_TRUE(svc.InsertInstance(r));
    all.push_back(r);
  }
  ASSERT_TRUE(svc.InsertInstance(testing::PlainInstance("ent", "u2", "wfi_other")));
  SortInstances(all);
  for (int limit : {1, 200, 450, 1000, 7}) {  // 7 last: it adds an instance
    SCOPED_TRACE(limit);
    std::vector<std::string> walked;
    std::optional<InstanceListCursor> cursor;
    int pages = 0;
    do {
      auto page = svc.ListInstancesPage({"ent", "u1"}, limit, cursor ? &*cursor : nullptr);
      ASSERT_TRUE(page);
      for (const auto& r : page->instances) walked.push_back(r.instance_id);
      cursor = page->next;
      if (++pages == 1 && limit == 7) {
        // Started during the walk: later than every cursor, so not part of it.
        InstanceRecord late = testing::PlainInstance("ent", "u1", "wfi_late");
        late.started_at = testing::T0().Add(std::chrono::hours(1));
        ASSERT_TRUE(svc.InsertInstance(late));
      }
    } while (cursor);
    ASSERT_EQ(walked.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(walked[i], all[i].instance_id) << i;
  }
  EXPECT_FALSE(svc.ListInstancesPage({"", "u1"}, 10, nullptr));
}

}  // namespace
}  // namespace workflow::runtimev1
