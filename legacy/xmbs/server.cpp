#include "legacy/xmbs/server.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "legacy/platform/profile.h"
#include "legacy/platform/winsock.h"
#include "legacy/xmbs/socket.h"

namespace legacy::xmbs {
namespace {

std::string ReadString(const char* section, const char* key, const char* def, size_t size, const char* file) {
  std::string buf(size, '\0');
  uint32_t n = platform::GetPrivateProfileString(section, key, def, buf.data(), size, file);
  buf.resize(n);
  return buf;
}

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
  if (::gethostname(host, 256) != 0) host[0] = 0;
  machine_name_ = host;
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

void XMBS_Server::Fail(const char* format, const char* arg) {
  if (arg != nullptr) {
    server_log_->Print(1, format, arg);
  } else {
    server_log_->Print(1, "%s", format);
  }
  server_log_.reset();
  failed_ = true;
}

XMBS_Server::~XMBS_Server() {
  // Unregistering from the configuration server belongs to the configuration exchange,
  // which this runtime never starts; the teardown is the rest.
  udp_channel_.reset();
  tcp_server_.reset();
  remote_clients_.RemoveAll();
  clients_.RemoveAll();
  stations_.RemoveAll();
  pending_clients_.RemoveAll();
  if (winsock_started_) platform::WSACleanup();
  station_log_.reset();
  server_log_.reset();
}

}  // namespace legacy::xmbs
