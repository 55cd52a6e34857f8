#include "legacy/xmbs/remote_station.h"

#include <poll.h>

#include <cstdio>
#include <vector>

#include "legacy/platform/thread.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"

namespace legacy::xmbs {

void DeleteCloseRecords(const XMBS_CTpdu& close, XMBS_TraceLog* log) {
  const XMBS_CTkeyValuePair* p = close.pairs.Find(kKeyCloseRecords);
  if (p == nullptr || p->type != kTypeArray64 || p->value.quads == nullptr) return;
  for (uint32_t i = 0; i < p->count; ++i) {
    TraceLine(log, 1, "AA22222222222222222222\n");
    delete reinterpret_cast<XMBS_RemoteClient*>(static_cast<uintptr_t>(p->value.quads[i]));
  }
}

XMBS_RemoteStation::XMBS_RemoteStation(XMBS_Server* server, uint32_t number, const char* name, const char* ip,
                                       uint32_t port, uint32_t link_type)
    : server_(server), name_(name), number_(number), ip_(ip), port_(port), link_type_(link_type) {
  keepalive_polls = server_->KeepAlivePolls();
  TraceLine(StationLog(), 1, "[%s]: XMBS remote station new sucessful \n", name_.c_str());
}

XMBS_TraceLog* XMBS_RemoteStation::StationLog() { return server_->StationLog(); }

XMBS_RemoteStation::~XMBS_RemoteStation() {
  connect_status = kStationNotConnected;
  delete channel.exchange(nullptr);
  // Close commands still queued own the remote client records they list.
  XMBS_CTpdu msg;
  while (queue.TakeHead(&msg, 0) == kXmbsOk) {
    if (msg.msgId == kEvtXMBS_IBusAction_CloseChannel) DeleteCloseRecords(msg, nullptr);
    msg.RemoveAll();
  }
  std::unique_ptr<XMBS_ThreadRecord> thread;
  {
    std::lock_guard lock(thread_lock_);
    thread = std::move(thread_);
  }
  if (thread != nullptr) thread->Stop();
  thread.reset();
  TraceLine(StationLog(), 1, "[%s]: XMBS remote station delete sucessful \n", name_.c_str());
}

void XMBS_RemoteStation::Shutdown() {
  std::unique_ptr<XMBS_ThreadRecord> thread;
  {
    std::lock_guard lock(thread_lock_);
    thread = std::move(thread_);
  }
  if (thread != nullptr) thread->Stop();
  thread.reset();
  delete channel.exchange(nullptr);
}

XMBS_CTstring XMBS_RemoteStation::Ip() {
  std::lock_guard lock(address_lock_);
  return ip_;
}

uint32_t XMBS_RemoteStation::Port() {
  std::lock_guard lock(address_lock_);
  return port_;
}

void XMBS_RemoteStation::SetAddress(const char* ip, uint32_t port) {
  std::lock_guard lock(address_lock_);
  ip_ = ip;
  port_ = port;
}

void XMBS_RemoteStation::StartThread() {
  std::lock_guard lock(thread_lock_);
  if (thread_ != nullptr && !run_ended_.load()) return;
  thread_.reset();  // an ended thread: joined
  run_ended_ = false;
  auto slot = std::make_shared<std::atomic<XMBS_ThreadRecord*>>(nullptr);
  auto record =
      std::make_unique<XMBS_ThreadRecord>([this, slot]() -> uint32_t { return Run(slot->load()); }, true);
  *slot = record.get();
  thread_ = std::move(record);
  thread_->Resume();
}

void XMBS_RemoteStation::Connect() {
  TraceLine(StationLog(), 1, "3333333333333333333333333\n");
  connect_flag = kConnectBusy;
  connect_status = kStationConnecting;
  auto* ch = new XMBS_TCPChannel(server_, this);
  if (!ch->Create(0, platform::kSockStream, nullptr)) {
    const int err = platform::WSAGetLastError();
    connect_status = kStationNotConnected;
    char text[512];
    std::snprintf(text, sizeof text, "创建连接到%s失败，错误代码：%d", name_.c_str(), err);
    server_->Alarm(1, text);
    TraceLine(StationLog(), 1, "[RemoteStation::Run]Channel Create ERROR, ErrorNo = %d\n", err);
    delete ch;
    return;
  }
  const XMBS_CTstring ip = Ip();
  const uint32_t port = Port();
  channel = ch;
  if (!ch->Connect(ip.c_str(), port)) {
    const int err = platform::WSAGetLastError();
    connect_status = kStationNotConnected;
    char text[512];
    std::snprintf(text, sizeof text, "连接到%s失败，ip(%s),port(%d) 错误代码：%d", name_.c_str(), ip.c_str(),
                  static_cast<int>(port), err);
    server_->Alarm(1, text);
    TraceLine(StationLog(), 1, "[RemoteStation::Run][Connect ERROR][%d]\n", err);
    channel = nullptr;
    delete ch;
    return;
  }
  TraceLine(StationLog(), 1, "666666666666666666666666\n");
  ch->SetIoMode(1);
  TraceLine(StationLog(), 1, "777777777777777777777\n");
  connect_status = kStationHandPending;
  connect_flag = kConnectNone;
  server_->Hand(ch);
  TraceLine(StationLog(), 1, "8888888888888888888888\n");
}

uint32_t XMBS_RemoteStation::Run(XMBS_ThreadRecord* self) {
  uint32_t idle = 0;
  XMBS_CTpdu held;  // taken while filling a send and kept for the next round
  bool holding = false;
  while (self->Running()) {
    if (connect_flag.load() == kConnectRequested && channel.load() == nullptr) Connect();
    XMBS_CTpdu msg;
    if (holding) {
      msg.TakeFrom(held);
      holding = false;
    } else if (queue.GetHead(&msg) != kXmbsOk) {
      platform::Sleep(1);
      if (++idle < keepalive_polls.load()) continue;
      idle = 0;
      if (connect_status.load() == kStationHandshaken) {
        XMBS_CTpdu keepalive;
        keepalive.msgId = kEvtXMBS_IBusAction_KeepAlive;
        std::vector<XMBS_CTpdu*> one = {&keepalive};
        SendQueued(one);
      }
      continue;
    }
    idle = 0;
    if (msg.msgId == kEvtXMBS_IBusAction_CloseChannel) {
      if (Close(msg)) return 0;  // the thread ends: touch nothing after it
      continue;
    }
    // Messages already waiting go out in the same send, frames back to back, as a
    // stream peer reads them anyway; a close command stops the filling.
    std::vector<std::unique_ptr<XMBS_CTpdu>> more;
    std::vector<XMBS_CTpdu*> batch = {&msg};
    while (batch.size() < kMaxFramesPerSend) {
      auto next = std::make_unique<XMBS_CTpdu>();
      if (queue.TakeHead(next.get(), 0) != kXmbsOk) break;
      if (next->msgId == kEvtXMBS_IBusAction_CloseChannel) {
        held.TakeFrom(*next);
        holding = true;
        break;
      }
      batch.push_back(next.get());
      more.push_back(std::move(next));
    }
    SendQueued(batch);
  }
  return 0;
}

bool XMBS_RemoteStation::Close(XMBS_CTpdu& msg) {
  XMBS_TraceLog* log = StationLog();
  TraceLine(log, 1, "AA11111111111111111111111\n");
  uint32_t count = 0;
  (void)msg.GetUInt(kKeyCloseCount, &count);
  DeleteCloseRecords(msg, log);
  uint32_t delete_station = 0;
  (void)msg.GetUInt(kKeyHandStationName, &delete_station);
  if (delete_station != 0) {
    TraceLine(server_->ServerLog(), 1, "deleting RemoteStation, name = %s, client count = %d\n",
              name_.c_str(), static_cast<int>(count));
    // The server deletes the station once this thread has ended.
    run_ended_ = true;
    server_->StationRetired(this);
    return true;
  }
  XMBS_TCPChannel* ch = channel.exchange(nullptr);  // a hand replacing the link may race for it
  TraceLine(log, 1, "deleting TCPChannel, %08X, station = %s, client count = %d\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(ch)), name_.c_str(), static_cast<int>(count));
  if (ch != nullptr) {
    TraceLine(log, 1, "deleting11 TCPChannel closeing！22222222222222222222222\n");
    ch->CloseHandleOnly();
    TraceLine(log, 1, "deleting11 TCPChannel！33333333333333333333333\n");
    TraceLine(log, 1, "OOOO,STill Not NULL~~~~~~~~~~~~~~~~~~\n");
    channel = nullptr;
    delete ch;
    TraceLine(log, 1, "delete channel, it is OK？？~~~~~~~~~~~~~~~~~\n");
  }
  channel = nullptr;
  connect_status = kStationNotConnected;
  // The thread ends here; the next StartThread releases its record and makes a new one,
  // so no thread ever waits for or frees itself.
  run_ended_ = true;
  TraceLine(log, 0, "deleting TCPChannel 88888888888888888888888\n");
  return true;
}

void XMBS_RemoteStation::SendQueued(const std::vector<XMBS_CTpdu*>& batch) {
  // Only this station's thread sends from it; made once, not per message.
  if (send_buffer_ == nullptr) send_buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kTcpBufferSize);
  size_t next = 0;
  while (next < batch.size()) {
    // As many whole frames as the buffer holds; one frame on its own always fits or fails.
    uint8_t* buffer = send_buffer_.get();
    uint32_t len = 0;
    struct Sent {
      const XMBS_CTpdu* msg;
      uint32_t count;
      uint32_t len;
    };
    std::vector<Sent> frames;
    while (next < batch.size()) {
      uint32_t one = 0;
      if (batch[next]->Pack(buffer + len, kTcpBufferSize - len, &one) != kXmbsOk) {
        if (frames.empty()) {
          TraceLine(StationLog(), 1, "[%s] send %d msg, ERROR: too large for the send buffer\n",
                    name_.c_str(), static_cast<int>(++sent));
          ++next;
          continue;
        }
        break;
      }
      frames.push_back({batch[next], ++sent, one});
      len += one;
      ++next;
    }
    if (frames.empty()) continue;
    if (!SendBytes(buffer, len, frames.front().count)) continue;
    for (const Sent& f : frames) {
      const XMBS_CTpdu& m = *f.msg;
      TraceLine(
          StationLog(), 1,
          "[%s] send %d msg, 0x%08X [0x%08X -> 0x%08X], len=%d, senderObj=%d, receverObj=%d, status=%d\n",
          name_.c_str(), static_cast<int>(f.count), m.msgId, m.sender, m.receiver, static_cast<int>(f.len),
          static_cast<int>(m.senderObj), static_cast<int>(m.receiverObj), static_cast<int>(m.status));
    }
  }
}

bool XMBS_RemoteStation::SendBytes(const uint8_t* buffer, uint32_t len, uint32_t count) {
  uint32_t done = 0;
  for (uint32_t a = 0; a < 3;) {
    XMBS_TCPChannel* ch = channel.load();
    if (ch == nullptr) {
      TraceLine(StationLog(), 1, "[%s] send %d msg, ERROR: NO CHANNEL\n", name_.c_str(),
                static_cast<int>(count));
      platform::Sleep((a + 1) * 200);
      return false;
    }
    const int n = ch->Send(buffer + done, static_cast<int>(len - done), 0);
    if (n < 0) {
      const int err = platform::WSAGetLastError();
      // A full socket buffer on the non-blocking link is waited out, not a failed attempt.
      if (err == platform::kWsaEwouldblock && WaitWritable(ch->Handle(), (a + 1) * 200)) continue;
      TraceLine(StationLog(), 1, "************[%s][SEND ERROR][%d]\n", name_.c_str(), err);
      platform::Sleep((a + 1) * 200);
      ++a;
      continue;
    }
    done += static_cast<uint32_t>(n);
    if (done == len) return true;
    // The rest follows; sending the whole frame again would put a cut frame on the link.
    TraceLine(StationLog(), 1, "************[%s][SEND ERROR] len=%d, sended=%d\n", name_.c_str(),
              static_cast<int>(len), static_cast<int>(done));
    if (!WaitWritable(ch->Handle(), (a + 1) * 100)) ++a;
  }
  return false;
}

bool WaitWritable(platform::Socket s, uint32_t timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(timeout_ms)) > 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace legacy::xmbs
