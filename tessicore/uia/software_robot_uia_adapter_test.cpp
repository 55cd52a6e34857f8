#include "tessicore/uia/software_robot_uia_adapter.h"

#include <gtest/gtest.h>

#include "tessicore/desktop/fixture_desktop.h"

namespace tessicore::uia {
namespace {

const std::string kFixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";

std::shared_ptr<desktop::FixtureDesktop> LoadDesktop() {
  auto d = desktop::FixtureDesktop::LoadFile(kFixture);
  EXPECT_TRUE(d) << d.error().text();
  return d.value_or(nullptr);
}

UiaScope Scope(uint64_t window, uint32_t pid, std::string receipt = "receipt") {
  UiaScope s;
  s.native_window = window;
  s.expected_process_id = pid;
  s.authorization_receipt = std::move(receipt);
  return s;
}

UiaLocator Locator(std::string id, std::string name = "", int32_t type = 0) {
  UiaLocator l;
  l.automation_id = std::move(id);
  l.name = std::move(name);
  l.control_type = type;
  return l;
}

TEST(SoftwareRobotUiaAdapterTest, ListsVisibleUnownedTitledWindowsByTitleBytes) {
  SoftwareRobotUiaAdapter adapter(LoadDesktop());
  std::string listed;
  for (const auto& w : adapter.ListWindows()) {
    listed +=
        std::to_string(w.native_window) + " " + std::to_string(w.process_id) + " " + w.process_path + "|";
  }
  // Orders, Q..., Report, Report 2, Zeta, alpha; pid 5151 has no readable path.
  EXPECT_EQ(listed,
            "1001 4242 /opt/erp/erp.exe|1009 4242 /opt/erp/erp.exe|1004 6000 /usr/bin/report|"
            "1005 6000 /usr/bin/report|1002 4242 /opt/erp/erp.exe|1003 5151 |");
  SoftwareRobotUiaAdapter unavailable(nullptr);
  EXPECT_FALSE(unavailable.IsAvailable());
  EXPECT_EQ(unavailable.InitError(), "software_robot_uia_service_unavailable");
  EXPECT_TRUE(unavailable.ListWindows().empty());
}

TEST(SoftwareRobotUiaAdapterTest, CaptureChecksAndDrawingPaths) {
  SoftwareRobotUiaAdapter adapter(LoadDesktop());
  struct Case {
    const char* name;
    UiaScope scope;
    std::string code;
    int32_t width, height;
    std::vector<uint8_t> first_pixel;
  } cases[] = {
      {"rendered", Scope(1001, 4242), "", 4, 2, {1, 2, 3, 4}},
      {"copied when rendering fails", Scope(1002, 4242), "", 2, 1, {9, 8, 7, 6}},
      {"both fail", Scope(1003, 5151), "software_robot_screenshot_capture_failed", 0, 0, {}},
      {"16384 wide", Scope(1004, 6000), "", 16384, 1, {255, 255, 255, 255}},
      {"16385 wide", Scope(1005, 6000), "software_robot_screenshot_bounds_invalid", 16385, 1, {}},
      {"zero wide", Scope(1009, 4242), "software_robot_screenshot_bounds_invalid", 0, 5, {}},
      {"empty receipt", Scope(1001, 4242, ""), "software_robot_observation_authorization_required", 0, 0, {}},
      {"other process", Scope(1001, 1), "software_robot_target_process_mismatch", 0, 0, {}},
      {"not a window", Scope(77, 4242), "software_robot_target_process_mismatch", 0, 0, {}},
  };
  for (const Case& c : cases) {
    const WindowCapture capture = adapter.CaptureWindow(c.scope);
    EXPECT_EQ(capture.error_code, c.code) << c.name;
    EXPECT_EQ(capture.width, c.width) << c.name;
    EXPECT_EQ(capture.height, c.height) << c.name;
    if (c.code.empty()) {
      ASSERT_EQ(capture.pixels.size(), static_cast<size_t>(c.width) * c.height * 4) << c.name;
      EXPECT_EQ(std::vector<uint8_t>(capture.pixels.begin(), capture.pixels.begin() + 4), c.first_pixel)
          << c.name;
    } else {
      EXPECT_TRUE(capture.pixels.empty()) << c.name;
    }
  }
}

// Beyond the sides, the whole capture is bounded: a capture over the pixel limit fails
// with the bounds code before any pixel is held; one at the limit is drawn.
TEST(SoftwareRobotUiaAdapterTest, CapturePixelLimit) {
  const auto window = [](int handle, const std::string& rect) {
    return R"({"handle":)" + std::to_string(handle) + R"(,"pid":1,"title":"W","rect":)" + rect + "}";
  };
  auto desktop = desktop::FixtureDesktop::LoadText(
      R"({"processes":[{"pid":1,"path":"/p"}],"windows":[)" + window(1, "[0,0,8192,4096]") + "," +
      window(2, "[0,0,8193,4096]") + "," + window(3, "[0,0,16384,2048]") + "," +
      window(4, "[0,0,16384,16384]") + "," + window(5, "[-2147483648,0,2147483647,1]") + "]}");
  ASSERT_TRUE(desktop) << desktop.error().text();
  SoftwareRobotUiaAdapter adapter(*desktop);
  const struct {
    uint64_t window;
    std::string code;
    int32_t width, height;
  } cases[] = {
      {1, "", 8192, 4096},
      {2, "software_robot_screenshot_bounds_invalid", 8193, 4096},
      {3, "", 16384, 2048},
      {4, "software_robot_screenshot_bounds_invalid", 16384, 16384},
      // A side that does not fit 32 bits is refused, not wrapped into range.
      {5, "software_robot_screenshot_bounds_invalid", -1, 1},
  };
  for (const auto& c : cases) {
    const WindowCapture capture = adapter.CaptureWindow(Scope(c.window, 1));
    EXPECT_EQ(capture.error_code, c.code) << c.window;
    EXPECT_EQ(capture.width, c.width) << c.window;
    EXPECT_EQ(capture.height, c.height) << c.window;
    EXPECT_EQ(capture.pixels.size(), c.code.empty() ? static_cast<size_t>(kMaxCapturePixels) * 4 : 0u)
        << c.window;
  }
}

TEST(SoftwareRobotUiaAdapterTest, ResolveAndInvoke) {
  auto desktop = LoadDesktop();
  SoftwareRobotUiaAdapter adapter(desktop);
  const UiaScope orders = Scope(1001, 4242);
  struct Case {
    const char* name;
    UiaScope scope;
    UiaLocator locator;
    std::string resolve_code;
    std::string invoke_code;
  } cases[] = {
      {"button by id", orders, Locator("saveButton"), "", ""},
      {"button by all parts", orders, Locator("saveButton", "Save", 50000), "", ""},
      {"wrong control type", orders, Locator("saveButton", "", 50004), "software_robot_element_not_found",
       "software_robot_element_not_found"},
      {"empty locator is the window", orders, Locator(""), "", "software_robot_action_pattern_unsupported"},
      {"invalid UTF-8 name matches empty names", orders, Locator("", "\xff"), "",
       "software_robot_action_pattern_unsupported"},
      {"toggle only", orders, Locator("agree"), "", "software_robot_action_pattern_unsupported"},
      {"selection only", orders, Locator("rowA"), "", "software_robot_action_pattern_unsupported"},
      {"invoke fails", orders, Locator("broken"), "", "software_robot_action_failed"},
      {"name is case-sensitive", orders, Locator("", "save"), "software_robot_element_not_found",
       "software_robot_element_not_found"},
      {"other window of the process", Scope(1002, 4242), Locator("customer"),
       "software_robot_element_not_found", "software_robot_element_not_found"},
      {"empty receipt", Scope(1001, 4242, ""), Locator("saveButton"),
       "software_robot_observation_authorization_required", "software_robot_action_authorization_required"},
      {"other owner", Scope(1001, 5), Locator("saveButton"), "software_robot_target_process_mismatch",
       "software_robot_target_process_mismatch"},
  };
  for (const Case& c : cases) {
    const auto resolved = adapter.ResolveElement(c.scope, c.locator);
    EXPECT_EQ(resolved.has_value(), c.resolve_code.empty()) << c.name;
    EXPECT_EQ(resolved ? "" : resolved.error().text(), c.resolve_code) << c.name;
    const InvokeOutcome outcome = adapter.InvokeElement(c.scope, c.locator);
    EXPECT_EQ(outcome.succeeded, c.invoke_code.empty()) << c.name;
    EXPECT_EQ(outcome.error_code, c.invoke_code) << c.name;
  }
  // The invoke's effect: the status field now says so.
  EXPECT_TRUE(adapter.ResolveElement(orders, Locator("status")));
}

TEST(SoftwareRobotUiaAdapterTest, RecordInvokeKeepsEveryPart) {
  SoftwareRobotUiaAdapter adapter(LoadDesktop());
  RecordInvokeResult r = adapter.RecordInvoke(Scope(1001, 4242), Locator("saveButton"), 256);
  EXPECT_TRUE(r.invoked);
  EXPECT_EQ(r.before_elements.size(), 10u);  // the window and its nine elements
  EXPECT_EQ(adapter.RecordInvoke(Scope(1001, 4242), Locator("saveButton"), 3).after_elements.size(), 3u);
  EXPECT_EQ(r.before_capture.width, 4);
  r = adapter.RecordInvoke(Scope(1001, 4242, ""), Locator("saveButton"), 256);
  EXPECT_TRUE(r.before_elements.empty());
  EXPECT_TRUE(r.after_elements.empty());
  EXPECT_EQ(r.before_capture.error_code, "software_robot_observation_authorization_required");
  EXPECT_EQ(r.after_capture.error_code, "software_robot_observation_authorization_required");
  EXPECT_EQ(r.invoke_error, "software_robot_action_authorization_required");
  SoftwareRobotUiaAdapter unavailable(nullptr);
  r = unavailable.RecordInvoke(Scope(1001, 4242), Locator("saveButton"), 256);
  EXPECT_EQ(r.invoke_error, "software_robot_uia_service_unavailable");
  EXPECT_EQ(r.before_capture.error_code, "software_robot_uia_service_unavailable");
  const auto started = unavailable.StartRecording(Scope(1001, 4242));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "software_robot_uia_service_unavailable");
}

TEST(IsValidUtf8Test, Table) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", true},
               {"abc", true},
               {"\xc3\xa9", true},
               {"\xe2\x82\xac", true},
               {"\xf0\x9f\x98\x80", true},
               {"\xff", false},
               {"\xc3", false},
               {"\xc0\x80", false},
               {"\xed\xa0\x80", false},
               {"\xe2\x82", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace tessicore::uia
