// tessiadapter: the local Harness adapter. Reads its settings from the environment,
// builds the dispatch server, starts the optional start-up sync and the framed socket,
// and serves HTTP until a listener fails; then it logs why and exits with status 1.
// "--help" prints the settings and exits before anything starts.
//   TESSI_DESKTOP_ADDR=127.0.0.1:19190 TESSI_DESKTOP_RUNTIME_DIR=/tmp/rt tessiadapter
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/descriptor_limit.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/config_usage.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/listen_address.h"
#include "veskcore/internal/adapter/core/runtime_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"
#include "veskcore/internal/runtimehost/host.h"
#include "veskcore/internal/socketipc/server.h"

namespace {

using veskcore::adapter::Config;
using veskcore::adapter::Server;

// A listener failure ends the process at once, without clean-up of any kind.
template <class... A>
[[noreturn]] void Stop(const A&... parts) {
  base::Log(parts...);
  std::_Exit(1);
}

void StartSocket(const Config& cfg, const std::shared_ptr<Server>& server) {
  if (cfg.SocketAddr.empty()) return;
  std::thread([addr = cfg.SocketAddr, server] {
    veskcore::socketipc::Server socket{addr, server};
    auto st = socket.ListenAndServe();
    if (st.error().Is(veskcore::socketipc::kErrSocketAddrNotLoopback)) {
      base::Log("local socket address ", addr,
                " is not a loopback address; the socket carries no credential and listens on loopback only");
    }
    Stop("local socket adapter stopped: ", st.error(), " (TESSI_DESKTOP_SOCKET_ADDR=", addr, ")");
  }).detach();
}

// A mistake in the settings ends the start with one line, before anything listens or
// writes, so that it is not taken for a running adapter.
void CheckSettings(const Config& cfg) {
  using veskcore::adapter::Listener;
  const struct {
    const char* name;
    const std::string& value;
    Listener listener;
  } addresses[] = {{"TESSI_DESKTOP_ADDR", cfg.Addr, Listener::kHttp},
                   {"TESSI_DESKTOP_SOCKET_ADDR", cfg.SocketAddr, Listener::kSocket}};
  for (const auto& a : addresses) {
    if (a.value.empty()) continue;
    if (auto st = veskcore::adapter::CheckListenAddress(a.value, a.listener); !st) {
      const base::Error* why = st.error().cause();
      Stop(a.name, "=", a.value, ": ", why ? why->text() : st.error().text(),
           "; tessiadapter does not start");
    }
  }
  const std::filesystem::path root = veskcore::adapter::runtimeRoot(cfg);
  if (auto st = veskcore::adapter::CheckRuntimeDir(root); !st) {
    const base::Error* reason = st.error().cause();
    Stop("TESSI_DESKTOP_RUNTIME_DIR=", root.string(),
         " cannot be used as the runtime directory: ", reason ? reason->text() : st.error().text(),
         "; tessiadapter does not start");
  }
  if (auto st = veskcore::adapter::ClaimRuntimeDir(root); !st) {
    const base::Error* reason = st.error().cause();
    if (st.error().Is(veskcore::adapter::kErrRuntimeDirInUse)) {
      Stop("another tessiadapter (pid ", reason ? reason->text() : "unknown", ") uses the runtime directory ",
           std::filesystem::absolute(root).string(),
           " (TESSI_DESKTOP_RUNTIME_DIR); tessiadapter does not start");
    }
    Stop("TESSI_DESKTOP_RUNTIME_DIR=", root.string(),
         " cannot be used as the runtime directory: ", reason ? reason->text() : st.error().text(),
         "; tessiadapter does not start");
  }
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(veskcore::adapter::AdapterUsage().c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not a signal
  // The listener bounds its open connections by the descriptors the process may have: the
  // soft limit (1024 for most services) goes up to the hard one first.
  if (auto limit = base::RaiseDescriptorLimit(); !limit) {
    base::Log("the descriptor limit stays as it was: ", limit.error());
  }

  // Arguments change nothing: a launcher that passes some still gets a running adapter.
  for (int i = 1; i < argc; ++i) {
    base::Log("argument \"", argv[i],
              "\" ignored: tessiadapter takes its settings from the environment (--help)");
  }
  for (const std::string& line : veskcore::adapter::UnusableSettings(veskcore::adapter::ProcessEnv())) {
    base::Log(line);
  }
  const Config cfg = veskcore::adapter::LoadConfig();
  CheckSettings(cfg);
  std::shared_ptr<Server> server = veskcore::adapter::NewServer(cfg);
  // The worker host answers its two routes and hands every other request to the route table.
  auto host = std::make_shared<veskcore::runtimehost::Host>(server, cfg);
  server->services().worker_host = host;
  base::http::Handler handler = server->ProcessHandler();
  // Runs if main ever returns; a listener failure ends the process without it.
  struct CloseHost {
    std::shared_ptr<veskcore::runtimehost::Host> host;
    ~CloseHost() { host->Close(); }
  } close_host{host};

  server->StartRuntimeSync();
  StartSocket(cfg, server);

  // Without a desktop token every route is open, so the listener stays on this machine.
  std::string addr = cfg.Addr;
  if (cfg.Token.empty()) {
    bool narrowed = false;
    addr = veskcore::adapter::NarrowToLoopback(cfg.Addr, &narrowed);
    if (narrowed) {
      base::Log("no TESSI_DESKTOP_TOKEN is set: listening on ", addr, " instead of ", cfg.Addr,
                " so that the open routes are reachable from this machine only");
    }
  }
  base::http::Server http(std::move(handler), veskcore::adapter::invokeServerOptions());
  if (auto st = http.Listen(addr); !st) {
    Stop("local Harness adapter stopped: ", st.error(), " (TESSI_DESKTOP_ADDR=", cfg.Addr, ")");
  }
  // Only once the listener is open: the line is what a user takes for a running adapter.
  base::Log("Tessiva local Harness adapter listening on ", addr);
  auto st = http.Wait();
  if (!st) Stop("local Harness adapter stopped: ", st.error());
  Stop("local Harness adapter stopped: http_server_closed");
}
