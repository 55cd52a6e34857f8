/*
 * Drives the web tools against a browser showing a small fixture app, and checks the results,
 * receipts and screenshot files they leave. The fixture starts a session on the orders page and
 * waits for it to settle; the browser tests then call tools on that session and read the page
 * back, mostly through Eval. Receipts pile up in the session, so the counts and numbers a test
 * expects depend on the order of its calls. The last test needs no browser: it feeds JSON straight
 * to the content rule.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/json/reader.h"
#include "base/json/text_form.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureApp;

class WebTools : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // A fatal assertion leaves just the function it is in, so failures in the base set-up or in
    // StartSession have to be tested for here.
    if (HasFatalFailure()) return;
    Config c = AppConfig("/index.html", true);
    c.EvidenceRefPrefix = prefix_;
    StartSession(c);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, testing::kOrdersSettled));
  }
  // Loads a page without going through a tool, so no receipt is made. The script gives false until
  // the document is complete, so the title of a half-loaded page does not end the loop; a context
  // that ends does.
  void Navigate(std::string_view path, std::string_view title) {
    ASSERT_TRUE(
        session_->Call(ctx_, "Page.navigate", base::json::Object{{"url", app_.url(path)}}).has_value());
    while (!ctx_.Done() && Eval("document.readyState === 'complete' && document.title") != title)
      ctx_.WaitFor(50ms);
  }

  std::string prefix_;
};

TEST_F(WebTools, ToolsRecordNumberedReceiptsWithScreenshots) {
  auto fill = session_->Fill(ctx_, "grant-1", "#user", "bob", " customer ");
  ASSERT_TRUE(fill.has_value()) << fill.error().text();
  // The second half reads the page's own changes counter, so the fill must be noticed by the page
  // once, not just set the value.
  EXPECT_EQ(Eval("document.getElementById('user').value + ':' + changes"), "bob:1");
  const auto& r = fill->receipt;
  EXPECT_EQ(r.receipt_ref, "local://lunari-web/receipts/000001.json");
  EXPECT_EQ(r.sequence, 1);
  EXPECT_EQ(r.tool, "web_fill");
  EXPECT_EQ(r.action_type, "set_value");
  EXPECT_EQ(r.parameter_name, "customer");
  EXPECT_NE(r.before_state_hash, r.after_state_hash);
  EXPECT_EQ(r.screenshot_ref, "local://lunari-web/receipt-0001.png");
  EXPECT_EQ(fs::path(fill->screenshot_path).filename(), "receipt-0001.png");
  // Two levels up, as the folder in between has a random name.
  EXPECT_EQ(fs::path(fill->screenshot_path).parent_path().parent_path(), runtime_ / "artifacts");
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_FALSE(r.side_effect);
  std::ifstream png(fill->screenshot_path, std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  struct stat st {};
  ASSERT_EQ(::stat(fill->screenshot_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto encoded = EncodeToolOutput(*fill);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_NE(encoded->find("\"value\":{\"filled\":true}"), std::string::npos) << *encoded;

  auto native = session_->Select(ctx_, "grant-1", "#region", "south", "region");
  ASSERT_TRUE(native.has_value()) << native.error().text();
  EXPECT_EQ(base::json::DefaultText(*native->value), "map[selected:south]");
  // A control whose choice shows as its text content, unlike the native select above.
  auto custom = session_->Select(ctx_, "grant-1", "#status-select", "Closed", "status");
  ASSERT_TRUE(custom.has_value()) << custom.error().text();
  EXPECT_EQ(Eval("document.getElementById('status-select').textContent"), "Closed");
  auto missing = session_->Select(ctx_, "grant-1", "#status-select", "Archived", "status");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "software_robot_web_script_failed:select_option_not_found");

  auto observed = session_->Observe(ctx_, "grant-1");
  ASSERT_TRUE(observed.has_value()) << observed.error().text();
  ASSERT_TRUE(observed->value && observed->value->IsObject());
  EXPECT_TRUE(ObservationHasContent(*observed->value));
  const auto* elements = observed->value->AsObject().FindArray("elements");
  ASSERT_NE(elements, nullptr);
  bool saw_user = false;
  for (const auto& e : *elements)
    saw_user |= base::json::DefaultText(*e.AsObject().Find("selector")) == "#user";
  EXPECT_TRUE(saw_user);

  // Failed tools leave no receipt.
  const auto receipts = session_->Receipts();
  // Five calls were made; the failed Select took no number, so the last receipt is 4.
  ASSERT_EQ(receipts.size(), 4u);
  EXPECT_EQ(receipts.back().sequence, 4);
  EXPECT_EQ(receipts.back().tool, "web_observe");
}

// Three runs of the counter each number their first receipt 1, so three files of the same name
// must land in three folders.
TEST_F(WebTools, SessionsOnOneRuntimeDirectoryKeepTheirOwnScreenshots) {
  auto first = session_->Observe(ctx_, "grant-1");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // A second session on the same runtime directory attaches to the same browser.
  auto other = Session::Start(ctx_, AppConfig("/index.html", true));
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_FALSE((*other)->OwnsProcess());
  auto second = (*other)->Observe(ctx_, "grant-1");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // A new evidence prefix restarts the numbering, in a folder of its own.
  session_->UpdateGrant("", "", "", "local://run-2/");
  auto third = session_->Observe(ctx_, "grant-1");
  ASSERT_TRUE(third.has_value()) << third.error().text();
  (void)(*other)->Close();

  EXPECT_EQ(first->receipt.screenshot_ref, "local://lunari-web/receipt-0001.png");
  EXPECT_EQ(second->receipt.screenshot_ref, "local://lunari-web/receipt-0001.png");
  EXPECT_EQ(third->receipt.screenshot_ref, "local://run-2/receipt-0001.png");
  std::set<fs::path> folders;
  for (const ToolOutput* out : {&*first, &*second, &*third}) {
    const fs::path path = out->screenshot_path;
    EXPECT_EQ(path.filename(), "receipt-0001.png");
    EXPECT_EQ(path.parent_path().parent_path(), runtime_ / "artifacts");
    // mkdtemp creates a folder for its owner alone, 0700.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(path)) << path;
    folders.insert(path.parent_path());
  }
  EXPECT_EQ(folders.size(), 3u);
}

// A bad grant and an out-of-scope page both end execute before its action, so no receipt is left.
TEST_F(WebTools, GrantAndOriginAreCheckedBeforeActing) {
  for (std::string_view grant : {"", "grant-2"}) {
    auto r = session_->Fill(ctx_, grant, "#user", "eve", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kErrTargetGrantInvalid);
  }
  FixtureApp other;
  // Call sends the navigation straight to the browser, which lets the test leave the authorized
  // origin; the second fixture app has an origin of its own.
  ASSERT_TRUE(session_->Call(ctx_, "Page.navigate", base::json::Object{{"url", other.url("/other.html")}})
                  .has_value());
  while (!ctx_.Done() && Eval("location.origin") != other.origin()) ctx_.WaitFor(50ms);
  auto off = session_->Observe(ctx_, "grant-1");
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().text(), kErrNavigationOutOfScope);
  EXPECT_TRUE(session_->Receipts().empty());
}

TEST_F(WebTools, SideEffectsNeedTheCommitTool) {
  struct Case {
    const char* selector;
    bool side_effect;
  } cases[] = {{"#delete", true}, {"#save", true}, {"#save-outside", false}, {"#other", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.selector);
    auto cls = session_->Evaluate(ctx_, JsCall("classify", tc.selector, ""));
    ASSERT_TRUE(cls.has_value() && cls->has_value()) << (cls ? "" : cls.error().text());
    // FindBool gives an optional, so a missing sideEffect fails the false cases too.
    EXPECT_EQ((*cls)->AsObject().FindBool("sideEffect"), tc.side_effect);
  }
  auto refused = session_->Click(ctx_, "grant-1", "#delete");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kErrSideEffectRequiresCommitTool);
  EXPECT_EQ(Eval("document.getElementById('result').textContent"), "nothing yet");
  // The target grant is right and the commit grant wrong, so the refusal comes from Commit's own
  // check.
  auto unauthorised = session_->Commit(ctx_, "grant-1", "commit-2", "#delete");
  ASSERT_FALSE(unauthorised.has_value());
  EXPECT_EQ(unauthorised.error().text(), kErrCommitNotAuthorized);
  auto committed = session_->Commit(ctx_, "grant-1", "commit-1", "#delete");
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_TRUE(committed->receipt.side_effect);
  EXPECT_EQ(committed->receipt.authorization_ref, "commit-1");
  EXPECT_EQ(Eval("document.getElementById('result').textContent"), "deleted");
  // Just the accepted commit counts: both refusals came before execute.
  EXPECT_EQ(session_->Receipts().size(), 1u);
}

TEST_F(WebTools, SameOriginNewTabLinkStaysInTheTab) {
  auto clicked = session_->Click(ctx_, "grant-1", "#blank-link");
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  EXPECT_EQ(Eval("document.title"), "Other");
  // The title alone could also come from a new tab that the session had followed. Going back to
  // Orders shows more: the first page is in the history of the same tab.
  auto back = session_->Back(ctx_, "grant-1");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(Eval("document.title"), "Orders");
  EXPECT_EQ(back->receipt.target_hint, (base::json::Object{{"direction", "back"}}));
}

TEST_F(WebTools, WaitAssertExistsAndText) {
  // One second over the 30 s limit, refused before the page is looked at.
  auto bad = session_->Wait(ctx_, "grant-1", "#late", 31s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), kErrWaitTimeoutInvalid);
  // Loads the page again, so that the wait starts on a fresh document rather than on the settled
  // one.
  Navigate("/index.html", "Orders");
  auto late = session_->Wait(ctx_, "grant-1", "#late", 10s);
  ASSERT_TRUE(late.has_value()) << late.error().text();
  // Polls about every 150 ms, so the selector is tried a few times before the 300 ms run out.
  auto never = session_->Wait(ctx_, "grant-1", "#never", 300ms);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().text(), kErrWaitTimedOut);

  auto ok = session_->Assert(ctx_, "grant-1", "#late", "later");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(base::json::DefaultText(*ok->value), "map[text:loaded later]");
  auto wrong = session_->Assert(ctx_, "grant-1", "#late", "Later");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), kErrAssertionFailed);

  // The fallbacks are the opposite of what is expected, so an error fails the check rather than
  // passing as an answer.
  EXPECT_EQ(session_->Exists(ctx_, "#never").value_or(true), false);
  EXPECT_EQ(session_->Exists(ctx_, "#late").value_or(false), true);
  EXPECT_EQ(session_->Text(ctx_, "h1").value_or(""), "Orders");
  EXPECT_TRUE(session_->WaitForReady(ctx_, "grant-1", 5s).has_value());
  EXPECT_EQ(session_->WaitForReady(ctx_, "grant-1", 61s).error().text(), kErrReadyTimeoutInvalid);
}

// The flag is set when a sign-in succeeds, so the refused control outside a form leaves the one
// use open.
TEST_F(WebTools, CredentialsAreSubmittedOncePerSession) {
  Navigate("/login.html", "Sign in");
  auto outside = session_->Authenticate(ctx_, "grant-1", "#outside");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "software_robot_web_script_failed:authentication_control_outside_form");
  auto first = session_->Authenticate(ctx_, "grant-1", "#sign-in");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(Eval("document.title"), "Other");
  EXPECT_EQ(base::json::DefaultText(first->receipt.target_hint.Find("boundary")), "credential_form");
  // Back at the form, so that the refusal cannot be due to a missing one; Authenticate reads the
  // flag before it looks at the page.
  Navigate("/login.html", "Sign in");
  auto second = session_->Authenticate(ctx_, "grant-1", "#sign-in");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), kErrAuthenticationAlreadyUsed);
}

// What counts as content here: page text, a name on a non-interactive element, an interactive
// element without text, and an element that is no object. Blank strings, an empty list and a
// top-level array do not.
TEST(Observation, ContentRules) {
  struct Case {
    const char* json;
    bool content;
  } cases[] = {
      {R"({"page_text":"  hello "})", true},
      {R"({"page_text":"  ","elements":[]})", false},
      {R"({"page_text":"","elements":[{"interactive":false,"text":" ","name":""}]})", false},
      {R"({"page_text":"","elements":[{"interactive":false,"name":"Search"}]})", true},
      {R"({"page_text":"","elements":[{"interactive":true}]})", true},
      {R"({"page_text":"","elements":[3]})", true},
      {R"([1])", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto v = base::json::Read(tc.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(ObservationHasContent(*v), tc.content);
  }
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
