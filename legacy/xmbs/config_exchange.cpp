// The station's exchange with its configuration server: registration, the paged
// station table and its confirmation, status and flow reports, alarms and the snapshot.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/call_log.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"

namespace legacy::xmbs {
namespace {

constexpr uint32_t kExchangeRetryMs = 5000;
constexpr uint32_t kFlowPageSize = 500;

}  // namespace

void XMBS_Server::Send(const XMBS_CTpdu& msg) {
  if (udp_channel_ != nullptr) (void)udp_channel_->Queue().PutTailBlocking(msg);
}

uint32_t XMBS_Server::ArmTimer(uint32_t delay_ms, uint32_t type, uint32_t value) {
  return udp_channel_->Queue().Timers().SetTimer(type, delay_ms, value);
}

void XMBS_Server::KillTimer(uint32_t id) {
  if (udp_channel_ != nullptr && id != 0) udp_channel_->Queue().Timers().KillTimer(id);
}

void XMBS_Server::PutRegisterKeys(XMBS_CTpdu* msg) {
  msg->SetUInt(kKeyVersionTag, 239);
  msg->SetString(kKeyMachineName, machine_name_.c_str());
  msg->SetString(kKeyStationName, station_name_.c_str());
  msg->SetUInt(kKeyUdpPort, udp_server_port_);
  msg->SetUInt(kKeyTcpPort, tcp_port_);
  msg->SetString(kKeyIp, local_ip_.c_str());
  const std::vector<XMBS_LocalClient*> clients = LocalClients();
  msg->SetUInt(kKeyEntryCount, static_cast<uint32_t>(clients.size()));
  if (!clients.empty()) {
    std::vector<XMBS_CTstring> names;
    std::vector<uint32_t> numbers;
    for (XMBS_LocalClient* c : clients) {
      names.push_back(c->name);
      numbers.push_back(c->client_number);
    }
    msg->SetStringArray(kKeyClientNames, names.data(), static_cast<uint32_t>(names.size()));
    msg->SetUIntArray(kKeyClientNumbers, numbers.data(), static_cast<uint32_t>(numbers.size()));
  }
}

void XMBS_Server::RegisterConfigServer() {
  KillTimer(register_timer_);
  register_timer_ = ArmTimer(kExchangeRetryMs);
  XMBS_CTpdu msg;
  msg.msgId = kCmdXMBS_IXMBSConfig_Register;
  PutRegisterKeys(&msg);
  Send(msg);
  server_log_->Print(1, "[XMBS_Server::RegisterConfigServer][SEND][REGISTER PACKET]\n");
}

void XMBS_Server::OnRegister(XMBS_CTpdu& msg) {
  KillTimer(register_timer_);
  register_timer_ = 0;
  uint32_t number = kStationUnassigned;
  (void)msg.GetUInt(kKeyStationNumber, &number);
  station_number_ = number;
  const std::vector<XMBS_LocalClient*> clients = LocalClients();
  for (XMBS_LocalClient* c : clients) {
    c->station_number = number;
    c->state = kClientActive;
  }
  server_log_->Print(1, "[XMBS_SERVER::OnRegister][SERVER STATUS][REGISTER SUCCESS]\n");
  XMBS_CTpdu registered;
  registered.msgId = kEvtXMBS_StationRegistered;
  registered.receiver = number << 16;
  (void)DeliverToClients(registered, 0);
  for (XMBS_LocalClient* c : clients) NotifyLocal(kEvtXMBS_RemoteClientInserted, c->name);
  state_ = 2;
  page_sequence_ = 0;
  request_config_timer_ = ArmTimer(kExchangeRetryMs);
  RequestConfig();
}

// RequestConfig and ConfigOK carry the same keys: the page asked for and this station.
void XMBS_Server::SendExchangeRequest(uint32_t msg_id) {
  XMBS_CTpdu msg;
  msg.msgId = msg_id;
  msg.senderObj = static_cast<uint32_t>(page_sequence_);
  msg.SetUInt(kKeyStationNumber, station_number_.load());
  msg.SetUInt(kKeyUdpPort, udp_server_port_);
  msg.SetString(kKeyIp, local_ip_.c_str());
  Send(msg);
}

void XMBS_Server::RequestConfig() {
  SendExchangeRequest(kCmdXMBS_IXMBSConfig_Request);
  server_log_->Print(1, "[XMBS_SERVER::RequestConfig][SEND][RequestConfig packet]\n");
}

// Adds a page to the list being gathered. False when the page does not continue that list
// (its total changed, or no first page was seen): the list is dropped and asked for anew.
bool XMBS_Server::CollectPage(XMBS_StationPage& page, std::unique_ptr<std::vector<XMBS_StationEntry>>& pages,
                              const char* success_line) {
  if (page_sequence_ == 0) {
    expected_count_ = static_cast<int32_t>(page.total);
    received_count_ = 0;
    pages = std::make_unique<std::vector<XMBS_StationEntry>>();
  } else if (static_cast<int32_t>(page.total) != expected_count_ || pages == nullptr) {
    pages.reset();
    page_sequence_ = 0;
    return false;
  }
  server_log_->Print(1, success_line);
  for (XMBS_StationEntry& e : page.entries) {
    if (pages->size() < static_cast<size_t>(expected_count_)) pages->push_back(std::move(e));
  }
  received_count_ += static_cast<uint32_t>(page.entries.size());
  return true;
}

void XMBS_Server::OnRequestConfig(XMBS_CTpdu& msg) {
  if (static_cast<int32_t>(msg.senderObj) != page_sequence_) return;
  KillTimer(request_config_timer_);
  XMBS_StationPage page;
  if (ReadStationPage(msg, &page) &&
      CollectPage(page, request_pages_,
                  "[XMBS_Server::OnRequestConfig][SERVER STATUS][REQUESTCONFIG SUCCESS]\n")) {
    if (msg.status == 0) {
      for (const XMBS_StationEntry& e : *request_pages_) {
        auto* st = new XMBS_RemoteStation(this, e.number, e.name.c_str(), e.ip.c_str(), e.port, e.link_type);
        XMBS_RemoteStation* old = nullptr;
        {
          std::lock_guard lock(client_lock_);
          old = FindStation(e.number);
          stations_[e.number] = st;
        }
        if (old != nullptr && old != st) {
          old->Shutdown();
          delete old;
        }
      }
      request_pages_.reset();
      state_ = 3;
      page_sequence_ = 0;
      config_ok_timer_ = ArmTimer(kExchangeRetryMs);
      ConfigOK();
      return;
    }
    page_sequence_ += 1;
  }
  request_config_timer_ = ArmTimer(kExchangeRetryMs);
  RequestConfig();
}

void XMBS_Server::ConfigOK() {
  SendExchangeRequest(kCmdXMBS_IXMBSConfig_ConfigOK);
  server_log_->Print(1, "[XMBS_SERVER::ConfigOK][SEND][ConfigOK packet]\n");
}

void XMBS_Server::OnConfigOK(XMBS_CTpdu& msg) {
  KillTimer(config_ok_timer_);
  XMBS_StationPage page;
  if (ReadStationPage(msg, &page) &&
      CollectPage(page, config_ok_pages_, "[XMBS_Server::OnConfigOK][SERVER STATUS][CONFIGOK SUCCESS]\n")) {
    if (msg.status == 0) {
      for (const XMBS_StationEntry& e : *config_ok_pages_) ConnectStation(e);
      config_ok_pages_.reset();
      state_ = 4;
      status_report_timer_ = ArmTimer(kExchangeRetryMs);
      return;
    }
    page_sequence_ += 1;
  }
  config_ok_timer_ = ArmTimer(kExchangeRetryMs);
  ConfigOK();
}

void XMBS_Server::StationStatus() {
  const uint32_t number = station_number_.load();
  XMBS_CTpdu msg;
  msg.msgId = kEvtXMBS_IXMBSConfig_StationStatus;
  msg.sender = number << 16;
  msg.senderObj = number;
  msg.SetString(kKeyIp, local_ip_.c_str());
  msg.SetUInt(kKeyUdpPort, udp_server_port_);
  const std::vector<XMBS_LocalClient*> clients = LocalClients();
  msg.SetUInt(kKeyEntryCount, static_cast<uint32_t>(clients.size()));
  if (!clients.empty()) {
    std::vector<XMBS_CTstring> names;
    std::vector<uint32_t> numbers;
    for (XMBS_LocalClient* c : clients) {
      names.push_back(c->name);
      numbers.push_back(c->client_number);
    }
    msg.SetStringArray(kKeyClientNames, names.data(), static_cast<uint32_t>(names.size()));
    msg.SetUIntArray(kKeyClientNumbers, numbers.data(), static_cast<uint32_t>(numbers.size()));
  }
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> statuses;
  for (XMBS_RemoteStation* st : Stations()) {
    if (st->LinkType() != kLinkConnects) continue;
    numbers.push_back(st->Number());
    statuses.push_back(static_cast<uint32_t>(st->connect_status.load()));
  }
  if (!numbers.empty()) {
    msg.SetUIntArray(kKeyStationNumbers, numbers.data(), static_cast<uint32_t>(numbers.size()));
    msg.SetUIntArray(kKeyConnectStatuses, statuses.data(), static_cast<uint32_t>(statuses.size()));
  }
  msg.SetUInt(kKeyStatusStationCount, static_cast<uint32_t>(numbers.size()));
  if (numbers.size() > 250) (void)msg.Compress();
  Send(msg);
}

void XMBS_Server::FlowReport() {
  const uint32_t number = station_number_.load();
  XMBS_CTpdu msg;
  auto fresh = [&] {
    msg.RemoveAll();
    msg.msgId = kEvtXMBS_IXMBSConfig_FlowMonitor;
    msg.senderObj = number;
  };
  fresh();
  struct StationPage {
    std::vector<uint32_t> numbers, queues, sent, received;
    std::vector<XMBS_CTstring> names;
  } sp;
  auto put_stations = [&] {
    const auto n = static_cast<uint32_t>(sp.numbers.size());
    msg.SetUInt(kKeyStationNumber, n);
    msg.SetUIntArray(kKeyFlowStations, sp.numbers.data(), n);
    msg.SetStringArray(kKeyStationName, sp.names.data(), n);
    msg.SetUIntArray(kKeyFlowQueueLengths, sp.queues.data(), n);
    msg.SetUIntArray(kKeyFlowSent, sp.sent.data(), n);
    msg.SetUIntArray(kKeyFlowReceived, sp.received.data(), n);
    sp = {};
  };
  const std::vector<XMBS_RemoteStation*> stations = Stations();
  for (XMBS_RemoteStation* st : stations) {
    sp.numbers.push_back(st->Number());
    sp.names.push_back(st->StationName());
    sp.queues.push_back(st->queue.GetCount());
    sp.sent.push_back(st->sent.load());
    sp.received.push_back(st->received_.load());
    if (sp.numbers.size() == kFlowPageSize) {
      put_stations();
      (void)msg.Compress();
      Send(msg);
      fresh();
    }
  }
  put_stations();
  struct ClientPage {
    std::vector<uint32_t> addresses, queues;
    std::vector<XMBS_CTstring> names;
  } cp;
  auto put_clients = [&] {
    const auto n = static_cast<uint32_t>(cp.addresses.size());
    msg.SetUInt(kKeyFlowClientCount, n);
    msg.SetUIntArray(kKeyFlowClientAddresses, cp.addresses.data(), n);
    msg.SetStringArray(kKeyClientNames, cp.names.data(), n);
    msg.SetUIntArray(kKeyFlowClientQueues, cp.queues.data(), n);
    cp = {};
  };
  for (XMBS_LocalClient* c : LocalClients()) {
    cp.addresses.push_back(number << 16 | c->client_number);
    cp.names.push_back(c->name);
    cp.queues.push_back(c->queue.GetCount());
    if (cp.addresses.size() == kFlowPageSize) {
      put_clients();
      (void)msg.Compress();
      Send(msg);
      fresh();
    }
  }
  put_clients();
  if (stations.size() > 100) (void)msg.Compress();
  Send(msg);
}

void XMBS_Server::OnStartFlowMonitor(XMBS_CTpdu& msg) {
  if (flow_monitor_timer_ == 0) {
    uint32_t period = 3000;
    if (msg.GetUInt(kKeyFlowPeriod, &period) != kXmbsOk) period = 3000;
    flow_monitor_period_ = period;
    flow_monitor_timer_ = ArmTimer(flow_monitor_period_);
  }
  XMBS_CTpdu reply;
  reply.msgId = kRespXMBS_IXMBSConfig_StartFlowMonitor;
  reply.SetString(kKeyStationName, station_name_.c_str());
  Send(reply);
}

void XMBS_Server::OnStopFlowMonitor(XMBS_CTpdu& msg) {
  if (flow_monitor_timer_ != 0) {
    KillTimer(flow_monitor_timer_);
    flow_monitor_timer_ = 0;
  }
  XMBS_CTpdu reply;
  reply.msgId = kRespXMBS_IXMBSConfig_StopFlowMonitor;
  reply.SetString(kKeyStationName, station_name_.c_str());
  Send(reply);
}

void XMBS_Server::NotifyConnectStatus(uint32_t peer_station, uint32_t status) {
  const uint32_t number = station_number_.load();
  XMBS_CTpdu msg;
  msg.msgId = kEvtXMBS_IXMBSConfig_ConnectStatus;
  msg.sender = number << 16;
  msg.SetUInt(kKeyStationNumber, number);
  msg.SetUInt(kKeyPeerStation, peer_station);
  msg.SetUInt(kKeyConnectStatus, status);
  Send(msg);
  server_log_->Print(1, "[XMBS_SERVER::NotifyConnectStatus][SEND]: status = %d\n", static_cast<int>(status));
}

void XMBS_Server::OnRequestReRegister(XMBS_CTpdu& msg) {
  XMBS_CTpdu reply;
  reply.msgId = kRespXMBS_IXMBSConfig_RequestReRegister;
  PutRegisterKeys(&reply);
  Send(reply);
  for (XMBS_RemoteStation* st : Stations()) {
    if (st->LinkType() == kLinkConnects && st->connect_status.load() == kStationHandshaken)
      NotifyConnectStatus(st->Number(), 2);
  }
  server_log_->Print(1, "[XMBS_Server::OnRequestReRegister][SEND][REGISTER PACKET]\n");
}

void XMBS_Server::OnInsertClient(XMBS_CTpdu& msg) {
  XMBS_CallLog trace(server_log_.get(), "XMBS_Server::OnInsertClient", "pdu", 5);
  uint32_t number = 0;
  if (msg.GetUInt(kKeyClientNumbers, &number) != kXmbsOk) return;
  void* v = nullptr;
  if (!pending_clients_.Lookup(number, &v) || v == nullptr) return;
  auto* pending = static_cast<XMBS_PendingClient*>(v);
  KillTimer(pending->timer);
  pending->state = msg.status == 0 ? kClientActive : 3;
}

void XMBS_Server::OnTimer(XMBS_CTpdu& msg) {
  const uint32_t id = msg.senderObj;
  ReapClosed();
  std::unique_lock lock(exchange_lock_);
  if (id == register_timer_) {
    RegisterConfigServer();
  } else if (id == request_config_timer_) {
    request_config_timer_ = ArmTimer(kExchangeRetryMs);
    if (state_ == 2) RequestConfig();
  } else if (id == config_ok_timer_) {
    config_ok_timer_ = ArmTimer(kExchangeRetryMs);
    if (state_ == 3) ConfigOK();
  } else if (id == status_report_timer_) {
    status_report_timer_ = ArmTimer(kExchangeRetryMs);
    if (state_ == 4) StationStatus();
  } else if (id == flow_monitor_timer_) {
    if (state_ == 4) FlowReport();
    flow_monitor_timer_ = ArmTimer(flow_monitor_period_);
  } else if (msg.receiverObj == kHandTimerType) {
    lock.unlock();
    OnHandTimer(msg.status);
  }
}

void XMBS_Server::OnConfigMessage(XMBS_CTpdu& msg) {
  const uint32_t id = msg.msgId;
  if (((id ^ 0x00020000u) & 0x1FFF8000u) == 0 || id == 0x40028000u) {
    (void)DeliverToClients(msg, 0);
    return;
  }
  auto received = [this](const char* name) {
    server_log_->Print(1, "[XMBS_Server]: Receive %s message\n", name);
  };
  std::unique_lock lock(exchange_lock_);
  switch (id) {
    case kCmdXMBS_IXMBSConfig_ReadLog:
      received("CmdXMBS_IXMBSConfig_ReadLog");
      return;
    case kCmdXMBS_IXMBSConfig_RequestReRegister:
      received("CmdXMBS_IXMBSConfig_RequestReRegister");
      OnRequestReRegister(msg);
      return;
    case kCmdXMBS_IXMBSConfig_StartFlowMonitor:
      received("CmdXMBS_IXMBSConfig_StartFlowMonitor");
      OnStartFlowMonitor(msg);
      return;
    case kCmdXMBS_IXMBSConfig_StopFlowMonitor:
      received("CmdXMBS_IXMBSConfig_StopFlowMonitor");
      OnStopFlowMonitor(msg);
      return;
    case kRespXMBS_IXMBSConfig_Request:
      received("RespXMBS_IXMBSConfig_Request");
      OnRequestConfig(msg);
      return;
    case kRespXMBS_IXMBSConfig_Register:
      received("RespXMBS_IXMBSConfig_Register");
      OnRegister(msg);
      return;
    case kRespXMBS_IXMBSConfig_ConfigOK:
      received("RespXMBS_IXMBSConfig_ConfigOK");
      OnConfigOK(msg);
      return;
    case kRespXMBS_IXMBSConfig_InsertClient:
      server_log_->Print(1, "[XMBS_Server]: Recevie RespXMBS_IXMBSConfig_InsertClient message\n");
      OnInsertClient(msg);
      return;
    case kEvtXMBS_IXMBSConfig_SnapShot:
      received("EvtXMBS_IXMBSConfig_SnapShot");
      SnapShot();
      return;
    default:
      break;
  }
  // The peer handlers wait for hands and take the client lock: not under the exchange lock.
  lock.unlock();
  switch (id) {
    case kCmdXMBS_IXMBSConfig_TCPTest:
      received("CmdXMBS_IXMBSConfig_TCPTest");
      OnTCPTest(msg);
      return;
    case kCmdXMBS_IXMBSConfig_DelConnection:
      received("CmdXMBS_IXMBSConfig_DelConnection");
      OnDelConnection(msg);
      return;
    case kCmdXMBS_IXMBSConfig_AddConnection:
      received("CmdXMBS_IXMBSConfig_AddConnection");
      OnAddConnection(msg);
      return;
    case kEvtXMBS_IXMBSConfig_TCPConnect:
      received("EvtXMBS_IXMBSConfig_TCPConnect");
      OnTCPConnect(msg);
      return;
    default:
      server_log_->Print(1, "[XMBS_Server]: Receive unknown message, message id = 0x%08X\n", id);
  }
}

void XMBS_Server::Alarm(uint32_t level, const XMBS_CTstring& text) {
  std::string word;
  switch (level) {
    case 0:
      word = "提示";
      break;
    case 1:
      word = "严重";
      break;
    case 2:
      word = "紧急";
      break;
    default:
      word = std::to_string(level);
  }
  server_log_->Print(1, "[%s告警] %s\n", word.c_str(), text.c_str());
  XMBS_CTpdu msg;
  msg.msgId = kEvtXMBS_IXMBSConfig_Alarm;
  msg.SetUInt(kKeyAlarmLevel, level);
  msg.SetString(kKeyStationName, station_name_.c_str());
  msg.SetString(kKeyAlarmText, text.c_str());
  Send(msg);
}

namespace {

std::string Timestamp() {
  XMBS_LocalTime t{};
  XMBS_GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%06d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, static_cast<int>(t.microseconds));
  return buf;
}

}  // namespace

void XMBS_Server::SnapShot() {
  const std::string path =
      (log_dir_.IsEmpty() ? std::string(".") : std::string(log_dir_.c_str())) + "//XMBSsnapshot.log";
  // The pid keeps two processes sharing the folder apart and tells start-up whether the
  // writer of a leftover is gone.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "[%s] XMBS Server Snapshot Starting . . .\n\n", Timestamp().c_str());
  std::fprintf(f, "\tXMBS Config File = %s\n", config_file_.c_str());
  std::fprintf(f, "\tXMBS StationName = %s, StaitonNo = %d, Version = %.2f\n", station_name_.c_str(),
               static_cast<int>(station_number_.load()), 2.39);
  std::fprintf(f, "\tIP = %s, TCP Port = %d, UDP Port = %d\n", local_ip_.c_str(), static_cast<int>(tcp_port_),
               static_cast<int>(udp_server_port_));
  std::fprintf(f, "\tConfigServer IP = %s, Port = %d\n", config_server_ip_.c_str(),
               static_cast<int>(udp_config_port_));
  std::fprintf(f, "\n\t------------------------------------------------------\n\n");
  const std::vector<XMBS_RemoteStation*> stations = Stations();
  std::fprintf(f, "\t***** XMBS Station Table, Count = %d *****\n", static_cast<int>(stations.size()));
  int i = 0;
  for (XMBS_RemoteStation* st : stations) {
    std::fprintf(f, "\t  [%d] Name = %s, StationNo = %d, IP = %s, Port = %d, status = %s\n", ++i,
                 st->StationName(), static_cast<int>(st->Number()), st->Ip().c_str(),
                 static_cast<int>(st->Port()),
                 st->connect_status.load() == kStationHandshaken ? "ON" : "OFF");
  }
  std::fprintf(f, "\t***** XMBS Station Table Snapshot End *****\n\n");
  const std::vector<XMBS_LocalClient*> clients = LocalClients();
  std::fprintf(f, "\t***** XMBS Client Table, Count = %d *****\n", static_cast<int>(clients.size()));
  i = 0;
  for (XMBS_LocalClient* c : clients) {
    std::fprintf(f, "\t  [%d] Name = %s, StationNo = %d, COH = %d\n", ++i, c->name.c_str(),
                 static_cast<int>(c->station_number.load()), static_cast<int>(c->client_number));
  }
  std::fprintf(f, "\t***** XMBS Client Table Snapshot End *****\n\n");
  {
    std::lock_guard lock(client_lock_);
    std::fprintf(f, "\t***** XMBS Remote Client Table, Count = %d *****\n",
                 static_cast<int>(remote_clients_.GetCount()));
    i = 0;
    for (auto pos = remote_clients_.GetStartPosition(); pos != nullptr;) {
      uint32_t key = 0;
      void* v = nullptr;
      remote_clients_.GetNextAssoc(pos, &key, &v);
      auto* rc = static_cast<XMBS_RemoteClient*>(v);
      std::fprintf(f, "\t  [%d] Client Name = %s, GOR = 0x%08X, Station No = %d\n", ++i, rc->name.c_str(),
                   rc->address, static_cast<int>(rc->station_number));
    }
  }
  std::fprintf(f, "\t***** XMBS Remote Client Table Snapshot End *****\n\n");
  std::fprintf(f, "[%s] XMBS Server Snapshot End\n\n", Timestamp().c_str());
  const bool ok = std::fflush(f) == 0;
  std::fclose(f);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) std::filesystem::remove(temp, ec);
}

}  // namespace legacy::xmbs
