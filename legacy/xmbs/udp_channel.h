// XMBS_UDPChannel: the station server's link to its configuration server. A send thread
// takes messages (and expired timers) from a 2048-slot XMBS_PduTimerQueue and sends each
// frame once; the receive thread takes the first frame of every datagram.
//   XMBS_UDPChannel udp(&server, "127.0.0.1", 8888, "./log");
//   udp.Create(7777, kSockDgram, nullptr);  udp.Queue().PutTail(registerMsg);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "legacy/xmbs/channel_host.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/queue.h"
#include "legacy/xmbs/socket.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

enum class DatagramFrame { kNone, kMessage, kUnpackFailed, kDecompressFailed };

// The first whole frame of a datagram, unpacked (and decompressed) into *msg. Garbage
// before it is skipped three bytes at a time; a frame cut by the datagram's end is none.
DatagramFrame TakeDatagramFrame(const uint8_t* data, uint32_t size, XMBS_CTpdu* msg);

class XMBS_UDPChannel : public XMBS_Socket {
 public:
  static constexpr uint32_t kQueueCapacity = 2048;

  // start_suspended: the send thread is created but not run.
  XMBS_UDPChannel(XMBS_ChannelServer* server, const char* config_ip, uint32_t config_port,
                  const char* log_dir, bool start_suspended = false);
  ~XMBS_UDPChannel() override;

  void OnReceive(int error) override;
  void OnSend(int error) override;

  // From now on only datagrams from this address and port (host order) are taken; any
  // other source is read, logged and dropped.
  void SetConfigServerSource(uint32_t address, uint16_t port);

  XMBS_PduTimerQueue& Queue() { return *queue_; }
  XMBS_ThreadRecord* SendThread() { return send_thread_.get(); }

 private:
  uint32_t SendLoop(XMBS_ThreadRecord* self);

  std::unique_ptr<XMBS_PduTimerQueue> queue_;
  std::unique_ptr<XMBS_TraceLog> log_;
  XMBS_CTstring config_ip_;
  uint32_t config_port_;
  XMBS_ChannelServer* server_;
  std::unique_ptr<XMBS_ThreadRecord> send_thread_;
  std::atomic<bool> source_checked_{false};
  std::atomic<uint32_t> source_address_{0};
  std::atomic<uint16_t> source_port_{0};
};

}  // namespace legacy::xmbs
