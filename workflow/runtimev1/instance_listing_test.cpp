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

}  // namespace
}  // namespace workflow::runtimev1
