/*
 * Serves the worker status and connect routes and passes other requests to the wrapped route
 * table. A connect request is checked, decoded and turned into a worker configuration; the worker
 * then runs on its own thread and reports back through setState. Each start takes a new generation
 * number, by which late reports of a replaced worker are told apart from current ones. mu_ covers
 * the state, the cancel function and the fallback, while tasksMu_ covers the thread list. Worker
 * threads need mu_ to report, so they must not be joined while it is held.
 */
#include "veskcore/internal/runtimehost/host.h"

#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"
#include "veskcore/internal/worker/mqtt_session.h"
#include "veskcore/internal/worker/shared_compute_executor.h"
#include "veskcore/internal/worker/worker_loop.h"

namespace veskcore::runtimehost {

namespace json = base::json;
namespace http = base::http;

namespace {

std::string nowLocal() {
  auto text = base::Timestamp::Now(base::RealClock()).Local().FormatRFC3339Nano();
  // A time that cannot be formatted gives an empty string, so a state update never fails because
  // of its time stamp.
  return text ? std::move(*text) : std::string();
}

void answerError(http::Response& rs, int status, std::string_view msg) {
  writeJSON(rs, status, adapter::Envelope(status, msg));
}

// "application/json", with or without parameters, in any case.
bool isJSONContentType(std::string_view value) {
  // "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
  // "application/json". Without a semicolon, find gives npos and substr keeps the whole value.
  std::string media = base::ToLowerASCII(base::TrimSpace(value.substr(0, value.find(';'))));
  return media == "application/json";
}

// No Origin (a program, not a page), or a page served from this machine itself.
bool originAllowed(const http::Request& rq) {
  // A header that is present but empty is not the same as none: it still has to pass the loopback
  // check.
  return !rq.headers.Has("Origin") || base::IsLoopbackOrigin(rq.headers.Get("Origin"));
}

}  // namespace

bool requestFromLoopback(const http::Request& rq) {
  std::string addr = base::TrimSpace(rq.remote_address);
  std::string host = addr;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // Brackets are removed only when the address ends there or a port follows; in other cases the
    // text is tested as it stands.
    if (close != std::string::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      host = addr.substr(1, close - 1);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos && addr.find(':') == colon) {
    host = addr.substr(0, colon);
  }
  return worker::isLoopbackIP(host);
}

void writeJSON(http::Response& rs, int status, const json::Value& payload) {
  adapter::writeJSON(rs, status, payload);
}

Host::Host(const std::shared_ptr<adapter::Server>& adapter, adapter::Config cfg, json::Object state)
    : adapter_(adapter), adapterCfg_(std::move(cfg)), state_(std::move(state)) {}

// Close has to come first, as it cancels the current worker whose thread is joined below. It also
// releases mu_ before the joins, which the ending tasks need for their last state report.
Host::~Host() {
  Close();
  std::lock_guard lock(tasksMu_);
  for (auto& t : tasks_) {
    // The last owner may be a worker task itself; it cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // A std::thread destroyed while still joinable ends the process, so the thread that cannot
      // be joined here must be detached.
      t.thread.detach();
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// The host must already be owned by a shared_ptr, or shared_from_this throws. The returned handler
// keeps the host alive for as long as it exists, and a further call replaces the earlier route
// table.
http::Handler Host::Wrap(http::Handler route_table) {
  std::lock_guard lock(mu_);
  fallback_ = std::make_shared<const http::Handler>(std::move(route_table));
  return [self = shared_from_this()](http::Request& rq, http::Response& rs) { self->ServeHTTP(rq, rs); };
}

void Host::ServeHTTP(http::Request& rq, http::Response& rs) {
  if (rq.path == adapter::kWorkerStatusPath) return handleStatus(rq, rs);
  if (rq.path == adapter::kWorkerConnectPath) return handleConnect(rq, rs);
  std::shared_ptr<const http::Handler> fallback;
  {
    // The pointer is copied under the lock and the handler runs outside it. A slow route therefore
    // does not hold up state reports, and a Close during the call cannot destroy the table in use.
    std::lock_guard lock(mu_);
    fallback = fallback_;
  }
  if (fallback && *fallback) return (*fallback)(rq, rs);
  adapter::writeNotFound(rs);
}

// While the server lives, it decides. Once it is gone, the token in the host's own copy of the
// configuration is used, so the worker routes can still check a request.
bool Host::authorized(const http::Request& rq) const {
  if (auto server = adapter_.lock()) return server->authorized(rq);
  return adapter::DesktopTokenAuthorized(rq, adapterCfg_.Token);
}

void Host::handleStatus(http::Request& rq, http::Response& rs) {
  // The method is checked before the token, so a wrong method gets 405 whether or not the token is
  // right.
  if (rq.method != "GET") return answerError(rs, 405, adapter::kMsgMethodNotAllowed);
  if (!authorized(rq)) return answerError(rs, 401, adapter::kMsgDesktopTokenInvalid);
  writeJSON(rs, 200, adapter::Envelope(0, adapter::kMsgOK, json::Value(snapshot())));
}

// The checks run from the request's outside to its content: method, peer, token, content type,
// origin, and only then the body. Nothing about the running worker changes until all of them have
// passed, so a refused request leaves it connected.
void Host::handleConnect(http::Request& rq, http::Response& rs) {
  if (rq.method != "POST") return answerError(rs, 405, adapter::kMsgMethodNotAllowed);
  if (!requestFromLoopback(rq)) return answerError(rs, 403, kMsgWorkerLocalOnly);
  // A loopback peer may still be a web page in the user's browser: the connect route
  // asks for the desktop token, a JSON body (which a page cannot send without CORS
  // consent) and no foreign Origin.
  if (!authorized(rq)) return answerError(rs, 401, adapter::kMsgDesktopTokenInvalid);
  if (!isJSONContentType(rq.headers.Get("Content-Type"))) {
    return answerError(rs, 415, kMsgWorkerConnectJSONRequired);
  }
  if (!originAllowed(rq)) return answerError(rs, 403, kMsgWorkerLocalOnly);

  WorkerConnectRequest req;
  // Folds both ways of failing, text that is not JSON and values that do not fit the record, into
  // one status with a single 400 answer.
  base::Status decoded = [&]() -> base::Status {
    auto first = json::ReadFirst(rq.body, {.first_value_only = true});
    if (!first) return std::unexpected(first.error());
    return json::FromValue(first->value, req);
  }();
  if (!decoded) {
    json::Object data{{"reason_code", kReasonWorkerConnectContractInvalid},
                      {"detail", decoded.error().text()}};
    return writeJSON(rs, 400, adapter::Envelope(400, adapter::kMsgInvalidJSON, json::Value(std::move(data))));
  }
  // Only these four fields are required here. Others, such as the broker address or the client id,
  // may be blank and are passed on as they are.
  if (base::AnyBlank(
          {req.EnterpriseCode, req.InstanceCode, req.MQTTCredentialURL, req.CoreCredentialToken})) {
    return answerError(rs, 400, kMsgWorkerIdentityRequired);
  }
  startWorker(req);
  // 202 says that the request was accepted, not that the worker is connected. If startWorker has
  // already recorded a failure, the snapshot in this answer shows "failed" and its error.
  writeJSON(rs, 202, adapter::Envelope(0, kMsgWorkerConnecting, json::Value(snapshot())));
}

// Replaces the current worker in two stages: cancel, generation and state change first, then the
// new worker is built and started. A failure in the second stage does not bring the previous
// worker back.
void Host::startWorker(const WorkerConnectRequest& rq) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Cancel, new generation and new record share one lock. A report from worker 1 either lands
    // before this block and is overwritten, or finds generation_ at 2 and is dropped.
    if (cancel_) cancel_();
    cancel_ = [ctx] { ctx.Cancel(); };
    generation = ++generation_;
    // The whole record is replaced, so an "error" entry of the previous worker does not carry
    // over.
    state_ = json::Object{{"status", "connecting"},           {"enterprise_code", rq.EnterpriseCode},
                          {"instance_code", rq.InstanceCode}, {"client_id", rq.ClientID},
                          {"broker_addr", rq.BrokerAddr},     {"updated_at", nowLocal()}};
  }
  // Tasks of replaced workers that have ended are joined here, so the list stays short.
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is set in a task's last statement, so this join waits for no more than the
      // thread's exit. Tasks still winding down stay in the list for a later pass.
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  worker::Config cfg;
  cfg.EnterpriseCode = rq.EnterpriseCode;
  cfg.DesktopInstanceCode = rq.InstanceCode;
  cfg.ClientID = rq.ClientID;
  cfg.BrokerAddr = rq.BrokerAddr;
  cfg.MQTTUsername = rq.MQTTUsername;
  cfg.MQTTPassword = rq.MQTTPassword;
  cfg.MQTTTLS = rq.MQTTTLS;
  cfg.MQTTTLSServerName = rq.MQTTTLSServerName;
  cfg.MQTTCAFile = rq.MQTTCAFile;
  cfg.MQTTCredentialURL = rq.MQTTCredentialURL;
  cfg.CoreCredentialToken = rq.CoreCredentialToken;
  cfg.CommandTopic = rq.CommandTopic;
  cfg.ResultPrefix = rq.ResultPrefix;
  cfg.Capabilities = rq.Capabilities;
  cfg.VeskCloudBaseURL = rq.VeskCloudBaseURL;
  cfg.SharedComputeEnabled = rq.SharedComputeEnabled;
  // The directory is checked only when sharing is enabled; otherwise the requested one is not
  // copied into the configuration at all.
  if (rq.SharedComputeEnabled) {
    // The node empties its directory: one named by a request must lie in the adapter's own.
    auto dir = worker::sharedComputeRuntimeDirWithin(adapterCfg_.RuntimeDir, rq.SharedComputeRuntimeDir);
    if (!dir) return setState(generation, "failed", dir.error().text());
    cfg.SharedComputeRuntimeDir = std::move(*dir);
  }
  cfg.SharedComputeResources = rq.SharedComputeResources;
  cfg.SharedComputeCapabilities = rq.SharedComputeCapabilities;
  cfg.SharedComputePolicy = rq.SharedComputePolicy;
  // A null error becomes an empty message, which makes setState remove an earlier "error" entry.
  cfg.ConnectionState = [this, generation](std::string_view status, const base::Error* err) {
    setState(generation, status, err ? std::string_view(err->text()) : std::string_view());
  };

  // Created on the first start and shared by later workers; C++ runs this initialisation once even
  // if two requests arrive together.
  static const auto client =
      std::make_shared<const http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(5)});
  auto executor = std::make_shared<worker::AdapterExecutor>(adapter_.lock(), adapterCfg_,
                                                            worker::processedAuthorizationChanges(), client);
  auto created = worker::New(std::make_shared<worker::MQTTSession>(), std::move(executor), std::move(cfg));
  // No thread exists yet at this point, so a refused configuration leaves only the "failed" state
  // behind.
  if (!created) return setState(generation, "failed", created.error().text());

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(Task{std::thread([this, ctx, generation, done, w = std::move(*created)]() mutable {
                          auto st = worker::RunForever(*w, ctx);
                          w.reset();
                          // Cancellation is tested before the result, so an error caused by
                          // stopping the worker is recorded as "disconnected" and not as "failed".
                          // An end without error or cancellation leaves the last reported state.
                          if (ctx.Done()) {
                            setState(generation, "disconnected", "");
                          } else if (!st) {
                            setState(generation, "failed", st.error().text());
                          }
                          done->store(true);
                        }),
                        done});
}

void Host::setState(uint64_t generation, std::string_view status, std::string_view message) {
  std::lock_guard lock(mu_);
  // A replaced worker winds down after its successor started; its reports are stale.
  if (generation != generation_) return;
  // Only the status, time and error entries are touched; the identity fields set by startWorker
  // stay in the record.
  state_.Set("status", std::string(status));
  state_.Set("updated_at", nowLocal());
  if (message.empty()) {
    state_.Erase("error");
  } else {
    state_.Set("error", std::string(message));
  }
}

// Returns a copy, so callers can encode it after the lock is released while a worker goes on
// reporting.
json::Object Host::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// May be called more than once: the cancel function is cleared after use and resetting an empty
// fallback does nothing. The "disconnected" state is not set here but by the worker's task when it
// ends.
void Host::Close() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  // The route table holds the server, which holds this host: dropping it here ends the
  // cycle, so both are released once their last users are done.
  fallback_.reset();
}

// Cancels nothing itself, so without an earlier Close it waits until the current worker ends on
// its own. tasksMu_ stays held during the wait, which keeps a concurrent startWorker from adding a
// task until the list is cleared.
void Host::waitForWorkers() {
  std::lock_guard lock(tasksMu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  }
  tasks_.clear();
}

}  // namespace veskcore::runtimehost
