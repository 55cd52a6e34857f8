#include "apps/marrowfin/domain/software_robot_authoring/web_proposal_compiler.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "software_robot/compiler.h"
#include "software_robot/validate.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace sr = software_robot;

constexpr std::string_view kOrigin = "http://127.0.0.1:8080";

// A receipt as the collector stores it; hint members only when given.
sr::ExecutedToolReceipt receipt(int64_t seq, std::string tool, j::Object hint = {},
                                std::string parameter = {}, bool side_effect = false,
                                std::string status = "succeeded") {
  return sr::ExecutedToolReceipt{
      .receipt_ref = "local://software-robot-recordings/rec/receipts/" + std::to_string(seq) + ".json",
      .sequence = seq,
      .tool = std::move(tool),
      .action_type = {},
      .target_hint = std::move(hint),
      .parameter_name = std::move(parameter),
      .before_state_hash = "sha256:b",
      .after_state_hash = "sha256:a",
      .screenshot_ref = {},
      .side_effect = side_effect,
      .authorization_ref = {},
      .status = std::move(status)};
}

j::Object sel(std::string selector, std::string label = {}, std::string text = {}) {
  j::Object o{{"selector", std::move(selector)}};
  if (!label.empty()) o.Set("label", std::move(label));
  if (!text.empty()) o.Set("text", std::move(text));
  return o;
}

sr::AuthoringRequest request() {
  sr::AuthoringRequest r;
  r.schema = std::string(sr::kAuthoringRequestSchema);
  r.application_id = "lunari_software_robot";
  r.robot_name = "Order lookup";
  r.business_goal = "Find the customer's orders";
  r.target_kind = "web";
  r.target_origin = std::string(kOrigin);
  r.target_grant_id = "grant-1";
  r.demonstration_parameters = j::Object{{"customer", "Acme"}, {"region", "north"}, {"login_password", "pw"}};
  r.side_effect_policy = "stop_before_commit";
  r.exploration_source = sr::ExplorationSource{.recording_id = "software-robot-system-1",
                                               .report_ref = "local://report",
                                               .report_hash = "sha256:1",
                                               .capability_id = "order.lookup"};
  return r;
}

const std::vector<webParameterDefinition> kDefinitions = {
    {"region", "Sales region"}, {"customer", "Customer name"}, {"login_password", "Sign-in password"}};

// The proposal must pass the robot model's own checks, whatever the receipts.
void expectAccepted(const sr::CompilerProposal& p) {
  const sr::DefinitionValidation v = sr::ValidateDefinition(p.definition);
  std::string issues;
  for (const auto& i : v.issues) issues += i.code + "@" + i.path + " ";
  EXPECT_TRUE(v.valid) << issues;
  auto sealed = sr::FinalizeCompilerProposal(p);
  EXPECT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(p.definition.content_hash.empty());
}

// Compares the record form, indented, with testdata/compiler/<name>.json; TESSIVA_REGENERATE_GOLDEN=1
// rewrites it.
void expectGolden(const sr::CompilerProposal& p, const std::string& name) {
  auto bytes = j::Encode(p);
  ASSERT_TRUE(bytes);
  auto text = j::Indent(*bytes);
  ASSERT_TRUE(text);
  const std::string path = std::string(TESSIVA_TESTDATA_DIR) + "/compiler/" + name + ".json";
  if (std::getenv("TESSIVA_REGENERATE_GOLDEN")) std::ofstream(path) << *text << "\n";
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden) << path;
  EXPECT_EQ(*text + "\n", *golden) << name;
}

TEST(WebProposalCompiler, GoldenDefinitions) {
  struct Case {
    std::string name;
    std::vector<sr::ExecutedToolReceipt> receipts;
  };
  const std::vector<Case> cases = {
      // observe, fill, observe, click, observe, assert, observe.
      {"typical",
       {receipt(1, "web_observe"), receipt(2, "web_fill", sel(" #customer ", "Customer"), "customer"),
        receipt(3, "web_observe"), receipt(4, "web_click", sel("#orders", "", "Orders")),
        receipt(5, "web_observe"), receipt(6, "web_assert", sel("#result", "", "Acme")),
        receipt(7, "web_observe")}},
      // A click with a side effect compiles as a commit; the login fill may be skipped later.
      {"side_effects",
       {receipt(1, "web_fill", sel("#pass", "Password"), "login_password"),
        receipt(2, "web_select", sel("#region", "Region"), "region"),
        receipt(3, "web_click", sel("#save", "", "Save"), "", true),
        receipt(4, "web_commit", sel("#confirm")), receipt(5, "web_assert", sel("#done"))}},
      // Failed and selector-less receipts, and the earlier of two assertions, are left out.
      {"skipped",
       {receipt(1, "web_fill", sel("#customer"), "customer", false, "failed"),
        receipt(2, "web_click", j::Object{{"text", "Orders"}}), receipt(3, "web_click", sel("   ", "Blank")),
        receipt(4, "web_click", j::Object{{"selector", 7}}), receipt(5, "web_assert", sel("#first")),
        receipt(6, "web_fill", sel("#customer", "unknown"), "customer"),
        receipt(7, "web_wait", sel("#result")), receipt(8, "web_assert", sel("#result"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = compileWebProposal(kDefinitions, c.receipts, request());
    ASSERT_TRUE(p) << p.error().text();
    expectAccepted(*p);
    expectGolden(*p, c.name);
  }
}

TEST(WebProposalCompiler, IncompleteReceiptsAreRefused) {
  auto assert_without_ref = receipt(3, "web_assert", sel("#result"));
  assert_without_ref.receipt_ref.clear();
  const std::vector<std::pair<std::string, std::vector<sr::ExecutedToolReceipt>>> cases = {
      {"none", {}},
      {"no assertion", {receipt(1, "web_fill", sel("#customer"), "customer"), receipt(2, "web_observe")}},
      {"only an assertion", {receipt(1, "web_assert", sel("#result"))}},
      {"failed assertion",
       {receipt(1, "web_click", sel("#orders")),
        receipt(2, "web_assert", sel("#result"), "", false, "failed")}},
      {"assertion without reference", {receipt(1, "web_click", sel("#orders")), assert_without_ref}},
      {"waits and assertions only",
       {receipt(1, "web_wait", sel("#result")), receipt(2, "web_assert", sel("#r"))}},
  };
  for (const auto& [name, receipts] : cases) {
    SCOPED_TRACE(name);
    auto p = compileWebProposal(kDefinitions, receipts, request());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), kWebReceiptsIncomplete);
  }
}

TEST(WebProposalCompiler, RobotIdentityFollowsNameAndOrigin) {
  const std::vector<sr::ExecutedToolReceipt> receipts = {receipt(1, "web_click", sel("#orders")),
                                                         receipt(2, "web_assert", sel("#result"))};
  auto a = compileWebProposal(kDefinitions, receipts, request());
  auto b = compileWebProposal({}, receipts, request());
  auto other = request();
  other.target_origin = "http://127.0.0.1:9090";
  auto c = compileWebProposal(kDefinitions, receipts, other);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->definition.robot_id, b->definition.robot_id);
  EXPECT_EQ(a->definition.robot_id, "robot.web." + shortID("Order lookup:" + std::string(kOrigin)));
  EXPECT_NE(a->definition.robot_id, c->definition.robot_id);
  // Without an exploration source the metadata says so with null.
  auto none = request();
  none.exploration_source.reset();
  auto d = compileWebProposal(kDefinitions, receipts, none);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->definition.metadata.Find("exploration_source"));
  EXPECT_TRUE(d->definition.metadata.Find("exploration_source")->IsNull());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
