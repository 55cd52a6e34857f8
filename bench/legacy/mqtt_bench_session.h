// The cloud session as both MQTT benchmarks run it: inside the bench's folder, on line,
// logging in as "ub" on the bench's broker and subscribed to its cloud topic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"

namespace bench_legacy {

// Moves into dir (the session reads ./data) and stores the connect data; the caller
// goes back to its folder when done.
inline void PrepareCloudSession(const std::filesystem::path& dir, uint16_t port) {
  std::filesystem::create_directories(dir / "data");
  std::filesystem::current_path(dir);
  {
    std::unique_lock lock(legacy::xmbs::g_net_status_lock);
    legacy::xmbs::g_net_status = 1;
  }
  legacy::cloudhttp::CloudMqttConnectData d;
  d.server_addr = "127.0.0.1";
  d.port = port;
  d.client_id = "bench-session";
  d.user_name = "ub";
  d.keep_alive_s = 30;
  d.topics = {"xbench/cloud/in"};
  legacy::cloudhttp::StoreCloudConnect(d);
}

// Starts the session; true once it is subscribed (its announcement follows the
// subscriptions, so the broker seeing it is the sign). The broker outlives a session:
// a repetition waits for one announcement more than the earlier sessions made.
inline bool StartCloudSession(legacy::mqtt::Mqttclient& session, base::testkit::MosquittoBroker& broker) {
  const char* const announced = "Received PUBLISH from bench-session";
  const size_t before = broker.CountLogLines(announced);
  legacy::xmbs::XMBS_CTpdu start;
  start.sender = 362;
  start.receiver = 360;
  start.msgId = legacy::mqtt::kMsgStartUpMqtt;
  session.PostMessage(start);
  return broker.WaitForLog(announced, before + 1);
}

}  // namespace bench_legacy
