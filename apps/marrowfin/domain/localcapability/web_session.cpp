#include "apps/marrowfin/domain/localcapability/web_session.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

namespace {

// The controlled browser's session behind the interface.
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
  base::Result<json::Object> PickElement(const base::Context& ctx,
                                         std::chrono::milliseconds timeout) override {
    return s_->PickElement(ctx, timeout);
  }
  base::Status ClearAuthSession(const base::Context& ctx) override { return s_->ClearAuthSession(ctx); }
  bool IsAuthenticated(const base::Context& ctx) override { return s_->IsAuthenticated(ctx); }
  void ShowLoginPromptBanner(const base::Context& ctx) override { s_->ShowLoginPromptBanner(ctx); }
  void RemoveLoginPromptBanner(const base::Context& ctx) override { s_->RemoveLoginPromptBanner(ctx); }
  std::string DetectLoggedInIdentity(const base::Context& ctx) override {
    return s_->DetectLoggedInIdentity(ctx);
  }
  base::Result<json::Object> ResolveProgrammaticElement(const base::Context& ctx,
                                                        const json::Object& p) override {
    return s_->ResolveProgrammaticElement(ctx, p);
  }
  WebStepOutcome ExecuteProgrammaticStep(const base::Context& ctx, const json::Object& locator,
                                         std::string_view action_type, const json::Object& arguments,
                                         std::string_view value, bool allow_commit) override {
    auto step =
        s_->ExecuteProgrammaticStep(ctx, locator, action_type, arguments, json::Value(value), allow_commit);
    WebStepOutcome out{.output = std::move(step.answer)};
    if (!step.status) out.error = step.status.error();
    return out;
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view selector) override {
    return s_->Exists(ctx, selector);
  }
  base::Result<json::Object> InspectOrPrepareCaptcha(const base::Context& ctx, bool force) override {
    return s_->InspectOrPrepareCaptcha(ctx, force);
  }
  base::Result<json::Object> InteractCaptcha(const base::Context& ctx, std::string_view action,
                                             std::string_view code) override {
    return s_->InteractCaptcha(ctx, action, code);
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
  base::Result<WebToolOutput> ApplyBusinessParameters(const base::Context& ctx, std::string_view grant,
                                                      std::string_view se_grant,
                                                      const json::Object& parameters,
                                                      bool allow_commit) override {
    return s_->ApplyBusinessParameters(ctx, grant, se_grant, parameters, allow_commit);
  }
  base::Result<json::Object> ExtractPageDataWithPagination(const base::Context& ctx,
                                                           int page_limit) override {
    return s_->ExtractPageDataWithPagination(ctx, page_limit);
  }

 private:
  std::unique_ptr<webautomation::Session> s_;

 public:
  webautomation::Session* browser() override { return s_.get(); }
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
