// What a web robot run needs of one controlled browser session, as an interface: the
// session pool, the picker, the login window and the web definition adapter act
// through it. BrowserSessionFactory() starts real Chromium sessions (webautomation);
// tests may give the runtime a factory of their own.
//   auto s = runtime.webSessions().Start(ctx, config);   // Result<shared_ptr<WebSession>>
//   if (s && (*s)->IsAlive(ctx)) (*s)->BringToFront(ctx);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::localcapability {

using WebConfig = webautomation::Config;
using WebToolOutput = webautomation::ToolOutput;

// The outcome of one programmatic step: the step's output object, also on failure.
struct WebStepOutcome {
  base::json::Object output{};
  std::optional<base::Error> error{};
};

class WebSession {
 public:
  virtual ~WebSession() = default;

  // The controlled browser's own session behind this one; null for other kinds.
  virtual webautomation::Session* browser() { return nullptr; }

  virtual bool IsHeadless() const = 0;
  virtual bool IsAlive(const base::Context& ctx) = 0;
  virtual void UpdateGrant(std::string_view target_grant_id, std::string_view side_effect_policy,
                           std::string_view side_effect_grant_id, std::string_view evidence_ref_prefix) = 0;
  // "Page.bringToFront"; the outcome is ignored.
  virtual void BringToFront(const base::Context& ctx) = 0;
  // Ends the connection and the browser this session started.
  virtual base::Status Close() = 0;
  // Ends the connection only; the browser stays open.
  virtual base::Status Detach() = 0;
  [[nodiscard]] virtual base::Status WaitForReady(const base::Context& ctx, std::string_view grant,
                                                  std::chrono::milliseconds timeout) = 0;

  [[nodiscard]] virtual base::Result<base::json::Object> PickElement(const base::Context& ctx,
                                                                     std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual base::Status ClearAuthSession(const base::Context& ctx) = 0;
  virtual bool IsAuthenticated(const base::Context& ctx) = 0;
  virtual void ShowLoginPromptBanner(const base::Context& ctx) = 0;
  virtual void RemoveLoginPromptBanner(const base::Context& ctx) = 0;
  virtual std::string DetectLoggedInIdentity(const base::Context& ctx) = 0;

  [[nodiscard]] virtual base::Result<base::json::Object> ResolveProgrammaticElement(
      const base::Context& ctx, const base::json::Object& properties) = 0;
  virtual WebStepOutcome ExecuteProgrammaticStep(const base::Context& ctx,
                                                 const base::json::Object& properties,
                                                 std::string_view action_type,
                                                 const base::json::Object& arguments, std::string_view value,
                                                 bool allow_commit) = 0;
  [[nodiscard]] virtual base::Result<bool> Exists(const base::Context& ctx, std::string_view selector) = 0;
  [[nodiscard]] virtual base::Result<base::json::Object> InspectOrPrepareCaptcha(const base::Context& ctx,
                                                                                 bool force_interaction) = 0;
  [[nodiscard]] virtual base::Result<base::json::Object> InteractCaptcha(const base::Context& ctx,
                                                                         std::string_view action,
                                                                         std::string_view code) = 0;

  [[nodiscard]] virtual base::Result<WebToolOutput> Observe(const base::Context& ctx,
                                                            std::string_view grant) = 0;
  [[nodiscard]] virtual base::Result<WebToolOutput> Fill(const base::Context& ctx, std::string_view grant,
                                                         std::string_view selector, std::string_view value,
                                                         std::string_view parameter_name) = 0;
  [[nodiscard]] virtual base::Result<WebToolOutput> Select(const base::Context& ctx, std::string_view grant,
                                                           std::string_view selector, std::string_view value,
                                                           std::string_view parameter_name) = 0;
  [[nodiscard]] virtual base::Result<WebToolOutput> Click(const base::Context& ctx, std::string_view grant,
                                                          std::string_view selector) = 0;
  [[nodiscard]] virtual base::Result<WebToolOutput> Commit(const base::Context& ctx, std::string_view grant,
                                                           std::string_view side_effect_grant,
                                                           std::string_view selector) = 0;
  [[nodiscard]] virtual base::Result<WebToolOutput> ApplyBusinessParameters(
      const base::Context& ctx, std::string_view grant, std::string_view side_effect_grant,
      const base::json::Object& parameters, bool allow_commit) = 0;
  [[nodiscard]] virtual base::Result<base::json::Object> ExtractPageDataWithPagination(
      const base::Context& ctx, int page_limit) = 0;
};

class WebSessionFactory {
 public:
  virtual ~WebSessionFactory() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<WebSession>> Start(const base::Context& ctx,
                                                                        const WebConfig& config) = 0;
};

// Sessions of the controlled Chromium browser.
std::shared_ptr<WebSessionFactory> BrowserSessionFactory();

}  // namespace apps::marrowfin::domain::localcapability
