// What the TCP and UDP channels need of the station server and of a remote station.
// The server and station classes implement these; tests use small hosts of their own.
//   class XMBS_Server : public XMBS_ChannelServer { void OnBusMessage(...) override; ... };
#pragma once

#include <cstdint>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

class XMBS_TCPChannel;

class XMBS_ChannelServer {
 public:
  virtual ~XMBS_ChannelServer() = default;
  // A whole message cut from a TCP channel, on that channel's receive thread.
  virtual void OnBusMessage(XMBS_CTpdu& msg, XMBS_TCPChannel* channel) = 0;
  // A TCP channel's receive thread saw its connection end.
  virtual void OnTCPClose(int error, XMBS_TCPChannel* channel) = 0;
  // A message from the configuration server, on the UDP receive thread.
  virtual void OnConfigMessage(XMBS_CTpdu& msg) = 0;
  // An EvtXMBS_TimerExpired taken from the UDP send queue, on its send thread.
  virtual void OnTimer(XMBS_CTpdu& msg) = 0;
  // The server log (accept failures are written there); may be null.
  virtual XMBS_TraceLog* ServerLog() = 0;
  // Whether a connection accepted from this IPv4 address (host order) may stay open;
  // a refused one is closed before anything is read from it.
  virtual bool AcceptPeer(uint32_t address) { return true; }
  // An accepted channel, before its receive thread runs; it has no station yet.
  virtual void OnChannelAccepted(XMBS_TCPChannel* channel) {}
  // Its receive thread has been resumed (the accept is done with it).
  virtual void OnChannelStarted(XMBS_TCPChannel* channel) {}
};

class XMBS_ChannelStation {
 public:
  virtual ~XMBS_ChannelStation() = default;
  virtual const char* StationName() = 0;
  virtual XMBS_TraceLog* StationLog() = 0;
  // Adds one to the station's received count and returns the new count.
  virtual uint32_t CountReceived() = 0;
};

}  // namespace legacy::xmbs
