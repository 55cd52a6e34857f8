// The web definition adapter and the web candidate run on scripted browser sessions:
// selector candidates, parameter and contract binding, the captcha gate, logins, stop,
// the per-origin run lock, the pending write check and paused runs with deadlines.
#include "apps/marrowfin/domain/localcapability/web_adapter.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/marrowfin/domain/localcapability/web_fake_session_test_util.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
using testing::FakeWebFactory;
using testing::FakeWebSession;

using base::testkit::JsonObject;

using testing::InstantClock;

// Whole vectors are compared, so the order in which candidates are tried counts as much as their
// content. A blank selector yields none. A body path is tried as written, then from its nearest
// landmark, so body>div:nth-of-type(1)>main>form also gives main>form. A div below a list item is
// also tried without that div. For a menu link the neighbour comes first: li:nth-of-type(4)>a
// gives position 3, then 4. In a nested menu the second candidate is the outer item.
TEST(CandidateSelectors, RelaxedFormsInOrder) {
  struct Case {
    const char* selector;
    std::vector<std::string> want;
  } cases[] = {
      {"  ", {}},
      {"body>div:nth-of-type(1)>main>form", {"body>div:nth-of-type(1)>main>form", "main>form"}},
      {"body>div>aside>ul>li:nth-of-type(2)>div",
       {"body>div>aside>ul>li:nth-of-type(2)>div", "aside>ul>li:nth-of-type(2)>div",
        "body>div>aside>ul>li:nth-of-type(2)", "aside>ul>li:nth-of-type(2)"}},
      {"aside>ul>li:nth-of-type(4)>a", {"aside>ul>li:nth-of-type(3)>a", "aside>ul>li:nth-of-type(4)>a"}},
      {"aside>ul>li:nth-of-type(3)>a", {"aside>ul>li:nth-of-type(2)>a", "aside>ul>li:nth-of-type(3)>a"}},
      {"nav>ul>li:nth-of-type(1)>ul>li:nth-of-type(2)>span",
       {"nav>ul>li:nth-of-type(1)>ul>li:nth-of-type(2)>span", "nav>ul>li:nth-of-type(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(candidateWebSelectors(c.selector), c.want);
  }
}

// The check is neither plain truthiness nor a test for presence. An empty string, false and null
// do not ask, yet a single space and the number 0 do, so values are not trimmed or converted
// first. The key matters as well: a filled selector on its own does not ask.
TEST(ProgrammaticKeys, OnlyMeaningfulValuesAsk) {
  struct Case {
    const char* props;
    bool want;
  } cases[] = {{R"({"selector":"#a"})", false},     {R"({"step_kind":""})", false},
               {R"({"optional":false})", false},    {R"({"menu_text":null})", false},
               {R"({"field_label":" "})", true},    {R"({"extract_table":true})", true},
               {R"({"button_text":"保存"})", true}, {R"({"skip_if_authenticated":0})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    EXPECT_EQ(asksForProgrammaticResolution(JsonObject(c.props)), c.want);
  }
}

// Gives the tests a decoded white-box definition that they may change freely, as each call decodes
// a new one. A decode failure is recorded with EXPECT because the ASSERT macros cannot be used in
// a function that returns a value; the caller then gets an empty definition.
sr::Definition WhiteBoxDefinition() {
  auto def = sr::DecodeDefinition(
      testing::CrmWhiteBoxDefinitionText(R"("robot_id":"crm.web-customer","version":1)", "modal_commit"));
  EXPECT_TRUE(def.has_value()) << def.error().text();
  return def.value_or(sr::Definition{});
}

// The runtime and the tests share factory_, so sessions the runtime starts by itself can be
// examined through Started(). Adapters built here borrow runtime_ as a raw pointer and must not
// outlive the fixture. GoogleTest builds a new fixture for each test, so pooled sessions and
// paused runs do not carry over.
class WebAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = std::make_shared<FakeWebFactory>();
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(NativeRuntimeOptions{.web_sessions = factory_});
    // A runtime that skips this call refuses candidate runs with kWebRuntimeNotConfigured, as
    // CandidateRunEdges shows. The second path is the root for run directories, such as
    // /tmp/web-rt/verify_pending/ in the pending write check.
    runtime_->ConfigureWeb("/bin/sh", "/tmp/web-rt");
  }
  // An adapter holding a fresh fake session, for calling port operations directly.
  std::unique_ptr<webDefinitionAdapter> Adapter(const char* params = "{}", bool commit = false,
                                                sr::Definition def = WhiteBoxDefinition()) {
    webReplayTarget target{.StartURL = "http://crm.test/",
                           .Origin = "http://crm.test",
                           .TargetGrantID = "g1",
                           .Parameters = JsonObject(params)};
    // With this policy and grant a commit may follow, which turns a missing required parameter
    // from an empty value into an error.
    if (commit) {
      target.SideEffectPolicy = "allow_scoped_commit";
      target.SideEffectGrantID = "se-1";
    }
    auto a = std::make_unique<webDefinitionAdapter>(runtime_.get(), std::move(def), target, "/bin/sh", "/d",
                                                    clock_);
    // Each call replaces session_, so it refers to the newest adapter's browser. A test that needs
    // an earlier session must copy the pointer before it builds the next adapter.
    session_ = std::make_shared<FakeWebSession>(WebConfig{.Headless = true});
    // The session is put in place directly, bypassing StartSession and the pool. A test of the
    // start itself has to reset it first.
    a->session = session_;
    return a;
  }
  // Builds a resolution by hand so that Execute can be tested without ResolveElement. Only
  // metadata is filled in, since that is what these tests vary: a selector, a field label or a
  // skip mark.
  static sr::ResolvedElement Resolved(const char* metadata) {
    sr::ResolvedElement r;
    r.metadata = JsonObject(metadata);
    return r;
  }

  base::Context ctx_;
  InstantClock clock_;
  std::shared_ptr<FakeWebFactory> factory_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
  std::shared_ptr<FakeWebSession> session_;
};

TEST_F(WebAdapterTest, CaptchaGatePausesOnceAndTheResumePasses) {
  auto a = Adapter();
  session_->captcha = JsonObject(R"({"present":true,"screenshot_data_url":"data:image/png;base64,AA=="})");
  // The page already shows a captcha, but filling the password is not gated. The step goes through
  // and is remembered in filledPassword; the gate comes with the submit that follows.
  ASSERT_TRUE(a->Execute(
      ctx_, {"set_value", "pw", JsonObject(R"({"parameter_ref":"login_password","step_kind":"auth_fill"})")},
      Resolved("{}")));
  EXPECT_TRUE(a->filledPassword);
  auto paused =
      a->Execute(ctx_, {"click", "go", JsonObject(R"({"step_kind":"form_submit"})")}, Resolved("{}"));
  // A pause travels as a failed Execute. The caller tells it from a real failure by the error text
  // and pausedForInteraction, and finds the picture for the person in interactionChallenge.
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text(), kAwaitingCaptchaInput);
  EXPECT_TRUE(a->pausedForInteraction);
  EXPECT_EQ(a->lastActionResult.status, "waiting_human");
  EXPECT_EQ(*a->lastActionResult.metadata.FindString("step_kind"), "captcha_gate");
  EXPECT_EQ(*a->interactionChallenge.FindString("screenshot_data_url"), "data:image/png;base64,AA==");
  // A paused adapter keeps its browser: stop does nothing.
  const size_t calls = session_->Calls().size();
  ASSERT_TRUE(a->StopSession(ctx_));
  EXPECT_EQ(session_->Calls().size(), calls);

  // The resume: the person solved it; the same click goes through without a second pause.
  a->pausedForInteraction = false;
  // The fake still has its captcha set to present, so this flag is what lets the repeated click
  // through. Clearing pausedForInteraction alone would leave the gate to be met again.
  a->captchaChecked = true;
  ASSERT_TRUE(
      a->Execute(ctx_, {"click", "go", JsonObject(R"({"step_kind":"form_submit"})")}, Resolved("{}")));
}

TEST_F(WebAdapterTest, CaptchaCodeParameterSolvesWithoutPause) {
  auto a = Adapter(R"({"captcha_code":" 4711 "})");
  session_->captcha = JsonObject(R"({"present":true})");
  session_->captcha_solves = true;
  ASSERT_TRUE(
      a->Execute(ctx_, {"invoke", "login", JsonObject(R"({"step_kind":"auth_submit"})")}, Resolved("{}")));
  EXPECT_TRUE(a->captchaChecked);
  EXPECT_FALSE(a->pausedForInteraction);
  const auto calls = session_->Calls();
  // The parameter " 4711 " reaches the page trimmed, as 4711. The search covers the whole call
  // list because other session calls may surround it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "InteractCaptcha submit_captcha 4711"), calls.end());
  // Skipped by the driver because already logged in: no gate at all.
  auto b = Adapter();
  // Adapter() has just replaced session_, so the captcha must be set again on the new fake.
  // Otherwise the absence of a pause would prove nothing about the skipped_authenticated mark.
  session_->captcha = JsonObject(R"({"present":true})");
  ASSERT_TRUE(b->Execute(ctx_, {"invoke", "login", JsonObject(R"({"step_kind":"auth_submit"})")},
                         Resolved(R"({"skipped_authenticated":true})")));
  EXPECT_FALSE(b->pausedForInteraction);
}

// The same absent parameter, customer, goes through steps that differ in commit grant, kind and
// arguments. Just the required form field under a commit grant is refused. An optional field, a
// read-back step or a default value lets the step go on. An empty want stands for success.
TEST_F(WebAdapterTest, MissingValuesAreRefusedOnlyWhenACommitMayFollow) {
  struct Case {
    const char* name;
    bool commit;
    const char* args;
    std::string want;
  } cases[] = {
      {"no commit: sent empty", false, R"({"parameter_ref":"customer","step_kind":"form_field"})", ""},
      {"commit: refused", true, R"({"parameter_ref":"customer","step_kind":"form_field"})",
       "software_robot_web_parameter_missing:customer"},
      {"optional", true, R"({"parameter_ref":"customer","step_kind":"form_field","optional":true})", ""},
      {"read-back", true, R"({"parameter_ref":"customer","step_kind":"verify_record"})", ""},
      {"default value", true,
       R"({"parameter_ref":"customer","step_kind":"form_field","default_value":" d "})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Adapter("{}", c.commit);
    auto r = a->Execute(ctx_, {"set_value", "customer", JsonObject(c.args)}, Resolved("{}"));
    // An accepted case must send exactly one step. A refused one must send none, which shows that
    // the check runs before the page is touched and not after an empty value has been typed.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(session_->StepArguments().size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(a->lastErrorCode, "parameter_missing");
      EXPECT_TRUE(session_->StepArguments().empty());
    }
  }
}

// The phone field can be reached by its name phone, its label 电话 or its alias 手机, and the binding
// test uses these different routes. The key field customer_no is read back from column 编号, which
// is also the contract's key column.
CapabilityContract UpdateContract() {
  CapabilityContract c;
  c.contract_kind = "update";
  c.key_columns = {"编号"};
  c.fields = {{.name = "customer_no", .label = "编号", .role = "target_key", .readback_column = "编号"},
              {.name = "phone",
               .label = "电话",
               .aliases = {"手机"},
               .role = "mutation_field",
               .control_type = "text",
               .readback_column = "电话"}};
  return c;
}

TEST_F(WebAdapterTest, UpdateStepsAreBoundToTheContract) {
  auto a = Adapter(R"({"max_pages":5})");
  a->contract = UpdateContract();
  // Contract and input are set by hand here because no full run prepares them. The flag marks the
  // contract as present.
  a->hasConfiguredContract = true;
  a->normalizedInput.target_key_value = "C-9";
  // The patch does not provide the phone: the step is still sent, marked not provided.
  ASSERT_TRUE(a->Execute(ctx_, {"set_value", "phone", JsonObject(R"({"parameter_ref":"手机"})")},
                         Resolved(R"({"field_label":"电话"})")));
  // The caller gave neither a step_kind nor the field's own name. The alias 手机 still leads to
  // phone, and the contract makes the step a form_patch. field_provided is sent as false beside
  // the empty value, so an empty value alone does not say that the user supplied one.
  json::Object args = session_->StepArguments().back();
  EXPECT_EQ(*args.FindString("step_kind"), "form_patch");
  EXPECT_EQ(args.FindBool("is_patch"), true);
  EXPECT_EQ(args.FindBool("field_provided"), false);
  EXPECT_EQ(session_->StepValues().back(), "");

  // The value and the mark that it was provided live in separate maps under the contract's field
  // name, so both are filled. The step then sends 555 in place of the empty value.
  a->normalizedInput.patch_values["phone"] = "555";
  a->normalizedInput.provided_patch_fields["phone"] = true;
  ASSERT_TRUE(a->Execute(ctx_, {"set_value", "phone", JsonObject(R"({"parameter_ref":"phone"})")},
                         Resolved(R"({"field_label":"电话"})")));
  EXPECT_EQ(session_->StepValues().back(), "555");

  // Locating the row: its key value, match columns and the run's page limit.
  ASSERT_TRUE(a->Execute(ctx_, {"invoke", "row", JsonObject(R"({"step_kind":"locate_unique_row"})")},
                         Resolved("{}")));
  // The value now comes from target_key_value, since the step names no parameter. The run's
  // max_pages of 5 is passed on and also switches auto_paginate on.
  args = session_->StepArguments().back();
  EXPECT_EQ(session_->StepValues().back(), "C-9");
  EXPECT_EQ(*args.FindArray("key_columns"), (json::Array{"编号"}));
  EXPECT_EQ(args.FindNumber("max_pages")->AsInt64(), 5);
  EXPECT_EQ(args.FindBool("auto_paginate"), true);

  auto b = Adapter();
  b->contract = UpdateContract();
  b->hasConfiguredContract = true;
  ASSERT_TRUE(b->Execute(ctx_, {"invoke", "row", JsonObject(R"({"step_kind":"locate_unique_row"})")},
                         Resolved("{}")));
  // Without max_pages in the run's parameters the limit is 20, and auto_paginate is left out
  // altogether instead of being sent as false.
  EXPECT_EQ(session_->StepArguments().back().FindNumber("max_pages")->AsInt64(), 20);
  EXPECT_FALSE(session_->StepArguments().back().Contains("auto_paginate"));
}

// Follows one write through the adapter's records: the commit step leaves a pending status and a
// receipt, and both then shape how the failed read-back is reported and what is sent with it.
TEST_F(WebAdapterTest, StepOutcomesUpdateTheWriteRecords) {
  auto a = Adapter();
  // The scripted page answers by step kind. The commit reports a pending write with receipt id 7;
  // a step of another kind gets an error, both in its output and as a Result error.
  session_->step = [](const json::Object&, std::string_view, const json::Object& args, std::string_view,
                      bool) {
    if (*args.FindString("step_kind") == "modal_commit") {
      return WebStepOutcome{.output =
                                JsonObject(R"({"status":"pending_verification","commit_receipt":{"id":7}})")};
    }
    return WebStepOutcome{
        .output = JsonObject(R"({"error":"not found","error_code":"verify_record_not_found"})"),
        .error = base::Error("verify_record_not_found:not found")};
  };
  ASSERT_TRUE(
      a->Execute(ctx_, {"invoke", "save", JsonObject(R"({"step_kind":"modal_commit"})")}, Resolved("{}")));
  EXPECT_EQ(a->commitStatus, "pending_verification");
  // The receipt is kept as text: the number 7 in the step's output becomes the string "7".
  EXPECT_EQ(a->commitReceipt, (StringMap{{"id", "7"}}));
  auto r =
      a->Execute(ctx_, {"invoke", "check", JsonObject(R"({"step_kind":"verify_record"})")}, Resolved("{}"));
  ASSERT_FALSE(r.has_value());
  // The read-back failed while the commit was still pending, so the run's code says that the write
  // is unresolved. A bare not-found code could be read as proof that nothing was saved. The page's
  // own code stays available in lastStepError.
  EXPECT_EQ(a->lastErrorCode, kCommitTimeoutPendingVerification);
  EXPECT_EQ(*a->lastStepError.FindString("error_code"), "verify_record_not_found");
  // The stored receipt is added to the read-back step's arguments, in its text form, so the page
  // check can use it to find the record.
  EXPECT_EQ(*session_->StepArguments().back().FindObject("commit_receipt"), JsonObject(R"({"id":"7"})"));
}

TEST_F(WebAdapterTest, RecordedSelectorsUseThePlainTools) {
  sr::Definition def = WhiteBoxDefinition();
  // Emptying the first transition's arguments makes the adapter treat this definition as recorded,
  // not white-box. Steps then use the session's plain fill, click and commit calls.
  def.transitions->front().action.arguments = {};
  auto a = Adapter(R"({"customer":" Ada "})", true, def);
  ASSERT_TRUE(a->Execute(ctx_, {"fill", "x", JsonObject(R"({"parameter_ref":"customer"})")},
                         Resolved(R"({"selector":"#name"})")));
  // The side_effect argument turns an ordinary click into the session's Commit call, which is how
  // the call list below shows it.
  ASSERT_TRUE(a->Execute(ctx_, {"click", "x", JsonObject(R"({"side_effect":true})")},
                         Resolved(R"({"selector":"#save"})")));
  // A target that merely fell back to body is not clicked, since that would press an arbitrary
  // spot on the page. The step becomes an Observe.
  ASSERT_TRUE(a->Execute(ctx_, {"click", "x", {}}, Resolved(R"({"selector":"body","fallback":true})")));
  EXPECT_EQ(a->Execute(ctx_, {"fill", "x", JsonObject(R"({"parameter_ref":"nothing"})")},
                       Resolved(R"({"selector":"#n"})"))
                .error()
                .text(),
            kWebParameterMissing);
  EXPECT_EQ(a->Execute(ctx_, {"hover", "x", {}}, Resolved(R"({"selector":"#n"})")).error().text(),
            "software_robot_web_action_unsupported:hover");
  const auto calls = session_->Calls();
  // Five Execute calls leave three entries. The fill without a value and the unsupported hover
  // both fail before they reach the session. The fill also shows that " Ada " was trimmed.
  EXPECT_EQ(calls, (std::vector<std::string>{"Fill #name=Ada", "Commit #save", "Observe"}));
}

TEST_F(WebAdapterTest, ResolutionFallsBackAndExplainsMisses) {
  sr::Definition recorded = WhiteBoxDefinition();
  recorded.transitions->front().action.arguments = {};
  auto a = Adapter("{}", false, recorded);
  // The selectors the fake page answers to. The recorded path body>div>main>form is not among
  // them, but its relaxed form main>form is, so resolution succeeds on the later candidate.
  session_->existing = {"body", "main>form"};
  auto relaxed =
      a->ResolveElement(ctx_, {"l", "css", 1, 0.5, JsonObject(R"({"selector":"body>div>main>form"})")});
  ASSERT_TRUE(relaxed.has_value());
  EXPECT_EQ(*relaxed->metadata.FindString("selector"), "main>form");
  auto body = a->ResolveElement(ctx_, {"l", "css", 1, 0.5, JsonObject(R"({"selector":"#gone"})")});
  ASSERT_TRUE(body.has_value());
  // Nothing matches #gone, so the result is body with the fallback mark. Execute depends on that
  // mark to avoid clicking the body.
  EXPECT_EQ(body->metadata.FindBool("fallback"), true);
  // An unknown locator type is an error and does not fall back to body, even though body exists on
  // this page.
  EXPECT_EQ(
      a->ResolveElement(ctx_, {"l", "xpath", 1, 0.5, JsonObject(R"({"selector":"//a"})")}).error().text(),
      kWebLocatorUnsupported);

  // White-box, logged in: the target's description tells what is missing.
  auto w = Adapter();
  session_->authenticated = true;
  auto miss =
      w->ResolveElement(ctx_, {"l", "dom", 1, 0.5, JsonObject(R"({"button_text":"保存","selector":"#s"})")});
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().text(), kWebElementNotFound);
  EXPECT_EQ(w->lastErrorCode, kElementNotFoundCode);
  // The text in brackets is the locator's button_text, so the user can see which control was
  // missing and not just that a step failed.
  EXPECT_EQ(*w->lastStepError.FindString("error"), "页面中未找到该步骤对应的目标控件（保存）");
  auto optional = w->ResolveElement(ctx_, {"l", "dom", 1, 0.5, JsonObject(R"({"optional":true})")});
  // A missing optional target resolves to body instead of failing, so the run can carry on without
  // it.
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ(*optional->metadata.FindString("selector"), "body");
}

TEST_F(WebAdapterTest, ObservationAndChecksOfWhiteBoxStates) {
  auto a = Adapter();
  a->currentStateID = "state_01";
  auto seen = a->Observe(ctx_);
  ASSERT_TRUE(seen.has_value());
  // For a white-box definition the anchors come from the current state. With state_01 set, both
  // grid and page_body are reported as present.
  EXPECT_EQ(*seen->present_elements, (sr::FlagMap{{"grid", true}, {"page_body", true}}));

  // The expected state becomes current first, so a page with a body shows its anchors.
  auto done = a->Verify(ctx_, {.type = "state", .state_ref = "state_done"});
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->success);
  EXPECT_EQ(a->currentStateID, "state_done");

  // Recorded definitions are observed element by element: a state that never shows
  // ends the check after its bound, with the last state seen.
  sr::Definition recorded = WhiteBoxDefinition();
  recorded.transitions->front().action.arguments = {};
  auto r = Adapter("{}", false, recorded);
  auto never = r->Verify(ctx_, {.type = "state", .state_ref = "state_done"});
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->success);
  // An empty state_id means that no state was recognised at all. The check itself still succeeded
  // as a call: a state that does not show is success false, not an error.
  EXPECT_EQ(*never->details.FindString("state_id"), "");
  // This goes back to the white-box adapter a. The grid itself is not found, but the page body is,
  // and the details name that substitute so the weaker proof stays visible.
  auto fallback = a->Verify(ctx_, {.type = "element_present", .element_ref = "grid"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->success);
  EXPECT_EQ(*fallback->details.FindString("fallback"), "page_body");
  // An element the definition does not know is an error, unlike a known element that is merely
  // absent. The same holds for the check type text below.
  EXPECT_EQ(a->Verify(ctx_, {.type = "element_present", .element_ref = "nope"}).error().text(),
            kWebValidationElementMissing);
  EXPECT_EQ(a->Verify(ctx_, {.type = "text"}).error().text(), kWebValidationUnsupported);
}

TEST_F(WebAdapterTest, StopAppliesParametersExtractsAndKeepsTheSession) {
  sr::Definition plain = WhiteBoxDefinition();
  plain.transitions->front().action.arguments = {};
  auto a = Adapter(R"({"customer":"Ada"})", false, plain);
  a->contract.contract_kind = "query";
  a->hasConfiguredContract = true;
  a->normalizedInput.filter_values = {{"name", "Ada"}};
  session_->extracted = JsonObject(R"({"tables":[]})");
  ASSERT_TRUE(a->StopSession(ctx_));
  // The order matters: the filters must be applied before the table is read, or the extract would
  // show unfiltered rows. The 20 is the page limit when the run gives none.
  EXPECT_EQ(session_->Calls(), (std::vector<std::string>{"ApplyBusinessParameters", "Extract 20"}));
  EXPECT_EQ(*a->extractedData.FindArray("applied_parameters"), (json::Array{"customer"}));
  // Stopping hands the browser to the pool under its origin instead of closing it, so the next run
  // of that origin can pick it up.
  EXPECT_EQ(runtime_->pooledSession("http://crm.test"), session_);

  // Without the pool: detached when asked to stay open, else closed.
  for (const char* params : {R"({"keep_browser_open":true})", "{}"}) {
    // A null runtime means there is no pool to take the session, so the adapter has to decide its
    // fate from the parameters alone.
    webDefinitionAdapter own(nullptr, WhiteBoxDefinition(),
                             {.Origin = "http://crm.test", .Parameters = JsonObject(params)}, "/bin/sh", "/d",
                             clock_);
    auto s = std::make_shared<FakeWebSession>(WebConfig{});
    own.session = s;
    ASSERT_TRUE(own.StopSession(ctx_));
    // The string_view makes this compare the text; comparing the bare pointers would not. Exactly
    // one of detached and closed is expected for each parameter set.
    EXPECT_EQ(s->detached, std::string_view(params) != "{}");
    EXPECT_EQ(s->closed, std::string_view(params) == "{}");
  }
}

TEST_F(WebAdapterTest, AHeadlessRunThatNeedsALoginBecomesVisible) {
  auto a = Adapter();
  // With no session in place StartSession has to get one from the factory, which brings the
  // headless start and the login check into play.
  a->session.reset();
  factory_->prepare = [this](FakeWebSession& s) {
    // The headless session is left logged out, which is what forces the visible one. Just the
    // visible session gets a user, played by the clock hook: the login appears during the wait,
    // when the hook is called with 8.
    if (s.config.Headless) return;
    clock_.on_sleep = [&s](int64_t n) {
      if (n == 8) s.authenticated = true;
    };
  };
  ASSERT_TRUE(a->StartSession(ctx_));
  ASSERT_EQ(factory_->Started().size(), 2u);
  // The headless browser must be closed before its visible replacement is the only one left for
  // the origin.
  EXPECT_TRUE(factory_->Started()[0]->closed);
  EXPECT_FALSE(a->session->IsHeadless());
  for (const char* key : {"show_browser", "keep_browser_open", "reuse_browser_session"}) {
    // The switch is written back into the run's parameters, so later steps of the same run see a
    // visible browser that is kept open and reused.
    EXPECT_EQ(a->target.Parameters->FindBool(key), true) << key;
  }
  EXPECT_EQ(runtime_->pooledSession("http://crm.test"), a->session);

  // A definition that logs in by itself: no login at start.
  sr::Definition own_login = WhiteBoxDefinition();
  // A step that fills login_password marks the definition as one that signs in by itself. Waiting
  // for a person at the start would then hold up a run that can log in alone.
  own_login.transitions->front().action.arguments.Set("parameter_ref", "login_password");
  // The hooks from the first half are removed, so nothing here can sign the second session in by
  // accident.
  clock_.on_sleep = nullptr;
  factory_->prepare = nullptr;
  auto b = Adapter("{}", false, own_login);
  ASSERT_TRUE(b->ensureInteractiveBrowserLogin(ctx_));
  EXPECT_TRUE(session_->Calls().empty());
}

// Two threads run the same definition on one origin. The first step is held open until the second
// run is seen waiting, so the log proves exclusion by order and not by lucky timing.
TEST_F(WebAdapterTest, CandidateRunsOfOneOriginNeverOverlap) {
  const sr::Definition def = WhiteBoxDefinition();
  std::vector<std::string> log;
  std::mutex log_mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(log_mu);
    log.push_back(std::move(s));
  };
  const std::string key = "http://crm.test";
  std::atomic<int> steps{0};
  factory_->prepare = [&](FakeWebSession& s) {
    // A logged-in page that accepts each locator as given takes login and resolution out of the
    // picture, leaving the origin lock as the thing under test.
    s.authenticated = true;
    s.resolve = [](const json::Object& p) -> base::Result<json::Object> { return p; };
    s.on_step = [&] {
      const int n = ++steps;
      note("step " + std::to_string(n) + " begins");
      if (n == 1) {
        // Hold the first run's step until the second run waits for the origin.
        for (int i = 0; i < 2000 && runtime_->originRuns().Waiting(key) == 0; ++i) {
          // Up to 2000 waits of 5 ms bound this to about ten seconds. If the lock were broken the
          // loop would end and log "second run not waiting", so the test fails instead of hanging.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        note(runtime_->originRuns().Waiting(key) == 1 ? "second run waits" : "second run not waiting");
      }
      note("step " + std::to_string(n) + " ends");
    };
  };
  webReplayTarget target{.StartURL = "http://crm.test/", .Origin = "http://crm.test", .TargetGrantID = "g1"};
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  WebCandidateRun first, second;
  std::thread t1(
      [&] { first = executeWebCandidateWithExtras(ctx, *runtime_, def, "op", target, nullptr, clock_); });
  // The second run starts only once the first holds the origin.
  for (int i = 0; i < 2000 && !runtime_->originRuns().Held(key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread t2(
      [&] { second = executeWebCandidateWithExtras(ctx, *runtime_, def, "op", target, nullptr, clock_); });
  // Both threads must be joined before the results and the log are read, since the runs write them
  // from their own threads.
  t1.join();
  t2.join();
  ASSERT_FALSE(first.outcome.error) << first.outcome.error->text();
  ASSERT_FALSE(second.outcome.error) << second.outcome.error->text();
  EXPECT_EQ(log, (std::vector<std::string>{"step 1 begins", "second run waits", "step 1 ends",
                                           "step 2 begins", "step 2 ends"}));
  // The second run reused the first run's pooled session.
  EXPECT_EQ(factory_->Started().size(), 1u);
  EXPECT_EQ(first.adapter->session, second.adapter->session);
}

TEST_F(WebAdapterTest, CandidateRunEdges) {
  sr::Definition empty = WhiteBoxDefinition();
  // With no operations there is nothing to run, but the adapter is still returned, with state_01
  // as its current state.
  empty.operations->clear();
  webReplayTarget target{.StartURL = "http://crm.test/", .Origin = "http://crm.test", .TargetGrantID = "g1"};
  auto run = executeWebCandidateWithExtras(ctx_, *runtime_, empty, "op", target, nullptr, clock_);
  ASSERT_TRUE(run.adapter);
  EXPECT_EQ(run.adapter->currentStateID, "state_01");

  NativeSoftwareRobotRuntime unconfigured({.web_sessions = factory_});
  auto refused = executeWebCandidateWithExtras(ctx_, unconfigured, empty, "op", target, nullptr, clock_);
  // The refusal comes before an adapter is made, so callers must check the adapter pointer before
  // using it on this path.
  EXPECT_FALSE(refused.adapter);
  EXPECT_EQ(refused.outcome.error->text(), kWebRuntimeNotConfigured);

  // A query whose page shows no table: the shaping error and its code.
  sr::Definition query = WhiteBoxDefinition();
  query.metadata.Set("capability_contract", JsonObject(R"({"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"customer_no","label":"编号","role":"filter","control_type":"text"}]})"));
  factory_->prepare = [](FakeWebSession& s) {
    s.authenticated = true;
    s.resolve = [](const json::Object& p) -> base::Result<json::Object> { return p; };
  };
  auto q = executeWebCandidateWithExtras(ctx_, *runtime_, query, "op", target, nullptr, clock_);
  ASSERT_TRUE(q.outcome.error);
  // Only the start is compared because the error text may carry details after its code. The
  // adapter holds a separate, broader code for the same failure.
  EXPECT_TRUE(q.outcome.error->text().starts_with("table_not_found")) << q.outcome.error->text();
  EXPECT_EQ(q.adapter->lastErrorCode, kQueryVerificationFailed);

  // A resumed run uses the adapter it is given.
  auto resumed = executeWebCandidateWithExtras(ctx_, *runtime_, query, "op", target, q.adapter, clock_);
  EXPECT_EQ(resumed.adapter, q.adapter);
}

// The check must look for the record of the earlier request, not of the one being made now. The
// current input says NEW and the ledger's snapshot says C-1, so mixing them up would show.
TEST_F(WebAdapterTest, PendingWriteCheckReadsBackTheEarlierRequest) {
  CapabilityContract c = UpdateContract();
  c.key_columns = {"编号", "名称", "区域"};
  c.target_page_url = "http://crm.test/customers";
  NormalizedCapabilityInput now_input;
  now_input.business_key = {{"customer_no", "NEW"}};
  ExecutionLedgerEntry entry;
  entry.request_snapshot = NormalizedCapabilityInput{.business_key = {{"customer_no", "C-1"}}};
  // Supplies two of the three key columns. 区域 is absent and 电话 is not a key column, so the stable
  // identity becomes 编号 C-1 and 名称 Ada, with the blanks trimmed.
  entry.before_record = JsonObject(R"({"编号":"C-1","名称":" Ada ","电话":"1"})");
  factory_->prepare = [](FakeWebSession& s) {
    s.step = [](const json::Object&, std::string_view, const json::Object&, std::string_view, bool) {
      // The text "yes" counts as verified here, not just a boolean true.
      return WebStepOutcome{.output = JsonObject(R"({"postcondition_verified":"yes"})")};
    };
  };
  webReplayTarget target{.StartURL = "http://crm.test/", .Origin = "http://crm.test", .TargetGrantID = "g1"};
  auto check = verifyPendingExecutionOnPage(ctx_, *runtime_, WhiteBoxDefinition(), target, c, now_input,
                                            entry, clock_);
  EXPECT_TRUE(check.verified);
  ASSERT_TRUE(check.output);
  auto s = factory_->Started().at(0);
  EXPECT_TRUE(s->config.RuntimeDirectory.starts_with("/tmp/web-rt/verify_pending/"));
  const auto args = s->StepArguments();
  // Exactly two steps: one to open the contract's target page, one to read the record back.
  // Nothing is written again.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(*args[0].FindString("step_kind"), "navigation");
  EXPECT_EQ(*args[1].FindObject("business_key"), JsonObject(R"({"customer_no":"C-1"})"));
  EXPECT_EQ(*args[1].FindObject("stable_identity"), JsonObject(R"({"编号":"C-1","名称":"Ada"})"));
  EXPECT_TRUE(args[1].FindArray("required_server_id_columns")->empty());
  EXPECT_TRUE(s->closed);

  // Kept open when the run asks for it; a failed read-back is not verified.
  factory_->prepare = [](FakeWebSession& fs) {
    fs.step = [](const json::Object&, std::string_view, const json::Object&, std::string_view, bool) {
      return WebStepOutcome{.output = JsonObject(R"({"postcondition_verified":false})")};
    };
  };
  // Empties the origin's slot in the pool so that the second check starts its own session, which
  // is then Started().at(1).
  runtime_->dropPooledSession("http://crm.test", runtime_->pooledSession("http://crm.test"));
  target.Parameters = JsonObject(R"({"keep_browser_open":true})");
  auto kept = verifyPendingExecutionOnPage(ctx_, *runtime_, WhiteBoxDefinition(), target, c, now_input, entry,
                                           clock_);
  EXPECT_FALSE(kept.verified);
  // An unverified check returns no output, so a caller cannot take the page's answer for a result.
  // Keeping the browser open is independent of the outcome.
  EXPECT_FALSE(kept.output);
  EXPECT_FALSE(factory_->Started().at(1)->closed);
}

TEST_F(WebAdapterTest, PausedRunsExpireWithTheirRunsDeadline) {
  const auto now = std::chrono::steady_clock::now();
  const base::Context run_ctx =
      base::Context::WithDeadline(base::Context::Background(), now + std::chrono::minutes(2));
  // The earlier limit wins: the run ends in 2 minutes, so the pause may not last its full 30. A
  // context without a deadline leaves the 30 minutes in force.
  EXPECT_EQ(pendingDeadline(run_ctx, now, std::chrono::minutes(30)), now + std::chrono::minutes(2));
  EXPECT_EQ(pendingDeadline(base::Context::Background(), now, std::chrono::minutes(30)),
            now + std::chrono::minutes(30));

  auto unpooled = Adapter();
  // An empty origin has no place in the pool, so this browser belongs to the paused run alone.
  // That is the difference the last two checks rely on.
  unpooled->target.Origin = "";
  auto loose = session_;
  auto pooled = Adapter();
  auto kept = session_;
  runtime_->storePooledSession("http://crm.test", kept);
  runtime_->storePendingInteraction("a", {std::move(unpooled), {}, now + std::chrono::minutes(1)});
  runtime_->storePendingInteraction("b", {std::move(pooled), {}, now + std::chrono::minutes(1)});
  runtime_->storePendingInteraction("c", {Adapter(), {}, now + std::chrono::minutes(5)});
  EXPECT_TRUE(runtime_->takePendingInteraction("c", now));

  // Three minutes on, both a and b are past their one-minute limit. Asking for a returns nothing
  // and also clears b; c was taken earlier, so the count is zero.
  EXPECT_FALSE(runtime_->takePendingInteraction("a", now + std::chrono::minutes(3)));
  EXPECT_EQ(runtime_->pendingInteractionCount(), 0u);
  EXPECT_TRUE(loose->closed);  // its browser is released
  EXPECT_FALSE(kept->closed);  // the pool keeps the origin's browser
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
