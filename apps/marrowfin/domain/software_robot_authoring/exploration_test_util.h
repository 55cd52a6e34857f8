// Test helpers of the exploration tests: the fixture pages on loopback, the host's cloud
// POST over loopback HTTP, scoped environment variables and scripted decision turns
// for the fake app-server.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_post.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"

namespace apps::marrowfin::domain::software_robot_authoring::exploretest {

// This module's testdata, also for the tests of the application that hosts it.
inline std::string AuthoringTestdata() {
  return std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/software_robot_authoring/testdata";
}

// The module's fixture pages (testdata/app) on a loopback origin.
class FixturePages {
 public:
  FixturePages()
      : server_([root = AuthoringTestdata() + "/app"](base::http::Request& rq, base::http::Response& rs) {
          std::string name = rq.path == "/" ? "/index.html" : rq.path;
          auto body = name.find("..") == std::string::npos
                          ? base::ReadFile(root + name)
                          : base::Result<std::string>(base::Fail("not_found"));
          if (!body) {
            rs.status = 404;
            return;
          }
          rs.headers.Add("Content-Type", "text/html; charset=utf-8");
          rs.headers.Add("Cache-Control", "no-store");
          rs.body = std::move(*body);
        }) {
    (void)server_.Listen("127.0.0.1:0");
  }
  std::string origin() const { return "http://" + server_.address(); }

 private:
  base::http::Server server_;
};

// The host's cloud POST over real loopback HTTP to a FakeCloud.
inline CloudPostFunc LoopbackCloudPost(std::string base_url) {
  auto http = std::make_shared<base::http::Client>();
  return [http, base_url = std::move(base_url)](const base::Context& ctx, std::string_view path,
                                                const base::json::Value& request,
                                                base::json::Value& response) -> base::Status {
    auto body = base::json::Write(request);
    if (!body) return base::Fail(body.error());
    auto rs = http->Do(ctx, {.method = "POST",
                             .url = base_url + std::string(path),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = *body});
    if (!rs) return base::Fail(rs.error());
    if (rs->status < 200 || rs->status > 299) return base::Fail(kCloudRequestRejected);
    if (rs->body.empty()) return base::Ok();
    auto v = base::json::Read(rs->body);
    if (!v) return base::Fail(kCloudResponseInvalid);
    response = std::move(*v);
    return base::Ok();
  };
}

// Sets variables of this process for a scope.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first, it->second->c_str(), 1);
      else
        ::unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A decision the fake answers with; the action's selector is that of the observed
// element whose text is `click_text` when one is given.
struct Decision {
  std::string status = "action";
  std::string tool = "web_click";
  std::string click_text;
  std::string selector;
  std::string parameter;
  std::string page_kind = "workbench";
  bool authenticated = true;
  std::vector<std::string> frontier;
  std::string reason = "next";
};

inline std::string decisionJSON(const Decision& d) {
  base::json::Object action;
  if (d.status == "action") {
    action = base::json::Object{{"tool", d.tool},
                                {"selector", d.click_text.empty() ? d.selector : std::string("${message}")},
                                {"parameter_name", d.parameter},
                                {"timeout_seconds", 0}};
  }
  base::json::Array frontier;
  for (const auto& f : d.frontier) frontier.push_back(base::json::Value(f));
  base::json::Object o{
      {"schema", std::string(kSystemExplorationDecisionSchema)},
      {"status", d.status},
      {"authenticated", d.authenticated},
      {"page_kind", d.page_kind},
      {"reason", d.reason},
      {"action", d.status == "action" ? base::json::Value(std::move(action)) : base::json::Value()},
      {"discoveries", base::json::Array{}},
      {"remaining_frontier", base::json::Value(std::move(frontier))}};
  return base::json::Write(base::json::Value(std::move(o))).value_or("{}");
}

// One turn/start rule: usage 10 input (4 cached), 2 output, then the decision.
inline base::json::Value decisionTurn(const Decision& d) {
  base::json::Object rule;
  if (!d.click_text.empty()) rule.Set("message", base::json::Object{{"selector_for_text", d.click_text}});
  base::json::Array steps{
      base::json::Value(base::json::Object{{"respond", base::json::Object{}}}),
      base::json::Value(base::json::Object{
          {"notify", "thread/tokenUsage/updated"},
          {"params",
           base::json::Object{
               {"turnId", "${turnId}"},
               {"tokenUsage", base::json::Object{{"last", base::json::Object{{"inputTokens", 10},
                                                                             {"cachedInputTokens", 4},
                                                                             {"outputTokens", 2},
                                                                             {"totalTokens", 12}}}}}}}}),
      base::json::Value(base::json::Object{
          {"notify", "item/completed"},
          {"params", base::json::Object{{"turnId", "${turnId}"},
                                        {"item", base::json::Object{{"type", "agentMessage"},
                                                                    {"text", decisionJSON(d)}}}}}}),
      base::json::Value(base::json::Object{
          {"notify", "turn/completed"},
          {"params",
           base::json::Object{{"turn", base::json::Object{{"id", "${turnId}"}, {"status", "completed"}}}}}})};
  rule.Set("steps", base::json::Value(std::move(steps)));
  return base::json::Value(std::move(rule));
}

// A turn the app-server refuses (not a transient failure: no retry). A turn that ends
// "failed" would not do for every transport: the cloud's answer carries no status.
inline base::json::Value failedTurn() {
  return base::json::Value(
      base::json::Object{{"error", base::json::Object{{"code", -32000}, {"message", "model refused"}}}});
}

// The script of a fake app-server answering these turns in order.
inline std::string turnScript(std::vector<base::json::Value> turns) {
  base::json::Array list;
  for (auto& t : turns) list.push_back(std::move(t));
  return base::json::Write(
             base::json::Value(base::json::Object{
                 {"methods", base::json::Object{{"turn/start", base::json::Value(std::move(list))}}}}))
      .value_or("{}");
}

}  // namespace apps::marrowfin::domain::software_robot_authoring::exploretest
