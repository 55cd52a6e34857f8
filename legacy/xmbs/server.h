// XMBS_Server: one station of the XMBS bus. Construction reads the settings, opens the
// server and station logs and builds the TCP server and UDP channel with their threads
// suspended, so a constructed station stays idle. Start() runs the transport: it
// registers with the configuration server, takes its station table, links its peers
// over TCP and routes messages between local clients and the clients of its peers.
//   XMBS_Server s("VeskCoreLegacyXMBS", "./data/Hostserver.ini", "./log");
//   if (s.ConstructionFailed()) return 1;
//   if (startTransport && !s.Start()) ...;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/channel_host.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/remote_station.h"
#include "legacy/xmbs/station_pages.h"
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

  // The start step: binds the UDP server port and listens on the TCP port, both on the
  // local IP (never the wildcard), takes datagrams only from the configuration server,
  // arms the first register timer and runs the transport threads. A port of 0 takes a
  // free one, which the station then reports. False (logged) when a socket fails.
  bool Start();
  bool Started() const { return started_; }

  // XMBS_ChannelServer, run on the transport threads once started.
  void OnBusMessage(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) override;
  void OnTCPClose(int error, XMBS_TCPChannel* channel) override;
  void OnConfigMessage(XMBS_CTpdu& msg) override;
  void OnTimer(XMBS_CTpdu& msg) override;
  XMBS_TraceLog* ServerLog() override { return server_log_.get(); }
  bool AcceptPeer(uint32_t address) override;
  void OnChannelAccepted(XMBS_TCPChannel* channel) override;
  void OnChannelStarted(XMBS_TCPChannel* channel) override;

  virtual void SnapShot();
  virtual void Alarm(uint32_t level, const XMBS_CTstring& text);
  virtual void OnAddConnection(XMBS_CTpdu& msg);
  virtual void OnDelConnection(XMBS_CTpdu& msg);
  virtual void Hand(XMBS_TCPChannel* channel);
  virtual void OnHand(XMBS_CTpdu& msg, XMBS_TCPChannel* channel);
  virtual void OnRespHand(XMBS_CTpdu& msg, XMBS_TCPChannel* channel);
  virtual int DeliverToClients(XMBS_CTpdu& msg, int at_head);
  virtual void OnClientInserted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel);
  virtual void OnClientDeleted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel);
  virtual void OnChannelDeleted(XMBS_CTpdu& msg, XMBS_TCPChannel* channel);

  // Queued (direct 0) or sent at once on the station's channel (direct 1).
  int SendToStation(uint32_t station_number, const XMBS_CTpdu& msg, int at_head, int direct);
  void NotifyConnectStatus(uint32_t peer_station, uint32_t status);
  bool IsHandPending();
  // Moves the remote clients of a station into a close command (keys 0x30003, 0x30002).
  uint32_t RemoveByStation(XMBS_RemoteStation* station, XMBS_CTpdu* close);
  uint32_t RemoveByStationNumber(uint32_t number, XMBS_CTpdu* close);

  // Local clients: client number -> XMBS_LocalClient*, owned by the server. Nothing in
  // the runtime adds any; tests do, through the table's own operations.
  XMBS_UIntMap& Clients() { return clients_; }
  XMBS_UIntMap& PendingClients() { return pending_clients_; }
  XMBS_RemoteStation* FindStation(uint32_t number);
  uint32_t StationCount() const { return stations_.GetCount(); }
  uint32_t RemoteClientCount() const { return remote_clients_.GetCount(); }
  // Name of the remote client at address, empty when none.
  XMBS_CTstring RemoteClientName(uint32_t address);
  // Idle polls of the station threads before a keepalive (9000 unless a test shortens it).
  void SetKeepAlivePolls(uint32_t polls) { keepalive_polls_ = polls; }
  uint32_t KeepAlivePolls() const { return keepalive_polls_; }
  // A station whose thread ended after a close command that deletes it.
  void StationRetired(XMBS_RemoteStation* station);
  // Deletes closed channels and retired stations, from a thread that is none of theirs.
  void ReapClosed();

  XMBS_TraceLog* StationLog() { return station_log_.get(); }
  uint32_t TraceLevel() const { return trace_level_; }
  uint32_t UdpServerPort() const { return udp_server_port_; }
  uint32_t UdpConfigPort() const { return udp_config_port_; }
  const XMBS_CTstring& ConfigServerIp() const { return config_server_ip_; }
  const XMBS_CTstring& LocalIp() const { return local_ip_; }
  const XMBS_CTstring& MachineName() const { return machine_name_; }
  uint32_t StationNumber() const { return station_number_.load(); }
  uint32_t State() const { return state_.load(); }
  uint32_t TcpPort() const { return tcp_port_; }
  const XMBS_CTstring& StationName() const { return station_name_; }
  XMBS_TCPServer* TcpServer() { return tcp_server_.get(); }
  XMBS_UDPChannel* UdpChannel() { return udp_channel_.get(); }

 private:
  // Logs, closes the server log and marks the construction failed.
  void Fail(const char* format, const char* arg);
  // The remote clients that match, moved into a close command.
  uint32_t RemoveClientsIf(const std::function<bool(const XMBS_RemoteClient&)>& match, XMBS_CTpdu* close);

  // Configuration exchange.
  void Send(const XMBS_CTpdu& msg);
  void RegisterConfigServer();
  void PutRegisterKeys(XMBS_CTpdu* msg);
  void OnRegister(XMBS_CTpdu& msg);
  void SendExchangeRequest(uint32_t msg_id);
  bool CollectPage(XMBS_StationPage& page, std::unique_ptr<std::vector<XMBS_StationEntry>>& pages,
                   const char* success_line);
  void ConnectStation(const XMBS_StationEntry& entry);
  void RequestConfig();
  void OnRequestConfig(XMBS_CTpdu& msg);
  void ConfigOK();
  void OnConfigOK(XMBS_CTpdu& msg);
  void StationStatus();
  void FlowReport();
  void OnStartFlowMonitor(XMBS_CTpdu& msg);
  void OnStopFlowMonitor(XMBS_CTpdu& msg);
  void OnRequestReRegister(XMBS_CTpdu& msg);
  void OnInsertClient(XMBS_CTpdu& msg);
  uint32_t ArmTimer(uint32_t delay_ms, uint32_t type = 0, uint32_t value = 0);
  void KillTimer(uint32_t id);
  // Peers.
  void OnTCPConnect(XMBS_CTpdu& msg);
  void OnTCPTest(XMBS_CTpdu& msg);
  void OnTestReport(XMBS_CTpdu& msg);
  void OnHandTimer(uint32_t station_number);
  // OnTCPClose's work: detach the channel's station and queue its close command; with
  // wait_for_hands, first waits until no hand is pending (bounded, see WaitHandNotPending).
  void CloseLink(XMBS_TCPChannel* channel, bool wait_for_hands);
  // The hand-pending wait, bounded: false (logged) after 5 s, and the caller drops its work.
  bool WaitHandNotPending(const char* who);
  void NotifyLocal(uint32_t msg_id, const XMBS_CTstring& client_name);
  void AddRemoteClients(const XMBS_PeerHand& hand, XMBS_RemoteStation* station);
  void PutHandKeys(XMBS_CTpdu* msg);
  // Sends a packed message once on a channel; false on a short or failed send.
  bool SendDirect(XMBS_TCPChannel* channel, const XMBS_CTpdu& msg);
  void ApplyClientRule(XMBS_LocalClient* client, XMBS_CTpdu& msg, int at_head);
  std::vector<XMBS_LocalClient*> LocalClients();
  std::vector<XMBS_RemoteStation*> Stations();

  XMBS_UIntMap stations_;
  XMBS_UIntMap clients_;
  XMBS_UIntMap remote_clients_;
  platform::CriticalSection remote_clients_bulk_lock_;  // guards bulk removal of remote_clients_
  XMBS_UIntMap pending_clients_;
  XMBS_CTstring station_name_;
  std::atomic<uint32_t> station_number_{kStationUnassigned};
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
  std::atomic<uint32_t> state_{0};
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
  bool started_ = false;

  // The exchange state (state, sequence, counts, accumulators, timer ids) is touched by
  // the two UDP threads; this lock keeps their handlers from interleaving.
  platform::CriticalSection exchange_lock_;
  int32_t page_sequence_ = 0;
  int32_t expected_count_ = 0;
  uint32_t received_count_ = 0;
  std::unique_ptr<std::vector<XMBS_StationEntry>> request_pages_;
  std::unique_ptr<std::vector<XMBS_StationEntry>> config_ok_pages_;
  std::atomic<uint32_t> keepalive_polls_{XMBS_RemoteStation::kKeepAlivePolls};
  std::mutex accepted_lock_;                // guards the five sets below
  std::set<XMBS_TCPChannel*> accepted_;     // accepted channels not yet attached by a hand
  std::set<XMBS_RemoteStation*> retiring_;  // stations taken out of the table, to delete
  std::set<XMBS_RemoteStation*> retired_;   // their threads have ended
  std::set<XMBS_TCPChannel*> starting_;     // accepted, receive thread not yet resumed
  std::set<XMBS_TCPChannel*> dead_;         // closed channels nobody holds, to delete
};

}  // namespace legacy::xmbs
