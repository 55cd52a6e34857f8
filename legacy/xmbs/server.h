// XMBS_Server: one station of the XMBS bus. Construction reads the settings, opens the
// server and station logs and builds the TCP server and UDP channel with their threads
// suspended; nothing here starts the transport, so the station stays idle.
//   XMBS_Server s("VeskCoreLegacyXMBS", "./data/Hostserver.ini", "./log");
//   if (s.ConstructionFailed()) return 1;
#pragma once

#include <cstdint>
#include <memory>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/channel_host.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/tcp_channel.h"
#include "legacy/xmbs/trace_log.h"
#include "legacy/xmbs/udp_channel.h"
#include "legacy/xmbs/uint_map.h"

namespace legacy::xmbs {

inline constexpr const char* kXmbsServerVersion = "2.39";
inline constexpr uint32_t kStationUnassigned = 0xFFFFFFFF;

class XMBS_Server : public XMBS_ChannelServer {
 public:
  // Builds the station from its configuration file. A missing file or Winsock other
  // than 2.2 is logged; ConstructionFailed() then tells the caller to end with status 1.
  XMBS_Server(const XMBS_CTstring& station_name, const XMBS_CTstring& config_file,
              const XMBS_CTstring& log_dir);
  ~XMBS_Server() override;

  bool ConstructionFailed() const { return failed_; }

  // XMBS_ChannelServer. The routing and configuration exchange run only once a start
  // step runs the transport, which this runtime never does.
  void OnBusMessage(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) override {}
  void OnTCPClose(int error, XMBS_TCPChannel* channel) override {}
  void OnConfigMessage(XMBS_CTpdu& msg) override {}
  void OnTimer(XMBS_CTpdu& msg) override {}
  XMBS_TraceLog* ServerLog() override { return server_log_.get(); }

  XMBS_TraceLog* StationLog() { return station_log_.get(); }
  uint32_t TraceLevel() const { return trace_level_; }
  uint32_t UdpServerPort() const { return udp_server_port_; }
  uint32_t UdpConfigPort() const { return udp_config_port_; }
  const XMBS_CTstring& ConfigServerIp() const { return config_server_ip_; }
  const XMBS_CTstring& LocalIp() const { return local_ip_; }
  const XMBS_CTstring& MachineName() const { return machine_name_; }
  uint32_t StationNumber() const { return station_number_; }
  uint32_t State() const { return state_; }
  XMBS_TCPServer* TcpServer() { return tcp_server_.get(); }
  XMBS_UDPChannel* UdpChannel() { return udp_channel_.get(); }

 private:
  // Logs, closes the server log and marks the construction failed.
  void Fail(const char* format, const char* arg);

  XMBS_UIntMap stations_;
  XMBS_UIntMap clients_;
  XMBS_UIntMap remote_clients_;
  platform::CriticalSection remote_clients_bulk_lock_;  // guards bulk removal of remote_clients_
  XMBS_UIntMap pending_clients_;
  XMBS_CTstring station_name_;
  uint32_t station_number_ = kStationUnassigned;
  XMBS_CTstring local_ip_;
  XMBS_CTstring config_server_ip_;
  uint32_t udp_server_port_ = 7777;
  uint32_t udp_config_port_ = 8888;
  uint32_t tcp_port_ = 0;  // no setting fills it
  std::unique_ptr<XMBS_TraceLog> server_log_;
  uint32_t trace_level_ = 1;
  XMBS_CTstring log_dir_;
  platform::CriticalSection hand_lock_;    // serialises sending hand messages
  platform::CriticalSection client_lock_;  // guards station and remote client records
  XMBS_CTstring config_file_;
  std::unique_ptr<XMBS_TraceLog> station_log_;
  uint32_t state_ = 0;
  XMBS_CTstring machine_name_;
  uint32_t request_config_timer_ = 0xFFFF;
  uint32_t config_ok_timer_ = 0;
  uint32_t status_report_timer_ = 0xFFFF;
  uint32_t register_timer_ = 0;
  uint32_t flow_monitor_timer_ = 0;
  uint32_t flow_monitor_period_ = 3000;
  std::unique_ptr<XMBS_TCPServer> tcp_server_;
  std::unique_ptr<XMBS_UDPChannel> udp_channel_;
  bool winsock_started_ = false;
  bool failed_ = false;
};

}  // namespace legacy::xmbs
