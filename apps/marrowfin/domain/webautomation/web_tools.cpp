// The web tools of the controlled browser session and their receipts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "apps/marrowfin/domain/webautomation/page_script.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/json/record.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_element;
extern const std::string_view k_authenticate;
extern const std::string_view k_observe;
extern const std::string_view k_login_state;
}  // namespace scripts

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kClickSettle = 550ms;
constexpr auto kClickReadiness = 6s;
constexpr auto kBackOriginWait = 10s;
constexpr auto kLongReadiness = 30s;
// Must not exceed kMaxReadiness: Wait passes a timeout it has accepted on to WaitForReady and
// drops the result, so a refusal there would go unnoticed.
constexpr auto kMaxWait = 30s;
constexpr auto kMaxReadiness = 60s;
constexpr auto kBlankWaitPause = 3s;
constexpr auto kExistsPoll = 150ms;
constexpr auto kReadyPoll = 250ms;
constexpr auto kLoginSettle = 3s;
constexpr auto kLoginPoll = 150ms;

std::string EvidencePrefix(const Config& c) {
  std::string p(TrimOrigin(c.EvidenceRefPrefix));
  return p.empty() ? std::string(kDefaultEvidenceRefPrefix) : p;
}

std::string Digits(int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(n));
  return buf;
}

// A new folder (0700) of its own under artifacts; its random name keeps two sessions on
// one runtime directory from writing the same files.
base::Result<std::string> MakeScreenshotDir(const std::string& artifacts) {
  // mkdtemp fills in the X characters in place, hence the mutable string, and creates just the
  // last component, so artifacts must already exist.
  std::string path = (fs::path(artifacts) / "web-session-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno));
  return path;
}

bool IsTrue(const std::optional<json::Value>& v) { return v && v->IsBool() && v->AsBool(); }

json::Object SelectorTarget(std::string_view selector) {
  return json::Object{{"selector", std::string(selector)}};
}

base::Status Pause(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return base::Fail(ctx.Err().error());
  return base::Ok();
}

// A page that loaded before the session attached has not run the same-origin window
// patch; the element and observation scripts apply it first (it runs once per document).
std::string WithSameOriginPatch(std::string_view script) {
  return std::string(SameOriginWindowPatch()) + "\n" + std::string(script);
}

}  // namespace

// Builds the element script followed by an argument list such as ("fill","#user","bob"). The
// arguments go through Quote so that they reach the page as string literals, not as script text;
// operations without a value pass an empty one.
std::string JsCall(std::string_view operation, std::string_view selector, std::string_view value) {
  return WithSameOriginPatch(std::string(scripts::k_element) + "(" + Quote(operation) + "," +
                             Quote(selector) + "," + Quote(value) + ")");
}

std::string AuthenticateScript(std::string_view selector) {
  return std::string(scripts::k_authenticate) + "(" + Quote(selector) + ")";
}

// Non-blank page text is enough by itself. Failing that, one element has to count: an interactive
// one, or one with a non-blank text or name. An empty list, or a lone
// {"interactive":false,"text":" "}, is no content.
bool ObservationHasContent(const json::Value& v) {
  if (!v.IsObject()) return false;
  const auto& o = v.AsObject();
  if (const auto* t = o.Find("page_text"); t && !base::TrimSpace(json::DefaultText(*t)).empty()) return true;
  const auto* elements = o.FindArray("elements");
  if (!elements) return false;
  for (const auto& e : *elements) {
    if (!e.IsObject()) return true;
    const auto& eo = e.AsObject();
    const auto* interactive = eo.Find("interactive");
    // A missing or non-boolean flag is read as interactive, so just an explicit false sends the
    // element on to the text and name check.
    if (!interactive || !interactive->IsBool() || interactive->AsBool()) return true;
    for (const char* key : {"text", "name"}) {
      if (const auto* s = eo.Find(key); s && !base::TrimSpace(json::DefaultText(*s)).empty()) return true;
    }
  }
  return false;
}

base::Result<std::string> EncodeToolOutput(const ToolOutput& out) {
  auto receipt = json::Encode(out.receipt);
  if (!receipt) return base::Fail(receipt.error());
  std::string text = "{\"receipt\":" + *receipt;
  if (out.value) {
    auto v = json::Write(*out.value);
    if (!v) return base::Fail(v.error());
    text += ",\"value\":" + *v;
  }
  return text + "}";
}

// Runs one tool as a fixed sequence: grant, origin, state hash, action, origin, state hash,
// screenshot, receipt. The first failure ends it and returns the error, so a receipt exists just
// for tools that got through every step. An error does not mean that the page is untouched, as the
// action may already have run.
base::Result<ToolOutput> Session::execute(const base::Context& ctx, std::string_view tool,
                                          std::string_view action_type, std::string_view grant,
                                          std::string_view authorization, bool side_effect,
                                          json::Object target, const Action& action,
                                          std::string_view parameter_name) {
  const Config c = config();
  // The empty test matters when no grant is configured: an empty grant would otherwise equal an
  // empty TargetGrantID.
  if (grant.empty() || grant != c.TargetGrantID) return base::Fail(kErrTargetGrantInvalid);
  // Read before the page is touched, so that a dialog met in a later step shows as a changed
  // count.
  const int64_t dialogs_before = dialogsMet();
  if (auto st = RequireOrigin(ctx); !st) return base::Fail(st.error());
  auto before = StateHash(ctx);
  if (!before) return base::Fail(before.error());
  // mu_ is not held here: an action can poll for many seconds, and Receipts needs the same lock.
  auto value = action();
  if (!value) return base::Fail(value.error());
  // The action may have navigated, and the hash and screenshot below must come from the authorized
  // origin.
  if (auto st = RequireOrigin(ctx); !st) return base::Fail(st.error());
  auto after = StateHash(ctx);
  if (!after) return base::Fail(after.error());
  auto png = CaptureScreenshot(ctx);
  if (!png) return base::Fail(png.error());

  ToolOutput out;
  std::lock_guard lock(mu_);
  if (state_.dialogs_met != dialogs_before && state_.last_dialog) return base::Fail(*state_.last_dialog);
  // A failed write below uses up the number, so receipts can have gaps but no repeats within one
  // run of the counter.
  const int64_t sequence = ++state_.sequence;
  const std::string prefix = EvidencePrefix(config_);
  if (state_.screenshot_dir.empty()) {
    auto dir = MakeScreenshotDir((fs::path(config_.RuntimeDirectory) / "artifacts").string());
    if (!dir) return base::Fail(dir.error());
    state_.screenshot_dir = std::move(*dir);
  }
  const std::string file = "receipt-" + Digits(sequence, 4) + ".png";
  out.screenshot_path = (fs::path(state_.screenshot_dir) / file).string();
  // Written before the receipt is stored, so that a stored receipt does not refer to a screenshot
  // whose write failed.
  if (auto st = base::WriteFile(out.screenshot_path, *png, 0600); !st) return base::Fail(st.error());
  auto& r = out.receipt;
  r.receipt_ref = prefix + "/receipts/" + Digits(sequence, 6) + ".json";
  r.sequence = sequence;
  r.tool = std::string(tool);
  r.action_type = std::string(action_type);
  r.target_hint = std::move(target);
  r.parameter_name = base::TrimSpace(parameter_name);
  r.before_state_hash = *before;
  r.after_state_hash = *after;
  r.screenshot_ref = prefix + "/" + file;
  r.side_effect = side_effect;
  r.authorization_ref = std::string(authorization);
  r.status = "succeeded";
  state_.receipts.push_back(r);
  out.value = std::move(*value);
  return out;
}

// The bare observation, with no grant check and no receipt. Observe wraps it in execute, while
// WaitForReady polls it without filling the receipt list.
base::Result<std::optional<json::Value>> Session::observe(const base::Context& ctx) {
  return Evaluate(ctx, WithSameOriginPatch(WithHelpers(scripts::k_observe)));
}

base::Result<ToolOutput> Session::Observe(const base::Context& ctx, std::string_view grant) {
  return execute(
      ctx, "web_observe", "observe", grant, "", false, {}, [&] { return observe(ctx); }, "");
}

// The receipt records the selector and the trimmed parameter name, not the value. The lambda can
// capture by reference since execute calls it before returning.
base::Result<ToolOutput> Session::Fill(const base::Context& ctx, std::string_view grant,
                                       std::string_view selector, std::string_view value,
                                       std::string_view parameter_name) {
  return execute(
      ctx, "web_fill", "set_value", grant, "", false, SelectorTarget(selector),
      [&] { return Evaluate(ctx, JsCall("fill", selector, value)); }, parameter_name);
}

base::Result<ToolOutput> Session::Select(const base::Context& ctx, std::string_view grant,
                                         std::string_view selector, std::string_view value,
                                         std::string_view parameter_name) {
  return execute(
      ctx, "web_select", "select", grant, "", false, SelectorTarget(selector),
      [&] { return Evaluate(ctx, JsCall("select", selector, value)); }, parameter_name);
}

// Asks the page to classify the control first, outside execute, so a refused click takes no
// sequence number. A control reported to have a side effect must go through Commit.
base::Result<ToolOutput> Session::Click(const base::Context& ctx, std::string_view grant,
                                        std::string_view selector) {
  auto cls = Evaluate(ctx, JsCall("classify", selector, ""));
  if (!cls) return base::Fail(cls.error());
  if (*cls && (*cls)->IsObject()) {
    if (auto effect = (*cls)->AsObject().FindBool("sideEffect"); effect && *effect) {
      return base::Fail(kErrSideEffectRequiresCommitTool);
    }
  }
  return execute(
      ctx, "web_click", "invoke", grant, "", false, SelectorTarget(selector),
      [&]() -> base::Result<std::optional<json::Value>> {
        auto r = Evaluate(ctx, JsCall("click", selector, ""));
        if (!r) return r;
        // Navigation after a click starts asynchronously; without the pause the readiness check
        // could see the old page and pass.
        if (auto st = Pause(ctx, kClickSettle); !st) return base::Fail(st.error());
        // Synced before the wait so that readiness is judged on the tab now active. That wait is
        // best effort: its result is dropped, and a page still loading does not fail the click
        // there.
        SyncActiveTab(ctx);
        (void)WaitForReady(ctx, grant, kClickReadiness);
        return std::optional<json::Value>(json::Object{{"clicked", true}});
      },
      "");
}

base::Result<ToolOutput> Session::Authenticate(const base::Context& ctx, std::string_view grant,
                                               std::string_view selector) {
  {
    // Checked in a block of its own because execute locks mu_ itself.
    std::lock_guard lock(mu_);
    if (state_.authentication_used) return base::Fail(kErrAuthenticationAlreadyUsed);
  }
  json::Object target{{"selector", std::string(selector)}, {"boundary", "credential_form"}};
  auto out = execute(
      ctx, "web_authenticate", "invoke", grant, "", false, std::move(target),
      [&]() -> base::Result<std::optional<json::Value>> {
        auto href = Evaluate(ctx, "location.href");
        if (!href) return base::Fail(href.error());
        const std::string before = *href ? json::DefaultText(**href) : std::string();
        auto r = Evaluate(ctx, AuthenticateScript(selector));
        if (!r) return r;
        // Watches for up to 3 s for signs that the login form has gone. Running out of time is no
        // error here; the origin and readiness waits below decide.
        const auto until = std::chrono::steady_clock::now() + kLoginSettle;
        while (std::chrono::steady_clock::now() < until) {
          if (auto state = Evaluate(ctx, scripts::k_login_state); state && *state && (*state)->IsObject()) {
            const auto& o = (*state)->AsObject();
            const std::string* address = o.FindString("address");
            const auto password = o.FindBool("password");
            // Done when the password flag is false or the address has changed. A missing flag
            // counts as true, so an incomplete answer keeps the loop going.
            if (!password.value_or(true) || (address && !address->empty() && *address != before)) break;
          }
          if (auto st = Pause(ctx, kLoginPoll); !st) return base::Fail(st.error());
        }
        // Sign-in can pass through another origin. This allows up to 10 s for the return before
        // WaitForReady, which gives up at its first failed origin check.
        if (auto st = WaitForAuthorizedOrigin(ctx, kBackOriginWait); !st) return base::Fail(st.error());
        if (auto st = WaitForReady(ctx, grant, kLongReadiness); !st) return base::Fail(st.error());
        return std::optional<json::Value>(json::Object{{"authenticated", true}});
      },
      "");
  if (out) {
    std::lock_guard lock(mu_);
    state_.authentication_used = true;
  }
  return out;
}

base::Result<ToolOutput> Session::Back(const base::Context& ctx, std::string_view grant) {
  return execute(
      ctx, "web_back", "navigate", grant, "", false, json::Object{{"direction", "back"}},
      [&]() -> base::Result<std::optional<json::Value>> {
        // history.back() returns undefined, so the trailing true gives the script a plain value.
        // The navigation itself happens later, hence the two waits.
        if (auto r = Evaluate(ctx, "history.back(); true"); !r) return r;
        if (auto st = WaitForAuthorizedOrigin(ctx, kBackOriginWait); !st) return base::Fail(st.error());
        if (auto st = WaitForReady(ctx, grant, kLongReadiness); !st) return base::Fail(st.error());
        return std::optional<json::Value>(json::Object{{"direction", "back"}});
      },
      "");
}

base::Result<ToolOutput> Session::Commit(const base::Context& ctx, std::string_view grant,
                                         std::string_view side_effect_grant, std::string_view selector) {
  const Config c = config();
  if (c.SideEffectPolicy != kPolicyAllowScopedCommit || side_effect_grant.empty() ||
      side_effect_grant != c.SideEffectGrantID) {
    return base::Fail(kErrCommitNotAuthorized);
  }
  return execute(
      ctx, "web_commit", "invoke", grant, side_effect_grant, true, SelectorTarget(selector),
      [&] { return Evaluate(ctx, JsCall("click", selector, "")); }, "");
}

// Waits before calling execute, so both hashes in the receipt describe the page once the wait is
// over, and a timeout leaves no receipt.
base::Result<ToolOutput> Session::Wait(const base::Context& ctx, std::string_view grant,
                                       std::string_view selector, std::chrono::milliseconds timeout) {
  if (timeout <= 0ms || timeout > kMaxWait) return base::Fail(kErrWaitTimeoutInvalid);
  const std::string sel = base::TrimSpace(selector);
  if (!sel.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto present = Exists(ctx, sel);
      if (present && *present) break;
      // Neither a gone browser nor a dialog is a selector that has not appeared yet.
      if (!present && (present.error().Is(kErrBrowserExited) || present.error().Is(kErrJavaScriptDialog))) {
        return base::Fail(present.error());
      }
      if (std::chrono::steady_clock::now() >= deadline) return base::Fail(kErrWaitTimedOut);
      if (auto st = Pause(ctx, kExistsPoll); !st) return base::Fail(st.error());
    }
  } else {
    // A blank selector waits for the page in general: a timeout of 10 s pauses 3 s and then allows
    // up to 10 s of readiness polling, while 500 ms pauses 500 ms. The readiness result is
    // dropped, so a page that is not ready does not fail the tool here.
    if (auto st = Pause(ctx, std::min<std::chrono::nanoseconds>(timeout, kBlankWaitPause)); !st) {
      return base::Fail(st.error());
    }
    (void)WaitForReady(ctx, grant, timeout);
  }
  return execute(
      ctx, "web_wait", "wait", grant, "", false, SelectorTarget(sel),
      [] {
        return base::Result<std::optional<json::Value>>(json::Object{{"present", true}});
      },
      "");
}

// Matches a case-sensitive substring of the trimmed text: "later" is found in "loaded later",
// "Later" is not. An empty expected text accepts whatever was read.
base::Result<ToolOutput> Session::Assert(const base::Context& ctx, std::string_view grant,
                                         std::string_view selector, std::string_view expected_text) {
  return execute(
      ctx, "web_assert", "assert", grant, "", false, SelectorTarget(selector),
      [&]() -> base::Result<std::optional<json::Value>> {
        auto r = Evaluate(ctx, JsCall("text", selector, ""));
        if (!r) return r;
        const std::string text = base::TrimSpace(*r ? json::DefaultText(**r) : json::DefaultText(nullptr));
        if (!expected_text.empty() && text.find(expected_text) == std::string::npos) {
          return base::Fail(kErrAssertionFailed);
        }
        return std::optional<json::Value>(json::Object{{"text", text}});
      },
      "");
}

// A script failure counts as not there, so Wait keeps polling; other errors are passed on for Wait
// to judge.
base::Result<bool> Session::Exists(const base::Context& ctx, std::string_view selector) {
  auto r = Evaluate(ctx, JsCall("exists", selector, ""));
  if (!r) {
    if (r.error().code() == kErrScriptFailed) return false;
    return base::Fail(r.error());
  }
  return IsTrue(*r);
}

base::Result<std::string> Session::Text(const base::Context& ctx, std::string_view selector) {
  auto r = Evaluate(ctx, JsCall("text", selector, ""));
  if (!r) return base::Fail(r.error());
  return base::TrimSpace(*r ? json::DefaultText(**r) : json::DefaultText(nullptr));
}

// Ready means two observations with content, 250 ms apart, since one alone may come from a
// document about to be replaced. The two need not match. An origin failure ends the wait at once.
base::Status Session::WaitForReady(const base::Context& ctx, std::string_view grant,
                                   std::chrono::milliseconds timeout) {
  if (grant.empty() || grant != config().TargetGrantID) return base::Fail(kErrTargetGrantInvalid);
  if (timeout <= 0ms || timeout > kMaxReadiness) return base::Fail(kErrReadyTimeoutInvalid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto st = RequireOrigin(ctx); !st) return st;
    auto first = observe(ctx);
    if (first && *first && ObservationHasContent(**first)) {
      if (auto st = Pause(ctx, kReadyPoll); !st) return st;
      if (auto st = RequireOrigin(ctx); !st) return st;
      auto second = observe(ctx);
      if (second && *second && ObservationHasContent(**second)) return base::Ok();
      // The error text can carry a detail after the code, as in
      // software_robot_web_script_failed:select_option_not_found, so it is searched, not compared.
      // Script failures are retried until the deadline; another error ends the wait.
      if (!second && second.error().text().find(kErrScriptFailed) == std::string::npos) {
        return base::Fail(second.error());
      }
    } else if (!first && first.error().text().find(kErrScriptFailed) == std::string::npos) {
      return base::Fail(first.error());
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail(kErrPageNotReady);
    if (auto st = Pause(ctx, kReadyPoll); !st) return st;
  }
}

std::vector<software_robot::ExecutedToolReceipt> Session::Receipts() const {
  std::lock_guard lock(mu_);
  return state_.receipts;
}

}  // namespace apps::marrowfin::domain::webautomation
