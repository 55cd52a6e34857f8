#include "veskcore/internal/worker/worker_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/clock.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/worker/shared_compute_executor.h"
#include "veskcore/internal/worker/shared_compute_resource_probe.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::worker {

namespace json = base::json;

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr auto kOfflinePresenceLimit = std::chrono::seconds(5);
constexpr auto kCredentialExchangeLimit = std::chrono::seconds(15);
constexpr auto kPresenceProbeLimit = std::chrono::seconds(5);

struct CredentialData {
  std::string broker_addr, client_id, username, password, tls_server_name, command_topic, result_prefix,
      shared_compute_signing_public_key;
  bool tls = false;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CredentialData;
    return j::Fields(j::Field("broker_addr", &R::broker_addr), j::Field("client_id", &R::client_id),
                     j::Field("username", &R::username), j::Field("password", &R::password),
                     j::Field("tls", &R::tls), j::Field("tls_server_name", &R::tls_server_name),
                     j::Field("command_topic", &R::command_topic),
                     j::Field("result_prefix", &R::result_prefix),
                     j::Field("shared_compute_signing_public_key", &R::shared_compute_signing_public_key));
  }
};

struct MQTTCredentialReply {
  json::Value code;
  std::string msg;
  CredentialData data;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = MQTTCredentialReply;
    return j::Fields(j::Field("code", &R::code), j::Field("msg", &R::msg), j::Field("data", &R::data));
  }
};

std::string reasonPhrase(int status) {
  static const std::map<int, std::string> kPhrases = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::string() : it->second;
}

// Scheme and host of an absolute URL; nullopt when it has neither.
struct URLParts {
  std::string scheme, host;
};
std::optional<URLParts> splitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p{base::ToLowerASCII(url.substr(0, sep)), {}};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  p.host = hostOfAddr(rest);
  if (p.host.empty()) return std::nullopt;
  return p;
}

// Deadline-like transport failures of the HTTP client count as the context's deadline.
base::Error exchangeCause(const base::Error& err) {
  if (err.Is(base::http::kErrTimeout)) return base::Error(std::string(base::kContextDeadlineExceeded));
  return err;
}

// Ids of commands already run, the last kProcessedRunIDLimit of the process for each
// runtime directory, kept in a small file there so that a redelivery after a restart is
// recognised too. The file takes one id a line, appended; it is rewritten with the ids
// kept in memory once it holds twice as many, so a command costs one small write.
// Commands still running count as run: a worker that replaces another resumes its broker
// session and is handed the command the old one has not acknowledged yet.
class ProcessedRuns {
 public:
  static ProcessedRuns& Get() {
    static ProcessedRuns* runs = new ProcessedRuns();
    return *runs;
  }

  // False when the command has run or is running; else it is running from now on.
  bool Begin(const std::string& dir, const std::string& id) {
    std::lock_guard lock(mu_);
    Entry& e = load(dir);
    if (e.ids.contains(id)) return false;
    return e.running.insert(id).second;
  }

  void Finish(const std::string& dir, const std::string& id) {
    std::lock_guard lock(mu_);
    Entry& e = load(dir);
    e.running.erase(id);
    if (!e.ids.insert(id).second) return;
    e.order.push_back(id);
    while (e.order.size() > kProcessedRunIDLimit) {
      e.ids.erase(e.order.front());
      e.order.pop_front();
    }
    // Ids are only ever local_run_id texts; one with a line break cannot be kept a line.
    if (dir.empty() || id.find_first_of("\r\n") != std::string::npos) return;
    const std::filesystem::path path = filePath(dir);
    base::Status st = base::Ok();
    if (++e.lines > 2 * kProcessedRunIDLimit) {
      std::string text;
      for (const auto& one : e.order) text += one + "\n";
      st = base::MakeDirs(path.parent_path());
      if (st) st = atomicfile::WriteFile(path, text);
      e.lines = e.order.size();
    } else {
      st = base::MakeDirs(path.parent_path());
      if (st) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
          st = base::Fail(base::Error::FromErrno(errno));
        } else {
          st = base::WriteAll(fd, id + "\n");
          ::close(fd);
        }
      }
    }
    if (!st) base::Log("worker: processed command ids not saved: ", st.error());
  }

 private:
  struct Entry {
    std::unordered_set<std::string> ids;
    std::deque<std::string> order;
    std::unordered_set<std::string> running;  // begun, not finished; never in the file
    size_t lines = 0;                         // in the file
  };

  static std::filesystem::path filePath(const std::string& dir) {
    return std::filesystem::path(dir) / "data" / "worker" / "processed_commands.txt";
  }

  Entry& load(const std::string& dir) {
    auto [it, fresh] = entries_.try_emplace(dir);
    Entry& e = it->second;
    if (!fresh || dir.empty()) return e;
    auto text = base::ReadFile(filePath(dir).string());
    if (!text) return e;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) break;  // a line cut short by a crash is dropped
      std::string id = text->substr(start, nl - start);
      start = nl + 1;
      ++e.lines;
      if (!id.empty() && e.ids.insert(id).second) e.order.push_back(std::move(id));
    }
    while (e.order.size() > kProcessedRunIDLimit) {
      e.ids.erase(e.order.front());
      e.order.pop_front();
    }
    return e;
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

std::string runtimeDirOf(const Worker& w) {
  auto* rec = dynamic_cast<failureRecorder*>(w.executor.get());
  return rec ? rec->runtimeDir() : std::string();
}

// A message the loop will not run: kept by the executor's failure log when it has one,
// else one log line, and acknowledged so that the broker stops delivering it.
void recordRefused(Worker& w, const base::Context& ctx, const Command& cmd, const Result& res) {
  auto* rec = dynamic_cast<failureRecorder*>(w.executor.get());
  if (rec && !rec->runtimeDir().empty()) {
    if (auto st = rec->RecordControlFailure(ctx, cmd, res); st) return;
  }
  base::Log("worker: command not run: local_run_id=", res.LocalRunID, " skill=", cmd.SkillName,
            " error=", res.ErrorCode, ":", res.ErrorMessage);
}

bool identityMismatch(const Config& cfg, const Command& cmd) {
  const std::string ent = base::TrimSpace(cfg.EnterpriseCode);
  const std::string inst = base::TrimSpace(cfg.DesktopInstanceCode);
  auto differs = [](std::string_view given, const std::string& own) {
    std::string g = base::TrimSpace(given);
    return !g.empty() && g != own;
  };
  if (differs(cmd.EnterpriseCode, ent)) return true;
  if (cmd.Dispatch &&
      (differs(cmd.Dispatch->enterprise_code, ent) || differs(cmd.Dispatch->instance_code, inst))) {
    return true;
  }
  return false;
}

bool isContextLike(const base::Error& err) { return base::IsContextError(err); }

}  // namespace

std::string firstNonEmpty(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string t = base::TrimSpace(c);
    if (!t.empty()) return t;
  }
  return {};
}

std::string hostOfAddr(std::string_view addr) {
  std::string_view a = addr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::string(a);
    return std::string(a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

base::Result<std::shared_ptr<Worker>> New(std::shared_ptr<Session> session,
                                          std::shared_ptr<Executor> executor, Config cfg) {
  for (std::string* f : {&cfg.EnterpriseCode, &cfg.DesktopInstanceCode, &cfg.ClientID, &cfg.MQTTUsername,
                         &cfg.MQTTTLSServerName, &cfg.MQTTCAFile, &cfg.MQTTCredentialURL,
                         &cfg.CoreCredentialToken, &cfg.CommandTopic, &cfg.ResultPrefix}) {
    *f = base::TrimSpace(*f);
  }
  std::vector<std::string> caps;
  std::set<std::string> seen;
  for (const auto& entry : cfg.Capabilities) {
    for (size_t start = 0; start <= entry.size();) {
      size_t comma = entry.find(',', start);
      if (comma == std::string::npos) comma = entry.size();
      std::string p = base::TrimSpace(std::string_view(entry).substr(start, comma - start));
      start = comma + 1;
      if (p.empty() || !seen.insert(p).second) continue;
      caps.push_back(std::move(p));
    }
  }
  cfg.Capabilities = std::move(caps);
  if (cfg.EnterpriseCode.empty() && !cfg.ServiceWorker) return base::Fail(kErrEnterpriseCodeRequired);
  if (cfg.DesktopInstanceCode.empty()) return base::Fail(kErrDesktopInstanceCodeRequired);
  if (cfg.ClientID.empty()) cfg.ClientID = std::string(kClientIDPrefix) + cfg.DesktopInstanceCode;
  if (cfg.CommandTopic.empty()) cfg.CommandTopic = defaultCommandTopic(cfg);
  if (cfg.ResultPrefix.empty()) cfg.ResultPrefix = defaultResultPrefix(cfg);
  if (cfg.HeartbeatInterval <= std::chrono::nanoseconds::zero())
    cfg.HeartbeatInterval = std::chrono::seconds(30);
  if (cfg.ReconnectInterval <= std::chrono::nanoseconds::zero())
    cfg.ReconnectInterval = std::chrono::seconds(3);
  if (!session) return base::Fail(kErrSessionRequired);
  if (!executor) return base::Fail(kErrExecutorRequired);
  auto w = std::make_shared<Worker>();
  w->cfg = std::move(cfg);
  w->session = std::move(session);
  w->executor = std::move(executor);
  if (w->cfg.SharedComputeEnabled) {
    auto shared =
        NewSharedComputeExecutor(w->executor, {.InstanceCode = w->cfg.DesktopInstanceCode,
                                               .CoreCredentialToken = w->cfg.CoreCredentialToken,
                                               .VeskCloudBaseURL = w->cfg.VeskCloudBaseURL,
                                               .RuntimeDir = w->cfg.SharedComputeRuntimeDir,
                                               .SigningPublicKey = w->cfg.SharedComputeSigningPublicKey,
                                               .Policy = w->cfg.SharedComputePolicy});
    if (!shared) return std::unexpected(shared.error());
    w->shared = std::move(*shared);
    w->cfg.SharedComputeEncryptionKeyID = w->shared->KeyID();
    w->cfg.SharedComputeEncryptionPublicKey = w->shared->PublicKey();
  }
  return w;
}

base::Status refreshMQTTCredential(Worker& w, const base::Context& ctx) {
  Config& cfg = w.cfg;
  if (cfg.MQTTCredentialURL.empty()) return base::Ok();
  if (cfg.CoreCredentialToken.empty()) return base::Fail(kErrCoreCredentialRequired);
  auto parts = splitURL(cfg.MQTTCredentialURL);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return base::Fail(kErrCredentialRequestBuildFailed, base::Error(std::string(base::http::kErrUrlInvalid)));
  }
  // The bearer token goes only to a service that proves who it is, or to this machine.
  if (parts->scheme != "https" && !isLoopbackIP(parts->host) && parts->host != "localhost") {
    return base::Fail(kErrCredentialURLInsecure);
  }
  static const base::http::Client client({.timeout = kCredentialExchangeLimit, .follow_redirects = false});
  base::http::ClientRequest rq;
  rq.method = "POST";
  rq.url = cfg.MQTTCredentialURL;
  rq.headers.Add("Authorization", "Bearer " + cfg.CoreCredentialToken);
  rq.headers.Add("Accept", "application/json");
  rq.follow_redirects = false;
  std::string body;
  bool answered = false;
  rq.on_headers = [&](int, const base::http::Headers&) {
    answered = true;
    return base::Ok();
  };
  rq.body_sink = [&](std::string_view bytes) {
    if (body.size() < kCredentialReplyLimit) {
      body.append(bytes.substr(0, std::min(bytes.size(), kCredentialReplyLimit - body.size())));
    }
    return base::Ok();
  };
  auto rs = client.Do(ctx, rq);
  if (!rs) {
    if (answered) return base::Fail(kErrCredentialResponseReadFailed, exchangeCause(rs.error()));
    return base::Fail(kErrCredentialRequestFailed, exchangeCause(rs.error()));
  }
  MQTTCredentialReply reply;
  if (auto st = json::DecodeInto(body, reply); !st) return base::Fail(kErrCredentialResponseInvalid);
  if (rs->status != 200) {
    std::string msg = base::TrimSpace(reply.msg);
    if (msg.empty()) msg = reasonPhrase(rs->status);
    return base::Fail(std::string(kErrCredentialExchangeRejected) + ":" + std::to_string(rs->status) + ":" +
                      msg);
  }
  const CredentialData& d = reply.data;
  if (base::IsBlank(d.broker_addr) || base::IsBlank(d.username) || d.password.empty()) {
    return base::Fail(kErrCredentialResponseIncomplete);
  }
  const bool hadTLS = cfg.MQTTTLS;
  cfg.BrokerAddr = base::TrimSpace(d.broker_addr);
  cfg.ClientID = base::TrimSpace(d.client_id);
  cfg.MQTTUsername = base::TrimSpace(d.username);
  cfg.MQTTTLSServerName = base::TrimSpace(d.tls_server_name);
  cfg.CommandTopic = base::TrimSpace(d.command_topic);
  cfg.ResultPrefix = base::TrimSpace(d.result_prefix);
  cfg.SharedComputeSigningPublicKey = base::TrimSpace(d.shared_compute_signing_public_key);
  cfg.MQTTPassword = d.password;
  // A reply cannot take away TLS the desktop asked for, except towards this machine.
  cfg.MQTTTLS = d.tls || (hadTLS && !isLoopbackIP(hostOfAddr(cfg.BrokerAddr)));
  if (w.shared) return w.shared->SetSigningPublicKey(cfg.SharedComputeSigningPublicKey);
  return base::Ok();
}

base::Status publishPresence(Worker& w, const base::Context& ctx, std::string_view status) {
  if (w.cfg.SharedComputeEnabled && status == kPresenceOnline) {
    auto limited = base::Context::WithTimeout(ctx, kPresenceProbeLimit);
    if (auto snap = probeSharedComputeResources(limited, w.cfg.SharedComputeResources)) {
      w.cfg.SharedComputeResources = std::move(*snap);
    }
  }
  auto payload = presencePayload(w.cfg, status, base::Timestamp::Now(base::RealClock()));
  if (!payload) return std::unexpected(payload.error());
  const std::string topic = presenceTopic(w.cfg);
  if (auto* rp = dynamic_cast<retainedPublisher*>(w.session.get())) {
    return rp->PublishRetained(ctx, topic, *payload);
  }
  return w.session->Publish(ctx, topic, *payload);
}

base::Result<ExecutionOutcome> execute(Worker& w, const base::Context& ctx, const Command& cmd) {
  if (cmd.SharedComputeDispatch) {
    if (!w.shared) return base::Fail(kErrSharedComputeRuntimeNotEnabled);
    return w.shared->Execute(ctx, cmd);
  }
  if (auto* re = dynamic_cast<ResultExecutor*>(w.executor.get())) return re->ExecuteResult(ctx, cmd);
  auto out = w.executor->Execute(ctx, cmd);
  if (!out) return std::unexpected(out.error());
  return ExecutionOutcome{.Status = "success", .Output = std::move(*out)};
}

base::Status handleMessage(Worker& w, const base::Context& ctx, const Message& msg) {
  Command cmd;
  Result res;
  res.CompletedAt = base::Timestamp::Now(base::RealClock()).Local();
  if (msg.TooLarge) {
    // Never held, so never run; like an undecodable command it is kept and acknowledged,
    // or the broker would deliver it again at every reconnect.
    res.Status = "failed";
    res.ErrorCode = std::string(kMQTTPacketTooLarge);
    res.ErrorMessage =
        std::string(kMQTTPacketTooLarge) + ": command on " + msg.Topic + " over the receive limit";
    recordRefused(w, ctx, cmd, res);
    return base::Ok();
  }
  if (base::IsBlank(msg.Payload)) return base::Ok();
  if (auto st = json::DecodeInto(msg.Payload, cmd); !st) {
    // Undecodable: it would come back at every reconnect, so it is kept and acknowledged.
    res.Status = "failed";
    res.ErrorCode = "local_command_invalid";
    res.ErrorMessage = st.error().text();
    recordRefused(w, ctx, cmd, res);
    return base::Ok();
  }
  res.LocalRunID = cmd.LocalRunID;
  res.TaskID = cmd.TaskID;
  res.DispatchID = cmd.DispatchID;
  res.InvocationID = cmd.InvocationID;
  if (cmd.LocalRunID.empty()) {
    res.Status = "failed";
    res.ErrorCode = std::string(kErrLocalRunIDRequired);
    res.ErrorMessage = std::string(kErrLocalRunIDRequired);
    recordRefused(w, ctx, cmd, res);
    return base::Ok();
  }
  if (identityMismatch(w.cfg, cmd)) {
    res.Status = "failed";
    res.ErrorCode = std::string(kErrLocalCommandIdentityMismatch);
    res.ErrorMessage = std::string(kErrLocalCommandIdentityMismatch);
    recordRefused(w, ctx, cmd, res);
    return base::Ok();
  }
  const std::string dir = runtimeDirOf(w);
  ProcessedRuns& runs = ProcessedRuns::Get();
  // A redelivery: the first delivery ran, or still runs, and its result goes its own way.
  if (!runs.Begin(dir, cmd.LocalRunID)) return base::Ok();

  auto out = execute(w, ctx, cmd);
  runs.Finish(dir, cmd.LocalRunID);
  if (!out) {
    res.Status = "failed";
    res.ErrorCode = std::string(kErrLocalCommandFailed);
    res.ErrorMessage = out.error().text();
  } else {
    res.Status = base::TrimSpace(out->Status);
    if (res.Status.empty()) res.Status = "success";
    res.Output = out->Output.value_or(json::Object{});
    res.ErrorCode = out->ErrorCode;
    res.ErrorMessage = out->ErrorMessage;
  }
  if (cmd.SharedComputeDispatch) return base::Ok();
  if (isWorkflowSnapshotSyncCommand(cmd) || isAuthorizationProjectionRefreshCommand(cmd)) {
    if (res.Status == "success") return base::Ok();
    if (!base::IsBlank(res.ErrorCode) && !base::IsBlank(res.ErrorMessage)) {
      return base::Fail(res.ErrorCode + ":" + res.ErrorMessage);
    }
    return base::Fail(
        firstNonEmpty({res.ErrorCode, res.ErrorMessage, std::string(kErrWorkflowSnapshotSyncFailed)}));
  }
  if (cmd.Dispatch && !base::IsBlank(cmd.Dispatch->result_callback.path)) return base::Ok();
  if (w.cfg.EnableLegacyMQTTUplink) {
    auto text = json::Encode(res);
    if (!text) return std::unexpected(text.error());
    return w.session->Publish(ctx, w.cfg.ResultPrefix + cmd.LocalRunID, *text);
  }
  return base::Fail(kErrHTTPSResultCallbackRequired);
}

namespace {

// What the attempt's loop waits for: a received message (or its error), a failed ping,
// the end of the context.
struct AttemptEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Message>> received;
  std::optional<base::Error> pingFailed;
  bool done = false;
};

// The session's side of one attempt: the receive task and the keep-alive task, both
// ended and joined by Stop (after the session is closed).
class AttemptTasks {
 public:
  AttemptTasks(Worker& w, const base::Context& ctx, AttemptEvents& ev)
      : w_(w), ev_(ev), stop_(base::Context::WithCancel(ctx)) {}
  ~AttemptTasks() { Stop(); }

  // One Receive at a time, on a task that lives as long as the attempt: each call asks
  // for the next message once the previous one has been handled.
  void StartReceive() {
    {
      std::lock_guard lock(ev_.mu);
      ++wanted_;
    }
    ev_.cv.notify_all();
    if (receiver_.joinable()) return;
    receiver_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(ev_.mu);
          ev_.cv.wait(lock, [&] { return wanted_ > 0 || stopping_; });
          if (stopping_) return;
          --wanted_;
        }
        auto got = w_.session->Receive(stop_);
        const bool failed = !got;
        {
          std::lock_guard lock(ev_.mu);
          ev_.received = std::move(got);
        }
        ev_.cv.notify_all();
        if (failed) return;
      }
    });
  }

  // PINGREQ on a task of its own, so that a long command does not silence the client.
  void StartKeepAlive() {
    auto* pinger = dynamic_cast<sessionPinger*>(w_.session.get());
    if (!pinger) return;
    keepAlive_ = std::thread([this, pinger] {
      while (!stop_.WaitFor(kKeepAliveInterval)) {
        if (auto st = pinger->Ping(stop_); !st) {
          std::lock_guard lock(ev_.mu);
          ev_.pingFailed = st.error();
          ev_.cv.notify_all();
          return;
        }
      }
    });
  }

  void Stop() {
    stop_.Cancel();
    {
      std::lock_guard lock(ev_.mu);
      stopping_ = true;
    }
    ev_.cv.notify_all();
    if (keepAlive_.joinable()) keepAlive_.join();
    if (receiver_.joinable()) receiver_.join();
  }

 private:
  Worker& w_;
  AttemptEvents& ev_;
  base::Context stop_;
  std::thread receiver_;
  std::thread keepAlive_;
  int wanted_ = 0;         // guarded by ev_.mu
  bool stopping_ = false;  // guarded by ev_.mu
};

}  // namespace

base::Status Run(Worker& w, const base::Context& ctx) {
  if (auto st = refreshMQTTCredential(w, ctx); !st) return st;
  if (auto st = w.session->Connect(ctx, w.cfg); !st) return st;

  AttemptEvents ev;
  auto onDone = ctx.OnDone([&ev] {
    std::lock_guard lock(ev.mu);
    ev.done = true;
    ev.cv.notify_all();
  });
  AttemptTasks tasks(w, ctx, ev);
  // Every way out after the connection: the retained "offline" first, since the
  // DISCONNECT makes the broker drop the will, then the session closed and the tasks ended.
  auto finish = [&](base::Error err) -> base::Status {
    auto limited = base::Context::WithTimeout(base::Context::Background(), kOfflinePresenceLimit);
    (void)publishPresence(w, limited, kPresenceOffline);
    (void)w.session->Close();
    tasks.Stop();
    return base::Fail(std::move(err));
  };

  if (auto st = w.session->Subscribe(ctx, w.cfg.CommandTopic); !st) return finish(st.error());
  if (w.cfg.ConnectionState) w.cfg.ConnectionState("online", nullptr);
  if (auto st = publishPresence(w, ctx, kPresenceOnline); !st) return finish(st.error());

  tasks.StartKeepAlive();
  tasks.StartReceive();
  auto nextHeartbeat = std::chrono::steady_clock::now() + w.cfg.HeartbeatInterval;
  auto* acker = dynamic_cast<messageAcker*>(w.session.get());
  for (;;) {
    std::optional<base::Result<Message>> got;
    std::optional<base::Error> pingFailed;
    bool heartbeat = false;
    {
      std::unique_lock lock(ev.mu);
      ev.cv.wait_until(lock, nextHeartbeat, [&] { return ev.done || ev.received || ev.pingFailed; });
      if (ev.done) break;
      if (ev.pingFailed) {
        pingFailed = std::move(ev.pingFailed);
      } else if (ev.received) {
        got = std::move(ev.received);
        ev.received.reset();
      } else {
        heartbeat = std::chrono::steady_clock::now() >= nextHeartbeat;
      }
    }
    if (pingFailed) return finish(std::move(*pingFailed));
    if (heartbeat) {
      // Ticks that came while a command ran are not made up for.
      nextHeartbeat = std::chrono::steady_clock::now() + w.cfg.HeartbeatInterval;
      if (auto st = publishPresence(w, ctx, kPresenceOnline); !st) return finish(st.error());
      continue;
    }
    if (!got) continue;
    if (!*got) return finish(got->error());
    if (auto st = handleMessage(w, ctx, **got); !st) return finish(st.error());
    if (acker) {
      if (auto st = acker->Ack(ctx, **got); !st) return finish(st.error());
    }
    tasks.StartReceive();
  }
  auto err = ctx.Err();
  return finish(err ? base::Error(std::string(base::kContextCanceled)) : err.error());
}

base::Status RunForever(Worker& w, const base::Context& ctx) {
  for (;;) {
    if (w.cfg.ConnectionState) w.cfg.ConnectionState("connecting", nullptr);
    auto st = Run(w, ctx);
    base::Error err = st ? base::Error(std::string(base::kContextCanceled)) : st.error();
    if (isContextLike(err)) {
      if (w.cfg.ConnectionState) w.cfg.ConnectionState("offline", nullptr);
      return base::Fail(std::move(err));
    }
    if (w.cfg.ConnectionState) w.cfg.ConnectionState("reconnecting", &err);
    if (ctx.WaitFor(w.cfg.ReconnectInterval)) {
      auto cerr = ctx.Err();
      return base::Fail(cerr ? base::Error(std::string(base::kContextCanceled)) : cerr.error());
    }
  }
}

}  // namespace veskcore::worker
