// Native resource delegation and readiness over HTTP: against the real tessicore with
// its fixture desktop, and against a loopback fake that answers 422, redirects, hangs
// or sends too much.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/applications/application_adapters_internal.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace srt = veskcore::skillruntime::testing;

namespace veskcore::adapter {
namespace {

using namespace testing;
using base::testkit::Answer;
using base::testkit::FakeCloud;
namespace json = base::json;

const std::string kFixtureDesktop =
    std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";
constexpr char kAdapterToken[] = "adapter-token-0123456789";

// The real native core on a free port, with the fixture desktop.
class NativeCore {
 public:
  explicit NativeCore(const std::string& token) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    base::ProcessOptions o;
    o.program = std::string(TESSIVA_BIN_DIR) + "/tessicore";
    o.args = {"--http-listen", std::string("--desktop-fixture=") + kFixtureDesktop, "--serve"};
    o.env = base::EnvironmentWith(base::CurrentEnvironment(), "TESSI_NATIVE_CORE_TOKEN", token);
    o.stdout_fd = fds[1];
    auto p = base::Process::Start(o);
    ::close(fds[1]);
    if (!p) {
      ::close(fds[0]);
      return;
    }
    process_ = std::make_unique<base::Process>(std::move(*p));
    // The boot report is the first line; the port follows its key.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    out_fd_ = fds[0];
    auto at = line.find("\"http_listener_port\"");
    if (at == std::string::npos) return;
    at = line.find_first_of("0123456789", at);
    port_ = std::atoi(line.c_str() + at);
  }
  ~NativeCore() {
    process_.reset();
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ > 0; }

 private:
  std::unique_ptr<base::Process> process_;
  int out_fd_ = -1;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
};

class NativeFixture {
 public:
  explicit NativeFixture(const std::string& core_url, const std::string& core_token = "tok")
      : fx("{}", {}, core_url, "127.0.0.1:19999", core_token), http(fx.server->Handler()) {
    EXPECT_TRUE(http.Listen("127.0.0.1:0").has_value());
    LocalApplicationAdapterRegistration reg;
    reg.AdapterID = kAdapterID;
    reg.ApplicationID = kAppID;
    reg.ProviderID = "prov";
    reg.CapabilityCode = "cap.tool";
    reg.ToolName = "app.tool";
    reg.EnterpriseCode = srt::kEnterprise;
    reg.UserID = srt::kUser;
    reg.InstanceCode = srt::kInstance;
    reg.SessionGeneration = srt::kGeneration;
    reg.AuthorizationEpoch = srt::kEpoch;
    reg.Endpoint = "http://127.0.0.1:9/orvanta/v1/skills/invoke";
    reg.Token = kAdapterToken;
    reg.ExpiresAt = wallNow().Add(std::chrono::minutes(10));
    reg.MaxDuration = std::chrono::minutes(1);
    EXPECT_TRUE(fx.host->RegisterLocalApplicationAdapter(reg).has_value());
  }

  NativeResourceDelegation Grant() const {
    NativeResourceDelegation g;
    g.ApplicationID = kAppID;
    g.AdapterID = kAdapterID;
    g.ToolName = "app.tool";
    g.RunID = "run-1";
    g.GrantRef = "grant-1";
    g.AuthorizationReceipt = "receipt-1";
    g.Scope = {1001, 4242};
    g.Operations = {"capture_window", "invoke", "observe"};
    g.Locators = {{"saveButton", "Save", 50000}, {"customer", "Customer", 50004}};
    g.OperationLocators = std::map<std::string, std::vector<NativeResourceLocator>>{
        {"invoke", {{"saveButton", "Save", 50000}}}};
    g.ExpiresAt = wallNow().Add(std::chrono::minutes(5));
    return g;
  }

  std::string Request(const std::string& ref, const std::string& id, const std::string& op,
                      const std::string& extra = "") const {
    std::string deadline = *wallNow().Add(std::chrono::seconds(60)).UTC().FormatRFC3339Nano();
    return R"({"schema":"veskcore.native_resource_request.v1","delegation_ref":")" + ref +
           R"(","run_id":"run-1","request_id":")" + id + R"(","operation":")" + op +
           R"(","scope":{"native_window":1001,"expected_process_id":4242},"deadline_at":")" + deadline +
           "\"" + extra + "}";
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& auth = std::string("Bearer ") + kAdapterToken) const {
    base::http::Client client;
    base::http::ClientRequest rq{.method = method, .url = "http://" + http.address() + path, .body = body};
    if (!auth.empty()) rq.headers.Add("Authorization", auth);
    auto rs = client.Do(base::Context::Background(), rq);
    if (!rs) return {0, rs.error().text()};
    return {rs->status, rs->body};
  }
  Reply Invoke(const std::string& body,
               const std::string& auth = std::string("Bearer ") + kAdapterToken) const {
    return Call("POST", "/orvanta/v1/resources/native/invoke", body, auth);
  }
  Reply Readiness(const std::string& auth = std::string("Bearer ") + kAdapterToken,
                  const std::string& tool = "app.tool") const {
    return Call("GET",
                "/orvanta/v1/resources/native/readiness?application_id=app&adapter_id=adp&tool_name=" + tool,
                "", auth);
  }

  ManagedAdapterFixture fx;
  base::http::Server http;
};

std::string ErrorCode(const Reply& r) {
  auto v = json::Read(r.body);
  if (!v || !v->IsObject()) return "<" + r.body + ">";
  const std::string* code = v->AsObject().FindString("error_code");
  const std::string* status = v->AsObject().FindString("status");
  if (code) return *code;
  return status ? *status : "<none>";
}

const std::string kReady =
    "{\"schema\":\"veskcore.native_resource_readiness.v1\",\"ready\":true,\"error_code\":\"\"}\n";

TEST(NativeResources, ReadinessAgainstTheRealNativeCore) {
  NativeCore core("tok");
  ASSERT_TRUE(core.ok());
  NativeFixture up(core.url());
  Reply ready = up.Readiness();
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, kReady);
  EXPECT_EQ(up.Readiness(kAdapterToken).status, 401);  // the bare token is refused here
  EXPECT_EQ(up.Readiness("Bearer wrong").status, 401);
  EXPECT_EQ(up.Readiness(std::string("Bearer ") + kAdapterToken, "app.other").status, 401);
  EXPECT_EQ(up.Call("POST", "/orvanta/v1/resources/native/readiness").status, 405);

  NativeFixture wrong_token(core.url(), "not-the-core-token");
  Reply refused = wrong_token.Readiness();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(ErrorCode(refused), "native_resource_bridge_not_ready");

  NativeFixture down("http://127.0.0.1:" + std::to_string(FreePort()));
  Reply gone = down.Readiness();
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(ErrorCode(gone), "native_resource_bridge_unavailable");

  NativeFixture named("http://localhost:" + std::to_string(FreePort()));
  EXPECT_EQ(ErrorCode(named.Readiness()), "native_resource_bridge_not_ready");
}

TEST(NativeResources, DelegatedOperationsAgainstTheRealNativeCore) {
  NativeCore core("tok");
  ASSERT_TRUE(core.ok());
  NativeFixture nf(core.url());
  auto ref = nf.fx.host->RegisterNativeResourceDelegation(nf.Grant());
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_TRUE(ref->starts_with("native-delegation-"));
  EXPECT_EQ(ref->size(), std::string("native-delegation-").size() + 48);

  const std::string capture = nf.Request(*ref, "r1", "capture_window");
  Reply first = nf.Invoke(capture);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(ErrorCode(first), "success") << first.body;
  EXPECT_NE(first.body.find("\"output\""), std::string::npos);
  EXPECT_EQ(nf.Invoke(capture).body, first.body);  // replayed
  EXPECT_EQ(
      ErrorCode(nf.Invoke(nf.Request(
          *ref, "r1", "observe",
          R"(,"elements":[{"element_id":"e","locators":[{"automation_id":"customer","name":"Customer","control_type":50004}]}])"))),
      "native_resource_request_conflict");
  Reply invoke =
      nf.Invoke(nf.Request(*ref, "r2", "invoke",
                           R"(,"locator":{"automation_id":"saveButton","name":"Save","control_type":50000})"),
                kAdapterToken);  // a bare token is accepted here
  EXPECT_EQ(ErrorCode(invoke), "success") << invoke.body;

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
    std::string auth = std::string("Bearer ") + kAdapterToken;
  };
  const std::vector<Case> cases = {
      {"unknown member", nf.Request(*ref, "c1", "capture_window", R"(,"extra":1)"), 400,
       "native_resource_request_invalid"},
      {"two values", capture + capture, 400, "native_resource_request_invalid"},
      {"unknown delegation", nf.Request("native-delegation-00", "c2", "capture_window"), 401,
       "native_resource_authorization_invalid"},
      {"lower-case prefix", nf.Request(*ref, "c3", "capture_window"), 401,
       "native_resource_authorization_invalid", std::string("bearer ") + kAdapterToken},
      {"locator not for invoke",
       nf.Request(*ref, "c4", "invoke",
                  R"(,"locator":{"automation_id":"customer","name":"Customer","control_type":50004})"),
       200, "native_resource_locator_not_authorized"},
      {"locator on capture",
       nf.Request(*ref, "c5", "capture_window",
                  R"(,"locator":{"automation_id":"saveButton","name":"Save","control_type":50000})"),
       200, "native_resource_request_invalid"},
      {"observe without locators",
       nf.Request(*ref, "c6", "observe", R"(,"elements":[{"element_id":"e","locators":[]}])"), 200,
       "native_resource_request_invalid"},
      {"operation not granted", nf.Request(*ref, "c7", "resolve"), 200,
       "native_resource_operation_not_authorized"},
      {"wrong schema", std::string(nf.Request(*ref, "c8", "capture_window")).replace(11, 8, "veskcoreX"), 200,
       "native_resource_scope_mismatch"},
      {"empty request id", nf.Request(*ref, "", "capture_window"), 200, "native_resource_scope_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = nf.Invoke(c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << r.body;
  }

  nf.fx.host->RevokeNativeResourceDelegation(*ref);
  Reply after = nf.Invoke(nf.Request(*ref, "r9", "capture_window"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(ErrorCode(after), "native_resource_authorization_expired");
  EXPECT_EQ(nf.Invoke(capture).body.find("success"), std::string::npos);  // no replay after the end
}

// A lease token followed by another Authorization header is two credentials, so neither
// counts, whatever their order.
TEST(NativeResources, ASecondAuthorizationHeaderIsNoCredential) {
  NativeFixture nf("http://127.0.0.1:9");
  auto ref = nf.fx.host->RegisterNativeResourceDelegation(nf.Grant());
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  const std::string right = std::string("Bearer ") + kAdapterToken;
  const std::pair<std::string, std::string> pairs[] = {
      {right, "Bearer wrong"}, {"Bearer wrong", right}, {right, right}};
  base::http::Client client;
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " then " + second);
    base::http::ClientRequest invoke{
        .method = "POST",
        .url = "http://" + nf.http.address() + "/orvanta/v1/resources/native/invoke",
        .body = nf.Request(*ref, "dup", "capture_window")};
    base::http::ClientRequest readiness{
        .method = "GET",
        .url = "http://" + nf.http.address() +
               "/orvanta/v1/resources/native/readiness?application_id=app&adapter_id=adp&tool_name=app.tool"};
    for (base::http::ClientRequest* rq : {&invoke, &readiness}) {
      rq->headers.Add("Authorization", first);
      rq->headers.Add("Authorization", second);
      auto rs = client.Do(base::Context::Background(), *rq);
      ASSERT_TRUE(rs) << rs.error().text();
      EXPECT_EQ(rs->status, 401) << rq->url << " " << rs->body;
    }
  }
}

TEST(NativeResources, RegistrationRules) {
  NativeFixture nf("http://127.0.0.1:9");
  struct Case {
    const char* name;
    std::function<void(NativeResourceDelegation&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown operation", [](auto& g) { g.Operations = {"list_windows"}; },
       "native_resource_operation_invalid"},
      {"readiness is not delegable", [](auto& g) { g.Operations = {"readiness"}; },
       "native_resource_operation_invalid"},
      {"empty locator", [](auto& g) { g.Locators.push_back({}); }, "native_resource_locator_invalid"},
      {"no receipt", [](auto& g) { g.AuthorizationReceipt.clear(); }, "native_resource_grant_invalid"},
      {"no window", [](auto& g) { g.Scope.native_window = 0; }, "native_resource_grant_invalid"},
      {"other adapter", [](auto& g) { g.AdapterID = "nope"; }, "native_resource_adapter_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeResourceDelegation g = nf.Grant();
    c.change(g);
    auto ref = nf.fx.host->RegisterNativeResourceDelegation(g);
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().text(), c.want);
  }
}

TEST(NativeResources, BridgeAnswersOutOfRuleFromALoopbackPeer) {
  FakeCloud core;
  NativeFixture nf(core.url());
  auto ref = nf.fx.host->RegisterNativeResourceDelegation(nf.Grant());
  ASSERT_TRUE(ref.has_value());
  const std::string path = "/orvanta/v1/skills/invoke";
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  };
  Answer redirect = Answer::Json(302, "{}");
  redirect.headers.Add("Location", core.url() + "/elsewhere");
  std::vector<Case> cases = {
      {"422", Answer::Json(422, R"({"status":"success","output":{}})"), "native_resource_bridge_failed"},
      {"redirect", redirect, "native_resource_bridge_failed"},
      {"not json", Answer::Text(200, "hello"), "native_resource_bridge_failed"},
      {"over 32 MiB",
       Answer::Json(200, R"({"status":"success","output":")" + std::string(32 << 20, 'x') + "\"}"),
       "native_resource_bridge_failed"},
      {"ok is success here", Answer::Json(200, R"({"status":"ok","output":{"a":1}})"), "success"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.On("POST", path, c.answer);
    const std::string id = "b" + std::to_string(++n);
    const std::size_t before = core.Count("POST", path);
    const std::string body = nf.Request(*ref, id, "capture_window");
    Reply r = nf.Invoke(body);
    EXPECT_EQ(ErrorCode(r), c.want) << r.body.substr(0, 200);
    // The same request again is answered from the replay table, not from the core.
    EXPECT_EQ(nf.Invoke(body).body, r.body);
    EXPECT_EQ(core.Count("POST", path), before + 1);
  }
  // A hanging core: the request's own deadline ends the call.
  core.On("POST", path, Answer::Hang());
  std::string soon = *wallNow().Add(std::chrono::milliseconds(800)).UTC().FormatRFC3339Nano();
  std::string body = R"({"schema":"veskcore.native_resource_request.v1","delegation_ref":")" + *ref +
                     R"(","run_id":"run-1","request_id":"h1","operation":"capture_window",)"
                     R"("scope":{"native_window":1001,"expected_process_id":4242},"deadline_at":")" +
                     soon + "\"}";
  EXPECT_EQ(ErrorCode(nf.Invoke(body)), "native_resource_cancelled");
}

TEST(NativeResources, EndedDelegationsAreBoundedTombstones) {
  NativeFixture nf("http://127.0.0.1:9");
  std::vector<std::string> refs;
  for (int i = 0; i < 4200; ++i) {
    auto ref = nf.fx.host->RegisterNativeResourceDelegation(nf.Grant());
    ASSERT_TRUE(ref.has_value());
    nf.fx.host->RevokeNativeResourceDelegation(*ref);
    refs.push_back(*ref);
  }
  EXPECT_LE(nf.fx.host->nativeDelegationCount(), 4096u);
  // A recent one still answers "expired"; the oldest is forgotten.
  EXPECT_EQ(ErrorCode(nf.Invoke(nf.Request(refs.back(), "x", "capture_window"))),
            "native_resource_authorization_expired");
  EXPECT_EQ(nf.Invoke(nf.Request(refs.front(), "x", "capture_window")).status, 401);
}

}  // namespace
}  // namespace veskcore::adapter
