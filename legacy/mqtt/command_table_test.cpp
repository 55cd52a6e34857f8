// The cloud command table: the key hash, registration that keeps the first entry of a
// hash, lookups that compare the key text, and the registration list itself.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "legacy/mqtt/command_table.h"

namespace legacy::mqtt {
namespace {

int HandlerA(Mqttclient&, const std::string&, const std::string&) { return 1; }
int HandlerB(Mqttclient&, const std::string&, const std::string&) { return 2; }

TEST(CommandTableTest, TheHashMultipliesBy31AndAddsSignedBytes) {
  const struct {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"", 0u},
      {"a", 97u},
      {"ab", 97u * 31u + 98u},
      // A byte above 0x7F counts as negative.
      {"\xff", 0xFFFFFFFFu},
      {"a\x80", 97u * 31u - 128u},
      // Long keys wrap modulo 2^32.
      {"general/control", 2126791478u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    uint32_t expect = 0;
    for (const char* p = c.key; *p != 0; ++p)
      expect = expect * 31u + static_cast<uint32_t>(int32_t{int8_t(*p)});
    EXPECT_EQ(expect, c.hash);
    EXPECT_EQ(ModuleFuncHash(c.key), c.hash);
  }
}

TEST(CommandTableTest, TheFirstEntryOfAHashStaysAndLookupsCompareTheKeyText) {
  TModuleFuncTable table;
  EXPECT_EQ(table.AddModuleFunc("general/control", &HandlerA), 0u);
  // Same key again, and another key with the same hash: both refused with the hash.
  const uint32_t hash = ModuleFuncHash("general/control");
  EXPECT_EQ(table.AddModuleFunc("general/control", &HandlerB), hash);
  // 'g'+1 and 'e'-31 in the first two places keep the hash.
  const std::string twin = "hFneral/control";
  ASSERT_EQ(ModuleFuncHash(twin), hash);
  EXPECT_EQ(table.AddModuleFunc(twin, &HandlerB), hash);
  EXPECT_EQ(table.Count(), 1u);

  EXPECT_EQ(table.Lookup("general/control"), &HandlerA);
  std::string collided;
  EXPECT_EQ(table.Lookup(twin, &collided), nullptr);
  EXPECT_EQ(collided, "general/control");
  collided.clear();
  EXPECT_EQ(table.Lookup("general/contro", &collided), nullptr);
  EXPECT_TRUE(collided.empty());
}

TEST(CommandTableTest, TheFiftyFourKeysRegisterInOrderWithDistinctHashes) {
  const auto keys = CommandKeys();
  ASSERT_EQ(keys.size(), 54u);
  EXPECT_STREQ(keys.front().key, "login/");
  EXPECT_STREQ(keys[4].key, "dev.sync/dumb.all");
  EXPECT_STREQ(keys[5].key, "dev.sync/dump.modify");
  EXPECT_EQ(keys[4].handler, keys[5].handler);
  EXPECT_STREQ(keys[41].key, "system_user/*");
  EXPECT_STREQ(keys.back().key, "devflush/flush");

  TModuleFuncTable table;
  std::set<uint32_t> hashes;
  for (const CommandKey& k : keys) {
    SCOPED_TRACE(k.key);
    ASSERT_NE(k.handler, nullptr);
    hashes.insert(ModuleFuncHash(k.key));
    EXPECT_EQ(table.AddModuleFunc(k.key, k.handler), 0u);
  }
  EXPECT_EQ(hashes.size(), 54u);
  // A second fill registers nothing new.
  for (const CommandKey& k : keys) EXPECT_EQ(table.AddModuleFunc(k.key, k.handler), ModuleFuncHash(k.key));
  EXPECT_EQ(table.Count(), 54u);
  for (const CommandKey& k : keys) EXPECT_EQ(table.Lookup(k.key), k.handler) << k.key;
  // Every seam has a handler of its own (it logs its own name).
  std::set<ModuleFunc> seams;
  size_t seam_count = 0;
  for (const CommandKey& k : keys) {
    if (k.built) continue;
    ++seam_count;
    seams.insert(k.handler);
  }
  EXPECT_EQ(seams.size(), seam_count);
}

}  // namespace
}  // namespace legacy::mqtt
