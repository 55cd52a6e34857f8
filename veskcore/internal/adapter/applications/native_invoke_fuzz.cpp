// The native resource invoke route on arbitrary bodies from an adapter that holds a
// delegation: every answer is 200, 400 or 401 with one JSON object, and nothing reaches
// a native core (none is configured, so the bridge is never ready). The text "REF" in
// the input is replaced by the live delegation's reference so that inputs get past the
// lookup.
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
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"

namespace {

namespace adapter = veskcore::adapter;

struct Target {
  std::shared_ptr<adapter::Server> server;
  std::string ref;
};

Target& TheTarget() {
  static Target t = [] {
    adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = base::testkit::FuzzScratchDir("tessiva-fuzz-native");  // goes after the server
    cfg.EnterpriseCode = "ent";
    cfg.UserID = "u";
    cfg.InstanceCode = "i";
    Target out{adapter::NewServer(cfg), {}};
    adapter::LocalApplicationAdapterRegistration reg{
        .AdapterID = "adp",
        .ApplicationID = "app",
        .ProviderID = "p",
        .CapabilityCode = "c",
        .ToolName = "t",
        .EnterpriseCode = "ent",
        .UserID = "u",
        .InstanceCode = "i",
        .SessionGeneration = "g",
        .AuthorizationEpoch = "e",
        .Endpoint = "http://127.0.0.1:9/orvanta/v1/skills/invoke",
        .Token = "fuzz-token",
        .ExpiresAt = base::Timestamp::Now(base::RealClock()).Add(std::chrono::hours(24 * 365)),
        .MaxDuration = std::chrono::minutes(1)};
    auto* host = out.server->applicationAdapterHost();
    if (!host->RegisterLocalApplicationAdapter(reg)) std::abort();
    adapter::NativeResourceDelegation g;
    g.ApplicationID = "app";
    g.AdapterID = "adp";
    g.ToolName = "t";
    g.RunID = "run";
    g.GrantRef = "grant";
    g.AuthorizationReceipt = "receipt";
    g.Scope = {1001, 4242};
    g.Operations = {"observe", "invoke", "capture_window", "resolve"};
    g.Locators = {{"a", "A", 50000}};
    g.ExpiresAt = reg.ExpiresAt;
    auto ref = host->RegisterNativeResourceDelegation(g);
    if (!ref) std::abort();
    out.ref = *ref;
    return out;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = TheTarget();
  std::string body(reinterpret_cast<const char*>(data), size);
  for (auto at = body.find("REF"); at != std::string::npos; at = body.find("REF", at + t.ref.size())) {
    body.replace(at, 3, t.ref);
  }
  base::http::Request rq;
  rq.method = "POST";
  rq.path = "/orvanta/v1/resources/native/invoke";
  rq.headers.Add("Authorization", "Bearer fuzz-token");
  rq.body = std::move(body);
  base::http::Response rs;
  t.server->applicationAdapterHost()->ServeNativeInvoke(rq, rs);
  if (rs.status != 200 && rs.status != 400 && rs.status != 401) std::abort();
  auto v = base::json::Read(rs.body);
  if (!v || !v->IsObject()) std::abort();
  return 0;
}
