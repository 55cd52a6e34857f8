// Server::ExecuteDispatch hands every step the dispatch's own context: the application
// adapter's offer sees the dispatch's enterprise code and task id, as the routes after it do.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/record.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {
namespace {

class RecordingAdapters final : public ApplicationAdapters {
 public:
  std::optional<DispatchOutcome> Offer(const base::Context& ctx, const tool::ToolDispatch& d) override {
    addServiceWorkerTaskHeaders(ctx, headers);
    tool::ToolResult r;
    r.protocol_version = std::string(tool::kResultProtocol);
    r.task_id = d.task_id;
    r.status = "success";
    return DispatchOutcome{r, base::Ok()};
  }
  base::http::Headers headers;
};

TEST(ExecuteDispatchContext, TheAdapterOfferSeesTheDispatchIdentity) {
  const base::testkit::TempDir temp("execute-dispatch");
  Config cfg;
  cfg.RuntimeDir = temp.path().string();
  {
    auto s = NewServer(cfg);
    auto adapters = std::make_shared<RecordingAdapters>();
    s->services().application_adapters = adapters;
    auto d = base::json::Decode<tool::ToolDispatch>(
        R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":" task-9 ","domain_code":"d",)"
        R"("task_code":"c","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{},)"
        R"("enterprise_code":"ENT-1","user_id":"U","instance_code":"I"})");
    ASSERT_TRUE(d) << d.error().text();
    auto out = s->ExecuteDispatch(*d);
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(adapters->headers.Get(kTaskHeaderEnterprise), "ENT-1");
    EXPECT_EQ(adapters->headers.Get(kTaskHeaderTaskId), "task-9");
  }
}

}  // namespace
}  // namespace veskcore::adapter
