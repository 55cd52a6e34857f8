// Page helpers for the people around a robot run: the element picker, the captcha
// helpers and the login helpers of the controlled browser session.
#include "apps/marrowfin/domain/webautomation/page_script.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_picker;
extern const std::string_view k_captcha_inspect;
extern const std::string_view k_captcha_interact;
extern const std::string_view k_identity;
extern const std::string_view k_login_banner;
extern const std::string_view k_clear_auth;
}  // namespace scripts

using namespace std::chrono_literals;

namespace {

constexpr auto kPickerPoll = 150ms;
constexpr auto kPickerDefault = 45s;
constexpr auto kPickerMax = 120s;
constexpr std::string_view kPickerCleanup =
    "(function(){if(typeof window.__lunariCleanupPicker==='function'){window.__lunariCleanupPicker();}"
    "return true;})()";
constexpr std::string_view kRemoveBanner =
    "(function(){var b=document.getElementById('__lunari_login_banner');if(b)b.remove();return true;})()";

json::Object ObjectOrEmpty(const std::optional<json::Value>& v) {
  return v && v->IsObject() ? v->AsObject() : json::Object();
}

}  // namespace

bool Session::closed() const {
  std::lock_guard lock(mu_);
  return !conn_;
}

base::Result<json::Object> Session::PickElement(const base::Context& ctx, std::chrono::milliseconds timeout) {
  if (auto st = RequireOrigin(ctx); !st) return base::Fail(st.error());
  BringToFront(ctx);
  if (auto v = Evaluate(ctx, WithHelpers(scripts::k_picker)); !v) return base::Fail(v.error());
  const auto wait =
      timeout <= 0ms || timeout > kPickerMax ? std::chrono::milliseconds(kPickerDefault) : timeout;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto cleanup = [&] {
    // The context may already be over; the overlay still has to go.
    (void)Evaluate(base::Context::WithTimeout(base::Context(), 3s), kPickerCleanup);
  };
  while (true) {
    auto v = Evaluate(ctx, "window.__lunariPickedElement || null");
    if (!v) {
      if (ctx.Done()) cleanup();
      return base::Fail(v.error());
    }
    if (*v && (*v)->IsObject()) {
      json::Object picked = (*v)->AsObject();
      const std::string* status = picked.FindString("status");
      if (status && *status == "cancelled") return base::Fail(kErrPickerCancelled);
      if (status && *status == "picked") {
        if (auto shot = CaptureScreenshotDataURL(ctx); !shot.empty()) picked.Set("screenshot_data_url", shot);
        return picked;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      cleanup();
      return base::Fail(kErrPickerTimeout);
    }
    if (ctx.WaitFor(kPickerPoll)) {
      cleanup();
      return base::Fail(ctx.Err().error());
    }
  }
}

base::Result<json::Object> Session::InspectOrPrepareCaptcha(const base::Context& ctx,
                                                            bool force_interactive) {
  auto v = Evaluate(
      ctx, std::string(scripts::k_captcha_inspect) + "(" + (force_interactive ? "true" : "false") + ")");
  if (!v) return base::Fail(v.error());
  json::Object answer = *v && (*v)->IsObject() ? (*v)->AsObject() : json::Object{{"present", false}};
  if (answer.FindBool("present").value_or(false)) {
    if (auto shot = CaptureScreenshotDataURL(ctx); !shot.empty()) answer.Set("screenshot_data_url", shot);
  }
  return answer;
}

base::Result<json::Object> Session::InteractCaptcha(const base::Context& ctx, std::string_view action,
                                                    std::string_view code) {
  auto v = Evaluate(ctx, std::string(scripts::k_captcha_interact) + "(" + Quote(base::TrimSpace(action)) +
                             "," + Quote(base::TrimSpace(code)) + ")");
  if (!v) return base::Fail(v.error());
  json::Object answer = ObjectOrEmpty(*v);
  if (!answer.FindBool("resolved").value_or(false)) {
    if (auto shot = CaptureScreenshotDataURL(ctx); !shot.empty()) answer.Set("screenshot_data_url", shot);
  }
  return answer;
}

std::string Session::DetectLoggedInIdentity(const base::Context& ctx) {
  if (closed()) return {};
  auto v = Evaluate(ctx, scripts::k_identity);
  if (!v || !*v || !(*v)->IsString()) return {};
  return base::TrimSpace((*v)->AsString());
}

void Session::ShowLoginPromptBanner(const base::Context& ctx) {
  if (!closed()) (void)Evaluate(ctx, scripts::k_login_banner);
}

void Session::RemoveLoginPromptBanner(const base::Context& ctx) {
  if (!closed()) (void)Evaluate(ctx, kRemoveBanner);
}

base::Status Session::ClearAuthSession(const base::Context& ctx) {
  if (closed()) return base::Fail(kErrSessionClosed);
  (void)callIgnored(ctx, "Network.clearBrowserCookies");
  auto v = Evaluate(ctx, std::string(scripts::k_clear_auth) + "(" + Quote(config().StartURL) + ")");
  // The script ends by navigating; losing its document on the way is its success.
  if (!v && !LeftThePage(v.error())) return base::Fail(v.error());
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::webautomation
