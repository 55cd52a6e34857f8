// Shared between the application adapter files: the lease and process records, the
// clock helpers and the one-HTTP-client-per-call rule.
#pragma once

#include <atomic>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"

namespace veskcore::adapter {

inline base::Timestamp wallNow() { return base::Timestamp::Now(base::RealClock()); }

// The steady-clock instant of a wall-clock time (for context deadlines).
inline base::Context::SteadyTime steadyAt(const base::Timestamp& t) {
  return std::chrono::steady_clock::now() + t.Sub(wallNow());
}

// The wall-clock instant of a steady-clock deadline.
inline base::Timestamp wallAt(base::Context::SteadyTime t) {
  return wallNow().Add(t - std::chrono::steady_clock::now());
}

// Blocks until a or b ends; true when b has ended.
inline bool waitEither(const base::Context& a, const base::Context& b) {
  base::Context either = base::Context::WithCancel(base::Context::Background());
  auto ra = a.OnDone([either] { either.Cancel(); });
  auto rb = b.OnDone([either] { either.Cancel(); });
  either.Wait();
  return b.Done();
}

// Calls to local peers: a client of its own per call, no proxy, redirects not followed,
// no time limit but the caller's context. Idle connections go with the client.
inline base::Result<base::http::ClientResponse> callLocalPeer(const base::Context& ctx,
                                                              base::http::ClientRequest rq,
                                                              std::uint64_t max_body) {
  base::http::Client client({.timeout = std::nullopt,
                             .max_response_bytes = max_body,
                             .follow_redirects = false,
                             .use_env_proxy = false});
  rq.follow_redirects = false;
  rq.use_env_proxy = false;
  return client.Do(ctx, rq);
}

struct ApplicationAdapterHost::Lease {
  LocalApplicationAdapterRegistration reg;
  base::Context ctx;  // ends the lease for good
  bool live() const { return !ctx.Done() && reg.ExpiresAt.After(wallNow()); }
};

struct ManagedAdapterReady {
  std::string schema;
  std::string application_id;
  std::string adapter_id;
  std::string version;
  std::vector<std::string> supported_tools;
  std::string endpoint;
  bool ready = false;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ManagedAdapterReady;
    return j::Fields(j::Field("schema", &R::schema), j::Field("application_id", &R::application_id),
                     j::Field("adapter_id", &R::adapter_id), j::Field("version", &R::version),
                     j::Field("supported_tools", &R::supported_tools), j::Field("endpoint", &R::endpoint),
                     j::Field("ready", &R::ready));
  }
};
BASE_JSON_RECORD_CODEC(ManagedAdapterReady);

struct ApplicationAdapterHost::ManagedProcess {
  std::mutex mu;  // serialises tool registrations
  LocalApplicationAdapterRegistration registration;
  std::string path, version, asset_code;
  ManagedAdapterReady ready;
  base::Context ctx;    // the process context
  base::Context ended;  // ends once the process has exited and been reaped
  // Set before ended ends when the process exited by itself (not ended by its context).
  std::shared_ptr<std::atomic<bool>> exited_itself;
  std::vector<base::Context::Registration> ties;  // under mu
};

struct ApplicationAdapterHost::StartAttempt {
  std::mutex mu;
  base::Status err;  // under mu; read once done has ended
  base::Context done = base::Context::WithCancel(base::Context::Background());
  std::string process_key;
};

}  // namespace veskcore::adapter
