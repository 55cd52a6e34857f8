#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/json/text_form.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrowserConfig;
using testing::Text;

class Extraction : public testing::BrowserTest {
 protected:
  void StartAt(std::string_view path) {
    StartSession(BrowserConfig(runtime_, app_.url(path), app_.origin()));
  }
};

TEST_F(Extraction, TableAcrossPagesBehindALoadingMask) {
  StartAt("/table.html");
  auto one = session_->ExtractPageData(ctx_);
  ASSERT_TRUE(one.has_value() && one->has_value()) << (one ? "absent" : one.error().text());
  const auto& t1 = (*one)->FindArray("tables")->front().AsObject();
  EXPECT_EQ(Text(t1, "columns"), "[Contract Tenant]");
  EXPECT_EQ(Text(t1, "row_count"), "10");
  EXPECT_EQ(Text(t1, "total_count"), "25");
  EXPECT_EQ(Text(t1, "has_more"), "true");
  EXPECT_EQ(Text(t1, "completeness"), "current_page");
  EXPECT_EQ(Text(t1.FindArray("records")->front().AsObject(), "Contract"), "C-1000");

  auto all = session_->ExtractPageDataWithPagination(ctx_, 5);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  const auto& t = all->FindArray("tables")->front().AsObject();
  EXPECT_EQ(Text(t, "row_count"), "25");
  EXPECT_EQ(Text(t, "pages_scraped"), "3");
  EXPECT_EQ(Text(*all, "pages_scraped"), "3");
  EXPECT_EQ(Text(t, "has_more"), "false");
  EXPECT_EQ(Text(t, "completeness"), "complete");
  EXPECT_EQ(Text(t.FindArray("records")->back().AsObject(), "Tenant"), "Tenant 24");
  EXPECT_TRUE(session_->IsAuthenticated(ctx_));
}

TEST_F(Extraction, LoginPageIsNotAuthenticatedAndPasswordsAreMasked) {
  StartAt("/index.html");
  auto data = session_->ExtractPageData(ctx_);
  ASSERT_TRUE(data.has_value() && data->has_value());
  bool masked = false;
  for (const auto& f : *(*data)->FindArray("form_fields")) {
    if (Text(f.AsObject(), "label") == "Password") masked = Text(f.AsObject(), "value") == "******";
  }
  EXPECT_TRUE(masked);
  EXPECT_FALSE(session_->IsAuthenticated(ctx_));
}

TEST_F(Extraction, RowLimitAndPagesWithoutTables) {
  StartAt("/big.html");
  struct Case {
    const char* path;
    const char* ready;
    const char* tables;  // the first table's columns, row count and completeness; empty: no table
  };
  const Case cases[] = {
      {"/big.html", "document.querySelectorAll('#rows tr').length === 250", "[No Item] 200 partial"},
      {"/login.html", "document.title === 'Sign in'", ""},
      {"/other.html", "document.title === 'Other'", "[ID 页面标题 页面地址 页面内容摘要] 1 complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(
        session_->Call(ctx_, "Page.navigate", base::json::Object{{"url", app_.url(c.path)}}).has_value());
    ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, c.ready));
    auto data = session_->ExtractPageData(ctx_);
    ASSERT_TRUE(data.has_value() && data->has_value());
    const auto* tables = (*data)->FindArray("tables");
    ASSERT_NE(tables, nullptr);
    if (!*c.tables) {
      EXPECT_TRUE(tables->empty());
      continue;
    }
    ASSERT_FALSE(tables->empty());
    const auto& t = tables->front().AsObject();
    EXPECT_EQ(Text(t, "columns") + " " + Text(t, "row_count") + " " + Text(t, "completeness"), c.tables);
  }
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
