/*
 * Runs browser tool calls for a recording and keeps a receipt for each one that succeeds. Model
 * decisions from authoring and from exploration are first turned into the same argument object,
 * and both then pass through handle. That method checks the tool name, drives the browser session,
 * stores the receipt with its screenshot and only then adds it to the in-memory list. The list is
 * shared under a mutex with Receipts, which hands out copies.
 */
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"

#include <cmath>
#include <utility>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace cas = veskcore::codexappserver;
namespace json = base::json;

namespace {

std::string trimmedText(const json::Object& args, std::string_view key) {
  const std::string* s = args.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

// An integer as given, a float truncated toward zero, anything else 0.
int64_t timeoutSeconds(const json::Object& args) {
  const json::Number* n = args.FindNumber("timeout_seconds");
  if (!n) return 0;
  // Integer literals skip the double, which would lose precision for large values. Other numbers
  // go on to truncation, so 2.9 gives 2 and -2.9 gives -2.
  if (auto i = n->AsInt64(); i && n->IsIntegerLiteral()) return *i;
  const double d = n->AsDouble();
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  // The bound lies just inside the int64_t range, because casting a double beyond that range is
  // undefined. A value of 1e19 therefore gives 0.
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

// Strings come back without quotes, ready to type into a field, while arrays and objects become
// JSON text. Null and a value that cannot be written both give an empty string.
std::string parameterValueText(const json::Value& value) {
  if (value.IsNull()) return {};
  if (value.IsString()) return value.AsString();
  if (value.IsArray() || value.IsObject()) {
    auto bytes = json::Write(value);
    return bytes ? *bytes : std::string();
  }
  // Booleans and numbers: the default text form ("true", "1e+06", "0.5").
  return json::DefaultText(value);
}

// The store and a supplied clock are held as plain pointers and must outlive the collector. A null
// clock selects the real one.
receiptCollector::receiptCollector(softwarerobotrecording::Store* store,
                                   std::shared_ptr<webautomation::Session> browser, std::string recording_id,
                                   std::string enterprise_code, std::string user_id,
                                   softwarerobotrecording::TargetScope scope, const base::Clock* clock)
    : store_(store),
      browser_(std::move(browser)),
      recording_id_(std::move(recording_id)),
      enterprise_code_(std::move(enterprise_code)),
      user_id_(std::move(user_id)),
      scope_(std::move(scope)),
      clock_(clock ? clock : &base::RealClock()) {}

base::Result<cas::ToolResult> receiptCollector::handle(const base::Context& ctx, const cas::ToolCall& call) {
  const json::Object& args = call.Arguments;
  const std::string grant = trimmedText(args, "target_grant_id");
  const std::string selector = trimmedText(args, "selector");
  const std::string& tool = call.Tool;

  // Checked before the browser, so an unknown tool gets the same error with or without a session.
  // It also lets the final else below stand for web_authenticate alone, so a new tool needs an
  // entry here and a branch there.
  if (tool != "web_observe" && tool != "web_fill" && tool != "web_select" && tool != "web_click" &&
      tool != "web_commit" && tool != "web_wait" && tool != "web_assert" && tool != "web_back" &&
      tool != "web_authenticate") {
    return base::Fail(kDynamicToolNotAllowed);
  }
  if (!browser_) return base::Fail(webautomation::kErrSessionClosed);

  // A starting value only, which each branch below replaces.
  base::Result<webautomation::ToolOutput> out = base::Fail(kDynamicToolNotAllowed);
  if (tool == "web_observe") {
    out = browser_->Observe(ctx, grant);
  } else if (tool == "web_fill") {
    out =
        browser_->Fill(ctx, grant, selector, trimmedText(args, "value"), trimmedText(args, "parameter_name"));
  } else if (tool == "web_select") {
    out = browser_->Select(ctx, grant, selector, trimmedText(args, "value"),
                           trimmedText(args, "parameter_name"));
  } else if (tool == "web_click") {
    out = browser_->Click(ctx, grant, selector);
  } else if (tool == "web_commit") {
    out = browser_->Commit(ctx, grant, trimmedText(args, "side_effect_grant_id"), selector);
  } else if (tool == "web_wait") {
    out = browser_->Wait(
        ctx, grant, selector,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(timeoutSeconds(args))));
  } else if (tool == "web_assert") {
    out = browser_->Assert(ctx, grant, selector, trimmedText(args, "expected_text"));
  } else if (tool == "web_back") {
    out = browser_->Back(ctx, grant);
  } else {
    out = browser_->Authenticate(ctx, grant, selector);
  }
  if (!out) return base::Fail(out.error());

  auto png = base::ReadFile(out->screenshot_path);
  if (!png) return base::Fail(png.error());
  if (!store_) return base::Fail(softwarerobotrecording::kRootRequired);
  auto appended =
      store_->AppendWebReceipt(recording_id_, enterprise_code_, user_id_, scope_, out->receipt, *png);
  if (!appended) return base::Fail(appended.error());

  software_robot::ExecutedToolReceipt receipt = out->receipt;
  // The copy carries the reference assigned by the store, so the returned receipt and the
  // remembered one both point at the stored screenshot.
  receipt.screenshot_ref = appended->screenshot_ref;
  {
    // The lock covers only the append, not the browser or store work before it.
    std::lock_guard lock(mu_);
    receipts_.push_back(receipt);
  }
  auto receipt_value = json::ToValue(receipt);
  if (!receipt_value) return base::Fail(receipt_value.error());
  json::Object value;
  value.AppendUnique("receipt", std::move(*receipt_value));
  // An output without a value still yields the observation member, set to null.
  value.AppendUnique("observation", out->value ? std::move(*out->value) : json::Value());
  return cas::ToolResult{.Success = true, .Value = json::Value(std::move(value))};
}

// The action only names a parameter. The text to enter comes from the request's demonstration
// parameters, and both grant ids come from the request as well, so the model's action supplies
// none of them.
base::Result<cas::ToolResult> receiptCollector::executeDecision(
    const base::Context& ctx, const software_robot::AuthoringRequest& request,
    const webAuthoringAction& action) {
  json::Object args;
  args.AppendUnique("target_grant_id", request.target_grant_id);
  args.AppendUnique("selector", base::TrimSpace(action.Selector));
  if (action.Tool == "web_fill" || action.Tool == "web_select") {
    const std::string name = base::TrimSpace(action.ParameterName);
    args.AppendUnique("parameter_name", action.ParameterName);
    std::string value;
    if (request.demonstration_parameters) {
      // A name that is not found leaves the value empty, and the tool is still called with that
      // empty text.
      if (const json::Value* v = request.demonstration_parameters->Find(name)) value = parameterValueText(*v);
    }
    args.AppendUnique("value", std::move(value));
  } else if (action.Tool == "web_wait") {
    args.AppendUnique("timeout_seconds", action.TimeoutSeconds);
  } else if (action.Tool == "web_assert") {
    args.AppendUnique("expected_text", action.ExpectedText);
  } else if (action.Tool == "web_commit") {
    args.AppendUnique("side_effect_grant_id", request.side_effect_grant_id);
  }
  return handle(ctx, cas::ToolCall{.Tool = action.Tool, .Arguments = std::move(args)});
}

// Follows executeDecision with the exploration request's own parameters, but adds extra arguments
// for fill, select and wait only.
base::Result<cas::ToolResult> receiptCollector::executeExplorationDecision(
    const base::Context& ctx, const systemExplorationRequest& request,
    const systemExplorationAction& action) {
  json::Object args;
  args.AppendUnique("target_grant_id", request.TargetGrantID);
  args.AppendUnique("selector", base::TrimSpace(action.Selector));
  if (action.Tool == "web_fill" || action.Tool == "web_select") {
    args.AppendUnique("parameter_name", action.ParameterName);
    std::string value;
    if (request.Parameters) {
      if (const json::Value* v = request.Parameters->Find(base::TrimSpace(action.ParameterName))) {
        value = parameterValueText(*v);
      }
    }
    args.AppendUnique("value", std::move(value));
  } else if (action.Tool == "web_wait") {
    args.AppendUnique("timeout_seconds", action.TimeoutSeconds);
  }
  return handle(ctx, cas::ToolCall{.Tool = action.Tool, .Arguments = std::move(args)});
}

base::Result<cas::ToolResult> receiptCollector::observeWithRetry(const base::Context& ctx,
                                                                 std::string_view target_grant_id,
                                                                 std::chrono::nanoseconds limit) {
  // Steady time keeps the deadline unaffected by changes to the wall clock.
  const auto deadline = clock_->SteadyNow() + limit;
  const cas::ToolCall call{.Tool = "web_observe",
                           .Arguments = json::Object{{"target_grant_id", std::string(target_grant_id)}}};
  for (;;) {
    auto result = handle(ctx, call);
    // Tested after the attempt, so even a zero limit observes once, and at the deadline the caller
    // gets the last attempt's own error. Any failure is retried, whatever its cause.
    if (result || clock_->SteadyNow() >= deadline) return result;
    // A failed sleep ends the loop at once with the sleep's error rather than the observation's.
    if (auto st = clock_->Sleep(ctx, kObserveRetryPause); !st) return base::Fail(st.error());
  }
}

// Bypasses handle, so this capture leaves no receipt. The result is empty without a browser.
std::string receiptCollector::captureViewportScreenshotDataURL(const base::Context& ctx) {
  if (!browser_) return {};
  return base::TrimSpace(browser_->CaptureScreenshotDataURL(ctx));
}

std::optional<std::vector<software_robot::ExecutedToolReceipt>> receiptCollector::Receipts() const {
  std::lock_guard lock(mu_);
  // No receipts is reported as nullopt, so a returned vector always has at least one entry.
  if (receipts_.empty()) return std::nullopt;
  return receipts_;
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
