// CSocketCommModule (module 365): serves the socket channels, the built-in desktop shell
// channel first. Each channel listens ("server") or connects ("client", reconnecting);
// each connection is named (pid, cid), its word pid << 16 | cid. A connection's thread
// reads, takes the shell's frames out and runs their commands, and posts the device
// frames the packet engine cuts as up events of kind 3. Three periodic timers send
// heartbeats, close silent connections and reconnect client channels.
//   auto* m = new CSocketCommModule(365, name, log);     // registered and running
//   m->AddPort(DesktopShellChannel("127.0.0.1:39280"));
//   Socket_SendJsonFrame(m, pid, R"({"type":"refreshdata"})", cid, 0x49);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "legacy/shell/shell_stream.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/net_comm_agent_base.h"

namespace legacy::shell {

inline constexpr uint32_t kMsgSendSocketCmd = 0x402D005D;
inline constexpr uint32_t kMsgSkillUiRender = 0x402D00C3;
inline constexpr uint32_t kMsgPlcSend = 0x202D002A;
inline constexpr uint32_t kMsgBleSend = 0x202D003A;
inline constexpr uint32_t kKeyText = 0x5A004C;
inline constexpr uint32_t kKeyFrameType = 0x5A0053;
inline constexpr uint32_t kKeyShellPid = 0x5A0054;
inline constexpr uint32_t kKeyConnection = 0x5A006A;
inline constexpr uint8_t kFrameDefault = 0x51;
inline constexpr uint8_t kFrameReply = 0x5F;
inline constexpr uint8_t kFrameNamedCommand = 0x80;
inline constexpr size_t kMaxConnectionsPerChannel = 64;
inline constexpr size_t kReceiveChunk = 2048;

inline uint32_t ConnectionWord(int32_t pid, int32_t cid) {
  return (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF);
}

// One channel's settings, as AddPort read them.
struct SocketChannelConfig {
  std::string section, role, endpoint, bind, remote, hb_text, framing_mode;
  int32_t pid = 0;
  int32_t hb_interval_ms = 15000, hb_timeout_ms = 45000, reconnect_ms = 3000;
  int32_t tcp_keepalive = 1, tcpka_idle_s = 60, tcpka_intvl_s = 10, tcpka_cnt = 3;
  int32_t framing_idle_ms = 50, framing_fixed_length = 0;
};

// Reads a channel record as the socket module does: settings through the two readers,
// the role from the record else "role" (default "north"), an unknown endpoint as
// "server", and a bind address that is not loopback narrowed to 127.0.0.1 unless
// allow_remote ([System] AllowRemoteShellSocket is 1). narrowed says it was.
SocketChannelConfig ReadChannelConfig(const xmbs::ChannelRecord& record, bool allow_remote, bool* narrowed);

// Whether a channel's connections run the desktop shell's commands. The peer of a device
// channel (role "south", or a "client" channel, which dials out to a device) is a device:
// its connections carry device frames only, and a frame in the shell's form is dropped.
bool RunsShellCommands(const SocketChannelConfig& config);

class CSocketCommModule : public xmbs::NetCommAgentBase {
 public:
  struct Connection;
  struct Channel;

  CSocketCommModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log);
  ~CSocketCommModule() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;
  // Non-zero when the channel listens or (client) was set up to connect.
  int AddPort(const xmbs::ChannelRecord& record) override;
  // Why the last refused AddPort refused its channel, in words ("address already in use").
  std::string LastAddPortFailure() const;
  // Closes every socket and joins every thread; idempotent.
  void StopAll() override;
  void OnUpEvent(const xmbs::UpEvent& event) override;

  // Frames body as one frame of that type to the connection (pid, cid); cid 0 sends it
  // to every connection of the channel. False when none took it.
  bool SendFrame(int32_t pid, int32_t cid, uint8_t type, std::string_view body);
  // The port a server channel listens on (0: none); tests bind port 0.
  int ListeningPort(int32_t pid) const;
  size_t ConnectionCount(int32_t pid) const;
  // Closes one connection (its thread ends and frees the cid).
  void CloseConnection(int32_t pid, int32_t cid, const char* why);
  bool Registered() const { return registered_; }

  void Log(uint32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  void AcceptLoop(const std::shared_ptr<Channel>& channel);
  void ConnectionRecvThread(const std::shared_ptr<Connection>& conn);
  bool StartConnection(const std::shared_ptr<Channel>& channel, int fd, const std::string& peer);
  void ConnectClient(const std::shared_ptr<Channel>& channel);
  void SendHeartbeats();
  void SweepSilent();
  void ReapThreads();
  std::shared_ptr<Channel> FindChannel(int32_t pid) const;
  void RefusePort(std::string why);

  xmbs::XMBS_TraceLog* log_;
  bool registered_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> activity_{0};  // counts connects and receives, for last_active
  mutable std::mutex mutex_;           // guards channels_, finished_ and add_port_failure_
  std::map<int32_t, std::shared_ptr<Channel>> channels_;
  std::string add_port_failure_;
  std::vector<std::thread> finished_;  // ended connection threads, joined later
  std::condition_variable ended_;      // a connection thread has ended
  std::once_flag stop_once_;
};

// Removes one final line feed and sends the text as one frame on (pid, cid), with the
// log line; a null text is dropped with its line. False when nothing was sent.
bool Socket_SendJsonFrame(CSocketCommModule* module, int32_t pid, const char* json, int32_t cid,
                          uint8_t type);

// What a log line shows of a command or frame text: xmbs::MaskJsonSecrets of it, or only
// its size when it is long or not JSON.
std::string MaskedForLog(std::string_view json);

}  // namespace legacy::shell
