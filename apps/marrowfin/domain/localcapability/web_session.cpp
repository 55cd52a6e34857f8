#include "apps/marrowfin/domain/localcapability/web_session.h"

namespace apps::marrowfin::domain::localcapability {

namespace {

base::Error unavailable(std::string_view operation) {
  return base::Error(std::string(kWebOperationUnavailable), base::Error(std::string(operation)));
}

// The controlled browser's session behind the interface. Operations the browser driver
// does not offer answer kWebOperationUnavailable (banners and identity: nothing).
class BrowserSession final : public WebSession {
 public:
  explicit BrowserSession(std::unique_ptr<webautomation::Session> s) : s_(std::move(s)) {}
  ~BrowserSession() override = default;

  bool IsHeadless() const override { return s_->IsHeadless(); }
  bool IsAlive(const base::Context& ctx) override { return s_->IsAlive(ctx); }
  void UpdateGrant(std::string_view grant, std::string_view policy, std::string_view se_grant,
                   std::string_view prefix) override {
    s_->UpdateGrant(grant, policy, se_grant, prefix);
  }
  void BringToFront(const base::Context& ctx) override { s_->BringToFront(ctx); }
  base::Status Close() override { return s_->Close(); }
  base::Status Detach() override { return s_->Detach(); }
  base::Status WaitForReady(const base::Context& ctx, std::string_view grant,
                            std::chrono::milliseconds timeout) override {
    return s_->WaitForReady(ctx, grant, timeout);
  }
  base::Result<json::Object> PickElement(const base::Context&, std::chrono::milliseconds) override {
    return base::Fail(unavailable("pick_element"));
  }
  base::Status ClearAuthSession(const base::Context&) override {
    return base::Fail(unavailable("clear_auth_session"));
  }
  bool IsAuthenticated(const base::Context& ctx) override { return s_->IsAuthenticated(ctx); }
  void ShowLoginPromptBanner(const base::Context&) override {}
  void RemoveLoginPromptBanner(const base::Context&) override {}
  std::string DetectLoggedInIdentity(const base::Context&) override { return ""; }
  base::Result<json::Object> ResolveProgrammaticElement(const base::Context&, const json::Object&) override {
    return base::Fail(unavailable("resolve_programmatic_element"));
  }
  WebStepOutcome ExecuteProgrammaticStep(const base::Context&, const json::Object&, std::string_view,
                                         const json::Object&, std::string_view, bool) override {
    return WebStepOutcome{.error = unavailable("execute_programmatic_step")};
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view selector) override {
    return s_->Exists(ctx, selector);
  }
  base::Result<json::Object> InspectOrPrepareCaptcha(const base::Context&, bool) override {
    return base::Fail(unavailable("inspect_captcha"));
  }
  base::Result<json::Object> InteractCaptcha(const base::Context&, std::string_view,
                                             std::string_view) override {
    return base::Fail(unavailable("interact_captcha"));
  }
  base::Result<WebToolOutput> Observe(const base::Context& ctx, std::string_view grant) override {
    return s_->Observe(ctx, grant);
  }
  base::Result<WebToolOutput> Fill(const base::Context& ctx, std::string_view grant,
                                   std::string_view selector, std::string_view value,
                                   std::string_view name) override {
    return s_->Fill(ctx, grant, selector, value, name);
  }
  base::Result<WebToolOutput> Select(const base::Context& ctx, std::string_view grant,
                                     std::string_view selector, std::string_view value,
                                     std::string_view name) override {
    return s_->Select(ctx, grant, selector, value, name);
  }
  base::Result<WebToolOutput> Click(const base::Context& ctx, std::string_view grant,
                                    std::string_view selector) override {
    return s_->Click(ctx, grant, selector);
  }
  base::Result<WebToolOutput> Commit(const base::Context& ctx, std::string_view grant,
                                     std::string_view se_grant, std::string_view selector) override {
    return s_->Commit(ctx, grant, se_grant, selector);
  }
  base::Result<WebToolOutput> ApplyBusinessParameters(const base::Context&, std::string_view,
                                                      std::string_view, const json::Object&, bool) override {
    return base::Fail(unavailable("apply_business_parameters"));
  }
  base::Result<json::Object> ExtractPageDataWithPagination(const base::Context& ctx,
                                                           int page_limit) override {
    return s_->ExtractPageDataWithPagination(ctx, page_limit);
  }

 private:
  std::unique_ptr<webautomation::Session> s_;
};

class BrowserFactory final : public WebSessionFactory {
 public:
  base::Result<std::shared_ptr<WebSession>> Start(const base::Context& ctx,
                                                  const WebConfig& config) override {
    auto s = webautomation::Session::Start(ctx, config);
    if (!s) return base::Fail(s.error());
    return std::make_shared<BrowserSession>(std::move(*s));
  }
};

}  // namespace

std::shared_ptr<WebSessionFactory> BrowserSessionFactory() { return std::make_shared<BrowserFactory>(); }

}  // namespace apps::marrowfin::domain::localcapability
