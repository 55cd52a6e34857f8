// The recorder's text rules and the two naming rules of the application's stores and
// live candidates, as tables.
#include <gtest/gtest.h>

#include <set>

#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_path_segment.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder.h"
#include "base/json/reader.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

TEST(RecorderRules, ManagedApplicationReferences) {
  struct Case {
    std::string path;
    uint32_t pid;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\Windows\\Notepad.exe", 1, "managed-app://windows/notepad"},
      {"C:\\Office\\WINWORD.EXE", 1, "managed-app://windows/winword.exe"},
      {"C:\\Tools\\app", 1, "managed-app://windows/app"},
      {"C:\\Apps\\.exe", 4242, "managed-app://windows/process-4242"},
      {"", 7, "managed-app://windows/."},
      {"   ", 7, "managed-app://windows/."},
      {"\\\\", 7, "managed-app://windows/\\"},
      {"C:\\Tools\\app.exe\\", 1, "managed-app://windows/app.exe"},  // the dot is followed by a separator
      {"C:app.exe", 1, "managed-app://windows/app"},
      {"/opt/erp/erp.exe", 1, "managed-app://windows/erp"},
      {"C:\\Tools\\v1.2\\Tool", 1, "managed-app://windows/tool"},
      {"C:\\Tools\\app.exe ", 1, "managed-app://windows/app.exe"},  // the extension as given keeps the blank
  };
  for (const auto& c : cases) EXPECT_EQ(managedApplicationRef(c.path, c.pid), c.want) << c.path;
}

TEST(RecorderRules, ProtectedProcessesWithAndWithoutExe) {
  for (const char* path :
       {"C:\\Program Files\\Tessiva\\TESSICORE.EXE", "/opt/tessiva/bin/tessicore", " veskshellwin.exe ",
        "D:/x/TessiAdapter", "tessiuiabridge.exe", "C:\\t\\tessiuiabridge", "C:\\Tessiva\\tessicore.exe\\",
        "/opt/tessiva/bin/tessiadapter//", "C:tessicore.exe"}) {
    EXPECT_TRUE(protectedRecorderProcess(path)) << path;
  }
  for (const char* path : {"", "   ", "/", "C:", "C:\\Windows\\notepad.exe", "/usr/bin/tessicore-helper",
                           "tessicore.exe.bak", "C:\\tessicore.exe\\notes"}) {
    EXPECT_FALSE(protectedRecorderProcess(path)) << path;
  }
}

TEST(RecorderRules, NoncesAndScreenshotReferences) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto nonce = randomSoftwareRobotNonce();
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 8u);

  struct Case {
    std::string arguments;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"screenshot_refs":["a"," ",7,"","b "]})", {"a", "b "}},
      {R"({"screenshot_refs":"a"})", {}},
      {R"({"value":"x"})", {}},
  };
  for (const auto& c : cases) {
    auto v = base::json::Read(c.arguments);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(screenshotReferences(&v->AsObject()), c.want) << c.arguments;
  }
  EXPECT_TRUE(screenshotReferences(nullptr).empty());
}

TEST(RecorderRules, PathSegmentsOfTheStores) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  \t ", "unbound"}, {"ent 01", "ent_01"}, {"张三", "__"}, {"Ent-A.b_C", "Ent-A.b_C"},
      {".", "_"},           {"..", "__"},         {". .", "._."}, {"..a", "..a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathSegment(c.in), c.want) << c.in;
}

TEST(RecorderRules, LiveRobotIdentifiers) {
  struct Case {
    std::string origin, capability, category;
    int64_t seq;
    std::string want;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080", "Query Orders", "", 12, "robot.site_10_0_0_5_8080.query_orders_12"},
      {"https://erp.example.test", "Query Orders", "", 123, "robot.erp_example_test.query_orders_123"},
      {"", "查询订单", "", 3, "robot.site.cap_03"},
      {"https://Example.COM:8443/", "查询", "Create", 1, "robot.example_com_8443.create_01"},
      {"HTTPS://http://erp.test//", "q", "", 0, "robot.erp_test.q_00"},  // both prefixes come off
      {"https://\xE2\x84\xAAiosk.test", "\xC4\xB0mport", "", 4, "robot.kiosk_test.import_04"},
      {"https://-.test", "--", "", 5, "robot.test.cap_05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeLiveRobotIdentifier(c.origin, c.capability, c.category, c.seq), c.want) << c.origin;
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
