/*
 * Moves messages over one UDP socket in both directions. SendLoop, on its own thread, takes
 * entries from queue_ and either hands an expired timer to server_ or packs the message and sends
 * it to the configured address. OnReceive reads a datagram, checks its source once one has been
 * set, lets TakeDatagramFrame extract a message and passes that to server_. With a null server_,
 * timers and received messages are dropped. Both directions print through log_, so it has to
 * outlive the send thread.
 */
#include "legacy/xmbs/udp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/tcp_channel.h"

namespace legacy::xmbs {

XMBS_UDPChannel::XMBS_UDPChannel(XMBS_ChannelServer* server, const char* config_ip, uint32_t config_port,
                                 const char* log_dir, bool start_suspended)
    : queue_(std::make_unique<XMBS_PduTimerQueue>(kQueueCapacity)),
      log_(std::make_unique<XMBS_TraceLog>(XMBS_TransportLogPath(log_dir, "XMBSudpchannel.log").c_str(), 1,
                                           kTraceLogDefaultLimit)),
      config_ip_(config_ip),
      config_port_(config_port),
      server_(server) {
  // This flag is inherited. The thread below is created suspended whatever its value; with true it
  // stays so until someone resumes it through SendThread().
  start_suspended_ = start_suspended;
  // Created suspended, resumed only once the record is stored, so the loop sees it.
  send_thread_ = std::make_unique<XMBS_ThreadRecord>(
      [this]() -> uint32_t { return SendLoop(send_thread_.get()); }, true);
  log_->Print(1, "udp channel new sucessful \n");
  if (!start_suspended) send_thread_->Resume();
}

XMBS_UDPChannel::~XMBS_UDPChannel() {
  // The loop uses queue_ and log_, so its thread is stopped and its record released before either
  // is touched.
  if (send_thread_ != nullptr) send_thread_->Stop();
  send_thread_.reset();
  queue_->DeleteAll();
  log_->Print(1, "udp channel delete sucessful \n");
  Close();
  log_.reset();
}

uint32_t XMBS_UDPChannel::SendLoop(XMBS_ThreadRecord* self) {
  log_->Print(1, "udp channel now starting...\n");
  auto buffer = std::make_unique<uint8_t[]>(kUdpBufferSize);
  while (self->Running()) {
    XMBS_CTpdu msg;
    // A failed GetHead is no error: control returns to Running(), the loop's only exit.
    if (queue_->GetHead(&msg) != kXmbsOk) continue;
    // Timers share the queue with messages, so OnTimer runs on this thread, and a slow handler
    // delays the sends behind it.
    if (msg.msgId == kEvtXMBS_TimerExpired) {
      if (server_ != nullptr) server_->OnTimer(msg);
      continue;
    }
    uint32_t len = 0;
    if (msg.Pack(buffer.get(), kUdpBufferSize, &len) != kXmbsOk) {
      log_->Print(1, "udpsend pack fail, msg 0x%08X too large\n", msg.msgId);
      continue;
    }
    log_->Print(1, "udpsend ConfigServerIP = %s, ConfigServerPort = %d\n", config_ip_.c_str(),
                static_cast<int>(config_port_));
    // A failed send is only logged; the message is not queued again.
    if (SendTo(buffer.get(), static_cast<int>(len), config_port_, config_ip_.c_str(), 0) ==
        platform::kSocketError) {
      log_->Print(1, "send error, errorno = %d\n", platform::WSAGetLastError());
    } else {
      log_->Print(1, " <----- send 0x%08X [0x%08X <- 0x%08X], len = %d\n", msg.msgId, msg.receiver,
                  msg.sender, static_cast<int>(len));
    }
  }
  log_->Print(1, "udp channel now shutdown...\n");
  return 0;
}

void XMBS_UDPChannel::SetConfigServerSource(uint32_t address, uint16_t port) {
  source_address_ = address;
  source_port_ = port;
  // Set last, because OnReceive tests it first: once it reads true, address and port are already
  // stored. Set earlier, a datagram could be compared with the initial zeros and dropped.
  source_checked_ = true;
}

void XMBS_UDPChannel::OnSend(int error) { log_->Print(1, "udp channel OnSend Handle \n"); }

void XMBS_UDPChannel::OnReceive(int error) {
  auto buffer = std::make_unique<uint8_t[]>(kUdpBufferSize);
  std::memset(buffer.get(), 0, kUdpBufferSize);
  if (error != 0) return;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t got =
      ::recvfrom(Handle(), buffer.get(), kUdpBufferSize, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // recvfrom reports through errno, but the print below reads WSAGetLastError(), so the code is
  // translated and stored first.
  if (got < 0) platform::WSASetLastError(platform::WsaErrorFromErrno(errno));
  const int n = static_cast<int>(got);
  if (n < 0) {
    log_->Print(1, "[XMBS_UDPChannel][OnReceive] socket error, code = %d\n", platform::WSAGetLastError());
    return;
  }
  if (source_checked_.load()) {
    const uint32_t address = ntohl(from.sin_addr.s_addr);
    const uint16_t port = ntohs(from.sin_port);
    if (from.sin_family != AF_INET || address != source_address_.load() || port != source_port_.load()) {
      log_->Print(1,
                  "[XMBS_UDPChannel][OnReceive] datagram from %u.%u.%u.%u:%u is not the configuration "
                  "server's, dropped\n",
                  address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                  static_cast<unsigned>(port));
      return;
    }
  }
  XMBS_CTpdu msg;
  // An empty datagram (n = 0) ends as kNone and is ignored without a log line.
  switch (TakeDatagramFrame(buffer.get(), static_cast<uint32_t>(n), &msg)) {
    case DatagramFrame::kNone:
      return;
    case DatagramFrame::kUnpackFailed:
      log_->Print(1, "OnReceive(): unpack fail \n");
      return;
    case DatagramFrame::kDecompressFailed:
      log_->Print(1, "OnReceive(): decompress fail \n");
      return;
    case DatagramFrame::kMessage:
      break;
  }
  log_->Print(1, " -----> recv 0x%08X [0x%08X -> 0x%08X]\n", msg.msgId, msg.sender, msg.receiver);
  if (server_ != nullptr) server_->OnConfigMessage(msg);
}

DatagramFrame TakeDatagramFrame(const uint8_t* data, uint32_t size, XMBS_CTpdu* msg) {
  const uint8_t* p = data;
  uint32_t left = size;
  while (left >= 3) {
    // Headers are tried at offsets 0, 3, 6 and so on: after six bytes of garbage the third pass
    // meets the frame. Eight bytes must be left because the length field ends at p[7].
    bool header = left >= 8 && std::memcmp(p, "FST", 3) == 0;
    uint32_t length = 0;
    if (header) {
      length = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
      // The length is little-endian and counts the whole frame, so 0C 00 00 00 means 12: 8 header
      // bytes plus a 4-byte trailer. Below 12 the trailer would overlap the header. A length out
      // of range turns these bytes back into garbage and the scan goes on.
      header = length >= 12 && length < kUdpBufferSize;
    }
    if (header && left < length) return DatagramFrame::kNone;  // the datagram holds only part of the frame
    // Reads near p + length, so it relies on the check above that the whole frame is present. A
    // missing trailer also resumes the scan.
    if (header && std::memcmp(p + length - 4, "FND", 3) == 0) {
      uint32_t consumed = 0;
      if (msg->Unpack(p, length, &consumed) != kXmbsOk) return DatagramFrame::kUnpackFailed;
      if (msg->msgId == kMsgIdCompressed && msg->Decompress() != kXmbsOk)
        return DatagramFrame::kDecompressFailed;
      return DatagramFrame::kMessage;  // only the first frame of a datagram counts
    }
    p += 3;
    left -= 3;
  }
  return DatagramFrame::kNone;
}

}  // namespace legacy::xmbs
