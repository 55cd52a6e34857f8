/*
 * Carries a station through its life: settings and logs first, then an idle transport, sockets and
 * threads on Start, and an ordered teardown. The flags failed_ and started_ decide which of the
 * later steps run. While the station runs, accepted channels and retiring stations pass between
 * sets guarded by accepted_lock_, and ReapClosed deletes them once their threads allow it. Lookups
 * in the station and remote client tables take client_lock_.
 */
#include "legacy/xmbs/server.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "legacy/platform/profile.h"
#include "legacy/platform/winsock.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/socket.h"

namespace legacy::xmbs {
namespace {

// The buffer is filled in place and then cut to the returned length, so the result carries no
// padding zeros.
std::string ReadString(const char* section, const char* key, const char* def, size_t size, const char* file) {
  std::string buf(size, '\0');
  uint32_t n = platform::GetPrivateProfileString(section, key, def, buf.data(), size, file);
  buf.resize(n);
  return buf;
}

// The highest byte comes first: 0x7F000001 gives 127.0.0.1.
std::string DottedIpv4(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

}  // namespace

XMBS_Server::XMBS_Server(const XMBS_CTstring& station_name, const XMBS_CTstring& config_file,
                         const XMBS_CTstring& log_dir)
    : stations_(17, 10),
      clients_(17, 10),
      remote_clients_(17, 10),
      pending_clients_(17, 10),
      station_name_(station_name),
      log_dir_(log_dir),
      config_file_(config_file) {
  // Points into config_file_, which the constructor leaves unchanged, so it stays valid for every
  // read below. The logs are opened before the file is known to exist, so that a missing file can
  // be logged; the trace level is then the default 1.
  const char* file = config_file_.c_str();
  trace_level_ = static_cast<uint32_t>(platform::GetPrivateProfileInt("Trace", "tracelevel", 1, file));
  server_log_ = std::make_unique<XMBS_TraceLog>(
      XMBS_TransportLogPath(log_dir_.c_str(), "XMBSserver.log").c_str(), trace_level_, kTraceLogDefaultLimit);
  station_log_ =
      std::make_unique<XMBS_TraceLog>(XMBS_TransportLogPath(log_dir_.c_str(), "XMBSstation.log").c_str(),
                                      trace_level_, kTraceLogDefaultLimit);
  server_log_->Print(1, "[XMBS_Server]: version = %s, stationname = %s, configfile = %s, logdir = %s\n",
                     kXmbsServerVersion, station_name_.c_str(), file, log_dir_.c_str());

  if (!XMBS_SocketStartup()) {
    Fail("[XMBS_Server]: socket initialize error!\n", nullptr);
    return;
  }
  // Set before the config file check, so that the destructor also calls WSACleanup for a station
  // that fails there.
  winsock_started_ = true;

  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    Fail("[XMBS_Server]: config file [%s] not exist\n", file);
    return;
  }
  trace_level_ = static_cast<uint32_t>(platform::GetPrivateProfileInt("Trace", "tracelevel", 1, file));
  server_log_->Print(1, "[XMBS_Server]: config file[%s],section=[%s],key=[%s]\n", file, "Trace",
                     "tracelevel");
  udp_server_port_ =
      static_cast<uint32_t>(platform::GetPrivateProfileInt("UTMQ", "udpserverport", 7777, file));
  udp_config_port_ =
      static_cast<uint32_t>(platform::GetPrivateProfileInt("UTMQ", "udpconfigport", 8888, file));
  server_log_->Print(1, "[XMBS_Server]: config file[%s],section=[%s],key=[%s]\n", file, "UTMQ", "Serverip");
  std::string server_ip = ReadString("UTMQ", "Serverip", "127.0.0.1", 30, file);
  server_log_->Print(1, "[XMBS_Server111]: config file[%s],configserverip=[%s],tempname=[%s]\n", file,
                     config_server_ip_.c_str(), server_ip.c_str());
  config_server_ip_ = server_ip.c_str();
  server_log_->Print(1, "[XMBS_Server222]: config file[%s],configserverip=[%s],tempname=[%s]\n", file,
                     config_server_ip_.c_str(), server_ip.c_str());
  local_ip_ = ReadString("UTMQ", "localip", "", 30, file).c_str();
  server_log_->Print(1,
                     "[XMBS_Server]: read config file completed, udpserverport = %d, udpconfigport = %d, "
                     "configserverip = %s,localip = %s\n",
                     static_cast<int>(udp_server_port_), static_cast<int>(udp_config_port_),
                     config_server_ip_.c_str(), local_ip_.c_str());

  char host[257] = {0};
  // Passing 256 for a 257-byte array leaves the last byte zero, so even a cut-off name is
  // terminated. On failure the name is empty and the lookup below is skipped.
  if (::gethostname(host, 256) != 0) host[0] = 0;
  machine_name_ = host;
  // Without a configured address the machine's own name is resolved. If that fails too, local_ip_
  // stays empty.
  if (local_ip_.IsEmpty()) {
    uint32_t addr = 0;
    if (host[0] != 0 && platform::ResolveIpv4(host, &addr)) local_ip_ = DottedIpv4(addr).c_str();
  }
  server_log_->Print(1, "[XMBS_Server]: server ip = %s, machinename = %s\n", local_ip_.c_str(),
                     machine_name_.c_str());

  server_log_->Print(1,
                     "[XMBS_Server]: now start to new tcpserver and udpchannel,configserverip = %s, "
                     "udpconfigport = %d\n",
                     config_server_ip_.c_str(), static_cast<int>(udp_config_port_));
  // The transport is built but never started: no socket, threads created suspended.
  tcp_server_ = std::make_unique<XMBS_TCPServer>(this, log_dir_.c_str());
  tcp_server_->SetStartThreadsSuspended(true);
  server_log_->Print(1, "Begin UDPChannel!!!!\n");
  udp_channel_ = std::make_unique<XMBS_UDPChannel>(this, config_server_ip_.c_str(), udp_config_port_,
                                                   log_dir_.c_str(), true);
}

// The format may hold one %s for arg. Without arg the text is printed through "%s", so a percent
// sign in it is taken literally. Afterwards server_log_ is null and the transport was never built,
// which is why Start tests failed_ before it touches either.
void XMBS_Server::Fail(const char* format, const char* arg) {
  if (arg != nullptr) {
    server_log_->Print(1, format, arg);
  } else {
    server_log_->Print(1, "%s", format);
  }
  server_log_.reset();
  failed_ = true;
}

bool XMBS_Server::Start() {
  // A second call after success returns true without binding again; after a failed construction
  // the result is false. A start that failed on a socket or address leaves both flags false, so it
  // can be called again.
  if (started_ || failed_) return started_;
  uint32_t local = 0;
  if (!platform::ParseDottedIpv4(local_ip_.c_str(), &local)) {
    server_log_->Print(1, "[XMBS_Server::Start] local ip [%s] is no IPv4 address, transport not started\n",
                       local_ip_.c_str());
    return false;
  }
  uint32_t config_server = 0;
  if (!platform::ResolveIpv4(config_server_ip_.c_str(), &config_server)) {
    server_log_->Print(
        1, "[XMBS_Server::Start] configuration server [%s] does not resolve, transport not started\n",
        config_server_ip_.c_str());
    return false;
  }
  tcp_port_ =
      static_cast<uint32_t>(platform::GetPrivateProfileInt("XMBS", "TcpPort", 0, config_file_.c_str()));
  // The permitted source is set before the socket is created, so no datagram can arrive ahead of
  // the filter.
  udp_channel_->SetConfigServerSource(config_server, static_cast<uint16_t>(udp_config_port_));
  udp_channel_->SetStartThreadsSuspended(false);
  if (!udp_channel_->Create(udp_server_port_, platform::kSockDgram, local_ip_.c_str())) {
    server_log_->Print(1, "[XMBS_Server::Start] udp bind %s:%d failed, error = %d\n", local_ip_.c_str(),
                       static_cast<int>(udp_server_port_), platform::WSAGetLastError());
    return false;
  }
  // With a configured port of 0 this replaces the 0 by the port really bound, which the log line
  // below then shows.
  udp_server_port_ = udp_channel_->LocalPort();
  tcp_server_->SetStartThreadsSuspended(false);
  if (!tcp_server_->Create(tcp_port_, platform::kSockStream, local_ip_.c_str()) || !tcp_server_->Listen(16)) {
    server_log_->Print(1, "[XMBS_Server::Start] tcp listen %s:%d failed, error = %d\n", local_ip_.c_str(),
                       static_cast<int>(tcp_port_), platform::WSAGetLastError());
    // Gives up the UDP socket already bound, so a failed TCP start does not leave half a transport
    // open.
    udp_channel_->Close();
    return false;
  }
  tcp_port_ = tcp_server_->LocalPort();
  server_log_->Print(1, "[XMBS_Server::Start] transport started, ip = %s, udp port = %d, tcp port = %d\n",
                     local_ip_.c_str(), static_cast<int>(udp_server_port_), static_cast<int>(tcp_port_));
  {
    // The UDP side is already open here, and its handlers use the timer ids under this lock.
    std::lock_guard lock(exchange_lock_);
    register_timer_ = ArmTimer(0);
  }
  started_ = true;
  // Resumed last, after the register timer is armed and started_ is set.
  udp_channel_->SendThread()->Resume();
  return true;
}

// Compares addresses only, not ports. With an empty station table each peer is refused, and a
// station whose IP does not parse matches nothing.
bool XMBS_Server::AcceptPeer(uint32_t address) {
  for (XMBS_RemoteStation* st : Stations()) {
    uint32_t ip = 0;
    if (platform::ParseDottedIpv4(st->Ip().c_str(), &ip) && ip == address) return true;
  }
  return false;
}

// The channel enters both sets: accepted_ lets the destructor find and delete it, starting_ keeps
// ReapClosed from deleting it before its receive thread has been resumed.
void XMBS_Server::OnChannelAccepted(XMBS_TCPChannel* channel) {
  std::lock_guard lock(accepted_lock_);
  accepted_.insert(channel);
  starting_.insert(channel);
}

// The inner block releases accepted_lock_ before ReapClosed takes it again; a std::mutex locked
// twice by one thread would hang. The reap also picks up this very channel if it closed while
// still starting.
void XMBS_Server::OnChannelStarted(XMBS_TCPChannel* channel) {
  {
    std::lock_guard lock(accepted_lock_);
    starting_.erase(channel);
  }
  ReapClosed();
}

void XMBS_Server::StationRetired(XMBS_RemoteStation* station) {
  std::lock_guard lock(accepted_lock_);
  // Only a station still in retiring_ moves on, so a repeated call or an unknown station changes
  // nothing and no station is queued twice.
  if (retiring_.erase(station) != 0) retired_.insert(station);
}

// Victims are collected under the lock and deleted after it is released. A delete waits for a
// thread, and that thread may itself need accepted_lock_, for instance in StationRetired; holding
// it here could block both.
void XMBS_Server::ReapClosed() {
  std::vector<XMBS_TCPChannel*> channels;
  std::set<XMBS_RemoteStation*> stations;
  {
    std::lock_guard lock(accepted_lock_);
    for (auto it = dead_.begin(); it != dead_.end();) {
      // With dead_ holding A and B and starting_ holding B, A is deleted now and B stays until
      // OnChannelStarted(B) reaps again.
      if (starting_.count(*it) != 0) {
        ++it;
        continue;
      }
      channels.push_back(*it);
      it = dead_.erase(it);
    }
    stations.swap(retired_);
  }
  // Each delete waits for that channel's or station's own thread to end.
  for (XMBS_TCPChannel* ch : channels) delete ch;
  for (XMBS_RemoteStation* st : stations) delete st;
}

XMBS_RemoteStation* XMBS_Server::FindStation(uint32_t number) {
  std::lock_guard lock(client_lock_);  // the table's slots are written under it
  void* v = nullptr;
  return stations_.Lookup(number, &v) ? static_cast<XMBS_RemoteStation*>(v) : nullptr;
}

// Returns a snapshot, so callers can loop over the stations without holding client_lock_.
// GetNextAssoc moves pos on itself, hence the loop without a step.
std::vector<XMBS_RemoteStation*> XMBS_Server::Stations() {
  std::lock_guard lock(client_lock_);
  std::vector<XMBS_RemoteStation*> out;
  for (auto pos = stations_.GetStartPosition(); pos != nullptr;) {
    uint32_t key = 0;
    void* v = nullptr;
    stations_.GetNextAssoc(pos, &key, &v);
    if (v != nullptr) out.push_back(static_cast<XMBS_RemoteStation*>(v));
  }
  return out;
}

std::vector<XMBS_LocalClient*> XMBS_Server::LocalClients() {
  std::vector<XMBS_LocalClient*> out;
  for (auto pos = clients_.GetStartPosition(); pos != nullptr;) {
    uint32_t key = 0;
    void* v = nullptr;
    clients_.GetNextAssoc(pos, &key, &v);
    if (v != nullptr) out.push_back(static_cast<XMBS_LocalClient*>(v));
  }
  return out;
}

// The name is copied while the lock is held, so the caller never keeps a pointer into a record
// that may be deleted.
XMBS_CTstring XMBS_Server::RemoteClientName(uint32_t address) {
  std::lock_guard lock(client_lock_);
  void* v = nullptr;
  if (!remote_clients_.Lookup(address, &v) || v == nullptr) return "";
  return static_cast<XMBS_RemoteClient*>(v)->name;
}

// Says goodbye to the configuration server if started, then ends threads, and only then frees the
// records. A station that failed construction comes through here too, with null transport
// pointers.
XMBS_Server::~XMBS_Server() {
  if (started_) {
    {
      std::lock_guard lock(exchange_lock_);
      KillTimer(status_report_timer_);
    }
    platform::Sleep(50);
    XMBS_CTpdu bye;
    bye.msgId = kEvtXMBS_IXMBSConfig_UnRegister;
    bye.SetString(kKeyMachineName, machine_name_.c_str());
    bye.SetString(kKeyStationName, station_name_.c_str());
    bye.SetUInt(kKeyStationNumber, station_number_.load());
    bye.SetString(kKeyIp, local_ip_.c_str());
    Send(bye);
    server_log_->Print(1, "[XMBS_Server::UnRegisterConfigServer] UnRegister \n");
    // Leaves the goodbye time to go out before the UDP send thread is stopped below.
    platform::Sleep(200);
  }
  // Threads first, while every record they may touch still exists.
  tcp_server_.reset();
  // The UDP threads stop now; the channel itself stays until the TCP threads, which may
  // still queue reports on it, are gone.
  if (udp_channel_ != nullptr) {
    if (udp_channel_->SendThread() != nullptr) udp_channel_->SendThread()->Stop();
    udp_channel_->Close();
  }
  std::set<XMBS_TCPChannel*> accepted;
  {
    std::lock_guard lock(accepted_lock_);
    accepted.swap(accepted_);
    starting_.clear();
    // Merging into a set means that a channel found in both accepted_ and dead_ is deleted once.
    // The deletes follow outside the lock, as in ReapClosed.
    for (XMBS_TCPChannel* ch : dead_) accepted.insert(ch);
    dead_.clear();
  }
  for (XMBS_TCPChannel* ch : accepted) delete ch;
  const std::vector<XMBS_RemoteStation*> stations = Stations();
  // Ends threads and channels only; the station records stay until the end, and the same snapshot
  // is used to delete them.
  for (XMBS_RemoteStation* st : stations) st->Shutdown();
  // Stations taken out of the table end their threads on their close commands.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(accepted_lock_);
      // The wait lasts at most 100 rounds of 50 ms, 5 s in all. The lock is dropped before each
      // sleep so that StationRetired can move stations out of the set.
      if (retiring_.empty()) break;
    }
    platform::Sleep(50);
  }
  ReapClosed();
  {
    std::lock_guard lock(accepted_lock_);
    for (XMBS_RemoteStation* st : retiring_) st->Shutdown();
    for (XMBS_RemoteStation* st : retiring_) delete st;
    retiring_.clear();
  }
  {
    std::lock_guard lock(client_lock_);
    for (auto pos = remote_clients_.GetStartPosition(); pos != nullptr;) {
      uint32_t key = 0;
      void* v = nullptr;
      // Steps pos past the entry before its record is deleted. The map stores plain void pointers,
      // so each record is deleted through its real type before RemoveAll drops the entries.
      remote_clients_.GetNextAssoc(pos, &key, &v);
      delete static_cast<XMBS_RemoteClient*>(v);
    }
    remote_clients_.RemoveAll();
  }
  udp_channel_.reset();
  for (XMBS_LocalClient* c : LocalClients()) delete c;
  clients_.RemoveAll();
  for (XMBS_RemoteStation* st : stations) delete st;
  stations_.RemoveAll();
  for (auto pos = pending_clients_.GetStartPosition(); pos != nullptr;) {
    uint32_t key = 0;
    void* v = nullptr;
    pending_clients_.GetNextAssoc(pos, &key, &v);
    delete static_cast<XMBS_PendingClient*>(v);
  }
  pending_clients_.RemoveAll();
  // Balances the startup, and only if it succeeded.
  if (winsock_started_) platform::WSACleanup();
  // The logs close last, so the teardown steps above can still write to them.
  station_log_.reset();
  server_log_.reset();
}

}  // namespace legacy::xmbs
