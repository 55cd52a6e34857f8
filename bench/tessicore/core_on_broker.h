// The native core with its broker worker on a mosquitto of its own, as the MQTT
// benchmarks run it: tenant "local-tenant", desktop "local-desktop", so commands go to
// veskshell/local-tenant/local-desktop/commands/manager.
//   bench_tessicore::CoreOnBroker env("bench-core");
//   if (!env.core) state.SkipWithError(("broker or core did not start: " + env.error).c_str());
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/testkit/mosquitto_broker.h"
#include "tessicore/manager/native_manager.h"

namespace bench_tessicore {

struct CoreOnBroker {
  std::unique_ptr<base::testkit::MosquittoBroker> broker;
  std::unique_ptr<tessicore::NativeManager> core;  // null when the broker or the core did not start
  std::string error;                               // why

  // `client_id` is the core's MQTT client id.
  explicit CoreOnBroker(std::string client_id) {
    auto started = base::testkit::MosquittoBroker::Start({});
    if (!started) {
      error = started.error().text();
      return;
    }
    broker = std::move(*started);
    tessicore::NativeRuntimeConfig c;
    c.tenant_id = "local-tenant";
    c.desktop_instance_code = "local-desktop";
    c.client_id = c.mqtt_client_id = std::move(client_id);
    c.runtime_instance_id = "bench";
    c.mqtt_connect = true;
    c.mqtt_port = broker->port();
    core = std::make_unique<tessicore::NativeManager>(c);
    if (auto core_started = core->Start(); !core_started) {
      error = core_started.error().text();
      core.reset();
    }
  }
  ~CoreOnBroker() {
    if (core) core->Stop();
  }
  CoreOnBroker(const CoreOnBroker&) = delete;
  CoreOnBroker& operator=(const CoreOnBroker&) = delete;
};

}  // namespace bench_tessicore
