// The station server's TCP transport: XMBS_TCPServer accepts peers into XMBS_TCPChannel
// objects; a channel cuts XMBS frames out of what its receive thread reads (split,
// merged or garbage-prefixed) and hands each message to the server.
//   XMBS_TCPChannel ch(&server, &station);  ch.Create(0, kSockStream, nullptr);
//   ch.Connect("127.0.0.1", peerPort);      // frames now reach server.OnBusMessage
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/xmbs/channel_host.h"
#include "legacy/xmbs/frame_cutter.h"
#include "legacy/xmbs/socket.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

inline constexpr uint32_t kTcpBufferSize = 20480;
inline constexpr uint32_t kUdpBufferSize = 12288;

// "name" in the working directory when dir is empty, else dir + "//" + name.
std::string XMBS_TransportLogPath(const char* log_dir, const char* name);

class XMBS_TCPChannel : public XMBS_Socket {
 public:
  // station may be null (a channel accepted before its hand).
  XMBS_TCPChannel(XMBS_ChannelServer* server, XMBS_ChannelStation* station);
  ~XMBS_TCPChannel() override;

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnConnect(int error) override;
  void OnClose(int error) override;

  // Set by the hand on another thread than the receive thread that reads it.
  void SetStation(XMBS_ChannelStation* station) { station_.store(station); }
  XMBS_ChannelStation* Station() const { return station_.load(); }
  bool Closed() const { return closed_.load() != 0; }

 private:
  XMBS_TraceLog* StationLog() const {
    XMBS_ChannelStation* st = station_.load();
    return st != nullptr ? st->StationLog() : nullptr;
  }
  bool Dispatch(const uint8_t* frame, uint32_t length);

  std::atomic<XMBS_ChannelStation*> station_;
  XMBS_ChannelServer* server_;
  XMBS_FrameCutter cutter_;  // touched only by the receive thread
  std::atomic<uint32_t> closed_{0};
};

class XMBS_TCPServer : public XMBS_Socket {
 public:
  XMBS_TCPServer(XMBS_ChannelServer* server, const char* log_dir);
  ~XMBS_TCPServer() override;

  // Accepts into a new channel without a station, put in non-blocking mode. The
  // channel belongs to no table until its hand attaches it (or its close deletes it).
  void OnAccept(int error) override;
  // The channel made by the last successful accept (for the server's bookkeeping).
  XMBS_TCPChannel* TakeLastAccepted() { return last_accepted_.exchange(nullptr); }

 private:
  XMBS_ChannelServer* server_;
  std::unique_ptr<XMBS_TraceLog> log_;
  std::atomic<XMBS_TCPChannel*> last_accepted_{nullptr};
};

}  // namespace legacy::xmbs
