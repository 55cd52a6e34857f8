// Managed application adapters: adapter programs the server starts itself from an
// installed asset, bootstraps over stdin, waits for on stdout, probes and leases. Each
// runs from an argument vector in its own process group with a four-variable
// environment; the managed session context (a child of the server's task context) ends
// them all, and their waiter tasks reap them before Stop returns.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/application_adapters_internal.h"
#include "veskcore/internal/adapter/applications/loopback_url.h"
#include "veskcore/internal/adapter/core/adapter_skill_code.h"
#include "veskcore/internal/adapter/core/listen_address.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/skillruntime/adapter_assets.h"
#include "veskcore/internal/skillruntime/child_process.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrNotReady = "application_adapter_not_ready";
constexpr std::string_view kErrIdentityInvalid = "application_adapter_identity_invalid";
constexpr std::string_view kErrLocalRouteRequired = "application_adapter_local_route_required";
constexpr std::string_view kErrAuthorizationExpired = "application_adapter_authorization_expired";
constexpr std::string_view kErrAuthorizationRevoked = "application_adapter_authorization_revoked";
constexpr std::string_view kErrRuntimeRequired = "application_adapter_runtime_required";
constexpr std::string_view kErrProcessPolicyInvalid = "application_adapter_process_policy_invalid";
constexpr std::string_view kErrRegistrationConflict = "application_adapter_registration_conflict";
constexpr std::string_view kErrProcessStartFailed = "application_adapter_process_start_failed";
constexpr std::string_view kErrBootstrapTimeout = "application_adapter_bootstrap_timeout";
constexpr std::string_view kErrBootstrapFailed = "application_adapter_bootstrap_failed";
constexpr std::string_view kErrReadinessTimeout = "application_adapter_readiness_timeout";
constexpr std::string_view kErrReadinessInvalid = "application_adapter_readiness_invalid";
constexpr std::string_view kErrEndpointInvalid = "application_adapter_endpoint_invalid";
constexpr std::string_view kErrHealthUnavailable = "application_adapter_health_unavailable";
constexpr std::string_view kErrHealthInvalid = "application_adapter_health_invalid";
constexpr std::string_view kErrProcessExited = "application_adapter_process_exited";
constexpr std::string_view kErrToolNotSupported = "application_adapter_tool_not_supported";
constexpr std::string_view kErrPolicyMismatch = "application_adapter_policy_mismatch";
constexpr std::string_view kErrProcessAssetMismatch = "application_adapter_process_asset_mismatch";
constexpr std::string_view kErrStateIdentityInvalid = "application_adapter_state_identity_invalid";
constexpr std::string_view kErrStatePathInvalid = "application_adapter_state_path_invalid";

constexpr std::string_view kBootstrapSchema = "veskcore.application_adapter_bootstrap.v1";
constexpr std::string_view kReadinessSchema = "veskcore.application_adapter_readiness.v1";
constexpr std::size_t kMaxReadinessLine = 65536;
// How long a failed call to a process whose context has not ended waits for the waiter
// to reap it, as the call may have met its exit first; the exit decides the answer.
constexpr auto kExitSettle = std::chrono::seconds(5);

struct ManagedAdapterBootstrap {
  std::string schema, application_id, adapter_id, version, tool_name, enterprise_code, user_id, instance_code,
      session_generation, authorization_epoch, token;
  base::Timestamp expires_at;
  std::string state_directory, resource_endpoint;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ManagedAdapterBootstrap;
    return j::Fields(j::Field("schema", &R::schema), j::Field("application_id", &R::application_id),
                     j::Field("adapter_id", &R::adapter_id), j::Field("version", &R::version),
                     j::Field("tool_name", &R::tool_name), j::Field("enterprise_code", &R::enterprise_code),
                     j::Field("user_id", &R::user_id), j::Field("instance_code", &R::instance_code),
                     j::Field("session_generation", &R::session_generation),
                     j::Field("authorization_epoch", &R::authorization_epoch), j::Field("token", &R::token),
                     j::Field("expires_at", &R::expires_at), j::Field("state_directory", &R::state_directory),
                     j::Field("resource_endpoint", &R::resource_endpoint));
  }
};

std::string ProcessKey(std::string_view application_id, std::string_view adapter_id) {
  std::string key(application_id);
  key.push_back('\0');
  key.append(adapter_id);
  return key;
}

struct ProcessDeclaration {
  std::string ref, asset_code, version;
};

ProcessDeclaration ReadDeclaration(const capabilityrouter::ExecutionPlan& plan) {
  ProcessDeclaration out;
  const json::Object& config = plan.provider.config;
  if (const std::string* ref = config.FindString("local_application_adapter_ref")) out.ref = *ref;
  if (const json::Object* decl = config.FindObject("application_adapter_process")) {
    if (const std::string* a = decl->FindString("asset_code")) out.asset_code = *a;
    if (const std::string* v = decl->FindString("version")) out.version = *v;
  }
  return out;
}

bool ValidManagedAdapterReady(const std::string& version, const ManagedAdapterReady& r,
                              const LocalApplicationAdapterRegistration& reg) {
  std::vector<std::string> seen;
  for (const std::string& t : r.supported_tools) {
    if (base::TrimSpace(t).empty()) return false;
    for (const std::string& s : seen)
      if (s == t) return false;
    seen.push_back(t);
  }
  bool has_tool = false;
  for (const std::string& t : r.supported_tools) has_tool = has_tool || t == reg.ToolName;
  return r.schema == kReadinessSchema && r.ready && r.application_id == reg.ApplicationID &&
         r.adapter_id == reg.AdapterID && r.version == version && has_tool &&
         !base::TrimSpace(r.endpoint).empty();
}

// Only these four variables reach the adapter program, and never one of our secrets.
std::vector<std::string> ManagedAdapterEnvironment() {
  std::vector<std::string> env =
      base::AllowedEnvironment({.base = false, .names = {"SystemRoot", "WINDIR", "TEMP", "TMP"}});
  std::erase_if(env, [](const std::string& entry) { return entry.find('=') + 1 == entry.size(); });
  return env;
}

// The first line of the adapter's stdout, handed from the reader task to the start.
struct ReadinessLine {
  std::mutex mu;
  std::optional<std::string> line;  // nullopt: missing or too long
  base::Context arrived = base::Context::WithCancel(base::Context::Background());
};

// The outcome of writing the bootstrap record, handed from the writer task to the start.
struct BootstrapWrite {
  std::mutex mu;
  base::Status status;  // under mu; read once written has ended
  base::Context written = base::Context::WithCancel(base::Context::Background());
};

// Writes the record to the adapter's stdin and closes it. The write waits while the pipe
// is full and ends with the process context, so a program that never reads cannot hold it.
void WriteBootstrap(int fd, const std::string& record, const base::Context& pctx,
                    const std::shared_ptr<BootstrapWrite>& slot) {
  base::Status st = base::WriteAll(fd, record, pctx);
  ::close(fd);
  {
    std::lock_guard lock(slot->mu);
    slot->status = std::move(st);
  }
  slot->written.Cancel();
}

void ReadStdout(int fd, const std::shared_ptr<ReadinessLine>& slot) {
  std::string buf;
  bool handed = false;
  auto hand = [&](std::optional<std::string> line) {
    if (handed) return;
    handed = true;
    {
      std::lock_guard lock(slot->mu);
      slot->line = std::move(line);
    }
    slot->arrived.Cancel();
  };
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (handed) continue;  // drained so that the program never blocks on a full pipe
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      if (nl + 1 > kMaxReadinessLine) {
        hand(std::nullopt);
        continue;
      }
      std::string line = buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      hand(std::move(line));
    } else if (buf.size() >= kMaxReadinessLine) {
      hand(std::nullopt);
    }
  }
  if (!handed) hand(buf.empty() ? std::nullopt : std::optional<std::string>(buf));
  ::close(fd);
}

bool EndpointAcceptable(const std::string& endpoint) {
  auto u = ParseLoopbackURL(endpoint);
  return u && u->path.empty() && !u->port.empty();
}

bool SamePathIgnoringCase(const fs::path& a, const fs::path& b) {
  return base::ToLowerASCII(a.lexically_normal().string()) ==
         base::ToLowerASCII(b.lexically_normal().string());
}

}  // namespace

bool ApplicationAdapterHost::isGoneManagedLease(const Lease& lease) const {
  if (!lease.ctx.Done()) return false;
  std::shared_lock lock(maps_mu_);
  auto it = processes_.find(ProcessKey(lease.reg.ApplicationID, lease.reg.AdapterID));
  if (it == processes_.end()) return false;
  const ManagedProcess& rec = *it->second;
  return rec.registration.Token != lease.reg.Token || rec.ended.Done();
}

std::string_view ApplicationAdapterHost::managedEndOutcome(const LocalApplicationAdapterRegistration& reg,
                                                           std::string_view otherwise) const {
  std::shared_ptr<ManagedProcess> rec;
  {
    std::shared_lock lock(maps_mu_);
    auto it = processes_.find(ProcessKey(reg.ApplicationID, reg.AdapterID));
    if (it == processes_.end() || it->second->registration.Token != reg.Token) return otherwise;
    rec = it->second;
  }
  if (rec->ctx.Done()) {
    // An ended process context kills the process, so its waiter reaps it soon: wait for that.
    rec->ended.Wait();
  } else if (!rec->ended.Done()) {
    const base::Context settle = base::Context::WithTimeout(base::Context::Background(), kExitSettle);
    (void)waitEither(settle, rec->ended);
    settle.Cancel();
  }
  if (rec->ended.Done() && rec->exited_itself && rec->exited_itself->load()) return kErrProcessExited;
  return otherwise;
}

base::Result<std::string> ApplicationAdapterHost::managedNativeResourceEndpoint() const {
  auto hp = SplitHostPort(s_.cfg().Addr.empty() ? std::string(kDefaultAddr) : s_.cfg().Addr);
  if (!hp || hp->port.empty() || hp->port.size() > 5)
    return base::Fail("native_resource_listener_not_configured");
  int port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return base::Fail("native_resource_listener_not_configured");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return base::Fail("native_resource_listener_not_configured");
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (!IsLoopbackIPLiteral(host)) return base::Fail("native_resource_listener_not_loopback");
  return "http://" + JoinHostPort(host, hp->port) + "/orvanta/v1/resources/native";
}

base::Result<std::string> ApplicationAdapterHost::managedApplicationAdapterStateDirectory(
    const LocalApplicationAdapterRegistration& reg) const {
  const Config& cfg = s_.cfg();
  if (base::TrimSpace(cfg.RuntimeDir).empty() || reg.ApplicationID.empty() || reg.EnterpriseCode.empty() ||
      reg.UserID.empty() || reg.InstanceCode.empty() || reg.EnterpriseCode != cfg.EnterpriseCode ||
      reg.UserID != cfg.UserID || reg.InstanceCode != cfg.InstanceCode) {
    return base::Fail(kErrStateIdentityInvalid);
  }
  std::error_code ec;
  fs::path root = fs::absolute(cfg.RuntimeDir, ec);
  if (ec) return base::Fail(ec.message());
  fs::create_directories(root, ec);
  if (ec) return base::Fail(ec.message());
  root = fs::canonical(root, ec);
  if (ec) return base::Fail(ec.message());
  const std::string components[] = {"application_state", base::HexEncode(reg.ApplicationID),
                                    base::HexEncode(reg.EnterpriseCode), base::HexEncode(reg.UserID),
                                    base::HexEncode(reg.InstanceCode)};
  fs::path path = root;
  for (const std::string& component : components) {
    path /= component;
    auto st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(ec.message());
    if (ec || st.type() == fs::file_type::not_found) continue;
    fs::path real = fs::canonical(path, ec);
    if (ec || st.type() != fs::file_type::directory || !SamePathIgnoringCase(real, path)) {
      return base::Fail(kErrStatePathInvalid);
    }
  }
  fs::create_directories(path, ec);
  if (ec) return base::Fail(ec.message());
  fs::path level = root;
  for (const std::string& component : components) {
    level /= component;
    fs::permissions(level, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  fs::path real = fs::canonical(path, ec);
  if (ec || !SamePathIgnoringCase(real, path)) return base::Fail(kErrStatePathInvalid);
  return real.string();
}

base::Status ApplicationAdapterHost::ensureManagedApplicationAdapter(
    const base::Context& waiter, const capabilityrouter::ExecutionPlan& plan, const tool::ToolDispatch& d) {
  if (!plan.provider.config.Contains("application_adapter_process")) return base::Fail(kErrNotReady);
  if (auto st = waiter.Err(); !st) return st;
  const Config& cfg = s_.cfg();
  if (d.enterprise_code != cfg.EnterpriseCode || d.user_id != cfg.UserID ||
      d.instance_code != cfg.InstanceCode) {
    return base::Fail(kErrIdentityInvalid);
  }
  for (const std::string* v : {&d.application_code, &d.app_code, &d.source_app})
    if (!v->empty() && *v != plan.application_id) return base::Fail(kErrIdentityInvalid);
  if (d.executor_type != "local_skill" && d.executor_type != "local_desktop") {
    return base::Fail(kErrLocalRouteRequired);
  }
  if (auto st = tool::Validate(d); !st) return st;
  const std::string ref = ReadDeclaration(plan).ref;
  const std::string start_key = ProcessKey(plan.application_id, ref);
  base::Context session;
  {
    std::lock_guard lock(mu_);
    if (revoked_) return base::Fail(kErrAuthorizationExpired);
    if (!managed_session_) managed_session_ = base::Context::WithCancel(s_.tasks().context());
    session = *managed_session_;
  }
  std::shared_ptr<StartAttempt> attempt;
  std::string replace_token;
  bool inserted = false;
  {
    std::unique_lock maps(maps_mu_);
    auto& slot = starts_[start_key];
    bool restart = false;
    if (slot && slot->done.Done()) {
      // A process that started and has since gone may be started again.
      std::lock_guard alock(slot->mu);
      auto proc = processes_.find(start_key);
      if (slot->err && proc != processes_.end() && proc->second->ended.Done()) {
        restart = true;
        replace_token = proc->second->registration.Token;
      }
    }
    if (!slot || restart) {
      slot = std::make_shared<StartAttempt>();
      slot->process_key = start_key;
      inserted = true;
    }
    attempt = slot;
  }
  if (inserted) {
    const std::string app = plan.application_id, cap = plan.capability_code;
    bool started =
        s_.tasks().Start([this, attempt, session, app, cap, d, replace_token](const base::Context&) {
          base::Status st = startManagedLocalApplicationAdapter(session, app, cap, d, replace_token);
          {
            std::lock_guard lock(attempt->mu);
            attempt->err = std::move(st);
          }
          attempt->done.Cancel();
        });
    if (!started) {
      {
        std::lock_guard lock(attempt->mu);
        attempt->err = base::Fail(base::kContextCanceled);
      }
      attempt->done.Cancel();
    }
  }
  if (!waitEither(waiter, attempt->done)) return waiter.Err();
  {
    std::lock_guard lock(attempt->mu);
    if (!attempt->err) return attempt->err;
  }
  return registerManagedApplicationAdapterTool(plan, d);
}

base::Status ApplicationAdapterHost::startManagedLocalApplicationAdapter(const base::Context& session,
                                                                         const std::string& application_id,
                                                                         const std::string& capability,
                                                                         tool::ToolDispatch d,
                                                                         const std::string& replace_token) {
  if (!skills_) return base::Fail(kErrRuntimeRequired);
  const Config& cfg = s_.cfg();
  if (d.enterprise_code != cfg.EnterpriseCode || d.user_id != cfg.UserID ||
      d.instance_code != cfg.InstanceCode) {
    return base::Fail(kErrIdentityInvalid);
  }
  auto identity = skillruntime::ApplicationAdapterSessionIdentity(
      *skills_, d.enterprise_code, d.user_id, d.instance_code, d.session_generation, d.authorization_epoch);
  if (!identity) return std::unexpected(identity.error());
  d.session_generation = identity->session_generation;
  d.authorization_epoch = identity->authorization_epoch;
  auto plan = resolvePlan(application_id, capability);
  if (!plan) return std::unexpected(plan.error());
  const ProcessDeclaration decl = ReadDeclaration(*plan);
  if (decl.ref.empty() || decl.asset_code.empty() || decl.version.empty() ||
      skillCodeFromAdapter(plan->adapter_ref) != d.tool_name) {
    return base::Fail(kErrProcessPolicyInvalid);
  }
  skill::Dispatch sd;
  sd.protocol_version = d.protocol_version;
  sd.user_id = d.user_id;
  sd.enterprise_code = d.enterprise_code;
  sd.instance_code = d.instance_code;
  sd.session_generation = d.session_generation;
  sd.authorization_epoch = d.authorization_epoch;
  sd.tool_name = d.tool_name;
  sd.arguments = d.arguments;
  sd.permission_action = d.permission_action;
  sd.requires_confirmation = d.requires_confirmation;
  sd.confirmed = d.confirmed;
  sd.side_effect_level = d.side_effect_level;
  sd.executor_type = "local_skill";
  auto asset = skillruntime::ResolveApplicationAdapterAsset(*skills_, decl.asset_code, application_id,
                                                            decl.ref, decl.version, sd);
  if (!asset) return std::unexpected(asset.error());
  base::Timestamp expires = wallNow().Add(timings_.managed_lease);
  if (!expires.Before(asset->authorization_expiry)) expires = asset->authorization_expiry;
  auto token = base::RandomHex(32);
  if (!token) return std::unexpected(token.error());
  LocalApplicationAdapterRegistration reg;
  reg.AdapterID = decl.ref;
  reg.ApplicationID = application_id;
  reg.ProviderID = plan->provider.provider_id;
  reg.CapabilityCode = capability;
  reg.ToolName = d.tool_name;
  reg.EnterpriseCode = d.enterprise_code;
  reg.UserID = d.user_id;
  reg.InstanceCode = d.instance_code;
  reg.SessionGeneration = d.session_generation;
  reg.AuthorizationEpoch = d.authorization_epoch;
  reg.Token = std::move(*token);
  reg.ExpiresAt = expires;
  reg.MaxDuration = timings_.managed_max_duration;
  return startManagedApplicationAdapter(session, asset->path, decl.version, decl.asset_code, std::move(reg),
                                        replace_token);
}

base::Status ApplicationAdapterHost::startManagedApplicationAdapter(const base::Context& parent,
                                                                    const std::string& path,
                                                                    const std::string& version,
                                                                    const std::string& asset_code,
                                                                    LocalApplicationAdapterRegistration reg,
                                                                    const std::string& replace_token) {
  auto resource_endpoint = managedNativeResourceEndpoint();
  if (!resource_endpoint) return std::unexpected(resource_endpoint.error());
  auto state_dir = managedApplicationAdapterStateDirectory(reg);
  if (!state_dir) return std::unexpected(state_dir.error());
  const std::string key = adapterLeaseKey(reg.ApplicationID, reg.AdapterID, reg.ToolName);
  if (auto existing = findLease(key)) {
    if (replace_token.empty() || existing->reg.Token != replace_token || !existing->ctx.Done()) {
      return base::Fail(kErrRegistrationConflict);
    }
  }
  const base::Context pctx = base::Context::WithDeadline(parent, steadyAt(reg.ExpiresAt));

  ManagedAdapterBootstrap boot{.schema = std::string(kBootstrapSchema),
                               .application_id = reg.ApplicationID,
                               .adapter_id = reg.AdapterID,
                               .version = version,
                               .tool_name = reg.ToolName,
                               .enterprise_code = reg.EnterpriseCode,
                               .user_id = reg.UserID,
                               .instance_code = reg.InstanceCode,
                               .session_generation = reg.SessionGeneration,
                               .authorization_epoch = reg.AuthorizationEpoch,
                               .token = reg.Token,
                               .expires_at = reg.ExpiresAt,
                               .state_directory = *state_dir,
                               .resource_endpoint = *resource_endpoint};
  auto boot_json = json::Encode(boot);
  if (!boot_json) {
    pctx.Cancel();
    return std::unexpected(boot_json.error());
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    pctx.Cancel();
    return base::Fail(std::error_code(errno, std::generic_category()).message());
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    pctx.Cancel();
    return base::Fail(std::error_code(e, std::generic_category()).message());
  }
  // Ours until the writer task takes it; closed on every way out before that.
  struct StdinEnd {
    int fd;
    ~StdinEnd() {
      if (fd >= 0) ::close(fd);
    }
  } stdin_end{in_pipe[1]};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::ProcessOptions opts;
  opts.program = path;
  opts.env = ManagedAdapterEnvironment();
  opts.dir = fs::path(path).parent_path().string();
  opts.stdin_fd = in_pipe[0];
  opts.stdout_fd = out_pipe[1];
  opts.stderr_fd = devnull;
  opts.kill_grace = std::chrono::milliseconds(500);
  auto proc = base::Process::Start(opts);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (!proc) {
    ::close(out_pipe[0]);
    pctx.Cancel();
    return base::Fail(kErrProcessStartFailed);
  }

  // The waiter: reaps the process and ends everything tied to it.
  const base::Context ended = base::Context::WithCancel(base::Context::Background());
  auto child = std::make_shared<base::Process>(std::move(*proc));
  const std::string token = reg.Token;
  auto exited_itself = std::make_shared<std::atomic<bool>>(false);
  bool waiting =
      s_.tasks().Start([this, child, pctx, ended, key, token, exited_itself](const base::Context&) {
        auto r = child->Wait(pctx);
        if (r && !r->ended_by) exited_itself->store(true);
        pctx.Cancel();
        if (auto lease = findLease(key); lease && lease->reg.Token == token) lease->ctx.Cancel();
        ended.Cancel();
      });
  auto slot = std::make_shared<ReadinessLine>();
  const int out_fd = out_pipe[0];
  bool reading =
      waiting && s_.tasks().Start([out_fd, slot](const base::Context&) { ReadStdout(out_fd, slot); });
  if (!reading) {
    pctx.Cancel();
    ::close(out_fd);
    if (!waiting) child.reset();  // kills the group and reaps it here
    return base::Fail(base::kContextCanceled);
  }

  const base::Context window = base::Context::WithTimeout(pctx, timings_.startup_window);
  struct WindowEnd {
    base::Context c;
    ~WindowEnd() { c.Cancel(); }
  } window_end{window};
  auto pending = std::make_shared<Lease>(Lease{reg, window});
  {
    std::lock_guard lock(mu_);
    if (revoked_) {
      pctx.Cancel();
      return base::Fail(kErrAuthorizationRevoked);
    }
    std::unique_lock maps(maps_mu_);
    if (!pending_.emplace(key, pending).second) {
      pctx.Cancel();
      return base::Fail(kErrRegistrationConflict);
    }
  }
  struct PendingEnd {
    ApplicationAdapterHost* host;
    std::string key;
    std::shared_ptr<Lease> lease;
    ~PendingEnd() {
      std::unique_lock maps(host->maps_mu_);
      if (auto it = host->pending_.find(key); it != host->pending_.end() && it->second == lease)
        host->pending_.erase(it);
    }
  } pending_end{this, key, pending};
  auto fail = [&](std::string_view code) {
    pctx.Cancel();
    return base::Status(base::Fail(code));
  };

  auto boot_write = std::make_shared<BootstrapWrite>();
  {
    const int in_fd = std::exchange(stdin_end.fd, -1);
    std::string record = *boot_json + "\n";
    if (!s_.tasks().Start([in_fd, record = std::move(record), pctx, boot_write](const base::Context&) {
          WriteBootstrap(in_fd, record, pctx, boot_write);
        })) {
      ::close(in_fd);
      return fail(base::kContextCanceled);
    }
  }
  // A write that has reported decides, even when the window ended with it; one that was
  // still waiting for room when the process context ended was not written in time.
  (void)waitEither(window, boot_write->written);
  if (!boot_write->written.Done()) return fail(kErrBootstrapTimeout);
  {
    std::lock_guard lock(boot_write->mu);
    if (!boot_write->status) {
      const base::Status ended = pctx.Err();
      const bool in_time = ended || boot_write->status.error().text() != ended.error().text();
      return fail(in_time ? kErrBootstrapFailed : kErrBootstrapTimeout);
    }
  }

  if (!waitEither(window, slot->arrived)) return fail(kErrReadinessTimeout);
  ManagedAdapterReady ready;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->line) return fail(kErrReadinessInvalid);
    auto decoded = json::Decode<ManagedAdapterReady>(*slot->line);
    if (!decoded) return fail(kErrReadinessInvalid);
    ready = std::move(*decoded);
  }
  if (!ValidManagedAdapterReady(version, ready, reg)) return fail(kErrReadinessInvalid);
  if (!EndpointAcceptable(ready.endpoint)) return fail(kErrEndpointInvalid);

  base::http::ClientRequest probe{.method = "GET", .url = ready.endpoint + "/healthz"};
  probe.headers.Add("Authorization", "Bearer " + reg.Token);
  auto health = callLocalPeer(window, std::move(probe), kMaxReadinessLine);
  if (!health) {
    if (health.error().text().starts_with(base::http::kErrTooLarge)) return fail(kErrHealthInvalid);
    return fail(kErrHealthUnavailable);
  }
  auto answered = json::Decode<ManagedAdapterReady>(health->body, {.read = {.first_value_only = true}});
  if (!answered || health->status != 200 || !ValidManagedAdapterReady(version, *answered, reg) ||
      answered->endpoint != ready.endpoint || answered->supported_tools != ready.supported_tools) {
    return fail(kErrHealthInvalid);
  }
  if (pctx.Done()) return fail(kErrProcessExited);
  reg.Endpoint = ready.endpoint + std::string(kAdapterInvokePath);

  auto rec = std::make_shared<ManagedProcess>();
  rec->registration = reg;
  rec->path = path;
  rec->version = version;
  rec->asset_code = asset_code;
  rec->ready = std::move(ready);
  rec->ctx = pctx;
  rec->ended = ended;
  rec->exited_itself = exited_itself;
  const std::string process_key = ProcessKey(reg.ApplicationID, reg.AdapterID);
  {
    std::unique_lock maps(maps_mu_);
    auto [it, inserted] = processes_.emplace(process_key, rec);
    if (!inserted) {
      if (replace_token.empty() || it->second->registration.Token != replace_token ||
          !it->second->ended.Done()) {
        return fail(kErrRegistrationConflict);
      }
      it->second = rec;
    }
  }
  if (auto st = registerLease(reg, replace_token); !st) {
    {
      std::unique_lock maps(maps_mu_);
      if (auto it = processes_.find(process_key); it != processes_.end() && it->second == rec)
        processes_.erase(it);
    }
    pctx.Cancel();
    return st;
  }
  std::shared_ptr<Lease> lease = findLease(key);
  std::lock_guard lock(rec->mu);
  if (lease) {
    rec->ties.push_back(lease->ctx.OnDone([pctx] { pctx.Cancel(); }));
    rec->ties.push_back(pctx.OnDone([l = lease->ctx] { l.Cancel(); }));
  }
  return base::Ok();
}

base::Status ApplicationAdapterHost::registerManagedApplicationAdapterTool(
    const capabilityrouter::ExecutionPlan& plan, const tool::ToolDispatch& d) {
  const ProcessDeclaration given = ReadDeclaration(plan);
  std::shared_ptr<ManagedProcess> rec;
  {
    std::shared_lock maps(maps_mu_);
    auto it = processes_.find(ProcessKey(plan.application_id, given.ref));
    if (it == processes_.end()) return base::Fail(kErrNotReady);
    rec = it->second;
  }
  if (rec->ctx.Done()) return base::Fail(managedEndOutcome(rec->registration, kErrAuthorizationExpired));
  std::lock_guard lock(rec->mu);
  if (rec->ctx.Done()) return base::Fail(managedEndOutcome(rec->registration, kErrAuthorizationExpired));
  bool supported = false;
  for (const std::string& t : rec->ready.supported_tools) supported = supported || t == d.tool_name;
  if (!supported) return base::Fail(kErrToolNotSupported);
  const std::string key = adapterLeaseKey(plan.application_id, given.ref, d.tool_name);
  std::string replace_token;
  if (auto existing = findLease(key)) {
    if (existing->reg.Token == rec->registration.Token) return base::Ok();
    // The ended lease of an earlier process of this adapter is taken over.
    replace_token = existing->reg.Token;
  }
  if (!skills_) return base::Fail(kErrRuntimeRequired);
  auto resolved = resolvePlan(plan.application_id, plan.capability_code);
  if (!resolved) return std::unexpected(resolved.error());
  const ProcessDeclaration decl = ReadDeclaration(*resolved);
  if (decl.ref != given.ref || resolved->provider.provider_id != plan.provider.provider_id ||
      skillCodeFromAdapter(resolved->adapter_ref) != d.tool_name) {
    return base::Fail(kErrPolicyMismatch);
  }
  if (decl.asset_code != rec->asset_code || decl.version != rec->version)
    return base::Fail(kErrProcessAssetMismatch);
  auto identity = skillruntime::ApplicationAdapterSessionIdentity(
      *skills_, d.enterprise_code, d.user_id, d.instance_code, d.session_generation, d.authorization_epoch);
  if (!identity) return std::unexpected(identity.error());
  skill::Dispatch sd = *identity;
  sd.tool_name = d.tool_name;
  sd.permission_action = d.permission_action;
  sd.arguments = d.arguments;
  sd.requires_confirmation = d.requires_confirmation;
  sd.confirmed = d.confirmed;
  sd.side_effect_level = d.side_effect_level;
  auto asset = skillruntime::ResolveApplicationAdapterAsset(*skills_, decl.asset_code, plan.application_id,
                                                            decl.ref, decl.version, sd);
  if (!asset) return std::unexpected(asset.error());
  if (asset->path != rec->path) return base::Fail(kErrProcessAssetMismatch);
  if (identity->session_generation != rec->registration.SessionGeneration ||
      identity->authorization_epoch != rec->registration.AuthorizationEpoch) {
    return base::Fail(kErrIdentityInvalid);
  }
  LocalApplicationAdapterRegistration reg = rec->registration;
  reg.ToolName = d.tool_name;
  reg.CapabilityCode = resolved->capability_code;
  reg.ProviderID = resolved->provider.provider_id;
  if (asset->authorization_expiry.Before(reg.ExpiresAt)) reg.ExpiresAt = asset->authorization_expiry;
  if (auto st = registerLease(reg, replace_token); !st) return st;
  if (auto lease = findLease(key)) rec->ties.push_back(rec->ctx.OnDone([l = lease->ctx] { l.Cancel(); }));
  return base::Ok();
}

}  // namespace veskcore::adapter
