// The peers of a station server: XMBS_RemoteStation (one per station of the station
// table, with a thread that connects, sends the hand and empties its send queue) and
// XMBS_RemoteClient (a client living on a peer). XMBS_LocalClient is a client of this
// station, holding the queue its messages are delivered to.
//   auto* st = new XMBS_RemoteStation(&server, 7, "east", "127.0.0.1", 9100, kLinkConnects);
//   st->RequestConnect();   // the thread connects and hands
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/channel_host.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/node_list.h"
#include "legacy/xmbs/queue.h"
#include "legacy/xmbs/socket.h"
#include "legacy/xmbs/tcp_channel.h"

namespace legacy::xmbs {

class XMBS_Server;
class XMBS_RemoteStation;

inline constexpr int32_t kStationNotConnected = 1;
inline constexpr int32_t kStationHandshaken = 2;
inline constexpr int32_t kStationConnecting = 3;
inline constexpr int32_t kStationHandPending = 4;

inline constexpr int32_t kConnectRequested = 0;
inline constexpr int32_t kConnectNone = 1;
inline constexpr int32_t kConnectBusy = 2;

class XMBS_RemoteClient : public XMBS_Node {
 public:
  uint32_t station_number = 0;
  XMBS_CTstring name;
  uint32_t address = 0xFFFFFFFF;
  XMBS_RemoteStation* station = nullptr;
};

class XMBS_LocalClient {
 public:
  static constexpr uint32_t kQueueCapacity = 2048;
  XMBS_LocalClient(uint32_t number, const char* client_name) : client_number(number), name(client_name) {}
  ~XMBS_LocalClient() { queue.DeleteAll(); }

  uint32_t client_number;
  std::atomic<uint32_t> station_number{0};
  XMBS_CTstring name;
  std::atomic<uint32_t> state{kClientActiveState};
  XMBS_Queue queue{kQueueCapacity, 200};

  static constexpr uint32_t kClientActiveState = 10;
};

// A client registered with the configuration server and not yet confirmed.
struct XMBS_PendingClient {
  std::atomic<uint32_t> state{0};
  uint32_t timer = 0;
};

class XMBS_RemoteStation : public XMBS_ChannelStation {
 public:
  static constexpr uint32_t kQueueCapacity = 6144;
  static constexpr uint32_t kKeepAlivePolls = 9000;
  static constexpr size_t kMaxFramesPerSend = 64;

  XMBS_RemoteStation(XMBS_Server* server, uint32_t number, const char* name, const char* ip, uint32_t port,
                     uint32_t link_type);
  // Stops the thread and deletes the channel and queued messages; never on its own thread.
  ~XMBS_RemoteStation() override;

  // A thread running Run when the station has none.
  void StartThread();
  // Stops the thread and deletes the channel; used by the server's teardown.
  void Shutdown();

  const char* StationName() override { return name_.c_str(); }
  XMBS_TraceLog* StationLog() override;
  uint32_t CountReceived() override { return ++received_; }

  uint32_t Number() const { return number_; }
  uint32_t LinkType() const { return link_type_; }
  XMBS_CTstring Ip();
  uint32_t Port();
  void SetAddress(const char* ip, uint32_t port);

  std::atomic<int32_t> connect_status{kStationNotConnected};
  std::atomic<int32_t> connect_flag{kConnectNone};
  std::atomic<XMBS_TCPChannel*> channel{nullptr};
  std::atomic<uint32_t> hand_timer{0};
  std::atomic<uint32_t> sent{0};
  std::atomic<uint32_t> received_{0};
  XMBS_PduTimerQueue queue{kQueueCapacity};
  // Idle polls before a keepalive; tests shorten it.
  std::atomic<uint32_t> keepalive_polls{kKeepAlivePolls};
  // Set by the thread as it ends after a close command.
  std::atomic<bool> run_ended_{false};

 private:
  uint32_t Run(XMBS_ThreadRecord* self);
  void Connect();
  // Sends queued messages, as many frames per send as the buffer holds.
  void SendQueued(const std::vector<XMBS_CTpdu*>& batch);
  // One send of packed frames with up to three attempts; false when they were dropped.
  bool SendBytes(const uint8_t* buffer, uint32_t len, uint32_t count);
  // A close command; true when the thread must end (the station may be gone).
  bool Close(XMBS_CTpdu& msg);

  XMBS_Server* server_;
  XMBS_CTstring name_;
  uint32_t number_;
  std::mutex address_lock_;  // guards ip_ and port_
  XMBS_CTstring ip_;
  uint32_t port_;
  uint32_t link_type_;
  std::mutex thread_lock_;  // guards thread_
  std::unique_ptr<XMBS_ThreadRecord> thread_;
  std::unique_ptr<uint8_t[]> send_buffer_;  // the station thread's packing buffer
};

// Waits until the socket can take more bytes; false on time-out or error.
bool WaitWritable(platform::Socket s, uint32_t timeout_ms);

// Deletes the remote client records a close command lists (key 0x30002).
void DeleteCloseRecords(const XMBS_CTpdu& close, XMBS_TraceLog* log);

}  // namespace legacy::xmbs
