// Programmatic steps of the controlled browser session: element resolution, step
// execution around the step script, the post-condition, the business-parameter fill and
// the switching of login accounts.
#include "apps/marrowfin/domain/webautomation/page_script.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_resolver;
extern const std::string_view k_step;
extern const std::string_view k_postcondition;
extern const std::string_view k_form_params;
}  // namespace scripts

using namespace std::chrono_literals;

namespace {

constexpr auto kResolvePoll = 150ms;
constexpr auto kResolveLimit = 6s;
constexpr auto kLoginOriginWait = 8s;
constexpr auto kStepReadiness = 15s;
constexpr auto kLoginCheckLimit = 10s;
constexpr auto kLoginCheckPoll = 250ms;
constexpr auto kNavigationPause = 400ms;
constexpr auto kSettleLimit = 5s;
constexpr auto kSettlePoll = 200ms;
constexpr auto kSettledPause = 300ms;
constexpr auto kIsolationReadiness = 8s;

constexpr std::string_view kClearStorage =
    "(function(){try{localStorage.clear();}catch(e){}try{sessionStorage.clear();}catch(e){}return true;})()";
constexpr std::string_view kPageSettled =
    "!!document.querySelector('.el-table, table, .el-form') && !document.querySelector('.el-loading-mask')";

std::string Encode(const json::Value& v) { return json::Write(v).value_or("null"); }

// Text of a member as the page sees it; absent reads "<nil>".
std::string Rendered(const json::Object& o, std::string_view key) {
  return base::TrimSpace(json::DefaultText(o.Find(key)));
}

bool Present(std::string_view text) { return !text.empty() && text != "<nil>"; }

bool IsTrue(const json::Object& o, std::string_view key) { return o.FindBool(key).value_or(false); }

bool Pause(const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

}  // namespace

base::Result<json::Object> Session::ResolveProgrammaticElement(const base::Context& ctx,
                                                               const json::Object& locator) {
  if (auto st = RequireOrigin(ctx); !st) return base::Fail(st.error());
  json::Object answer = locator;
  const auto resolved = [&](std::string_view by, std::optional<std::string_view> selector) {
    answer.Set("resolved_by", std::string(by));
    if (selector) answer.Set("matched_selector", std::string(*selector));
    return answer;
  };
  if (IsTrue(locator, "skip_if_authenticated") && IsAuthenticated(ctx)) {
    answer.Set("skipped_authenticated", true);
    return resolved("skip_if_authenticated", std::nullopt);
  }
  if (const std::string* kind_text = locator.FindString("step_kind")) {
    const std::string kind = base::TrimSpace(*kind_text);
    const auto provided = locator.FindBool("field_provided");
    const auto allow_commit = locator.FindBool("allow_commit");
    if (kind == "form_patch" && provided && !*provided) return resolved("patch_field_omitted", "body");
    if (kind == "navigation" && IsAuthenticated(ctx)) return resolved("navigation", ".el-menu-item, a");
    if (kind == "modal_commit" && allow_commit && !*allow_commit && IsAuthenticated(ctx)) {
      return resolved("stop_before_commit_guard", "body");
    }
    if (kind == "verify_record" || kind == "locate_unique_row" || kind == "precheck_duplicate") {
      return resolved(kind, ".el-table,table,body");
    }
  }
  if (IsTrue(locator, "optional")) return resolved("optional_field", std::nullopt);
  if (IsTrue(locator, "extract_table")) return resolved("table_extractor", std::nullopt);
  if (const std::string* url = locator.FindString("target_page_url"); url && !base::IsBlank(*url)) {
    return resolved("target_page_url", std::nullopt);
  }
  const std::string script = WithHelpers(scripts::k_resolver, Encode(json::Value(locator)));
  const auto deadline = std::chrono::steady_clock::now() + kResolveLimit;
  while (true) {
    auto v = Evaluate(ctx, script);
    if (v && *v && (*v)->IsObject() && IsTrue((*v)->AsObject(), "found")) {
      const auto& o = (*v)->AsObject();
      answer.Set("matched_selector",
                 o.Find("matched_selector") ? *o.Find("matched_selector") : json::Value());
      answer.Set("resolved_by", o.Find("resolved_by") ? *o.Find("resolved_by") : json::Value());
      return answer;
    }
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail(kErrElementNotFound);
    if (ctx.WaitFor(kResolvePoll)) return base::Fail(ctx.Err().error());
  }
}

Session::StepOutcome Session::ExecuteProgrammaticStep(const base::Context& ctx, const json::Object& locator,
                                                      std::string_view action_type,
                                                      const json::Object& action_args,
                                                      const json::Value& value, bool allow_commit) {
  StepOutcome out;
  if (auto st = RequireOrigin(ctx); !st) {
    out.status = base::Fail(st.error());
    return out;
  }
  const std::string title = Rendered(action_args, "step_title");
  const std::string kind = Rendered(action_args, "step_kind");
  const std::string parameter = base::ToLowerASCII(Rendered(action_args, "parameter_ref"));
  const std::string value_text = value.IsString() ? value.AsString() : json::DefaultText(value);
  if (kind == "auth_fill" && !base::IsBlank(value_text) &&
      (parameter == "login_account" || parameter.find("account") != std::string::npos ||
       parameter.find("user") != std::string::npos)) {
    EnsureAccountIsolation(ctx, value_text);
  }
  if ((IsTrue(locator, "skip_if_authenticated") || IsTrue(action_args, "skip_if_authenticated")) &&
      IsAuthenticated(ctx)) {
    out.answer =
        json::Object{{"status", "skipped_already_authenticated"}, {"step_title", title}, {"step_kind", kind}};
    return out;
  }
  json::Object payload{{"locator", locator},
                       {"action_type", base::TrimSpace(action_type)},
                       {"action_args", action_args},
                       {"value", value},
                       {"allow_commit", allow_commit}};
  auto v = Evaluate(ctx, WithHelpers(scripts::k_step, Encode(json::Value(std::move(payload)))));
  // A click that leaves the page ends the script with its document: the step did its
  // work, and the page it led to is settled below like any other navigation.
  const bool left_page = !v && LeftThePage(v.error());
  if (!v && !left_page) {
    out.status = base::Fail(v.error());
    return out;
  }
  if (left_page) {
    out.answer = json::Object{{"status", "succeeded"}, {"step_title", title}, {"navigated_to", "<pending>"}};
  } else {
    out.answer = *v && (*v)->IsObject() ? (*v)->AsObject() : json::Object{{"status", "succeeded"}};
  }
  const std::string message = Rendered(out.answer, "error");
  if (Present(message)) {
    const std::string code = Rendered(out.answer, "error_code");
    if (Present(code) && !message.starts_with(code + ":")) {
      out.status = base::Fail(base::Error(code, base::Error(message)));
    } else if (Present(code)) {
      out.status = base::Fail(base::Error(code, base::Error(message.substr(code.size() + 1))));
    } else {
      out.status = base::Fail(base::Error(message));
    }
    return out;
  }
  // What follows a successful step only settles the page; it never fails the step.
  const std::string grant = config().TargetGrantID;
  if (kind == "auth_submit" && Rendered(out.answer, "status") != "skipped_already_authenticated") {
    (void)WaitForAuthorizedOrigin(ctx, kLoginOriginWait);
    (void)WaitForReady(ctx, grant, kStepReadiness);
    const auto until = std::chrono::steady_clock::now() + kLoginCheckLimit;
    while (std::chrono::steady_clock::now() < until && !ctx.Done()) {
      if (IsAuthenticated(ctx)) {
        std::lock_guard lock(mu_);
        if (!base::IsBlank(state_.pending_login_account)) {
          state_.authenticated_account = state_.pending_login_account;
        }
        break;
      }
      if (!Pause(ctx, kLoginCheckPoll)) break;
    }
  }
  if (Present(Rendered(out.answer, "navigated_to")) && Pause(ctx, kNavigationPause)) {
    (void)WaitForReady(ctx, grant, kStepReadiness);
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto settled = Evaluate(ctx, kPageSettled);
      if (settled && *settled && (*settled)->IsBool() && (*settled)->AsBool()) break;
      if (!Pause(ctx, kSettlePoll)) break;
    }
    (void)Pause(ctx, kSettledPause);
    if (left_page) {
      auto href = Evaluate(ctx, "location.href");
      out.answer.Set("navigated_to", href && *href ? json::DefaultText(**href) : std::string());
    }
  }
  if (IsTrue(action_args, "extract_table") || IsTrue(locator, "extract_table")) {
    int pages = 1;
    if (IsTrue(action_args, "auto_paginate")) {
      if (const auto* m = action_args.Find("max_pages"); m && m->IsNumber()) {
        pages = std::max(1, static_cast<int>(std::min(m->AsNumber().AsDouble(), 1e6)));
      }
    }
    if (auto data = ExtractPageDataWithPagination(ctx, pages); data && !data->empty()) {
      out.answer.Set("extracted_data", std::move(*data));
    }
  }
  return out;
}

base::Status Session::VerifyProgrammaticPostcondition(const base::Context& ctx, std::string_view selector,
                                                      bool verify_no_error, bool expect_dialog_close) {
  if (auto st = RequireOrigin(ctx); !st) return st;
  const std::string sel = base::TrimSpace(selector);
  if (verify_no_error || expect_dialog_close) {
    json::Object input{{"selector", sel},
                       {"verify_no_error", verify_no_error},
                       {"expect_dialog_close", expect_dialog_close}};
    auto v = Evaluate(ctx, WithHelpers(scripts::k_postcondition, Encode(json::Value(std::move(input)))));
    if (!v) return base::Fail(v.error());
    if (*v && (*v)->IsObject()) {
      if (const std::string* error = (*v)->AsObject().FindString("error"); error && !error->empty()) {
        return base::Fail(*error);
      }
    }
    return base::Ok();
  }
  if (sel.empty() || sel == "body") return base::Ok();
  auto present = Exists(ctx, sel);
  if (!present) return base::Fail(present.error());
  if (!*present) return base::Fail(kErrPostconditionElementNotPresent);
  return base::Ok();
}

base::Result<ToolOutput> Session::ApplyBusinessParameters(const base::Context& ctx, std::string_view grant,
                                                          std::string_view side_effect_grant,
                                                          const json::Object& parameters, bool allow_commit) {
  const Config c = config();
  const bool commit = allow_commit && c.SideEffectPolicy == kPolicyAllowScopedCommit &&
                      !side_effect_grant.empty() && side_effect_grant == c.SideEffectGrantID;
  const std::string script =
      WithHelpers(scripts::k_form_params,
                  Encode(json::Value(parameters)) + (commit ? std::string(",true") : std::string(",false")));
  return execute(
      ctx, "web_fill", "set_value", grant, commit ? side_effect_grant : std::string_view(), commit,
      json::Object{{"selector", "body"}, {"mode", "business_parameters"}},
      [&] { return Evaluate(ctx, script); }, "");
}

void Session::EnsureAccountIsolation(const base::Context& ctx, std::string_view account) {
  const std::string wanted = base::TrimSpace(account);
  if (wanted.empty() || closed()) return;
  std::string authenticated;
  {
    std::lock_guard lock(mu_);
    state_.pending_login_account = wanted;
    authenticated = state_.authenticated_account;
  }
  if (authenticated.empty() || base::EqualFold(authenticated, wanted)) return;
  (void)callIgnored(ctx, "Network.clearBrowserCookies");
  (void)Evaluate(ctx, kClearStorage);
  {
    std::lock_guard lock(mu_);
    state_.authenticated_account.clear();
  }
  const Config c = config();
  if (base::IsBlank(c.StartURL)) return;
  (void)callIgnored(ctx, "Page.navigate", json::Object{{"url", c.StartURL}});
  (void)WaitForReady(ctx, c.TargetGrantID, kIsolationReadiness);
}

}  // namespace apps::marrowfin::domain::webautomation
