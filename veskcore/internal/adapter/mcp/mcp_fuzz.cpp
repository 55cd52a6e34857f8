// The MCP endpoint on arbitrary bodies: every answer is a status the endpoint gives, and
// every answer with a body is one JSON value (a single answer or a batch). Dispatches
// never run: the executor is replaced by one that refuses.
//   input: the POST body
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/testkit/fuzz_scratch.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"

namespace {

namespace adapter = veskcore::adapter;

adapter::Server& TheServer() {
  static std::shared_ptr<adapter::Server> server = [] {
    adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = base::testkit::FuzzScratchDir("tessiva-fuzz-mcp");  // goes after the server
    cfg.VeskCloudBaseURL = "";
    auto s = adapter::NewServer(cfg);
    s->services().execute_dispatch = [](const base::Context&, const veskcore::tool::ToolDispatch& d) {
      veskcore::tool::ToolResult r;
      r.protocol_version = "orvanta.ai_task_tool_result.v1";
      r.task_id = d.task_id;
      r.status = "failed";
      return std::pair{r, base::Status(base::Fail("fuzz_dispatch_refused"))};
    };
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // Background jobs would each leave a record on disk; their admission is tested elsewhere.
  if (body.find("background") != std::string::npos) return 0;
  base::http::Request rq;
  rq.method = "POST";
  rq.path = rq.raw_path = rq.target = "/mcp";
  rq.body = std::move(body);
  base::http::Response rs;
  TheServer().Handler()(rq, rs);
  if (rs.status != 200 && rs.status != 202 && rs.status != 400) std::abort();
  if (rs.status == 202) return 0;
  if (!base::json::Read(rs.body)) std::abort();
  return 0;
}
